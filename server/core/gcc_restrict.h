#pragma once

// GCC 12 at -O2 and above reports a -Wrestrict overlap inside libstdc++'s
// std::string::_M_replace, reached from assigning or inserting a short literal
// and from `"literal" + std::string`, that cannot happen (GCC bugs 105329 and
// 105651). The statements it names are wrapped in these two lines, so the
// warning stays on for everything else.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#define KVL_GCC12_RESTRICT_FALSE_POSITIVE_BEGIN \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define KVL_GCC12_RESTRICT_FALSE_POSITIVE_END _Pragma("GCC diagnostic pop")
#else
#define KVL_GCC12_RESTRICT_FALSE_POSITIVE_BEGIN
#define KVL_GCC12_RESTRICT_FALSE_POSITIVE_END
#endif
