#include "recording/recording.h"

#include "core/caller.h"
#include "http/frame.h"
#include "core/server.h"
#include "recording/planning.h"

namespace kvl::recording {

void registerRoutes(Router& router, Server& srv) {
    router.allowCrossOrigin("/api/recordings", PathMatch::Prefix);
    auto bind = [&srv](void (*fn)(Server&, Request&, Response&, const Caller&)) {
        return [&srv, fn](Request& req, Response& res, const Caller& c) { fn(srv, req, res, c); };
    };
    router.handle("GET", "/api/recordings", Access::SignedIn, bind(listRecordings));
    router.handle("POST", "/api/recordings", Access::SignedIn, bind(createRecording));
    router.handle("DELETE", "/api/recordings/{id}", Access::SignedIn, bind(deleteRecording));
    router.handle("POST", "/api/recordings/{id}/stop", Access::SignedIn, bind(stopRecording));
    router.handle("POST", "/api/recordings/{id}/skip", Access::SignedIn, bind(skipRecording));
}

}  // namespace kvl::recording
