#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <deque>
#include <exception>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/base/text.h"
#include "platform/coro/coro.h"
#include "platform/coro/single_flight.h"
#include "platform/log/log.h"
#include "platform/pool/pool.h"
#include "platform/metrics/metrics.h"
#include "platform/redis/pool.h"
#include "platform/redis/resp.h"

namespace redis {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol::socket;
using boost::system::error_code;
using clock = std::chrono::steady_clock;
using core::Fail;

constexpr std::string_view kRedisError = "redis_error";

// Error texts in the style of the usual socket messages: "connection refused",
// "EOF", "i/o timeout".
std::string describe(const error_code& ec) {
    if (ec == asio::error::eof) return "EOF";
    if (ec == asio::error::timed_out) return "i/o timeout";
    std::string m = ec.message();
    if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
    return m;
}

// One connection with its own io_context, driven by the calling thread.
// Each operation runs against a deadline; when it passes, the socket is
// closed, which aborts the operation, and the connection counts as broken.
class Conn {
public:
    Conn(const Options& o, const Limits& l, ssl::context* tlsCtx) : opts_(o), limits_(l), tlsCtx_(tlsCtx) {}
    ~Conn() { close(); }

    // Connects, shakes hands (TLS), authenticates and selects the database.
    Result<void> dial() {
        auto deadline = clock::now() + limits_.dial;
        if (opts_.network == "unix") {
            where_ = "unix " + opts_.addr;
            if (opts_.addr.size() >= sizeof(sockaddr_un::sun_path))
                return Fail("dial " + where_ + ": connect: socket path too long");
            local_ = std::make_unique<unix_socket>(io_);
            asio::local::stream_protocol::endpoint ep(opts_.addr);
            auto ec = run([&](auto finish) { local_->async_connect(ep, finish); }, deadline);
            if (ec) return Fail("dial " + where_ + ": connect: " + describe(ec));
        } else {
            where_ = "tcp " + opts_.addr;
            tcp::resolver resolver(io_);
            tcp::resolver::results_type endpoints;
            auto ec = run(
                [&](auto finish) {
                    resolver.async_resolve(opts_.host, opts_.port,
                                           [&, finish](error_code e, tcp::resolver::results_type r) {
                                               endpoints = std::move(r);
                                               finish(e);
                                           });
                },
                deadline, [&] { resolver.cancel(); });
            if (ec) return Fail("dial " + where_ + ": lookup " + opts_.host + ": " + describe(ec));

            tcp::socket* sock = nullptr;
            if (opts_.tls) {
                if (tlsCtx_ == nullptr) return Fail("tls: no TLS context available");
                tls_ = std::make_unique<ssl::stream<tcp::socket>>(io_, *tlsCtx_);
                sock = &tls_->next_layer();
            } else {
                plain_ = std::make_unique<tcp::socket>(io_);
                sock = plain_.get();
            }
            ec = run(
                [&](auto finish) {
                    asio::async_connect(*sock, endpoints, [finish](error_code e, const tcp::endpoint&) { finish(e); });
                },
                deadline);
            if (ec) return Fail("dial " + where_ + ": connect: " + describe(ec));
            error_code ignored;
            sock->set_option(tcp::no_delay(true), ignored);
            // Keep-alive probes notice a server that vanished without a word
            // while the connection sat idle in the pool.
            sock->set_option(asio::socket_base::keep_alive(true), ignored);
            int idle = 60, interval = 10, count = 6, fd = sock->native_handle();
            ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
            ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
            ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);

            if (opts_.tls) {
                // The certificate must name the host we dialled: OpenSSL checks
                // it during verification (DNS names, or the IP address for IP
                // literals). SNI carries names only, never IP literals.
                SSL* h = tls_->native_handle();
                error_code notIP;
                asio::ip::make_address(opts_.host, notIP);
                bool named = notIP ? SSL_set_tlsext_host_name(h, opts_.host.c_str()) == 1 &&
                                         SSL_set1_host(h, opts_.host.c_str()) == 1
                                   : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(h), opts_.host.c_str()) == 1;
                if (!named) return Fail("tls: cannot set host name for verification: " + opts_.host);
                tls_->set_verify_mode(ssl::verify_peer);
                ec = run([&](auto finish) { tls_->async_handshake(ssl::stream_base::client, finish); }, deadline);
                if (ec) {
                    std::string msg = "tls: " + describe(ec);
                    long vr = SSL_get_verify_result(tls_->native_handle());
                    if (vr != X509_V_OK) msg += ": " + std::string(X509_verify_cert_error_string(vr));
                    return Fail(msg);
                }
            }
        }

