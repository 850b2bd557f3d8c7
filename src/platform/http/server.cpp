// The Beast server: accepts IPv4 connections, reads requests with the
// frame's header and body limits, runs each request's chain inline when
// every entry is marked NonBlocking, as a coroutine on the same I/O thread
// when every entry is NonBlocking or Suspending, and on the worker pool
// otherwise, and writes the answer back on the connection's own I/O thread.
#include "platform/http/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "platform/base/cpus.h"
#include "platform/coro/coro.h"
#include "platform/log/log.h"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// At most this many connections are served at once; more are closed on accept.
constexpr std::size_t kMaxConnections = 262144;
// After a refusal that closes the connection, unread request bytes are
// drained for at most this long so the client sees the answer, not a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;
// Pause before accepting again when the process is out of descriptors.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

bool IsResourceExhaustion(const boost::system::error_code& ec) {
    return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system ||
           ec == boost::system::errc::no_buffer_space || ec == boost::system::errc::not_enough_memory;
}

// Probes an idle peer after 60 s, every 10 s, and gives up after 6 misses,
// so a vanished client's connection is noticed.
void SetKeepAlive(int fd) {
    int on = 1, idle = 60, interval = 10, count = 6;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

bool IsParseError(const beast::error_code& ec) {
    return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_method).category();
}

}  // namespace

// What a graceful stop needs of a connection.
struct Drainable {
    virtual ~Drainable() = default;
    // Runs on the connection's own thread: closes it when it waits for a request.
    virtual void CloseIfIdle() = 0;
    virtual asio::any_io_executor Executor() = 0;
};

struct Server::State {
    State(const Dispatcher& d, const Config& c) : dispatcher(d), cfg(c) {}

    const Dispatcher& dispatcher;
    Config cfg;
    std::atomic<std::size_t> connections{0};
    std::atomic<bool> draining{false};
    // Open connections, for Shutdown to reach the idle ones. Touched when a
    // connection opens or closes, never per request.
    std::mutex liveMu;
    std::condition_variable allClosed;
    std::unordered_map<Drainable*, std::weak_ptr<Drainable>> live;

    void Opened(Drainable* d, std::weak_ptr<Drainable> w) {
        std::lock_guard g(liveMu);
        live.emplace(d, std::move(w));
    }
    void Closed(Drainable* d) {
        std::lock_guard g(liveMu);
        live.erase(d);
        if (live.empty()) allClosed.notify_all();
    }
    std::chrono::steady_clock::time_point lastAcceptLog{};

    // Declared after the counters: destroying an io_context destroys the
    // sessions still parked in it, and they count themselves out.
    // One io_context per I/O thread: a connection lives on one of them, so its
    // handlers need no strand and the threads share no scheduler lock. The
    // first also runs the acceptor. The others are destroyed last: a pending
    // accept in the first holds a socket of one of them.
    std::vector<std::unique_ptr<asio::io_context>> shards;  // the others
    asio::io_context ioc{1};
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::atomic<std::size_t> nextShard{0};
    tcp::acceptor acceptor{ioc};
    asio::steady_timer backoff{ioc};
    std::vector<std::thread> ioThreads;
    // Destroyed first: pending request tasks still hold their sessions.
    std::optional<asio::thread_pool> workers;

    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;

    void Accept();
    // The context for the next connection, round robin.
    asio::io_context& NextContext() {
        std::size_t i = nextShard.fetch_add(1, std::memory_order_relaxed) % (shards.size() + 1);
        return i == 0 ? ioc : *shards[i - 1];
    }
    // Starts the I/O threads and the worker pool (accepting on the first
    // thread when `accept`).
    void StartThreads(bool accept);

    // Runs a request's chain where its marks say, as for every request
    // read on a connection of the I/O thread `io`: inline there when every
    // entry is NonBlocking, as a coroutine there when every entry is
    // NonBlocking or Suspending, else on the worker pool. done(Outgoing&&)
    // runs on the thread that produced the answer.
    template <class Done>
    void Run(Incoming&& in, const asio::any_io_executor& io, Done&& done) {
        Placement where = dispatcher.Where(in.method, in.target, in.body.size(), cfg);
        // A chain made only of handlers marked NonBlocking (and the frame's
        // own answers) runs right here, sparing two thread hand-offs.
        if (where == Placement::Inline) return done(dispatcher.Serve(std::move(in), cfg));
        // Database and Redis work suspends the request's coroutine; the
        // thread serves its other connections meanwhile.
        if (where == Placement::Coroutine) {
            coro::Spawn(io, [this, in = std::move(in), done = std::forward<Done>(done)]() mutable {
                done(dispatcher.Serve(std::move(in), cfg));
            });
            return;
        }
        // Handlers that may block never run on an I/O thread.
        asio::post(*workers, [this, in = std::move(in), done = std::forward<Done>(done)]() mutable {
            done(dispatcher.Serve(std::move(in), cfg));
        });
    }
};

