/*
 * Seeds and tracks the secret values a server under test holds, and turns any sighting of them in
 * its output or event log into a test failure. seed runs before the server starts: it adds a
 * random cloud key to the environment and writes a random identity, provider password and session
 * into an existing state file, then notes everything through collect. collect can run again after
 * the server stops, to pick up what it saved meanwhile. check reads standard output, standard
 * error and protokoll.jsonl through foundIn. All secrets live in one map from value to kind, and
 * values under kMinSecret characters never enter it.
 */
#include "secret_watch.h"

#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <boost/json.hpp>

#include <optional>

#include "testsupport.h"

namespace kvl::test {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Shorter values ("demo", a one-letter key) also occur as ordinary words;
// nothing the server makes itself is that short.
constexpr size_t kMinSecret = 8;

// Each random byte becomes two hex characters, so 12 bytes give a 24-character value.
std::string randomHex(size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), int(bytes));
    return hexOf(raw);
}

// A missing file, text that does not parse, or a top level that is not an object all give nullopt,
// so callers leave such a state alone.
std::optional<json::object> readState(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    boost::system::error_code jec;
    json::value v = json::parse(readFile(file), jec);
    if (jec || !v.is_object()) return std::nullopt;
    return v.as_object();
}

std::string text(const json::value* v) {
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Yields null when `o` is no object or lacks the key, so lookups over a state of unknown shape
// never throw.
const json::value* member(const json::value& o, std::string_view key) {
    const auto* obj = o.if_object();
    return obj ? obj->if_contains(key) : nullptr;
}

const json::array* list(const json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v ? v->if_array() : nullptr;
}

std::string providerPassword(const json::value* provider) {
    return provider ? text(member(*provider, "password")) : std::string();
}

}  // namespace

// Values shorter than kMinSecret are dropped. For a value already noted, emplace keeps the first
// kind.
void SecretWatch::note(std::string value, const std::string& kind) {
    if (value.size() >= kMinSecret) secrets_.emplace(std::move(value), kind);
}

void SecretWatch::seed(const fs::path& dataDir, std::map<std::string, std::string>& env) {
    // No cloud address means no cloud calls: the key only waits to be leaked.
    env.emplace("KVL_CLOUD_KEY", "kvl-cloud-key-" + randomHex(12));
    for (const char* name : {"KVL_CLOUD_KEY", "KVL_TMDB_KEY"}) {
        auto it = env.find(name);
        if (it != env.end()) note(it->second, name);
    }

    const fs::path stateFile = dataDir / "data.json";
    auto state = readState(stateFile);
    if (!state) return;  // a fresh or deliberately damaged state stays as the test made it

    json::value& settingsValue = (*state)["settings"];
    if (!settingsValue.is_object()) settingsValue = json::object{};
    json::object& settings = settingsValue.as_object();
    // New identity values are written only when both serverId and serverSecret are empty; a state
    // holding either one keeps it.
    if (text(settings.if_contains("serverId")).empty() && text(settings.if_contains("serverSecret")).empty()) {
        settings["serverId"] = randomHex(12);
        settings["serverSecret"] = randomHex(32);
    }
    // A provider without an address is no provider to the server.
    json::value& provider = settings["provider"];
    if (!provider.is_object()) provider = json::object{};
    // Only a provider with neither a server nor a password gets one: an empty server with a random
    // password and zero connections.
    if (text(member(provider, "server")).empty() && providerPassword(&provider).empty()) {
        provider.as_object()["server"] = "";
        provider.as_object()["username"] = "";
        provider.as_object()["password"] = "kvl-provider-pw-" + randomHex(8);
        provider.as_object()["maxConnections"] = 0;
    }

    // The seeded session belongs to the first user's id, or to "kvl-nobody" when the state has no
    // users; its token is 32 random bytes, 64 hex characters.
    std::string firstUser = "kvl-nobody";
    if (const auto* users = list(*state, "users"); users && !users->empty())
        firstUser = text(member(users->front(), "id"));
    json::value& sessions = (*state)["sessions"];
    if (!sessions.is_array()) sessions = json::array{};
    sessions.as_array().push_back(
        json::object{{"token", randomHex(32)}, {"userId", firstUser}, {"expires", "2099-01-01T00:00:00Z"}});

    // The state is rewritten before the server starts, then read back so the seeded values are
    // noted alongside the test's own.
    writeFile(stateFile, json::serialize(*state));
    collect(stateFile);
}

// Can run any number of times; the map keeps each value once, so a secret seen on both calls is
// reported once.
void SecretWatch::collect(const fs::path& stateFile) {
    auto state = readState(stateFile);
    if (!state) return;
    if (const auto* settings = state->if_contains("settings")) {
        note(providerPassword(member(*settings, "provider")), "provider password");
        note(text(member(*settings, "serverSecret")), "server secret");
        note(text(member(*settings, "tmdbKey")), "TMDB key");
    }
    if (const auto* sessions = list(*state, "sessions"))
        for (const auto& s : *sessions) note(text(member(s, "token")), "session id");
    if (const auto* devices = list(*state, "devices"))
        for (const auto& d : *devices) {
            note(text(member(d, "token")), "device token");
            note(providerPassword(member(d, "provider")), "provider password");
        }
    if (const auto* requests = list(*state, "pairRequests"))
        for (const auto& r : *requests) note(providerPassword(member(r, "provider")), "provider password");
}

// One entry per secret, as its kind followed by its value, in the map's order of values.
std::vector<std::string> SecretWatch::foundIn(std::string_view text) const {
    std::vector<std::string> found;
    for (const auto& [value, kind] : secrets_)
        if (text.find(value) != std::string_view::npos) found.push_back(kind + " " + value);
    return found;
}

// The event log is read afresh on each check; a missing log reads as empty text and finds nothing.
void SecretWatch::check(std::string_view out, std::string_view err, const fs::path& dataDir) const {
    const std::string log = readFile(dataDir / "protokoll.jsonl");
    for (auto [where, text] : {std::pair<const char*, std::string_view>{"standard output", out},
                               {"standard error", err},
                               {"protokoll.jsonl", log}})
        for (const auto& hit : foundIn(text)) ADD_FAILURE() << "The " << hit << " leaked into " << where;
}

}  // namespace kvl::test
