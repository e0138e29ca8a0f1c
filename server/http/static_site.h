#pragma once
// The catch-all route: the embedded web files and the single page.

#include <string>
#include <string_view>

#include "core/time.h"
#include "http.h"

namespace kvl {

// Serves `/` and unknown paths as the page (asset names stamped with
// `stamp`), and embedded files with ranges and conditional requests, dated
// `started`. The stamp and the files are fixed for the life of the process,
// so the stamped page is made once here.
Handler siteHandler(Time started, std::string stamp);

// The page with "?v=<stamp>" after the four asset names.
std::string rewritePage(std::string_view html, std::string_view stamp);

}  // namespace kvl