namespace {

class Session : public Drainable, public std::enable_shared_from_this<Session> {
public:
    Session(Server::State& st, tcp::socket socket)
        : st_(st), stream_(std::move(socket)), idleTimer_(stream_.get_executor()) {
        st_.connections.fetch_add(1, std::memory_order_relaxed);
    }
    ~Session() override {
        if (registered_) st_.Closed(this);
        st_.connections.fetch_sub(1, std::memory_order_relaxed);
    }

    asio::any_io_executor Executor() override { return stream_.get_executor(); }

    // Idle: between requests, or reading a request of which no byte has come.
    void CloseIfIdle() override {
        if (idle_ || (readingHeader_ && buffer_.size() == 0 && parser_ && !parser_->got_some())) Close();
    }

    void Start() {
        registered_ = true;
        st_.Opened(this, std::weak_ptr<Drainable>(std::static_pointer_cast<Drainable>(shared_from_this())));
        // Shutdown may have swept the connections before this one registered.
        if (st_.draining.load()) return Close();
        beast::error_code ec;
        auto ep = stream_.socket().remote_endpoint(ec);
        if (!ec) ip_ = ep.address().to_string();
        stream_.socket().set_option(tcp::no_delay(true), ec);
        if (st_.cfg.tcpKeepAlive) SetKeepAlive(stream_.socket().native_handle());
        ReadHeader();
    }

private:
    void Expire(int seconds) {
        if (seconds > 0) stream_.expires_after(std::chrono::seconds(seconds));
        else stream_.expires_never();
    }

