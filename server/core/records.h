/*
 * Declares the structs that make up the persisted data. Each has a Fields table pairing a JSON key
 * with a member pointer and an optional flag, and each enum has an EnumWords table giving the text
 * of its values. Data is the root: it nests Settings, the lists of users, sessions, consents,
 * devices, pairing requests and recordings, and the progress map. Provider and Time appear inside
 * several records, so one table serves each of them everywhere. List, Omit, field, Fields and
 * EnumWords come from the included headers.
 */
#pragma once
// The persisted state: every record of data.json, each with its field table.
// The rules that give fields their values belong to the areas that use them.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "json.h"
#include "time.h"

namespace kvl {

// Where a recording stands (planning and the recorder move it along).
enum class RecordingStatus { None, Scheduled, Recording, Done, Partial, Failed, Cancelled };
// What a recording is, set by the caller or the planner.
enum class RecordingKind { None, Movie, Series, Other };
// Where a pairing request stands.
enum class PairStatus { None, Waiting, Approved, Denied };

// Words are indexed by enumerator value, so their order must match the enum: Scheduled, value 1,
// is "scheduled" and None is the empty string. A new enumerator needs its word at the same
// position and a larger array size. A std::array given too few initializers fills the rest with
// empty views.
template <> struct EnumWords<RecordingStatus> {
    static constexpr std::array<std::string_view, 7> words{"",     "scheduled", "recording", "done",
                                                           "partial", "failed",  "cancelled"};
};
// The same rule applies: Movie is 1 and reads "movie".
template <> struct EnumWords<RecordingKind> {
    static constexpr std::array<std::string_view, 4> words{"", "movie", "series", "other"};
};
// Waiting, value 1, reads "waiting", and None again has an empty word.
template <> struct EnumWords<PairStatus> {
    static constexpr std::array<std::string_view, 4> words{"", "waiting", "approved", "denied"};
};

// Access data of one IPTV provider account.
struct Provider {
    std::string Server;
    std::string Username;
    std::string Password;
    // This table is reused wherever a Provider is nested, so Settings, Device and PairRequest each
    // carry these four keys.
    int64_t MaxConnections = 0;
};

struct Settings {
    bool SetupDone = false;
    std::string Language;
    std::string ServerName;
    std::string RecordDir;
    // Qualified with kvl:: because a member named Provider hides the type inside the class. Later
    // uses of the bare name would otherwise mean the member.
    kvl::Provider Provider;
    int64_t MaxParallel = 0;
    int64_t PadBefore = 0;
    int64_t PadAfter = 0;
    bool PadSet = false;
    std::string TMDBKey;
    bool RemoteOn = false;
    std::string Account;
    std::string ServerID;
    std::string ServerSecret;
    int64_t RemotePort = 0;
    std::string RemoteURL;
};

struct User {
    std::string ID;
    std::string Name;
    std::string Hash;
    std::string Salt;
    bool Admin = false;
    bool MustChange = false;
    std::string CreatedBy;
    Time Created;
    Time LastSeen;
    int64_t Photo = 0;
    bool Remote = false;
    std::string LegalAccepted;
    // Stored under "user_id", unlike the camel-case keys around it.
    std::string UserID;
};

struct Session {
    std::string Token;
    std::string UserID;
    Time Expires;
};

struct SeenDevice {
    std::string Platform;
    Time At;
    std::string Playing;
};

struct LiveCat {
    std::string ID;
    std::string Name;
};

// One paired player profile.
struct Device {
    std::string ID;
    std::string Name;
    std::string Platform;
    std::string Profile;
    std::string ProfileID;
    List<std::string> Devices;
    // A std::map, so it iterates in key order and holds one SeenDevice per key.
    std::map<std::string, SeenDevice> Seen;
    std::string Avatar;
    List<LiveCat> LiveCats;
    List<std::string> LiveFavs;
    bool Unlinked = false;
    std::string Token;
    Time Paired;
    Time LastSeen;
    std::string LastIP;
    // Each device carries its own Provider alongside the one in Settings.
    kvl::Provider Provider;
    bool Pending = false;
};

struct PairRequest {
    std::string ID;
    std::string Code;
    std::string Name;
    std::string Platform;
    std::string Profile;
    std::string ProfileID;
    std::string Avatar;
    std::string IP;
    Time Created;
    PairStatus Status = PairStatus::None;
    std::string DeviceID;
    kvl::Provider Provider;
    std::string Account;
};

struct Recording {
    std::string ID;
    std::string Title;
    std::string Description;
    std::string ChannelID;
    std::string ChannelName;
    Time Start;
    Time End;
    // Kind and Status both start at None, the value whose word is empty.
    RecordingKind Kind = RecordingKind::None;
    std::string Series;
    int64_t Season = 0;
    int64_t Episode = 0;
    bool SeriesRule = false;
    std::string Profile;
    std::string Requester;
    std::string DeviceID;
    std::string Cover;
    std::string ChannelLogo;
    RecordingStatus Status = RecordingStatus::None;
    std::string File;
    // Signed 64-bit, so sizes past 4 GiB fit.
    int64_t Size = 0;
    std::string Error;
    Time Created;
    bool Catchup = false;
    std::string ServerStart;
    bool Resume = false;
    std::string Show;
    std::string Extra;
    std::string Replaces;
    std::string ReplacedBy;
    std::string ProfileAvatar;
};

struct WatchState {
    double Pos = 0;
    double Dur = 0;
    Time At;
    bool Done = false;
};

struct ConsentEntry {
    std::string UserID;
    std::string UserName;
    std::string Version;
    std::string Action;
    // Qualified for the same reason as Provider above: the member is also named Time.
    kvl::Time Time;
    std::string IP;
    bool Remote = false;
    std::string ISP;
    std::string UserAgent;
    bool Synced = false;
};

struct Data {
    // Qualified because the member Settings shares its type's name.
    kvl::Settings Settings;
    List<User> Users;
    List<Session> Sessions;
    List<ConsentEntry> Consents;
    List<Device> Devices;
    List<PairRequest> PairRequests;
    List<Recording> Recordings;
    // viewer ("u:<user id>" or "p:<device id>") → recording id → position
    std::map<std::string, std::map<std::string, WatchState>> Progress;
};

// A short name for the Omit::empty flag used in the tables below. Fields passed without it take
// the default of field().
constexpr Omit kOmit = Omit::empty;

// The key strings are the names in data.json, so renaming one changes how that field is stored.
template <> struct Fields<Provider> {
    static constexpr auto list = std::make_tuple(
        field("server", &Provider::Server), field("username", &Provider::Username),
        field("password", &Provider::Password), field("maxConnections", &Provider::MaxConnections));
};

// Every key from padSet on, except tmdbKey, carries kOmit. The earlier settings are listed without
// it.
template <> struct Fields<Settings> {
    static constexpr auto list = std::make_tuple(
        field("setupDone", &Settings::SetupDone), field("language", &Settings::Language),
        field("serverName", &Settings::ServerName), field("recordDir", &Settings::RecordDir),
        field("provider", &Settings::Provider), field("maxParallel", &Settings::MaxParallel),
        field("padBefore", &Settings::PadBefore), field("padAfter", &Settings::PadAfter),
        field("padSet", &Settings::PadSet, kOmit), field("tmdbKey", &Settings::TMDBKey),
        field("remoteOn", &Settings::RemoteOn, kOmit), field("account", &Settings::Account, kOmit),
        field("serverId", &Settings::ServerID, kOmit), field("serverSecret", &Settings::ServerSecret, kOmit),
        field("remotePort", &Settings::RemotePort, kOmit), field("remoteUrl", &Settings::RemoteURL, kOmit));
};

template <> struct Fields<User> {
    static constexpr auto list = std::make_tuple(
        field("id", &User::ID), field("name", &User::Name), field("hash", &User::Hash),
        field("salt", &User::Salt), field("admin", &User::Admin), field("mustChange", &User::MustChange),
        field("createdBy", &User::CreatedBy), field("created", &User::Created),
        field("lastSeen", &User::LastSeen), field("photo", &User::Photo, kOmit),
        field("remote", &User::Remote, kOmit), field("legalAccepted", &User::LegalAccepted, kOmit),
        field("user_id", &User::UserID, kOmit));
};

template <> struct Fields<Session> {
    static constexpr auto list = std::make_tuple(
        field("token", &Session::Token), field("userId", &Session::UserID), field("expires", &Session::Expires));
};

template <> struct Fields<SeenDevice> {
    static constexpr auto list = std::make_tuple(
        field("platform", &SeenDevice::Platform), field("at", &SeenDevice::At),
        field("playing", &SeenDevice::Playing, kOmit));
};

template <> struct Fields<LiveCat> {
    static constexpr auto list = std::make_tuple(field("id", &LiveCat::ID), field("name", &LiveCat::Name));
};

// profileId through unlinked, and pending, carry kOmit. id, name, platform, profile, token,
// paired, lastSeen, lastIp and provider do not.
template <> struct Fields<Device> {
    static constexpr auto list = std::make_tuple(
        field("id", &Device::ID), field("name", &Device::Name), field("platform", &Device::Platform),
        field("profile", &Device::Profile), field("profileId", &Device::ProfileID, kOmit),
        field("devices", &Device::Devices, kOmit), field("seen", &Device::Seen, kOmit),
        field("avatar", &Device::Avatar, kOmit), field("liveCats", &Device::LiveCats, kOmit),
        field("liveFavs", &Device::LiveFavs, kOmit), field("unlinked", &Device::Unlinked, kOmit),
        field("token", &Device::Token), field("paired", &Device::Paired), field("lastSeen", &Device::LastSeen),
        field("lastIp", &Device::LastIP), field("provider", &Device::Provider),
        field("pending", &Device::Pending, kOmit));
};

// status holds the PairStatus enum declared above and, like provider, is listed without kOmit.
template <> struct Fields<PairRequest> {
    static constexpr auto list = std::make_tuple(
        field("id", &PairRequest::ID), field("code", &PairRequest::Code), field("name", &PairRequest::Name),
        field("platform", &PairRequest::Platform), field("profile", &PairRequest::Profile),
        field("profileId", &PairRequest::ProfileID, kOmit), field("avatar", &PairRequest::Avatar, kOmit),
        field("ip", &PairRequest::IP), field("created", &PairRequest::Created),
        field("status", &PairRequest::Status), field("deviceId", &PairRequest::DeviceID, kOmit),
        field("provider", &PairRequest::Provider), field("account", &PairRequest::Account, kOmit));
};

// Only id, title, channelId, channelName, start, end, kind, status and created lack kOmit.
template <> struct Fields<Recording> {
    static constexpr auto list = std::make_tuple(
        field("id", &Recording::ID), field("title", &Recording::Title),
        field("description", &Recording::Description, kOmit), field("channelId", &Recording::ChannelID),
        field("channelName", &Recording::ChannelName), field("start", &Recording::Start),
        field("end", &Recording::End), field("kind", &Recording::Kind),
        field("series", &Recording::Series, kOmit), field("season", &Recording::Season, kOmit),
        field("episode", &Recording::Episode, kOmit), field("seriesRule", &Recording::SeriesRule, kOmit),
        field("profile", &Recording::Profile, kOmit), field("requester", &Recording::Requester, kOmit),
        field("deviceId", &Recording::DeviceID, kOmit), field("cover", &Recording::Cover, kOmit),
        field("channelLogo", &Recording::ChannelLogo, kOmit), field("status", &Recording::Status),
        field("file", &Recording::File, kOmit), field("size", &Recording::Size, kOmit),
        field("error", &Recording::Error, kOmit), field("created", &Recording::Created),
        field("catchup", &Recording::Catchup, kOmit), field("serverStart", &Recording::ServerStart, kOmit),
        field("resume", &Recording::Resume, kOmit), field("show", &Recording::Show, kOmit),
        field("extra", &Recording::Extra, kOmit), field("replaces", &Recording::Replaces, kOmit),
        field("replacedBy", &Recording::ReplacedBy, kOmit),
        field("profileAvatar", &Recording::ProfileAvatar, kOmit));
};

// Only done carries kOmit.
template <> struct Fields<WatchState> {
    static constexpr auto list = std::make_tuple(
        field("pos", &WatchState::Pos), field("dur", &WatchState::Dur), field("at", &WatchState::At),
        field("done", &WatchState::Done, kOmit));
};

// userId through remote lack the flag, while isp, userAgent and synced carry it.
template <> struct Fields<ConsentEntry> {
    static constexpr auto list = std::make_tuple(
        field("userId", &ConsentEntry::UserID), field("userName", &ConsentEntry::UserName),
        field("version", &ConsentEntry::Version), field("action", &ConsentEntry::Action),
        field("time", &ConsentEntry::Time), field("ip", &ConsentEntry::IP), field("remote", &ConsentEntry::Remote),
        field("isp", &ConsentEntry::ISP, kOmit), field("userAgent", &ConsentEntry::UserAgent, kOmit),
        field("synced", &ConsentEntry::Synced, kOmit));
};

// consents and progress carry kOmit, while settings and the other lists do not.
template <> struct Fields<Data> {
    static constexpr auto list = std::make_tuple(
        field("settings", &Data::Settings), field("users", &Data::Users), field("sessions", &Data::Sessions),
        field("consents", &Data::Consents, kOmit), field("devices", &Data::Devices),
        field("pairRequests", &Data::PairRequests), field("recordings", &Data::Recordings),
        field("progress", &Data::Progress, kOmit));
};

}  // namespace kvl
