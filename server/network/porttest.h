#pragma once
// The port test from outside: asking the check service to dial our public
// addresses, reading its answer into one result per address, the summary
// line, and the results kept between tests (which hosts count as verified,
// the back-off after the service's limit).

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/time.h"
#include "maintenance/cloud.h"
#include "users/remote.h"

namespace kvl::network {

// One tested address (family, host, ok, reason, detail, ms).
using PortResult = PortCheckResult;

// (family, host) in the order the addresses are tested.
using PortTarget = std::pair<std::string, std::string>;

inline constexpr std::string_view kServiceDown = "Prüfdienst nicht erreichbar";
inline constexpr std::string_view kUnregisteredDetail =
    "Erst eine Kavolin-App im Heimnetz mit dem Server verbinden – dann kann von außen geprüft werden.";

// Turns the check service's answer (or its failure) into one result per
// target, in target order.
std::vector<PortResult> resultsFromReply(const std::vector<PortTarget>& targets,
                                         const std::expected<PortCheckReply, CloudFailure>& reply);

// Asks the check service about every target (30 s); no request without
// targets.
std::vector<PortResult> checkAllFromOutside(const CloudSettings& cs, const CloudIdentity& id,
                                            const std::vector<PortTarget>& targets, int port,
                                            const std::string& nonce, std::stop_token stop = {});

// The German words for a reason code; the code itself when it has none.
std::string reasonWords(std::string_view code);
// "IPv6 1 von 2 erreichbar · IPv4 abgelehnt"; "keine öffentliche Adresse"
// without results.
std::string summarizeResults(const std::vector<PortResult>& results);

// The results kept between tests. Thread-safe: one mutex (the test mutex),
// held only to copy or replace; never during a network request.
class PortTestBook : public PortTests {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kReuse{120};        // a test this fresh is answered again
    static constexpr std::chrono::seconds kLimitBackoff{3660};  // after the service's limit

    struct Cached {
        int port = 0;
        std::vector<PortResult> results;
    };
    // The last test's port and results when it finished less than kReuse ago.
    std::optional<Cached> fresh(Clock::time_point now = Clock::now()) const;

    // Records a finished test and answers what the caller shows: a test
    // refused entirely for the service's limit keeps the previous results
    // (answered when there are any) and starts the back-off; any other
    // replaces results and verified hosts and ends the back-off.
    Cached record(int port, std::vector<PortResult> results, Clock::time_point now = Clock::now(),
                  Time wallNow = Time::now());

    bool isVerified(std::string_view host) const;
    // A limit refusal lies more than kLimitBackoff back.
    bool retryAfterLimit(Clock::time_point now = Clock::now()) const;
    // Time of the last test that was not refused for the limit; zero before.
    Time lastTestTime() const;

    PortTestState lastPortTest() override;

private:
    mutable std::mutex mu_;
    std::optional<Clock::time_point> lastAt_;   // guarded by mu_
    Time lastWall_;                             // guarded by mu_
    int lastPort_ = 0;                          // guarded by mu_
    std::vector<PortResult> lastResults_;       // guarded by mu_
    bool haveResults_ = false;                  // guarded by mu_
    std::optional<Clock::time_point> limitAt_;  // guarded by mu_
    std::set<std::string, std::less<>> verified_;  // guarded by mu_
};

// Answer of POST /api/remote/test for the external address `remoteURL`.
struct RemoteCheck {
    bool ok = false;
    std::string msg;
};
// GETs <remoteURL without trailing "/">/api/info (8 s, certificate checked).
RemoteCheck checkRemoteURL(const std::string& remoteURL, std::stop_token stop = {});

}  // namespace kvl::network
