/*
 * Runs the server's one-shot commands and turns their outcome into an exit status. Run picks the
 * command, loads the database settings and hands over to runMigrate or runAdmin; the latter checks
 * its whole argument list before it opens a connection, then calls one of the staff functions with
 * both repositories. Results go to standard output through say, failures to standard error through
 * fail, whose return value travels back as the status. MigrateOnStart shares the migrate helper,
 * but writes to the process log and returns an error instead of a status.
 */
#include "app/cli/cli.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/models.h"
#include "app/repository/admin_repository.h"
#include "app/repository/migrations.h"
#include "app/repository/user_repository.h"
#include "platform/base/parse.h"
#include "platform/database/database.h"
#include "platform/database/migrate.h"
#include "platform/base/log.h"

namespace cli {

namespace {

// Scripts can tell these apart: 2 means the arguments were refused, 1 that configuration or the
// database failed. A request that is already fulfilled, such as adding an admin twice, counts as
// 0.
constexpr int kDone = 0, kFailed = 1, kUsage = 2;

void say(const std::string& line) { std::printf("%s\n", line.c_str()); }
// Returns the status it is given, so that a caller can print and leave in one statement. Errors
// stay off standard output, which keeps the table of admin list clean for pipes.
int fail(const std::string& line, int status = kFailed) {
    std::fprintf(stderr, "%s\n", line.c_str());
    return status;
}

const char* kUsageText =
    "usage: server migrate\n"
    "       server admin add <telegram id> [--role admin|operator]\n"
    "       server admin remove <telegram id>\n"
    "       server admin list";

// Version 0 stands for a schema without migrations, so it is shown as a word.
std::string versionText(std::int64_t v) { return v == 0 ? "none" : std::to_string(v); }

// The log parameter is a plain function pointer: a lambda passed here must capture nothing.
base::Result<database::MigrateReport> migrate(const std::string& url, long long connectTimeout,
                                              void (*log)(const std::string&)) {
    database::MigrateOptions opts;
    // The narrowing loses nothing, as the configuration caps the timeout at 100,000,000 and an int
    // holds more than that.
    opts.connectTimeoutSeconds = static_cast<int>(connectTimeout);
    opts.log = log;
    return database::Migrate(url, repository::Migrations(), opts);
}

int runMigrate(const config::DatabaseSettings& db) {
    auto report = migrate(db.URL, db.ConnectTimeout, [](const std::string& line) { say(line); });
    if (!report) return fail("migrate: " + report.error().message);
    if (report->applied.empty()) say("Schema is up to date (version " + versionText(report->current) + ")");
    else say("Schema is at version " + versionText(report->current));
    return kDone;
}

// A Telegram id: a positive whole number.
std::optional<std::int64_t> telegramID(std::string_view text) {
    // Text that does not parse as a 64-bit integer is refused together with 0 and negative
    // numbers, so "0" and "-5" both give nullopt.
    auto id = base::ParseInt64(text);
    if (!id || *id <= 0) return std::nullopt;
    return id;
}

struct staffTools {
    std::shared_ptr<repository::AdminRepository> admins;
    std::shared_ptr<repository::UserRepository> users;
};

int adminAdd(const staffTools& t, std::int64_t id, const std::string& role) {
    const std::string who = std::to_string(id);
    auto user = t.users->GetByID({}, id);
    // GetByID reports a missing user as an error that IsNoRows recognises; other errors are real
    // failures. GetByTelegramID below differs: there a missing row is a success holding nothing,
    // hence the two tests, !existing for a failure and *existing for a row.
    if (!user && !base::IsNoRows(user.error())) return fail("admin add: " + user.error().message);
    if (!user) {
        models::User u;
        u.TelegramID = id;
        if (auto r = t.users->CreateIfMissing({}, u); !r) return fail("admin add: " + r.error().message);
        say("Created user " + who);
    }
    auto existing = t.admins->GetByTelegramID({}, id);
    if (!existing) return fail("admin add: " + existing.error().message);
    if (*existing && (*existing)->Role == role) {
        say(who + " is already " + role + ": nothing changed");
    } else if (*existing) {
        if (auto r = t.admins->SetRole({}, id, role); !r) return fail("admin add: " + r.error().message);
        // The old role is still at hand because existing was read before the update.
        say("Changed " + who + " from " + (*existing)->Role + " to " + role);
    } else {
        models::Admin a;
        a.TelegramID = id;
        a.Role = role;
        if (auto r = t.admins->Create({}, a); !r) {
            // Added by someone else in between: the row is there now.
            if (database::SqlState(r.error()) != "23505") return fail("admin add: " + r.error().message);
            // SQLSTATE 23505 is PostgreSQL's unique violation. Starting over reads the row that
            // won: if it was inserted as operator while this call asks for admin, the second pass
            // changes the role; if the roles agree, it reports that nothing changed.
            return adminAdd(t, id, role);
        }
        say("Added " + who + " as " + role);
    }
    return kDone;
}

int adminRemove(const staffTools& t, std::int64_t id) {
    const std::string who = std::to_string(id);
    // Read first, both to tell a stranger from a staff member and to have the role for the final
    // message once the row is gone.
    auto existing = t.admins->GetByTelegramID({}, id);
    if (!existing) return fail("admin remove: " + existing.error().message);
    if (!*existing) {
        say(who + " is not staff: nothing changed");
        return kDone;
    }
    if (auto r = t.admins->Delete({}, id); !r) return fail("admin remove: " + r.error().message);
    say("Removed " + who + " (" + (*existing)->Role + ")");
    return kDone;
}

int adminList(const staffTools& t) {
    auto staff = t.admins->GetAll({});
    if (!staff) return fail("admin list: " + staff.error().message);
    if (staff->empty()) say("No staff");
    for (const auto& a : *staff)
        say(std::to_string(a.TelegramID) + "\t" + a.Role + "\t" + a.Name.value_or("-") + "\t" +
            base::FormatTime(a.AddedAt));
    return kDone;
}

int runAdmin(const config::DatabaseSettings& db, const std::vector<std::string_view>& args) {
    // args: add <id> [--role R] | remove <id> | list
    std::string_view verb = args.empty() ? "" : args[0];
    // Set for add and remove, and empty only for list, which is why it can be dereferenced without
    // a test once the arguments are accepted.
    std::optional<std::int64_t> id;
    std::string role = models::AdminRoleAdmin;
    if (verb == "add" || verb == "remove") {
        if (args.size() < 2) return fail(kUsageText, kUsage);
        id = telegramID(args[1]);
        if (!id)
            return fail("invalid Telegram ID \"" + std::string(args[1]) + "\": it must be a positive whole number",
                        kUsage);
        // The number of arguments the command should have. "add 42" needs 2 and "add 42 --role
        // operator" needs 4, so "add 42 operator" with 3 and "remove 42 --role admin" with 4 both
        // end in the usage text.
        std::size_t i = 2;
        if (verb == "add" && args.size() >= 3 && args[2] == "--role") {
            if (args.size() < 4 || (args[3] != models::AdminRoleAdmin && args[3] != models::AdminRoleOperator))
                return fail("invalid role: --role takes admin or operator", kUsage);
            role = std::string(args[3]);
            i = 4;
        }
        if (args.size() != i) return fail(kUsageText, kUsage);
    } else if (verb != "list" || args.size() != 1) {
        return fail(kUsageText, kUsage);
    }

    database::PoolOptions opts;
    // The repository calls run one after another, so a single connection is enough.
    opts.maxConns = 1;
    opts.connectTimeoutSeconds = static_cast<int>(db.ConnectTimeout);
    auto pool = database::Connect(db.URL, opts);
    if (!pool) return fail("cannot reach the database: " + pool.error().message);
    staffTools t{repository::NewAdminRepository(*pool), repository::NewUserRepository(*pool)};
    if (verb == "add") return adminAdd(t, *id, role);
    if (verb == "remove") return adminRemove(t, *id);
    return adminList(t);
}

}  // namespace

std::optional<int> Run(int argc, char** argv) {
    if (argc < 2) return std::nullopt;
    std::string_view command = argv[1];
    if (command != "migrate" && command != "admin") return std::nullopt;
    // The views point into argv. With no further arguments argv + 2 equals argv + argc and the
    // list is empty.
    std::vector<std::string_view> args(argv + 2, argv + argc);
    if (command == "migrate" && !args.empty()) return fail(kUsageText, kUsage);
    auto db = config::LoadDatabase();
    if (!db) return fail("Failed to load configuration: " + db.error().message);
    if (command == "migrate") return runMigrate(*db);
    return runAdmin(*db, args);
}

base::Result<void> MigrateOnStart(const config::Config& cfg) {
    if (!cfg.MigrateOnStart) return {};
    auto report = migrate(cfg.DatabaseURL, cfg.DBConnectTimeout, [](const std::string& line) { base::Log(line); });
    if (!report) return base::Fail(std::move(report.error()));
    // Logged even when there was nothing to apply, so the log of each start with the setting on
    // names the schema version.
    base::Log("Schema is at version " + versionText(report->current));
    return {};
}

}  // namespace cli
