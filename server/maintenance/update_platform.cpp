/*
 * Carries out the system side of installing an update: unpacking the downloaded ZIP, building and
 * starting the shell script that swaps the application bundle, and signalling the launcher.
 * swapScript turns a SwapPlan into sh text, passing every path and relaunch argument through
 * shellQuote. startDetachedShell forks twice so that this script runs in its own session after the
 * server exits. On macOS unpacking goes through ditto and xattr removes the quarantine attribute;
 * elsewhere unpackZip extracts with libarchive and the quarantine step does nothing. The script
 * polls the server and launcher pids and moves bundles only once they are gone or 60 seconds have
 * passed.
 */
#include "maintenance/update_platform.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/platform.h"
#include "core/text.h"

namespace kvl::maintenance {
namespace fs = std::filesystem;

// Wraps s in single quotes, inside which sh takes every character literally. An embedded quote
// becomes '\'' (close, escaped quote, reopen), so it's turns into 'it'\''s'. An empty s yields '',
// which is still one word.
std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}

std::string swapScript(const SwapPlan& plan) {
    const std::string bundle = shellQuote(plan.bundle.string());
    // The old bundle is parked beside the installed one under the suffix .alt, so the rollback
    // only has to rename it back.
    const std::string old = shellQuote(plan.bundle.string() + ".alt");
    const std::string fresh = shellQuote(plan.newBundle.string());
    // alive is a shell condition that succeeds while the process exists; kill -0 sends no signal
    // and only tests the pid. Its error output is discarded so a vanished pid prints nothing.
    std::string alive = fmt::format("kill -0 {} 2>/dev/null", plan.server);
    // Launcher pids 0 and 1 are skipped, so with no launcher, or with init as parent, only the
    // server is waited for. Otherwise the loop keeps waiting while either process lives.
    if (plan.launcher > 1) alive = fmt::format("kill -0 {} 2>/dev/null || {}", plan.launcher, alive);
    std::string s;
    s += "i=0\n";
    // Polls once a second for at most 60 rounds, so the swap goes ahead after roughly a minute
    // even if a process never ends.
    s += "while [ $i -lt 60 ]; do\n";
    s += "  if ! { " + alive + "; }; then break; fi\n";
    s += "  sleep 1\n";
    s += "  i=$((i+1))\n";
    s += "done\n";
    // Without its new bundle the old one goes back: never leave no app.
    s += "if mv " + bundle + " " + old + "; then\n";
    // The parked copy is deleted only after the new bundle is in place. If the first mv fails,
    // nothing is moved at all.
    s += "  if mv " + fresh + " " + bundle + "; then rm -rf " + old + "; else mv " + old + " " + bundle + "; fi\n";
    s += "fi\n";
    // Each relaunch argument is quoted on its own and joined by spaces, so a path with spaces
    // stays one word. An empty relaunch adds no line.
    if (!plan.relaunch.empty()) {
        std::string cmd;
        for (const auto& a : plan.relaunch) {
            if (!cmd.empty()) cmd += ' ';
            cmd += shellQuote(a);
        }
        s += cmd + "\n";
    }
    // The temporary folder is removed last, after the relaunch line, whether or not the swap
    // succeeded.
    s += "rm -rf " + shellQuote(plan.tempDir.string()) + "\n";
    return s;
}

namespace {

// Deleters that let unique_ptr free the libarchive handles on every early return in unpackZip.
struct ArchiveReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};

// A relative name without ".." parts.
bool insideFolder(std::string_view name) {
    // An empty name or one starting with / fails. A name like a/../b also fails, because any ..
    // component is refused even when it would stay inside.
    if (name.empty() || name.front() == '/') return false;
    for (const auto& part : fs::path(name)) {
        if (part == "..") return false;
    }
    return true;
}

// Falls back to a fixed message when libarchive has no error text for the handle.
std::string archiveError(archive* a) {
    const char* e = archive_error_string(a);
    return e ? std::string(trimSpace(e)) : std::string("unbekannter Fehler");
}

}  // namespace

