#pragma once
// What the fake cloud remembers and how it answers each route. No sockets
// here: main.cpp reads requests and writes the replies.
//
// Thread-safety: every method may be called from any connection thread.

#include <boost/json.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "config.h"
#include "request_log.h"

namespace fakecloud {

struct Call {
    std::string method;
    std::string path;   // raw, without the query
    std::string query;  // raw
    std::string apikey;         // header values, empty when absent
    std::string authorization;
    std::string host;           // Host header
    std::string body;
    std::string peer;           // the caller's address
};

struct Reply {
    int status = 200;
    std::string body;
    std::string type = "application/json";
    std::string file;  // when set, this file is the body
};

class Service {
public:
    explicit Service(std::shared_ptr<const Config> cfg);

    std::shared_ptr<const Config> config();
    // Applies a changed configuration; start-up values (port, bind, log file)
    // stay. The request counts of the routes start again.
    std::expected<std::shared_ptr<const Config>, std::string> apply(json::object raw);

    // The route name of a request ("report", "echo" ...), or empty when none.
    static std::string routeOf(const std::string& method, const std::string& path);

    // Logs the request and answers its 1-based number within the route.
    int record(const Call& call, const std::string& route);
    Reply answer(const Call& call, const std::string& route);

    std::string requestsJson() { return log_.json(); }
    // Servers, endpoint reports, port checks, consent batches, diagnostics.
    std::string stateJson();
    // Forgets everything learned and logged since start.
    void reset();

private:
    enum class Known { yes, no, wrongSecret };

    Reply report(const Call& c, const Config& cfg);
    Reply portCheck(const Call& c, const Config& cfg);
    Reply serverUpdate(const Call& c, const Config& cfg);
    Reply consentLog(const Call& c, const Config& cfg);
    Reply diagnostics(const Call& c, const Config& cfg);
    Reply feed(const Call& c, const Config& cfg);
    Reply release(const Call& c, const Config& cfg);
    Reply echo(const Call& c, const Config& cfg);
    Reply rdap(const Call& c, const Config& cfg);

    // Compares the secret with the configured or first-seen one; with
    // `learn`, a server seen for the first time is remembered.
    Known identify(const Config& cfg, const std::string& id, const std::string& secret, bool learn);
    void keep(std::deque<json::object>& list, json::object entry);

    std::mutex mu_;
    std::shared_ptr<const Config> cfg_;            // guarded by mu_
    std::map<std::string, std::string> learned_;   // server id → SHA-256 of its secret; guarded by mu_
    std::map<std::string, json::array> endpoints_;  // server id → last reported list; guarded by mu_
    std::map<std::string, int> portChecksBy_;       // server id → checks answered; guarded by mu_
    std::deque<json::object> reports_, portChecks_, consentBatches_, diagnostics_;  // guarded by mu_
    int nextReport_ = 0;                            // guarded by mu_; 0 = not yet drawn
    fakecommon::RequestLog log_;
};

}  // namespace fakecloud
