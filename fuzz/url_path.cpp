// Percent-decoding, query splitting, the request target and path cleaning as
// the listeners and the frame apply them to a client's bytes, with the
// properties callers rely on: the two decoders agree, escaping reads back,
// a clean path stays clean and can never leave the root or name another host.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/url_escape.h"
#include "http/frame.h"
#include "http/http.h"
#include "http/request_target.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

const kvl::Router& router() {
    static const kvl::Router r = [] {
        kvl::Router r;
        auto none = [](kvl::Request&, kvl::Response&) {};
        r.handle("GET", "/api/recordings/{id}", none);
        r.handle("GET", "/api/recordings/{id}/hls/{seg}", none);
        r.handle("POST", "/api/users/{id}/photo", none);
        r.handle("GET", "/", none);
        return r;
    }();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view s(reinterpret_cast<const char*>(data), size);

    for (bool plus : {false, true}) {
        std::string lenient = kvl::percentDecode(s, plus);
        if (auto strict = kvl::tryPercentDecode(s, plus)) check(*strict == lenient);
        check(lenient.size() <= s.size());
    }
    check(kvl::tryPercentDecode(kvl::pathEscape(s), false) == std::string(s));
    check(kvl::tryPercentDecode(kvl::queryEscape(s), true) == std::string(s));
    auto pair = kvl::parseQuery(kvl::queryEscape(s) + "=" + kvl::queryEscape(s));
    check(pair.size() == 1 && pair[0].first == s && pair[0].second == s);
    for (const auto& [k, v] : kvl::parseQuery(s)) check(k.size() + v.size() <= s.size());

    const std::string clean = kvl::cleanPath(s);
    check(clean.starts_with("/") && !clean.starts_with("//"));
    check(clean.find("//") == std::string::npos && clean.find("/./") == std::string::npos &&
          clean.find("/../") == std::string::npos && !clean.ends_with("/..") && !clean.ends_with("/."));
    check(kvl::cleanPath(clean) == clean);

    kvl::Request req;
    req.target = std::string(s);
    if (kvl::splitTarget(req)) {
        check(req.path.starts_with("/") || req.path == "*");
        auto m = router().match("GET", kvl::cleanPath(req.path));
        if (m.route)
            for (const auto& [name, value] : m.params) check(value.find('/') == std::string::npos);
        (void)req.query("token");
        (void)req.hasQuery("t");
    }
    return 0;
}
