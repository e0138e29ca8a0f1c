#pragma once
// What the launcher needs from the system it runs on. One implementation per
// front-end (GTK with a StatusNotifierItem on Linux, AppKit on macOS) and a
// fake one in the tests; the launcher's logic sees nothing else.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/menu.h"

namespace kvl::launcher {

// One started server process. Owned by the launcher on the main thread.
class ServerProcess {
public:
    virtual ~ServerProcess() = default;
    // The process has not ended yet.
    virtual bool isRunning() const = 0;
    // Sends the termination signal; no effect once the process has ended.
    virtual void terminate() = 0;
    // Sends the termination signal and waits until the process has ended; after
    // `grace` it is killed. Answers once it has ended.
    virtual void terminateAndWait(std::chrono::milliseconds grace) = 0;
};

// Called on threads of the platform. `output` hands over each chunk of the
// child's standard output as it arrives and an empty chunk at its end;
// `ended` is called once when the process has ended. Output reported after
// `ended` is dropped by the launcher, so a platform hands over what it can
// before (the Linux one drains the pipe first).
struct ProcessEvents {
    std::function<void(std::string chunk)> output;
    std::function<void()> ended;
};

class Platform {
public:
    virtual ~Platform() = default;

    // Creates the menu-bar item with our icon and `toolTip`.
    virtual void createStatusItem(std::string_view toolTip) = 0;
    // Shows `menu` as the item's menu, in place of the one before.
    virtual void setMenu(const Menu& menu) = 0;

    // The server program that lies beside the launcher, if it is there.
    virtual std::optional<std::filesystem::path> serverProgram() = 0;
    // Starts `program` without arguments: standard output to `events`,
    // standard error to the null device, standard input inherited. Answers
    // nullptr when it could not be started.
    virtual std::unique_ptr<ServerProcess> startProcess(const std::filesystem::path& program, ProcessEvents events) = 0;

    // Runs `fn` on the main thread later; callable from any thread.
    virtual void runOnMainThread(std::function<void()> fn) = 0;

    virtual void openAddress(const std::string& url) = 0;
    virtual void copyText(const std::string& text) = 0;

    // Whether the launcher starts when the user logs in.
    virtual bool loginItemEnabled() = 0;
    // Errors are dropped: the menu shows the actual status afterwards.
    virtual void setLoginItemEnabled(bool enabled) = 0;

    // Ends the application's main loop.
    virtual void terminateApp() = 0;
};

}  // namespace kvl::launcher
