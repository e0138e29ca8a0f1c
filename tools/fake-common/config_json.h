#pragma once
// Reading the JSON configuration of the fake services: typed members with
// clear errors, unknown keys refused, patches merged member by member.

#include <boost/json.hpp>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <type_traits>

namespace fakecommon {

namespace json = boost::json;

// Sets `err` (when still empty) if `o` holds a key not in `known`.
void checkKeys(const json::object& o, std::initializer_list<const char*> known, const std::string& where,
               std::string& err);

// An integer, also when written as a whole double.
std::expected<int64_t, std::string> intOf(const json::value& v, const std::string& what);

// Optional members: left as they are when absent; on a wrong type `err` is
// set (when still empty). Nothing is read once `err` is set.
template <class T>
    requires std::is_arithmetic_v<T>
void readInt(const json::object& o, const char* key, T& out, const std::string& where, std::string& err) {
    auto it = o.find(key);
    if (it == o.end() || !err.empty()) return;
    auto r = intOf(it->value(), where + "." + key);
    if (!r) {
        err = r.error();
        return;
    }
    out = static_cast<T>(*r);
}
void readBool(const json::object& o, const char* key, bool& out, const std::string& where, std::string& err);
void readString(const json::object& o, const char* key, std::string& out, const std::string& where,
                std::string& err);
void readObject(const json::object& o, const char* key, json::object& out, const std::string& where,
                std::string& err);

// Objects are merged member by member; any other value (null and arrays
// included) replaces the old one.
void mergeInto(json::object& base, const json::object& patch);

// The JSON object in a file.
std::expected<json::object, std::string> readConfigFile(const std::string& path);

// The start configuration from the command line "[--config FILE] [--port N]
// [--bind ADDRESS]": the file's object (or an empty one) with port and bind
// replaced when given. On a wrong command line or file it writes the reason
// after `name` to standard error and answers the exit status.
std::expected<json::object, int> startConfig(int argc, char** argv, const std::string& name);

}  // namespace fakecommon
