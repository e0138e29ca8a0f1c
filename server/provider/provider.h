#pragma once
// The IPTV provider's player API and streams: URLs, loose numbers, account
// status with the connection cache, which account a recording uses, and the
// programme-guide routes for the apps.
//
// Locks: functions taking `Store&` take the store's lock for their own short
// look; the connection status takes only the connection cache's mutex and
// never holds it during a request; the channel cache has its own mutex, held
// only to read or replace an entry. No function holds a lock during a
// provider request.

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store.h"
#include "core/tasks.h"
#include "provider/connections.h"
#include "core/text.h"
#include "core/json.h"
#include "core/records.h"

namespace kvl {

class Router;
class JsonScanner;

// Normalised base URL of the provider (`base`).
std::string providerBase(const Provider& p);
// A provider is usable when its Server is non-empty.
inline bool providerUsable(const Provider& p) { return !p.Server.empty(); }

// Integer from a loose JSON value (number or text), -1 when none can be read.
// `flexIntText` takes the value's JSON text as the provider wrote it; the
// value form reads a double through its shortest written form (12.5 → 12).
int64_t flexInt(const boost::json::value& v);
int64_t flexIntText(std::string_view rawJsonText);

inline constexpr std::chrono::seconds kPlayerAPITimeout{60};
inline constexpr uint64_t kPlayerAPIMaxBytes = 200ull << 20;
inline constexpr std::chrono::seconds kStatusTimeout{8};
inline constexpr uint64_t kStatusMaxBytes = 1ull << 20;

// GET base/player_api.php?username=U&password=P&action=<action><extra>, 60 s,
// at most 200 MiB, handing the body to `sink` as it arrives (no caller needs
// it whole). A sink answering false ends the transfer without an error. The
// error is set when the request itself failed or its body broke off
// (connection lost, time-out, stop), never for a body cut at 200 MiB; its text
// never carries the URL.
std::expected<void, std::string> playerAPIStream(const Provider& p, std::string_view action,
                                                 std::string_view extra,
                                                 const std::function<bool(std::string_view)>& sink,
                                                 std::stop_token stop = {});

// The account a recording uses (device, then profile, then the server's own).
Provider providerFor(const Data& d, const Recording& r);
Provider providerFor(Store& st, const Recording& r);
// The linked profile with that id and its provider; both empty when none.
std::pair<Provider, std::optional<Device>> profileProvider(Store& st, const std::string& deviceId);

// Archive and live stream URLs (credentials escaped as path segments).
std::string catchupURL(const Provider& p, const Recording& r, const Settings& s);
std::string liveURL(const Provider& p, const std::string& channel);

// One line of GET /api/connection-users.
struct ConnUse {
    std::string Name;
    std::string Platform;
    std::string Profile;
    std::string Title;
};

// Who uses the connections of the caller device's provider account: running
// recordings and devices that reported playing less than 45 s before `now`,
// without the caller itself (`me` = its X-KVL-Device name).
std::vector<ConnUse> connectionUses(const Data& d, const Device& caller, const std::string& me, const Time& now);

// One channel of GET /api/program/channels; `Cat` is not sent.
struct ProgChannel {
    std::string ID;
    std::string Name;
    std::string Icon;
    int64_t ArchiveDays = 0;
    std::string Cat;
};

// One guide entry of GET /api/program/epg.
struct ProgEntry {
    std::string Title;
    std::string Desc;
    int64_t Start = 0;
    int64_t End = 0;
    std::string ServerStart;
    bool Archive = false;
};

// Reads a get_live_streams answer as it arrives. An answer that is not valid
// JSON gives no channels; elements that are not objects are skipped.
class ChannelListReader {
public:
    ChannelListReader();
    ~ChannelListReader();
    // False once the text is known to be invalid; further input is not needed.
    bool feed(std::string_view chunk);
    // The channels in the provider's order, or none when the text was invalid.
    std::vector<ProgChannel> finish();

private:
    std::vector<ProgChannel> channels_;
    std::unique_ptr<JsonScanner> scanner_;
};

// The channels of a whole get_live_streams answer.
std::vector<ProgChannel> parseChannelList(std::string_view body);

// Reads a decimal integer with an optional sign, nothing else around it.
std::optional<int64_t> parseDecimal(std::string_view s);

// The channel list of one account as fetched, with the lower-case names the
// search compares against.
struct ChannelList {
    Time fetched;
    std::vector<ProgChannel> channels;
    std::vector<std::string> lowerNames;
};

// Channel lists per account, each kept 12 hours; entries are replaced, never
// removed. Its mutex is held only to read or replace an entry.
class ChannelCache {
public:
    // The account's list when younger than 12 hours at `now`, or none.
    std::shared_ptr<const ChannelList> fresh(const std::string& key, const Time& now);
    void put(const std::string& key, std::shared_ptr<const ChannelList> list);
    void clear();

private:
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<const ChannelList>> entries_;  // guarded by mu_
};

namespace provider {

// The provider area: the connection accounting of every account in use and
// its cache, the channel cache, and the routes for the apps' programme
// guide. Built once in main.
class Area : public Connections {
public:
    Area(Store& st, Tasks& tasks);

    // GET /api/connection-users, GET /api/program/tabs, /channels, /epg,
    // POST /api/live-setup.
    void registerRoutes(Router& router);

    ConnInfo status(const Provider& p, double maxAgeSec, std::stop_token stop = {}) override;
    ConnInfo cached(const Provider& p) override;

    // The connection accounting loop: every 3 s, one short task on `tasks`
    // per distinct account of the linked devices, until `stop`; an account
    // whose last poll has not ended yet is left out of that round.
    void accountingLoop(std::stop_token stop);
    static constexpr std::chrono::seconds kAccountingPeriod{3};

    // Constant after construction; the handlers use them.
    Store& st;
    Tasks& tasks;
    // Thread-safe on its own.
    ChannelCache channels;

private:
    ConnCache conns_;
    std::mutex pollingMu_;
    std::set<std::string> polling_;  // guarded by pollingMu_: accounts with a poll on its way
};

}  // namespace provider

template <> struct Fields<ConnUse> {
    static constexpr auto list = std::make_tuple(
        field("name", &ConnUse::Name), field("platform", &ConnUse::Platform),
        field("profile", &ConnUse::Profile), field("title", &ConnUse::Title));
};

template <> struct Fields<ProgChannel> {
    static constexpr auto list = std::make_tuple(
        field("id", &ProgChannel::ID), field("name", &ProgChannel::Name), field("icon", &ProgChannel::Icon),
        field("archiveDays", &ProgChannel::ArchiveDays));
};

template <> struct Fields<ProgEntry> {
    static constexpr auto list = std::make_tuple(
        field("title", &ProgEntry::Title), field("desc", &ProgEntry::Desc), field("start", &ProgEntry::Start),
        field("end", &ProgEntry::End), field("serverStart", &ProgEntry::ServerStart),
        field("archive", &ProgEntry::Archive));
};

}  // namespace kvl
