#include "advertise.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/platform.h"
#include "core/tasks.h"

namespace kvl::network {

Advertiser::Advertiser(Store& st, Server& server, AdvertiseOptions options)
    : st_(st), server_(server), options_(std::move(options)) {}

Advertiser::~Advertiser() { stopAdvertise(); }

Advertiser::Running Advertiser::advertise() {
    std::string name = st_.Read([](const Data& d) { return d.Settings.ServerName; });
    if (name.empty()) name = kDefaultServerName;
    const std::string id = server_.identity().first;
    const std::string ip = options_.localIP();
    const std::string port = std::to_string(server_.port);
    const std::string addr = "addr=" + ip + ":" + port;

    std::vector<std::string> service, web;
    if (!findProgram("dns-sd").empty()) {
        service = {"dns-sd", "-R", name, "_kavolin._tcp", "local", port, "version=" + std::string(kVersion), addr,
                   "id=" + id};
        web = {"dns-sd", "-P", name + " Web", "_http._tcp", "local", port, "kavolin.local", ip};
    } else if (!findProgram("avahi-publish").empty()) {
        service = {"avahi-publish", "-s", name, "_kavolin._tcp", port, "version=" + std::string(kVersion), addr,
                   "id=" + id};
        web = {"avahi-publish", "-a", "-R", "kavolin.local", ip};
    } else {
        logf("Bonjour nicht verfügbar – Apps finden den Server nur über die IP-Adresse");
        return {};
    }
    Running r;
    auto started = children_.start(service);
    if (!started) {
        logf("Bonjour: {}", started.error());
        return {};
    }
    r.service = *started;
    if (auto second = children_.start(web)) r.web = *second;
    const std::string shown = server_.port80 ? "kavolin.local" : "kavolin.local:" + port;
    logf("Im Heimnetz sichtbar als „{}“ · http://{}", name, shown);
    return r;
}

void Advertiser::end(Running& r) {
    ChildLauncher::stop(r.service);
    ChildLauncher::stop(r.web);
    r = {};
}

void Advertiser::readvertise() {
    std::lock_guard lock(advMu_);
    end(adv_);
    adv_ = advertise();
}

void Advertiser::stopAdvertise() {
    std::lock_guard lock(advMu_);
    end(adv_);
}

void Advertiser::watchIP(std::stop_token stop, const std::function<bool()>& pairingAllowed) {
    std::string last = options_.localIP();
    while (Clock::real().sleepFor(stop, options_.watchEvery)) {
        std::string now = options_.localIP();
        if (now == last) continue;
        logf("Neue Adresse im Heimnetz ({}) – {} zeigt jetzt dorthin", now, "kavolin.local");
        if (pairingAllowed()) readvertise();
        last = std::move(now);
    }
}

}  // namespace kvl::network
