#include "http/http_client.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace kvl {
namespace {

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// State of one transfer, shared with the libcurl callbacks.
struct Transfer {
    const HttpRequestOptions* opt = nullptr;
    HttpResult result;
    int headStatus = 0;      // status of the head being read
    bool finalHead = false;  // the head of the final response is complete
    bool refusedByHead = false;
    bool refusedBySink = false;
};

bool startsWithFold(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && equalFoldAscii(s.substr(0, prefix.size()), prefix);
}

std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// A head that curl will follow is not the final one: a 3xx with a Location
// while redirects are on. 1xx heads are interim.
bool isFinalHead(int status, const Headers& h, const HttpRequestOptions& opt) {
    if (status < 200) return false;
    if (status >= 300 && status < 400 && opt.maxRedirects > 0 && h.has("Location")) return false;
    return true;
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t.finalHead) return n;  // trailers
    std::string_view line(data, n);
    if (startsWithFold(line, "HTTP/")) {
        // A new response begins (interim, redirect or final).
        t.result.headers = Headers();
        t.headStatus = 0;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            int code = 0;
            for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
                code = code * 10 + (line[i] - '0');
            }
            t.headStatus = code;
        }
        return n;
    }
    std::string_view trimmed = trimSpace(line);
    if (trimmed.empty()) {
        if (!isFinalHead(t.headStatus, t.result.headers, *t.opt)) return n;
        t.finalHead = true;
        t.result.status = t.headStatus;
        if (t.opt->onHead && !t.opt->onHead(t.result.status, t.result.headers)) {
            t.refusedByHead = true;
            return 0;
        }
        return n;
    }
    auto colon = trimmed.find(':');
    if (colon == std::string_view::npos) return n;
    t.result.headers.add(trimSpace(trimmed.substr(0, colon)), std::string(trimSpace(trimmed.substr(colon + 1))));
    return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    const uint64_t room = t.opt->maxBytes - t.result.bodyBytes;
    size_t take = n;
    if (take > room) {
        take = static_cast<size_t>(room);
        t.result.truncated = true;
    }
    if (take > 0) {
        std::string_view chunk(data, take);
        if (t.opt->sink) {
            if (!t.opt->sink(chunk)) {
                t.refusedBySink = true;
                return CURL_WRITEFUNC_ERROR;
            }
        } else {
            t.result.body.append(chunk);
        }
        t.result.bodyBytes += take;
    }
    return t.result.truncated ? CURL_WRITEFUNC_ERROR : n;
}

std::string osErrorText(long err) {
    char buf[256];
    return std::string(strerror_r(static_cast<int>(err), buf, sizeof buf));
}

// Messages are built from fixed texts only: libcurl's error buffer names the
// host and sometimes the URL.
HttpError errorFor(CURLcode code, CURL* easy) {
    char* peer = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &peer);
    const bool connected = peer != nullptr && *peer != '\0';
    if (code == CURLE_UNSUPPORTED_PROTOCOL && connected) {
        // The peer answered something that is no HTTP (or HTTP/0.9).
        return {HttpErrorKind::Transfer, "Übertragung fehlgeschlagen: keine gültige HTTP-Antwort"};
    }
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_BAD_FUNCTION_ARGUMENT:
            return {HttpErrorKind::Setup, std::string("Ungültige Anfrage: ") + curl_easy_strerror(code)};
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return {HttpErrorKind::Resolve, "Name nicht auflösbar"};
        case CURLE_COULDNT_CONNECT: {
            long err = 0;
            curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &err);
            return {HttpErrorKind::Connect,
                    "Verbindung fehlgeschlagen: " + (err != 0 ? osErrorText(err) : std::string(curl_easy_strerror(code)))};
        }
        case CURLE_OPERATION_TIMEDOUT:
            return {HttpErrorKind::Timeout, "Zeitüberschreitung"};
        case CURLE_TOO_MANY_REDIRECTS:
            return {HttpErrorKind::TooManyRedirects, "Zu viele Weiterleitungen"};
        case CURLE_ABORTED_BY_CALLBACK:
            return {HttpErrorKind::Cancelled, "Abgebrochen"};
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
            return {HttpErrorKind::Tls, std::string("TLS-Fehler: ") + curl_easy_strerror(code)};
        default:
            return {HttpErrorKind::Transfer, std::string("Übertragung fehlgeschlagen: ") + curl_easy_strerror(code)};
    }
}

