#pragma once
// The area's route handlers, registered by provider::registerRoutes.

#include "core/caller.h"
#include "http/frame.h"
#include "provider/json_scan.h"
#include "provider/provider.h"

namespace kvl {
struct Server;

// flexInt of a scanned member value.
inline int64_t flexIntOf(const RawValue& v) { return flexIntText(v.isString() ? v.unquoted() : v.text); }

namespace provider {

void connectionUsers(Server& srv, Request& req, Response& res, const Caller& c);
void liveSetup(Server& srv, Request& req, Response& res, const Caller& c);
void programTabs(Server& srv, Request& req, Response& res);
void programChannels(Server& srv, Request& req, Response& res);
void programEPG(Server& srv, Request& req, Response& res);

}  // namespace provider
}  // namespace kvl
