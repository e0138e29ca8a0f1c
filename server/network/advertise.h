#pragma once
// The LAN advertisement: the system's service-registration tool runs as a
// child for as long as apps may find the server (dns-sd where present, else
// avahi-publish), and a watch renews it when the LAN address changes.

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <sys/types.h>

#include "admin/admin.h"
#include "core/children.h"
#include "core/server.h"
#include "core/store.h"

namespace kvl::network {

struct AdvertiseOptions {
    std::function<std::string()> localIP = kvl::localIP;
    std::chrono::milliseconds watchEvery = std::chrono::seconds(20);
};

// Built once in main; all methods are thread-safe.
class Advertiser : public admin::Advertisement {
public:
    Advertiser(Store& st, Server& server, AdvertiseOptions options = {});
    ~Advertiser() override;

    // Stops a running advertisement and starts a new one.
    void readvertise() override;
    // Stops a running advertisement, if any.
    void stopAdvertise() override;

    // Follows the LAN address until stopped; on a change it logs and, when
    // apps may pair, advertises the new address.
    void watchIP(std::stop_token stop, const std::function<bool()>& pairingAllowed);

private:
    struct Running {
        pid_t service = 0;
        pid_t web = 0;  // 0 when it could not be started
    };
    Running advertise();
    static void end(Running& r);

    Store& st_;
    Server& server_;
    const AdvertiseOptions options_;
    ChildLauncher children_;
    std::mutex advMu_;
    Running adv_;  // guarded by advMu_; all zero when off
};

}  // namespace kvl::network
