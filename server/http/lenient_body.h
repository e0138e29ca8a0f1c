#pragma once
// For the handlers whose rules work with whatever a body yields: a body that
// does not decode (or is over 1 MiB, which does not decode either) leaves the
// fields read so far, and empty ones, like a request without a body. A body
// that could not be read at all (connection cut, time-out) is different: the
// request never arrived whole, so the handler changes nothing.

#include "http/frame.h"

namespace kvl {

// Reads the body into `target` as above. When it could not be read, answers
// 400 "Ungültige Angaben" and returns false; the handler then just returns.
template <class T>
[[nodiscard]] bool readJSONLenient(Request& req, Response& res, T& target) {
    auto body = req.readBody(kMaxJSONBody);
    if (!body) {
        fail(res, 400, kBadInput);
        return false;
    }
    // A decoding error is no refusal here (see above): what did decode stays.
    if (!body->truncated) static_cast<void>(decode(body->bytes, target, /*firstOnly=*/true));
    return true;
}

}  // namespace kvl
