// PostgreSQL access: a pool of libpq connections shared by all requests,
// transactions, and typed parameter binding / column scanning.
//
// Called from a request's coroutine (platform/coro) the calls suspend it and
// run on the I/O thread's own non-blocking connections; called anywhere
// else they block the calling thread. Either way the connections count
// against one bound for the process (PoolOptions::maxConns). Results are
// materialised in memory.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/json/direct.h"
#include "platform/json/json.h"

namespace metrics {
class Writer;
}

namespace database {

using base::Result;

// ---------------------------------------------------------------- parameters

// One positional parameter in text form; nullopt is SQL NULL. The server
// infers each parameter's type from the statement.
struct Param {
    std::optional<std::string> text;
};

inline Param ToParam(std::int64_t v) { return Param{std::to_string(v)}; }
inline Param ToParam(int v) { return Param{std::to_string(v)}; }
inline Param ToParam(bool v) { return Param{std::string(v ? "t" : "f")}; }
inline Param ToParam(const std::string& v) { return Param{v}; }
inline Param ToParam(std::string_view v) { return Param{std::string(v)}; }
inline Param ToParam(const char* v) { return Param{std::string(v)}; }
inline Param ToParam(const base::Time& t) { return Param{base::FormatTime(t)}; }
inline Param ToParam(std::nullopt_t) { return Param{std::nullopt}; }
// Lists are bound as their JSON text (for jsonb columns); an absent list is NULL.
template <class T>
Param ToParam(const std::vector<T>& v) {
    return Param{json::Encode(v)};
}
template <class T>
Param ToParam(const std::optional<T>& v) {
    if (!v) return Param{std::nullopt};
    return ToParam(*v);
}

// ---------------------------------------------------------------- results

// Reads one column's text (never NULL here) into a typed value.
Result<void> FromText(std::string_view text, std::int64_t& out);
Result<void> FromText(std::string_view text, int& out);
Result<void> FromText(std::string_view text, bool& out);
Result<void> FromText(std::string_view text, std::string& out);
Result<void> FromText(std::string_view text, base::Time& out);  // timestamptz, shown in the local zone
Result<void> FromText(std::string_view text, json::Raw& out);
// jsonb lists are decoded straight into their records (no JSON tree for
// what PostgreSQL writes out), with the tree decoder's results and errors.
template <class T>
Result<void> FromText(std::string_view text, std::vector<T>& out) {  // jsonb array
    return json::DecodeInto(text, out);
}
// A jsonb list that may be absent: SQL NULL (handled by the caller) and a
// stored JSON null both read as the absent list, never as an empty one.
template <class T>
Result<void> FromText(std::string_view text, std::optional<std::vector<T>>& out) {
    return json::DecodeInto(text, out);
}

// A materialised result set: every cell's text in one buffer.
namespace detail {
// coro::LetOthersRun, declared here so that this header needs no Asio: a
// long result is mapped a slice at a time.
void LetOthersRun();
}  // namespace detail

class Rows {
public:
    // A cell's place in the buffer; NULL has kNull as length.
    struct Cell {
        std::size_t offset = 0;
        std::size_t length = 0;
    };
    static constexpr std::size_t kNull = static_cast<std::size_t>(-1);

    Rows() = default;
    // `cells` holds rows × columns entries, row by row, into `text`.
    Rows(std::vector<std::string> columns, std::string text, std::vector<Cell> cells, std::size_t rows,
         std::int64_t affected)
        : columns_(std::move(columns)),
          text_(std::move(text)),
          cells_(std::move(cells)),
          rows_(rows),
          affected_(affected) {}

    std::size_t Size() const { return rows_; }
    bool Empty() const { return rows_ == 0; }
    int Columns() const { return static_cast<int>(columns_.size()); }
    const std::string& ColumnName(int col) const { return columns_[static_cast<std::size_t>(col)]; }
    bool IsNull(std::size_t row, int col) const { return cell(row, col).length == kNull; }
    std::string_view Text(std::size_t row, int col) const {
        const Cell& c = cell(row, col);
        return c.length == kNull ? std::string_view() : std::string_view(text_).substr(c.offset, c.length);
    }
    // Rows touched by INSERT/UPDATE/DELETE (the completion tag's count).
    std::int64_t Affected() const { return affected_; }

    // Scans one cell into `out`; NULL into a non-optional target is an error.
    template <class T>
    Result<void> ScanCell(std::size_t row, int col, T& out) const {
        if constexpr (fields::is_optional<T>::value) {
            if (IsNull(row, col)) {
                out.reset();
                return {};
            }
            if constexpr (fields::is_vector<typename T::value_type>::value) {
                auto r = FromText(Text(row, col), out);
                if (!r) return base::Fail(base::Wrap("can't scan into dest[" + std::to_string(col) + "]", r.error()));
                return {};
            }
            typename T::value_type v{};
            auto r = ScanCell(row, col, v);
            if (!r) return r;
            out = std::move(v);
            return {};
        } else {
            if (IsNull(row, col))
                return base::Fail("can't scan into dest[" + std::to_string(col) + "]: cannot scan NULL into " +
                                  ColumnName(col));
            auto r = FromText(Text(row, col), out);
            if (!r) return base::Fail(base::Wrap("can't scan into dest[" + std::to_string(col) + "]", r.error()));
            return {};
        }
    }

