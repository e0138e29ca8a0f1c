#pragma once
// The catch-all route: the embedded web files and the single page.

#include "http.h"

namespace kvl {

struct Server;

// The catch-all route: serves `/` and unknown paths as the page (asset names
// stamped with the start stamp), and embedded files with ranges and
// conditional requests. The stamp and the files are fixed for the life of the
// process, so the stamped page is made once here.
Handler siteHandler(Server& srv);

}  // namespace kvl