        if (!opts_.password.empty()) {
            std::vector<std::string> auth{"AUTH"};
            if (!opts_.username.empty()) auth.push_back(opts_.username);
            auth.push_back(opts_.password);
            if (auto r = setupCommand(auth, deadline); !r) return r;
        }
        if (opts_.db != 0) {
            if (auto r = setupCommand({"SELECT", std::to_string(opts_.db)}, deadline); !r) return r;
        }
        return {};
    }

    // Sends one encoded command and reads its reply. `sent` tells whether any
    // byte reached the socket.
    Result<Reply> roundTrip(const std::string& req, bool& sent) {
        return exchange(req, clock::now() + limits_.io, sent);
    }

    // An idle connection is healthy only if nothing is waiting to be read:
    // readable means the server closed it (EOF) or sent something unasked.
    bool idleHealthy() { return reusable() && pool::Quiet(nativeHandle()); }

    bool reusable() const { return !broken_ && rbuf_.empty(); }

private:
    template <class F>
    void withStream(F&& f) {
        if (tls_) f(*tls_);
        else if (plain_) f(*plain_);
        else f(*local_);
    }

    int nativeHandle() {
        if (tls_) return tls_->lowest_layer().native_handle();
        if (plain_) return plain_->native_handle();
        if (local_) return local_->native_handle();
        return -1;
    }

    void close() {
        error_code ignored;
        if (tls_) tls_->lowest_layer().close(ignored);
        if (plain_) plain_->close(ignored);
        if (local_) local_->close(ignored);
    }

    // Starts one asynchronous operation and runs it to completion or to the
    // deadline, whichever comes first.
    template <class Start, class Cancel>
    error_code run(Start&& start, clock::time_point deadline, Cancel&& cancel) {
        bool done = false;
        error_code result;
        io_.restart();
        start([&done, &result](error_code ec, auto&&...) {
            done = true;
            result = ec;
        });
        io_.run_until(deadline);
        if (!done) {
            cancel();
            io_.restart();
            io_.run();  // let the aborted operation finish before its state goes away
            broken_ = true;
            return asio::error::timed_out;
        }
        if (result) broken_ = true;
        return result;
    }

    template <class Start>
    error_code run(Start&& start, clock::time_point deadline) {
        return run(std::forward<Start>(start), deadline, [this] { close(); });
    }

    Result<Reply> exchange(const std::string& req, clock::time_point deadline, bool& sent) {
        std::size_t written = 0;
        auto ec = run(
            [&](auto finish) {
                withStream([&](auto& s) {
                    asio::async_write(s, asio::buffer(req), [&written, finish](error_code e, std::size_t n) {
                        written = n;
                        finish(e);
                    });
                });
            },
            deadline);
        sent = written > 0;
        if (ec) return Fail("write " + where_ + ": " + describe(ec));

        std::array<char, 16384> chunk;
        for (;;) {
            Reply reply;
            auto pr = resp::Parse(rbuf_, reply);
            if (pr.status == resp::ParseStatus::Ok) {
                rbuf_.erase(0, pr.consumed);
                return reply;
            }
            if (pr.status == resp::ParseStatus::Invalid) {
                broken_ = true;
                return Fail("redis: protocol error: " + pr.error);
            }
            std::size_t got = 0;
            ec = run(
                [&](auto finish) {
                    withStream([&](auto& s) {
                        s.async_read_some(asio::buffer(chunk), [&got, finish](error_code e, std::size_t n) {
                            got = n;
                            finish(e);
                        });
                    });
                },
                deadline);
            if (ec) return Fail("read " + where_ + ": " + describe(ec));
            rbuf_.append(chunk.data(), got);
        }
    }

    Result<void> setupCommand(const std::vector<std::string>& args, clock::time_point deadline) {
        bool sent = false;
        auto r = exchange(resp::Encode(args), deadline, sent);
        if (!r) return Fail(r.error());
        if (r->type == Reply::Type::Error) {
            broken_ = true;
            return Fail(core::Kind(std::string(kRedisError), r->str));
        }
        return {};
    }

    const Options& opts_;
    const Limits& limits_;
    ssl::context* tlsCtx_;
    asio::io_context io_;
    std::unique_ptr<tcp::socket> plain_;
    std::unique_ptr<ssl::stream<tcp::socket>> tls_;
    std::unique_ptr<unix_socket> local_;
    std::string rbuf_;
    std::string where_;
    bool broken_ = false;
};