const HttpError kCancelled{HttpErrorKind::Cancelled, "Abgebrochen"};

bool methodIs(const std::string& m, const char* name) { return equalFoldAscii(m, name); }

}  // namespace

std::expected<HttpResult, HttpError> httpRequest(const HttpRequestOptions& opt) {
    if (opt.stop.stop_requested()) return std::unexpected(kCancelled);
    initCurlOnce();

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) return std::unexpected(HttpError{HttpErrorKind::Setup, "Ungültige Anfrage: kein Speicher"});
    CURL* e = easy.get();

    Transfer t;
    t.opt = &opt;

    curl_easy_setopt(e, CURLOPT_URL, opt.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // A stop during name resolution must not wait for the resolver thread.
    curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, opt.maxRedirects > 0 ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(opt.maxRedirects));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, opt.verifyTLS ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, opt.verifyTLS ? 2L : 0L);
    if (opt.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(opt.timeout.count()));
    if (opt.connectTimeout.count() > 0) {
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connectTimeout.count()));
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeaderLine);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    if (opt.sink) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);

    const bool sendsBody = !opt.body.empty() || methodIs(opt.method, "POST") || methodIs(opt.method, "PUT") ||
                           methodIs(opt.method, "PATCH");
    if (methodIs(opt.method, "HEAD")) {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (sendsBody) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(opt.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, opt.body.data());
    }
    if (!methodIs(opt.method, "GET") && !methodIs(opt.method, "HEAD") &&
        !(methodIs(opt.method, "POST") && sendsBody)) {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, opt.method.c_str());
    }

    curl_slist* raw = nullptr;
    for (const auto& [name, value] : opt.headers.list()) {
        // "Name;" is libcurl's way to send a header with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        raw = curl_slist_append(raw, line.c_str());
    }
    // Keep libcurl's own defaults out: no form content type for bodies, no
    // 100-continue round trip.
    if (sendsBody && !opt.headers.has("Content-Type")) raw = curl_slist_append(raw, "Content-Type:");
    if (!opt.headers.has("Expect")) raw = curl_slist_append(raw, "Expect:");
    std::unique_ptr<curl_slist, SlistDeleter> headerList(raw);
    if (raw) curl_easy_setopt(e, CURLOPT_HTTPHEADER, raw);

    curl_multi_add_handle(multi.get(), e);
    bool cancelled = false;
    bool multiFailed = false;
    {
        CURLM* m = multi.get();
        std::stop_callback wake(opt.stop, [m] { curl_multi_wakeup(m); });
        for (;;) {
            if (opt.stop.stop_requested()) {
                cancelled = true;
                break;
            }
            int running = 0;
            if (curl_multi_perform(m, &running) != CURLM_OK) {
                multiFailed = true;
                break;
            }
            if (running == 0) break;
            if (curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) {
                multiFailed = true;
                break;
            }
        }
    }

    CURLcode code = CURLE_OK;
    if (!cancelled && !multiFailed) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) code = msg->data.result;
        }
    }
    curl_multi_remove_handle(multi.get(), e);

    std::optional<HttpError> failure;
    if (cancelled) {
        failure = kCancelled;
    } else if (multiFailed) {
        failure = HttpError{HttpErrorKind::Transfer, "Übertragung fehlgeschlagen"};
    } else if (code == CURLE_WRITE_ERROR && (t.refusedByHead || t.result.truncated)) {
        failure.reset();
    } else if (code == CURLE_WRITE_ERROR && t.refusedBySink) {
        failure = HttpError{HttpErrorKind::Aborted, "Empfang abgebrochen"};
    } else if (code != CURLE_OK) {
        failure = errorFor(code, e);
    }

    if (!t.finalHead) {
        return std::unexpected(failure ? *failure : HttpError{HttpErrorKind::Transfer, "Keine Antwort"});
    }
    t.result.bodyError = failure;
    return std::move(t.result);
}

std::expected<HttpResult, HttpError> httpGet(std::string url, std::chrono::milliseconds timeout, uint64_t maxBytes,
                                             std::stop_token stop) {
    HttpRequestOptions opt;
    opt.url = std::move(url);
    opt.timeout = timeout;
    opt.maxBytes = maxBytes;
    opt.stop = std::move(stop);
    return httpRequest(opt);
}

}  // namespace kvl
