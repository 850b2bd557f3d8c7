// Operating settings of the real server binary: the command line, refused
// configurations, the listen address, time-outs on every phase of a
// connection and of the outside services, the init-data age and the host of
// the API description.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "support/db.h"
#include "support/server.h"
#include "support/signing.h"

namespace {

using namespace testsupport;

// The binary run with `args` and exactly `env`; its exit status and output.
struct Run {
    int status = -1;
    std::string out, err;
    std::vector<std::string> messages;  // process-log lines without their prefix
};
// Blocks until the process ends or `limit` is reached, and collects the output only after that, so
// it suits runs that are expected to exit on their own.
Run RunServer(const std::vector<std::string>& args, Env env, std::chrono::seconds limit = std::chrono::seconds(60)) {
    ServerProcess p(env, "", args);
    Run r;
    r.status = p.Wait(limit);
    r.out = p.Stdout();
    r.err = p.Stderr();
    std::istringstream in(r.err);
    // A log prefix such as "2024/01/02 03:04:05 " is 20 characters long with a slash at index 4.
    // The length test comes first, so l[4] exists; lines without the prefix are kept whole.
    for (std::string l; std::getline(in, l);) r.messages.push_back(l.size() > 20 && l[4] == '/' ? l.substr(20) : l);
    return r;
}

// A base that is valid on its own. Tests override single entries in their own copy, so a refusal
// can be put down to the entry they changed.
Env Required() {
    return Env{{"DATABASE_URL", testsupport::AdminDatabaseURL()},
               {"REDIS_URL", testsupport::RedisURL()},
               {"SECRET_KEY", "s"},
               {"BOT_TOKEN", kServerBotToken}};
}

TEST(CommandLine, HelpVersionAndUnknownArguments) {
    // The environment is empty, so help has to be answered before any required setting is looked
    // at; the same goes for --version below.
    auto help = RunServer({"--help"}, {});
    EXPECT_EQ(help.status, 0) << help.err;
    for (const char* want : {"Usage: ", "PORT", "BOT_TOKEN", "SHUTDOWN_TIMEOUT", "(default 20)", "HTTP_BODY_TIMEOUT",
                             "DB_CONNECT_TIMEOUT", "(default 10)", "METRICS_ADDR", "INIT_DATA_MAX_AGE"})
        EXPECT_NE(help.out.find(want), std::string::npos) << want << "\n" << help.out;

    auto version = RunServer({"--version"}, {});
    EXPECT_EQ(version.status, 0) << version.err;
    // Anchored at both ends: the output must be this one line and nothing else, for example
    // "quiz-server 1.2.3" and a newline.
    EXPECT_TRUE(std::regex_search(version.out, std::regex(R"(^quiz-server \d+\.\d+\.\d+\n$)"))) << version.out;

    // A known option followed by an extra argument is refused too. The settings are complete here,
    // so the arguments are the only reason to exit; status 2 tells this apart from a refused
    // configuration, which gives 1.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--nope"}, {"serve"}, {"--help", "x"}, {"-v"}}) {
        auto r = RunServer(args, Required());
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_EQ(r.messages.size(), 1u) << r.err;
        EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(Settings, RefusedConfigurationsNameTheVariable) {
    // Texts are compared as prefixes, so some stop before the permitted range. In the last case
    // the template has 24 characters before {token}, 3 after it and 2300 of filling, 2327 in all;
    // the 2359 bytes reported leave 32 for the token.
    const std::pair<Env, std::string> cases[] = {
        {{{"BOT_TOKEN", ""}}, "Failed to load configuration: BOT_TOKEN must not be empty"},
        {{{"PORT", ""}}, "Failed to load configuration: PORT must be a port number (1-65535)"},
        {{{"PORT", "eighty"}}, "Failed to load configuration: PORT must be a port number (1-65535)"},
        {{{"SHUTDOWN_TIMEOUT", "0"}}, "Failed to load configuration: SHUTDOWN_TIMEOUT must be "},
        {{{"HTTP_BODY_TIMEOUT", "soon"}}, "Failed to load configuration: HTTP_BODY_TIMEOUT must be "},
        {{{"DB_POOL_MAX", "-2"}}, "Failed to load configuration: DB_POOL_MAX must be "},
        {{{"DB_STATEMENT_TIMEOUT", ""}}, "Failed to load configuration: DB_STATEMENT_TIMEOUT must be "},
        // Every code's text would be too long to draw.
        {{{"QR_LINK_TEMPLATE", "https://t.me/b?startapp={token}&x=" + std::string(2300, 'x')}},
         "Failed to load configuration: QR_LINK_TEMPLATE is too long: with a token it is 2359 bytes"},
    };
    for (const auto& [extra, want] : cases) {
        Env env = Required();
        // Assignment replaces the value from Required(). An empty string leaves the variable set
        // but empty, which is a different case from a variable that is absent.
        for (const auto& [k, v] : extra) env[k] = v;
        auto r = RunServer({}, env);
        EXPECT_EQ(r.status, 1) << want;
        // Exactly one message means that the server stopped at the configuration and logged
        // nothing further. The assertion also guards the access to messages[0].
        ASSERT_EQ(r.messages.size(), 1u) << r.err;
        EXPECT_TRUE(r.messages[0].starts_with(want)) << r.messages[0];
    }
}

// A database (or Redis) that accepts TCP and never answers makes start-up
// fail within the time-out instead of hanging.
TEST(Settings, SilentServicesFailStartUpWithinTheirTimeOut) {
    // Declared ahead of the runs so that its port stays open through both cases.
    testsupport::SilentListener silent;
    struct Case {
        const char* name;
        Env extra;
        std::string fatal;
        std::size_t before;  // messages before the fatal one
    };
    const std::string addr = "127.0.0.1:" + std::to_string(silent.port());
    // `before` shows how far start-up got. The Redis case keeps the working database from
    // Required(), so it logs one message more than the database case before it fails.
    const Case cases[] = {
        {"database",
         {{"DATABASE_URL", "postgres://postgres@" + addr + "/postgres"}, {"DB_CONNECT_TIMEOUT", "2"}},
         "Failed to connect to database: ",
         1},
        {"redis", {{"REDIS_URL", "redis://" + addr + "/0"}, {"REDIS_TIMEOUT", "1"}}, "Failed to connect to Redis: ", 2},
    };
    for (const auto& c : cases) {
        Env env = Required();
        for (const auto& [k, v] : c.extra) env[k] = v;
        auto t0 = Clock::now();
        // The 30 second limit ends a run that hangs. The check below is stricter: 15 seconds leave
        // ample slack over the configured 2 and 1 seconds and still tell a time-out from a hang.
        auto r = RunServer({}, env, std::chrono::seconds(30));
        double ms = MillisSince(t0);
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
        ASSERT_EQ(r.messages.size(), c.before + 1) << r.err;
        EXPECT_TRUE(r.messages.back().starts_with(c.fatal)) << r.messages.back();
        EXPECT_LT(ms, 15000) << c.name;
    }
}

// Each server lives in its own block, so the first is gone before the second starts. The 401 for
// an unauthenticated request proves that the server itself answered on that address; the refused
// connection on the other address family proves that it listens nowhere wider.
TEST(Settings, ListensOnTheConfiguredHost) {
    const std::string db = testsupport::AdminDatabaseURL();
    {
        Server v6(db, testsupport::RedisURL(), {{"HOST", "::1"}});
        ASSERT_TRUE(v6.Start());
        testsupport::HttpClient c(v6.port(), "::1");
        auto r = c.RoundTrip(testsupport::BuildRequest("GET", "/api/nothing"));
        ASSERT_TRUE(r) << v6.Stderr();
        EXPECT_EQ(r->status, 401);
        EXPECT_FALSE(CanConnect(v6.port())) << "an IPv6 listener must not take IPv4 connections";
    }
    {
        Server v4(db, testsupport::RedisURL(), {{"HOST", "127.0.0.1"}});
        ASSERT_TRUE(v4.Start());
        EXPECT_EQ(Call(v4.port(), "GET", "/api/nothing", 0).status, 401);
        EXPECT_FALSE(testsupport::HttpClient(v4.port(), "::1").Connected());
    }
}

TEST(Settings, InitDataMaxAgeAndAPIDocHost) {
    Server s(testsupport::AdminDatabaseURL(), testsupport::RedisURL(),
             {{"INIT_DATA_MAX_AGE", "7200"}, {"API_DOC_HOST", "quiz.example.org:8443"}});
    ASSERT_TRUE(s.Start());
    // The data is correctly signed for the past moment, so its age is the only thing that can get
    // it refused.
    auto signedAgo = [](int seconds) { return InitData(kServerBotToken, 4242, "Old", UnixNow() - seconds); };
    // The limit is 7200 s: data signed 3600 s ago is accepted, data signed 10800 s ago is not. The
    // text of the 401 is checked as well, because other authentication failures share that status.
    for (auto [age, status] : {std::pair{3600, 200}, std::pair{3 * 3600, 401}}) {
        testsupport::HttpClient c(s.port());
        auto r = c.RoundTrip(testsupport::BuildRequest("GET", "/api/auth/me",
                                                       {{"X-Telegram-WebApp-Init-Data", signedAgo(age)}}));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, status) << age << " s: " << r->body;
        if (status == 401) EXPECT_NE(r->body.find("Auth data expired"), std::string::npos) << r->body;
    }
    testsupport::HttpClient c(s.port());
    auto doc = c.RoundTrip(testsupport::BuildRequest("GET", "/swagger/doc.json"));
    ASSERT_TRUE(doc);
    ASSERT_EQ(doc->status, 200);
    auto v = boost::json::parse(doc->body);
    EXPECT_EQ(v.at("host").as_string(), "quiz.example.org:8443");
}

// A body that never completes closes the connection after HTTP_BODY_TIMEOUT
// and never reaches a handler; an answer the client does not read closes it
// after HTTP_WRITE_TIMEOUT.
TEST(Settings, BodyAndWriteTimeOutsCloseTheConnection) {
    Server s(testsupport::AdminDatabaseURL(), testsupport::RedisURL(),
             {{"HTTP_BODY_TIMEOUT", "1"}, {"HTTP_WRITE_TIMEOUT", "1"}});
    ASSERT_TRUE(s.Start());

    testsupport::HttpClient trickle(s.port());
    // Announces 100 bytes and sends 11, so the server keeps waiting for the other 89.
    ASSERT_TRUE(
        trickle.Send("POST /api/auth/validate HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     "Content-Length: 100\r\n\r\n{\"initData\""));
    auto t0 = Clock::now();
    EXPECT_TRUE(trickle.WaitClosed(10000)) << "the half-sent body kept the connection open";
    // The lower bound rules out a connection closed at once for some other reason. It lies under
    // the full second because t0 is taken after the send, when the server's clock may already be
    // running.
    EXPECT_GT(MillisSince(t0), 800);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the request log's flush interval
    // Standard output carries the request log, so a missing path shows that the request was never
    // handled.
    EXPECT_EQ(s.Stdout().find("/api/auth/validate"), std::string::npos) << s.Stdout();

    // Many pipelined requests for the large API description, none of the
    // answers read: the server's writes stall, then it gives up.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, because TCP settles its window scaling during the handshake. A small
    // receive buffer fills quickly, which pushes the stall back to the server.
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(s.port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    constexpr int kRequests = 400;
    std::string many;
    // Each request is 43 bytes, so all 400 make only 17200 and fit into one send, while the
    // answers add up to far more than the small buffer takes.
    for (int i = 0; i < kRequests; ++i) many += "GET /swagger/doc.json HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, many.data(), many.size(), MSG_NOSIGNAL), static_cast<ssize_t>(many.size()));
    // Nothing is read for 4 seconds, well beyond the 1 second write time-out.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    // Keeps recv from blocking for ever if the server leaves the connection open; it then returns
    // -1 with EAGAIN, and `closed` stays false.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[65536];
    bool closed = false;
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            // Both ways of closing count: 0 is an orderly end, and ECONNRESET is what a close with
            // requests still unread on the server's side produces.
            closed = n == 0 || errno == ECONNRESET;
            break;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    int answers = 0;
    // Answers sent before the stall still arrive from the kernel's buffers, so some are expected.
    // All 400 would mean that the writes were never cut short.
    for (auto p = got.find("HTTP/1.1 200"); p != std::string::npos; p = got.find("HTTP/1.1 200", p + 1)) ++answers;
    EXPECT_TRUE(closed) << "the stalled connection was not closed";
    EXPECT_LT(answers, kRequests);
    ASSERT_TRUE(s.Running());
    // A fresh connection is served, so giving up on the stalled one did not harm the rest of the
    // server.
    EXPECT_EQ(Call(s.port(), "GET", "/api/nothing", 0).status, 401);
}

// With DB_STATEMENT_TIMEOUT a statement stuck behind a lock fails instead
// of waiting; without it (the default) it waits for the lock.
TEST(Settings, StatementTimeOutEndsAStatementStuckBehindALock) {
    const std::string db = testsupport::FreshDatabase();
    testsupport::ExecSQL(db,
                         "INSERT INTO users (telegram_id, username, first_name, stars_balance) "
                         "VALUES (5001, 'u', 'U', 10)");
    Server s(db, testsupport::RedisURL(), {{"DB_STATEMENT_TIMEOUT", "1"}});
    ASSERT_TRUE(s.Start());
    // The baseline: the user exists and the route works, so a failure further down comes from the
    // lock.
    ASSERT_EQ(Call(s.port(), "GET", "/api/me", 5001).status, 200);

    PGconn* locker = PQconnectdb(db.c_str());
    ASSERT_EQ(PQstatus(locker), CONNECTION_OK);
    // ACCESS EXCLUSIVE conflicts even with a plain SELECT, so reading users has to wait. The
    // transaction stays open until the ROLLBACK, which is sent only after the call has returned,
    // so the lock cannot be released early and let the request succeed.
    PQclear(PQexec(locker, "BEGIN; LOCK TABLE users IN ACCESS EXCLUSIVE MODE"));
    auto a = Call(s.port(), "GET", "/api/me", 5001, {}, 20000);
    PQclear(PQexec(locker, "ROLLBACK"));
    PQfinish(locker);
    // Status 0 stands for no answer at all. The request has to end in an error answer well inside
    // the client's own 20 seconds, which shows that the server's 1 second limit ended the wait.
    EXPECT_NE(a.status, 0) << "no answer while the table was locked";
    EXPECT_NE(a.status, 200) << Describe(a);
    EXPECT_LT(a.millis, 10000);
    // With the lock gone the same request succeeds, so the cancelled statement left no unusable
    // database connection in its way.
    EXPECT_EQ(Call(s.port(), "GET", "/api/me", 5001).status, 200);
}

}  // namespace
