// The compiled parts of Asio, its TLS layer and Beast, built once for the
// whole program (the headers are used in separate-compilation mode).

// Beast 1.81's chunk parser asserts that the last chunk ("0\r\n") is parsed
// again with at least five bytes at hand. When the bytes after it arrive one
// at a time there are four, and the code after the assertion handles that
// correctly (Beast dropped the assertion later, in its pull request 2861).
// Builds with assertions would end on such a client, so in this unit, where
// the parser is compiled, exactly that assertion is let through; every other
// one still stops the program. Release builds have no assertions at all.
#ifndef NDEBUG
#define BOOST_ENABLE_ASSERT_HANDLER
#endif

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>

#ifndef NDEBUG
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace boost {

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
    if (std::string_view(expr) == "n >= 5" && std::string_view(file).ends_with("beast/http/impl/basic_parser.ipp"))
        return;
    std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expr);
    std::abort();
}

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file, long line) {
    std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function, expr, msg);
    std::abort();
}

}  // namespace boost
#endif
