#pragma once
// The request log and request counters of a fake service, and the rule that
// start-up settings survive a configuration change. Thread-safe.

#include <boost/json.hpp>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>

namespace fakecommon {

class RequestLog {
public:
    // Appends every entry as one JSON line to `file` as well, when given.
    RequestLog(const std::string& service, const std::string& file);
    ~RequestLog();
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    void add(boost::json::object entry);
    // The logged entries as a JSON array.
    std::string json();
    // 1-based number of this request under `key` since start or the last clear.
    int count(const std::string& key);
    // Forgets the entries and the counters (the file keeps its lines).
    void clear();
    void clearCounts();

private:
    std::mutex mu_;
    boost::json::array entries_;         // guarded by mu_
    std::map<std::string, int> counters_;  // guarded by mu_
    std::FILE* file_ = nullptr;
};

// Copies the `keys` of `current` into `raw` (or removes them from `raw`), so
// values read only at start stay as they were.
void keepStartKeys(boost::json::object& raw, const boost::json::object& current,
                   std::initializer_list<const char*> keys);

}  // namespace fakecommon
