#pragma once
// The follow-up of a series rule: after a series recording ends or is
// skipped, the next broadcast of the same series on the same channel is
// looked up in the provider's short guide and planned, one episode at a time.

#include <stop_token>

#include "core/records.h"

namespace kvl {

struct Server;

// Plans the next episode after `prev`; reports only through the event log.
// Runs the provider request without any lock.
void scheduleNextEpisode(Server& srv, const Recording& prev, std::stop_token stop = {});

// scheduleNextEpisode as a task of its own (for the recorder and skip).
void startSeriesFollowUp(Server& srv, const Recording& prev);

}  // namespace kvl
