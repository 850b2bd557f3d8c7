// The statement core that every way of sending a statement shares (the
// blocking pool, the I/O threads' pipelined connections, transactions on
// either): binding the parameters, choosing between a cached prepared
// statement and the unnamed one, and mapping what libpq answers to rows or
// an error. Connections always run in pipeline mode; a blocking call is a
// pipeline of one statement waited for on the calling thread.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/database/database.h"

namespace database::detail {

struct PGresultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, PGresultDeleter>;

// libpq's multi-line texts as one line.
std::string OneLine(std::string_view text);
base::Error PgError(std::string msg);
// Error classes after which a connection is not worth keeping.
bool ConnectionClass(std::string_view state);

// One statement handed to a connection; the parameters stay the caller's.
struct Stmt {
    std::string_view sql;
    const std::vector<Param>* params;
    // Sent without a sync point of its own: the statement after it runs
    // only if this one succeeded (a transaction's BEGIN and its first
    // statement in one round trip).
    bool chained = false;
};

// What one statement came back with.
struct Outcome {
    std::optional<base::Error> error;
    Rows rows;
    std::string tag;  // the command tag (COMMIT answers "ROLLBACK" in a failed transaction)
    bool answered = false;
};

// Statements sent together, each followed by its own sync, so that one
// statement's failure never touches another's. `notify` runs once, when the
// last of them is answered.
struct Op {
    explicit Op(std::size_t n) : results(n), left(n) {}
    std::vector<Outcome> results;
    std::size_t left;
    bool finished = false;
    std::function<void()> notify;
    // Statement `i` has its answer (an error may come before its sync).
    void Answer(std::size_t i) {
        if (results[i].answered) return;
        results[i].answered = true;
        if (--left == 0) Finish();
    }
    void Finish() {
        if (finished) return;
        finished = true;
        if (notify) notify();
    }
};

// The parameter texts as libpq takes them; a text with a NUL byte (which
// would end it early) is refused.
struct Bound {
    std::vector<const char*> values;
    std::optional<base::Error> error;
    int Count() const { return static_cast<int>(values.size()); }
};
Bound Bind(const std::vector<Param>& params);

// A connection's prepared statements by SQL text. Beyond kMax distinct texts,
// or with named statements switched off (a pooler that hands each
// transaction any server connection), statements run unnamed.
class StatementCache {
public:
    static constexpr std::size_t kMax = 512;
    explicit StatementCache(bool named) : named_(named) {}

    struct Choice {
        const std::string* name = nullptr;  // null: the unnamed statement
        bool prepare = false;               // the name is new on this connection
    };
    // The statement to run `sql` as; a new name is remembered at once (the
    // caller forgets it when its PREPARE fails).
    Choice For(std::string_view sql);
    void Forget(std::string_view sql);
    // A failure that leaves a prepared statement unfit for reuse (its result
    // shape changed under it, a schema change) drops it.
    void Failed(std::string_view sql, const base::Error& err);

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    bool named_;
    std::unordered_map<std::string, std::string, Hash, std::equal_to<>> byText_;
    std::uint64_t next_ = 0;
};

// The result's rows and counts in memory.
Rows Materialise(const PGresult* res);
bool Succeeded(const PGresult* res);
// The rows of the one statement of `r`, or its error.
Result<Rows> Single(std::vector<Outcome> r);

}  // namespace database::detail
