#pragma once
// The server announces itself with one line on its standard output:
// "KVL_READY " followed by the address of its web interface.

#include <string>
#include <string_view>
#include <vector>

namespace kvl::launcher {

inline constexpr std::string_view kReadyPrefix = "KVL_READY ";

// Cuts the server's output into lines and picks out the ready lines. Output
// arrives in chunks that need not end at a line boundary (a pipe hands over
// what is there), so an unfinished line waits for the rest of it: a ready line
// split across chunks still counts, and so does a character split across them.
// A line longer than kMaxLine is dropped whole, which keeps memory bounded
// whatever the child writes. Not thread-safe; one reader per child process.
class ReadyLineReader {
public:
    static constexpr size_t kMaxLine = 4096;

    // Answers the addresses of the ready lines that `chunk` completes, in order.
    std::vector<std::string> feed(std::string_view chunk);
    // End of the output: a last line without its line feed counts as well.
    std::vector<std::string> finish();

private:
    void takeLine(std::string_view line, std::vector<std::string>& out);

    std::string partial_;     // the unfinished line so far
    bool overlong_ = false;   // the unfinished line passed kMaxLine and is dropped
};

// The address of a ready line (prefix removed, spaces and tabs trimmed), or ""
// when the line is no ready line, is not UTF-8 or names no address.
std::string readyAddress(std::string_view line);

bool isValidUtf8(std::string_view s);

// True for an absolute http or https address with a host and no spaces or
// control characters: what may be handed to the browser.
bool isWebAddress(std::string_view url);

}  // namespace kvl::launcher
