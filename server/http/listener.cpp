/*
 * Implements HttpRuntime on one Boost.Asio io_context run by a fixed set of I/O threads. bind
 * opens a listening acceptor. serve and serveTLS wrap it with limits, a handler and an optional
 * TLS context into a ListenerState, then start an accept loop on the acceptor's strand. Each
 * accepted socket goes to startConnection, which admits it through registerConn. One mutex guards
 * the connection registry, the per-client counts, the socket list and the stopped flag. stop sets
 * that flag, closes the acceptors, aborts connections, stops the handler pool and then winds down
 * the I/O threads.
 */
#include "listener.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>
#include <openssl/ssl.h>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "connection.h"

namespace kvl {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;

// The port is recorded at bind time, so a port-0 bind reports the port the kernel chose.
int HttpRuntime::localPort(const BoundSocket& sock) { return sock.port; }

namespace {

constexpr size_t kMaxHandlerThreads = 256;
// How long stop waits for the I/O threads to run out of work before forcing ioc_ to stop.
constexpr auto kStopGrace = std::chrono::seconds(2);

class RuntimeImpl final : public HttpRuntime, public ConnOwner {
public:
    RuntimeImpl(int ioThreads, ConnectionCaps caps);
    ~RuntimeImpl() override;

    std::expected<std::shared_ptr<BoundSocket>, std::string> bind(int port) override;
    void serve(std::shared_ptr<BoundSocket> sock, ListenerLimits limits, Handler handler) override;
    void serveTLS(std::shared_ptr<BoundSocket> sock, ListenerLimits limits, Handler handler, SSL_CTX* ctx,
                  ProbeHook probe) override;
    void stop() override;

    net::io_context& ioc() { return ioc_; }
    HandlerPool& pool() override { return pool_; }
    Admit registerConn(const std::shared_ptr<ConnBase>& c, const std::string& clientHost) override;
    void unregisterConn(ConnBase* c) override;

private:
    void startListener(std::shared_ptr<ListenerState> ls);
    void accept(std::shared_ptr<ListenerState> ls);

    // The weak_ptr keeps the registry from holding a connection alive. clientHost lets
    // unregisterConn decrement the right per-client count.
    struct Registered {
        std::weak_ptr<ConnBase> conn;
        std::string clientHost;
    };
    const ConnectionCaps caps_;
    std::mutex mu_;
    std::unordered_map<ConnBase*, Registered> conns_;               // guarded by mu_
    // An entry is erased when its count reaches zero, so only hosts with admitted connections
    // appear.
    std::unordered_map<std::string, size_t> perClient_;             // guarded by mu_
    std::vector<std::weak_ptr<BoundSocket>> sockets_;               // guarded by mu_
    bool stopped_ = false;                                          // guarded by mu_

