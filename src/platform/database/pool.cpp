// The libpq connection pool, statements with cached prepared statements,
// and transactions.
#include <libpq-fe.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <optional>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/text.h"
#include "platform/coro/coro.h"
#include "platform/log/log.h"
#include "platform/database/database.h"
#include "platform/metrics/metrics.h"
#include "platform/pool/pool.h"

namespace database {

namespace {

// Prepared statements kept per connection; beyond this many distinct SQL
// texts, statements run unprepared.
constexpr std::size_t kMaxPrepared = 512;

// libpq texts end in a newline and continue over indented lines; the
// process log wants one line.
std::string oneLine(std::string_view text) {
    std::string out;
    bool pendingSpace = false;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\t') {
            pendingSpace = !out.empty();
            continue;
        }
        if (pendingSpace && out.back() != ' ') out.push_back(' ');
        pendingSpace = false;
        out.push_back(c);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

core::Error pgError(std::string msg) {
    core::Code code = CodeOf(msg);
    return core::Kind(std::string(kErrorKind), std::move(msg), code);
}
// A parameter the driver cannot send: the request's input, not a failure.
core::Error nulParameter(std::size_t index) {
    return core::Kind(std::string(kErrorKind), "parameter $" + std::to_string(index + 1) + " contains a NUL byte",
                      core::Code::Refused);
}

// Error classes after which a connection is not worth keeping.
bool connectionClass(std::string_view state) {
    return state.substr(0, 2) == "08" || state == "57P01" || state == "57P02" || state == "57P03";
}

// Lets the prepared-statement cache be searched by the caller's SQL text
// without copying it.
struct SqlHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct PGresultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, PGresultDeleter>;

// One libpq connection with its prepared-statement cache.
struct Conn {
    PGconn* pg = nullptr;
    // The connection string's secrets, masked in every text this connection reports.
    std::shared_ptr<const std::vector<std::string>> secrets;
    std::unordered_map<std::string, std::string, SqlHash, std::equal_to<>> prepared;  // SQL text -> statement name
    std::uint64_t nextStmt = 0;
    bool broken = false;

    ~Conn() {
        if (pg != nullptr) PQfinish(pg);
    }

    // Turns a failed result (or none) into an error and notes whether the
    // connection is still usable.
    core::Error failure(const PGresult* res) {
        std::string state;
        std::string msg;
        if (res != nullptr) {
            const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
            const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
            const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
            if (code != nullptr && primary != nullptr) {
                state = code;
                msg = std::string(severity != nullptr ? severity : "ERROR") + ": " + primary + " (SQLSTATE " + state +
                      ")";
            } else {
                msg = oneLine(PQresultErrorMessage(res));
            }
        }
        if (msg.empty()) msg = oneLine(PQerrorMessage(pg));
        if (msg.empty()) msg = "unknown database error";
        if (res == nullptr || PQstatus(pg) == CONNECTION_BAD || connectionClass(state)) broken = true;
        return pgError(secrets ? core::MaskSecrets(msg, *secrets) : std::move(msg));
    }

    // Runs a simple command without parameters (BEGIN, COMMIT, SET ...).
    Result<ResultPtr> command(const char* sql) {
        ResultPtr res(PQexec(pg, sql));
        auto st = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY)
            return core::Fail(failure(res.get()));
        return res;
    }

    Result<Rows> run(std::string_view sql, const std::vector<Param>& params) {
        std::vector<const char*> values;
        values.reserve(params.size());
        for (std::size_t i = 0; i < params.size(); ++i) {
            const auto& p = params[i];
            // Text parameters end at a NUL byte; refuse rather than truncate.
            if (p.text && p.text->find('\0') != std::string::npos) return core::Fail(nulParameter(i));
            values.push_back(p.text ? p.text->c_str() : nullptr);
        }
        const int n = static_cast<int>(params.size());

        ResultPtr res;
        auto it = prepared.find(sql);
        if (it == prepared.end() && prepared.size() < kMaxPrepared) {
            std::string name = "tq_" + std::to_string(nextStmt++);
            std::string text(sql);
            ResultPtr prep(PQprepare(pg, name.c_str(), text.c_str(), 0, nullptr));
            if (!prep || PQresultStatus(prep.get()) != PGRES_COMMAND_OK) return core::Fail(failure(prep.get()));
            it = prepared.emplace(std::move(text), std::move(name)).first;
        }
        if (it != prepared.end()) {
            res.reset(PQexecPrepared(pg, it->second.c_str(), n, values.data(), nullptr, nullptr, 0));
        } else {
            res.reset(PQexecParams(pg, std::string(sql).c_str(), n, nullptr, values.data(), nullptr, nullptr, 0));
        }

        auto st = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY) {
            auto err = failure(res.get());
            // A statement whose result shape changed under it (schema change)
            // is prepared afresh next time.
            if (it != prepared.end() && SqlState(err) == "0A000") prepared.erase(it);
            return core::Fail(std::move(err));
        }
        return materialise(res.get());
    }

