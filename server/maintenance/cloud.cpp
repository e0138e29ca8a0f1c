/*
 * Builds and sends the five POST calls to the cloud service and turns each answer into a result or
 * a CloudFailure. loadCloudSettings reads the addresses and key once, preferring the environment
 * over build values. Every call then goes through post, which adds the key headers, takes the
 * time-out and size cap from a CloudCall constant, and follows no redirects. Each public call
 * writes its body with JsonWriter and then applies its own rule. The report and consent log judge
 * only the status, the port check and diagnostics decode a wire struct, and the update check goes
 * through decodeUpdateFeed.
 */
#include "maintenance/cloud.h"

#include <chrono>
#include <cstdlib>

#include "core/server.h"
#include "core/text.h"
#include "http/http_client.h"

#ifndef KVL_CLOUD_URL
// Empty build defaults leave every service off unless its environment variable names it.
#define KVL_CLOUD_URL ""
#endif
#ifndef KVL_CLOUD_KEY
#define KVL_CLOUD_KEY ""
#endif
#ifndef KVL_IPV4_ECHO_URL
#define KVL_IPV4_ECHO_URL ""
#endif
#ifndef KVL_RDAP_URL
#define KVL_RDAP_URL ""
#endif

namespace kvl {
namespace {

using namespace std::chrono_literals;

// One call of the service: where, how long the whole request may take, how
// many answer bytes are read.
struct CloudCall {
    // Appended to cloudURL as it stands, so it begins with "/" and relies on cloudURL having no
    // trailing slash.
    const char* path;
    // Used both as the connect time-out and as the limit for the whole request.
    std::chrono::milliseconds timeout;
    uint64_t maxBytes;  // 0 = the answer body is not read
};

// The endpoint report and consent log read no body (cap 0), so only their status counts. The other
// three cap what they parse.
constexpr CloudCall kEndpointReport{"/rest/v1/rpc/media_server_report", 8s, 0};
constexpr CloudCall kPortCheck{"/functions/v1/port-check", 30s, 16384};
constexpr CloudCall kUpdateCheck{"/functions/v1/server-update", 15s, kUpdateFeedMaxBytes};
constexpr CloudCall kConsentLog{"/functions/v1/consent-log", 15s, 0};
constexpr CloudCall kDiagnostics{"/functions/v1/diagnostics", 20s, 4096};

// Bearer::yes adds an Authorization header carrying the same API key; only the endpoint report
// passes it.
enum class Bearer { no, yes };

// A variable that is set wins even when empty, which is how the environment switches a service
// off. Only an unset variable falls back to the build value.
std::string setting(const char* env, const char* built) {
    const char* v = std::getenv(env);
    return v ? std::string(v) : std::string(built);
}

std::string withoutTrailingSlashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

CloudFailure failure(CloudFailureKind kind, int status, std::string message) {
    return CloudFailure{kind, status, std::move(message)};
}

// One POST to the service. Fails when no answer head arrived; a body cut by
// a broken connection or the time-out is a transport failure too, since
// half an answer is none.
std::expected<HttpResult, CloudFailure> post(const CloudSettings& cs, const CloudCall& call, std::string body,
                                             Bearer bearer, std::stop_token stop) {
    // Without a URL the call fails before any network activity, which is why the no-service case
    // returns at once.
    if (!cs.hasCloud()) {
        return std::unexpected(failure(CloudFailureKind::NoService, 0, "Cloud-Dienst nicht eingerichtet"));
    }
    HttpRequestOptions opt;
    opt.method = "POST";
    opt.url = cs.cloudURL + call.path;
    opt.headers.add("apikey", cs.apiKey);
    if (bearer == Bearer::yes) opt.headers.add("Authorization", "Bearer " + cs.apiKey);
    opt.headers.add("Content-Type", "application/json");
    opt.body = std::move(body);
    opt.timeout = call.timeout;
    opt.connectTimeout = call.timeout;
    opt.maxBytes = call.maxBytes;
    // With no redirects followed, a 3xx comes back as an ordinary answer with that status for the
    // caller to judge; the endpoint report counts it as Refused.
    opt.maxRedirects = 0;
    opt.stop = std::move(stop);
    auto res = httpRequest(opt);
    if (!res) return std::unexpected(failure(CloudFailureKind::Transport, 0, res.error().message));
    // A body error only matters when the body is read. For cap-0 calls, an answer whose head
    // arrived still counts even if its body broke off.
    if (call.maxBytes > 0 && res->bodyError) {
        return std::unexpected(failure(CloudFailureKind::Transport, 0, res->bodyError->message));
    }
    return std::move(*res);
}

// The message carries only the status, never the URL, key or secret, so it can go to the event
// log.
CloudFailure badAnswer(int status) {
    return failure(CloudFailureKind::BadAnswer, status, "Cloud-Dienst antwortet nicht richtig (" + std::to_string(status) + ")");
}

CloudFailure refused(int status) {
    return failure(CloudFailureKind::Refused, status, "Cloud-Dienst lehnt ab (" + std::to_string(status) + ")");
}

// Used by the port check, consent log and diagnostics; the endpoint report writes its own `p_`
// names instead.
void identityMembers(JsonWriter& w, const CloudIdentity& id) {
    w.plainKey("secret");
    w.string(id.secret);
    w.plainKey("server_id");
    w.string(id.serverId);
}

// What the port check and the diagnostics report answer.
struct PortCheckWire {
    List<PortCheckResult> results;
    std::string reason;
    std::string detail;
};
struct DiagnosticsWire {
    bool ok = false;
    std::string code;
    std::string error;
};

}  // namespace

// Maps JSON keys onto the wire members for decode. A key not listed here is ignored.
template <>
struct Fields<PortCheckWire> {
    static constexpr auto list = std::make_tuple(field("results", &PortCheckWire::results),
                                                 field("reason", &PortCheckWire::reason),
                                                 field("detail", &PortCheckWire::detail));
};
template <>
struct Fields<DiagnosticsWire> {
    static constexpr auto list = std::make_tuple(field("ok", &DiagnosticsWire::ok), field("code", &DiagnosticsWire::code),
                                                 field("error", &DiagnosticsWire::error));
};

CloudSettings loadCloudSettings() {
    CloudSettings cs;
    // The cloud and RDAP URLs get paths appended, so their trailing slashes are stripped. The echo
    // URL is a full address and stays as given.
    cs.cloudURL = withoutTrailingSlashes(setting("KVL_CLOUD_URL", KVL_CLOUD_URL));
    cs.apiKey = setting("KVL_CLOUD_KEY", KVL_CLOUD_KEY);
    cs.ipv4EchoURL = setting("KVL_IPV4_ECHO_URL", KVL_IPV4_ECHO_URL);
    cs.rdapURL = withoutTrailingSlashes(setting("KVL_RDAP_URL", KVL_RDAP_URL));
    return cs;
}

// Member order is fixed: server, secret, endpoints, written without spaces.
std::string endpointReportBody(const CloudIdentity& id, const std::vector<std::string>& endpoints) {
    JsonWriter w;
    w.beginObject();
    w.plainKey("p_server");
    w.string(id.serverId);
    w.plainKey("p_secret");
    w.string(id.secret);
    w.plainKey("p_endpoints");
    writeValue(w, endpoints);
    w.endObject();
    return w.take();
}

std::expected<void, CloudFailure> sendEndpointReport(const CloudSettings& cs, const CloudIdentity& id,
                                                     const std::vector<std::string>& endpoints,
                                                     std::stop_token stop) {
    auto res = post(cs, kEndpointReport, endpointReportBody(id, endpoints), Bearer::yes, std::move(stop));
    if (!res) return std::unexpected(res.error());
    // Any status below 300 counts as stored. From 300 up, including an unfollowed redirect, the
    // result is Refused with that status.
    if (res->status >= 300) return std::unexpected(refused(res->status));
    return {};
}

std::expected<PortCheckReply, CloudFailure> requestPortCheck(const CloudSettings& cs, const CloudIdentity& id,
                                                             const std::vector<std::string>& hosts, int port,
                                                             const std::string& nonce, std::stop_token stop) {
    JsonWriter w;
    w.beginObject();
    w.plainKey("hosts");
    writeValue(w, hosts);
    w.plainKey("nonce");
    w.string(nonce);
    w.plainKey("port");
    w.integer(port);
    identityMembers(w, id);
    w.endObject();
    auto res = post(cs, kPortCheck, w.take(), Bearer::no, std::move(stop));
    if (!res) return std::unexpected(res.error());
    // An answer past 16384 bytes is truncated and becomes BadAnswer, never a partial reply.
    if (res->truncated) return std::unexpected(badAnswer(res->status));

    PortCheckWire wire;
    // Any status with a decodable body is a reply, for example 429 carrying `reason` "limit". A
    // 502 with an HTML page is BadAnswer with status 502.
    if (!decode(res->body, wire)) return std::unexpected(badAnswer(res->status));
    PortCheckReply reply;
    reply.status = res->status;
    reply.results = std::move(wire.results);
    reply.reason = std::move(wire.reason);
    reply.detail = std::move(wire.detail);
    return reply;
}

std::expected<std::optional<ReleaseInfo>, CloudFailure> decodeUpdateFeed(const HttpResult& res) {
    // Status is checked before truncation, so a non-200 answer is Refused even when it was also
    // too long.
    if (res.status != 200) return std::unexpected(refused(res.status));
    if (res.truncated) return std::unexpected(badAnswer(res.status));
    boost::json::monotonic_resource arena;
    // Parsed values live in `arena`, which is released on return; only the copied ReleaseInfo
    // outlives it.
    auto v = parseJson(res.body, false, &arena);
    if (!v || !v->is_object()) return std::unexpected(badAnswer(res.status));
    std::optional<ReleaseInfo> latest;
    for (const auto& kv : v->as_object()) {
        // Keys are compared without regard to case, so "Latest" matches. If the key repeats, the
        // last one wins, and a null resets an earlier release.
        if (!keyEqualFold(kv.key(), "latest")) continue;
        if (kv.value().is_null()) {
            latest.reset();
            continue;
        }
        ReleaseInfo r;
        // A `latest` that is not a release object, such as a string or a numeric version, makes
        // the whole answer BadAnswer.
        if (!decodeValue(kv.value(), r)) return std::unexpected(badAnswer(res.status));
        latest = std::move(r);
    }
    // An object with no `latest` key yields nullopt, the same as a null.
    return latest;
}

std::expected<std::optional<ReleaseInfo>, CloudFailure> requestLatestRelease(const CloudSettings& cs,
                                                                             std::stop_token stop) {
    JsonWriter w;
    w.beginObject();
    w.plainKey("platform");
    w.string(kUpdatePlatform);
    w.plainKey("version");
    w.string(kVersion);
    w.endObject();
    auto res = post(cs, kUpdateCheck, w.take(), Bearer::no, std::move(stop));
    if (!res) return std::unexpected(res.error());
    return decodeUpdateFeed(*res);
}

std::expected<void, CloudFailure> sendConsentLog(const CloudSettings& cs, const CloudIdentity& id,
                                                 const std::vector<ConsentItem>& items, std::stop_token stop) {
    JsonWriter w;
    w.beginObject();
    w.plainKey("items");
    writeValue(w, items);
    identityMembers(w, id);
    w.endObject();
    auto res = post(cs, kConsentLog, w.take(), Bearer::no, std::move(stop));
    if (!res) return std::unexpected(res.error());
    if (res->status != 200) return std::unexpected(refused(res->status));
    return {};
}

std::expected<DiagnosticsAnswer, CloudFailure> sendDiagnostics(const CloudSettings& cs, const CloudIdentity& id,
                                                               std::string_view message, std::string_view contact,
                                                               std::string_view reportJson, std::stop_token stop) {
    JsonWriter w;
    w.beginObject();
    w.plainKey("contact");
    w.string(trimSpace(contact));
    w.plainKey("message");
    w.string(trimSpace(message));
    w.plainKey("report");
    // An empty report becomes "{}" so the body stays JSON; any other text is inserted raw,
    // unchecked.
    w.raw(reportJson.empty() ? std::string_view("{}") : reportJson);
    identityMembers(w, id);
    w.plainKey("version");
    w.string(kVersion);
    w.endObject();
    auto res = post(cs, kDiagnostics, w.take(), Bearer::no, std::move(stop));
    if (!res) return std::unexpected(res.error());

    DiagnosticsAnswer answer;
    answer.status = res->status;
    // A truncated answer keeps only its status, with `ok` false and no code or error.
    if (res->truncated) return answer;
    // A member of the wrong type is skipped and the others still count; an
    // answer that is no JSON object leaves everything unset.
    DiagnosticsWire wire;
    (void)decode(res->body, wire);
    answer.ok = wire.ok;
    answer.code = std::move(wire.code);
    answer.error = std::move(wire.error);
    return answer;
}

}  // namespace kvl
