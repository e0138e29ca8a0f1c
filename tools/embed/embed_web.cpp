// Build tool: writes a C++ source that carries the given web files as a
// table sorted by path (see server/http/webfiles.h).
//
//   embed_web <out.cpp> <served path>=<source file>...
//
// A served path named more than once is the sources joined in the order given,
// each ending with a line feed (how the application script is made from its
// parts).
//
// Bytes are written as string literals: printable characters as they are,
// everything else as three-digit octal escapes, which compiles much faster
// than a list of integers.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "http/mime_types.h"

namespace {

std::string literal(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8 + 16);
    out += '"';
    size_t lineStart = out.size();
    for (unsigned char c : bytes) {
        if (out.size() - lineStart > 120) {
            out += "\"\n    \"";
            lineStart = out.size();
        }
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += char(c);
        } else {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\%03o", c);
            out += esc;
        }
    }
    out += '"';
    return out;
}

// A path as a plain C++ string literal.
std::string quoted(std::string_view s) { return literal(s); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: embed_web <out.cpp> <served path>=<source file>...\n";
        return 2;
    }
    std::string outPath = argv[1];
    // Served path -> its bytes; std::map keeps the table sorted by path.
    std::map<std::string, std::string> files;
    for (int i = 2; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto eq = arg.find('=');
        if (eq == std::string_view::npos || eq == 0 || eq + 1 == arg.size()) {
            std::cerr << "embed_web: expected <served path>=<source file>, got " << arg << "\n";
            return 2;
        }
        std::string served(arg.substr(0, eq));
        std::string source(arg.substr(eq + 1));
        std::ifstream in(source, std::ios::binary);
        if (!in) {
            std::cerr << "embed_web: cannot read " << source << "\n";
            return 1;
        }
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto [it, fresh] = files.try_emplace(served);
        if (!fresh && !it->second.empty() && it->second.back() != '\n') it->second += '\n';
        it->second += bytes;
    }

    std::ostringstream src;
    src << "// Generated from the web folder by tools/embed; not to be edited.\n"
        << "#include \"http/webfiles.h\"\n\nnamespace kvl {\n\nnamespace {\n\n";
    size_t n = 0;
    for (const auto& [path, bytes] : files) {
        src << "const char kFile" << n++ << "[] =\n    " << literal(bytes) << ";\n\n";
    }
    if (!files.empty()) {
        src << "constexpr WebFile kFiles[] = {\n";
        n = 0;
        for (const auto& [path, bytes] : files) {
            src << "    {" << quoted(path) << ", {kFile" << n++ << ", " << bytes.size() << "}, "
                << quoted(kvl::mimeTypeByExtension(path)) << "},\n";
        }
        src << "};\n\n}  // namespace\n\nstd::span<const WebFile> webFiles() { return kFiles; }\n";
    } else {
        src << "}  // namespace\n\nstd::span<const WebFile> webFiles() { return {}; }\n";
    }
    src << "\n}  // namespace kvl\n";

    std::string tmp = outPath + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << src.str();
        if (!out) {
            std::cerr << "embed_web: cannot write " << tmp << "\n";
            return 1;
        }
    }
    if (std::rename(tmp.c_str(), outPath.c_str()) != 0) {
        std::cerr << "embed_web: cannot write " << outPath << "\n";
        return 1;
    }
    return 0;
}
