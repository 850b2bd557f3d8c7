// The client behind Connect: a bounded pool of blocking connections for
// plain threads, one pipelined connection per I/O thread for coroutines,
// and the server they reach: the URL's, or
// the master a Sentinel names.
#include <sys/random.h>

#include <exception>
#include <optional>
#include <vector>

#include "platform/base/text.h"
#include "platform/coro/per_thread.h"
#include "platform/coro/single_flight.h"
#include "platform/base/log.h"
#include "platform/metrics/metrics.h"
#include "platform/pool/pool.h"
#include "platform/redis/conn.h"
#include "platform/redis/resp.h"
#include "platform/redis/sentinel.h"
#include "platform/redis/wire.h"

namespace redis {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using base::Fail;

// One client's connection on one I/O thread; while one request of the
// thread dials it, the thread's others wait for that dial and share its
// outcome.
struct ThreadConn {
    std::shared_ptr<AsyncConn> conn;
    coro::SingleFlight<int, Result<std::shared_ptr<AsyncConn>>> dial;
    // Idle connections for commands that must not share one (see blocks).
    std::vector<std::shared_ptr<AsyncConn>> spare;
};
// Idle spare connections a thread keeps.
constexpr std::size_t kSpareConns = 8;

std::string markerValue() {
    unsigned char buf[12] = {};
    if (::getrandom(buf, sizeof buf, 0) != static_cast<ssize_t>(sizeof buf)) {
        auto t = std::chrono::system_clock::now().time_since_epoch().count();
        std::memcpy(buf, &t, sizeof t);
    }
    return base::Hex(buf, sizeof buf);
}

class pooledClient final : public Client {
public:
    pooledClient(Options o, Limits l, const Settings& s)
        : opts_(std::move(o)),
          limits_(l),
          waitReplicas_(s.waitReplicas),
          markerKey_(s.markerKey),
          conns_(pool::Bounded<Conn>::Make(limits_.maxConns, [this] { return dialBlocking(); })) {
        if (opts_.tls) {
            try {
                tlsCtx_ = std::make_unique<ssl::context>(ssl::context::tls_client);
                // The system CA store; OpenSSL also honours SSL_CERT_FILE / SSL_CERT_DIR here.
                tlsCtx_->set_default_verify_paths();
                tlsCtx_->set_verify_mode(ssl::verify_peer);
            } catch (const std::exception&) {
                tlsCtx_.reset();
            }
        }
        if (!s.sentinels.empty())
            sentinel_ = std::make_unique<Sentinel>(opts_, s.sentinels, s.sentinelMaster, limits_, tlsCtx_.get(),
                                                   [this] { gen_.fetch_add(1, std::memory_order_acq_rel); });
    }

    // Every failure with the password masked: whatever a server or a
    // library reports never carries it on to a log line or an answer.
    Result<Reply> Do(const std::vector<std::string>& args) override {
        if (args.empty()) return Fail("redis: empty command");
        auto r = run(resp::Encode(args), 1, blocks(args));
        if (!r) return Fail(r.error());
        if (r->front().type == Reply::Type::Error) return Fail(masked(wire::ReplyError(r->front().str)));
        return std::move(r->front());
    }

    Result<std::vector<Reply>> Pipeline(const std::vector<std::vector<std::string>>& cmds) override {
        if (cmds.empty()) return Fail("redis: empty command");
        std::string req;
        bool alone = false;
        for (const auto& c : cmds) {
            req += resp::Encode(c);
            alone = alone || blocks(c);
        }
        return run(req, cmds.size(), alone);
    }

    void WriteMetrics(metrics::Writer& w) const override {
        w.Family("redis_commands_total", "counter",
                 "Redis commands by result: ok, error (an error reply), failed (no answer).");
        w.Sample("redis_commands_total", {{"result", "ok"}}, static_cast<double>(ok_.Value()));
        w.Sample("redis_commands_total", {{"result", "error"}}, static_cast<double>(error_.Value()));
        w.Sample("redis_commands_total", {{"result", "failed"}}, static_cast<double>(failed_.Value()));
        w.Family("redis_data_loss_total", "counter",
                 "Times Redis was found to have lost its data set (its marker key gone or written anew).");
        w.Sample("redis_data_loss_total", {}, static_cast<double>(LostData().count));
        if (sentinel_) {
            w.Family("redis_master_switches_total", "counter", "Times the Redis master named by Sentinel changed.");
            w.Sample("redis_master_switches_total", {}, static_cast<double>(sentinel_->Switches()));
        }
    }

    int WaitReplicas() const override { return waitReplicas_; }
    // WAIT's answer must arrive within the round trip; Redis ends a WAIT up
    // to its timer period (100 ms) late.
    std::chrono::milliseconds WaitTimeout() const override {
        return std::max(limits_.io / 2 - std::chrono::milliseconds(100), std::chrono::milliseconds(10));
    }

