/*
 * Reads and writes the per-user autostart desktop entry on Linux. autostartFile finds its location
 * from the environment and autostartEnabled reads an existing entry. enableAutostart writes a
 * fresh entry built by autostartEntry, whose Exec value execArgument quotes and escapes, and
 * disableAutostart deletes the file. Failures come back as a message in std::expected.
 */
#include "linux/autostart.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace kvl::launcher {

namespace fs = std::filesystem;

namespace {

// Also drops a trailing carriage return, so lines ending in CRLF compare equal.
std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

fs::path autostartFile() {
    fs::path config;
    // A relative XDG_CONFIG_HOME is ignored in favour of HOME/.config; with neither usable the
    // empty path comes back, which enableAutostart refuses.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && fs::path(x).is_absolute()) {
        config = x;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        config = fs::path(home) / ".config";
    } else {
        return {};
    }
    return config / "autostart" / "kavolinbar.desktop";
}

// A missing or unreadable file counts as disabled; otherwise the entry is enabled unless its
// [Desktop Entry] section sets Hidden=true or X-GNOME-Autostart-enabled=false, and keys in other
// sections are ignored.
bool autostartEnabled(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return false;
    bool inEntry = false;
    std::string line;
    while (std::getline(in, line)) {
        std::string t = trim(line);
        if (t.starts_with('[')) {
            inEntry = t == "[Desktop Entry]";
            continue;
        }
        if (!inEntry) continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(std::string_view(t).substr(0, eq));
        std::string value = trim(std::string_view(t).substr(eq + 1));
        if (key == "Hidden" && value == "true") return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
    }
    return true;
}

std::string execArgument(std::string_view arg) {
    static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string quoted;
    if (arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos) {
        quoted.push_back('"');
        for (char c : arg) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
            quoted.push_back(c);
        }
        quoted.push_back('"');
    } else {
        quoted = arg;
    }
    // Field codes start with '%'; then the escapes of every string value.
    std::string out;
    // Applied after quoting, so "/a$b" becomes "/a\$b" in quotes and then "/a\\$b" in the file.
    for (char c : quoted) {
        switch (c) {
            case '%': out += "%%"; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string autostartEntry(const fs::path& executable) {
    std::ostringstream s;
    s << "[Desktop Entry]\n"
      << "Type=Application\n"
      << "Name=Kavolin Media Server\n"
      << "Exec=" << execArgument(executable.string()) << "\n"
      << "Terminal=false\n"
      << "X-GNOME-Autostart-enabled=true\n";
    return s.str();
}

std::expected<void, std::string> enableAutostart(const fs::path& file, const fs::path& executable) {
    if (file.empty() || executable.empty()) return std::unexpected("kein Pfad");
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    // Writing beside the target and renaming means the real path holds either the old entry or the
    // whole new one.
    fs::path tmp = file;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << autostartEntry(executable);
        out.close();
        if (!out) {
            std::string err = std::strerror(errno);
            fs::remove(tmp, ec);
            return std::unexpected(err);
        }
    }
    fs::rename(tmp, file, ec);
    if (ec) {
        std::string err = ec.message();
        fs::remove(tmp, ec);
        return std::unexpected(err);
    }
    return {};
}

std::expected<void, std::string> disableAutostart(const fs::path& file) {
    std::error_code ec;
    // A file that does not exist is no error here, so disabling twice succeeds.
    fs::remove(file, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

}  // namespace kvl::launcher