// ---------------------------------------------------------------- on the I/O threads
//
// Inside a request's coroutine the client does not block its thread: each
// I/O thread keeps one connection per client, and the commands of all its
// requests are written back to back and answered in order (RESP is
// ordered). A command not answered within the time limit breaks the
// connection, failing what is still waiting on it; the next command dials
// afresh. TLS connections keep the blocking path, which a coroutine hands
// to the client's own threads and waits for suspended.

class AsyncConn : public std::enable_shared_from_this<AsyncConn> {
public:
    AsyncConn(asio::any_io_executor ex, Options o, Limits l)
        : ex_(std::move(ex)), opts_(std::move(o)), limits_(l), tcp_(ex_), local_(ex_) {}

    bool fit() const {
        if (broken_) return false;
        if (!pending_.empty()) return true;
        return rbuf_.empty() && pool::Quiet(fd());
    }

    // Connects, authenticates and selects the database, within the dial limit.
    Result<void> Dial() {
        auto deadline = clock::now() + limits_.dial;
        boost::system::error_code ec;
        if (opts_.network == "unix") {
            where_ = "unix " + opts_.addr;
            if (opts_.addr.size() >= sizeof(sockaddr_un::sun_path))
                return Fail("dial " + where_ + ": connect: socket path too long");
            asio::local::stream_protocol::endpoint ep(opts_.addr);
            ec = withDeadline(
                deadline, [&](coro::Yield& y) { local_.async_connect(ep, y[ec]); }, ec);
            if (ec) return Fail("dial " + where_ + ": connect: " + describe(ec));
        } else {
            where_ = "tcp " + opts_.addr;
            tcp::resolver resolver(ex_);
            tcp::resolver::results_type endpoints;
            coro::Await([&](coro::Yield& y) { endpoints = resolver.async_resolve(opts_.host, opts_.port, y[ec]); });
            if (ec) return Fail("dial " + where_ + ": lookup " + opts_.host + ": " + describe(ec));
            ec = withDeadline(
                deadline, [&](coro::Yield& y) { asio::async_connect(tcp_, endpoints, y[ec]); }, ec);
            if (ec) return Fail("dial " + where_ + ": connect: " + describe(ec));
            error_code ignored;
            tcp_.set_option(tcp::no_delay(true), ignored);
            tcp_.set_option(asio::socket_base::keep_alive(true), ignored);
            int idle = 60, interval = 10, count = 6, f = tcp_.native_handle();
            ::setsockopt(f, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
            ::setsockopt(f, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
            ::setsockopt(f, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
        }
        auto setup = [&](const std::vector<std::string>& args) -> Result<void> {
            auto r = Do(resp::Encode(args), deadline);
            if (!r) return Fail(r.error());
            if (r->type == Reply::Type::Error) {
                broken_ = true;
                return Fail(core::Kind(std::string(kRedisError), r->str));
            }
            return {};
        };
        if (!opts_.password.empty()) {
            std::vector<std::string> auth{"AUTH"};
            if (!opts_.username.empty()) auth.push_back(opts_.username);
            auth.push_back(opts_.password);
            if (auto r = setup(auth); !r) return r;
        }
        if (opts_.db != 0) {
            if (auto r = setup({"SELECT", std::to_string(opts_.db)}); !r) return r;
        }
        return {};
    }

    // Queues one encoded command and suspends until its reply, an error of
    // the connection, or the deadline.
    Result<Reply> Do(std::string req, clock::time_point deadline) {
        if (broken_) return Fail(brokenText_.empty() ? "redis: connection closed" : brokenText_);
        auto w = std::make_shared<Waiter>(ex_);
        pending_.push_back(w);
        wbuf_ += req;
        write();
        read();
        if (!w->done.Wait(deadline)) {
            // The reply did not come in time: the connection is out of step for good.
            breakAll(std::string(writing_ ? "write " : "read ") + where_ + ": " + describe(asio::error::timed_out));
        }
        return std::move(w->result);
    }

    void Close() { breakAll("redis: connection closed"); }

private:
    struct Waiter {
        explicit Waiter(const asio::any_io_executor& ex) : done(ex) {}
        coro::Event done;
        Result<Reply> result;
    };

    int fd() const {
        if (tcp_.is_open()) return const_cast<tcp::socket&>(tcp_).native_handle();
        if (local_.is_open()) return const_cast<unix_socket&>(local_).native_handle();
        return -1;
    }

    template <class F>
    error_code withDeadline(clock::time_point deadline, F&& start, error_code& ec) {
        asio::steady_timer timer(ex_);
        timer.expires_at(deadline);
        auto alive = std::make_shared<bool>(true);
        bool timedOut = false;
        timer.async_wait([this, alive, &timedOut](error_code e) {
            if (e || !*alive) return;
            timedOut = true;
            closeSockets();
        });
        coro::Await(std::forward<F>(start));
        *alive = false;
        timer.cancel();
        if (timedOut) {
            broken_ = true;
            return asio::error::timed_out;
        }
        if (ec) broken_ = true;
        return ec;
    }

    void closeSockets() {
        error_code ignored;
        if (tcp_.is_open()) tcp_.close(ignored);
        if (local_.is_open()) local_.close(ignored);
    }

    template <class F>
    void withStream(F&& f) {
        if (opts_.network == "unix") f(local_);
        else f(tcp_);
    }

    void write() {
        if (writing_ || wbuf_.empty() || broken_) return;
        writing_ = true;
        inflight_.swap(wbuf_);
        wbuf_.clear();
        withStream([&](auto& s) {
            asio::async_write(s, asio::buffer(inflight_), [self = shared_from_this()](error_code ec, std::size_t) {
                self->writing_ = false;
                self->inflight_.clear();
                if (ec) return self->breakAll("write " + self->where_ + ": " + describe(ec));
                self->write();
            });
        });
    }

    void read() {
        if (reading_ || pending_.empty() || broken_) return;
        reading_ = true;
        withStream([&](auto& s) {
            s.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](error_code ec, std::size_t n) {
                self->reading_ = false;
                if (ec) return self->breakAll("read " + self->where_ + ": " + describe(ec));
                self->rbuf_.append(self->chunk_.data(), n);
                self->deliver();
                self->read();
            });
        });
    }

    void deliver() {
        while (!pending_.empty()) {
            Reply reply;
            auto pr = resp::Parse(rbuf_, reply);
            if (pr.status == resp::ParseStatus::Incomplete) return;
            if (pr.status == resp::ParseStatus::Invalid) return breakAll("redis: protocol error: " + pr.error);
            rbuf_.erase(0, pr.consumed);
            auto w = std::move(pending_.front());
            pending_.pop_front();
            w->result = std::move(reply);
            w->done.Set();
        }
    }

    void breakAll(std::string text) {
        if (!broken_ || brokenText_.empty()) brokenText_ = text;
        broken_ = true;
        closeSockets();
        auto pending = std::move(pending_);
        pending_.clear();
        for (auto& w : pending) {
            w->result = Fail(text);
            w->done.Set();
        }
    }

    asio::any_io_executor ex_;
    const Options opts_;
    const Limits limits_;
    tcp::socket tcp_;
    unix_socket local_;
    std::string where_;
    std::deque<std::shared_ptr<Waiter>> pending_;
    std::string wbuf_, inflight_, rbuf_;
    std::array<char, 16384> chunk_;
    bool writing_ = false, reading_ = false, broken_ = false;
    std::string brokenText_;
};

std::atomic<std::uint64_t> nextClientId{1};

// One client's connection on one I/O thread, and the requests waiting
// while it is dialled.
struct ThreadConn {
    std::shared_ptr<AsyncConn> conn;
    bool dialing = false;
    std::optional<core::Error> dialError;  // how the last dial failed
    std::vector<std::shared_ptr<coro::Event>> waiters;
};

thread_local std::unordered_map<std::uint64_t, std::shared_ptr<ThreadConn>> asyncConns;

// Connections are opened on demand up to a limit, each carries one command
// at a time, and go back to the idle list after a clean exchange. A broken
// connection is dropped, so the next call dials afresh.
class pooledClient final : public Client {
public:
    pooledClient(Options o, Limits l)
        : opts_(std::move(o)),
          limits_(l),
          conns_(pool::Bounded<Conn>::Make(limits_.maxConns, [this] { return dial(); })) {
        if (opts_.tls) {
            try {
                tlsCtx_ = std::make_unique<ssl::context>(ssl::context::tls_client);
                // The system CA store; OpenSSL also honours SSL_CERT_FILE / SSL_CERT_DIR here.
                tlsCtx_->set_default_verify_paths();
                tlsCtx_->set_verify_mode(ssl::verify_peer);
            } catch (const std::exception&) {
                tlsCtx_.reset();
            }
            offload_.emplace(static_cast<std::size_t>(std::max(1, limits_.maxConns)));
        }
    }