// Streams every ZIP entry into dest. Each header is checked and rewritten to an absolute path
// under dest, then its data blocks are copied at their offsets. Any result below ARCHIVE_WARN
// stops the loop and returns that handle's message; warnings are let through. Entries written
// before a failure stay on disk.
std::expected<void, std::string> unpackZip(const fs::path& archivePath, const fs::path& dest) {
    // dest is created with owner-only permissions before anything is read.
    if (auto made = makeFolders(dest, 0700); !made) return std::unexpected(made.error());
    std::unique_ptr<archive, ArchiveReadFree> in(archive_read_new());
    archive_read_support_format_zip(in.get());
    // Reads in blocks of 1 << 16 = 65536 bytes.
    if (archive_read_open_filename(in.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK)
        return std::unexpected(archiveError(in.get()));
    std::unique_ptr<archive, ArchiveWriteFree> out(archive_write_disk_new());
    // Besides restoring permissions and times, the secure flags make libarchive refuse .. in paths
    // and refuse writing through symlinks already on disk.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    archive_write_disk_set_standard_lookup(out.get());
    for (;;) {
        archive_entry* e = nullptr;
        int r = archive_read_next_header(in.get(), &e);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return std::unexpected(archiveError(in.get()));
        // Names are placed below dest, so libarchive sees absolute paths
        // and its own absolute-path guard cannot serve; the names are
        // checked here instead.
        const char* name = archive_entry_pathname(e);
        if (!name || !*name) return std::unexpected("Eintrag ohne Namen");
        if (!insideFolder(name)) return std::unexpected(std::string("Eintrag außerhalb des Ordners: ") + name);
        // Example: with dest /t/neu, the entry X.app/a becomes /t/neu/X.app/a.
        archive_entry_set_pathname(e, (dest / name).c_str());
        // A hard link names another entry of the archive, also below dest.
        if (const char* link = archive_entry_hardlink(e)) {
            if (!insideFolder(link)) return std::unexpected(std::string("Eintrag außerhalb des Ordners: ") + link);
            archive_entry_set_hardlink(e, (dest / link).c_str());
        }
        if (archive_write_header(out.get(), e) < ARCHIVE_WARN) return std::unexpected(archiveError(out.get()));
        const void* buf = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        for (;;) {
            // The reader reports each block's offset and the writer gets the same offset, so gaps
            // between blocks land at the right place.
            r = archive_read_data_block(in.get(), &buf, &size, &offset);
            if (r == ARCHIVE_EOF) break;
            if (r < ARCHIVE_WARN) return std::unexpected(archiveError(in.get()));
            if (archive_write_data_block(out.get(), buf, size, offset) < ARCHIVE_WARN)
                return std::unexpected(archiveError(out.get()));
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return std::unexpected(archiveError(out.get()));
    }
    // Close finishes the disk writer; a result other than ARCHIVE_OK here still fails the unpack.
    if (archive_write_close(out.get()) != ARCHIVE_OK) return std::unexpected(archiveError(out.get()));
    return {};
}

// Returns once the intermediate child has exited. Success only means the grandchild was forked,
// not that the script ran.
std::expected<void, std::string> startDetachedShell(const std::string& script) {
    // Two forks: the script's parent ends at once, so the script belongs to
    // init, in a session of its own, and leaves no zombie behind here.
    pid_t first = ::fork();
    if (first < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (first == 0) {
        ::setsid();
        pid_t second = ::fork();
        // The intermediate child exits with 1 if the second fork failed, so the parent's status
        // check reports that failure.
        if (second != 0) ::_exit(second < 0 ? 1 : 0);
        // The forked child inherits the server's signal mask. Clearing the mask and resetting
        // SIGPIPE to its default lets sh and its commands react to signals normally.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        // Standard input and output point to /dev/null, so the script does not read or write the
        // server's streams.
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        // The server's sockets and files must not stay open in the script.
        for (int fd = 3, n = int(::sysconf(_SC_OPEN_MAX)); fd < n && fd < 65536; ++fd) ::close(fd);
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    // Retries waitpid when a signal interrupts it.
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {}
    // Any end other than exit status 0, including death by a signal, counts as failure to start.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected("Das Skript ließ sich nicht starten");
    return {};
}

std::expected<void, std::string> SystemUpdatePlatform::unpack(const fs::path& archive, const fs::path& dest) {
#if defined(__APPLE__)
    // Through sh only to see ditto's error output as well.
    auto r = runCommand({"/bin/sh", "-c", "exec /usr/bin/ditto -x -k \"$0\" \"$1\" 2>&1", archive.string(), dest.string()},
                        300000);
    if (!r) return std::unexpected(r.error());
    // ditto's error output was merged into out, so its trimmed text becomes the error.
    if (r->status != 0) return std::unexpected(std::string(trimSpace(r->out)));
    return {};
#else
    return unpackZip(archive, dest);
#endif
}

// The result of xattr is ignored, so a failure leaves the attribute in place.
void SystemUpdatePlatform::clearQuarantine([[maybe_unused]] const fs::path& bundle) {
#if defined(__APPLE__)
    (void)runCommand({"/usr/bin/xattr", "-dr", "com.apple.quarantine", bundle.string()}, 60000);
#endif
}

std::expected<void, std::string> SystemUpdatePlatform::startSwap(const SwapPlan& plan) {
    return startDetachedShell(swapScript(plan));
}

std::vector<std::string> SystemUpdatePlatform::relaunchCommand([[maybe_unused]] const fs::path& bundle) {
#if defined(__APPLE__)
    return {"open", bundle.string()};
#else
    // Off macOS an empty command is returned, so the swap script relaunches nothing.
    return {};
#endif
}

void SystemUpdatePlatform::endLauncher() {
    pid_t parent = ::getppid();
    // Parent pid 1 means init has adopted this process, so no launcher gets a signal.
    if (parent > 1) ::kill(parent, SIGTERM);
}

}  // namespace kvl::maintenance
