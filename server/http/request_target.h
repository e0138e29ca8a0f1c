#pragma once
// The request target as both listeners read it (HTTP/1.1 request line,
// HTTP/2 ":path").

#include "http.h"

namespace kvl {

// Fills req.path (percent-decoded) and req.rawQuery from req.target. An
// absolute-form target ("http://host/path?q") names the same path. False for
// a target that is no path: empty, not starting with "/" (except "*"), or
// with a broken escape in the path.
bool splitTarget(Request& req);

}  // namespace kvl
