#pragma once
// Internal to the HTTP/1.1 listener: the Request a handler sees of a head as
// Beast's parser read it. A free function so that it can be fed without a
// socket (the fuzz targets in fuzz/).

#include <boost/beast/http/message.hpp>

#include "http.h"

namespace kvl {

// Copies method, target and the header fields (in order) from `head` and
// splits the target into the decoded path and the raw query. False when the
// target is no path; the listener then answers 400.
bool fillRequest(Request& req, const boost::beast::http::request_header<>& head);

}  // namespace kvl
