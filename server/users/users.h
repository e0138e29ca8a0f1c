#pragma once
// The users area as the wiring sees it: web users, sessions and the login
// lockout, the remote-access policy, and the frame's access policy built on
// them.

#include <chrono>

#include "core/store.h"
#include "http/frame.h"
#include "users/passwords.h"
#include "users/remote.h"
#include "users/sessions.h"

namespace kvl::users {

struct Options {
    int passwordIterations = kPasswordIterations;  // tests use fewer
    std::chrono::milliseconds failureDelay{600};   // the pause after a failed login
};

// Built once in main; the frame asks it who calls (AccessPolicy).
class Area : public AccessPolicy {
public:
    // `portTests` answers GET /api/reach; without one no test ever ran.
    Area(Store& st, PortTests* portTests, Options options = {});

    // Login, sessions, the caller's own data, GET /api/reach and the
    // administrators' user routes, each with its access level.
    void registerRoutes(Router& router);

    // The caller lookup (whoami), the same-origin rule, "from outside" and
    // the remote gate, over the store.
    bool remoteGate(Request& req, Response& res) override;
    SignedIn whoami(Request& req) override;
    bool sameOrigin(const Request& req) override;
    bool isExternal(const Request& req) override;
    std::string remoteHost() override;

    // Constant after construction; the handlers use them.
    Store& st;
    PortTests* const portTests;
    const Options options;
    // Thread-safe on its own.
    LoginLockout lockout;
};

}  // namespace kvl::users
