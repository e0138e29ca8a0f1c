#pragma once
// The client for the vendor cloud service: its five calls (endpoint report,
// port check, update check, consent log, diagnostics report), and the
// addresses of the outside services the server asks (cloud, public IPv4
// echo, RDAP).
//
// Promises:
// - Every call is one request with a whole-request time-out and no retry;
//   a failure is reported, and the caller's next run tries again.
// - Answers are read only up to their size cap; a longer answer counts as
//   not readable, never as a shortened one.
// - Without a configured service every call fails at once with
//   CloudFailureKind::NoService; callers treat it as a transport failure.
// - The API key goes out only in the `apikey` header (and, for the endpoint
//   report, `Authorization`); the server secret only in the bodies of the
//   calls that name the server. Neither appears in a CloudFailure message,
//   and nothing here writes to the event log. Redirects are not followed,
//   so key and secret reach no host but the configured one.
//
// Thread-safety: the calls may run on any number of threads at once; they
// share nothing.

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.h"
#include "core/time.h"

namespace kvl {

struct HttpResult;

// Addresses and key of the outside services: build settings, each replaced by
// its environment variable when that is set at all (an empty value switches
// the service off). Read once at start by the wiring and handed to callers.
struct CloudSettings {
    std::string cloudURL;     // KVL_CLOUD_URL: scheme and host, no trailing "/"; empty = no service
    std::string apiKey;       // KVL_CLOUD_KEY: the service's public access key
    std::string ipv4EchoURL;  // KVL_IPV4_ECHO_URL: GET answers the caller's IPv4 as text; empty = none
    std::string rdapURL;      // KVL_RDAP_URL: RDAP base, "/ip/<address>" is appended; empty = none

    bool hasCloud() const { return !cloudURL.empty(); }
};

// Reads the build settings and the environment now.
CloudSettings loadCloudSettings();

// The server's identity as the cloud knows it (Settings.ServerID and
// Settings.ServerSecret).
struct CloudIdentity {
    std::string serverId;
    std::string secret;
};

enum class CloudFailureKind {
    NoService,  // no cloud address configured; no request was made
    Transport,  // no answer: connection, TLS, time-out, stop request
    Refused,    // an answer whose status means "not done"
    BadAnswer,  // an answer that is not the expected JSON, or longer than its cap
};

struct CloudFailure {
    CloudFailureKind kind = CloudFailureKind::Transport;
    int status = 0;       // HTTP status for Refused and BadAnswer, else 0
    std::string message;  // German; never holds the address, the key or the secret