    // Every failure with the password masked: whatever a server or a
    // library reports never carries it on to a log line or an answer.
    Result<Reply> Do(const std::vector<std::string>& args) override {
        auto r = exchange(args);
        if (r) ok_.Add();
        else if (r.error().is(kRedisError)) error_.Add();
        else failed_.Add();
        if (!r && !opts_.password.empty())
            return Fail(core::MapMessages(r.error(), [&](const std::string& m) {
                return core::MaskSecrets(m, {opts_.password});
            }));
        return r;
    }

    void WriteMetrics(metrics::Writer& w) const override {
        w.Family("redis_commands_total", "counter",
                 "Redis commands by result: ok, error (an error reply), failed (no answer).");
        w.Sample("redis_commands_total", {{"result", "ok"}}, static_cast<double>(ok_.Value()));
        w.Sample("redis_commands_total", {{"result", "error"}}, static_cast<double>(error_.Value()));
        w.Sample("redis_commands_total", {{"result", "failed"}}, static_cast<double>(failed_.Value()));
    }

private:
    Result<Reply> exchange(const std::vector<std::string>& args) {
        if (args.empty()) return Fail("redis: empty command");
        if (coro::Yield* y = coro::Current()) {
            if (!opts_.tls) return doAsync(args, y->get_executor());
            // TLS connections only block: the exchange runs on the client's
            // own threads while the request waits suspended.
            return coro::OffThread(*offload_, [this, args] { return blocking(args); });
        }
        return blocking(args);
    }