    // Between requests: wait for the first byte under the idle time-out,
    // then give the client the header time-out for the rest. An idle
    // connection holds no read buffer; it only waits for readability.
    void WaitForRequest() {
        if (buffer_.size() > 0) return ReadHeader();
        if (st_.draining.load(std::memory_order_relaxed)) return Close();
        buffer_.shrink_to_fit();
        if (st_.cfg.idleTimeoutSeconds > 0) {
            idleTimer_.expires_after(std::chrono::seconds(st_.cfg.idleTimeoutSeconds));
            // Closing the socket ends the wait below.
            idleTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
                if (!ec) self->Close();
            });
        }
        WaitReadable();
    }

    void WaitReadable() {
        idle_ = true;
        stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
            self->idle_ = false;
            if (!ec) {
                // The reactor may report a readiness that an earlier read already
                // consumed: look before reading, and keep waiting if nothing is there.
                char ch;
                ssize_t n = ::recv(self->stream_.socket().native_handle(), &ch, 1, MSG_PEEK | MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                    if (self->st_.draining.load(std::memory_order_relaxed)) return self->Close();
                    return self->WaitReadable();
                }
            }
            self->idleTimer_.cancel();
            if (ec) return self->Close();
            self->ReadHeader();  // data, end of stream or an error: the read tells which
        });
    }

    void ReadHeader() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(st_.cfg.headerLimit, UINT32_MAX)));
        // The request's own limit is known once its line is read (OnHeader).
        parser_->body_limit(st_.dispatcher.MaxBodyLimit(st_.cfg));
        Expire(st_.cfg.headerTimeoutSeconds);
        readingHeader_ = true;
        bhttp::async_read_header(stream_, buffer_, *parser_,
                                 [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                     self->readingHeader_ = false;
                                     self->OnHeader(ec, n);
                                 });
    }

    // `n` is the size of the request line and headers the parser consumed.
    void OnHeader(beast::error_code ec, std::size_t n) {
        if (ec) return OnReadError(ec);
        // Beast's own limit leaves the request line out of its count; the
        // frame's limit covers both.
        if (n > st_.cfg.headerLimit) return Refuse(PlainAnswer(431, "Request Header Fields Too Large"));
        auto& req = parser_->get();
        // A transfer coding that does not end in chunked leaves the body's end
        // unknown (HTTP/1.1 requires a 400 and closing): reading such a
        // request as bodiless would take its body for the next request.
        if (!parser_->chunked() && req.find(bhttp::field::transfer_encoding) != req.end())
            return Refuse(PlainAnswer(400, "Bad Request"));
        // The route's own body limit: a declared length above it is refused
        // before any body is read, a chunked body as soon as it passes it.
        std::size_t limit = st_.dispatcher.BodyLimit(req.method_string(), req.target(), st_.cfg);
        if (auto length = parser_->content_length(); length && *length > limit)
            return Refuse(PlainAnswer(413, "Request Entity Too Large"));
        parser_->body_limit(limit);
        if (parser_->is_done()) {
            stream_.expires_never();
            return OnRequest();
        }
        // The whole body (and the 100 Continue before it) within the body time-out.
        Expire(st_.cfg.bodyTimeoutSeconds);
        auto expect = req[bhttp::field::expect];
        if (expect.size() == 12 && EqualFold(expect, "100-continue")) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                              [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                  if (ec) return self->Close();
                                  self->ReadBody();
                              });
            return;
        }
        ReadBody();
    }

    void ReadBody() {
        bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->OnReadError(ec);
            self->stream_.expires_never();
            self->OnRequest();
        });
    }

    void OnReadError(beast::error_code ec) {
        if (ec == bhttp::error::header_limit) return Refuse(PlainAnswer(431, "Request Header Fields Too Large"));
        if (ec == bhttp::error::body_limit) return Refuse(PlainAnswer(413, "Request Entity Too Large"));
        if (IsParseError(ec) && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
            return Refuse(PlainAnswer(400, "Bad Request"));
        // Time-out, end of stream, reset: nothing to answer.
        Close();
    }

    void OnRequest() {
        auto msg = parser_->release();
        parser_.reset();
        keepAlive_ = msg.keep_alive();
        http10_ = msg.version() < 11;
        Incoming in;
        in.method = std::string(msg.method_string());
        in.target = std::string(msg.target());
        in.headers.reserve(16);
        for (const auto& f : msg) in.headers.push_back({std::string(f.name_string()), std::string(f.value())});
        in.body = std::move(msg.body());
        in.ip = ip_;
        // The answer is put into its wire form where it was made (on a
        // worker, the I/O thread then only sends one buffer) and sent on the
        // connection's own thread.
        st_.Run(std::move(in), stream_.get_executor(), [self = shared_from_this()](Outgoing&& out) {
            bool keep = self->KeepOpen();
            std::string wire = Serialize(out, keep, self->http10_);
            asio::dispatch(self->stream_.get_executor(),
                           [self, wire = std::move(wire), keep]() mutable { self->Send(std::move(wire), keep); });
        });
    }

    // During a graceful stop every answer closes its connection.
    bool KeepOpen() const { return keepAlive_ && !st_.draining.load(std::memory_order_relaxed); }

    // Status line, the headers in order, the connection header when the
    // connection closes (or stays open for HTTP/1.0), a blank line, the body.
    static std::string Serialize(const Outgoing& out, bool keep, bool http10) {
        std::string_view reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(out.status)));
        std::size_t size = 64 + reason.size() + out.body.size();
        for (const auto& h : out.headers) size += h.name.size() + h.value.size() + 4;
        std::string w;
        w.reserve(size);
        unsigned code = static_cast<unsigned>(out.status) % 1000;
        const char status[3] = {static_cast<char>('0' + code / 100), static_cast<char>('0' + code / 10 % 10),
                                static_cast<char>('0' + code % 10)};
        w.append("HTTP/1.1 ").append(status, 3).push_back(' ');
        w.append(reason).append("\r\n");
        for (const auto& h : out.headers) w.append(h.name).append(": ").append(h.value).append("\r\n");
        if (!keep) w.append("Connection: close\r\n");
        else if (http10) w.append("Connection: keep-alive\r\n");
        w.append("\r\n");
        w.append(out.body);
        return w;
    }

    // Content-Length comes from the dispatcher (also right for HEAD).
    void Send(std::string wire, bool keep) {
        wire_ = std::move(wire);
        Expire(st_.cfg.writeTimeoutSeconds);
        asio::async_write(stream_, asio::buffer(wire_),
                          [self = shared_from_this(), keep](beast::error_code ec, std::size_t) {
                              self->wire_ = std::string();
                              self->stream_.expires_never();
                              if (ec) return self->Close();
                              if (!keep) return self->Linger();
                              self->WaitForRequest();
                          });
    }

    // Answers and closes: the rest of the request cannot be trusted.
    void Refuse(const Outgoing& out) {
        st_.dispatcher.CountRefusal(out.status);
        Send(Serialize(out, false, http10_), false);
    }

    // Half-closes, then drains what the client is still sending for a while,
    // so that closing does not reset the connection before the answer is read.
    void Linger() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return Close();
        stream_.expires_after(kLingerTime);
        Drain();
    }

    void Drain() {
        if (drained_ >= kLingerBytes) return Close();
        // Only connections being closed need the scratch space.
        if (!scratch_) scratch_ = std::make_unique_for_overwrite<std::array<char, 16384>>();
        stream_.async_read_some(asio::buffer(*scratch_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->drained_ += n;
                                    if (ec) return self->Close();
                                    self->Drain();
                                });
    }

    void Close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.close();
    }

    Server::State& st_;
    beast::tcp_stream stream_;
    asio::steady_timer idleTimer_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    std::string wire_;  // the answer being sent
    std::string ip_;
    bool keepAlive_ = true;
    bool http10_ = false;
    bool idle_ = false;  // waiting for the first byte of a request
    bool readingHeader_ = false;
    bool registered_ = false;
    std::size_t drained_ = 0;
    std::unique_ptr<std::array<char, 16384>> scratch_;
};

}  // namespace

