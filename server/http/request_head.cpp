/*
 * Fills a Request from a head that Beast's parser read, copying method, target and every header
 * field, then lets splitTarget judge the target.
 */
#include "request_head.h"

#include "request_target.h"

namespace kvl {

bool fillRequest(Request& req, const boost::beast::http::request_header<>& head) {
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    for (const auto& f : head) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    return splitTarget(req);
}

}  // namespace kvl