    static Rows materialise(const PGresult* res) {
        const int cols = PQnfields(res);
        const int rows = PQntuples(res);
        std::vector<std::string> names;
        names.reserve(static_cast<std::size_t>(cols));
        for (int c = 0; c < cols; ++c) names.emplace_back(PQfname(res, c));
        // One buffer for all cell texts rather than a string per cell.
        std::vector<Rows::Cell> cells;
        cells.reserve(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
        std::size_t total = 0;
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                if (PQgetisnull(res, r, c)) {
                    cells.push_back({0, Rows::kNull});
                } else {
                    auto len = static_cast<std::size_t>(PQgetlength(res, r, c));
                    cells.push_back({total, len});
                    total += len;
                }
            }
        std::string text;
        text.resize_and_overwrite(total, [&](char* out, std::size_t) {
            std::size_t i = 0;
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < cols; ++c, ++i)
                    if (cells[i].length != Rows::kNull && cells[i].length > 0)
                        std::memcpy(out + cells[i].offset, PQgetvalue(res, r, c), cells[i].length);
            return total;
        });
        std::int64_t affected = 0;
        std::string_view tuples = PQcmdTuples(const_cast<PGresult*>(res));
        for (char ch : tuples) {
            if (ch < '0' || ch > '9') break;
            affected = affected * 10 + (ch - '0');
        }
        return Rows(std::move(names), std::move(text), std::move(cells), static_cast<std::size_t>(rows), affected);
    }

    // `text` with the connection string's secrets masked.
    std::string masked(std::string text) const { return secrets ? core::MaskSecrets(text, *secrets) : text; }

    // Sound and outside any transaction: fit to go back to the pool.
    bool reusable() const {
        return !broken && PQstatus(pg) == CONNECTION_OK && PQtransactionStatus(pg) == PQTRANS_IDLE;
    }

    // An idle connection with something to read has been closed by the
    // server (a terminated backend, a restart) or sent something we did not
    // ask for. Either way it is not handed out again.
    bool idleHealthy() const { return reusable() && pool::Quiet(PQsocket(pg)); }
};

// The keyword/value arrays libpq opens a connection from. The pool's own
// settings come first: whatever the connection string says about the same
// keys wins (libpq takes the last value).
struct ConnParams {
    ConnParams(const std::string& connString, const PoolOptions& opts, bool withConnectTimeout)
        : connectTimeout(std::to_string(opts.connectTimeoutSeconds)) {
        if (withConnectTimeout && opts.connectTimeoutSeconds > 0) add("connect_timeout", connectTimeout.c_str());
        if (opts.keepAlive)
            for (auto [k, v] : {std::pair{"keepalives", "1"},
                                {"keepalives_idle", "60"},
                                {"keepalives_interval", "10"},
                                {"keepalives_count", "6"}})
                add(k, v);
        add("dbname", connString.c_str());
        add(nullptr, nullptr);
    }
    ConnParams(const ConnParams&) = delete;
    ConnParams& operator=(const ConnParams&) = delete;

    std::string connectTimeout;
    std::vector<const char*> keys, values;

private:
    void add(const char* k, const char* v) {
        keys.push_back(k);
        values.push_back(v);
    }
};

// Opens one connection with the session settings every statement expects.
Result<std::unique_ptr<Conn>> dial(const std::string& connString, const PoolOptions& opts,
                                   const std::shared_ptr<const std::vector<std::string>>& secrets) {
    auto c = std::make_unique<Conn>();
    c->secrets = secrets;
    ConnParams params(connString, opts, /*withConnectTimeout=*/true);
    c->pg = PQconnectdbParams(params.keys.data(), params.values.data(), 1);
    if (c->pg == nullptr) return core::Fail(pgError("out of memory opening a database connection"));
    // libpq may quote the connection string, or its password, in what it reports.
    if (PQstatus(c->pg) != CONNECTION_OK)
        return core::Fail(pgError(core::MaskSecrets(oneLine(PQerrorMessage(c->pg)), *secrets)));
    // Times come back in ISO style with a numeric offset; they are shown
    // to clients in the process's local zone after parsing.
    std::string setup = "SET DateStyle TO 'ISO, MDY'; SET TimeZone TO 'UTC'";
    if (opts.statementTimeoutSeconds > 0)
        setup += "; SET statement_timeout TO " + std::to_string(opts.statementTimeoutSeconds * 1000LL);
    auto set = c->command(setup.c_str());
    if (!set) return core::Fail(set.error());
    return c;
}

// Shared by the pool and every connection on loan, so that a transaction
// may outlive the pool object.
using ConnPool = pool::Bounded<Conn>;
// One connection on loan; returned (or discarded when broken) on every way out.
using Lease = pool::Lease<Conn>;

// The pool's figures, shared by the pool and its transactions.
struct Figures {
    metrics::Histogram wait;  // time to get a connection (dialling included)
    metrics::Counter errors;  // failed statements, commits, rollbacks and dials

    template <class T>
    T counted(T r) {
        if (!r) errors.Add();
        return r;
    }
};

