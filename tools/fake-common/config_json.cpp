/*
 * Turns a fake service's JSON configuration into typed values: readers that leave a member alone
 * when it is absent, a key check, a recursive merge for patches, and the start-up path that reads
 * the file named on the command line and overlays --port and --bind. Callers run several readers
 * with one shared `err`; once it is set, later readers return at once, so the first problem found
 * is the one reported.
 */
#include "config_json.h"

#include <climits>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>

namespace fakecommon {

void checkKeys(const json::object& o, std::initializer_list<const char*> known, const std::string& where,
               std::string& err) {
    // Only the first unknown key is named, because `err` is written only while it is empty.
    std::set<std::string> k;
    for (const char* s : known) k.insert(s);
    for (const auto& m : o) {
        if (!k.count(std::string(m.key())) && err.empty()) {
            err = "unknown key \"" + std::string(m.key()) + "\" in " + where;
        }
    }
}

// A whole double counts: 5.0 gives 5, but 5.5 fails because truncating it to 5 no longer compares
// equal; an unsigned value above INT64_MAX falls through to the error.
std::expected<int64_t, std::string> intOf(const json::value& v, const std::string& what) {
    if (v.is_int64()) return v.as_int64();
    if (v.is_uint64() && v.as_uint64() <= uint64_t(INT64_MAX)) return int64_t(v.as_uint64());
    if (v.is_double() && v.as_double() == double(int64_t(v.as_double()))) return int64_t(v.as_double());
    return std::unexpected(what + " must be an integer");
}

void readBool(const json::object& o, const char* key, bool& out, const std::string& where, std::string& err) {
    auto it = o.find(key);
    // Returning before writing keeps the caller's default when the key is absent or an earlier
    // error is pending.
    if (it == o.end() || !err.empty()) return;
    if (!it->value().is_bool()) {
        err = where + "." + key + " must be true or false";
        return;
    }
    out = it->value().as_bool();
}

void readString(const json::object& o, const char* key, std::string& out, const std::string& where,
                std::string& err) {
    auto it = o.find(key);
    if (it == o.end() || !err.empty()) return;
    if (!it->value().is_string()) {
        err = where + "." + key + " must be a string";
        return;
    }
    out = std::string(it->value().as_string());
}

void readObject(const json::object& o, const char* key, json::object& out, const std::string& where,
                std::string& err) {
    auto it = o.find(key);
    if (it == o.end() || !err.empty()) return;
    if (!it->value().is_object()) {
        err = where + "." + key + " must be an object";
        return;
    }
    out = it->value().as_object();
}

// Merges recursively only where both sides are objects: {"a":{"x":1,"y":2}} patched with
// {"a":{"y":3}} gives {"a":{"x":1,"y":3}}.
void mergeInto(json::object& base, const json::object& patch) {
    for (const auto& m : patch) {
        auto it = base.find(m.key());
        if (it != base.end() && it->value().is_object() && m.value().is_object()) {
            mergeInto(it->value().as_object(), m.value().as_object());
        } else {
            base[m.key()] = m.value();
        }
    }
}

std::expected<json::object, std::string> readConfigFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::unexpected("cannot read " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    boost::system::error_code ec;
    json::value v = json::parse(ss.str(), ec);
    if (ec) return std::unexpected(path + ": " + ec.message());
    if (!v.is_object()) return std::unexpected(path + ": the configuration must be a JSON object");
    return v.as_object();
}

// Arguments are taken in pairs; a flag with no value after it, or any other word, prints usage and
// gives exit status 2, while an unreadable or unparsable file gives 1.
std::expected<json::object, int> startConfig(int argc, char** argv, const std::string& name) {
    std::string configPath;
    std::optional<int> port;
    std::optional<std::string> bind;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--config" && i + 1 < argc) {
            configPath = argv[++i];
        } else if (a == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (a == "--bind" && i + 1 < argc) {
            bind = argv[++i];
        } else {
            std::cerr << "usage: " << name << " [--config file.json] [--port N] [--bind ADDRESS]\n";
            return std::unexpected(2);
        }
    }
    json::object raw;
    if (!configPath.empty()) {
        auto file = readConfigFile(configPath);
        if (!file) {
            std::cerr << name << ": " << file.error() << "\n";
            return std::unexpected(1);
        }
        raw = std::move(*file);
    }
    // Applied after the file is read so the command line overrides the file's port and bind.
    if (port) raw["port"] = *port;
    if (bind) raw["bind"] = *bind;
    return raw;
}

}  // namespace fakecommon
