#pragma once
// The port check from outside: dial an address and port, send the probe,
// and judge the answer.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace fakecloud {

// One tested address, in the form the check service reports it.
struct ProbeResult {
    std::string family;  // "IPv4" or "IPv6"
    std::string host;    // as requested, without brackets
    bool ok = false;
    std::string reason;  // "timeout", "refused", "unreachable", "wrong-device", "other-server"
    std::string detail;
    int64_t ms = 0;      // time to the answer; only for reachable addresses
};

struct ProbeTimeouts {
    std::chrono::milliseconds dial{3000};
    std::chrono::milliseconds answer{3000};
};

// Connects to host:port, sends "KVLPROBE\n" and compares the first line of
// the answer with "KVLOK " + nonce. Only IP addresses are dialled.
ProbeResult probe(const std::string& host, int port, const std::string& nonce, ProbeTimeouts t);

// Every host at once, results in the order of `hosts`.
std::vector<ProbeResult> probeAll(const std::vector<std::string>& hosts, int port, const std::string& nonce,
                                  ProbeTimeouts t);

}  // namespace fakecloud