class pgTx final : public Tx {
public:
    pgTx(Lease l, std::shared_ptr<Figures> figures) : lease_(std::move(l)), figures_(std::move(figures)) {}
    ~pgTx() override { (void)Rollback({}); }

    Result<Rows> QueryParams(const core::Context&, std::string_view sql, const std::vector<Param>& params) override {
        std::lock_guard lock(mu_);
        if (!lease_) return core::Fail("tx is closed");
        return figures_->counted(lease_->run(sql, params));
    }

    Result<void> Commit(const core::Context&) override {
        std::lock_guard lock(mu_);
        if (!lease_) return {};
        auto res = lease_->command("COMMIT");
        Result<void> out;
        if (!res) {
            out = core::Fail(res.error());
        } else if (std::string_view(PQcmdStatus(res->get())) == "ROLLBACK") {
            // PostgreSQL answers COMMIT in a failed transaction with a rollback.
            out = core::Fail("commit unexpectedly resulted in rollback");
        }
        lease_.Return();
        return figures_->counted(std::move(out));
    }

    Result<void> Rollback(const core::Context&) override {
        std::lock_guard lock(mu_);
        if (!lease_) return {};
        Result<void> out;
        if (lease_->broken || PQstatus(lease_->pg) != CONNECTION_OK) {
            lease_->broken = true;
            out = core::Fail(pgError("conn closed"));
        } else {
            auto res = lease_->command("ROLLBACK");
            if (!res) out = core::Fail(res.error());
        }
        lease_.Return();
        return out;
    }

private:
    std::mutex mu_;
    Lease lease_;
    std::shared_ptr<Figures> figures_;
};

// ---------------------------------------------------------------- on the I/O threads
//
// Inside a request's coroutine the pool does not block its thread. Each I/O
// thread owns its connections: non-blocking, in pipeline mode, watched by
// the thread's io_context. Statements outside transactions from all the
// thread's requests share one connection and are answered in order; each
// statement ends with its own sync, so one statement's failure never
// touches another's. A transaction takes a connection of its own from the
// thread's small set from BEGIN to COMMIT or ROLLBACK.

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The I/O threads' connections of one pool, for its metrics: open, and busy
// (on loan to a transaction or with statements in flight).
struct AsyncCounts {
    std::atomic<long> open{0};
    std::atomic<long> busy{0};
};

struct PoolShared {
    std::string connString;
    PoolOptions opts;
    int perThreadTx = 2;
    // The connection string's secrets, masked in every text the connections report.
    std::shared_ptr<const std::vector<std::string>> secrets;
    std::shared_ptr<AsyncCounts> counts = std::make_shared<AsyncCounts>();
};

// What one submitted statement came back with.
struct StmtResult {
    std::optional<core::Error> error;
    Rows rows;
    std::string tag;  // the command tag (COMMIT answers "ROLLBACK" in a failed transaction)
    bool answered = false;
};

// A group of statements sent together, each followed by its own sync.
struct Op {
    explicit Op(const asio::any_io_executor& ex) : done(ex) {}
    coro::Event done;
    std::vector<StmtResult> results;
};

class AsyncConn : public std::enable_shared_from_this<AsyncConn> {
public:
    AsyncConn(asio::any_io_executor ex, std::unique_ptr<Conn> c, std::shared_ptr<AsyncCounts> counts)
        : ex_(std::move(ex)), c_(std::move(c)), sd_(ex_, PQsocket(c_->pg)), counts_(std::move(counts)) {
        counts_->open.fetch_add(1, std::memory_order_relaxed);
    }
    ~AsyncConn() {
        releaseDescriptor();
        if (busy_) counts_->busy.fetch_sub(1, std::memory_order_relaxed);
        counts_->open.fetch_sub(1, std::memory_order_relaxed);
    }

    // On loan to a transaction (counted busy meanwhile).
    void SetLoaned(bool loaned) {
        loaned_ = loaned;
        noteBusy();
    }

    Conn& conn() { return *c_; }
    bool broken() const { return c_->broken || PQstatus(c_->pg) != CONNECTION_OK; }
    bool idle() const { return items_.empty(); }
    // Nothing in flight, sound, and nothing unasked waiting to be read (a
    // closed server connection shows as readable).
    bool fitForNewWork() const { return !broken() && (!items_.empty() || pool::Quiet(PQsocket(c_->pg))); }
    // Whether the connection may serve another transaction. In pipeline
    // mode libpq reports no transaction state between statements, so the
    // caller says whether the last one ended the transaction cleanly.
    bool fitForReuse(bool clean) const { return clean && !broken() && items_.empty(); }

