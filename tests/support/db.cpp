#include "support/db.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {
std::string env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') {
        ADD_FAILURE() << name << " is not set; run the tests through scripts/test.sh";
        throw std::runtime_error(std::string(name) + " is not set");
    }
    return v;
}

// Replaces the database name of a URL (postgres://.../name?params).
std::string withDatabase(const std::string& url, const std::string& name) {
    auto scheme = url.find("://");
    if (scheme == std::string::npos) return url + " dbname=" + name;
    auto slash = url.find('/', scheme + 3);
    auto q = url.find('?', scheme + 3);
    std::string base = url.substr(0, slash == std::string::npos ? (q == std::string::npos ? url.size() : q) : slash);
    std::string params = q == std::string::npos ? "" : url.substr(q);
    return base + "/" + name + params;
}

// Runs `sql` on a fresh connection and hands the result to `take`; throws on failure.
template <class Take>
auto withResult(const std::string& url, const std::string& sql, Take take) {
    PGconn* conn = PQconnectdb(url.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        // The message is copied first because PQfinish frees the memory it points to.
        std::string msg = PQerrorMessage(conn);
        PQfinish(conn);
        throw std::runtime_error("connect: " + msg);
    }
    PGresult* res = PQexec(conn, sql.c_str());
    auto st = PQresultStatus(res);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
        std::string msg = PQresultErrorMessage(res);
        PQclear(res);
        PQfinish(conn);
        throw std::runtime_error("exec: " + msg);
    }
    // `take` must return a value that owns its data, since the result is cleared right after.
    auto out = take(res);
    PQclear(res);
    PQfinish(conn);
    return out;
}
}  // namespace

std::string AdminDatabaseURL() { return env("TEST_DATABASE_URL"); }
std::string RedisURL() { return env("TEST_REDIS_URL"); }
std::string SourceDir() { return TQ_SOURCE_DIR; }

void ExecSQL(const std::string& url, const std::string& sql) {
    withResult(url, sql, [](PGresult*) { return 0; });
}

std::string QueryText(const std::string& url, const std::string& sql) {
    return withResult(url, sql,
                      [](PGresult* res) { return std::string(PQntuples(res) > 0 ? PQgetvalue(res, 0, 0) : ""); });
}

std::string FreshDatabase(const std::string& admin) {
    static std::atomic<int> counter{0};
    std::string name = "t_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    ExecSQL(admin, "DROP DATABASE IF EXISTS " + name);
    ExecSQL(admin, "CREATE DATABASE " + name);
    std::string url = withDatabase(admin, name);
    // Built by the migrations, as `server migrate` builds a database.
    static const MigrationScripts scripts = ReadMigrations();
    auto done = database::Migrate(url, scripts.migrations);
    if (!done) throw std::runtime_error("migrate " + name + ": " + done.error().message);
    return url;
}

MigrationScripts ReadMigrations() {
    MigrationScripts out;
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(SourceDir() + "/db/migrations"))
        if (e.path().extension() == ".sql") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    out.texts.reserve(files.size());  // the migrations point into these texts
    for (const auto& f : files) {
        auto m = database::ParseMigrationName(f.filename().string());
        if (!m) throw std::runtime_error("badly named migration " + f.string());
        std::ifstream in(f);
        std::stringstream ss;
        ss << in.rdbuf();
        out.texts.push_back(ss.str());
        m->sql = out.texts.back();
        out.migrations.push_back(std::move(*m));
    }
    return out;
}

std::string EmptyDatabase() {
    static std::atomic<int> counter{0};
    std::string name = "e_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    ExecSQL(AdminDatabaseURL(), "DROP DATABASE IF EXISTS " + name);
    ExecSQL(AdminDatabaseURL(), "CREATE DATABASE " + name);
    return withDatabase(AdminDatabaseURL(), name);
}

std::string ReadSourceFile(const std::string& relative) {
    std::ifstream in(SourceDir() + "/" + relative);
    if (!in) throw std::runtime_error("cannot read " + relative);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string FreshDatabase() { return FreshDatabase(AdminDatabaseURL()); }

std::shared_ptr<database::Pool> FreshPool(std::string* url) {
    std::string u = FreshDatabase();
    if (url) *url = u;
    auto p = database::Connect(u);
    EXPECT_TRUE(p) << (p ? "" : p.error().message);
    return p ? *p : nullptr;
}

void DropDatabase(const std::string& url) {
    std::string name = url.substr(url.rfind('/') + 1);
    if (auto q = name.find('?'); q != std::string::npos) name.resize(q);
    ExecSQL(AdminDatabaseURL(), "DROP DATABASE " + name + " WITH (FORCE)");
}

void Exec(database::Pool& db, const std::string& sql) {
    auto r = db.Exec(base::Context{}, sql);
    if (!r) throw std::runtime_error(sql + ": " + r.error().message);
}

std::string Scalar(database::Pool& db, const std::string& sql) {
    auto rows = db.Query(base::Context{}, sql);
    if (!rows) throw std::runtime_error(sql + ": " + rows.error().message);
    if (rows->Empty() || rows->IsNull(0, 0)) return "";
    return std::string(rows->Text(0, 0));
}

// An empty Scalar (NULL or no row) makes std::stoll throw, so it is not read as 0.
std::int64_t Int(database::Pool& db, const std::string& sql) { return std::stoll(Scalar(db, sql)); }

}  // namespace testsupport
