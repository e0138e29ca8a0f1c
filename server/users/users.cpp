#include "users/users.h"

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
    router.handle("POST", "/api/login", pub(handleLogin));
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

void fillFrameHooks(FrameHooks& hooks, Server& srv) {
    Store& st = srv.st;
    hooks.whoami = [&st](Request& req) { return whoami(st, req); };
    hooks.sameOrigin = [](Request& req) { return sameOrigin(req); };
    hooks.isExternal = [&st](Request& req) { return isExternal(st, req); };
    hooks.remoteGate = [&st](Request& req, Response& res) { return remoteGate(st, req, res); };
}

FrameHooks frameHooks(Server& srv) {
    FrameHooks hooks;
    fillFrameHooks(hooks, srv);
    return hooks;
}

}  // namespace kvl::users
