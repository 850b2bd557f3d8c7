// The listener of the Beast server: accepts connections within the
// descriptor limit (closing the oldest idle ones when it comes near), starts
// the I/O threads and the worker pool, and stops gracefully.
#include "platform/http/server.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <future>
#include <mutex>

#include "platform/base/cpus.h"
#include "platform/coro/coro.h"
#include "platform/http/server_state.h"
#include "platform/base/log.h"

namespace http {

using error_code = boost::system::error_code;

namespace {

// At most this many connections are served at once, whatever the descriptors allow.
constexpr std::size_t kMaxConnections = 262144;
// Pause before accepting again when the process is out of descriptors.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(20);

bool IsResourceExhaustion(const boost::system::error_code& ec) {
    return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system ||
           ec == boost::system::errc::no_buffer_space || ec == boost::system::errc::not_enough_memory;
}

// The descriptor limit less the descriptors kept for other uses.
std::size_t ConnectionCap(std::size_t reserved) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kMaxConnections;
    auto fds = static_cast<std::size_t>(lim.rlim_cur);
    std::size_t cap = fds > reserved + 16 ? fds - reserved : 16;
    return std::min(cap, kMaxConnections);
}

// Request bodies are large, short-lived buffers. With a fixed mapping
// threshold each one above 128 KiB gets a mapping of its own, returned to
// the system when it is freed; glibc would otherwise raise the threshold
// after the first such free and place later bodies in its heaps, where a
// burst of them stays resident after it ends.
void KeepLargeBuffersMapped() {
    static std::once_flag once;
    std::call_once(once, [] {
        ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
    });
}

}  // namespace

Server::State::State(const Dispatcher& d, const Config& c)
    : dispatcher(d),
      cfg(c),
      budget(c.bodyBudget != 0 ? c.bodyBudget : DefaultBodyBudget()),
      maxConnections(ConnectionCap(c.reservedDescriptors)),
      evictAt(maxConnections - std::max<std::size_t>(2, maxConnections / 32)) {}

void Server::State::Opened(Drainable* d, std::weak_ptr<Drainable> w) {
    std::lock_guard g(liveMu);
    live.emplace(d, std::move(w));
}

void Server::State::Closed(Drainable* d) {
    std::lock_guard g(liveMu);
    live.erase(d);
    if (live.empty()) allClosed.notify_all();
}

bool Server::State::TakeAddress(const std::string& ip) {
    std::lock_guard g(perIPMu);
    std::size_t& n = perIP[ip];
    if (n >= cfg.maxConnectionsPerIP) {
        if (n == 0) perIP.erase(ip);
        return false;
    }
    ++n;
    return true;
}

void Server::State::ReleaseAddress(const std::string& ip) {
    std::lock_guard g(perIPMu);
    auto it = perIP.find(ip);
    if (it != perIP.end() && --it->second == 0) perIP.erase(it);
}

void Server::State::MakeRoom() {
    // A few per thread at a time: every accept near the cap asks again.
    std::size_t each = std::max<std::size_t>(1, (maxConnections - evictAt) / (2 * (shards.size() + 1)));
    auto ask = [this, each](Shard& s) {
        asio::post(s.ioc, [this, &s, each] { idleClosed.Add(s.CloseOldestIdle(each)); });
    };
    ask(first);
    for (auto& s : shards) ask(*s);
}

void Server::State::Accept() {
    Shard& shard = NextShard();
    acceptor.async_accept(shard.ioc, [this, &shard](error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (ec) {
            if (IsResourceExhaustion(ec)) {
                // Out of descriptors: keep serving open connections, try
                // again shortly; when connections hold most of the
                // descriptors, close some idle ones to make room.
                if (connections.load(std::memory_order_relaxed) >= maxConnections / 2) MakeRoom();
                auto now = std::chrono::steady_clock::now();
                if (now - lastAcceptLog > std::chrono::seconds(10)) {
                    lastAcceptLog = now;
                    base::Log("http: accept: " + ec.message() + "; retrying");
                }
                backoff.expires_after(kAcceptBackoff);
                backoff.async_wait([this](error_code wec) {
                    if (!wec) Accept();
                });
                return;
            }
            return Accept();  // e.g. a connection reset before it was accepted
        }
        std::size_t open = connections.load(std::memory_order_relaxed);
        if (open + 1 >= evictAt) MakeRoom();
        error_code epec;
        auto ep = socket.remote_endpoint(epec);
        std::string ip = epec ? std::string() : ep.address().to_string();
        if (open >= maxConnections || (cfg.maxConnectionsPerIP > 0 && !TakeAddress(ip))) {
            refusedConnections.Add();
            error_code ignored;
            socket.close(ignored);
        } else {
            StartSession(*this, shard, std::move(socket), std::move(ip));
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
        return base::Fail("failed to listen: listen " + std::string(v6 ? "tcp6 " : "tcp4 ") + std::string(addr) + ": " +
                          reason);
    };
    unsigned long portNum = 0;
    if (!port.empty()) {
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), portNum);
        if (ec != std::errc() || p != port.data() + port.size() || portNum > 65535) return fail("unknown port");
    }
    asio::ip::address ip = asio::ip::address_v4::any();
    if (!host.empty()) {
        error_code ec;
        if (v6) ip = asio::ip::make_address_v6(std::string(host), ec);
        else ip = asio::ip::make_address_v4(std::string(host), ec);
        if (ec) return fail("no such host");
    }
    tcp::endpoint ep(ip, static_cast<unsigned short>(portNum));
    error_code ec;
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
    KeepLargeBuffersMapped();
    // Sized from the CPUs the process may use (affinity, cgroup quota), not the machine's.
    const int cpus = base::UsableCpus();
    int ios = cfg.ioThreads > 0 ? cfg.ioThreads : cpus;
    int pool = cfg.workerThreads > 0 ? cfg.workerThreads : std::max(4, 2 * cpus);
    workers.emplace(static_cast<std::size_t>(pool));
    for (int i = 1; i < ios; ++i) shards.push_back(std::make_unique<Shard>());
    work.push_back(asio::make_work_guard(first.ioc));
    for (auto& s : shards) work.push_back(asio::make_work_guard(s->ioc));
    if (accept) Accept();
    ioThreads.emplace_back([this] { first.ioc.run(); });
    for (auto& s : shards) ioThreads.emplace_back([shard = s.get()] { shard->ioc.run(); });
}

