/*
 * Registers the recording API for signed-in callers: list, create, delete, stop and skip.
 * Cross-origin requests are allowed for every path under /api/recordings as one prefix rule.
 */
#include "recording/recording.h"

#include "core/caller.h"
#include "http/frame.h"
#include "recording/planning.h"

namespace kvl::recording {

void Area::registerRoutes(Router& router) {
    router.allowCrossOrigin("/api/recordings", PathMatch::Prefix);
    auto on = handlersOf(*this);
    router.handle("GET", "/api/recordings", Access::SignedIn, on(listRecordings));
    router.handle("POST", "/api/recordings", Access::SignedIn, on(createRecording));
    router.handle("DELETE", "/api/recordings/{id}", Access::SignedIn, on(deleteRecording));
    router.handle("POST", "/api/recordings/{id}/stop", Access::SignedIn, on(stopRecording));
    router.handle("POST", "/api/recordings/{id}/skip", Access::SignedIn, on(skipRecording));
}

}  // namespace kvl::recording
