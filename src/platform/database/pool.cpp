// The libpq connection pool, statements with cached prepared statements,
// and transactions.
#include <libpq-fe.h>

#include <algorithm>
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

core::Error pgError(std::string msg) { return core::Kind(std::string(kErrorKind), std::move(msg)); }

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
                msg = std::string(severity != nullptr ? severity : "ERROR") + ": " + primary + " (SQLSTATE " +
                      state + ")";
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
            if (p.text && p.text->find('\0') != std::string::npos)
                return core::Fail(pgError("parameter $" + std::to_string(i + 1) + " contains a NUL byte"));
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

    // Sound and outside any transaction: fit to go back to the pool.
    bool reusable() const {
        return !broken && PQstatus(pg) == CONNECTION_OK && PQtransactionStatus(pg) == PQTRANS_IDLE;
    }

    // An idle connection with something to read has been closed by the
    // server (a terminated backend, a restart) or sent something we did not
    // ask for. Either way it is not handed out again.
    bool idleHealthy() const { return reusable() && pool::Quiet(PQsocket(pg)); }
};

// Opens one connection with the session settings every statement expects.
Result<std::unique_ptr<Conn>> dial(const std::string& connString, const PoolOptions& opts,
                                   const std::shared_ptr<const std::vector<std::string>>& secrets) {
    auto c = std::make_unique<Conn>();
    c->secrets = secrets;
    // The pool's own settings come first: whatever the connection string
    // says about the same keys wins (libpq takes the last value).
    std::string connectTimeout = std::to_string(opts.connectTimeoutSeconds);
    std::vector<const char*> keys, values;
    if (opts.connectTimeoutSeconds > 0) {
        keys.push_back("connect_timeout");
        values.push_back(connectTimeout.c_str());
    }
    if (opts.keepAlive) {
        for (auto [k, v] : {std::pair{"keepalives", "1"}, {"keepalives_idle", "60"},
                            {"keepalives_interval", "10"}, {"keepalives_count", "6"}}) {
            keys.push_back(k);
            values.push_back(v);
        }
    }
    keys.push_back("dbname");
    values.push_back(connString.c_str());
    keys.push_back(nullptr);
    values.push_back(nullptr);
    c->pg = PQconnectdbParams(keys.data(), values.data(), 1);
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

class pgPool final : public Pool {
public:
    explicit pgPool(std::shared_ptr<ConnPool> conns) : conns_(std::move(conns)) {}

    Result<Rows> QueryParams(const core::Context&, std::string_view sql, const std::vector<Param>& params) override {
        auto l = acquire();
        if (!l) return core::Fail(l.error());
        return figures_->counted((*l)->run(sql, params));
    }

    Result<std::shared_ptr<Tx>> Begin(const core::Context&) override {
        auto l = acquire();
        if (!l) return core::Fail(l.error());
        auto res = figures_->counted((*l)->command("BEGIN"));
        if (!res) return core::Fail(res.error());
        return std::shared_ptr<Tx>(std::make_shared<pgTx>(std::move(*l), figures_));
    }

    Result<void> Ping(const core::Context&) override {
        auto l = acquire();
        if (!l) return core::Fail(l.error());
        auto res = figures_->counted((*l)->command("-- ping"));
        if (!res) return core::Fail(res.error());
        return {};
    }

    void WriteMetrics(metrics::Writer& w) const override {
        auto counts = conns_->Count();
        w.Family("db_pool_connections", "gauge", "PostgreSQL connections of the pool, idle or in use.");
        w.Sample("db_pool_connections", {{"state", "idle"}}, counts.idle);
        w.Sample("db_pool_connections", {{"state", "in_use"}}, counts.inUse);
        w.Family("db_pool_wait_seconds", "histogram", "Time to get a connection from the pool, dialling included.");
        figures_->wait.Write(w, "db_pool_wait_seconds", {});
        w.Family("db_errors_total", "counter", "Failed PostgreSQL statements, commits and connection attempts.");
        w.Sample("db_errors_total", {}, static_cast<double>(figures_->errors.Value()));
    }

private:
    Result<Lease> acquire() {
        auto start = std::chrono::steady_clock::now();
        auto l = conns_->Acquire();
        figures_->wait.Observe(std::chrono::steady_clock::now() - start);
        return figures_->counted(std::move(l));
    }

    std::shared_ptr<ConnPool> conns_;
    std::shared_ptr<Figures> figures_ = std::make_shared<Figures>();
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
    auto pool = std::make_shared<pgPool>(std::move(conns));
    auto ping = pool->Ping({});
    if (!ping) return core::Fail(core::MapMessages(ping.error(), [&](const std::string& m) {
        return core::MaskSecrets(m, *secrets);
    }));
    core::Log("Database connected successfully");
    return std::shared_ptr<Pool>(pool);
}

}  // namespace database
