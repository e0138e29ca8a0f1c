#pragma once
// The area's route handlers, registered by provider::registerRoutes.

#include "core/caller.h"
#include "http/frame.h"
#include "provider/json_scan.h"
#include "provider/provider.h"

namespace kvl {

// flexInt of a scanned member value.
inline int64_t flexIntOf(const RawValue& v) { return flexIntText(v.isString() ? v.unquoted() : v.text); }

namespace provider {

void connectionUsers(Area& area, Request& req, Response& res, const Caller& c);
void liveSetup(Area& area, Request& req, Response& res, const Caller& c);
void programTabs(Area& area, Request& req, Response& res);
void programChannels(Area& area, Request& req, Response& res);
void programEPG(Area& area, Request& req, Response& res);

}  // namespace provider
}  // namespace kvl