void Server::StartThreads() { state_->StartThreads(false); }

void Server::Inject(TestRequest in, std::function<void(Outgoing&&)> done) {
    State& st = *state_;
    Shard& shard = st.NextShard();
    asio::post(shard.ioc, [&st, ex = shard.ioc.get_executor(), in = std::move(in), done = std::move(done)]() mutable {
        // As a connection does once it has read the request: prepare it,
        // run its header checks, then its chain where its marks allow.
        auto c = std::make_shared<Ctx>();
        st.dispatcher.Prepare(*c, std::move(in.method), in.target, std::move(in.headers), std::move(in.ip), st.cfg);
        st.dispatcher.HeaderPhase(*c);
        c->body_ = std::move(in.body);
        Placement where = c->Route().where;
        if (c->body_.size() > c->Route().bodyLimit) where = Placement::Inline;  // the frame's 413
        if (where == Placement::Inline) return done(st.dispatcher.Serve(*c, false));
        if (where == Placement::Coroutine) {
            coro::Spawn(ex, [&st, c, done = std::move(done)]() mutable { done(st.dispatcher.Serve(*c, false)); });
            return;
        }
        asio::post(*st.workers, [&st, c, done = std::move(done)]() mutable { done(st.dispatcher.Serve(*c, false)); });
    });
}

void Server::Wait() {
    State& st = *state_;
    std::unique_lock lock(st.mu);
    st.cv.wait(lock, [&] { return st.stopped; });
}

void Server::LameDuck() { state_->lameDuck.store(true); }

void Server::Shutdown() {
    State& st = *state_;
    st.lameDuck.store(true);
    if (st.draining.exchange(true)) return;
    asio::post(st.first.ioc, [&st] {
        error_code ec;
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
    st.first.ioc.stop();
    for (auto& s : st.shards) s->ioc.stop();
    for (auto& t : st.ioThreads) t.join();
    st.ioThreads.clear();
    error_code ec;
    st.acceptor.close(ec);
    st.backoff.cancel();
    if (st.workers) st.workers->join();
    st.cv.notify_all();
}

// ---------------------------------------------------------------- App

Result<unsigned short> App::Start(std::string_view addr) {
    if (impl_->server) return base::Fail("failed to listen: server already started");
    auto server = std::make_unique<Server>(impl_->dispatcher, cfg_);
    auto port = server->Start(addr);
    if (!port) return port;
    impl_->server = std::move(server);
    return port;
}

Result<void> App::Listen(std::string_view addr) {
    auto port = Start(addr);
    if (!port) return base::Fail(std::move(port.error()));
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

void Server::WriteMetrics(metrics::Writer& w) const {
    const State& st = *state_;
    st.budget.WriteMetrics(w);
    w.Family("http_connections_limit", "gauge", "Client connections served at most at once (from the descriptor limit).");
    w.Sample("http_connections_limit", {}, static_cast<double>(st.maxConnections));
    w.Family("http_idle_connections_closed_total", "counter",
             "Idle keep-alive connections closed to make room for new clients.");
    w.Sample("http_idle_connections_closed_total", {}, static_cast<double>(st.idleClosed.Value()));
    w.Family("http_connections_refused_total", "counter", "Connections closed on accept by the connection caps.");
    w.Sample("http_connections_refused_total", {}, static_cast<double>(st.refusedConnections.Value()));
}

void App::LameDuck() {
    if (impl_->server) impl_->server->LameDuck();
}

void App::RegisterMetrics(metrics::Registry& registry) {
    registry.Add([this](metrics::Writer& w) {
        impl_->dispatcher.WriteMetrics(w);
        w.Family("http_connections_open", "gauge", "Client connections open.");
        w.Sample("http_connections_open", {}, static_cast<double>(Connections()));
        if (impl_->server) impl_->server->WriteMetrics(w);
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
    impl_->local->Inject(req,
                         [answer](Outgoing&& out) { answer->set_value(std::move(out)); });
    if (got.wait_for(timeout) != std::future_status::ready)
        return TestResponse{0, {}, "no answer within " + std::to_string(timeout.count()) + " ms"};
    Outgoing out = got.get();
    return TestResponse{out.status, std::move(out.headers), std::move(out.body)};
}

}  // namespace http
