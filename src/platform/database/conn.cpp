/*
 * Speaks to PostgreSQL through libpq in non-blocking pipeline mode. Dial connects, switches the
 * mode on and applies the session settings; Send then queues commands and records each one in
 * items_, in the order sent. Receive matches incoming results against the front of that queue and
 * answers the statements. Drive loops over sending, waiting and receiving for a caller that
 * supplies the wait, while other callers may use the steps separately. Once broken_ is set, Send
 * refuses work, and Fail answers whatever is still queued.
 */
#include "platform/database/conn.h"

#include <fcntl.h>

#include <utility>

#include "platform/base/text.h"
#include "platform/database/reaper.h"
#include "platform/pool/pool.h"

namespace database::detail {

namespace {

// The keyword/value arrays libpq opens a connection from. The pool's own
// settings come first: whatever the connection string says about the same
// keys wins (libpq takes the last value).
struct ConnParams {
    // Only pointers are kept, so the connection string must outlive this object.
    explicit ConnParams(const std::string& connString, const PoolOptions& opts) {
        if (opts.keepAlive)
            for (auto [k, v] : {std::pair{"keepalives", "1"},
                                {"keepalives_idle", "60"},
                                {"keepalives_interval", "10"},
                                {"keepalives_count", "6"}})
                add(k, v);
        // Dial passes 1 for expand_dbname, which makes libpq read this value as a whole connection
        // string.
        add("dbname", connString.c_str());
        // The null pair ends both arrays, as libpq takes no length.
        add(nullptr, nullptr);
    }
    std::vector<const char*> keys, values;

private:
    void add(const char* k, const char* v) {
        keys.push_back(k);
        values.push_back(v);
    }
};

// The session settings every statement expects: times in ISO style with a
// numeric offset (shown to clients in the process's local zone after
// parsing). A pooler by transaction carries DateStyle and TimeZone from one
// server connection to the next, but no other setting.
std::vector<std::string> sessionSettings(const PoolOptions& opts) {
    std::vector<std::string> out = {"SET DateStyle TO 'ISO, MDY'", "SET TimeZone TO 'UTC'"};
    // The server takes milliseconds, so 30 seconds is sent as 30000; the long long factor keeps
    // large settings from overflowing int. Zero or less sends nothing.
    if (opts.statementTimeoutSeconds > 0 && opts.pooler != Pooler::Transaction)
        out.push_back("SET statement_timeout TO " + std::to_string(opts.statementTimeoutSeconds * 1000LL));
    return out;
}

}  // namespace

short PollWait(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        int ms = -1;
        if (deadline != Clock::time_point::max()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return 0;
            // Long waits are cut into slices that fit an int: with 90 seconds left it polls for
            // 60000 ms, then works out the remainder and polls again. An interrupted poll also
            // comes back through this calculation.
            ms = static_cast<int>(std::min<long long>(left, 60'000));
        }
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, ms);
        if (r > 0) return p.revents;
        if (r < 0 && errno != EINTR) return POLLERR;
    }
}

Conn::Conn(const Dialing& d, Budget::Slot slot)
    : slot_(std::move(slot)), secrets_(d.secrets), cache_(d.opts.pooler != Pooler::Transaction) {}

Conn::~Conn() {
    if (pg_ == nullptr) return;
    // A duplicate of the socket tells when the server has closed its end.
    int watch = PQstatus(pg_) == CONNECTION_OK && slot_ ? ::fcntl(PQsocket(pg_), F_DUPFD_CLOEXEC, 0) : -1;
    // This closes libpq's own descriptor, but the duplicate keeps the socket open for watching.
    PQfinish(pg_);
    // The slot travels with the watch, so a new connection does not take it while the server may
    // still hold the old session. Without a duplicate, the slot is freed as the members are
    // destroyed.
    if (watch >= 0) ReleaseAfterPeerCloses(watch, std::move(slot_));
}

Result<std::unique_ptr<Conn>> Conn::Dial(const Dialing& d, Budget::Slot slot, const Wait& wait) {
    // The connection owns the slot from here on, so every early return below gives it back too.
    auto c = std::make_unique<Conn>(d, std::move(slot));
    ConnParams params(d.connString, d.opts);
    c->pg_ = PQconnectStartParams(params.keys.data(), params.values.data(), 1);
    if (c->pg_ == nullptr) return base::Fail(PgError("out of memory opening a database connection"));
    // libpq may quote the connection string, or its password, in what it reports.
    auto failed = [&] { return base::Fail(PgError(c->Masked(OneLine(PQerrorMessage(c->pg_))))); };
    if (PQstatus(c->pg_) == CONNECTION_BAD) return failed();
    // libpq does not time out a connection driven by PQconnectPoll: the
    // deadline here is the connect time-out.
    const int timeout = d.opts.connectTimeoutSeconds;
    auto deadline = timeout > 0 ? Clock::now() + std::chrono::seconds(timeout) : Clock::time_point::max();
    // libpq asks for the first step to be treated as waiting to write. The socket is fetched anew
    // each round, because it can change when libpq tries another address.
    for (PostgresPollingStatusType st = PGRES_POLLING_WRITING; st != PGRES_POLLING_OK; st = PQconnectPoll(c->pg_)) {
        if (st == PGRES_POLLING_FAILED) return failed();
        if (wait(PQsocket(c->pg_), st == PGRES_POLLING_WRITING ? POLLOUT : POLLIN, deadline) == 0)
            return base::Fail(PgError("timeout expired"));
    }
    if (PQsetnonblocking(c->pg_, 1) != 0 || !PQenterPipelineMode(c->pg_)) return failed();
    auto settings = sessionSettings(d.opts);
    static const std::vector<Param> none;
    std::vector<Stmt> stmts;
    // The statements refer to the texts in settings and to the shared empty list, both of which
    // stay alive until Drive returns.
    for (const auto& s : settings) stmts.push_back({s, &none});
    for (auto& r : c->Drive(stmts, wait))
        if (r.error) return base::Fail(std::move(*r.error));
    return c;
}

std::string Conn::Masked(std::string text) const { return secrets_ ? base::MaskSecrets(text, *secrets_) : text; }

std::string Conn::BrokenText() const {
    std::string m = Masked(OneLine(PQerrorMessage(pg_)));
    return m.empty() ? "conn closed" : m;
}

// Turns a result into one masked line, such as "ERROR: division by zero (SQLSTATE 22012)". Without
// those fields it falls back to the result's own text, then the connection's, then a fixed phrase.
base::Error Conn::Failure(const PGresult* res) {
    std::string state;
    std::string msg;
    if (res != nullptr) {
        const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
        const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
        const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
        if (code != nullptr && primary != nullptr) {
            state = code;
            msg = std::string(severity != nullptr ? severity : "ERROR") + ": " + primary + " (SQLSTATE " + state + ")";
        } else {
            msg = OneLine(PQresultErrorMessage(res));
        }
    }
    if (msg.empty()) msg = OneLine(PQerrorMessage(pg_));
    if (msg.empty()) msg = "unknown database error";
    // An ordinary SQL error leaves the connection usable; a missing result, a bad status or a
    // connection-class state marks it broken.
    if (res == nullptr || PQstatus(pg_) == CONNECTION_BAD || ConnectionClass(state)) broken_ = true;
    return PgError(Masked(std::move(msg)));
}

bool Conn::idleHealthy() { return pool::Quiet(PQsocket(pg_)) && reusable(); }

void Conn::answerAtOnce(const std::shared_ptr<Op>& op, std::size_t i, base::Error err) {
    op->results[i].error = std::move(err);
    op->Answer(i);
}

// False means the connection is broken and every statement of the operation has been answered, so
// the caller stops sending. A parameter that cannot be bound fails its own statement and still
// returns true.
bool Conn::Send(const std::shared_ptr<Op>& op, std::size_t i, const Stmt& s) {
    if (Broken()) return refused(op);
    Bound b = Bind(*s.params);
    if (b.error) {
        answerAtOnce(op, i, std::move(*b.error));
        return true;
    }
    auto choice = cache_.For(s.sql);
    if (choice.prepare) {
        // The PREPARE goes out just ahead of its execution without waiting for a reply. The string
        // copy supplies the terminating null that a string_view lacks.
        if (!PQsendPrepare(pg_, choice.name->c_str(), std::string(s.sql).c_str(), 0, nullptr)) return refused(op);
        items_.push_back({Item::Kind::Prepare, op, i, s.sql});
    }
    int ok = choice.name != nullptr
                 ? PQsendQueryPrepared(pg_, choice.name->c_str(), b.Count(), b.values.data(), nullptr, nullptr, 0)
                 : PQsendQueryParams(pg_, std::string(s.sql).c_str(), b.Count(), nullptr, b.values.data(), nullptr,
                                     nullptr, 0);
    if (!ok) return refused(op);
    items_.push_back({Item::Kind::Query, op, i, choice.name != nullptr ? s.sql : std::string_view()});
    // A chained statement has no Sync of its own, so it is answered when its results end, and an
    // error in it makes the server skip what follows up to the next Sync.
    if (s.chained) {
        items_.back().unsynced = true;
        return true;
    }
    if (!PQpipelineSync(pg_)) return refused(op);
    // Outside a transaction block the commit happens at the Sync, so the statement counts as
    // answered only when this item comes back.
    items_.push_back({Item::Kind::Sync, op, i, {}});
    return true;
}

bool Conn::refused(const std::shared_ptr<Op>& op) {
    std::string text = BrokenText();
    Fail(text);
    // Fail reaches only statements already queued; this loop also answers those never sent, so
    // nobody is left waiting for them.
    for (std::size_t i = 0; i < op->results.size(); ++i) {
        if (!op->results[i].error) op->results[i].error = PgError(text);
        op->Answer(i);
    }
    return false;
}

int Conn::Flush() {
    // PQflush gives 0 when all is sent, 1 when bytes remain and -1 on failure.
    int r = PQflush(pg_);
    if (r < 0) Fail(BrokenText());
    return r;
}

void Conn::Fail(const std::string& text) {
    broken_ = true;
    // The queue is emptied before anyone is answered, so a notified caller that looks at the
    // connection finds nothing in flight.
    auto items = std::move(items_);
    items_.clear();
    for (auto& it : items) {
        Outcome& out = it.op->results[it.stmt];
        // A statement whose rows arrived but whose Sync did not gets the error as well, while an
        // earlier error of its own is kept.
        if (!out.answered && !out.error) out.error = PgError(text);
        it.op->Answer(it.stmt);
    }
}

void Conn::Receive() {
    if (!PQconsumeInput(pg_)) return Fail(BrokenText());
    // PQgetResult would block while libpq is busy, so the loop takes only complete results and
    // leaves the rest for the next call.
    while (!items_.empty() && !PQisBusy(pg_)) {
        ResultPtr res(PQgetResult(pg_));
        Item& it = items_.front();
        Outcome& out = it.op->results[it.stmt];
        // A newly prepared statement queues Prepare, Query and Sync, and a successful one without
        // rows yields: command ok, null, command ok, null, pipeline sync. The Sync result has no
        // null after it, so its item is popped at once.
        if (it.kind == Item::Kind::Sync) {
            if (!res || PQresultStatus(res.get()) != PGRES_PIPELINE_SYNC) {
                // Out of step with the server: nothing more on this connection can be trusted.
                if (res && !out.error) out.error = Failure(res.get());
                return Fail(BrokenText());
            }
            // The operation and index are taken out first, because popping destroys the item they
            // belong to.
            auto op = std::move(it.op);
            std::size_t stmt = it.stmt;
            items_.pop_front();
            op->Answer(stmt);
            continue;
        }
        // A null ends the results of one command. The statement is answered here only if it is
        // chained; otherwise its Sync does that.
        if (!res) {
            if (!it.got) return Fail(BrokenText());  // the connection ended mid-answer
            auto op = std::move(it.op);
            std::size_t stmt = it.stmt;
            bool unsynced = it.kind == Item::Kind::Query && it.unsynced;
            items_.pop_front();
            if (unsynced) op->Answer(stmt);
            continue;
        }
        it.got = true;
        if (it.kind == Item::Kind::Prepare) {
            if (!Succeeded(res.get())) {
                if (!out.error) out.error = Failure(res.get());
                // Dropped from the cache, since the server holds no statement under that name.
                cache_.Forget(it.preparedSql);
            }
            continue;
        }
        if (out.error) continue;  // its PREPARE failed: this is the aborted execution
        if (Succeeded(res.get())) {
            out.rows = Materialise(res.get());
            out.tag = PQcmdStatus(res.get());
        } else {
            out.error = Failure(res.get());
            if (!it.preparedSql.empty()) cache_.Failed(it.preparedSql, *out.error);
        }
    }
    // The connection can be lost after the last complete result, and what remains queued would
    // then get no answer.
    if (PQstatus(pg_) == CONNECTION_BAD) Fail(BrokenText());
}

std::vector<Outcome> Conn::Drive(const std::vector<Stmt>& stmts, const Wait& wait) {
    auto op = std::make_shared<Op>(stmts.size());
    if (stmts.empty()) return {};
    for (std::size_t i = 0; i < stmts.size(); ++i)
        if (!Send(op, i, stmts[i])) break;
    while (!op->finished) {
        int f = Flush();
        if (f < 0) break;
        // Reading is awaited even while bytes remain to be sent: a server blocked on sending its
        // replies would stop taking ours. No deadline applies here.
        short got = wait(Socket(), static_cast<short>(POLLIN | (f == 1 ? POLLOUT : 0)), Clock::time_point::max());
        // Readiness for writing alone goes straight back to Flush; a hang-up or error is passed to
        // Receive, where libpq reports it.
        if (got & (POLLIN | POLLHUP | POLLERR)) Receive();
    }
    lastUsed = Clock::now();
    return std::move(op->results);
}

}  // namespace database::detail