    // Scans row `row` into the targets, by position.
    template <class... T>
    Result<void> Scan(std::size_t row, T&... targets) const {
        if (static_cast<int>(sizeof...(T)) != Columns())
            return base::Fail("number of field descriptions must equal number of destinations, got " +
                              std::to_string(Columns()) + " and " + std::to_string(sizeof...(T)));
        Result<void> res;
        int col = 0;
        ((res ? (void)(res = ScanCell(row, col++, targets)) : (void)0), ...);
        return res;
    }

    // Scans row `row` into a record: each column goes to the field whose key
    // equals the column name. Every column must name a field.
    template <fields::Record R>
    Result<void> ScanRecord(std::size_t row, R& rec) const {
        return scanRecord(row, rec, fieldsOfColumns<R>());
    }

    // Rows mapped before the thread's other work gets a turn.
    static constexpr std::size_t kRowsPerTurn = 1024;

    // Every row as a record; an empty result gives an empty list.
    template <fields::Record R>
    Result<std::vector<R>> All() const {
        std::vector<R> out;
        out.reserve(Size());
        const auto map = fieldsOfColumns<R>();  // once for all the rows
        for (std::size_t i = 0; i < Size(); ++i) {
            R rec{};
            auto r = scanRecord(i, rec, map);
            if (!r) return base::Fail(r.error());
            out.push_back(std::move(rec));
            if ((i + 1) % kRowsPerTurn == 0) detail::LetOthersRun();
        }
        return out;
    }

private:
    // For each column, the position in R's field table of the first field
    // whose key equals the column name; -1 for none.
    template <fields::Record R>
    std::vector<int> fieldsOfColumns() const {
        std::vector<int> out(columns_.size(), -1);
        for (std::size_t col = 0; col < columns_.size(); ++col) {
            int i = 0;
            std::apply(
                [&](const auto&... f) {
                    ((out[col] < 0 && f.key == columns_[col] ? (void)(out[col] = i) : (void)0, ++i), ...);
                },
                R::kFields);
        }
        return out;
    }

    // For each field of R, by position in its table, the function scanning
    // a cell into it: a column's field is reached by index, not by walking
    // the table for every cell.
    template <fields::Record R>
    using Scanner = Result<void> (*)(const Rows&, std::size_t, int, R&);
    template <fields::Record R>
    static constexpr auto scannerOf() {
        return []<std::size_t... I>(std::index_sequence<I...>) {
            return std::array<Scanner<R>, sizeof...(I)>{
                [](const Rows& rows, std::size_t row, int col, R& rec) -> Result<void> {
                    return rows.ScanCell(row, col, rec.*(std::get<I>(R::kFields).member));
                }...};
        }
        (std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(R::kFields)>>>{});
    }

    template <fields::Record R>
    Result<void> scanRecord(std::size_t row, R& rec, const std::vector<int>& fieldOf) const {
        for (int col = 0; col < Columns(); ++col) {
            const int want = fieldOf[static_cast<std::size_t>(col)];
            if (want < 0) return base::Fail("column " + ColumnName(col) + " has no field");
            auto res = scannerOf<R>()[static_cast<std::size_t>(want)](*this, row, col, rec);
            if (!res) return res;
        }
        return {};
    }

    const Cell& cell(std::size_t row, int col) const {
        return cells_[row * columns_.size() + static_cast<std::size_t>(col)];
    }
    std::vector<std::string> columns_;
    std::string text_;
    std::vector<Cell> cells_;
    std::size_t rows_ = 0;
    std::int64_t affected_ = 0;
};

// The answer of QueryRow: scanning reports the statement's error, or the
// no-rows error ("no rows in result set") when the statement gave no row.
class Row {
public:
    explicit Row(Result<Rows> r) : r_(std::move(r)) {}
    template <class... T>
    Result<void> Scan(T&... targets) const {
        if (!r_) return base::Fail(r_.error());
        if (r_->Empty()) return base::Fail(base::NoRows());
        return r_->Scan(0, targets...);
    }
    template <fields::Record R>
    Result<void> ScanRecord(R& rec) const {
        if (!r_) return base::Fail(r_.error());
        if (r_->Empty()) return base::Fail(base::NoRows());
        return r_->ScanRecord(0, rec);
    }

private:
    Result<Rows> r_;
};

// ---------------------------------------------------------------- queriers

// One statement of a batch.
struct Statement {
    std::string_view sql;
    std::vector<Param> params;
};

// The common face of the pool and of an open transaction.
class Querier {
public:
    virtual ~Querier() = default;

    // Runs independent statements, each on its own as QueryParams would, and
    // gives every one's answer in order. The pool inside a request's
    // coroutine sends them all before waiting for any answer (one round
    // trip); elsewhere they run one after the other.
    virtual std::vector<Result<Rows>> QueryBatch(const base::Context& ctx, const std::vector<Statement>& stmts) {
        std::vector<Result<Rows>> out;
        out.reserve(stmts.size());
        for (const auto& s : stmts) out.push_back(QueryParams(ctx, s.sql, s.params));
        return out;
    }

