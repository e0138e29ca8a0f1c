/*
 * Parses the server's command line into a CommandLine holding the data directory and port, writing
 * flag-style usage text and error messages to the given stream. parseCommandLine walks the
 * arguments after the program name. It accepts -name or --name, with the value either after = or
 * in the next argument, and returns the filled CommandLine or an exit code: 0 after help, 2 after
 * any error. parseIntFlag supplies the integer rules for -port, and printUsage lists both flags
 * with their defaults.
 */
#include "lifecycle.h"

#include <cctype>
#include <optional>
#include <ostream>

#include "platform.h"

namespace kvl {
namespace fs = std::filesystem;

namespace {

// One row of the usage text. quoted chooses whether the default is shown in double quotes, as for
// strings, or bare, as for numbers.
struct FlagDef {
    const char* name;
    const char* type;
    const char* help;
    std::string def;  // default as shown
    bool quoted;
};

void printUsage(std::ostream& err, const std::string& prog, const std::vector<FlagDef>& flags) {
    err << "Usage of " << prog << ":\n";
    for (const auto& f : flags) {
        err << "  -" << f.name << " " << f.type << "\n    \t" << f.help;
        if (f.quoted) err << " (default \"" << f.def << "\")";
        else err << " (default " << f.def << ")";
        err << "\n";
    }
}

// Reads an integer the way the option parser of the reference tooling does:
// optional sign, 0x/0o/0b prefixes, a leading 0 for octal, underscores between digits.
std::optional<int64_t> parseIntFlag(std::string s) {
    if (s.empty()) return std::nullopt;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') { neg = s[0] == '-'; s = s.substr(1); }
    int base = 10;
    bool prefixed = false;
    // A leading 0 followed by more text chooses a base: 0x, 0o, 0b, or a bare 0 for octal, so 010
    // is 8. A lone 0 stays decimal.
    if (s.size() > 1 && s[0] == '0') {
        char c = char(std::tolower(s[1]));
        if (c == 'x') { base = 16; s = s.substr(2); prefixed = true; }
        else if (c == 'o') { base = 8; s = s.substr(2); prefixed = true; }
        else if (c == 'b') { base = 2; s = s.substr(2); prefixed = true; }
        else { base = 8; s = s.substr(1); prefixed = true; }
    }
    // If nothing is left after the prefix, only base 8 continues, and it yields 0.
    if (s.empty() && !(prefixed && base == 8)) return std::nullopt;
    // A 128-bit accumulator lets the overflow check compare against 2^63, the magnitude of
    // INT64_MIN, before narrowing.
    __int128 v = 0;
    bool lastUnderscore = prefixed;  // an underscore may follow a prefix
    bool any = false;
    for (char c : s) {
        if (c == '_') {
            // Doubled underscores fail only once a digit has been seen.
            if (lastUnderscore && any) return std::nullopt;
            lastUnderscore = true;
            continue;
        }
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
        else return std::nullopt;
        if (d >= base) return std::nullopt;
        v = v * base + d;
        // Capping the magnitude at 2^63 lets -9223372036854775808 through, while
        // 9223372036854775808 fails in the later range check.
        if (v > (__int128(1) << 63)) return std::nullopt;
        lastUnderscore = false;
        any = true;
    }
    if (!s.empty() && s.back() == '_') return std::nullopt;
    if (neg) v = -v;
    if (v > INT64_MAX || v < INT64_MIN) return std::nullopt;
    return int64_t(v);
}

}  // namespace

std::variant<CommandLine, int> parseCommandLine(const std::vector<std::string>& args, std::ostream& err) {
    CommandLine cl;
    cl.dataDir = defaultDataDir();
    std::string prog = args.empty() ? "kavolind" : args[0];
    // Defaults for the usage text are captured before parsing, so -h prints them even if -data
    // came earlier.
    std::vector<FlagDef> flags = {
        {"data", "string", "Datenordner", cl.dataDir.string(), true},
        {"port", "int", "Port der Weboberfläche", std::to_string(kDefaultPort), false},
    };
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A lone - or anything not starting with - stops option parsing, and the remaining
        // arguments are ignored.
        if (a.size() < 2 || a[0] != '-') break;  // first non-option ends the options
        size_t dashes = 1;
        if (a[1] == '-') {
            dashes = 2;
            if (a.size() == 2) break;  // "--" ends the options
        }
        std::string name = a.substr(dashes);
        // Names such as ---x or -=x are rejected as bad syntax.
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            err << "bad flag syntax: " << a << "\n";
            printUsage(err, prog, flags);
            return 2;
        }
        std::optional<std::string> value;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        // h and help are recognised only after any =value has been split off, and they print the
        // usage with exit code 0.
        if (name != "data" && name != "port") {
            if (name == "h" || name == "help") {
                printUsage(err, prog, flags);
                return 0;
            }
            err << "flag provided but not defined: -" << name << "\n";
            printUsage(err, prog, flags);
            return 2;
        }
        if (!value) {
            if (i + 1 >= args.size()) {
                err << "flag needs an argument: -" << name << "\n";
                printUsage(err, prog, flags);
                return 2;
            }
            // The next argument becomes the value even if it starts with -.
            value = args[++i];
        }
        if (name == "data") {
            cl.dataDir = *value;
        } else {
            auto v = parseIntFlag(*value);
            // Any value in int32 range is accepted, in any base parseIntFlag reads. For example,
            // 0x1F90 gives 8080.
            if (!v || *v < INT32_MIN || *v > INT32_MAX) {
                err << "invalid value \"" << *value << "\" for flag -port: parse error\n";
                printUsage(err, prog, flags);
                return 2;
            }
            cl.port = int(*v);
        }
    }
    return cl;
}

}  // namespace kvl
