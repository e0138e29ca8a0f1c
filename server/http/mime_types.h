#pragma once
// Content types by file extension, shared by file serving and the build tool
// that embeds the web folder. Header-only and free of other project headers
// so the build tool can use it.

#include <array>
#include <string_view>
#include <utility>

namespace kvl {

// The content type for the extension of `name` (compared without regard to
// case), or "" when the extension is not known.
inline std::string_view mimeTypeByExtension(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kTypes{{
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".ico", "image/x-icon"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".m3u8", "application/vnd.apple.mpegurl"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".mp4", "video/mp4"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ts", "video/mp2t"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".webm", "video/webm"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".xml", "text/xml; charset=utf-8"},
        {".zip", "application/zip"},
    }};
    auto slash = name.find_last_of('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string_view ext = name.substr(dot);
    for (const auto& [e, type] : kTypes) {
        if (e.size() != ext.size()) continue;
        bool same = true;
        for (size_t i = 0; i < e.size() && same; ++i) {
            char c = ext[i];
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
            same = c == e[i];
        }
        if (same) return type;
    }
    return {};
}

}  // namespace kvl