    // Sends the statements and suspends the calling coroutine until every
    // one is answered (or the connection breaks).
    std::vector<StmtResult> Run(const std::vector<std::pair<std::string_view, const std::vector<Param>*>>& stmts) {
        auto op = std::make_shared<Op>(ex_);
        op->results.resize(stmts.size());
        ++running_;
        noteBusy();
        struct Done {
            AsyncConn* c;
            ~Done() {
                --c->running_;
                c->noteBusy();
            }
        } done{this};
        if (broken()) {
            for (auto& r : op->results) r.error = pgError(brokenText());
            return std::move(op->results);
        }
        for (std::size_t i = 0; i < stmts.size(); ++i) {
            if (!send(op, i, stmts[i].first, *stmts[i].second)) break;
        }
        flush();
        if (!op->done.IsSet()) armRead();
        op->done.Wait();
        return std::move(op->results);
    }

    // Drops the connection at once: whatever is in flight fails.
    void Abandon() {
        c_->broken = true;
        failAll(brokenText());
        releaseDescriptor();
    }

private:
    struct Item {
        enum class Kind { Prepare, Query, Sync } kind;
        std::shared_ptr<Op> op;
        std::size_t stmt = 0;
        std::string preparedSql;     // Prepare: the cache entry to drop when it fails
        bool got = false;            // a result has come for this command
        bool erasePrepared = false;  // Query: a prepared statement whose shape changed
    };

    std::string brokenText() {
        std::string m = c_->masked(oneLine(PQerrorMessage(c_->pg)));
        return m.empty() ? "conn closed" : m;
    }

    void noteBusy() {
        bool busy = loaned_ || running_ > 0;
        if (busy == busy_) return;
        busy_ = busy;
        if (busy) counts_->busy.fetch_add(1, std::memory_order_relaxed);
        else counts_->busy.fetch_sub(1, std::memory_order_relaxed);
    }

    void releaseDescriptor() {
        if (sd_.is_open()) {
            boost::system::error_code ec;
            sd_.cancel(ec);
            (void)sd_.release();  // the socket belongs to libpq
        }
    }

    // Queues one statement (its PREPARE first when this connection has not
    // seen it) and its sync. False when libpq refused.
    bool send(const std::shared_ptr<Op>& op, std::size_t i, std::string_view sql, const std::vector<Param>& params) {
        PGconn* pg = c_->pg;
        std::vector<const char*> values;
        values.reserve(params.size());
        for (std::size_t k = 0; k < params.size(); ++k) {
            const auto& p = params[k];
            if (p.text && p.text->find('\0') != std::string::npos) {
                op->results[i].error = nulParameter(k);
                op->results[i].answered = true;
                if (i + 1 == op->results.size()) complete(op);
                return true;
            }
            values.push_back(p.text ? p.text->c_str() : nullptr);
        }
        const int n = static_cast<int>(params.size());
        auto it = c_->prepared.find(sql);
        if (it == c_->prepared.end() && c_->prepared.size() < kMaxPrepared) {
            std::string name = "tq_" + std::to_string(c_->nextStmt++);
            std::string text(sql);
            if (!PQsendPrepare(pg, name.c_str(), text.c_str(), 0, nullptr)) return refused(op, i);
            items_.push_back({Item::Kind::Prepare, op, i, text});
            it = c_->prepared.emplace(std::move(text), std::move(name)).first;
        }
        int ok = it != c_->prepared.end()
                     ? PQsendQueryPrepared(pg, it->second.c_str(), n, values.data(), nullptr, nullptr, 0)
                     : PQsendQueryParams(pg, std::string(sql).c_str(), n, nullptr, values.data(), nullptr, nullptr, 0);
        if (!ok) return refused(op, i);
        Item q{Item::Kind::Query, op, i, {}};
        if (it != c_->prepared.end()) q.preparedSql = it->first;
        items_.push_back(std::move(q));
        if (!PQpipelineSync(pg)) return refused(op, i);
        items_.push_back({Item::Kind::Sync, op, i, {}});
        return true;
    }

    bool refused(const std::shared_ptr<Op>& op, std::size_t i) {
        c_->broken = true;
        failAll(brokenText());
        for (auto& r : op->results)
            if (!r.answered) {
                r.error = pgError(brokenText());
                r.answered = true;
            }
        complete(op);
        return false;
    }

    static void complete(const std::shared_ptr<Op>& op) { op->done.Set(); }

    void flush() {
        int r = PQflush(c_->pg);
        if (r < 0) {
            c_->broken = true;
            failAll(brokenText());
            return;
        }
        if (r == 1 && !writing_ && sd_.is_open()) {
            writing_ = true;
            sd_.async_wait(asio::posix::stream_descriptor::wait_write,
                           [self = shared_from_this()](boost::system::error_code ec) {
                               self->writing_ = false;
                               if (ec) return;
                               self->flush();
                           });
        }
    }

    void armRead() {
        if (reading_ || items_.empty() || !sd_.is_open()) return;
        reading_ = true;
        sd_.async_wait(asio::posix::stream_descriptor::wait_read,
                       [self = shared_from_this()](boost::system::error_code ec) {
                           self->reading_ = false;
                           if (ec) return;
                           self->pump();
                       });
    }

