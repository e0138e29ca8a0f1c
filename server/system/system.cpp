#include "system/system.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/caller.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/server.h"
#include "core/store.h"

namespace kvl::system {

void registerRoutes(Router& router, Server& srv, std::function<UnfinishedSetup()> unfinishedSetup) {
    router.allowCrossOrigin("/api/info", PathMatch::Exact);
    router.handle("GET", "/api/info", [&srv, unfinishedSetup](Request&, Response& res) {
        struct S {
            std::string name, language, id;
            bool setupDone;
        };
        S s = srv.st.Read([](const Data& d) {
            return S{d.Settings.ServerName, d.Settings.Language, d.Settings.ServerID, d.Settings.SetupDone};
        });
        UnfinishedSetup wizard;
        if (!s.setupDone && unfinishedSetup) wizard = unfinishedSetup();
        boost::json::object o;
        o["app"] = "kavolind";
        o["name"] = s.name.empty() ? kDefaultServerName : s.name;
        o["version"] = kVersion;
        o["setup"] = s.setupDone || wizard.pairingOpen;
        o["setupDone"] = s.setupDone;
        o["language"] = wizard.language.empty() ? s.language : wizard.language;
        o["address"] = srv.homeAddress();
        o["ip"] = recentLocalIP() + ":" + std::to_string(srv.port);
        o["id"] = s.id;
        writeJSON(res, 200, boost::json::value(std::move(o)));
    });
    router.handle("POST", "/api/ping", Access::SignedIn, [](Request&, Response& res, const Caller&) {
        writeJSON(res, 200, boost::json::value(boost::json::object{{"ok", true}}));
    });
    router.handle("POST", "/api/restart", Access::Admin, [&srv](Request&, Response& res, const Caller& c) {
        logf("Neustart angefordert von {}", c.name());
        writeJSON(res, 200, boost::json::value(boost::json::object{{"ok", true}}));
        srv.restart.requestAfter(std::chrono::milliseconds(300));
    });
    router.handle("GET", "/api/logs", Access::SignedIn, [](Request&, Response& res, const Caller&) {
        writeJSON(res, 200, logEntries());
    });
}

}  // namespace kvl::system
