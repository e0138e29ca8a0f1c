#pragma once
// The IPTV provider's player API and streams: URLs, loose numbers, account
// status with the connection cache, which account a recording uses, and the
// programme-guide routes for the apps.

#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "core/conn_cache.h"
#include "core/records.h"

namespace kvl {

struct Server;
class Router;
class Store;

// Normalised base URL of the provider (`base`).
std::string providerBase(const Provider& p);
// A provider is usable when its Server is non-empty.
inline bool providerUsable(const Provider& p) { return !p.Server.empty(); }

// Integer from a loose JSON value (number or text), -1 when none can be read.
int64_t flexInt(const boost::json::value& v);
int64_t flexIntText(std::string_view rawJsonText);

// GET base/player_api.php?username=U&password=P&action=<action><extra>, 60 s,
// at most 200 MiB. The error is set only when the request itself failed; its
// text never carries the URL.
std::expected<std::string, std::string> playerAPI(const Provider& p, std::string_view action,
                                                  std::string_view extra, std::stop_token stop = {});

// The cached account status when younger than `maxAgeSec`, else a fresh one
// (8 s, 1 MiB). Never holds a lock during the request.
ConnInfo connStatus(Server& srv, const Provider& p, double maxAgeSec);
// The cached entry or the zero value; never asks the provider.
ConnInfo connFor(Server& srv, const Provider& p);
// Every 3 s, one short task per distinct account of the linked devices.
void connLoop(Server& srv, std::stop_token stop);

// The account a recording uses (device, then profile, then the server's own).
Provider providerFor(const Data& d, const Recording& r);
Provider providerFor(Store& st, const Recording& r);
// The linked profile with that id and its provider; both empty when none.
std::pair<Provider, std::optional<Device>> profileProvider(Store& st, const std::string& deviceId);

// Archive and live stream URLs (credentials escaped as path segments).
std::string catchupURL(const Provider& p, const Recording& r, const Settings& s);
std::string liveURL(const Provider& p, const std::string& channel);

namespace provider {
// GET /api/connection-users, GET /api/program/tabs, /channels, /epg, POST /api/live-setup.
void registerRoutes(Router& router, Server& srv);
}  // namespace provider

}  // namespace kvl
