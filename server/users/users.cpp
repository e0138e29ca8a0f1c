/*
 * Builds the users area over the store, lays out its routes with their access levels, and answers
 * the frame's policy questions by passing each to the store-level function of the same name.
 */
#include "users/users.h"

#include "core/caller.h"
#include "users/admin_users.h"
#include "users/remote.h"
#include "users/sessions.h"

namespace kvl::users {

Area::Area(Store& store, PortTests* tests, Options opts) : st(store), portTests(tests), options(opts) {}

void Area::registerRoutes(Router& router) {
    auto pub = handlersOf(st);
    auto on = handlersOf(*this);

    // Routes without an access level are open without a sign-in; login alone also refuses foreign
    // pages and takes a small body limit.
    router.handle("GET", "/api/login-users", pub(handleLoginUsers));
    router.handle("GET", "/api/login-users/{id}/photo", pub(handleLoginUserPhoto));
    router.handle("POST", "/api/login", on(handleLogin))
        .refuseForeignPages()
        .bodyLimit(kSmallBody);
    router.handle("POST", "/api/logout", pub(handleLogout));
    router.handle("GET", "/api/me", Access::SignedIn, handleMe);
    router.handle("GET", "/api/reach", Access::SignedIn,
                  [this](Request& req, Response& res, const Caller&) { handleReach(st, portTests, req, res); });

    router.handle("POST", "/api/me/password", Access::SignedIn, on(handleOwnPassword));
    router.handle("POST", "/api/me/photo", Access::SignedIn, on(handleUploadPhoto));
    router.handle("DELETE", "/api/me/photo", Access::SignedIn, on(handleDeletePhoto));
    router.handle("GET", "/api/users/{id}/photo", Access::SignedIn, on(handleUserPhoto));

    router.handle("GET", "/api/users", Access::Admin, on(handleListUsers));
    router.handle("POST", "/api/users", Access::Admin, on(handleCreateUser));
    router.handle("PATCH", "/api/users/{id}", Access::Admin, on(handleChangeUser));
    router.handle("DELETE", "/api/users/{id}", Access::Admin, on(handleDeleteUser));
}

bool Area::remoteGate(Request& req, Response& res) { return kvl::remoteGate(st, req, res); }

SignedIn Area::whoami(Request& req) {
    Caller c = kvl::whoami(st, req);
    // A caller with neither a user nor a device yields an empty SignedIn.
    if (!c.user && !c.device) return {};
    bool user = c.user.has_value();
    // The flags are read before the Caller is moved into the shared pointer; a device caller is
    // never remote because `remote` requires a user.
    bool admin = c.admin(), remote = user && c.user->Remote;
    return SignedIn{std::make_shared<const Caller>(std::move(c)), user, admin, remote};
}

bool Area::sameOrigin(const Request& req) { return kvl::sameOrigin(req); }

bool Area::isExternal(const Request& req) { return kvl::isExternal(st, req); }

std::string Area::remoteHost() {
    // Only the URL is copied under the read; the host is parsed outside it.
    std::string url = st.Read([](const Data& d) { return d.Settings.RemoteURL; });
    return kvl::remoteHost(url);
}

}  // namespace kvl::users
