/*
 * Implements the answers of every fake route and the state that tests read back. handle calls
 * record to log a call and learn its count per route, then answer, which takes the current Config
 * snapshot and dispatches by route name. The cloud routes check the API key and parse a JSON body
 * that names a server id and secret before storing what they received. The report, consent and
 * diagnostics routes learn a server that is not configured from its first call, as a SHA-256 of
 * its secret; a later call with another secret is refused. One mutex guards the configuration
 * pointer, the learned secrets, the counters and all stored lists, and each list keeps only its
 * newest 1000 entries.
 */
#include "service.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "probe.h"
#include "releases.h"
#include "url_text.h"

namespace fakecloud {
namespace {

// Each stored list keeps its newest entries only.
constexpr size_t kKeepEntries = 1000;
// Limits on what a call may carry; a value beyond them is refused with 400, never cut down.
constexpr size_t kMaxEndpoints = 64;
constexpr size_t kMaxEndpointLength = 300;
constexpr size_t kMaxConsentItems = 500;
constexpr size_t kMaxMessage = 20000;
constexpr size_t kMaxShortText = 300;

Reply jsonReply(int status, const json::value& v) { return Reply{status, json::serialize(v)}; }

Reply error(int status, std::string_view msg) { return jsonReply(status, json::object{{"error", msg}}); }

// Exactly n characters of 0-9 and a-f; uppercase hex is refused.
bool isLowerHex(std::string_view s, size_t n) {
    return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The body as a JSON object, or why it is none.
std::expected<json::object, std::string> bodyObject(const Call& c) {
    boost::system::error_code ec;
    // The error_code overload reports malformed JSON through ec instead of throwing.
    json::value v = json::parse(c.body, ec);
    if (ec) return std::unexpected("body is no JSON: " + ec.message());
    if (!v.is_object()) return std::unexpected(std::string("body is no JSON object"));
    return std::move(v.as_object());
}

// A string member of at most `max` bytes; nullptr when absent, of another
// type or too long.
const json::string* text(const json::object& o, const char* key, size_t max = kMaxShortText) {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_string()) return nullptr;
    const json::string& s = it->value().as_string();
    // A string that is too long counts as absent, so callers refuse it with the same message as a
    // missing member.
    return s.size() <= max ? &s : nullptr;
}

// "present"/"missing" without an expected value, else "ok"/"wrong"/"missing".
std::string credentialState(const std::string& given, const std::string& expected) {
    // With API key "k": "" gives missing, "k" gives ok and "x" gives wrong. With no key
    // configured, any nonempty value is "present". The result only goes into the request log.
    if (given.empty()) return "missing";
    if (expected.empty()) return "present";
    return given == expected ? "ok" : "wrong";
}

// With no configured key there is no check. With bearer, the apikey header and "Authorization:
// Bearer <key>" must both match; any mismatch is answered with 401.
std::optional<Reply> checkKey(const Call& c, const Config& cfg, bool bearer) {
    if (cfg.apiKey.empty()) return std::nullopt;
    if (c.apikey != cfg.apiKey || (bearer && c.authorization != "Bearer " + cfg.apiKey)) {
        return jsonReply(401, json::object{{"message", "Invalid API key"}});
    }
    return std::nullopt;
}

// A cloud call that names its server: the body, the server id and secret.
struct Named {
    json::object body;
    std::string id;
    std::string secret;
};

// Refuse picks the error shape, since each route answers failures in its own JSON form.
enum class Bearer { no, yes };
using Refuse = Reply (*)(int status, std::string message);

// Checks the key, reads the body as a JSON object and its identity members
// (24 and 64 lowercase hex digits); a failure is answered with `refuse`.
std::expected<Named, Reply> namedCall(const Call& c, const Config& cfg, Bearer bearer, const char* idKey,
                                      const char* secretKey, Refuse refuse) {
    // The key is checked before the body is parsed, so a wrong key gets 401 even when the body is
    // malformed.
    if (auto refused = checkKey(c, cfg, bearer == Bearer::yes)) return std::unexpected(*refused);
    auto body = bodyObject(c);
    if (!body) return std::unexpected(refuse(400, body.error()));
    const json::string* id = text(*body, idKey);
    const json::string* secret = text(*body, secretKey);
    if (!id || !isLowerHex(*id, 24)) {
        return std::unexpected(refuse(400, std::string(idKey) + " must be 24 lowercase hex digits"));
    }
    if (!secret || !isLowerHex(*secret, 64)) {
        return std::unexpected(refuse(400, std::string(secretKey) + " must be 64 lowercase hex digits"));
    }
    return Named{std::move(*body), std::string(*id), std::string(*secret)};
}

Reply plainError(int status, std::string message) { return error(status, message); }

// Port-check failures: 400 maps to bad-request, 403 to unregistered, and any other status to
// limit.
Reply checkRefusal(int status, std::string detail) {
    const char* reason = status == 400 ? "bad-request" : status == 403 ? "unregistered" : "limit";
    return jsonReply(status, json::object{{"reason", reason}, {"detail", std::move(detail)}});
}

Reply diagnosticsError(int status, std::string message) {
    return jsonReply(status, json::object{{"ok", false}, {"error", std::move(message)}});
}

// Only the first 19 characters are parsed as date and time. Anything after them (fraction, Z or
// offset) is checked for length only, 20 to 40 characters in total.
bool looksLikeRfc3339(std::string_view s) {
    if (s.size() < 20 || s.size() > 40) return false;
    std::tm tm{};
    const std::string head(s.substr(0, 19));
    const char* end = strptime(head.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    return end && *end == '\0';
}

// INET6_ADDRSTRLEN fits the text of any IPv6 or IPv4 address.
std::string addressText(int family, const std::array<unsigned char, 16>& a) {
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(family, a.data(), buf, sizeof buf);
    return buf;
}

json::object rdapNetwork(const RdapNetwork& n) {
    const size_t bytes = n.family == AF_INET ? 4 : 16;
    std::array<unsigned char, 16> first = n.addr, last = n.addr;
    for (size_t i = 0; i < bytes; ++i) {
        const int bitsHere = std::clamp(n.bits - int(i) * 8, 0, 8);
        const unsigned char mask = bitsHere == 0 ? 0 : static_cast<unsigned char>(0xFF << (8 - bitsHere));
        first[i] &= mask;
        last[i] = static_cast<unsigned char>(first[i] | ~mask);
    }
    // vCard in jCard form: each property is an array of name, parameters, value type and value.
    json::array vcard{"vcard", json::array{json::array{"version", json::object{}, "text", "4.0"},
                                           json::array{"fn", json::object{}, "text", n.org},
                                           json::array{"kind", json::object{}, "text", "org"}}};
    return json::object{
        {"rdapConformance", json::array{"rdap_level_0"}},
        {"objectClassName", "ip network"},
        {"handle", addressText(n.family, first) + " - " + addressText(n.family, last)},
        {"startAddress", addressText(n.family, first)},
        {"endAddress", addressText(n.family, last)},
        {"ipVersion", n.family == AF_INET ? "v4" : "v6"},
        {"name", n.name},
        {"type", "ASSIGNED PA"},
        {"country", n.country},
        {"entities", json::array{json::object{{"objectClassName", "entity"},
                                              {"handle", "ORG-" + n.name},
                                              {"roles", json::array{"registrant"}},
                                              {"vcardArray", std::move(vcard)}}}}};
}

}  // namespace

// The log is opened once with the start configuration's file; apply keeps log_file from that
// configuration.
Service::Service(std::shared_ptr<const Config> cfg) : cfg_(cfg), log_("fake-cloud", cfg->logFile) {}

// Callers keep the snapshot they got even if apply swaps in a new one meanwhile, because the
// shared_ptr keeps the old Config alive.
std::shared_ptr<const Config> Service::config() {
    std::lock_guard lock(mu_);
    return cfg_;
}

std::expected<std::shared_ptr<const Config>, std::string> Service::apply(json::object raw) {
    std::lock_guard lock(mu_);
    // port, bind and log_file are carried over from the running configuration, since the listener
    // and the log already use them.
    fakecommon::keepStartKeys(raw, cfg_->raw, {"port", "bind", "log_file"});
    auto next = Config::build(std::move(raw));
    // A failed build leaves the configuration and the counts untouched and hands the error back.
    if (next) {
        cfg_ = *next;
        log_.clearCounts();  // "first" counts from the change on
    }
    return next;
}

// HEAD is routed only for archives. Anything unmatched gives "", which handle records and then
// answers with 404.
std::string Service::routeOf(const std::string& method, const std::string& path) {
    if (method == "POST") {
        if (path == "/rest/v1/rpc/media_server_report") return "report";
        if (path == "/functions/v1/port-check") return "port-check";
        if (path == "/functions/v1/server-update") return "server-update";
        if (path == "/functions/v1/consent-log") return "consent-log";
        if (path == "/functions/v1/diagnostics") return "diagnostics";
    }
    if ((method == "GET" || method == "HEAD") && path.starts_with("/releases/")) return "release";
    if (method == "GET") {
        if (path == "/") return "echo";
        if (path.starts_with("/ip/")) return "rdap";
        if (path == "/feed") return "feed";
    }
    return "";
}

// Only the state of each credential is logged, never its value. The returned count includes this
// call.
int Service::record(const Call& c, const std::string& route) {
    const auto cfg = config();
    log_.add(json::object{{"time", fakecommon::utcStamp()},
                          {"method", c.method},
                          {"path", c.path},
                          {"route", route},
                          {"peer", c.peer},
                          {"apikey", credentialState(c.apikey, cfg->apiKey)},
                          {"authorization",
                           credentialState(c.authorization, cfg->apiKey.empty() ? "" : "Bearer " + cfg->apiKey)},
                          {"bytes", c.body.size()}});
    return log_.count(route);
}

Reply Service::answer(const Call& c, const std::string& route) {
    const auto cfg = config();
    if (route == "report") return report(c, *cfg);
    if (route == "port-check") return portCheck(c, *cfg);
    if (route == "server-update") return serverUpdate(c, *cfg);
    if (route == "consent-log") return consentLog(c, *cfg);
    if (route == "diagnostics") return diagnostics(c, *cfg);
    if (route == "feed") return feed(c, *cfg);
    if (route == "release") return release(c, *cfg);
    if (route == "echo") return echo(c, *cfg);
    if (route == "rdap") return rdap(c, *cfg);
    return error(404, "unknown route");
}

// Config is immutable, so configured servers are looked up without the lock and compared with the
// plain secret. Learned servers are compared with the stored hash. With learn set, an unknown id
// is stored and reported as Known::no, and a later call with the same secret yields Known::yes.
Service::Known Service::identify(const Config& cfg, const std::string& id, const std::string& secret, bool learn) {
    if (auto it = cfg.servers.find(id); it != cfg.servers.end()) return it->second == secret ? Known::yes : Known::wrongSecret;
    std::lock_guard lock(mu_);
    auto it = learned_.find(id);
    if (it == learned_.end()) {
        if (learn) learned_[id] = sha256Hex(secret);
        return Known::no;
    }
    return it->second == sha256Hex(secret) ? Known::yes : Known::wrongSecret;
}

// The timestamp is set outside the lock. Entries beyond 1000 are dropped from the front, where the
// oldest are.
void Service::keep(std::deque<json::object>& list, json::object entry) {
    entry["time"] = fakecommon::utcStamp();
    std::lock_guard lock(mu_);
    list.push_back(std::move(entry));
    while (list.size() > kKeepEntries) list.pop_front();
}

// The whole body is validated before identify, so a malformed report never teaches a secret. Each
// report replaces the server's stored endpoint list, and success is 204 with an empty body.
Reply Service::report(const Call& c, const Config& cfg) {
    auto call = namedCall(c, cfg, Bearer::yes, "p_server", "p_secret", plainError);
    if (!call) return call.error();
    auto it = call->body.find("p_endpoints");
    if (it == call->body.end() || !it->value().is_array() || it->value().as_array().size() > kMaxEndpoints) {
        return error(400, "p_endpoints must be an array of at most 64 URLs");
    }
    for (const auto& e : it->value().as_array()) {
        if (!e.is_string() || !e.as_string().starts_with("https://") || e.as_string().size() > kMaxEndpointLength) {
            return error(400, "every endpoint must be an https:// URL of at most 300 characters");
        }
    }
    if (identify(cfg, call->id, call->secret, true) == Known::wrongSecret) {
        return error(403, "wrong secret for this server");
    }
    {
        std::lock_guard lock(mu_);
        endpoints_[call->id] = it->value().as_array();
    }
    keep(reports_, json::object{{"server_id", call->id}, {"endpoints", it->value()}});
    return Reply{204, "", "text/plain"};
}

// Never learns a server, so an unknown one passes only while requireRegistration is off. When a
// limit is set, a check counts before probing, failed probes included. The counts are cleared only
// by reset.
Reply Service::portCheck(const Call& c, const Config& cfg) {
    auto call = namedCall(c, cfg, Bearer::no, "server_id", "secret", checkRefusal);
    if (!call) return call.error();
    const json::object& body = call->body;
    const json::string* nonce = text(body, "nonce", 128);
    auto hostsIt = body.find("hosts");
    auto portIt = body.find("port");
    if (!nonce || hostsIt == body.end() || !hostsIt->value().is_array() || portIt == body.end() ||
        !portIt->value().is_int64()) {
        return checkRefusal(400, "hosts (array), port (integer) and nonce (string) are required");
    }
    const int64_t port = portIt->value().as_int64();
    if (port < 1 || port > 65535) return checkRefusal(400, "port must be 1..65535");
    std::vector<std::string> hosts;
    for (const auto& h : hostsIt->value().as_array()) {
        if (!h.is_string() || h.as_string().size() > 64) return checkRefusal(400, "hosts must be addresses");
        hosts.emplace_back(h.as_string());
    }
    // The host count is checked after each host has been checked for type and length.
    if (hosts.size() > size_t(cfg.maxHosts)) {
        return checkRefusal(400, "at most " + std::to_string(cfg.maxHosts) + " hosts");
    }

    const Known known = identify(cfg, call->id, call->secret, false);
    if (known == Known::wrongSecret || (known == Known::no && cfg.requireRegistration)) {
        return checkRefusal(403, "Dieser Server ist noch mit keinem Konto verbunden.");
    }
    if (cfg.portCheckLimit > 0) {
        std::lock_guard lock(mu_);
        if (portChecksBy_[call->id] >= cfg.portCheckLimit) {
            return checkRefusal(429, "Zu viele Prüfungen – in einer Stunde wieder möglich.");
        }
        ++portChecksBy_[call->id];
    }

    // Blocks this request until every probe is done. The probes run in parallel, each bounded by
    // the dial and answer timeouts.
    const auto results = probeAll(hosts, int(port), std::string(*nonce),
                                  ProbeTimeouts{std::chrono::milliseconds(cfg.dialTimeoutMs),
                                                std::chrono::milliseconds(cfg.answerTimeoutMs)});
    json::array out;
    for (const auto& r : results) {
        json::object o{{"family", r.family}, {"host", r.host}, {"ok", r.ok}, {"reason", r.reason}};
        if (!r.detail.empty()) o["detail"] = r.detail;
        // "ms" appears only for reachable addresses, since only those have a nonzero time.
        if (r.ms != 0) o["ms"] = r.ms;
        out.push_back(std::move(o));
    }
    keep(portChecks_,
         json::object{{"server_id", call->id}, {"port", port}, {"hosts", hostsIt->value()}, {"results", out}});
    return jsonReply(200, json::object{{"results", std::move(out)}});
}

// Checks the key without bearer. A version is required, but only the platform selects the release.
// Problems in the releases folder become 500.
Reply Service::serverUpdate(const Call& c, const Config& cfg) {
    if (auto refused = checkKey(c, cfg, false)) return *refused;
    auto body = bodyObject(c);
    if (!body) return error(400, body.error());
    const json::string* version = text(*body, "version", 64);
    const json::string* platform = text(*body, "platform", 64);
    if (!version || !platform) return error(400, "version and platform are required");
    auto answer = latestFeed(cfg, std::string(*platform), "http://" + c.host);
    if (!answer) return error(500, answer.error());
    return jsonReply(200, *answer);
}

Reply Service::feed(const Call& c, const Config& cfg) {
    const auto query = fakecommon::parseQuery(c.query);
    auto it = query.find("platform");
    // Without a platform parameter the feed answers for "mac".
    auto answer = latestFeed(cfg, it == query.end() ? "mac" : it->second, "http://" + c.host);
    if (!answer) return error(500, answer.error());
    return jsonReply(200, *answer);
}

Reply Service::release(const Call& c, const Config& cfg) {
    // The name after "/releases/" goes through percentDecode before archivePath checks it, so the
    // check sees the decoded name.
    const std::string path = archivePath(cfg, fakecommon::percentDecode(c.path.substr(std::strlen("/releases/")), false));
    if (path.empty()) return error(404, "no such archive");
    // The reply names the archive's path, and handle streams that file instead of a body.
    return Reply{200, "", "application/zip", path};
}

Reply Service::consentLog(const Call& c, const Config& cfg) {
    auto call = namedCall(c, cfg, Bearer::no, "server_id", "secret", plainError);
    if (!call) return call.error();
    auto itemsIt = call->body.find("items");
    if (itemsIt == call->body.end() || !itemsIt->value().is_array() || itemsIt->value().as_array().empty() ||
        itemsIt->value().as_array().size() > kMaxConsentItems) {
        return error(400, "items must be an array of 1 to 500 decisions");
    }
    // Every item is checked before anything is stored, so one bad item rejects the whole batch.
    for (const auto& v : itemsIt->value().as_array()) {
        const json::object* item = v.if_object();
        const json::string* key = item ? text(*item, "user_key") : nullptr;
        const json::string* version = item ? text(*item, "version", 100) : nullptr;
        const json::string* action = item ? text(*item, "action") : nullptr;
        const json::string* at = item ? text(*item, "at") : nullptr;
        if (!key || !isLowerHex(*key, 24) || !version || version->empty() || !action ||
            (*action != "accepted" && *action != "declined") || !at || !looksLikeRfc3339(*at)) {
            return error(400, "every item needs user_key (24 hex), version, action (accepted/declined) and at (RFC 3339)");
        }
    }
    if (identify(cfg, call->id, call->secret, true) == Known::wrongSecret) {
        return error(403, "wrong secret for this server");
    }
    const size_t n = itemsIt->value().as_array().size();
    keep(consentBatches_, json::object{{"server_id", call->id}, {"items", itemsIt->value()}});
    return jsonReply(200, json::object{{"ok", true}, {"stored", n}});
}

Reply Service::diagnostics(const Call& c, const Config& cfg) {
    auto call = namedCall(c, cfg, Bearer::no, "server_id", "secret", diagnosticsError);
    if (!call) return call.error();
    const json::object& body = call->body;
    const json::string* version = text(body, "version", 64);
    const json::string* message = text(body, "message", kMaxMessage);
    const json::string* contact = text(body, "contact");
    auto reportIt = body.find("report");
    if (!version || !contact || reportIt == body.end() || !reportIt->value().is_object()) {
        return diagnosticsError(400, "Bericht unvollständig");
    }
    if (!message || message->empty()) return diagnosticsError(400, "Beschreibung fehlt oder ist zu lang");
    if (identify(cfg, call->id, call->secret, true) == Known::wrongSecret) {
        return diagnosticsError(403, "Server unbekannt");
    }
    std::string code;
    {
        std::lock_guard lock(mu_);
        // Zero means numbering has not started. The first report after start or reset gets
        // firstReportNumber (1001 by default), and each later one gets the next number. A changed
        // firstReportNumber takes effect only after a reset.
        if (nextReport_ == 0) nextReport_ = cfg.firstReportNumber;
        code = std::to_string(nextReport_++);
    }
    keep(diagnostics_, json::object{{"code", code},
                                    {"server_id", call->id},
                                    {"version", *version},
                                    {"message", *message},
                                    {"contact", *contact},
                                    {"report", reportIt->value()}});
    return jsonReply(200, json::object{{"ok", true}, {"code", code}});
}

Reply Service::echo(const Call& c, const Config& cfg) {
    std::string addr = cfg.echoAnswer.empty() ? c.peer : cfg.echoAnswer;
    if (addr.starts_with("::ffff:") && addr.find('.') != std::string::npos) addr = addr.substr(7);
    return Reply{200, addr + "\n", "text/plain"};
}

Reply Service::rdap(const Call& c, const Config& cfg) {
    const std::string type = "application/rdap+json";
    const std::string addr = fakecommon::percentDecode(c.path.substr(std::strlen("/ip/")), false);
    auto ip = parseIP(addr);
    if (!ip) {
        return Reply{400, json::serialize(json::object{{"errorCode", 400}, {"title", "Bad Request"}}), type};
    }
    const RdapNetwork* best = nullptr;
    // The longest matching prefix wins: if a /16 and a /24 both contain the address, the /24 is
    // answered.
    for (const auto& n : cfg.rdap) {
        if (contains(n, ip->first, ip->second) && (!best || n.bits > best->bits)) best = &n;
    }
    if (!best) return Reply{404, json::serialize(json::object{{"errorCode", 404}, {"title", "Not Found"}}), type};
    return Reply{200, json::serialize(rdapNetwork(*best)), type};
}

std::string Service::stateJson() {
    const auto cfg = config();
    // config() takes mu_ itself, so the snapshot is fetched before locking here.
    std::lock_guard lock(mu_);
    json::object servers;
    // Creates a server's entry on first mention, as not configured and with endpoints null; later
    // loops fill in what is known.
    auto server = [&](const std::string& id) -> json::object& {
        json::value& v = servers[id];
        if (!v.is_object()) v = json::object{{"configured", false}, {"endpoints", nullptr}};
        return v.as_object();
    };
    for (const auto& [id, secret] : cfg->servers) server(id)["configured"] = true;
    for (const auto& [id, hash] : learned_) server(id)["secret_sha256"] = hash;
    for (const auto& [id, list] : endpoints_) server(id)["endpoints"] = list;
    auto array = [](const std::deque<json::object>& d) {
        json::array a;
        for (const auto& o : d) a.push_back(o);
        return a;
    };
    return json::serialize(json::object{{"servers", std::move(servers)},
                                        {"reports", array(reports_)},
                                        {"port_checks", array(portChecks_)},
                                        {"consent_batches", array(consentBatches_)},
                                        {"diagnostics", array(diagnostics_)}});
}

// Clears the log counts, learned secrets, port-check counts, stored lists and report numbering.
// The configuration stays as it is.
void Service::reset() {
    log_.clear();
    std::lock_guard lock(mu_);
    learned_.clear();
    endpoints_.clear();
    portChecksBy_.clear();
    reports_.clear();
    portChecks_.clear();
    consentBatches_.clear();
    diagnostics_.clear();
    nextReport_ = 0;
}

}  // namespace fakecloud
