#pragma once
// The recording area as the wiring sees it: planning with its routes, the
// cover lookup and the series follow-up. The recorder engine is built beside
// it (recorder.h) and reached through RecordingControl.

#include "core/store.h"
#include "recording/library.h"
#include "recording/recorder.h"
#include "recording/series.h"

namespace kvl {

class Router;

namespace recording {

class Area {
public:
    Area(Store& st, RecordingControl& control, Covers& covers, SeriesFollowUp& followUps)
        : st(st), control(control), covers(covers), followUps(followUps) {}

    // GET/POST /api/recordings, DELETE /api/recordings/{id},
    // POST /api/recordings/{id}/stop and /skip; every signed-in caller. The
    // vendor's web pages may call every path below /api/recordings.
    void registerRoutes(Router& router);

    // Constant after construction; the handlers use them.
    Store& st;
    RecordingControl& control;
    Covers& covers;
    SeriesFollowUp& followUps;
};

}  // namespace recording
}  // namespace kvl
