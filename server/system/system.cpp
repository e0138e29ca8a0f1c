/*
 * Registers the server's own routes: an open, cross-origin info answer built from the settings
 * and, while setup is unfinished, from the setup probe; plus ping, a delayed restart request and
 * the log list, each gated by the router's access level.
 */
#include "system/system.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/caller.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/store.h"

namespace kvl::system {

void Area::registerRoutes(Router& router) {
    router.allowCrossOrigin("/api/info", PathMatch::Exact);
    router.handle("GET", "/api/info", [this](Request&, Response& res) {
        struct S {
            std::string name, language, id;
            bool setupDone;
        };
        // The settings are read once into S, so the probe is asked outside the store call.
        S s = server_.st.Read([](const Data& d) {
            return S{d.Settings.ServerName, d.Settings.Language, d.Settings.ServerID, d.Settings.SetupDone};
        });
        UnfinishedSetup wizard;
        // The probe is consulted only while setup is not done and a probe was given; otherwise
        // wizard keeps its defaults, with pairing closed and no language.
        if (!s.setupDone && setup_) wizard = setup_->unfinishedSetup();
        boost::json::object o;
        o["app"] = "kavolind";
        o["name"] = s.name.empty() ? kDefaultServerName : s.name;
        o["version"] = kVersion;
        o["setup"] = s.setupDone || wizard.pairingOpen;
        o["setupDone"] = s.setupDone;
        o["language"] = wizard.language.empty() ? s.language : wizard.language;
        o["address"] = server_.homeAddress();
        o["ip"] = localAddress_.recent() + ":" + std::to_string(server_.port);
        o["id"] = s.id;
        writeJSON(res, 200, boost::json::value(std::move(o)));
    });
    router.handle("POST", "/api/ping", Access::SignedIn, [](Request&, Response& res, const Caller&) {
        writeJSON(res, 200, boost::json::value(boost::json::object{{"ok", true}}));
    });
    router.handle("POST", "/api/restart", Access::Admin, [this](Request&, Response& res, const Caller& c) {
        logf("Neustart angefordert von {}", c.name());
        writeJSON(res, 200, boost::json::value(boost::json::object{{"ok", true}}));
        // The answer is written first; the restart is only queued, with a 300 ms delay.
        restart_.requestAfter(std::chrono::milliseconds(300));
    });
    router.handle("GET", "/api/logs", Access::SignedIn, [](Request&, Response& res, const Caller&) {
        writeJSON(res, 200, logEntries());
    });
}

}  // namespace kvl::system
