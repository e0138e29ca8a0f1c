// What a handler sees of an HTTP/2 stream: the Request built from its head
// and body, and the Response whose head, bytes and file ranges go into the
// stream's queue. The same Handler as for HTTP/1.1 answers.

#include <algorithm>
#include <ctime>

#include "h2_internal.h"
#include "request_target.h"
#include "static_files.h"

namespace kvl::h2 {

namespace {

// Streamed bytes are copied into the queue in slices of this size.
constexpr size_t kWriteSlice = 64 * 1024;

// 1xx, 204 and 304 answers never carry a body, so send drops any body and no content-length is
// sent for them.
bool allowsBody(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// A field name may contain only visible ASCII that is not a separator; fields() drops any header
// whose name has another character.
bool isTokenChar(unsigned char c) {
    if (c <= 0x20 || c >= 0x7f) return false;
    static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
    return kSeparators.find(char(c)) == std::string_view::npos;
}

// Fields that belong to an HTTP/1.1 connection and are not allowed in HTTP/2.
bool connectionSpecific(std::string_view lower) {
    // Such fields are dropped from every answer head built by fields().
    return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
           lower == "transfer-encoding" || lower == "upgrade";
}

// HTTP/2 field names must be lowercase; this folds only ASCII letters, independent of locale.
std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

// Marked dispatched first; a head that was too large is answered with 431 without running a
// handler.
void Session::dispatch(const std::shared_ptr<H2Stream>& st) {
    st->dispatched = true;
    if (st->headTooLarge) return answerDirectly(st, 431, "431 Request Header Fields Too Large");
    // One connection may keep only so many handler threads busy, also with
    // streams it has reset already.
    if (running_ >= kH2MaxStreams) {
        // A refused stream may be retried by the client; no handler thread was taken.
        nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
        return;
    }
    Request& req = st->req;
    // The :authority is copied into Host so the frame's Host check sees the same name as on
    // HTTP/1.1.
    if (!st->authority.empty() && !req.headers.has("Host")) req.headers.add("Host", st->authority);
    if (req.method.empty() || !splitTarget(req)) return answerDirectly(st, 400, "400 Bad Request");
    // Counted before submitting; if the pool refuses the task the count is undone and the whole
    // connection closed.
    ++running_;
    if (!owner_.pool().submit([self = shared_from_this(), st] { self->serve(st); })) {
        --running_;
        close();
    }
}

// The whole text is queued under mu_ and marked as ended, so the data provider finds a complete
// body. In the field table 7, 12 and 14 are the lengths of the names and 25 that of the
// content-type value.
void Session::answerDirectly(const std::shared_ptr<H2Stream>& st, int status, std::string text) {
    {
        std::lock_guard lk(mu_);
        st->handlerDone = true;
        OutPiece p;
        p.left = text.size();
        p.bytes = std::move(text);
        st->outQueued = st->outPushed = p.left;
        st->out.push_back(std::move(p));
        st->outEnded = true;
    }
    std::string len = std::to_string(st->outQueued);
    std::string code = std::to_string(status);
    const nghttp2_nv nv[] = {
        {(uint8_t*)":status", (uint8_t*)code.data(), 7, code.size(), NGHTTP2_NV_FLAG_NONE},
        {(uint8_t*)"content-type", (uint8_t*)"text/plain; charset=utf-8", 12, 25, NGHTTP2_NV_FLAG_NONE},
        {(uint8_t*)"content-length", (uint8_t*)len.data(), 14, len.size(), NGHTTP2_NV_FLAG_NONE},
    };
    nghttp2_data_provider prd = dataProvider(*st);
    nghttp2_submit_response(ng_, st->id, nv, std::size(nv), &prd);
}

// What a handler answers on a stream.
class H2Response final : public Response {
public:
    H2Response(std::shared_ptr<Session> s, std::shared_ptr<H2Stream> st, bool head)
        : s_(std::move(s)), st_(std::move(st)), head_(head) {}

    void send(int status, std::string body) override {
        if (started()) return;
        status_ = normalStatus(status);
        bool hasBody = allowsBody(status_);
        if (!hasBody) body.clear();
        if (hasBody && !body.empty() && !headers_.has("Content-Type")) headers_.set("Content-Type", sniffContentType(body));
        std::optional<uint64_t> length;
        if (hasBody) length = body.size();
        // For HEAD with an empty body, a Content-Length the handler set is announced instead of 0,
        // e.g. "Content-Length: 1234" gives content-length 1234 and no data.
        if (head_ && body.empty() && hasBody) {
            if (auto given = declaredLength()) length = given;
        }
        bool withBody = !head_ && !body.empty();
        s_->submitHead(st_, status_, fields(length), withBody);
        if (!withBody) return done();
        // A failed enqueue only marks the response failed; the body end is still submitted.
        if (!s_->enqueue(*st_, std::move(body))) failed_ = true;
        s_->endBody(*st_);
        done();
    }

    void sendFile(int status, int fd, uint64_t offset, uint64_t length, std::string prefix) override {
        if (started()) return;
        status_ = normalStatus(status);
        bool hasBody = allowsBody(status_);
        // The announced length is prefix plus range, e.g. a 100-byte prefix and 4096-byte range
        // give 4196.
        bool withBody = hasBody && !head_ && prefix.size() + length > 0;
        s_->submitHead(st_, status_, fields(hasBody ? std::optional<uint64_t>(prefix.size() + length) : std::nullopt), withBody);
        if (!withBody) return done();
        // The range is read on the connection's strand; this thread only
        // waits until it has left.
        bool ok = prefix.empty() || s_->enqueue(*st_, std::move(prefix));
        if (!ok || !s_->sendFileRange(*st_, fd, offset, length, true)) {
            failed_ = true;
            s_->resetStream(st_, NGHTTP2_INTERNAL_ERROR);
        }
        done();
    }

    bool beginStream(int status, std::optional<uint64_t> contentLength) override {
        if (started()) return false;
        status_ = normalStatus(status);
        bool hasBody = allowsBody(status_);
        if (!hasBody) contentLength.reset();
        declared_ = contentLength;
        streaming_ = true;
        // A declared length of 0, or a status without body, ends the stream with the head itself.
        bool withBody = hasBody && !head_ && contentLength != uint64_t(0);
        s_->submitHead(st_, status_, fields(contentLength), withBody);
        if (!withBody) ended_ = true;
        return true;
    }

    bool write(std::string_view data) override {
        if (!started()) beginStream(200, std::nullopt);
        if (!streaming_ || ended_ || failed_) return false;
        if (data.empty()) return true;
        // Checked against the declared length before queuing, so an overrun resets the stream
        // instead of sending extra bytes.
        if (!account(data.size())) return false;
        // Copied in slices so that one large write does not sit whole in the queue.
        for (size_t off = 0; off < data.size(); off += kWriteSlice) {
            if (!s_->enqueue(*st_, std::string(data.substr(off, kWriteSlice)))) return fail();
        }
        return true;
    }

    bool writeFile(int fd, uint64_t offset, uint64_t length) override {
        if (!started()) beginStream(200, std::nullopt);
        if (!streaming_ || ended_ || failed_) return false;
        if (length == 0) return true;
        if (!account(length)) return false;
        // The range is queued without ending the body; endStream ends it later.
        return s_->sendFileRange(*st_, fd, offset, length, false) || fail();
    }

    void endStream() override {
        if (!streaming_ || ended_) return;
        ended_ = true;
        if (failed_) return;
        // A body shorter than its content-length must not look complete.
        if (declared_ && written_ < *declared_) {
            failed_ = true;
            s_->resetStream(st_, NGHTTP2_INTERNAL_ERROR);
            return;
        }
        s_->endBody(*st_);
    }

    // Runs after the handler returns: nothing sent yet gives an empty 200, an open stream is
    // ended.
    void finish() {
        if (!started()) {
            send(200, {});
        } else if (streaming_ && !ended_) {
            endStream();
        }
    }

private:
    // A status outside 100..999 is sent as 500.
    static int normalStatus(int status) { return status < 100 || status > 999 ? 500 : status; }

    void done() {
        streaming_ = false;
        ended_ = true;
    }

    // Resets the stream only on the first failure; later calls just return false.
    bool fail() {
        if (!failed_) s_->resetStream(st_, NGHTTP2_INTERNAL_ERROR);
        failed_ = true;
        return false;
    }

    // With declared 10 and written 8, a 3-byte write gives 11 > 10 and resets the stream.
    bool account(uint64_t n) {
        if (declared_ && written_ + n > *declared_) return fail();
        written_ += n;
        return true;
    }

    std::optional<uint64_t> declaredLength() const {
        std::string v = headers_.get("Content-Length");
        // At most 19 digits keep the value below 2^64, so stoull cannot overflow.
        if (v.empty() || v.size() > 19 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        return std::stoull(v);
    }

    std::vector<std::pair<std::string, std::string>> fields(std::optional<uint64_t> length) const {
        std::vector<std::pair<std::string, std::string>> out;
        bool haveDate = false;
        for (const auto& [k, v] : headers_.list()) {
            if (k.empty() || !std::all_of(k.begin(), k.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); }))
                continue;
            std::string name = lowerAscii(k);
            // The handler's content-length is dropped; the computed one is appended below.
            if (connectionSpecific(name) || name == "content-length") continue;
            if (name == "date") haveDate = true;
            std::string value = v;
            for (char& c : value) {
                // CR, LF and NUL in a value become spaces, so a value cannot break the field.
                if (c == '\r' || c == '\n' || c == '\0') c = ' ';
            }
            out.emplace_back(std::move(name), std::move(value));
        }
        // A date field is added only when the handler set none.
        if (!haveDate) out.emplace_back("date", httpDate(std::time(nullptr)));
        if (length) out.emplace_back("content-length", std::to_string(*length));
        return out;
    }

    std::shared_ptr<Session> s_;
    std::shared_ptr<H2Stream> st_;
    const bool head_;
    bool streaming_ = false;
    bool ended_ = false;
    bool failed_ = false;
    std::optional<uint64_t> declared_;
    uint64_t written_ = 0;
};

class H2Body final : public BodySource {
public:
    H2Body(std::shared_ptr<Session> s, std::shared_ptr<H2Stream> st) : s_(std::move(s)), st_(std::move(st)) {}
    std::expected<size_t, std::string> read(char* buf, size_t n) override {
        // After detach every read fails, so a body kept beyond the handler no longer touches the
        // stream; the flag is atomic because another thread may still hold the body.
        if (!active_.load()) return std::unexpected(std::string("request already finished"));
        if (n == 0) return size_t(0);
        return s_->readBody(*st_, buf, n);
    }
    void detach() { active_.store(false); }

private:
    std::shared_ptr<Session> s_;
    std::shared_ptr<H2Stream> st_;
    std::atomic<bool> active_{true};
};

void Session::serve(std::shared_ptr<H2Stream> st) {
    Request req = std::move(st->req);
    auto body = std::make_shared<H2Body>(shared_from_this(), st);
    req.body = body;
    H2Response res(shared_from_this(), st, req.method == "HEAD");
    // Before anything was sent, an exception turns into a plain 500 with the handler's headers
    // discarded; after that, the stream is reset.
    try {
        ls_->handler(req, res);
    } catch (...) {
        if (!res.started()) {
            res.headers() = Headers{};
            res.setHeader("Content-Type", "text/plain; charset=utf-8");
            res.send(500, "500 Internal Server Error");
        } else {
            resetStream(st, NGHTTP2_INTERNAL_ERROR);
        }
    }
    // The body is detached before finish() and handlerFinished, so no read reaches the stream once
    // the handler is done.
    body->detach();
    res.finish();
    handlerFinished(st);
}

void Session::submitHead(const std::shared_ptr<H2Stream>& st, int status,
                         std::vector<std::pair<std::string, std::string>> fields, bool withBody) {
    // Runs on the connection's thread; the fields are moved into the task so the name and value
    // pointers in nv stay valid for the submit call.
    post([this, st, status, fields = std::move(fields), withBody] {
        std::string code = std::to_string(status);
        std::vector<nghttp2_nv> nv;
        nv.reserve(fields.size() + 1);
        nv.push_back({(uint8_t*)":status", (uint8_t*)code.data(), 7, code.size(), NGHTTP2_NV_FLAG_NONE});
        for (auto& [k, v] : fields)
            nv.push_back({(uint8_t*)k.data(), (uint8_t*)v.data(), k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
        nghttp2_data_provider prd = dataProvider(*st);
        // Fails for a stream the client has reset already; nothing to do then.
        nghttp2_submit_response(ng_, st->id, nv.data(), nv.size(), withBody ? &prd : nullptr);
    });
}

}  // namespace kvl::h2
