/*
 * Keeps every logged request in memory as a JSON array and, when a file was named, also appends
 * each entry there as one flushed JSON line. Per-key counters number the requests, and all shared
 * state sits under one mutex.
 */
#include "request_log.h"

#include <iostream>

namespace fakecommon {

RequestLog::RequestLog(const std::string& service, const std::string& file) {
    if (file.empty()) return;
    file_ = std::fopen(file.c_str(), "a");
    if (!file_) std::cerr << service << ": cannot open log file " << file << "\n";
}

RequestLog::~RequestLog() {
    if (file_) std::fclose(file_);
}

void RequestLog::add(boost::json::object entry) {
    // Serialised before the lock is taken, so the lock covers only the append and the write.
    const std::string line = boost::json::serialize(entry);
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
    if (file_) {
        std::fputs(line.c_str(), file_);
        std::fputc('\n', file_);
        std::fflush(file_);
    }
}

std::string RequestLog::json() {
    std::lock_guard lock(mu_);
    return boost::json::serialize(entries_);
}

int RequestLog::count(const std::string& key) {
    std::lock_guard lock(mu_);
    // A counter starts at zero on its first use, so the first call for a key answers 1.
    return ++counters_[key];
}

void RequestLog::clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
    counters_.clear();
}

void RequestLog::clearCounts() {
    std::lock_guard lock(mu_);
    counters_.clear();
}

void keepStartKeys(boost::json::object& raw, const boost::json::object& current,
                   std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        if (auto it = current.find(key); it != current.end()) {
            raw[key] = it->value();
        } else {
            raw.erase(key);
        }
    }
}

}  // namespace fakecommon