    // On the calling thread, which it blocks.
    Result<Reply> blocking(const std::vector<std::string>& args) {
        const std::string req = resp::Encode(args);
        for (int attempt = 0;; ++attempt) {
            auto conn = conns_->Acquire();
            if (!conn) return Fail(conn.error());
            const bool reused = conn->Reused();

            bool sent = false;
            Result<Reply> r;
            try {
                r = (*conn)->roundTrip(req, sent);
            } catch (const std::exception& e) {
                r = Fail(std::string("redis: ") + e.what());
                sent = true;
            }
            conn->Return();
            if (!r) {
                // Only a command that never left this process may be retried:
                // anything sent may have been executed.
                if (!sent && reused && attempt == 0) continue;
                return Fail(r.error());
            }
            if (r->type == Reply::Type::Error) return Fail(core::Kind(std::string(kRedisError), r->str));
            return r;
        }
    }

    // On the calling coroutine's thread: its connection of this client,
    // shared with the thread's other requests. While one request dials it,
    // the thread's others wait for that dial and share its outcome.
    Result<Reply> doAsync(const std::vector<std::string>& args, const asio::any_io_executor& ex) {
        auto& slot = asyncConns[id_];
        if (!slot) slot = std::make_shared<ThreadConn>();
        std::shared_ptr<ThreadConn> tc = slot;  // the table may change while this request waits
        std::shared_ptr<AsyncConn> conn;
        while (!conn) {
            if (tc->conn && tc->conn->fit()) {
                conn = tc->conn;
                break;
            }
            if (tc->conn) {
                tc->conn->Close();
                tc->conn.reset();
            }
            if (tc->dialing) {
                auto w = std::make_shared<coro::Event>(ex);
                tc->waiters.push_back(w);
                w->Wait();
                if (!tc->conn && tc->dialError) return Fail(*tc->dialError);
                continue;
            }
            tc->dialing = true;
            auto c = std::make_shared<AsyncConn>(ex, opts_, limits_);
            auto d = c->Dial();
            tc->dialing = false;
            tc->dialError.reset();
            if (d) tc->conn = c;
            else {
                c->Close();
                tc->dialError = d.error();
            }
            auto waiters = std::move(tc->waiters);
            tc->waiters.clear();
            for (auto& w : waiters) w->Set();
            if (!d) return Fail(d.error());
            conn = std::move(c);
        }
        auto r = conn->Do(resp::Encode(args), clock::now() + limits_.io);
        if (!r) {
            if (tc->conn == conn) tc->conn.reset();
            return Fail(r.error());
        }
        if (r->type == Reply::Type::Error) return Fail(core::Kind(std::string(kRedisError), r->str));
        return r;
    }