    // Reads what has arrived and hands each result to its statement.
    void pump() {
        PGconn* pg = c_->pg;
        if (!PQconsumeInput(pg)) {
            c_->broken = true;
            failAll(brokenText());
            return;
        }
        while (!items_.empty() && !PQisBusy(pg)) {
            ResultPtr res(PQgetResult(pg));
            Item& it = items_.front();
            StmtResult& out = it.op->results[it.stmt];
            if (it.kind == Item::Kind::Sync) {
                if (!res || PQresultStatus(res.get()) != PGRES_PIPELINE_SYNC) {
                    // Out of step with the server: nothing more on this connection can be trusted.
                    if (res && !out.error) out.error = c_->failure(res.get());
                    c_->broken = true;
                    failAll(brokenText());
                    return;
                }
                out.answered = true;
                auto op = it.op;
                bool last = it.stmt + 1 == op->results.size();
                items_.pop_front();
                if (last) complete(op);
                continue;
            }
            if (!res) {
                if (!it.got) {  // the connection ended mid-answer
                    c_->broken = true;
                    failAll(brokenText());
                    return;
                }
                items_.pop_front();
                continue;
            }
            it.got = true;
            auto st = PQresultStatus(res.get());
            if (it.kind == Item::Kind::Prepare) {
                if (st != PGRES_COMMAND_OK) {
                    if (!out.error) out.error = c_->failure(res.get());
                    c_->prepared.erase(it.preparedSql);
                }
                continue;
            }
            if (out.error) continue;  // its PREPARE failed: this is the aborted execution
            if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) {
                out.rows = Conn::materialise(res.get());
                out.tag = PQcmdStatus(res.get());
            } else {
                auto err = c_->failure(res.get());
                if (!it.preparedSql.empty() && SqlState(err) == "0A000") c_->prepared.erase(it.preparedSql);
                out.error = std::move(err);
            }
        }
        if (PQstatus(pg) == CONNECTION_BAD) {
            c_->broken = true;
            failAll(brokenText());
            return;
        }
        armRead();
    }

    // Every statement still waiting fails with `text`.
    void failAll(const std::string& text) {
        auto items = std::move(items_);
        items_.clear();
        for (auto& it : items) {
            StmtResult& out = it.op->results[it.stmt];
            if (!out.answered) {
                if (!out.error) out.error = pgError(text);
                out.answered = true;
            }
            if (it.kind == Item::Kind::Sync && it.stmt + 1 == it.op->results.size()) complete(it.op);
        }
    }

    asio::any_io_executor ex_;
    std::unique_ptr<Conn> c_;
    asio::posix::stream_descriptor sd_;
    std::deque<Item> items_;
    bool reading_ = false;
    bool writing_ = false;
    std::shared_ptr<AsyncCounts> counts_;
    int running_ = 0;  // Run calls waiting for their answers
    bool loaned_ = false;
    bool busy_ = false;
};

// Waits in the coroutine until the socket is ready or the deadline passes.
bool waitSocket(const asio::any_io_executor& ex, int fd, bool write, Clock::time_point deadline) {
    asio::posix::stream_descriptor sd(ex, fd);
    auto alive = std::make_shared<bool>(true);
    asio::steady_timer timer(ex);
    bool timedOut = false;
    if (deadline != Clock::time_point::max()) {
        timer.expires_at(deadline);
        timer.async_wait([alive, &sd, &timedOut](boost::system::error_code ec) {
            if (ec || !*alive) return;
            timedOut = true;
            boost::system::error_code ignored;
            sd.cancel(ignored);
        });
    }
    boost::system::error_code ec;
    coro::Await([&](coro::Yield& y) {
        sd.async_wait(write ? asio::posix::stream_descriptor::wait_write : asio::posix::stream_descriptor::wait_read,
                      y[ec]);
    });
    *alive = false;
    timer.cancel();
    (void)sd.release();
    return !timedOut;
}