    HandlerPool pool_{kMaxHandlerThreads};
    // Destroyed before the members above: pending operations own
    // connections, whose destructors unregister themselves.
    net::io_context ioc_;
    // Keeps run() from returning while no work is pending; stop resets it so the threads can leave
    // once queued work finishes.
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
    std::vector<std::thread> ioThreads_;
    std::mutex ioMu_;
    std::condition_variable ioCv_;
    int ioRunning_ = 0;  // guarded by ioMu_
};

RuntimeImpl::RuntimeImpl(int ioThreads, ConnectionCaps caps) : caps_(caps) {
    work_.emplace(ioc_.get_executor());
    // At least one I/O thread is started, even when ioThreads is zero or negative.
    for (int i = 0; i < std::max(1, ioThreads); ++i) {
        {
            std::lock_guard lk(ioMu_);
            // Counted before the thread starts, so stop cannot see zero before a thread has even
            // entered run().
            ++ioRunning_;
        }
        ioThreads_.emplace_back([this] {
            for (;;) {
                try {
                    ioc_.run();
                    break;
                } catch (...) {
                    // One failed completion must not take the listeners down.
                }
            }
            std::lock_guard lk(ioMu_);
            --ioRunning_;
            ioCv_.notify_all();
        });
    }
}

RuntimeImpl::~RuntimeImpl() {
    // After stop, the acceptors of sockets still held by callers are reset, because they are bound
    // to ioc_, which this object destroys.
    stop();
    std::lock_guard lk(mu_);
    for (auto& w : sockets_) {
        if (auto s = w.lock()) s->acceptor.reset();
    }
}

std::expected<std::shared_ptr<BoundSocket>, std::string> RuntimeImpl::bind(int port) {
    std::string where = "listen tcp :" + std::to_string(port) + ": ";
    // The acceptor gets its own strand, so accept completions and stop's close run one at a time.
    tcp::acceptor acc(net::make_strand(ioc_));
    beast::error_code ec;
    tcp::endpoint ep(tcp::v6(), static_cast<unsigned short>(port));
    acc.open(tcp::v6(), ec);
    if (!ec) {
        // Turning off v6_only lets the IPv6 socket take IPv4 clients too. If the option fails, the
        // socket is closed and the IPv4 path below runs.
        acc.set_option(net::ip::v6_only(false), ec);
        if (ec) acc.close(ec);  // a system without dual-stack sockets
    }
    if (!acc.is_open()) {
        ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
        acc.open(tcp::v4(), ec);
        if (ec) return std::unexpected(where + "socket: " + errnoText(ec));
    }
    // The error of this option is overwritten by bind, so a failure here is not reported.
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    acc.bind(ep, ec);
    if (ec) return std::unexpected(where + "bind: " + errnoText(ec));
    acc.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(where + "listen: " + errnoText(ec));
    // For a port-0 bind this is the port the kernel picked.
    int actual = acc.local_endpoint(ec).port();
    auto sock = std::make_shared<BoundSocket>(std::move(acc), actual);
    std::lock_guard lk(mu_);
    // Checked under mu_ so no socket is registered after stop; the returned error drops sock,
    // which closes the acceptor.
    if (stopped_) return std::unexpected(where + "runtime stopped");
    std::erase_if(sockets_, [](const auto& w) { return w.expired(); });
    sockets_.push_back(sock);
    return sock;
}

void RuntimeImpl::serve(std::shared_ptr<BoundSocket> sock, ListenerLimits limits, Handler handler) {
    if (!sock || !sock->acceptor) return;
    auto ls = std::make_shared<ListenerState>();
    ls->sock = std::move(sock);
    ls->limits = limits;
    ls->handler = std::move(handler);
    startListener(std::move(ls));
}

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
    // HTTP/2 when the client offers it.
    static const unsigned char kProtos[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* chosen = nullptr;
    unsigned char chosenLen = 0;
    // Picks from the server's list a protocol the client also offers. Without overlap the callback
    // declines, and the handshake goes on without ALPN.
    if (SSL_select_next_proto(&chosen, &chosenLen, kProtos, sizeof kProtos, in, inlen) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    *outlen = chosenLen;
    return SSL_TLSEXT_ERR_OK;
}

void RuntimeImpl::serveTLS(std::shared_ptr<BoundSocket> sock, ListenerLimits limits, Handler handler, SSL_CTX* ctx,
                           ProbeHook probe) {
    if (!sock || !sock->acceptor || !ctx) return;
    // These settings change the caller's ctx itself, so other users of it see them too.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, nullptr);
    SSL_CTX_up_ref(ctx);  // the asio context below takes over this reference
    auto ls = std::make_shared<ListenerState>();
    ls->sock = std::move(sock);
    ls->limits = limits;
    ls->handler = std::move(handler);
    ls->ssl = std::make_unique<net::ssl::context>(ctx);
    ls->probe = std::move(probe);
    startListener(std::move(ls));
}

void RuntimeImpl::startListener(std::shared_ptr<ListenerState> ls) {
    // The retry timer shares the acceptor's strand, so backoff completions cannot run alongside an
    // accept completion.
    ls->retry = std::make_unique<net::steady_timer>(ls->sock->acceptor->get_executor());
    auto exec = ls->sock->acceptor->get_executor();
    net::dispatch(exec, [this, ls] { accept(ls); });
}

void RuntimeImpl::accept(std::shared_ptr<ListenerState> ls) {
    auto& acc = *ls->sock->acceptor;
    if (!acc.is_open()) return;
    // Each accepted socket gets a strand of its own.
    acc.async_accept(net::make_strand(ioc_), [this, ls](beast::error_code ec, tcp::socket s) {
        {
            std::lock_guard lk(mu_);
            // After stop, the accepted socket is dropped and the loop is not re-armed.
            if (stopped_) return;
        }
        if (ec) {
            if (ec == net::error::operation_aborted || !ls->sock->acceptor->is_open()) return;
            // Out of descriptors and the like: try again a little later.
            ls->backoff = std::min(std::max(ls->backoff * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
            ls->retry->expires_after(ls->backoff);
            ls->retry->async_wait([this, ls](beast::error_code e) {
                // A cancelled wait ends the loop.
                if (!e) accept(ls);
            });
            return;
        }
        // A success resets the backoff, so the next failure starts again at 5 ms.
        ls->backoff = std::chrono::milliseconds(0);
        startConnection(*this, ls, std::move(s));
        accept(ls);
    });
}

ConnOwner::Admit RuntimeImpl::registerConn(const std::shared_ptr<ConnBase>& c, const std::string& clientHost) {
    std::lock_guard lk(mu_);
    if (stopped_) return Admit::Stopped;
    // operator[] creates a zero entry for a new host; if the connection is refused, that entry is
    // erased again so refused clients leave nothing behind.
    size_t& fromClient = perClient_[clientHost];
    // With the default perClient of 128, a host that already has 128 connections gets Full.
    if (conns_.size() >= caps_.total || fromClient >= caps_.perClient) {
        if (fromClient == 0) perClient_.erase(clientHost);
        return Admit::Full;
    }
    ++fromClient;
    conns_[c.get()] = Registered{c, clientHost};
    return Admit::Yes;
}

void RuntimeImpl::unregisterConn(ConnBase* c) {
    std::lock_guard lk(mu_);
    auto it = conns_.find(c);
    if (it == conns_.end()) return;  // refused, or never admitted
    auto pc = perClient_.find(it->second.clientHost);
    if (pc != perClient_.end() && --pc->second == 0) perClient_.erase(pc);
    conns_.erase(it);
}

void RuntimeImpl::stop() {
    // The connections are collected under mu_ but handled after it is released. Dropping them in
    // conns.clear() can run a destructor, which calls unregisterConn and takes mu_ again.
    std::vector<std::shared_ptr<ConnBase>> conns;
    std::vector<std::shared_ptr<BoundSocket>> socks;
    {
        std::lock_guard lk(mu_);
        if (stopped_) return;
        stopped_ = true;
        for (auto& [p, r] : conns_) {
            if (auto c = r.conn.lock()) conns.push_back(std::move(c));
        }
        for (auto& w : sockets_) {
            if (auto s = w.lock()) socks.push_back(std::move(s));
        }
    }
    for (auto& s : socks) {
        if (!s->acceptor) continue;
        // The close is dispatched onto the acceptor's strand so it cannot race a running accept; a
        // pending accept then completes with operation_aborted.
        net::dispatch(s->acceptor->get_executor(), [s] {
            beast::error_code ec;
            s->acceptor->close(ec);
        });
    }
    for (auto& c : conns) c->abort();
    conns.clear();
    // Handlers blocked on their connection's I/O return once it is aborted.
    pool_.stop();
    // Let the closing connections finish (lingering closes take well under
    // a second), then force the rest.
    work_.reset();
    {
        std::unique_lock lk(ioMu_);
        ioCv_.wait_for(lk, kStopGrace, [&] { return ioRunning_ == 0; });
    }
    // Threads still busy after the grace time are stopped here, then joined.
    ioc_.stop();
    for (auto& t : ioThreads_) t.join();
    ioThreads_.clear();
}

}  // namespace

std::unique_ptr<HttpRuntime> HttpRuntime::create(int ioThreads, ConnectionCaps caps) {
    // Ignoring SIGPIPE applies to the whole process.
    std::signal(SIGPIPE, SIG_IGN);
    // Keep descriptors for files, recordings and the store beyond the cap.
    rlimit rl{};
    // With a soft limit of 1024, total becomes min(2048, 768) = 768. A limit of 512 or less, or an
    // unlimited one, leaves the caps as given.
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur > 512)
        caps.total = std::min<size_t>(caps.total, size_t(rl.rlim_cur) - 256);
    return std::make_unique<RuntimeImpl>(ioThreads, caps);
}

}  // namespace kvl
