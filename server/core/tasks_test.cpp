/*
 * Checks the task runner from outside: restarts after a throw, the failure log, the bound on pool
 * threads, thread reuse, and stopAll waking sleepers, dropping queued work and leaving the runner
 * usable. Three tests pass a test::ManualClock, which the test itself advances to drive the
 * restart pause; the stop test uses the real clock with hour-long sleeps, so only the stop token
 * can end them in time. Results are seen through atomics set in the tasks and through log entries,
 * and since the tasks run on other threads, conditions are polled with eventually rather than
 * checked once.
 */
#include "tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

#include "log.h"
#include "manual_clock.h"

namespace kvl {
namespace {

using namespace std::chrono_literals;

// True when a log entry has exactly this message; partial matches do not count.
bool logged(const std::string& text) {
    for (const auto& e : logEntries())
        if (e.Msg == text) return true;
    return false;
}

template <class P>
bool eventually(P pred) {
    // Polls up to 500 times at 10 ms, about five seconds, then returns the predicate's last value,
    // so a condition that never holds fails the assertion instead of hanging the test.
    for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(10ms);
    return pred();
}

class TasksTest : public ::testing::Test {
protected:
    // Clears the log before every test, so entries from an earlier test cannot satisfy logged.
    TasksTest() { resetLogForTest(); }
    test::ManualClock clock;
};

TEST_F(TasksTest, ALoopThatThrowsIsLoggedAndStartedAgainAfterItsPause) {
    Tasks tasks(clock);
    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
    tasks.loop("Probe", [&](std::stop_token) {
        if (++runs == 1) throw std::runtime_error("kaputt");
        finished = true;
    });
    ASSERT_TRUE(clock.waitForSleeps(1));  // the pause after the failure
    EXPECT_TRUE(logged("Hintergrundaufgabe „Probe“ mit Fehler abgebrochen: kaputt"));
    EXPECT_EQ(runs, 1);
    // One millisecond short of the pause must not restart the loop; the short real sleep gives a
    // wrongly woken loop time to run before runs is checked.
    clock.advance(Tasks::kRestartPause - 1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runs, 1);
    // The last millisecond ends the pause, and the rerun returns normally, which ends the loop, so
    // runs stays at 2.
    clock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return finished.load(); }));
    EXPECT_TRUE(logged("Hintergrundaufgabe „Probe“ neu gestartet"));
    EXPECT_EQ(runs, 2);  // one that returns is done
}

TEST_F(TasksTest, AShortTaskThatThrowsEndsAloneAndTheRunnerGoesOn) {
    // With one thread the second task can only run on the thread that ran the throwing one, so its
    // run shows the thread lived on.
    Tasks tasks(clock, 1);
    tasks.run("Kaputt", [](std::stop_token) { throw 42; });
    std::atomic<bool> ran{false};
    tasks.run("Danach", [&](std::stop_token) { ran = true; });
    ASSERT_TRUE(eventually([&] { return ran.load(); }));
    EXPECT_TRUE(logged("Hintergrundaufgabe „Kaputt“ mit Fehler abgebrochen"));
}

TEST_F(TasksTest, ShortTasksShareABoundedPool) {
    Tasks tasks(clock, 3);
    std::latch release(1);
    std::atomic<int> started{0}, ended{0};
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(tasks.run("Warten", [&](std::stop_token) {
            ++started;
            release.wait();
            ++ended;
        }));
    }
    // Three threads for ten blocked tasks: three start and seven stay queued, and pending counts
    // both, so it reads 10.
    ASSERT_TRUE(eventually([&] { return started == 3; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(started, 3);  // the others wait in line
    EXPECT_EQ(tasks.threads(), 3u);
    EXPECT_EQ(tasks.pending(), 10u);
    release.count_down();
    ASSERT_TRUE(eventually([&] { return ended == 10; }));
    EXPECT_TRUE(eventually([&] { return tasks.pending() == 0; }));
    // Finished tasks leave nothing behind; the threads are reused.
    for (int i = 0; i < 50; ++i) tasks.run("Kurz", [&](std::stop_token) { ++ended; });
    ASSERT_TRUE(eventually([&] { return ended == 60; }));
    EXPECT_EQ(tasks.threads(), 3u);
}

TEST_F(TasksTest, StopAllWakesSleepersDropsTheQueueAndJoins) {
    // One thread: the sleeping short task holds it, so "Wartet" stays queued and stopAll must drop
    // it unrun.
    Tasks tasks(Clock::real(), 1);
    std::atomic<bool> loopWoke{false}, taskWoke{false}, queuedRan{false};
    tasks.loop("Schlafen", [&](std::stop_token st) {
        // Returns early only through the stop token; the loop body then returns normally, which
        // ends the loop.
        tasks.sleepFor(st, 1h);
        loopWoke = true;
    });
    tasks.run("Schlafen", [&](std::stop_token st) {
        tasks.sleepFor(st, 1h);
        taskWoke = true;
    });
    tasks.run("Wartet", [&](std::stop_token) { queuedRan = true; });
    // Lets both sleepers start first; a loop whose token is already stopped would never call its
    // function, and loopWoke would stay false.
    std::this_thread::sleep_for(20ms);
    const auto t0 = std::chrono::steady_clock::now();
    tasks.stopAll();
    // Far below the hour-long sleeps, so they were woken, not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_TRUE(loopWoke);
    EXPECT_TRUE(taskWoke);
    EXPECT_FALSE(queuedRan);
    EXPECT_EQ(tasks.pending(), 0u);
    // Afterwards the runner takes work again.
    std::atomic<bool> again{false};
    tasks.run("Wieder", [&](std::stop_token) { again = true; });
    EXPECT_TRUE(eventually([&] { return again.load(); }));
}

}  // namespace
}  // namespace kvl
