#pragma once
// Internal to the listeners: what one serve()/serveTLS() call shares with
// its connections, and the start of a connection on an accepted socket.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "handler_pool.h"
#include "listener.h"

namespace kvl {

class BoundSocket {
public:
    explicit BoundSocket(boost::asio::ip::tcp::acceptor a, int port) : acceptor(std::move(a)), port(port) {}
    std::optional<boost::asio::ip::tcp::acceptor> acceptor;  // reset when the runtime goes away
    const int port;
};

// One serve()/serveTLS() call: what its connections share.
struct ListenerState {
    std::shared_ptr<BoundSocket> sock;
    ListenerLimits limits;
    Handler handler;
    std::unique_ptr<boost::asio::ssl::context> ssl;
    ProbeHook probe;
    std::unique_ptr<boost::asio::steady_timer> retry;
    std::chrono::milliseconds backoff{0};
};

// What the runtime needs of a connection to end it.
class ConnBase {
public:
    virtual ~ConnBase() = default;
    virtual void abort() = 0;  // any thread
};

// What a connection needs of the runtime that accepted it.
class ConnOwner {
public:
    virtual ~ConnOwner() = default;
    virtual HandlerPool& pool() = 0;
    enum class Admit { Yes, Stopped, Full };
    // Stopped once the runtime stops (the connection then closes at once);
    // Full when the caps on connections in total or from `clientHost` are
    // reached (it is refused).
    virtual Admit registerConn(const std::shared_ptr<ConnBase>& c, const std::string& clientHost) = 0;
    virtual void unregisterConn(ConnBase* c) = 0;
};

// Serves HTTP/1.1 (over TLS for a listener with a context) on an accepted
// socket until the peer or the runtime ends it.
void startConnection(ConnOwner& owner, std::shared_ptr<ListenerState> ls, boost::asio::ip::tcp::socket sock);

// Go-style error text: lower-case first letter ("address already in use").
std::string errnoText(const boost::system::error_code& ec);

}  // namespace kvl
