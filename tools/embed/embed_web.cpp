// Build tool: writes a C++ source that carries the given web files as a
// table sorted by path (see server/http/webfiles.h).
//
//   embed_web <out.cpp> <web dir> <relative path>...
//
// Bytes are written as string literals: printable characters as they are,
// everything else as three-digit octal escapes, which compiles much faster
// than a list of integers.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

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
    if (argc < 3) {
        std::cerr << "usage: embed_web <out.cpp> <web dir> <relative path>...\n";
        return 2;
    }
    std::string outPath = argv[1];
    std::string dir = argv[2];
    std::vector<std::string> files(argv + 3, argv + argc);
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());

    std::ostringstream src;
    src << "// Generated from the web folder by tools/embed; not to be edited.\n"
        << "#include \"http/webfiles.h\"\n\nnamespace kvl {\n\nnamespace {\n\n";
    std::vector<size_t> sizes;
    for (size_t i = 0; i < files.size(); ++i) {
        std::ifstream in(dir + "/" + files[i], std::ios::binary);
        if (!in) {
            std::cerr << "embed_web: cannot read " << dir << "/" << files[i] << "\n";
            return 1;
        }
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        sizes.push_back(bytes.size());
        src << "const char kFile" << i << "[] =\n    " << literal(bytes) << ";\n\n";
    }
    if (!files.empty()) {
        src << "constexpr WebFile kFiles[] = {\n";
        for (size_t i = 0; i < files.size(); ++i) {
            src << "    {" << quoted(files[i]) << ", {kFile" << i << ", " << sizes[i] << "}, "
                << quoted(kvl::mimeTypeByExtension(files[i])) << "},\n";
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
