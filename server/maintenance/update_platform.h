#pragma once
// The system's part of installing an update. On macOS: `ditto` unpacks the
// archive keeping bundle metadata, `xattr` drops the download quarantine,
// and the swap script ends with `open`, which starts the application again.
// On Linux the archive is unpacked with libarchive, and quarantine and
// relaunch have no counterpart.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kvl::maintenance {

// What the detached script does once the server and its launcher are gone.
struct SwapPlan {
    pid_t server = 0;
    pid_t launcher = 0;  // 0: none to wait for (the parent is init)
    std::filesystem::path bundle;     // the installed bundle, replaced
    std::filesystem::path newBundle;  // the unpacked one
    std::filesystem::path tempDir;    // removed at the end
    std::vector<std::string> relaunch;  // command that starts the app again; empty = none
};

// The script text: waits up to 60 s for both processes to end, moves the
// bundle aside, moves the new one in (and the old one back should that
// fail), removes the old one, relaunches, removes the temporary folder.
// Every path is quoted for the shell.
std::string swapScript(const SwapPlan& plan);

// Quotes `s` as one word for /bin/sh.
std::string shellQuote(const std::string& s);

class UpdatePlatform {
public:
    virtual ~UpdatePlatform() = default;
    // Unpacks the ZIP `archive` into `dest` (created). The error is the
    // tool's or library's trimmed message.
    virtual std::expected<void, std::string> unpack(const std::filesystem::path& archive,
                                                    const std::filesystem::path& dest) = 0;
    // Drops the download quarantine of the new bundle; failures do not matter.
    virtual void clearQuarantine(const std::filesystem::path& bundle) = 0;
    // Starts /bin/sh with the swap script as leader of a new session, so it
    // outlives the server.
    virtual std::expected<void, std::string> startSwap(const SwapPlan& plan) = 0;
    // The command that starts the application of `bundle` again.
    virtual std::vector<std::string> relaunchCommand(const std::filesystem::path& bundle) = 0;
    // Sends the termination signal to the launcher (the parent process when
    // it is not init).
    virtual void endLauncher() = 0;
};

// The platform this program was built for.
class SystemUpdatePlatform : public UpdatePlatform {
public:
    std::expected<void, std::string> unpack(const std::filesystem::path& archive,
                                            const std::filesystem::path& dest) override;
    void clearQuarantine(const std::filesystem::path& bundle) override;
    std::expected<void, std::string> startSwap(const SwapPlan& plan) override;
    std::vector<std::string> relaunchCommand(const std::filesystem::path& bundle) override;
    void endLauncher() override;
};

// Unpacks a ZIP with libarchive, refusing absolute paths, ".." and links
// that lead out of `dest`.
std::expected<void, std::string> unpackZip(const std::filesystem::path& archive, const std::filesystem::path& dest);

// Starts `/bin/sh -c script` in a new session, detached from this process.
std::expected<void, std::string> startDetachedShell(const std::string& script);

}  // namespace kvl::maintenance