    DataLoss LostData() const override {
        std::lock_guard g(markerMu_);
        return loss_;
    }

private:
    // One try, and with Sentinels one more on the master found afresh when
    // the first met a replica (READONLY: nothing of it was carried out).
    Result<std::vector<Reply>> run(const std::string& req, std::size_t n, bool alone) {
        auto r = attempt(req, n, alone);
        if (sentinel_ && r && r->front().type == Reply::Type::Error && r->front().str.starts_with("READONLY")) {
            masterFailed(true);
            r = attempt(req, n, alone);
        }
        if (!r) return Fail(masked(r.error()));
        return r;
    }

    Result<std::vector<Reply>> attempt(const std::string& req, std::size_t n, bool alone) {
        auto r = exchange(req, n, alone);
        if (!r) {
            failed_.Add(n);
            if (sentinel_) masterFailed(false);
            return r;
        }
        for (const auto& rep : *r) (rep.type == Reply::Type::Error ? error_ : ok_).Add();
        return r;
    }

    // The master in use failed us: ask the Sentinels again before the next
    // dial, and with `drop` leave every connection to it.
    void masterFailed(bool drop) {
        sentinel_->Forget();
        if (drop) gen_.fetch_add(1, std::memory_order_acq_rel);
    }

    base::Error masked(base::Error e) const {
        if (opts_.password.empty()) return e;
        return base::MapMessages(e, [&](const std::string& m) { return base::MaskSecrets(m, {opts_.password}); });
    }

    Result<std::vector<Reply>> exchange(const std::string& req, std::size_t n, bool alone) {
        if (coro::Yield* y = coro::Current()) return exchangeAsync(req, n, alone, y->get_executor());
        for (int attempt = 0;; ++attempt) {
            auto conn = conns_->Acquire();
            if (!conn) return Fail(conn.error());
            const bool reused = conn->Reused();
            bool sent = false;
            Result<std::vector<Reply>> r;
            try {
                r = (*conn)->roundTrip(req, n, sent);
            } catch (const std::exception& e) {
                r = Fail(std::string("redis: ") + e.what());
                sent = true;
            }
            conn->Return();
            // Only a command that never left this process may be retried:
            // anything sent may have been executed.
            if (!r && !sent && reused && attempt == 0) continue;
            return r;
        }
    }

    // A command that holds its connection until it is answered (WAIT) would
    // hold up every command of the thread queued behind it.
    static bool blocks(const std::vector<std::string>& cmd) {
        return !cmd.empty() && base::EqualFoldAscii(cmd.front(), "WAIT");
    }

    // With `alone` on a connection of the thread's that no other request
    // uses meanwhile (kept for reuse), else on the thread's shared one.
    Result<std::vector<Reply>> exchangeAsync(const std::string& req, std::size_t n, bool alone,
                                             const asio::any_io_executor& ex) {
        // Held across the wait: the table may be cleared meanwhile.
        std::shared_ptr<ThreadConn> tc = threadConns_.Get();
        auto conn = alone ? spareConn(*tc, ex) : threadConn(*tc, ex);
        if (!conn) return Fail(conn.error());
        auto r = (*conn)->Do(req, n, clock::now() + limits_.io);
        if (!r && tc->conn == *conn) tc->conn.reset();
        if (r && alone && tc->spare.size() < kSpareConns) tc->spare.push_back(std::move(*conn));
        return r;
    }

    Result<std::shared_ptr<AsyncConn>> spareConn(ThreadConn& tc, const asio::any_io_executor& ex) {
        while (!tc.spare.empty()) {
            auto c = std::move(tc.spare.back());
            tc.spare.pop_back();
            if (c->fit(gen_.load(std::memory_order_acquire))) return c;
        }
        return dialAsync(ex);
    }

    // The calling thread's connection of this client, shared with the
    // thread's other requests; dialled when there is none fit for use.
    Result<std::shared_ptr<AsyncConn>> threadConn(ThreadConn& tc, const asio::any_io_executor& ex) {
        if (tc.conn && tc.conn->fit(gen_.load(std::memory_order_acquire))) return tc.conn;
        return tc.dial.Do(0, [&]() -> Result<std::shared_ptr<AsyncConn>> {
            if (tc.conn && tc.conn->fit(gen_.load(std::memory_order_acquire))) return tc.conn;
            // Left, not closed: commands of the thread's other requests may
            // still wait on it for their replies; it closes when they let go.
            tc.conn.reset();
            auto d = dialAsync(ex);
            if (d) tc.conn = *d;
            return d;
        });
    }

    Result<std::shared_ptr<AsyncConn>> dialAsync(const asio::any_io_executor& ex) {
        return dialWith(
            [&](const Options& o, std::uint64_t gen) {
                return std::make_shared<AsyncConn>(ex, o, limits_, tlsCtx_.get(), gen);
            },
            [&](const Options& o, const std::vector<std::string>& cmd) {
                auto c = std::make_shared<AsyncConn>(ex, o, limits_, tlsCtx_.get());
                auto r = ask(*c, cmd);
                c->Close();
                return r;
            });
    }