    // Runs one statement with positional parameters $1, $2, ...
    virtual Result<Rows> QueryParams(const base::Context& ctx, std::string_view sql,
                                     const std::vector<Param>& params) = 0;

    template <class... A>
    Result<Rows> Query(const base::Context& ctx, std::string_view sql, const A&... args) {
        return QueryParams(ctx, sql, std::vector<Param>{ToParam(args)...});
    }
    // Runs a statement and returns the number of rows it touched.
    template <class... A>
    Result<std::int64_t> Exec(const base::Context& ctx, std::string_view sql, const A&... args) {
        auto r = QueryParams(ctx, sql, std::vector<Param>{ToParam(args)...});
        if (!r) return base::Fail(r.error());
        return r->Affected();
    }
    template <class... A>
    Row QueryRow(const base::Context& ctx, std::string_view sql, const A&... args) {
        return Row(QueryParams(ctx, sql, std::vector<Param>{ToParam(args)...}));
    }
};

// A transaction on one pooled connection. Destroying it without a commit
// rolls it back; the connection then returns to the pool (or is discarded
// when broken). Commit and Rollback after the end do nothing and succeed.
class Tx : public Querier {
public:
    virtual Result<void> Commit(const base::Context& ctx) = 0;
    virtual Result<void> Rollback(const base::Context& ctx) = 0;
};

// Rolls a transaction back on every way out of a scope; after a commit the
// rollback does nothing and its result is ignored.
class RollbackOnExit {
public:
    RollbackOnExit(Tx& tx, const base::Context& ctx) : tx_(tx), ctx_(ctx) {}
    RollbackOnExit(const RollbackOnExit&) = delete;
    RollbackOnExit& operator=(const RollbackOnExit&) = delete;
    ~RollbackOnExit() { (void)tx_.Rollback(ctx_); }

private:
    Tx& tx_;
    const base::Context& ctx_;
};

// What stands between the server and PostgreSQL. A pooler by transaction
// (PgBouncer's pool_mode = transaction) may hand each transaction another
// server connection: statements are then never prepared under a name, never
// pipelined behind another request's, and every statement runs on a
// connection the request holds alone. Direct connections and a pooler by
// session keep named prepared statements and the shared pipelined reads.
enum class Pooler { None, Session, Transaction };

struct PoolOptions {
    // Connections of the whole process at most, blocking and per I/O thread
    // alike; 0: max(16, 4 x usable CPUs).
    int maxConns = 0;
    int connectTimeoutSeconds = 0;    // every new connection gives up after this; 0: never
    int statementTimeoutSeconds = 0;  // statement_timeout of every connection; 0: none
    bool keepAlive = true;            // TCP keep-alives, so that a vanished server is noticed
    // Connections each I/O thread lends to one request at a time
    // (transactions, writes) besides the one its reads share; 0: three
    // quarters of maxConns spread over the I/O threads, less the shared
    // one, at least one.
    int txConnsPerThread = 0;
    int ioThreads = 0;  // the I/O threads using the pool, for that default; 0: usable CPUs
    Pooler pooler = Pooler::None;
    // Idle connections beyond the first are closed after this; 0: kept.
    int idleTimeoutSeconds = 0;
};

// The figures a pool is built with.
struct Sizes {
    int maxConns = 0;
    int perThreadTx = 0;
};
Sizes SizesFor(const PoolOptions& opts);

class Pool : public Querier {
public:
    // Begins a transaction with default options (default isolation, read-write).
    virtual Result<std::shared_ptr<Tx>> Begin(const base::Context& ctx) = 0;
    virtual Result<void> Ping(const base::Context& ctx) = 0;
    // db_pool_connections{state}, db_pool_wait_seconds, db_errors_total;
    // nothing for a pool that keeps no figures.
    virtual void WriteMetrics(metrics::Writer&) const {}
};

// Opens the pool from a URL or key=value connection string (handed to libpq
// unchanged) and pings the database.
Result<std::shared_ptr<Pool>> Connect(const std::string& connString, PoolOptions opts = {});

// The texts of a connection string that no log line or answer may show:
// the string itself and its password in each form libpq may quote it in (as
// written, percent-decoded, unquoted). Every error the pool reports has them
// masked.
std::vector<std::string> ConnectionSecrets(std::string_view connString);

// Errors reported by PostgreSQL or libpq carry this kind; a server error's
// message reads "ERROR: <message> (SQLSTATE <code>)".
inline constexpr std::string_view kErrorKind = "pg";

// The SQLSTATE of the first driver error in `err`'s chain, or "" when there is none.
std::string SqlState(const base::Error& err);

// Which way a driver error with this message answers. A server error (one
// with a SQLSTATE) is Unavailable when the connection is lost or refused,
// the server shuts down, runs out of resources or cancels the statement
// (classes 08, 53, 57), else Internal; a text of libpq's own (no SQLSTATE:
// the connection could not be made or was lost) is Unavailable.
base::Code CodeOf(std::string_view message);

}  // namespace database
