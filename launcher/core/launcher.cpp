/*
 * Runs the server child process for the launcher and keeps the shown state in step with it.
 * startServer tags each process with a new generation and gives the platform callbacks that post
 * output and end events to the main thread through a weak handle, so events from an older process
 * or from after destruction are dropped. onOutput passes output to the ready-line reader, and each
 * address it yields becomes url_ and sets running_ through announce. onEnded clears running_ and,
 * if a restart is pending, only then starts the next process. stopServer sets terminating_ first,
 * which blocks every later start and announcement.
 */
#include "core/launcher.h"

#include <utility>

namespace kvl::launcher {

// self_ points back at this launcher; posted work keeps only weak_ptr copies of it.
Launcher::Launcher(Platform& platform, Options options)
    : platform_(platform), options_(options), self_(std::make_shared<Launcher*>(this)) {}

// stopServer waits for the child first; resetting self_ then expires every weak handle, so work
// still queued on the main thread does nothing.
Launcher::~Launcher() {
    stopServer();
    self_.reset();
}

void Launcher::applicationDidFinishLaunching() {
    platform_.createStatusItem(kToolTip);
    startServer();
    rebuildMenu();
}

void Launcher::applicationWillTerminate() { stopServer(); }

void Launcher::perform(Action action) {
    switch (action) {
        case Action::OpenWeb: openWeb(); break;
        case Action::CopyURL: copyURL(); break;
        case Action::ToggleLogin: toggleLogin(); break;
        case Action::Restart: restart(); break;
        case Action::Quit: quit(); break;
        case Action::NoAction: break;
    }
}

void Launcher::openWeb() {
    // Only an address that passes isWebAddress is opened; copyURL copies any announced address.
    if (url_ && isWebAddress(*url_)) platform_.openAddress(*url_);
}

void Launcher::copyURL() {
    if (url_) platform_.copyText(*url_);
}

void Launcher::toggleLogin() {
    // The menu is rebuilt from loginItemEnabled afterwards, so a change the platform refuses still
    // shows the real state.
    platform_.setLoginItemEnabled(!platform_.loginItemEnabled());
    rebuildMenu();
}

void Launcher::restart() {
    if (terminating_) return;
    // With no process, or one that has already exited, the new one starts at once.
    if (server_ && server_->isRunning()) {
        // The end of the old process starts the new one (onEnded), so two
        // servers never compete for the port.
        restarting_ = true;
        running_ = false;
        rebuildMenu();
        server_->terminate();
        return;
    }
    startServer();
    rebuildMenu();
}

void Launcher::quit() {
    stopServer();
    platform_.terminateApp();
}

Menu Launcher::menu() const {
    return buildMenu({.url = url_, .running = running_, .loginItemEnabled = platform_.loginItemEnabled()});
}

void Launcher::startServer() {
    if (terminating_) return;
    auto program = platform_.serverProgram();
    if (!program) return;

    // The new generation is committed only after a successful start; a failed start leaves
    // generation_ and server_ as they were.
    uint64_t generation = generation_ + 1;
    std::weak_ptr<Launcher*> weak = self_;
    Platform* platform = &platform_;
    ProcessEvents events{
        .output =
            [platform, weak, generation](std::string chunk) {
                // The callbacks may run off the main thread, so they only post; the chunk is moved
                // into the posted work.
                platform->runOnMainThread([weak, generation, chunk = std::move(chunk)] {
                    if (auto self = weak.lock()) (*self)->onOutput(generation, chunk);
                });
            },
        .ended =
            [platform, weak, generation] {
                platform->runOnMainThread([weak, generation] {
                    if (auto self = weak.lock()) (*self)->onEnded(generation);
                });
            },
    };
    auto process = platform_.startProcess(*program, std::move(events));
    if (!process) {
        running_ = false;
        return;
    }
    // The previous process has ended (or its end is still on its way, and is
    // dropped by its generation): the new one has not announced itself yet.
    generation_ = generation;
    server_ = std::move(process);
    serverEnded_ = false;
    // A fresh reader, so a partial line from the old process is never joined to the new one's
    // output.
    reader_ = ReadyLineReader{};
    running_ = false;
}

void Launcher::rebuildMenu() { platform_.setMenu(menu()); }

void Launcher::stopServer() {
    terminating_ = true;
    if (server_) {
        server_->terminateAndWait(options_.stopGrace);
        server_.reset();
    }
    // Marking the end drops any late output or end event of the current generation.
    serverEnded_ = true;
    running_ = false;
    restarting_ = false;
}

void Launcher::onOutput(uint64_t generation, const std::string& chunk) {
    if (generation != generation_ || serverEnded_) return;
    // An empty chunk is taken as the end of output and calls finish instead of feed.
    auto addresses = chunk.empty() ? reader_.finish() : reader_.feed(chunk);
    // Each yielded address is announced, so a later ready line replaces url_.
    for (auto& address : addresses) announce(address);
}

void Launcher::announce(const std::string& address) {
    // A process that was asked to end for a restart is not announced again.
    if (restarting_ || terminating_) return;
    url_ = address;
    running_ = true;
    rebuildMenu();
}

void Launcher::onEnded(uint64_t generation) {
    if (generation != generation_ || serverEnded_) return;
    serverEnded_ = true;
    running_ = false;
    rebuildMenu();
    // restarting_ is cleared before startServer, so a failed start does not leave a restart
    // pending.
    if (restarting_) {
        restarting_ = false;
        startServer();
    }
}

}  // namespace kvl::launcher