    // NoService and Transport: the service was not reached.
    bool unreached() const { return kind == CloudFailureKind::NoService || kind == CloudFailureKind::Transport; }
};

// ---- endpoint report (POST /rest/v1/rpc/media_server_report, 8 s) ----

// Sends the endpoint list, with `Authorization: Bearer <key>` besides the
// `apikey` header. Succeeds when the service stored the list (any status
// below 300); the answer body is not read.
std::expected<void, CloudFailure> sendEndpointReport(const CloudSettings& cs, const CloudIdentity& id,
                                                     const std::vector<std::string>& endpoints,
                                                     std::stop_token stop = {});
// The report's body: {"p_server":…,"p_secret":…,"p_endpoints":[…]}, no spaces.
std::string endpointReportBody(const CloudIdentity& id, const std::vector<std::string>& endpoints);

// ---- port check from outside (POST /functions/v1/port-check, 30 s) ----

// One tested address as the check service reports it.
struct PortCheckResult {
    std::string family;  // "IPv4" or "IPv6"
    std::string host;    // IPv6 without brackets
    bool ok = false;
    std::string reason;  // code when not ok ("timeout", "refused", "limit", …)
    std::string detail;  // left out when empty
    int64_t ms = 0;      // left out when 0
};

template <>
struct Fields<PortCheckResult> {
    static constexpr auto list = std::make_tuple(
        field("family", &PortCheckResult::family), field("host", &PortCheckResult::host),
        field("ok", &PortCheckResult::ok), field("reason", &PortCheckResult::reason),
        field("detail", &PortCheckResult::detail, Omit::empty), field("ms", &PortCheckResult::ms, Omit::empty));
};

struct PortCheckReply {
    int status = 0;
    // Per-host results; `filled()` is false when the answer had no
    // `results` or `results` was null (then `reason` and `detail` speak for
    // every host).
    List<PortCheckResult> results;
    std::string reason;
    std::string detail;
};

// Asks the service to dial each host at `port` and check the probe answer
// against `nonce`. Any status with a readable JSON answer is a reply (a
// refusal such as "limit" or "unregistered" comes with a 4xx); an answer
// that is not that JSON, or longer than 16384 bytes, is BadAnswer with its
// status.
std::expected<PortCheckReply, CloudFailure> requestPortCheck(const CloudSettings& cs, const CloudIdentity& id,
                                                             const std::vector<std::string>& hosts, int port,
                                                             const std::string& nonce, std::stop_token stop = {});

// ---- update check (POST /functions/v1/server-update, 15 s) ----

// A release as the update feed describes it.
struct ReleaseInfo {
    std::string version;
    std::string url;
    std::string sha256;
    std::string signature;  // Base64 of the Ed25519 signature over the raw digest
    std::string notes;
    std::string date;
};

template <>
struct Fields<ReleaseInfo> {
    static constexpr auto list = std::make_tuple(
        field("version", &ReleaseInfo::version), field("url", &ReleaseInfo::url),
        field("sha256", &ReleaseInfo::sha256), field("signature", &ReleaseInfo::signature),
        field("notes", &ReleaseInfo::notes), field("date", &ReleaseInfo::date));
};

// The platform the update check names: the product's releases are built for
// the Mac application.
inline constexpr const char* kUpdatePlatform = "mac";

// Asks for the latest release of this program version and platform. Answers
// the release, or nullopt when the feed's `latest` is null. A status other
// than 200 is Refused, an answer that is not the feed object (or longer than
// 65536 bytes) BadAnswer, both with the status.
std::expected<std::optional<ReleaseInfo>, CloudFailure> requestLatestRelease(const CloudSettings& cs,
                                                                             std::stop_token stop = {});

// Reads a feed answer ({"latest": release or null}) by the rules above; also
// for a feed fetched from another address. `res` must have been read with a
// cap of kUpdateFeedMaxBytes.
std::expected<std::optional<ReleaseInfo>, CloudFailure> decodeUpdateFeed(const HttpResult& res);
inline constexpr uint64_t kUpdateFeedMaxBytes = 65536;

// ---- consent log (POST /functions/v1/consent-log, 15 s) ----

// One pseudonymous consent decision.
struct ConsentItem {
    std::string userKey;  // 24 lowercase hex characters
    std::string version;
    std::string action;   // "accepted" or "declined"
    Time at;
};

template <>
struct Fields<ConsentItem> {
    static constexpr auto list =
        std::make_tuple(field("user_key", &ConsentItem::userKey), field("version", &ConsentItem::version),
                        field("action", &ConsentItem::action), field("at", &ConsentItem::at));
};

// Sends one batch. Succeeds only on status 200 (the batch is stored); the
// answer body is not read.
std::expected<void, CloudFailure> sendConsentLog(const CloudSettings& cs, const CloudIdentity& id,
                                                 const std::vector<ConsentItem>& items, std::stop_token stop = {});

// ---- diagnostics report (POST /functions/v1/diagnostics, 20 s) ----

struct DiagnosticsAnswer {
    int status = 0;
    bool ok = false;
    std::string code;   // the report number shown to the user
    std::string error;  // the service's message when not ok
};

// Sends a report. `reportJson` is the report object as JSON text; `message`
// and `contact` are sent trimmed. Every answer that arrived is returned (its
// keys matched without regard to case); one that is not readable, or longer
// than 4096 bytes, has `ok` false and no `error`, so the caller falls back
// to the status. Fails only when the service was not reached.
std::expected<DiagnosticsAnswer, CloudFailure> sendDiagnostics(const CloudSettings& cs, const CloudIdentity& id,
                                                               std::string_view message, std::string_view contact,
                                                               std::string_view reportJson,
                                                               std::stop_token stop = {});

}  // namespace kvl
