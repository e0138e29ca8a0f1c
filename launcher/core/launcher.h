#pragma once
// The launcher's logic apart from any toolkit: it starts the server program,
// learns its address from the ready line, keeps the menu in step with the
// server's state, and runs the menu's actions. Everything here runs on the
// main thread; the child's events reach it through Platform::runOnMainThread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/menu.h"
#include "core/platform.h"
#include "core/ready_line.h"

namespace kvl::launcher {

class Launcher {
public:
    struct Options {
        // How long ending the launcher waits for the server to stop its
        // recordings before it kills it, so that no server outlives the launcher.
        std::chrono::milliseconds stopGrace{20000};
    };

    // `platform` must outlive the launcher.
    explicit Launcher(Platform& platform) : Launcher(platform, Options{}) {}
    Launcher(Platform& platform, Options options);
    // Ends a server that still runs, and waits for it.
    ~Launcher();
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    // Creates the menu-bar item, starts the server and draws the menu.
    void applicationDidFinishLaunching();
    // The application is ending (menu, signal, end of the session): the server
    // gets the termination signal and is waited for, so its running recordings
    // are kept to resume. Nothing starts after this.
    void applicationWillTerminate();

    void perform(Action action);
    void openWeb();
    void copyURL();
    void toggleLogin();
    void restart();
    void quit();

    bool running() const { return running_; }
    bool restarting() const { return restarting_; }
    const std::optional<std::string>& url() const { return url_; }
    Menu menu() const;

private:
    void startServer();
    void rebuildMenu();
    void stopServer();
    void onOutput(uint64_t generation, const std::string& chunk);
    void onEnded(uint64_t generation);
    void announce(const std::string& address);

    Platform& platform_;
    const Options options_;
    // Posted work holds this weakly: work that arrives after the launcher is
    // gone finds it expired and does nothing.
    std::shared_ptr<Launcher*> self_;

    std::unique_ptr<ServerProcess> server_;
    uint64_t generation_ = 0;   // counts started processes; events of older ones are dropped
    bool serverEnded_ = true;   // the current process has reported its end
    ReadyLineReader reader_;    // output of the current process
    std::optional<std::string> url_;
    bool running_ = false;
    bool restarting_ = false;
    bool terminating_ = false;
};

}  // namespace kvl::launcher