void Server::State::Accept() {
    acceptor.async_accept(NextContext(), [this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (ec) {
            if (IsResourceExhaustion(ec)) {
                // Out of descriptors: keep serving open connections, try again shortly.
                auto now = std::chrono::steady_clock::now();
                if (now - lastAcceptLog > std::chrono::seconds(10)) {
                    lastAcceptLog = now;
                    core::Log("http: accept: " + ec.message() + "; retrying");
                }
                backoff.expires_after(kAcceptBackoff);
                backoff.async_wait([this](beast::error_code wec) {
                    if (!wec) Accept();
                });
                return;
            }
            return Accept();  // e.g. a connection reset before it was accepted
        }
        if (connections.load(std::memory_order_relaxed) >= kMaxConnections) {
            beast::error_code ignored;
            socket.close(ignored);
        } else {
            // Started on its own context's thread, which alone touches it from now on.
            auto session = std::make_shared<Session>(*this, std::move(socket));
            auto ex = session->Executor();
            asio::post(ex, [session = std::move(session)] { session->Start(); });
        }
        Accept();
    });
}

Server::Server(const Dispatcher& dispatcher, const Config& cfg) : state_(std::make_unique<State>(dispatcher, cfg)) {}

Server::~Server() { Stop(); }

Result<unsigned short> Server::Start(std::string_view addr) {
    State& st = *state_;
    std::string_view host, port = addr;
    if (auto colon = addr.rfind(':'); colon != std::string_view::npos) {
        host = addr.substr(0, colon);
        port = addr.substr(colon + 1);
    }
    bool v6 = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (v6) host = host.substr(1, host.size() - 2);
    auto fail = [&](std::string reason) {
        return core::Fail("failed to listen: listen " + std::string(v6 ? "tcp6 " : "tcp4 ") + std::string(addr) + ": " +
                          reason);
    };
    unsigned long portNum = 0;
    if (!port.empty()) {
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), portNum);
        if (ec != std::errc() || p != port.data() + port.size() || portNum > 65535) return fail("unknown port");
    }
    asio::ip::address ip = asio::ip::address_v4::any();
    if (!host.empty()) {
        beast::error_code ec;
        if (v6) ip = asio::ip::make_address_v6(std::string(host), ec);
        else ip = asio::ip::make_address_v4(std::string(host), ec);
        if (ec) return fail("no such host");
    }
    tcp::endpoint ep(ip, static_cast<unsigned short>(portNum));
    beast::error_code ec;
    st.acceptor.open(ep.protocol(), ec);
    if (ec) return fail("socket: " + ec.message());
    st.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    // An IPv6 listener serves IPv6 only; "0.0.0.0" or an IPv4 address serve IPv4.
    if (ip.is_v6()) st.acceptor.set_option(asio::ip::v6_only(true), ec);
    st.acceptor.bind(ep, ec);
    if (ec) return fail("bind: " + ec.message());
    st.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen: " + ec.message());
    unsigned short bound = st.acceptor.local_endpoint(ec).port();
    st.StartThreads(true);
    return bound;
}

void Server::State::StartThreads(bool accept) {
    // Sized from the CPUs the process may use (affinity, cgroup quota), not the machine's.
    const int cpus = core::UsableCpus();
    int ios = cfg.ioThreads > 0 ? cfg.ioThreads : cpus;
    int pool = cfg.workerThreads > 0 ? cfg.workerThreads : std::max(4, 2 * cpus);
    workers.emplace(static_cast<std::size_t>(pool));
    for (int i = 1; i < ios; ++i) shards.push_back(std::make_unique<asio::io_context>(1));
    work.push_back(asio::make_work_guard(ioc));
    for (auto& s : shards) work.push_back(asio::make_work_guard(*s));
    if (accept) Accept();
    ioThreads.emplace_back([this] { ioc.run(); });
    for (auto& s : shards) ioThreads.emplace_back([ctx = s.get()] { ctx->run(); });
}

