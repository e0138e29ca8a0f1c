#pragma once
// The device registry: bookkeeping on every request a device token
// authenticates, the device list, unlinking of profiles with the clean-up of
// their planned recordings, and the binding of the server to one vendor
// account. Functions taking `Data&` run inside the caller's store access and
// take no lock; the others take the store's lock themselves.

#include <string>

#include "core/rate_window.h"
#include "core/records.h"
#include "core/store.h"
#include "core/time.h"
#include "provider/connections.h"

namespace kvl {

class Router;
struct Request;

// Called by the caller lookup inside its store access (Store::Seen) after
// `dev` matched the request's token: last seen time and peer host, and the
// app's headers X-KVL-Avatar, X-KVL-Account (binds an unbound server in
// `settings`), X-KVL-Device, X-KVL-Platform and X-KVL-Playing. Saved with the
// next save of anyone.
void deviceSeen(Settings& settings, Device& dev, const Request& req, const Time& now);

// Unlinks every device with `deviceId` (token cleared, record kept) and logs
// it. Not called `unlink`, which would hide the POSIX call inside kvl.
void unlinkDevice(Data& d, const std::string& deviceId);

// Cancels the scheduled, non-resumable recordings of a removed profile
// (`deviceId`) or, for recordings without a device, of a removed user
// (`requesterName`); either may be empty. Answers how many were cancelled and
// logs the number when there were any.
int dropPlanned(Data& d, const std::string& deviceId, const std::string& requesterName);
// The same in its own Do.
int dropPlanned(Store& st, const std::string& deviceId, const std::string& requesterName);

// A recording belongs to `dev`: the same device id, or no device id and the
// same non-empty profile name.
bool recordingOf(const Recording& rec, const Device& dev);

namespace devices {

// Whether apps may pair now: the setup is finished or the wizard reached its
// pairing step (the admin area answers). Takes the store's lock and reads the
// wizard's draft: never called inside a store operation.
class PairingGate {
public:
    virtual ~PairingGate() = default;
    virtual bool pairingAllowed() = 0;
};

// The devices area: pairing and the device registry. Built once in main.
class Area {
public:
    // Without a gate, pairing is allowed once the setup is done.
    Area(Store& st, Connections& connections, PairingGate* gate);

    // Every route of the area, each with its access level.
    void registerRoutes(Router& router);
    bool pairingAllowed();

    // Constant after construction; the handlers use them.
    Store& st;
    Connections& connections;

    // POST /api/pair/known hands out tokens: a few calls a minute per client address.
    RateWindow knownLimit{6, std::chrono::minutes(1), 4096};

private:
    void registerPairingRoutes(Router& router);

    PairingGate* const gate_;
};

}  // namespace devices
}  // namespace kvl
