// The server behind PgBouncer in transaction pooling (Debian's pgbouncer
// with deploy/pgbouncer.ini, started here on a loopback port, as the
// postgres user when the test runs as root): with DB_POOLER=transaction every route answers as it does on a
// direct connection, statuses and bodies alike (but for times, tokens and
// init-data hashes), on a pool of three server connections that the
// server's I/O threads share with each other; then several walks at once
// all get their routes' answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "support/db.h"
#include "support/process.h"
#include "support/route_walk.h"
#include "support/server.h"

namespace {

using namespace testsupport;

constexpr const char* kPgBouncer = "/usr/sbin/pgbouncer";

// host and port of a postgres:// URL such as TEST_DATABASE_URL's.
std::pair<std::string, std::string> HostPort(const std::string& url) {
    auto at = url.find('@'), slash = url.find('/', at);
    std::string hp = url.substr(at + 1, slash - at - 1);
    auto colon = hp.rfind(':');
    return {hp.substr(0, colon), hp.substr(colon + 1)};
}

std::string DatabaseName(const std::string& url) { return url.substr(url.rfind('/') + 1); }

// deploy/pgbouncer.ini with the test's own database line, port, log and
// authentication (any user, logged in as postgres); the rest as shipped.
std::string ExampleConfig(const std::map<std::string, std::string>& set, const std::string& databases) {
    std::istringstream in(ReadFile(fs::path(SourceDir()) / "deploy" / "pgbouncer.ini"));
    std::string out, line, section;
    std::map<std::string, std::string> left = set;
    while (std::getline(in, line)) {
        if (line.starts_with("[")) {
            section = line;
            out += line + "\n";
            if (section == "[databases]") out += databases + "\n";
            continue;
        }
        if (section == "[databases]" || line.starts_with(";") || line.empty()) continue;
        std::string key = line.substr(0, line.find_first_of(" ="));
        if (auto it = left.find(key); it != left.end()) {
            out += key + " = " + it->second + "\n";
            left.erase(it);
        } else if (key != "auth_file") {
            out += line + "\n";
        }
    }
    for (const auto& [k, v] : left) out += k + " = " + v + "\n";
    return out;
}

class PgBouncer {
public:
    PgBouncer(const std::string& pgURL, int poolSize) : dir_("pgbouncer"), port_(FreePort()) {
        auto [host, pgPort] = HostPort(pgURL);
        std::string ini = ExampleConfig({{"listen_port", std::to_string(port_)},
                                         {"unix_socket_dir", ""},
                                         {"auth_type", "any"},
                                         {"default_pool_size", std::to_string(poolSize)},
                                         {"reserve_pool_size", "0"},
                                         {"logfile", (dir_.path() / "pgbouncer.log").string()}},
                                        "* = host=" + host + " port=" + pgPort + " user=postgres");
        EXPECT_NE(ini.find("pool_mode = transaction"), std::string::npos) << ini;
        std::ofstream(dir_.path() / "pgbouncer.ini") << ini;
        std::vector<std::string> argv{kPgBouncer, (dir_.path() / "pgbouncer.ini").string()};
        // PgBouncer refuses to run as root.
        if (::geteuid() == 0) {
            Shell("chown -R postgres " + dir_.path().string());
            argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups",
                                       "--pdeathsig=SIGKILL"});
        }
        proc_.Spawn(argv, {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}}, dir_.path());
    }
    bool Ready() {
        for (int i = 0; i < 500; ++i) {
            if (CanConnect(port_)) return true;
            if (!proc_.Running()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "pgbouncer did not start: " << ReadFile(dir_.path() / "stderr")
                      << ReadFile(dir_.path() / "pgbouncer.log");
        return false;
    }
    std::string URL(const std::string& database) const {
        return "postgres://postgres@127.0.0.1:" + std::to_string(port_) + "/" + database;
    }
    std::string Log() const { return ReadFile(dir_.path() / "pgbouncer.log"); }

private:
    TempDir dir_;
    unsigned short port_;
    Child proc_;
};

TEST(PgBouncerTransactionPooling, RouteWalkAnswersAsDirect) {
    ASSERT_TRUE(std::filesystem::exists(kPgBouncer)) << "pgbouncer is not installed (scripts/test.sh installs it)";
    const std::string direct = FreshDatabase(), pooled = FreshDatabase();
    SeedWalk(direct);
    SeedWalk(pooled);
    PgBouncer bouncer(AdminDatabaseURL(), 3);
    ASSERT_TRUE(bouncer.Ready());

    Server plain(direct, RedisURL());
    Server behind(bouncer.URL(DatabaseName(pooled)), RedisURL(), {{"DB_POOLER", "transaction"}});
    ASSERT_TRUE(plain.Start());
    ASSERT_TRUE(behind.Start());
    auto want = WalkRoutes(plain.port());
    auto got = WalkRoutes(behind.port());
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(want[i].status, want[i].want) << "direct: " << want[i].what << " -> " << want[i].body;
        EXPECT_EQ(got[i].status, want[i].status) << got[i].what << " -> " << got[i].body;
        EXPECT_EQ(NormaliseBody(got[i].body), NormaliseBody(want[i].body)) << got[i].what;
    }

    // Four walks at once through the three server connections.
    for (int lane = 1; lane <= 4; ++lane) SeedWalk(pooled, lane);
    std::vector<std::vector<WalkStep>> walks(5);
    std::vector<std::thread> walkers;
    for (int lane = 1; lane <= 4; ++lane)
        walkers.emplace_back([&, lane] { walks[lane] = WalkRoutes(behind.port(), lane); });
    for (auto& w : walkers) w.join();
    for (int lane = 1; lane <= 4; ++lane)
        for (const auto& s : walks[lane]) EXPECT_EQ(s.status, s.want) << "lane " << lane << ": " << s.what << " -> " << s.body;
    if (HasFailure()) std::cerr << "pgbouncer log:\n" << bouncer.Log();
}

}  // namespace