    Result<std::unique_ptr<Conn>> dial() {
        auto c = std::make_unique<Conn>(opts_, limits_, tlsCtx_.get());
        Result<void> d;
        try {
            d = c->dial();
        } catch (const std::exception& e) {
            d = Fail(std::string("redis: ") + e.what());
        }
        if (!d) return Fail(d.error());
        return c;
    }

    const Options opts_;
    Limits limits_;
    std::unique_ptr<ssl::context> tlsCtx_;
    std::shared_ptr<pool::Bounded<Conn>> conns_;
    metrics::Counter ok_, error_, failed_;
    std::uint64_t id_ = nextClientId.fetch_add(1);
    // TLS: the threads that run coroutines' commands; destroyed first, so
    // that the commands still running end before the rest of the client.
    std::optional<asio::thread_pool> offload_;
};

}  // namespace

std::shared_ptr<Client> NewClient(Options opts, Limits limits) {
    return std::make_shared<pooledClient>(std::move(opts), limits);
}

Script::Script(std::string src) : source(std::move(src)) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(source.data(), source.size(), md, &len, EVP_sha1(), nullptr);
    sha1 = core::Hex(md, len);
}

Result<void> Client::Ping() {
    auto r = Do({"PING"});
    if (!r) return Fail(r.error());
    if (r->type != Reply::Type::Status || r->str != "PONG") return Fail("redis: unexpected reply to PING");
    return {};
}

Result<std::optional<std::string>> Client::Get(std::string_view key) {
    auto r = Do({"GET", std::string(key)});
    if (!r) return Fail(r.error());
    if (r->type == Reply::Type::Nil) return std::optional<std::string>{};
    if (r->type != Reply::Type::Bulk) return Fail("redis: unexpected reply to GET");
    return std::optional<std::string>(std::move(r->str));
}

Result<void> Client::Set(std::string_view key, std::string_view value, std::int64_t exSeconds) {
    auto r = Do({"SET", std::string(key), std::string(value), "EX", std::to_string(exSeconds)});
    if (!r) return Fail(r.error());
    if (r->type != Reply::Type::Status) return Fail("redis: unexpected reply to SET");
    return {};
}

Result<Reply> Client::Run(const Script& script, const std::vector<std::string>& keys,
                          const std::vector<std::string>& args) {
    std::vector<std::string> cmd;
    cmd.reserve(3 + keys.size() + args.size());
    cmd.push_back("EVALSHA");
    cmd.push_back(script.sha1);
    cmd.push_back(std::to_string(keys.size()));
    cmd.insert(cmd.end(), keys.begin(), keys.end());
    cmd.insert(cmd.end(), args.begin(), args.end());
    auto r = Do(cmd);
    if (r || !r.error().is(kRedisError) || !r.error().message.starts_with("NOSCRIPT")) return r;
    cmd[0] = "EVAL";
    cmd[1] = script.source;
    return Do(cmd);
}

Result<std::shared_ptr<Client>> Connect(const std::string& url, std::chrono::milliseconds timeout) {
    const auto secrets = URLSecrets(url);
    auto masked = [&](const core::Error& e) {
        return core::MapMessages(e, [&](const std::string& m) { return core::MaskSecrets(m, secrets); });
    };
    auto opts = ParseURL(url);
    if (!opts) return Fail(masked(opts.error()));
    Limits limits;
    limits.dial = limits.io = timeout;
    auto client = NewClient(std::move(*opts), limits);
    if (auto p = client->Ping(); !p) return Fail(masked(p.error()));
    core::Log("Redis connected successfully");
    return client;
}

}  // namespace redis
