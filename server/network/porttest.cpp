/*
 * Turns the check service's answer into one result per tested address, words the results for the
 * administrator, and keeps them between tests. resultsFromReply first builds one result per
 * target, so their length and order never follow the reply; it then fills them from a failure,
 * from per-host entries, or from one reason for all, and checkAllFromOutside feeds it.
 * PortTestBook guards its state with one mutex. record either replaces the results and verified
 * hosts or, on a full limit refusal, keeps them and starts the back-off. checkRemoteURL tests an
 * external URL by its /api/info answer.
 */
#include "network/porttest.h"

#include <fmt/format.h>

#include <array>

#include "http/http_client.h"

namespace kvl::network {

namespace {

// The service names hosts without IPv6 brackets, so targets are compared in that form.
std::string withoutBrackets(std::string_view host) {
    std::string out;
    for (char c : host)
        if (c != '[' && c != ']') out.push_back(c);
    return out;
}

// The reason phrase of a status line, for the administrator's message.
std::string_view statusPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 413: return "Request Entity Too Large";
        case 421: return "Misdirected Request";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        // Unlisted codes give an empty phrase, and checkRemoteURL then prints the number alone.
        default: return "";
    }
}

}  // namespace

std::vector<PortResult> resultsFromReply(const std::vector<PortTarget>& targets,
                                         const std::expected<PortCheckReply, CloudFailure>& reply) {
    std::vector<PortResult> results;
    for (const auto& [family, host] : targets) {
        PortResult r;
        r.family = family;
        r.host = host;
        results.push_back(std::move(r));
    }
    // A failure marks every target "service". An unreached service reads kServiceDown; any other
    // failure names its status, e.g. "Prüfdienst: 502".
    if (!reply) {
        std::string detail = reply.error().unreached() ? std::string(kServiceDown)
                                                       : fmt::format("Prüfdienst: {}", reply.error().status);
        for (auto& r : results) {
            r.reason = "service";
            r.detail = detail;
        }
        return results;
    }
    // Each target takes every entry for its host in turn, so a later entry wins. Untargeted hosts
    // are ignored, and unmatched targets stay failed with an empty reason.
    if (reply->results.filled()) {
        for (auto& r : results) {
            const std::string want = withoutBrackets(r.host);
            for (const auto& e : reply->results) {
                if (e.host != want) continue;
                r.ok = e.ok;
                r.reason = e.reason;
                r.detail = e.detail;
                r.ms = e.ms;
            }
        }
        return results;
    }
    // Without entries, one reason covers all targets, "service" when the reply gives none; only
    // "unregistered" replaces the service's detail.
    std::string reason = reply->reason.empty() ? "service" : reply->reason;
    std::string detail = reason == "unregistered" ? std::string(kUnregisteredDetail) : reply->detail;
    for (auto& r : results) {
        r.reason = reason;
        r.detail = detail;
    }
    return results;
}

std::vector<PortResult> checkAllFromOutside(const CloudSettings& cs, const CloudIdentity& id,
                                            const std::vector<PortTarget>& targets, int port,
                                            const std::string& nonce, std::stop_token stop) {
    if (targets.empty()) return {};
    std::vector<std::string> hosts;
    for (const auto& t : targets) hosts.push_back(t.second);
    return resultsFromReply(targets, requestPortCheck(cs, id, hosts, port, nonce, std::move(stop)));
}

std::string reasonWords(std::string_view code) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kWords = {{
        {"timeout", "keine Antwort"},
        {"refused", "abgelehnt"},
        {"unreachable", "nicht erreichbar"},
        {"wrong-device", "falsches Gerät"},
        {"other-server", "anderer Server"},
        {"unregistered", "Server nicht registriert"},
        {"limit", "zu viele Prüfungen"},
        {"service", "Prüfdienst nicht erreichbar"},
    }};
    for (const auto& [c, w] : kWords)
        if (c == code) return std::string(w);
    return std::string(code);
}

