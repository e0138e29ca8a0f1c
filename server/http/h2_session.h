#pragma once
// Internal to the listeners: HTTP/2 on a TLS connection whose ALPN chose "h2".
// Each stream becomes one Request/Response pair on a handler thread, the same
// Handler as for HTTP/1.1. Response bytes leave through a small per-stream
// queue that the handler waits on when it is full; file ranges are read by
// the connection's strand straight into its TLS writes while the handler
// waits, so a file is never held whole and a slow client slows only its own
// stream.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <memory>
#include <string>

#include "connection.h"

namespace kvl {

// Limits of one HTTP/2 connection.
inline constexpr uint32_t kH2MaxStreams = 100;          // concurrent streams, and handlers running for one connection
inline constexpr int32_t kH2StreamWindow = 256 * 1024;  // request body bytes in flight per stream
inline constexpr int32_t kH2ConnWindow = 1 << 20;       // ... and for the whole connection
inline constexpr size_t kH2OutQueue = 256 * 1024;       // response bytes queued per stream before the handler waits

// Serves HTTP/2 on `stream` until the peer or the runtime ends it. Called on
// the connection's strand right after the TLS handshake. `keep` owns
// `stream` and is held as long as the session lives; aborting that owner
// (a socket shutdown) ends the session and wakes its handlers.
void startH2Session(ConnOwner& owner, std::shared_ptr<ListenerState> ls,
                    boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream, std::shared_ptr<void> keep,
                    std::string remoteAddr, std::string peerHost);

}  // namespace kvl
