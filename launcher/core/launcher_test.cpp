// The launcher's logic with a fake platform (menu, clipboard, browser, login
// item, main thread) and real child processes: small shell scripts that play
// the server.

#include "core/launcher.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "linux/server_process.h"
#include "testsupport.h"

namespace kvl::launcher {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Records every call the launcher makes, starts real processes through startServerProcess, and
// queues main-thread work that runs only when the test pumps it.
class FakePlatform final : public Platform {
public:
    std::optional<fs::path> program;
    int statusItems = 0;
    std::string toolTip;
    std::vector<Menu> menus;
    std::vector<std::string> opened;
    std::optional<std::string> clipboard;
    bool login = false;
    bool loginRefused = false;  // the system refuses changes of the login item
    // Counts only successful starts, so a program that cannot be executed leaves it at 0.
    int started = 0;
    int terminated = 0;

    void createStatusItem(std::string_view t) override {
        ++statusItems;
        toolTip = t;
    }
    // Every menu is kept; tests read the last one.
    void setMenu(const Menu& m) override { menus.push_back(m); }
    std::optional<fs::path> serverProgram() override { return program; }
    std::unique_ptr<ServerProcess> startProcess(const fs::path& p, ProcessEvents events) override {
        auto proc = startServerProcess(p, std::move(events));
        // A start that yields no process is not counted.
        if (proc) ++started;
        return proc;
    }
    // Called from the process's reader threads; the mutex guards the queue, and the notify wakes
    // pumpUntil.
    void runOnMainThread(std::function<void()> fn) override {
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(fn));
        cv_.notify_all();
    }
    void openAddress(const std::string& url) override { opened.push_back(url); }
    void copyText(const std::string& text) override { clipboard = text; }
    bool loginItemEnabled() override { return login; }
    void setLoginItemEnabled(bool enabled) override {
        // When the system refuses, login keeps its old value.
        if (!loginRefused) login = enabled;
    }
    void terminateApp() override { ++terminated; }

    // Runs posted work on this (the main) thread until `done` holds.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            std::function<void()> fn;
            {
                std::unique_lock lock(mu_);
                // Waits for work until the deadline; on timeout the result is whether done holds
                // at that moment.
                if (!cv_.wait_until(lock, deadline, [this] { return !queue_.empty(); })) return done();
                fn = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs outside the lock, so producer threads can queue more meanwhile.
            fn();
        }
        return true;
    }
    // Runs whatever arrives within `d`.
    void pumpFor(std::chrono::milliseconds d) {
        // done never holds, so every task that arrives runs until the timeout.
        pumpUntil([] { return false; }, d);
    }

    // The status line of the latest menu, or "" before any menu exists.
    std::string firstTitle() const { return menus.empty() ? "" : menus.back().front().title; }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
};