    Result<std::unique_ptr<Conn>> dialBlocking() {
        return dialWith(
            [&](const Options& o, std::uint64_t gen) {
                return std::make_unique<Conn>(o, limits_, tlsCtx_.get(), gen, &gen_);
            },
            [&](const Options& o, const std::vector<std::string>& cmd) {
                Conn c(o, limits_, tlsCtx_.get());
                return ask(c, cmd);
            });
    }

    // Opens a connection to the server in use, the URL's or the master the
    // Sentinels name; with Sentinels a failed dial (a master gone, or one
    // that ROLE shows demoted) asks them afresh and dials once more.
    template <class Make>
    auto dialWith(Make&& make, const Sentinel::Ask& askSentinel)
        -> Result<decltype(make(std::declval<const Options&>(), std::uint64_t{}))> {
        for (int round = 0;; ++round) {
            Result<Options> target = sentinel_ ? sentinel_->Master(askSentinel) : Result<Options>(opts_);
            if (!target) return Fail(target.error());
            // After the look-up, which may have moved to another master.
            const auto gen = gen_.load(std::memory_order_acquire);
            auto c = make(*target, gen);
            Result<void> d;
            try {
                d = c->Dial(sentinel_ != nullptr);
            } catch (const std::exception& e) {
                d = Fail(std::string("redis: ") + e.what());
            }
            if (d) {
                checkMarker(*c);
                return c;
            }
            if (!sentinel_ || round > 0) return Fail(d.error());
            masterFailed(false);
        }
    }

    Result<std::vector<Reply>> on(Conn& c, const std::string& req) {
        bool sent = false;
        return c.roundTrip(req, 1, sent);
    }
    Result<std::vector<Reply>> on(AsyncConn& c, const std::string& req) {
        return c.Do(req, 1, clock::now() + limits_.io);
    }

    // One command on a fresh connection (to a Sentinel).
    template <class C>
    Result<Reply> ask(C& c, const std::vector<std::string>& cmd) {
        if (auto d = c.Dial(); !d) return Fail(d.error());
        auto r = on(c, resp::Encode(cmd));
        if (!r) return Fail(r.error());
        if (r->front().type == Reply::Type::Error) return Fail(wire::ReplyError(r->front().str));
        return std::move(r->front());
    }

    // Writes the marker unless it is there and compares what the server
    // holds with what this client saw last: a marker gone, or written anew
    // by another process, means the data set was lost in between.
    template <class C>
    void checkMarker(C& c) {
        if (markerKey_.empty()) return;
        const std::string mine = markerValue();
        auto r = on(c, resp::Encode({"SET", markerKey_, mine, "NX", "GET"}));
        if (!r) return;
        const Reply& rep = r->front();
        if (rep.type != Reply::Type::Nil && rep.type != Reply::Type::Bulk) return;  // a replica refuses the write
        const std::string now = rep.type == Reply::Type::Nil ? mine : rep.str;
        std::lock_guard g(markerMu_);
        if (!seenMarker_.empty() && seenMarker_ != now) {
            ++loss_.count;
            loss_.last = std::chrono::system_clock::now();
            base::Log("ERROR: Redis lost its data set: the marker key " + markerKey_ +
                      " was missing or written anew since this process last saw it");
        }
        seenMarker_ = now;
    }

    const Options opts_;
    const Limits limits_;
    const int waitReplicas_;
    const std::string markerKey_;
    std::unique_ptr<ssl::context> tlsCtx_;
    std::shared_ptr<pool::Bounded<Conn>> conns_;
    metrics::Counter ok_, error_, failed_;
    coro::PerThread<ThreadConn> threadConns_;
    // Bumped when the master moves: connections of an older one are not used again.
    std::atomic<std::uint64_t> gen_{0};
    mutable std::mutex markerMu_;
    std::string seenMarker_;
    DataLoss loss_;
    // Last, so that its listener stops before anything it calls goes.
    std::unique_ptr<Sentinel> sentinel_;
};

}  // namespace

std::shared_ptr<Client> NewClient(Options opts, Limits limits, const Settings& settings) {
    return std::make_shared<pooledClient>(std::move(opts), limits, settings);
}

Result<std::shared_ptr<Client>> Connect(const std::string& url, std::chrono::milliseconds timeout) {
    Settings s;
    s.timeout = timeout;
    return Connect(url, s);
}

Result<std::shared_ptr<Client>> Connect(const std::string& url, const Settings& settings) {
    const auto secrets = URLSecrets(url);
    auto masked = [&](const base::Error& e) {
        return base::MapMessages(e, [&](const std::string& m) { return base::MaskSecrets(m, secrets); });
    };
    auto opts = ParseURL(url);
    if (!opts) return Fail(masked(opts.error()));
    if (!settings.sentinels.empty() && opts->network == "unix")
        return Fail("redis: Sentinels name TCP masters; the URL must be redis:// or rediss://");
    Limits limits;
    limits.dial = limits.io = settings.timeout;
    auto client = NewClient(std::move(*opts), limits, settings);
    if (auto p = client->Ping(); !p) return Fail(masked(p.error()));
    base::Log("Redis connected successfully");
    return client;
}

}  // namespace redis
