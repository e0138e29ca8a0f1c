/*
 * Turns a request target into a percent-decoded path and a raw query, first reducing an
 * absolute-form target to its path part.
 */
#include "request_target.h"

#include "core/gcc_restrict.h"

namespace kvl {

bool splitTarget(Request& req) {
    std::string target = req.target;
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() >= scheme.size() && equalFoldAscii(std::string_view(target).substr(0, scheme.size()), scheme)) {
            auto slash = target.find_first_of("/?", scheme.size());
            target = slash == std::string::npos ? "/" : target.substr(slash);
            KVL_GCC12_RESTRICT_FALSE_POSITIVE_BEGIN
            if (target.front() == '?') target.insert(0, "/");
            KVL_GCC12_RESTRICT_FALSE_POSITIVE_END
        }
    }
    auto q = target.find('?');
    std::string_view rawPath = std::string_view(target).substr(0, q);
    if (q != std::string::npos) req.rawQuery = target.substr(q + 1);
    // Only the path part is decoded; the query stays raw for the handler and is set even when the
    // path is then rejected.
    auto path = tryPercentDecode(rawPath, false);
    if (!path || rawPath.empty() || (rawPath.front() != '/' && rawPath != "*")) return false;
    req.path = std::move(*path);
    return true;
}

}  // namespace kvl
