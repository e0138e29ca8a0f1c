#include "http.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kvl {

namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool isTokenChar(unsigned char c) {
    if (c <= 0x20 || c >= 0x7f) return false;
    static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
    return kSeparators.find(char(c)) == std::string_view::npos;
}

bool validCookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

// A cookie value as browsers send it: optionally in double quotes, which are
// dropped; nullopt when it holds bytes a cookie value may not carry.
std::optional<std::string_view> cookieValue(std::string_view v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    for (unsigned char c : v) {
        if (!validCookieValueByte(c)) return std::nullopt;
    }
    return v;
}

}  // namespace

bool equalFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

std::string Headers::get(std::string_view name) const {
    for (const auto& [k, v] : items_) {
        if (equalFoldAscii(k, name)) return v;
    }
    return {};
}

bool Headers::has(std::string_view name) const {
    return std::any_of(items_.begin(), items_.end(), [&](const auto& kv) { return equalFoldAscii(kv.first, name); });
}

std::vector<std::string> Headers::all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : items_) {
        if (equalFoldAscii(k, name)) out.push_back(v);
    }
    return out;
}

void Headers::set(std::string_view name, std::string value) {
    auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& kv) { return equalFoldAscii(kv.first, name); });
    if (it == items_.end()) {
        items_.emplace_back(std::string(name), std::move(value));
        return;
    }
    it->second = std::move(value);
    items_.erase(std::remove_if(std::next(it), items_.end(), [&](const auto& kv) { return equalFoldAscii(kv.first, name); }),
                 items_.end());
}

void Headers::add(std::string_view name, std::string value) { items_.emplace_back(std::string(name), std::move(value)); }

void Headers::remove(std::string_view name) {
    items_.erase(std::remove_if(items_.begin(), items_.end(), [&](const auto& kv) { return equalFoldAscii(kv.first, name); }),
                 items_.end());
}

std::expected<size_t, std::string> StringBody::read(char* buf, size_t n) {
    size_t k = std::min(n, s_.size() - pos_);
    std::copy_n(s_.data() + pos_, k, buf);
    pos_ += k;
    return k;
}

namespace {

// Decodes %XX escapes; a broken escape fails when `strict`, else stays as it is.
std::optional<std::string> decodeEscapes(std::string_view s, bool plusIsSpace, bool strict) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
            int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
            if (hi >= 0 && lo >= 0) {
                out.push_back(char(hi * 16 + lo));
                i += 2;
                continue;
            }
            if (strict) return std::nullopt;
            out.push_back(c);
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> tryPercentDecode(std::string_view s, bool plusIsSpace) {
    return decodeEscapes(s, plusIsSpace, true);
}

std::string percentDecode(std::string_view s, bool plusIsSpace) { return *decodeEscapes(s, plusIsSpace, false); }

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!raw.empty()) {
        auto amp = raw.find('&');
        std::string_view part = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
        if (part.empty() || part.find(';') != std::string_view::npos) continue;
        auto eq = part.find('=');
        std::string_view k = part.substr(0, eq);
        std::string_view v = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
        auto key = tryPercentDecode(k, true);
        auto value = tryPercentDecode(v, true);
        if (!key || !value) continue;
        out.emplace_back(std::move(*key), std::move(*value));
    }
    return out;
}

std::string Request::param(std::string_view name) const {
    auto it = params.find(std::string(name));
    return it == params.end() ? std::string{} : it->second;
}

std::string Request::query(std::string_view name) const {
    for (auto& [k, v] : parseQuery(rawQuery)) {
        if (k == name) return v;
    }
    return {};
}

bool Request::hasQuery(std::string_view name) const {
    for (auto& kv : parseQuery(rawQuery)) {
        if (kv.first == name) return true;
    }
    return false;
}

std::string Request::cookie(std::string_view name) const {
    for (const auto& line : headers.all("Cookie")) {
        std::string_view rest = trimSpace(line);
        while (!rest.empty()) {
            auto semi = rest.find(';');
            std::string_view part = trimSpace(rest.substr(0, semi));
            rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
            if (part.empty()) continue;
            auto eq = part.find('=');
            if (eq == std::string_view::npos) continue;
            std::string_view n = part.substr(0, eq);
            if (n.empty() || !std::all_of(n.begin(), n.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); }))
                continue;
            if (n != name) continue;
            if (auto v = cookieValue(part.substr(eq + 1))) return std::string(*v);
        }
    }
    return {};
}

std::expected<Request::Body, std::string> Request::readBody(size_t limit) {
    Body out;
    if (!body) return out;
    if (bodyLimit) limit = std::min(limit, bodyLimit);
    char buf[16384];
    for (;;) {
        // One byte beyond the limit tells a body of exactly `limit` bytes from a longer one.
        size_t want = std::min(sizeof buf, limit + 1 - out.bytes.size());
        auto n = body->read(buf, want);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return out;
        out.bytes.append(buf, *n);
        if (out.bytes.size() > limit) {
            out.bytes.resize(limit);
            out.truncated = true;
            return out;
        }
    }
}

bool Response::writeFile(int fd, uint64_t offset, uint64_t length) {
    std::string buf(std::min<uint64_t>(length, 1 << 16), '\0');
    while (length > 0) {
        size_t want = std::min<uint64_t>(length, buf.size());
        ssize_t n = ::pread(fd, buf.data(), want, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (!write(std::string_view(buf.data(), size_t(n)))) return false;
        offset += uint64_t(n);
        length -= uint64_t(n);
    }
    return true;
}

void MemoryResponse::send(int status, std::string b) {
    if (started()) return;
    status_ = status;
    body = std::move(b);
}

void MemoryResponse::sendFile(int status, int fd, uint64_t offset, uint64_t length, std::string prefix) {
    if (started()) return;
    status_ = status;
    body = std::move(prefix);
    Response::writeFile(fd, offset, length);
}

bool MemoryResponse::beginStream(int status, std::optional<uint64_t>) {
    if (started()) return false;
    status_ = status;
    return true;
}

bool MemoryResponse::write(std::string_view data) {
    if (!started()) status_ = 200;
    body.append(data);
    return true;
}

void MemoryResponse::endStream() {}

Request makeRequest(std::string method, std::string target, std::string body, std::string remoteAddr) {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    auto q = r.target.find('?');
    r.path = percentDecode(std::string_view(r.target).substr(0, q), false);
    if (q != std::string::npos) r.rawQuery = r.target.substr(q + 1);
    r.remoteAddr = std::move(remoteAddr);
    std::string_view host = r.remoteAddr;
    if (auto colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    r.peerHost = std::string(host);
    if (!body.empty()) r.headers.set("Content-Length", std::to_string(body.size()));
    r.body = std::make_shared<StringBody>(std::move(body));
    return r;
}

}  // namespace kvl
