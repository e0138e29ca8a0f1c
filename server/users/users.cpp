#include "users/users.h"

#include "core/caller.h"
#include "core/server.h"
#include "users/admin_users.h"
#include "users/remote.h"
#include "users/sessions.h"

namespace kvl::users {

void registerRoutes(Router& router, Server& srv) {
    Store& st = srv.st;
    auto pub = [&st](void (*h)(Store&, Request&, Response&)) {
        return [&st, h](Request& req, Response& res) { h(st, req, res); };
    };
    auto signedIn = [&st](void (*h)(Store&, Request&, Response&, const Caller&)) {
        return [&st, h](Request& req, Response& res, const Caller& c) { h(st, req, res, c); };
    };

    router.handle("GET", "/api/login-users", pub(handleLoginUsers));
    router.handle("GET", "/api/login-users/{id}/photo", pub(handleLoginUserPhoto));
    router.handle("POST", "/api/login", pub(handleLogin)).refuseForeignPages().bodyLimit(kSmallBody);
    router.handle("POST", "/api/logout", pub(handleLogout));
    router.handle("GET", "/api/me", Access::SignedIn, handleMe);
    router.handle("GET", "/api/reach", Access::SignedIn,
                  [&st](Request& req, Response& res, const Caller&) { handleReach(st, req, res); });

    router.handle("POST", "/api/me/password", Access::SignedIn, signedIn(handleOwnPassword));
    router.handle("POST", "/api/me/photo", Access::SignedIn, signedIn(handleUploadPhoto));
    router.handle("DELETE", "/api/me/photo", Access::SignedIn, signedIn(handleDeletePhoto));
    router.handle("GET", "/api/users/{id}/photo", Access::SignedIn, signedIn(handleUserPhoto));

    router.handle("GET", "/api/users", Access::Admin, signedIn(handleListUsers));
    router.handle("POST", "/api/users", Access::Admin, signedIn(handleCreateUser));
    router.handle("PATCH", "/api/users/{id}", Access::Admin, signedIn(handleChangeUser));
    router.handle("DELETE", "/api/users/{id}", Access::Admin, signedIn(handleDeleteUser));
}

bool FrameAccess::remoteGate(Request& req, Response& res) { return kvl::remoteGate(st_, req, res); }

SignedIn FrameAccess::whoami(Request& req) {
    Caller c = kvl::whoami(st_, req);
    if (!c.user && !c.device) return {};
    bool user = c.user.has_value();
    bool admin = c.admin(), remote = user && c.user->Remote;
    return SignedIn{std::make_shared<const Caller>(std::move(c)), user, admin, remote};
}

bool FrameAccess::sameOrigin(const Request& req) { return kvl::sameOrigin(req); }

bool FrameAccess::isExternal(const Request& req) { return kvl::isExternal(st_, req); }

std::string FrameAccess::remoteHost() {
    std::string url = st_.Read([](Data& d) { return d.Settings.RemoteURL; });
    return kvl::remoteHost(url);
}

}  // namespace kvl::users
