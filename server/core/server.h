#pragma once
// What the process knows about itself and shows to others: the program
// version, the web port, whether port 80 is served, the certificate's pin and
// the start time; and the server's identity and remote port, which live in
// the state.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "store.h"
#include "time.h"

namespace kvl {

inline constexpr const char* kVersion = "0.5";
inline constexpr int kDefaultPort = 8790;
inline constexpr int kDefaultRemotePort = 8443;
inline constexpr const char* kDefaultServerName = "Kavolin Media Server";

// One per process, built in main before the areas. Thread-safe.
struct Server {
    explicit Server(Store& store, int webPort = kDefaultPort);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    Store& st;
    int port;                         // set before any request is served
    std::atomic<bool> port80{false};  // set once port 80 could be bound
    const Time started = Time::now();
    const std::string startStamp = base36Stamp(started);  // Unix start second in base 36

    // Fingerprint of the TLS certificate; empty without one.
    void setPin(std::string pin);
    std::string pin() const;

    // Server id and secret, made on first use inside a Do and never changed
    // by the server afterwards.
    std::pair<std::string, std::string> identity();
    // Settings.RemotePort when set, else 8443.
    int remotePort();
    // "kavolin.local", or "kavolin.local:<port>" without port 80.
    std::string homeAddress() const;

private:
    static std::string base36Stamp(const Time& t);

    mutable std::mutex pinMu_;
    std::string pin_;  // guarded by pinMu_
};

std::string base36(uint64_t v);

}  // namespace kvl
