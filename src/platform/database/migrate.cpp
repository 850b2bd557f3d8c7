/*
 * Brings a database schema up to date by running the missing migration scripts in version order,
 * each in a transaction that also records its version in schema_migrations. All work goes through
 * one blocking libpq connection, separate from the pool, which must be checked once after opening
 * and before any statement. An advisory lock taken at the start of each transaction makes
 * concurrent runs take turns. Errors leave as one masked line in the pool's error format, which
 * lets SqlState read them.
 */
#include "platform/database/migrate.h"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "platform/base/text.h"
#include "platform/database/database.h"

namespace database {

namespace {

// The advisory lock every migration's transaction takes first: one key for
// the whole database ("tq-schema" in ASCII).
constexpr const char* kLockKey = "7454710381876652389";

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    "version BIGINT PRIMARY KEY, name TEXT NOT NULL, applied_at TIMESTAMPTZ NOT NULL DEFAULT now())";

// PQfinish is due even for a connection that failed to open, since libpq still allocates the
// object.
struct ConnCloser {
    void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultCloser {
    void operator()(PGresult* r) const { PQclear(r); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnCloser>;
using ResultPtr = std::unique_ptr<PGresult, ResultCloser>;

// Trailing newlines go first, so that they don't end up as spaces at the end of the message.
std::string oneLine(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    std::replace(s.begin(), s.end(), '\n', ' ');
    return s;
}

class session {
public:
    session(const std::string& connString, const MigrateOptions& opts) : secrets_(ConnectionSecrets(connString)) {
        std::string timeout = std::to_string(opts.connectTimeoutSeconds);
        // The null key ends the list, so without a positive timeout libpq sees only dbname. The
        // final argument 1 makes libpq expand dbname as a whole connection string or URL;
        // connect_timeout comes after it and so overrides one given there.
        const char* keys[] = {"dbname", opts.connectTimeoutSeconds > 0 ? "connect_timeout" : nullptr, nullptr};
        const char* values[] = {connString.c_str(), timeout.c_str(), nullptr};
        conn_.reset(PQconnectdbParams(keys, values, 1));
    }

    base::Result<void> Connected() {
        if (!conn_) return base::Fail(base::Kind(std::string(kErrorKind), "out of memory opening a connection"));
        if (PQstatus(conn_.get()) != CONNECTION_OK) return base::Fail(failure(nullptr));
        // Notices (IF NOT EXISTS skips) are not the caller's business.
        PQsetNoticeProcessor(
            conn_.get(), [](void*, const char*) {}, nullptr);
        return {};
    }

    // Runs a script (several statements allowed) or a statement with parameters.
    base::Result<ResultPtr> Exec(std::string_view sql, const std::vector<std::string>& params = {}) {
        ResultPtr res;
        // PQexec accepts several statements in one string, which scripts need; PQexecParams takes
        // exactly one. For a script, the result is that of the last statement run, and an error
        // stops the rest.
        if (params.empty()) {
            res.reset(PQexec(conn_.get(), std::string(sql).c_str()));
        } else {
            std::vector<const char*> values;
            for (const auto& p : params) values.push_back(p.c_str());
            res.reset(PQexecParams(conn_.get(), std::string(sql).c_str(), static_cast<int>(values.size()), nullptr,
                                   values.data(), nullptr, nullptr, 0));
        }
        auto st = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
        // An empty query counts as success, so a script holding nothing but comments can still be
        // recorded as applied. A null result is treated as a fatal error.
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY)
            return base::Fail(failure(res.get()));
        return res;
    }

    // BEGIN, the lock, the table: every transaction of a run starts so.
    base::Result<void> BeginLocked() {
        // SET LOCAL works only inside a transaction, hence after BEGIN. Zero turns off any
        // configured lock_timeout until the transaction ends, so a long wait for another run's
        // lock isn't cut short.
        for (const char* sql : {"BEGIN", "SET LOCAL lock_timeout = 0"}) {
            if (auto r = Exec(sql); !r) return base::Fail(std::move(r.error()));
        }
        // Released by the server at commit or rollback, so no unlock call exists. Creating the
        // table under the lock keeps two first runs from racing to create it.
        if (auto r = Exec("SELECT pg_advisory_xact_lock($1::bigint)", {kLockKey}); !r)
            return base::Fail(std::move(r.error()));
        if (auto r = Exec(kCreateTable); !r) return base::Fail(std::move(r.error()));
        return {};
    }

    // The result is ignored because callers already hold the error to report; with no transaction
    // open, PostgreSQL merely warns.
    void Rollback() { (void)Exec("ROLLBACK"); }

    // The versions listed, ascending; none when the table does not exist yet.
    base::Result<std::vector<std::int64_t>> Listed() {
        auto rows = Exec("SELECT version FROM schema_migrations ORDER BY version");
        std::vector<std::int64_t> out;
        if (!rows) {
            // 42P01 is PostgreSQL's undefined_table. It matters when reading without BeginLocked,
            // which would have created the table.
            if (SqlState(rows.error()) == "42P01") return out;
            return base::Fail(std::move(rows.error()));
        }
        for (int i = 0; i < PQntuples(rows->get()); ++i) out.push_back(std::stoll(PQgetvalue(rows->get(), i, 0)));
        return out;
    }

private:
    // Prefers the server's own message and code, then the connection's text, then a fixed phrase.
    // `res` may be null, as when connecting failed.
    base::Error failure(PGresult* res) const {
        std::string msg;
        if (res != nullptr) {
            const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
            const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
            if (code != nullptr && primary != nullptr)
                msg = std::string("ERROR: ") + primary + " (SQLSTATE " + code + ")";
        }
        if (msg.empty()) msg = oneLine(conn_ ? PQerrorMessage(conn_.get()) : "");
        if (msg.empty()) msg = "unknown database error";
        return base::Kind(std::string(kErrorKind), base::MaskSecrets(msg, secrets_));
    }

    std::vector<std::string> secrets_;
    ConnPtr conn_;
};

// Pads the version to four digits: 7 named init gives 0007_init, while 12345 stays as it is.
std::string label(const Migration& m) {
    std::string v = std::to_string(m.version);
    if (v.size() < 4) v.insert(0, 4 - v.size(), '0');
    return v + "_" + m.name;
}

}  // namespace

// Splits at the first underscore: 0012_add_users.sql gives version 12 and name add_users. Names
// such as _x.sql, 12_.sql, 12a_x.sql and 0_x.sql give nullopt. The script text is left for the
// caller to fill.
std::optional<Migration> ParseMigrationName(std::string_view fileName) {
    if (!fileName.ends_with(".sql")) return std::nullopt;
    fileName.remove_suffix(4);
    auto us = fileName.find('_');
    if (us == 0 || us == std::string_view::npos || us + 1 == fileName.size()) return std::nullopt;
    Migration m;
    auto digits = fileName.substr(0, us);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), m.version);
    if (ec != std::errc{} || end != digits.data() + digits.size() || m.version < 1) return std::nullopt;
    m.name = std::string(fileName.substr(us + 1));
    return m;
}

base::Result<MigrateReport> Migrate(const std::string& connString, std::vector<Migration> migrations,
                                    const MigrateOptions& opts) {
    std::sort(migrations.begin(), migrations.end(),
              [](const Migration& a, const Migration& b) { return a.version < b.version; });
    // After sorting, equal versions are neighbours, so duplicates are refused before any
    // connection is made.
    for (std::size_t i = 1; i < migrations.size(); ++i)
        if (migrations[i].version == migrations[i - 1].version)
            return base::Fail("two migrations with version " + std::to_string(migrations[i].version));

    session s(connString, opts);
    if (auto r = s.Connected(); !r) return base::Fail(std::move(r.error()));

    MigrateReport report;
    for (const Migration& m : migrations) {
        // Each migration: lock, look, apply and record, commit. A process
        // that waited on the lock sees what the holder committed.
        if (auto r = s.BeginLocked(); !r) return base::Fail(base::Wrap("migration " + label(m), std::move(r.error())));
        auto applied = s.Listed();
        if (!applied) {
            s.Rollback();
            return base::Fail(base::Wrap("migration " + label(m), std::move(applied.error())));
        }
        // Needs the ascending order Listed asks for. The test is membership, not a comparison with
        // the newest version: with 1 and 3 applied, a newly supplied 2 still runs. Rolling back
        // here just frees the lock.
        if (std::binary_search(applied->begin(), applied->end(), m.version)) {
            s.Rollback();
            continue;
        }
        // Script, record and commit form a chain that stops at the first error, so a version is
        // never recorded without its script. Statements PostgreSQL forbids in a transaction block
        // can't be used in a script. Migrations committed earlier in the run stay applied.
        auto ran = s.Exec(m.sql);
        if (ran)
            ran = s.Exec("INSERT INTO schema_migrations (version, name) VALUES ($1::bigint, $2)",
                         {std::to_string(m.version), m.name});
        if (ran) ran = s.Exec("COMMIT");
        if (!ran) {
            s.Rollback();
            return base::Fail(base::Wrap("migration " + label(m), std::move(ran.error())));
        }
        report.applied.push_back(m.version);
        if (opts.log) opts.log("Applied migration " + label(m));
    }

    auto listed = s.Listed();
    if (!listed) return base::Fail(std::move(listed.error()));
    // The highest version in the database, which may exceed every one passed in; 0 when none is
    // recorded.
    report.current = listed->empty() ? 0 : listed->back();
    return report;
}

// Reads without taking the lock or creating the table, so an untouched database gives an empty
// list.
base::Result<std::vector<std::int64_t>> AppliedMigrations(const std::string& connString, const MigrateOptions& opts) {
    session s(connString, opts);
    if (auto r = s.Connected(); !r) return base::Fail(std::move(r.error()));
    return s.Listed();
}

}  // namespace database
