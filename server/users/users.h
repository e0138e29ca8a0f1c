#pragma once
// The users area as the wiring sees it: its routes and its part of the
// request frame.

#include "http/frame.h"

namespace kvl {

struct Server;
class Store;

namespace users {

// Login, sessions, the caller's own data, GET /api/reach and the
// administrators' user routes, each with its access level.
void registerRoutes(Router& router, Server& srv);

// The frame's access policy: the caller lookup (whoami), the same-origin rule,
// "from outside" and the remote gate, over the store.
class FrameAccess : public AccessPolicy {
public:
    explicit FrameAccess(Store& st) : st_(st) {}
    bool remoteGate(Request& req, Response& res) override;
    SignedIn whoami(Request& req) override;
    bool sameOrigin(const Request& req) override;
    bool isExternal(const Request& req) override;
    std::string remoteHost() override;

private:
    Store& st_;
};

}  // namespace users
}  // namespace kvl