class LauncherTest : public ::testing::Test {
protected:
    // A server script; "$LOG" collects "start <pid>" and "stop <pid>" lines.
    fs::path script(const std::string& name, const std::string& body) {
        fs::path p = dir_ / name;
        // Each script starts with a shebang, sets LOG to a file in the temporary folder, and logs
        // "start $$" with its own pid before the body.
        test::writeFile(p, "#!/bin/sh\nLOG='" + (dir_ / "log").string() + "'\necho \"start $$\" >> \"$LOG\"\n" + body);
        chmod(p.c_str(), 0755);
        return p;
    }
    fs::path serve(const std::string& name, const std::string& readyLine, const std::string& onTerm = "") {
        // The TERM trap runs onTerm, logs "stop", then exits 0. A non-ready line comes before the
        // ready line, so the reader must skip other output. The short sleeps let the trap run soon
        // after TERM.
        return script(name, "trap '" + onTerm + "echo \"stop $$\" >> \"$LOG\"; exit 0' TERM\necho 'Server startet'\necho '" +
                                readyLine + "'\nwhile :; do sleep 0.05; done\n");
    }
    std::vector<std::string> log() {
        std::vector<std::string> lines;
        std::ifstream in(dir_ / "log");
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    std::vector<pid_t> startedPids() {
        std::vector<pid_t> pids;
        for (auto& l : log())
            if (l.starts_with("start ")) pids.push_back(std::stoi(l.substr(6)));
        return pids;
    }
    // Signal 0 only checks for the process; ESRCH means no such process.
    static bool gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

    // Polls the log every 10 ms, for progress no launcher event reports.
    bool waitForLog(size_t lines, std::chrono::milliseconds timeout = 10s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (log().size() < lines) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    test::TempDir tmp_;
    fs::path dir_ = tmp_.path();
    FakePlatform platform_;
};

TEST_F(LauncherTest, ReadyLineMakesItRunningAndShowsTheAddress) {
    platform_.program = serve("kavolind", "KVL_READY http://kavolin.local:8790");
    Launcher launcher(platform_);
    launcher.applicationDidFinishLaunching();
    EXPECT_EQ(platform_.statusItems, 1);
    EXPECT_EQ(platform_.toolTip, "Kavolin Media Server");
    ASSERT_FALSE(platform_.menus.empty());
    // Before the ready line the status reads as starting, and items 1 and 2 are hidden.
    EXPECT_EQ(platform_.firstTitle(), "Kavolin Media Server · startet …");
    EXPECT_FALSE(platform_.menus.back()[1].visible);  // no address before the ready line
    EXPECT_FALSE(platform_.menus.back()[2].visible);

    ASSERT_TRUE(platform_.pumpUntil([&] { return launcher.running(); }));
    EXPECT_EQ(launcher.url(), "http://kavolin.local:8790");
    const Menu& m = platform_.menus.back();
    EXPECT_EQ(m[0].title, "Kavolin Media Server · läuft");
    EXPECT_EQ(m[1].kind, MenuItem::Kind::Address);
    // The address item shows host and port without the scheme.
    EXPECT_EQ(m[1].title, "kavolin.local:8790");
    EXPECT_TRUE(m[1].visible);
    EXPECT_EQ(m[2].title, "Im Heimnetz immer unter dieser Adresse");
    EXPECT_TRUE(m[2].visible);

    launcher.copyURL();
    EXPECT_EQ(platform_.clipboard, "http://kavolin.local:8790");
    launcher.openWeb();
    EXPECT_EQ(platform_.opened, std::vector<std::string>{"http://kavolin.local:8790"});
}

TEST_F(LauncherTest, ReadyLineSplitAcrossOutputChunks) {
    // The ready line arrives in two chunks 0.3 s apart, so the reader must join them across output
    // events.
    platform_.program = script("kavolind",
                               "printf 'KVL_REA'\nsleep 0.3\nprintf 'DY http://kavolin.local\\n'\nexec sleep 30\n");
    // The short grace bounds the destructor's wait for the sleeping child.
    Launcher launcher(platform_, {.stopGrace = 2s});
    launcher.applicationDidFinishLaunching();
    ASSERT_TRUE(platform_.pumpUntil([&] { return launcher.running(); })) << "split ready line not recognised";
    EXPECT_EQ(launcher.url(), "http://kavolin.local");
}

TEST_F(LauncherTest, ServerThatNeverBecomesReady) {
    // Output without a ready line leaves the launcher starting, with no address.
    platform_.program = script("kavolind", "echo 'Datenordner wird geprüft'\nexec sleep 30\n");
    Launcher launcher(platform_, {.stopGrace = 2s});
    launcher.applicationDidFinishLaunching();
    platform_.pumpFor(500ms);
    EXPECT_FALSE(launcher.running());
    EXPECT_EQ(launcher.url(), std::nullopt);
    EXPECT_EQ(platform_.firstTitle(), "Kavolin Media Server · startet …");
    launcher.copyURL();  // before the first ready line: nothing is copied or opened
    launcher.openWeb();
    EXPECT_EQ(platform_.clipboard, std::nullopt);
    EXPECT_TRUE(platform_.opened.empty());
}

TEST_F(LauncherTest, CrashShowsStartingKeepsTheAddressAndDoesNotRestartByItself) {
    // After its ready line the script kills itself with SIGSEGV.
    platform_.program = script("kavolind", "echo 'KVL_READY http://kavolin.local:8790'\nsleep 0.3\nkill -SEGV $$\n");
    Launcher launcher(platform_);
    launcher.applicationDidFinishLaunching();
    ASSERT_TRUE(platform_.pumpUntil([&] { return launcher.running(); }));
    ASSERT_TRUE(platform_.pumpUntil([&] { return !launcher.running(); }));
    EXPECT_EQ(platform_.firstTitle(), "Kavolin Media Server · startet …");
    EXPECT_EQ(platform_.menus.back()[1].title, "kavolin.local:8790");
    platform_.pumpFor(300ms);
    // Still one start after 300 ms: a crash brings the menu back to starting but never restarts
    // the server.
    EXPECT_EQ(platform_.started, 1);

    launcher.copyURL();  // the last address is still offered
    EXPECT_EQ(platform_.clipboard, "http://kavolin.local:8790");
}

TEST_F(LauncherTest, ChildThatExitsAtOnceAndRestartStartsANewOneDirectly) {
    // The child exits at once with status 3.
    platform_.program = script("kavolind", "exit 3\n");
    Launcher launcher(platform_);
    launcher.applicationDidFinishLaunching();
    // Waits until the script has at least run and logged its start.
    ASSERT_TRUE(waitForLog(1));
    platform_.pumpFor(300ms);
    EXPECT_FALSE(launcher.running());
    EXPECT_EQ(platform_.started, 1);

    launcher.restart();  // nothing runs: a new process at once
    // restart started the new process synchronously, without pumping, and no restart is left
    // pending.
    EXPECT_EQ(platform_.started, 2);
    EXPECT_FALSE(launcher.restarting());
    ASSERT_TRUE(waitForLog(2));
}

TEST_F(LauncherTest, RestartWaitsForTheOldServerToEndThenStartsExactlyOne) {
    // The old server takes a while to stop its recordings.
    platform_.program = serve("kavolind", "KVL_READY http://kavolin.local:8790", "sleep 0.5; ");
    Launcher launcher(platform_);
    launcher.applicationDidFinishLaunching();
    ASSERT_TRUE(platform_.pumpUntil([&] { return launcher.running(); }));

    launcher.restart();
    EXPECT_TRUE(launcher.restarting());
    EXPECT_FALSE(launcher.running());
    EXPECT_EQ(platform_.firstTitle(), "Kavolin Media Server · startet …");
    EXPECT_EQ(platform_.menus.back()[1].title, "kavolin.local:8790");
    launcher.restart();  // pressed again while the old one is still ending
    // The second press sets restarting again and calls terminate again but starts nothing, so only
    // one process has started.
    EXPECT_EQ(platform_.started, 1);

    // The old server's end event starts the new one, which then announces itself.
    ASSERT_TRUE(platform_.pumpUntil([&] { return launcher.running(); }));
    EXPECT_FALSE(launcher.restarting());
    platform_.pumpFor(300ms);
    EXPECT_EQ(platform_.started, 2);
    auto lines = log();
    auto pids = startedPids();
    ASSERT_EQ(pids.size(), 2u);
    // The new server started only after the old one had stopped.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "stop " + std::to_string(pids[0]));
    EXPECT_EQ(lines[2], "start " + std::to_string(pids[1]));
}

TEST_F(LauncherTest, QuitEndsTheServerAndWaitsForIt) {
    platform_.program = serve("kavolind", "KVL_READY http://kavolin.local", "sleep 0.3; ");
    Launcher launcher(platform_);
    launcher.applicationDidFinishLaunching();
    ASSERT_TRUE(platform_.pumpUntil([&] { return launcher.running(); }));
    pid_t pid = startedPids().at(0);

    // quit waits synchronously, so the pid is gone as soon as it returns.
    launcher.quit();
    EXPECT_EQ(platform_.terminated, 1);
    EXPECT_TRUE(gone(pid));
    EXPECT_EQ(log().back(), "stop " + std::to_string(pid));  // it ended by its own SIGTERM handling

    // terminating_ is already set, so restart does nothing.
    launcher.restart();  // nothing starts once the launcher ends
    platform_.pumpFor(200ms);
    EXPECT_EQ(platform_.started, 1);
}

TEST_F(LauncherTest, QuitWhileRestartingStartsNoNewServer) {
    platform_.program = serve("kavolind", "KVL_READY http://kavolin.local", "sleep 0.3; ");
    Launcher launcher(platform_);
    launcher.applicationDidFinishLaunching();
    ASSERT_TRUE(platform_.pumpUntil([&] { return launcher.running(); }));
    launcher.restart();
    // Quitting before the old end arrives clears restarting_ and marks the end, so the late end
    // event starts nothing.
    launcher.quit();
    platform_.pumpFor(500ms);  // the old server's end arrives now
    EXPECT_EQ(platform_.started, 1);
    for (pid_t pid : startedPids()) EXPECT_TRUE(gone(pid));
}

TEST_F(LauncherTest, ServerThatIgnoresSigtermIsKilledAfterTheGrace) {
    // trap '' TERM ignores the termination signal, so only a kill after the grace ends the script.
    platform_.program = script("kavolind", "trap '' TERM\necho 'KVL_READY http://kavolin.local'\nwhile :; do sleep 0.05; done\n");
    pid_t pid;
    {
        Launcher launcher(platform_, {.stopGrace = 300ms});
        launcher.applicationDidFinishLaunching();
        ASSERT_TRUE(platform_.pumpUntil([&] { return launcher.running(); }));
        pid = startedPids().at(0);
        auto t0 = std::chrono::steady_clock::now();
        launcher.applicationWillTerminate();
        // The wait lasted at least the 300 ms grace before the kill.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
    }
    EXPECT_TRUE(gone(pid));
}

TEST_F(LauncherTest, DestroyingTheLauncherEndsTheServer) {
    platform_.program = serve("kavolind", "KVL_READY http://kavolin.local");
    pid_t pid;
    {
        Launcher launcher(platform_);
        launcher.applicationDidFinishLaunching();
        // The destructor runs before any ready line is pumped and must still end the child.
        ASSERT_TRUE(waitForLog(1));
        pid = startedPids().at(0);
    }
    EXPECT_TRUE(gone(pid));
    platform_.pumpFor(100ms);  // events posted by the ended process find no launcher
}

TEST_F(LauncherTest, MissingServerProgramStartsNothing) {
    // program stays empty, so serverProgram yields nothing.
    Launcher launcher(platform_);
    launcher.applicationDidFinishLaunching();
    EXPECT_EQ(platform_.started, 0);
    EXPECT_EQ(platform_.firstTitle(), "Kavolin Media Server · startet …");
    launcher.restart();
    EXPECT_EQ(platform_.started, 0);
}

TEST_F(LauncherTest, ProgramThatCannotBeExecuted) {
    fs::path p = dir_ / "kavolind";
    test::writeFile(p, "not a program");
    // Mode 0644 makes the file not executable, so startProcess returns no process.
    chmod(p.c_str(), 0644);
    platform_.program = p;
    Launcher launcher(platform_);
    launcher.applicationDidFinishLaunching();
    EXPECT_EQ(platform_.started, 0);
    EXPECT_FALSE(launcher.running());
    EXPECT_EQ(platform_.firstTitle(), "Kavolin Media Server · startet …");
}

TEST_F(LauncherTest, RestartedImageAnnouncesItselfAgain) {
    platform_.program = script("kavolind",
                               "echo 'KVL_READY http://kavolin.local:8790'\nsleep 0.2\n"
                               "echo 'KVL_READY http://kavolin.local'\nexec sleep 30\n");
    Launcher launcher(platform_, {.stopGrace = 2s});
    launcher.applicationDidFinishLaunching();
    ASSERT_TRUE(platform_.pumpUntil([&] { return launcher.url() == "http://kavolin.local"; }));
    EXPECT_TRUE(launcher.running());
    EXPECT_EQ(platform_.menus.back()[1].title, "kavolin.local");
}

TEST_F(LauncherTest, OpenWebOnlyForAWebAddress) {
    // An address without a scheme is copied but, per the checks below, not opened.
    platform_.program = serve("kavolind", "KVL_READY kavolin.local:8790");
    Launcher launcher(platform_);
    launcher.applicationDidFinishLaunching();
    ASSERT_TRUE(platform_.pumpUntil([&] { return launcher.running(); }));
    launcher.openWeb();
    EXPECT_TRUE(platform_.opened.empty());
    launcher.copyURL();
    EXPECT_EQ(platform_.clipboard, "kavolin.local:8790");
}

TEST_F(LauncherTest, ToggleLoginItemShowsTheActualStatus) {
    Launcher launcher(platform_);
    launcher.applicationDidFinishLaunching();
    // Item 6 is the login item; no program is set, so no server runs in this test.
    auto loginItem = [&] { return platform_.menus.back()[6]; };
    EXPECT_EQ(loginItem().title, "Beim Anmelden starten");
    EXPECT_FALSE(loginItem().checked);

    launcher.perform(Action::ToggleLogin);
    EXPECT_TRUE(platform_.login);
    EXPECT_TRUE(loginItem().checked);
    launcher.perform(Action::ToggleLogin);
    EXPECT_FALSE(platform_.login);
    EXPECT_FALSE(loginItem().checked);

    platform_.loginRefused = true;
    launcher.perform(Action::ToggleLogin);
    // With changes refused, the checkmark follows the unchanged setting and stays off.
    EXPECT_FALSE(loginItem().checked);
}

}  // namespace
}  // namespace kvl::launcher
