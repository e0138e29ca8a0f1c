#include "recording/recording.h"

#include "core/caller.h"
#include "http/frame.h"
#include "recording/planning.h"

namespace kvl::recording {

void Area::registerRoutes(Router& router) {
    router.allowCrossOrigin("/api/recordings", PathMatch::Prefix);
    auto bind = [this](void (*fn)(Area&, Request&, Response&, const Caller&)) {
        return [this, fn](Request& req, Response& res, const Caller& c) { fn(*this, req, res, c); };
    };
    router.handle("GET", "/api/recordings", Access::SignedIn, bind(listRecordings));
    router.handle("POST", "/api/recordings", Access::SignedIn, bind(createRecording));
    router.handle("DELETE", "/api/recordings/{id}", Access::SignedIn, bind(deleteRecording));
    router.handle("POST", "/api/recordings/{id}/stop", Access::SignedIn, bind(stopRecording));
    router.handle("POST", "/api/recordings/{id}/skip", Access::SignedIn, bind(skipRecording));
}

}  // namespace kvl::recording
