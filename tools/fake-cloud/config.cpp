/*
 * Turns the fake cloud's JSON configuration into a shared, read-only Config, checking keys and
 * values and reporting one error message as text. Config::build reads the top-level settings, the
 * server secrets, the port-check limits, a list of RDAP networks and per-route knobs, handing
 * nested objects to parseKnobs and parseNetwork. parseNetwork uses parseIP for the prefix address,
 * and contains later matches an address against such a network bit by bit. Config::knobs answers
 * default knobs for any route the configuration left out.
 */
#include "config.h"

#include <arpa/inet.h>

#include <algorithm>

#include "config_json.h"

namespace fakecloud {
namespace {

using fakecommon::checkKeys;
using fakecommon::readBool;
using fakecommon::readInt;
using fakecommon::readObject;
using fakecommon::readString;

// Every reader shares err, and the body branch runs only while err is still empty, so the first
// problem found is the one returned.
std::expected<RouteKnobs, std::string> parseKnobs(const json::object& o, const std::string& where) {
    std::string err;
    checkKeys(o, {"delay_ms", "drop", "status", "body", "oversize", "location", "first"}, where, err);
    RouteKnobs k;
    readInt(o, "delay_ms", k.delayMs, where, err);
    readBool(o, "drop", k.drop, where, err);
    readInt(o, "status", k.status, where, err);
    // A null body leaves k.body at its default; any other non-string value is an error.
    if (auto it = o.find("body"); it != o.end() && err.empty()) {
        if (it->value().is_string()) {
            k.body = std::string(it->value().as_string());
        } else if (!it->value().is_null()) {
            err = where + ".body must be a string";
        }
    }
    readInt(o, "oversize", k.oversize, where, err);
    readString(o, "location", k.location, where, err);
    readInt(o, "first", k.first, where, err);
    // A status of 0 skips the range check; otherwise it must have three digits, so 42 is rejected
    // and 503 accepted.
    if (err.empty() && k.status != 0 && (k.status < 100 || k.status > 999)) err = where + ".status must be 100..999";
    if (!err.empty()) return std::unexpected(err);
    return k;
}

std::expected<RdapNetwork, std::string> parseNetwork(const json::object& o, const std::string& where) {
    std::string err;
    checkKeys(o, {"prefix", "name", "org", "country"}, where, err);
    RdapNetwork n;
    readString(o, "prefix", n.prefix, where, err);
    readString(o, "name", n.name, where, err);
    readString(o, "org", n.org, where, err);
    readString(o, "country", n.country, where, err);
    if (!err.empty()) return std::unexpected(err);
    const auto slash = n.prefix.find('/');
    auto ip = parseIP(n.prefix.substr(0, slash));
    if (!ip) return std::unexpected(where + ".prefix must be an address with /bits");
    n.family = ip->first;
    n.addr = ip->second;
    const int maxBits = n.family == AF_INET ? 32 : 128;
    n.bits = maxBits;
    if (slash != std::string::npos) {
        try {
            size_t used = 0;
            n.bits = std::stoi(n.prefix.substr(slash + 1), &used);
            if (used != n.prefix.size() - slash - 1) n.bits = -1;
        } catch (...) {
            n.bits = -1;
        }
    }
    if (n.bits < 0 || n.bits > maxBits) return std::unexpected(where + ".prefix has a bad length");
    return n;
}

}  // namespace

std::optional<std::pair<int, std::array<unsigned char, 16>>> parseIP(std::string text) {
    // Brackets are stripped so "[::1]" parses as IPv6; an IPv4 address fills only the first four
    // bytes of the zeroed array.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    std::array<unsigned char, 16> a{};
    if (inet_pton(AF_INET, text.c_str(), a.data()) == 1) return std::pair{AF_INET, a};
    if (inet_pton(AF_INET6, text.c_str(), a.data()) == 1) return std::pair{AF_INET6, a};
    return std::nullopt;
}

// Addresses of another family never match, whatever the prefix.
bool contains(const RdapNetwork& net, int family, const std::array<unsigned char, 16>& addr) {
    if (family != net.family) return false;
    int bits = net.bits;
    // Whole bytes are compared until the prefix length runs out; the last partial byte keeps only
    // its high bits, e.g. a /20 checks bytes 0 and 1 fully and byte 2 with mask 0xF0. A length of
    // 0 matches every address of the family.
    for (size_t i = 0; bits > 0; ++i, bits -= 8) {
        const unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
        if ((addr[i] & mask) != (net.addr[i] & mask)) return false;
    }
    return true;
}

// Reading continues after an error, but each local check only sets err while it is empty, so the
// message returned is the earliest one.
std::expected<std::shared_ptr<const Config>, std::string> Config::build(json::object raw) {
    auto cfg = std::make_shared<Config>();
    std::string err;
    const json::object& o = raw;
    checkKeys(o,
              {"port", "bind", "log_file", "api_key", "require_registration", "servers", "port_check",
               "releases_dir", "signing_key", "public_url", "first_report_number", "echo_answer", "rdap", "routes"},
              "config", err);
    readInt(o, "port", cfg->port, "config", err);
    readString(o, "bind", cfg->bind, "config", err);
    readString(o, "log_file", cfg->logFile, "config", err);
    readString(o, "api_key", cfg->apiKey, "config", err);
    readBool(o, "require_registration", cfg->requireRegistration, "config", err);
    readString(o, "releases_dir", cfg->releasesDir, "config", err);
    readString(o, "signing_key", cfg->signingKey, "config", err);
    readString(o, "public_url", cfg->publicURL, "config", err);
    readInt(o, "first_report_number", cfg->firstReportNumber, "config", err);
    readString(o, "echo_answer", cfg->echoAnswer, "config", err);

    json::object servers;
    readObject(o, "servers", servers, "config", err);
    for (const auto& m : servers) {
        if (!m.value().is_string()) {
            if (err.empty()) err = "config.servers." + std::string(m.key()) + " must be the secret as a string";
            continue;
        }
        cfg->servers[std::string(m.key())] = std::string(m.value().as_string());
    }

    json::object pc;
    readObject(o, "port_check", pc, "config", err);
    checkKeys(pc, {"dial_timeout_ms", "answer_timeout_ms", "max_hosts", "limit"}, "config.port_check", err);
    readInt(pc, "dial_timeout_ms", cfg->dialTimeoutMs, "config.port_check", err);
    readInt(pc, "answer_timeout_ms", cfg->answerTimeoutMs, "config.port_check", err);
    readInt(pc, "max_hosts", cfg->maxHosts, "config.port_check", err);
    readInt(pc, "limit", cfg->portCheckLimit, "config.port_check", err);
    // This check and the RDAP parsing below run only when nothing has failed yet.
    if (err.empty() && (cfg->dialTimeoutMs <= 0 || cfg->answerTimeoutMs <= 0 || cfg->maxHosts <= 0)) {
        err = "config.port_check: time-outs and max_hosts must be positive";
    }

    if (auto it = o.find("rdap"); it != o.end() && err.empty()) {
        if (!it->value().is_array()) {
            err = "config.rdap must be an array of networks";
        } else {
            int i = 0;
            // Parsing stops at the first entry that is not an object or has a bad network; the
            // index in the message names that entry.
            for (const auto& v : it->value().as_array()) {
                const std::string where = "config.rdap[" + std::to_string(i++) + "]";
                if (!v.is_object()) {
                    err = where + " must be an object";
                    break;
                }
                auto n = parseNetwork(v.as_object(), where);
                if (!n) {
                    err = n.error();
                    break;
                }
                cfg->rdap.push_back(std::move(*n));
            }
        }
    }

    json::object routes;
    readObject(o, "routes", routes, "config", err);
    for (const auto& m : routes) {
        const std::string name(m.key());
        const std::string where = "config.routes." + name;
        // Route names must appear in kRoutes; a null value is accepted and leaves that route on
        // default knobs.
        if (std::find(kRoutes.begin(), kRoutes.end(), name) == kRoutes.end()) {
            if (err.empty()) err = "unknown route \"" + name + "\" in config.routes";
            continue;
        }
        if (m.value().is_null()) continue;
        if (!m.value().is_object()) {
            if (err.empty()) err = where + " must be an object";
            continue;
        }
        auto k = parseKnobs(m.value().as_object(), where);
        if (!k) {
            if (err.empty()) err = k.error();
            continue;
        }
        cfg->routes[name] = *k;
    }

    if (!err.empty()) return std::unexpected(err);
    // The raw object is kept only once every check has passed.
    cfg->raw = std::move(raw);
    return std::shared_ptr<const Config>(std::move(cfg));
}

// Answers a copy, so callers cannot change the stored knobs.
RouteKnobs Config::knobs(const std::string& route) const {
    auto it = routes.find(route);
    return it == routes.end() ? RouteKnobs{} : it->second;
}

}  // namespace fakecloud