// IPv6 is summarized first whatever the result order. One reachable result reads "IPv4
// erreichbar", and any reachable among several reads "IPv6 1 von 2 erreichbar". With none
// reachable, the first failure's reason words are used, and families without results are left out.
std::string summarizeResults(const std::vector<PortResult>& results) {
    std::string line;
    for (std::string_view family : {"IPv6", "IPv4"}) {
        int n = 0, k = 0;
        const PortResult* firstBad = nullptr;
        for (const auto& r : results) {
            if (r.family != family) continue;
            ++n;
            if (r.ok) ++k;
            else if (!firstBad) firstBad = &r;
        }
        std::string part;
        if (n == 0) continue;
        if (k > 0 && n > 1) part = fmt::format("{} {} von {} erreichbar", family, k, n);
        else if (k > 0) part = fmt::format("{} erreichbar", family);
        else part = fmt::format("{} {}", family, reasonWords(firstBad->reason));
        if (!line.empty()) line += " · ";
        line += part;
    }
    return line.empty() ? "keine öffentliche Adresse" : line;
}

std::optional<PortTestBook::Cached> PortTestBook::fresh(Clock::time_point now) const {
    std::lock_guard lock(mu_);
    // A test aged exactly kReuse is stale. A recorded empty test sets lastAt_ but not
    // haveResults_, so it is never reused.
    if (!lastAt_ || !haveResults_ || now - *lastAt_ >= kReuse) return std::nullopt;
    return Cached{lastPort_, lastResults_};
}

PortTestBook::Cached PortTestBook::record(int port, std::vector<PortResult> results, Clock::time_point now,
                                          Time wallNow) {
    // An empty list is not a limit refusal; it counts as a normal test.
    bool allLimit = !results.empty();
    for (const auto& r : results)
        if (r.reason != "limit") allLimit = false;
    std::lock_guard lock(mu_);
    // Only limitAt_ moves; results, verified hosts and lastWall_ stay. The caller sees the
    // previous test, with its own port, when there is one.
    if (allLimit) {
        limitAt_ = now;
        if (haveResults_) return Cached{lastPort_, lastResults_};
        return Cached{port, std::move(results)};
    }
    lastAt_ = now;
    lastWall_ = wallNow;
    lastPort_ = port;
    lastResults_ = results;
    haveResults_ = !results.empty();
    limitAt_.reset();
    // verified_ is rebuilt from this test's ok hosts alone, so a host failing now loses its
    // status.
    verified_.clear();
    for (const auto& r : results)
        if (r.ok) verified_.insert(r.host);
    return Cached{port, std::move(results)};
}

bool PortTestBook::isVerified(std::string_view host) const {
    std::lock_guard lock(mu_);
    return verified_.find(host) != verified_.end();
}

bool PortTestBook::retryAfterLimit(Clock::time_point now) const {
    std::lock_guard lock(mu_);
    // Strictly more than kLimitBackoff, and false with no refusal pending.
    return limitAt_ && now - *limitAt_ > kLimitBackoff;
}

Time PortTestBook::lastTestTime() const {
    std::lock_guard lock(mu_);
    return lastWall_;
}

PortTestState PortTestBook::lastPortTest() {
    std::lock_guard lock(mu_);
    return PortTestState{std::vector<std::string>(verified_.begin(), verified_.end()), lastWall_};
}

// Trailing slashes go, so the path joins with one slash. A 403 counts as reached; other statuses
// fail with their number and a known phrase, e.g. "Antwort 404 Not Found".
RemoteCheck checkRemoteURL(const std::string& remoteURL, std::stop_token stop) {
    std::string base = remoteURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    HttpRequestOptions o;
    o.url = base + "/api/info";
    o.timeout = std::chrono::seconds(8);
    o.maxBytes = 65536;
    o.stop = std::move(stop);
    auto res = httpRequest(o);
    if (!res) return {false, "Nicht erreichbar: " + res.error().message};
    if (res->status == 200) return {true, "Erreichbar"};
    if (res->status == 403) return {true, "Erreichbar – aber gesperrt (Fernzugriff aus oder kein HTTPS)"};
    std::string_view phrase = statusPhrase(res->status);
    return {false, phrase.empty() ? fmt::format("Antwort {}", res->status)
                                  : fmt::format("Antwort {} {}", res->status, phrase)};
}

}  // namespace kvl::network
