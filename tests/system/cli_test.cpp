// The server binary's commands: `migrate` (alone and several at once),
// `admin add|remove|list`, and MIGRATE_ON_START, each run as a child
// process in an empty working directory with only the variables the case
// sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/db.h"
#include "support/process.h"
#include "support/server.h"

namespace {

using testsupport::Env;
using testsupport::QueryText;
using testsupport::ServerProcess;

struct Outcome {
    int status;
    std::string out, err;
};

Outcome run(const std::vector<std::string>& args, const Env& env, const std::string& dotenv = "") {
    ServerProcess p(env, dotenv, args);
    int status = p.Wait(std::chrono::seconds(120));
    return Outcome{status, p.Stdout(), p.Stderr()};
}

Outcome run(const std::vector<std::string>& args, const std::string& url) {
    return run(args, Env{{"DATABASE_URL", url}});
}

TEST(MigrateCommand, AppliesWhatIsMissingThenNothing) {
    const std::string url = testsupport::EmptyDatabase();
    Outcome first = run({"migrate"}, url);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_NE(first.out.find("Applied migration 0001_initial\n"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("Applied migration 0002_stars_ledger_and_qr_codes\n"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("Applied migration 0003_idempotency_keys\n"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("Schema is at version 3\n"), std::string::npos) << first.out;

    Outcome again = run({"migrate"}, url);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "Schema is up to date (version 3)\n");

    // DATABASE_URL from .env, as the server reads it.
    Outcome fromFile = run({"migrate"}, Env{}, "DATABASE_URL=" + url + "\n");
    EXPECT_EQ(fromFile.status, 0) << fromFile.err;
    EXPECT_EQ(fromFile.out, "Schema is up to date (version 3)\n");
}

// Processes started together on an empty database (as several servers with
// MIGRATE_ON_START would be): all succeed and each migration runs once.
TEST(MigrateCommand, SeveralProcessesAtOnce) {
    for (int round = 0; round < 3; ++round) {
        const std::string url = testsupport::EmptyDatabase();
        std::vector<std::unique_ptr<ServerProcess>> procs;
        for (int i = 0; i < 4; ++i)
            procs.push_back(std::make_unique<ServerProcess>(Env{{"DATABASE_URL", url}}, "",
                                                            std::vector<std::string>{"migrate"}));
        int applied = 0;
        for (auto& p : procs) {
            EXPECT_EQ(p->Wait(std::chrono::seconds(120)), 0) << p->Stderr();
            const std::string out = p->Stdout();
            for (auto at = out.find("Applied migration"); at != std::string::npos;
                 at = out.find("Applied migration", at + 1))
                ++applied;
        }
        EXPECT_EQ(applied, 3);
        EXPECT_EQ(QueryText(url, "SELECT count(*) FROM schema_migrations"), "3");
        EXPECT_EQ(QueryText(url, "SELECT to_regclass('stars_ledger') IS NOT NULL"), "t");
    }
}

TEST(MigrateCommand, Failures) {
    struct Case {
        std::vector<std::string> args;
        Env env;
        int status;
        std::string err;  // the start of standard error
    };
    const Case cases[] = {
        {{"migrate"}, {}, 1, "Failed to load configuration: required key DATABASE_URL missing value"},
        {{"migrate"},
         {{"DATABASE_URL", "postgres://u:hunter22@127.0.0.1:1/x"}, {"DB_CONNECT_TIMEOUT", "2"}},
         1,
         "migrate: "},
        {{"migrate"},
         {{"DATABASE_URL", "x"}, {"DB_CONNECT_TIMEOUT", "soon"}},
         1,
         "Failed to load configuration: DB_CONNECT_TIMEOUT must be"},
        {{"migrate", "now"}, {{"DATABASE_URL", "x"}}, 2, "usage: server migrate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        Outcome r = run(c.args, c.env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        EXPECT_EQ(r.err.find("hunter22"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(AdminCommand, AddsChangesListsAndRemovesStaff) {
    const std::string url = testsupport::FreshDatabase();
    testsupport::ExecSQL(url, "INSERT INTO users (telegram_id, username, stars_balance) VALUES (77, 'has', 12)");
    struct Step {
        std::vector<std::string> args;
        std::string out;
        std::string role;  // of 555 afterwards ("" none)
    };
    const Step steps[] = {
        {{"admin", "add", "555"}, "Created user 555\nAdded 555 as admin\n", "admin"},
        {{"admin", "add", "555"}, "555 is already admin: nothing changed\n", "admin"},
        {{"admin", "add", "555", "--role", "operator"}, "Changed 555 from admin to operator\n", "operator"},
        {{"admin", "add", "555", "--role", "operator"}, "555 is already operator: nothing changed\n", "operator"},
        {{"admin", "add", "77", "--role", "admin"}, "Added 77 as admin\n", "operator"},
        {{"admin", "remove", "555"}, "Removed 555 (operator)\n", ""},
        {{"admin", "remove", "555"}, "555 is not staff: nothing changed\n", ""},
    };
    for (const auto& s : steps) {
        std::string cmd;
        for (const auto& a : s.args) cmd += a + " ";
        SCOPED_TRACE(cmd);
        Outcome r = run(s.args, url);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, s.out);
        EXPECT_EQ(QueryText(url, "SELECT role FROM admins WHERE telegram_id = 555"), s.role);
    }
    // Users are made once and never changed.
    EXPECT_EQ(QueryText(url, "SELECT stars_balance FROM users WHERE telegram_id = 555"), "0");
    EXPECT_EQ(QueryText(url, "SELECT username || ':' || stars_balance FROM users WHERE telegram_id = 77"), "has:12");

    Outcome list = run({"admin", "list"}, url);
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_TRUE(list.out.starts_with("77\tadmin\t-\t")) << list.out;
    EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 1) << list.out;
    Outcome none = run({"admin", "list"}, testsupport::FreshDatabase());
    EXPECT_EQ(none.out, "No staff\n");

    // The staff member added here passes the admin gate of the server.
    testsupport::Server server(url, testsupport::RedisURL());
    ASSERT_TRUE(server.Start());
    auto a = testsupport::Call(server.port(), "GET", "/api/admin/operators", 77);
    EXPECT_EQ(a.status, 200) << testsupport::Describe(a);
}

TEST(AdminCommand, RefusesBadInput) {
    const std::string url = testsupport::FreshDatabase();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {{"admin", "add", "abc"}, 2, "invalid Telegram ID \"abc\": it must be a positive whole number\n"},
        {{"admin", "add", "0"}, 2, "invalid Telegram ID \"0\": it must be a positive whole number\n"},
        {{"admin", "add", "-5"}, 2, "invalid Telegram ID \"-5\": it must be a positive whole number\n"},
        {{"admin", "remove", "1.5"}, 2, "invalid Telegram ID \"1.5\": it must be a positive whole number\n"},
        {{"admin", "add", "99999999999999999999"},
         2,
         "invalid Telegram ID \"99999999999999999999\": it must be a positive whole number\n"},
        {{"admin", "add", "5", "--role", "boss"}, 2, "invalid role: --role takes admin or operator\n"},
        {{"admin", "add", "5", "--role"}, 2, "invalid role: --role takes admin or operator\n"},
        {{"admin", "add", "5", "extra"}, 2, "usage: "},
        {{"admin", "remove", "5", "--role", "admin"}, 2, "usage: "},
        {{"admin", "add"}, 2, "usage: "},
        {{"admin"}, 2, "usage: "},
        {{"admin", "promote", "5"}, 2, "usage: "},
        {{"admin", "list", "all"}, 2, "usage: "},
    };
    for (const auto& c : cases) {
        std::string cmd;
        for (const auto& a : c.args) cmd += a + " ";
        SCOPED_TRACE(cmd);
        Outcome r = run(c.args, url);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(QueryText(url, "SELECT count(*) FROM admins") + QueryText(url, "SELECT count(*) FROM users"), "00");

    Outcome down = run({"admin", "add", "5"}, Env{{"DATABASE_URL", "postgres://u:hunter22@127.0.0.1:1/x"}});
    EXPECT_EQ(down.status, 1);
    EXPECT_TRUE(down.err.starts_with("cannot reach the database: ")) << down.err;
    EXPECT_EQ(down.err.find("hunter22"), std::string::npos) << down.err;
}

// MIGRATE_ON_START=1 brings an empty database forward before serving; off
// (the default) the server leaves the schema alone and is not ready.
TEST(MigrateOnStart, MigratesBeforeServing) {
    const std::string url = testsupport::EmptyDatabase();
    {
        testsupport::Server off(url, testsupport::RedisURL());
        ASSERT_TRUE(off.Start());
        EXPECT_EQ(testsupport::Call(off.port(), "GET", "/readyz", 0).status, 503);
    }
    EXPECT_EQ(QueryText(url, "SELECT to_regclass('users') IS NULL"), "t");
    testsupport::Server on(url, testsupport::RedisURL(), Env{{"MIGRATE_ON_START", "1"}});
    ASSERT_TRUE(on.Start());
    EXPECT_EQ(testsupport::Call(on.port(), "GET", "/readyz", 0).status, 200);
    auto log = on.LogMessages();
    EXPECT_NE(std::find(log.begin(), log.end(), "Applied migration 0001_initial"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "Schema is at version 3"), log.end());

    // A database that cannot be migrated stops the start.
    Outcome down = run({}, Env{{"DATABASE_URL", "postgres://u@127.0.0.1:1/x"},
                               {"REDIS_URL", testsupport::RedisURL()},
                               {"SECRET_KEY", "s"},
                               {"BOT_TOKEN", "1:t"},
                               {"MIGRATE_ON_START", "1"},
                               {"DB_CONNECT_TIMEOUT", "2"}});
    EXPECT_EQ(down.status, 1);
    EXPECT_NE(down.err.find("Failed to migrate the database: "), std::string::npos) << down.err;
}

}  // namespace
