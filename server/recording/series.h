#pragma once
// The follow-up of a series rule: after a series recording ends or is
// skipped, the next broadcast of the same series on the same channel is
// looked up in the provider's short guide and planned, one episode at a time.

#include <stop_token>

#include "core/records.h"
#include "core/store.h"
#include "core/tasks.h"

namespace kvl::recording {

class Covers;

class SeriesFollowUp {
public:
    SeriesFollowUp(Store& st, Tasks& tasks, Covers& covers) : st_(st), tasks_(tasks), covers_(covers) {}

    // Plans the next episode after `prev`; reports only through the event
    // log. Runs the provider request without any lock.
    void next(const Recording& prev, std::stop_token stop = {});
    // `next` as a short task of its own (after a recording ended or a skip).
    void start(const Recording& prev);

private:
    Store& st_;
    Tasks& tasks_;
    Covers& covers_;
};

}  // namespace kvl::recording
