#pragma once
// The catch-all route: the embedded web files and the single page.

#include "http.h"

namespace kvl {

struct Server;

// Serves `/` and unknown paths as the page (asset names stamped with the start
// stamp), and embedded files with ranges and conditional requests.
void serveSite(Server& srv, Request& req, Response& res);

}  // namespace kvl
