/*
 * Checks how a connection URL is turned into options, and which texts are refused. One table pairs
 * accepted URLs with every option expected from them, including the defaults for parts left out. A
 * second pairs refused URLs with their error message, and a last test makes sure that a password
 * in a refused URL stays out of that message. Nothing connects to a server, so the host names and
 * socket paths need not exist.
 */
#include <gtest/gtest.h>

#include "platform/redis/redis.h"

namespace {

TEST(ParseURL, AcceptedForms) {
    struct Case {
        std::string url;
        // For a unix socket, addr is the path and host and port stay empty. For TCP, addr joins
        // host and port, and an IPv6 host has brackets in addr but not in host: "[::1]:6390"
        // against "::1".
        std::string network, addr, host, port;
        bool tls;
        // Expected in decoded form: p%40ss in the URL becomes p@ss. A name without a colon, as in
        // alice@h, leaves the password empty.
        std::string user, password;
        int db;
    };
    // A missing host becomes localhost, a missing port 6379 and a missing database 0. The database
    // may come from the path or from ?db=; for unix sockets it is the query alone, because the
    // path names the socket.
    const Case cases[] = {
        {"redis://127.0.0.1:6380/2", "tcp", "127.0.0.1:6380", "127.0.0.1", "6380", false, "", "", 2},
        {"redis://example.com", "tcp", "example.com:6379", "example.com", "6379", false, "", "", 0},
        {"redis://example.com/", "tcp", "example.com:6379", "example.com", "6379", false, "", "", 0},
        {"redis://", "tcp", "localhost:6379", "localhost", "6379", false, "", "", 0},
        {"REDIS://h:1", "tcp", "h:1", "h", "1", false, "", "", 0},
        {"redis://:s3cret@h:7/1", "tcp", "h:7", "h", "7", false, "", "s3cret", 1},
        {"redis://alice:p%40ss@h/0", "tcp", "h:6379", "h", "6379", false, "alice", "p@ss", 0},
        {"redis://alice@h", "tcp", "h:6379", "h", "6379", false, "alice", "", 0},
        {"redis://h?db=4", "tcp", "h:6379", "h", "6379", false, "", "", 4},
        {"redis://[::1]:6390/3", "tcp", "[::1]:6390", "::1", "6390", false, "", "", 3},
        {"rediss://u:p@cache.example.com:6380/5", "tcp", "cache.example.com:6380", "cache.example.com", "6380", true,
         "u", "p", 5},
        {"unix:///tmp/redis.sock", "unix", "/tmp/redis.sock", "", "", false, "", "", 0},
        {"unix:///tmp/redis.sock?db=3", "unix", "/tmp/redis.sock", "", "", false, "", "", 3},
        {"unix://:pw@/run/r.sock?db=1", "unix", "/run/r.sock", "", "", false, "", "pw", 1},
        {"unix://bob:pw@/run/r.sock", "unix", "/run/r.sock", "", "", false, "bob", "pw", 0},
    };
    for (const auto& c : cases) {
        auto o = redis::ParseURL(c.url);
        // Stops at the first refused URL, since the options read below exist only on success.
        ASSERT_TRUE(o.has_value()) << c.url << ": " << o.error().message;
        EXPECT_EQ(o->network, c.network) << c.url;
        EXPECT_EQ(o->addr, c.addr) << c.url;
        EXPECT_EQ(o->host, c.host) << c.url;
        EXPECT_EQ(o->port, c.port) << c.url;
        EXPECT_EQ(o->tls, c.tls) << c.url;
        EXPECT_EQ(o->username, c.user) << c.url;
        EXPECT_EQ(o->password, c.password) << c.url;
        EXPECT_EQ(o->db, c.db) << c.url;
    }
}

TEST(ParseURL, RejectedForms) {
    struct Case {
        std::string url;
        std::string message;  // exact, or empty for "some error"
    };
    // The cases cover each part of the URL in turn: scheme, database, path, port, query option and
    // socket path. Both ends of the port range are tried, with 0 and 70000.
    const Case cases[] = {
        {"tcp://127.0.0.1:6379", "redis: invalid URL scheme: tcp"},
        {"tcp:", "redis: invalid URL scheme: tcp"},
        {"http://h", "redis: invalid URL scheme: http"},
        {"localhost:6379", "redis: invalid URL scheme: localhost"},
        {"redis://h/abc", "redis: invalid database number: abc"},
        {"redis://h/-1", "redis: invalid database number: -1"},
        {"redis://h/1/2", "redis: invalid URL path: /1/2"},
        {"redis://h:0", "redis: invalid port: 0"},
        {"redis://h:70000", "redis: invalid port: 70000"},
        {"redis://h?dial_timeout=1s", "redis: unexpected option: dial_timeout"},
        {"unix://", "redis: empty unix socket path"},
        {"unix:///s.sock?db=x", "redis: invalid database number: x"},
        {"", ""},
        {"127.0.0.1:6379", ""},
        {"redis://h:port", ""},
        {"redis://a b", ""},
    };
    for (const auto& c : cases) {
        auto o = redis::ParseURL(c.url);
        ASSERT_FALSE(o.has_value()) << c.url;
        // An empty message means that the refusal is required but its wording is left open.
        if (!c.message.empty()) {
            EXPECT_EQ(o.error().message, c.message) << c.url;
        }
    }
}

TEST(ParseURL, ErrorsNeverQuoteThePassword) {
    // The three URLs fail at different points, on the port, the database and the scheme, because
    // each error is worded from a different part of the URL.
    for (std::string url : {"redis://u:topsecret@h:bad", "redis://u:topsecret@h/x", "tcp://u:topsecret@h"}) {
        auto o = redis::ParseURL(url);
        ASSERT_FALSE(o.has_value()) << url;
        EXPECT_EQ(o.error().message.find("topsecret"), std::string::npos) << o.error().message;
    }
}

}  // namespace
