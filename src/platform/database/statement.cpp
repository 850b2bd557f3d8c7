/*
 * Prepares what libpq needs to send a statement and turns what it answers into values of the
 * program's own. Parameters become an array of pointers, the cache picks the name a text runs
 * under, and a result is copied into Rows that no longer need the PGresult.
 */
#include "platform/database/statement.h"

#include <cstring>

namespace database::detail {

std::string OneLine(std::string_view text) {
    std::string out;
    bool pendingSpace = false;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\t') {
            // Breaks before the first character leave nothing behind; later runs become one space,
            // so "a\n\tb" gives "a b".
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

base::Error PgError(std::string msg) {
    // Read before msg is moved from in the next statement.
    base::Code code = CodeOf(msg);
    return base::Kind(std::string(kErrorKind), std::move(msg), code);
}

bool ConnectionClass(std::string_view state) {
    // Class 08 holds the connection exceptions; the three others report a server shutting down,
    // crashed or not yet accepting connections.
    return state.substr(0, 2) == "08" || state == "57P01" || state == "57P02" || state == "57P03";
}

// The pointers lead into the strings of `params`, which must outlive the result unchanged. A
// parameter without text becomes a null pointer, which libpq sends as SQL NULL.
Bound Bind(const std::vector<Param>& params) {
    Bound b;
    b.values.reserve(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        const auto& p = params[i];
        if (p.text && p.text->find('\0') != std::string::npos) {
            // A parameter the driver cannot send: the request's input, not a failure.
            b.error = base::Kind(std::string(kErrorKind),
                                 "parameter $" + std::to_string(i + 1) + " contains a NUL byte", base::Code::Refused);
            return b;
        }
        b.values.push_back(p.text ? p.text->c_str() : nullptr);
    }
    return b;
}

StatementCache::Choice StatementCache::For(std::string_view sql) {
    if (!named_) return {};
    if (auto it = byText_.find(sql); it != byText_.end()) return {&it->second, false};
    // A full cache evicts nothing: known texts keep their names, new ones run unnamed until Forget
    // makes room.
    if (byText_.size() >= kMax) return {};
    // The counter never steps back, so a text forgotten and seen again gets a fresh name instead
    // of clashing with one the server may still hold.
    auto it = byText_.emplace(std::string(sql), "tq_" + std::to_string(next_++)).first;
    return {&it->second, true};
}

void StatementCache::Forget(std::string_view sql) {
    if (auto it = byText_.find(sql); it != byText_.end()) byText_.erase(it);
}

void StatementCache::Failed(std::string_view sql, const base::Error& err) {
    // PostgreSQL reports a cached plan whose result type has changed under this state.
    if (SqlState(err) == "0A000") Forget(sql);
}

bool Succeeded(const PGresult* res) {
    auto st = res != nullptr ? PQresultStatus(res) : PGRES_FATAL_ERROR;
    return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY;
}

Rows Materialise(const PGresult* res) {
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
                // The marker length keeps NULL apart from an empty string, whose length is 0.
                cells.push_back({0, Rows::kNull});
            } else {
                auto len = static_cast<std::size_t>(PQgetlength(res, r, c));
                cells.push_back({total, len});
                total += len;
            }
        }
    std::string text;
    // Second pass, in the same row order as the first so that i finds its cell. Cells "ab", NULL,
    // "c" have offsets 0, 0, 2 and a total of 3.
    text.resize_and_overwrite(total, [&](char* out, std::size_t) {
        std::size_t i = 0;
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c, ++i)
                if (cells[i].length != Rows::kNull && cells[i].length > 0)
                    std::memcpy(out + cells[i].offset, PQgetvalue(res, r, c), cells[i].length);
        return total;
    });
    std::int64_t affected = 0;
    // Empty for commands that report no row count, which leaves affected at 0.
    std::string_view tuples = PQcmdTuples(const_cast<PGresult*>(res));
    for (char ch : tuples) {
        if (ch < '0' || ch > '9') break;
        affected = affected * 10 + (ch - '0');
    }
    return Rows(std::move(names), std::move(text), std::move(cells), static_cast<std::size_t>(rows), affected);
}

Result<Rows> Single(std::vector<Outcome> r) {
    if (r.empty()) return base::Fail(base::Kind(std::string(kErrorKind), "no result", base::Code::Internal));
    if (r[0].error) return base::Fail(std::move(*r[0].error));
    return std::move(r[0].rows);
}

}  // namespace database::detail