void Server::StartThreads() { state_->StartThreads(false); }

void Server::Inject(Incoming&& in, std::function<void(Outgoing&&)> done) {
    State& st = *state_;
    asio::io_context& io = st.NextContext();
    asio::post(io, [&st, ex = io.get_executor(), in = std::move(in), done = std::move(done)]() mutable {
        st.Run(std::move(in), ex, std::move(done));
    });
}

void Server::Wait() {
    State& st = *state_;
    std::unique_lock lock(st.mu);
    st.cv.wait(lock, [&] { return st.stopped; });
}

void Server::Shutdown() {
    State& st = *state_;
    if (st.draining.exchange(true)) return;
    asio::post(st.ioc, [&st] {
        beast::error_code ec;
        st.acceptor.close(ec);
        st.backoff.cancel();
    });
    // Taken under the lock, posted and let go outside it: the last reference
    // to a connection may go here, and its destructor takes the lock.
    std::vector<std::shared_ptr<Drainable>> open;
    {
        std::lock_guard g(st.liveMu);
        open.reserve(st.live.size());
        for (auto& [ptr, weak] : st.live)
            if (auto d = weak.lock()) open.push_back(std::move(d));
    }
    for (auto& d : open) asio::post(d->Executor(), [d] { d->CloseIfIdle(); });
}

bool Server::WaitClosed(std::chrono::steady_clock::time_point until) {
    State& st = *state_;
    std::unique_lock lock(st.liveMu);
    return st.allClosed.wait_until(lock, until, [&] { return st.live.empty(); });
}

std::size_t Server::Connections() const { return state_->connections.load(std::memory_order_relaxed); }

void Server::Stop() {
    if (!state_) return;
    State& st = *state_;
    {
        std::lock_guard lock(st.mu);
        if (st.stopped) return;
        st.stopped = true;
    }
    st.work.clear();
    st.ioc.stop();
    for (auto& s : st.shards) s->stop();
    for (auto& t : st.ioThreads) t.join();
    st.ioThreads.clear();
    beast::error_code ec;
    st.acceptor.close(ec);
    st.backoff.cancel();
    if (st.workers) st.workers->join();
    st.cv.notify_all();
}

// ---------------------------------------------------------------- App

Result<unsigned short> App::Start(std::string_view addr) {
    if (impl_->server) return core::Fail("failed to listen: server already started");
    auto server = std::make_unique<Server>(impl_->dispatcher, cfg_);
    auto port = server->Start(addr);
    if (!port) return port;
    impl_->server = std::move(server);
    return port;
}

Result<void> App::Listen(std::string_view addr) {
    auto port = Start(addr);
    if (!port) return core::Fail(std::move(port.error()));
    impl_->server->Wait();
    return {};
}

void App::Shutdown() {
    if (impl_->server) impl_->server->Shutdown();
}

bool App::WaitClosed(std::chrono::steady_clock::time_point until) {
    return !impl_->server || impl_->server->WaitClosed(until);
}

std::size_t App::Connections() const { return impl_->server ? impl_->server->Connections() : 0; }

void App::RegisterMetrics(metrics::Registry& registry) {
    registry.Add([this](metrics::Writer& w) {
        impl_->dispatcher.WriteMetrics(w);
        w.Family("http_connections_open", "gauge", "Client connections open.");
        w.Sample("http_connections_open", {}, static_cast<double>(Connections()));
    });
}

void App::Stop() {
    if (!impl_) return;
    for (auto* s : {&impl_->server, &impl_->local}) {
        if (!*s) continue;
        (*s)->Stop();
        s->reset();
    }
}

TestResponse App::Dispatch(const TestRequest& req, std::chrono::milliseconds timeout) {
    {
        std::lock_guard g(impl_->localMu);
        if (!impl_->local) {
            impl_->local = std::make_unique<Server>(impl_->dispatcher, cfg_);
            impl_->local->StartThreads();
        }
    }
    // Shared with the request: an answer that comes after the time-out has
    // somewhere to go.
    auto answer = std::make_shared<std::promise<Outgoing>>();
    auto got = answer->get_future();
    impl_->local->Inject(Incoming{req.method, req.target, req.headers, req.body, req.ip},
                         [answer](Outgoing&& out) { answer->set_value(std::move(out)); });
    if (got.wait_for(timeout) != std::future_status::ready)
        return TestResponse{0, {}, "no answer within " + std::to_string(timeout.count()) + " ms"};
    Outgoing out = got.get();
    return TestResponse{out.status, std::move(out.headers), std::move(out.body)};
}

}  // namespace http