// Opens a connection without blocking the thread: the same settings as
// dial, then pipeline mode.
Result<std::shared_ptr<AsyncConn>> dialAsync(const asio::any_io_executor& ex, const PoolShared& ps) {
    const std::string& connString = ps.connString;
    const PoolOptions& opts = ps.opts;
    auto c = std::make_unique<Conn>();
    c->secrets = ps.secrets;
    ConnParams params(connString, opts, /*withConnectTimeout=*/false);
    c->pg = PQconnectStartParams(params.keys.data(), params.values.data(), 1);
    if (c->pg == nullptr) return core::Fail(pgError("out of memory opening a database connection"));
    // libpq may quote the connection string, or its password, in what it reports.
    if (PQstatus(c->pg) == CONNECTION_BAD) return core::Fail(pgError(c->masked(oneLine(PQerrorMessage(c->pg)))));
    // libpq does not time out a connection driven by PQconnectPoll: the
    // deadline here is the connect time-out.
    auto deadline = opts.connectTimeoutSeconds > 0 ? Clock::now() + std::chrono::seconds(opts.connectTimeoutSeconds)
                                                   : Clock::time_point::max();
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    for (;;) {
        if (st == PGRES_POLLING_OK) break;
        if (st == PGRES_POLLING_FAILED) return core::Fail(pgError(c->masked(oneLine(PQerrorMessage(c->pg)))));
        if (!waitSocket(ex, PQsocket(c->pg), st == PGRES_POLLING_WRITING, deadline))
            return core::Fail(pgError("timeout expired"));
        st = PQconnectPoll(c->pg);
    }
    if (PQsetnonblocking(c->pg, 1) != 0) return core::Fail(pgError(c->masked(oneLine(PQerrorMessage(c->pg)))));
    std::string setup = "SET DateStyle TO 'ISO, MDY'; SET TimeZone TO 'UTC'";
    if (opts.statementTimeoutSeconds > 0)
        setup += "; SET statement_timeout TO " + std::to_string(opts.statementTimeoutSeconds * 1000LL);
    if (!PQsendQuery(c->pg, setup.c_str())) return core::Fail(c->failure(nullptr));
    for (;;) {
        int f = PQflush(c->pg);
        if (f < 0) return core::Fail(c->failure(nullptr));
        if (f == 0) break;
        waitSocket(ex, PQsocket(c->pg), true, Clock::time_point::max());
    }
    std::optional<core::Error> setupError;
    for (;;) {
        while (PQisBusy(c->pg)) {
            waitSocket(ex, PQsocket(c->pg), false, Clock::time_point::max());
            if (!PQconsumeInput(c->pg)) return core::Fail(c->failure(nullptr));
        }
        ResultPtr res(PQgetResult(c->pg));
        if (!res) break;
        if (PQresultStatus(res.get()) != PGRES_COMMAND_OK && !setupError) setupError = c->failure(res.get());
    }
    if (setupError) return core::Fail(std::move(*setupError));
    if (!PQenterPipelineMode(c->pg)) return core::Fail(c->failure(nullptr));
    return std::make_shared<AsyncConn>(ex, std::move(c), ps.counts);
}

// One pool's connections on one I/O thread.
struct ThreadConns {
    asio::any_io_executor ex;
    std::shared_ptr<AsyncConn> shared;
    std::vector<std::shared_ptr<AsyncConn>> idle;  // for transactions
    int open = 0;                                  // transaction connections, idle or on loan
    int max = 1;
    std::deque<std::shared_ptr<coro::Event>> waiters;  // requests waiting for a transaction connection
    bool dialingShared = false;
    std::vector<std::shared_ptr<coro::Event>> sharedWaiters;

    void wakeOne() {
        while (!waiters.empty()) {
            auto w = std::move(waiters.front());
            waiters.pop_front();
            if (!w->IsSet()) {
                w->Set();
                return;
            }
        }
    }
};

// Every pool has a number of its own, so that the per-thread tables never
// mistake a new pool for a destroyed one at the same address.
std::atomic<std::uint64_t> nextPoolId{1};

thread_local std::unordered_map<std::uint64_t, std::shared_ptr<ThreadConns>> threadConns;

std::shared_ptr<ThreadConns> conns(std::uint64_t id, const PoolShared& ps, const asio::any_io_executor& ex) {
    auto& slot = threadConns[id];
    if (!slot) {
        slot = std::make_shared<ThreadConns>();
        slot->ex = ex;
        slot->max = ps.perThreadTx;
    }
    return slot;
}

// The thread's shared connection, dialled when there is none fit for use.
Result<std::shared_ptr<AsyncConn>> sharedConn(ThreadConns& tc, const PoolShared& ps) {
    for (;;) {
        if (tc.shared && tc.shared->fitForNewWork()) return tc.shared;
        if (tc.shared) {
            tc.shared->Abandon();
            tc.shared.reset();
        }
        if (!tc.dialingShared) break;
        auto w = std::make_shared<coro::Event>(tc.ex);
        tc.sharedWaiters.push_back(w);
        w->Wait();
        if (!tc.shared) break;  // that dial failed: try one of our own
    }
    tc.dialingShared = true;
    auto c = dialAsync(tc.ex, ps);
    tc.dialingShared = false;
    if (c) tc.shared = *c;
    for (auto& w : tc.sharedWaiters) w->Set();
    tc.sharedWaiters.clear();
    if (!c) return core::Fail(c.error());
    return *c;
}

// A transaction connection of the thread's set; waits when all are on loan.
Result<std::shared_ptr<AsyncConn>> takeConn(ThreadConns& tc, const PoolShared& ps) {
    for (;;) {
        while (!tc.idle.empty()) {
            auto c = std::move(tc.idle.back());
            tc.idle.pop_back();
            if (c->fitForNewWork()) {
                c->SetLoaned(true);
                return c;
            }
            c->Abandon();
            --tc.open;
        }
        if (tc.open < tc.max) break;
        auto w = std::make_shared<coro::Event>(tc.ex);
        tc.waiters.push_back(w);
        w->Wait();
    }
    ++tc.open;
    auto c = dialAsync(tc.ex, ps);
    if (!c) {
        --tc.open;
        tc.wakeOne();
        return core::Fail(c.error());
    }
    (*c)->SetLoaned(true);
    return *c;
}

void giveBack(ThreadConns& tc, std::shared_ptr<AsyncConn> c, bool clean) {
    c->SetLoaned(false);
    if (c->fitForReuse(clean)) {
        tc.idle.push_back(std::move(c));
    } else {
        c->Abandon();
        --tc.open;
    }
    tc.wakeOne();
}

// A plain SELECT reads (as far as sharing goes): it may queue behind other
// requests' statements. Anything else may write, and an autocommitted write
// waits for its commit to reach the disk; queued on the shared connection it
// would hold up every statement behind it, so it takes a connection of its own.
bool sharesConnection(std::string_view sql) {
    std::size_t i = 0;
    while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\n' || sql[i] == '\t' || sql[i] == '\r' || sql[i] == '('))
        ++i;
    constexpr std::string_view kSelect = "select";
    if (sql.size() - i < kSelect.size()) return false;
    for (std::size_t k = 0; k < kSelect.size(); ++k) {
        char c = sql[i + k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kSelect[k]) return false;
    }
    return true;
}

Result<Rows> single(std::vector<StmtResult> r) {
    if (r.empty()) return core::Fail(core::Kind(std::string(kErrorKind), "no result", core::Code::Internal));
    if (r[0].error) return core::Fail(std::move(*r[0].error));
    return std::move(r[0].rows);
}

Result<StmtResult> runCommand(AsyncConn& c, std::string_view sql) {
    static const std::vector<Param> none;
    auto r = c.Run({{sql, &none}});
    if (r[0].error) return core::Fail(std::move(*r[0].error));
    return std::move(r[0]);
}

class asyncTx final : public Tx {
public:
    asyncTx(std::shared_ptr<ThreadConns> tc, std::shared_ptr<AsyncConn> c, std::shared_ptr<Figures> figures)
        : tc_(std::move(tc)), c_(std::move(c)), figures_(std::move(figures)) {}
    ~asyncTx() override { (void)Rollback({}); }

    Result<Rows> QueryParams(const core::Context&, std::string_view sql, const std::vector<Param>& params) override {
        if (!c_) return core::Fail("tx is closed");
        return figures_->counted(single(c_->Run({{sql, &params}})));
    }

    Result<void> Commit(const core::Context&) override {
        if (!c_) return {};
        auto res = runCommand(*c_, "COMMIT");
        Result<void> out;
        if (!res) out = core::Fail(res.error());
        else if (res->tag == "ROLLBACK") out = core::Fail("commit unexpectedly resulted in rollback");
        release(res.has_value());
        return figures_->counted(std::move(out));
    }

    Result<void> Rollback(const core::Context&) override {
        if (!c_) return {};
        Result<void> out;
        if (c_->broken() || std::uncaught_exceptions() > 0 || coro::Current() == nullptr) {
            // Broken, or the request is being torn down and cannot wait: closing
            // the connection rolls the transaction back in the server.
            c_->Abandon();
            out = core::Fail(pgError("conn closed"));
        } else {
            auto res = runCommand(*c_, "ROLLBACK");
            if (!res) out = core::Fail(res.error());
        }
        release(out.has_value());
        return out;
    }

private:
    void release(bool clean) {
        giveBack(*tc_, std::move(c_), clean);
        c_.reset();
    }
    std::shared_ptr<ThreadConns> tc_;
    std::shared_ptr<AsyncConn> c_;
    std::shared_ptr<Figures> figures_;
};

class pgPool final : public Pool {
public:
    pgPool(std::shared_ptr<ConnPool> conns, PoolShared shared)
        : conns_(std::move(conns)), shared_(std::move(shared)), id_(nextPoolId.fetch_add(1)) {}

    Result<Rows> QueryParams(const core::Context&, std::string_view sql, const std::vector<Param>& params) override {
        if (coro::Yield* y = coro::Current()) {
            auto tc = conns(id_, shared_, y->get_executor());
            if (!sharesConnection(sql)) {
                auto c = timed([&] { return takeConn(*tc, shared_); });
                if (!c) return core::Fail(c.error());
                auto r = single((*c)->Run({{sql, &params}}));
                giveBack(*tc, std::move(*c), true);
                return figures_->counted(std::move(r));
            }
            auto c = timed([&] { return sharedConn(*tc, shared_); });
            if (!c) return core::Fail(c.error());
            return figures_->counted(single((*c)->Run({{sql, &params}})));
        }
        auto l = acquire();
        if (!l) return core::Fail(l.error());
        return figures_->counted((*l)->run(sql, params));
    }

    std::vector<Result<Rows>> QueryBatch(const core::Context& ctx, const std::vector<Statement>& stmts) override {
        coro::Yield* y = coro::Current();
        if (y == nullptr) return Querier::QueryBatch(ctx, stmts);
        std::vector<Result<Rows>> out;
        out.reserve(stmts.size());
        auto tc = conns(id_, shared_, y->get_executor());
        auto c = timed([&] { return sharedConn(*tc, shared_); });
        if (!c) {
            for (std::size_t i = 0; i < stmts.size(); ++i) out.push_back(core::Fail(c.error()));
            return out;
        }
        std::vector<std::pair<std::string_view, const std::vector<Param>*>> list;
        list.reserve(stmts.size());
        for (const auto& s : stmts) list.emplace_back(s.sql, &s.params);
        for (auto& r : (*c)->Run(list)) {
            if (r.error) out.push_back(figures_->counted(Result<Rows>(core::Fail(std::move(*r.error)))));
            else out.push_back(std::move(r.rows));
        }
        return out;
    }

    Result<std::shared_ptr<Tx>> Begin(const core::Context&) override {
        if (coro::Yield* y = coro::Current()) {
            auto tc = conns(id_, shared_, y->get_executor());
            auto c = timed([&] { return takeConn(*tc, shared_); });
            if (!c) return core::Fail(c.error());
            auto res = figures_->counted(runCommand(**c, "BEGIN"));
            if (!res) {
                giveBack(*tc, std::move(*c), false);
                return core::Fail(res.error());
            }
            return std::shared_ptr<Tx>(std::make_shared<asyncTx>(std::move(tc), std::move(*c), figures_));
        }
        auto l = acquire();
        if (!l) return core::Fail(l.error());
        auto res = figures_->counted((*l)->command("BEGIN"));
        if (!res) return core::Fail(res.error());
        return std::shared_ptr<Tx>(std::make_shared<pgTx>(std::move(*l), figures_));
    }

    Result<void> Ping(const core::Context& ctx) override {
        if (coro::Current() != nullptr) {
            auto r = QueryParams(ctx, "SELECT 1", {});
            if (!r) return core::Fail(r.error());
            return {};
        }
        auto l = acquire();
        if (!l) return core::Fail(l.error());
        auto res = figures_->counted((*l)->command("-- ping"));
        if (!res) return core::Fail(res.error());
        return {};
    }

    void WriteMetrics(metrics::Writer& w) const override {
        // The blocking connections and those of the I/O threads together.
        auto counts = conns_->Count();
        long open = std::max(0L, shared_.counts->open.load(std::memory_order_relaxed));
        long busy = std::clamp(shared_.counts->busy.load(std::memory_order_relaxed), 0L, open);
        w.Family("db_pool_connections", "gauge", "PostgreSQL connections of the pool, idle or in use.");
        w.Sample("db_pool_connections", {{"state", "idle"}},
                 static_cast<double>(counts.idle) + static_cast<double>(open - busy));
        w.Sample("db_pool_connections", {{"state", "in_use"}},
                 static_cast<double>(counts.inUse) + static_cast<double>(busy));
        w.Family("db_pool_wait_seconds", "histogram", "Time to get a connection from the pool, dialling included.");
        figures_->wait.Write(w, "db_pool_wait_seconds", {});
        w.Family("db_errors_total", "counter", "Failed PostgreSQL statements, commits and connection attempts.");
        w.Sample("db_errors_total", {}, static_cast<double>(figures_->errors.Value()));
    }

private:
    // Getting a connection on an I/O thread, timed and counted as acquire is.
    template <class F>
    Result<std::shared_ptr<AsyncConn>> timed(F&& get) {
        auto start = std::chrono::steady_clock::now();
        auto c = std::forward<F>(get)();
        figures_->wait.Observe(std::chrono::steady_clock::now() - start);
        return figures_->counted(std::move(c));
    }

    Result<Lease> acquire() {
        auto start = std::chrono::steady_clock::now();
        auto l = conns_->Acquire();
        figures_->wait.Observe(std::chrono::steady_clock::now() - start);
        return figures_->counted(std::move(l));
    }

    std::shared_ptr<ConnPool> conns_;
    std::shared_ptr<Figures> figures_ = std::make_shared<Figures>();
    PoolShared shared_;
    std::uint64_t id_;
};

int defaultMaxConns() {
    int cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::max(16, 2 * cores);
}

}  // namespace

Result<std::shared_ptr<Pool>> Connect(const std::string& connString, PoolOptions opts) {
    auto secrets = std::make_shared<const std::vector<std::string>>(ConnectionSecrets(connString));
    auto conns = ConnPool::Make(opts.maxConns > 0 ? opts.maxConns : defaultMaxConns(),
                                [connString, opts, secrets] { return dial(connString, opts, secrets); });
    PoolShared shared{connString, opts, 0, secrets};
    // Transaction connections per I/O thread: the pool's bound spread over
    // the threads, at least two.
    int maxConns = opts.maxConns > 0 ? opts.maxConns : defaultMaxConns();
    int threads = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    shared.perThreadTx = opts.txConnsPerThread > 0 ? opts.txConnsPerThread : std::max(2, maxConns / threads);
    auto pool = std::make_shared<pgPool>(std::move(conns), std::move(shared));
    auto ping = pool->Ping({});
    if (!ping)
        return core::Fail(core::MapMessages(ping.error(),
                                            [&](const std::string& m) { return core::MaskSecrets(m, *secrets); }));
    core::Log("Database connected successfully");
    return std::shared_ptr<Pool>(pool);
}

}  // namespace database
