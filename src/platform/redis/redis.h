// A small Redis client speaking RESP over Asio: plain TCP ("redis://"),
// TLS ("rediss://", certificate and host name verified) and Unix sockets
// ("unix://"), optionally reaching the master through Redis Sentinel. A pool
// of connections makes it safe for concurrent use; a broken connection is
// dropped and a fresh one dialled on the next call. Inside a request's
// coroutine a call suspends it (see coro.h); elsewhere it blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace metrics {
class Writer;
}

namespace redis {

using base::Result;

// The kind of every error reply ("-ERR ...", "-WRONGTYPE ...").
inline constexpr std::string_view kRedisError = "redis_error";
// Also carried, with the code Unavailable, by the error replies of a
// server that cannot take the command now but may later: READONLY (a
// replica), NOREPLICAS, MASTERDOWN, LOADING; by a server that ROLE shows
// is no master; and by a write that WAIT did not see reach its replicas.
inline constexpr std::string_view kUnavailable = "redis_unavailable";

struct Reply {
    enum class Type { Status, Error, Integer, Bulk, Nil, Array };
    Type type = Type::Nil;
    std::string str;  // Status, Error, Bulk
    std::int64_t integer = 0;
    std::vector<Reply> elements;  // Array
};

struct Options {
    std::string network;  // "tcp" or "unix"
    std::string addr;     // host:port, or the socket path
    std::string host;
    std::string port;
    bool tls = false;
    std::string username;
    std::string password;
    int db = 0;
};

// Parses a redis://, rediss:// or unix:// URL; other schemes fail with
// "redis: invalid URL scheme: <scheme>".
Result<Options> ParseURL(std::string_view url);

// The texts of a URL that no log line or answer may show: the URL itself
// and its password as written and percent-decoded (also for a URL that does
// not parse). Connect masks them in its errors, the client its password in
// every error.
std::vector<std::string> URLSecrets(std::string_view url);

// A Lua script run by EVALSHA, falling back to EVAL when the server does not know it.
struct Script {
    std::string source;
    std::string sha1;  // lower-case hex SHA-1 of source
    explicit Script(std::string src);
};

// What the client noticed of a data set that went away: the marker key it
// keeps (Settings::markerKey) was missing, or written anew by another
// process, when a connection was opened after the client had seen it.
struct DataLoss {
    std::uint64_t count = 0;  // losses noticed since start
    std::optional<std::chrono::system_clock::time_point> last;
};

class Client {
public:
    virtual ~Client() = default;
    // Sends one command; a Redis error reply comes back as an error value.
    virtual Result<Reply> Do(const std::vector<std::string>& args) = 0;
    // Sends the commands back to back on one connection and returns their
    // replies in order; error replies stay replies (Type::Error). A failure
    // of the connection fails the whole call.
    // (The default sends them one by one through Do.)
    virtual Result<std::vector<Reply>> Pipeline(const std::vector<std::vector<std::string>>& cmds);
    // Metrics of the client (redis_commands_total and the like). Nothing for
    // a client that keeps no figures.
    virtual void WriteMetrics(metrics::Writer&) const {}
    // Replicas a write must reach (WAIT) before Set and Run report it done; 0: none.
    virtual int WaitReplicas() const { return 0; }
    virtual std::chrono::milliseconds WaitTimeout() const { return std::chrono::milliseconds(0); }
    virtual DataLoss LostData() const { return {}; }

    Result<void> Ping();
    // Fails (kind kUnavailable) unless the server in use is a master with
    // at least WaitReplicas() replicas attached: a replica takes no writes,
    // and writes that wait for absent replicas fail.
    Result<void> CheckMaster();
    // The value, or nullopt when the key does not exist.
    Result<std::optional<std::string>> Get(std::string_view key);
    // SET key value EX seconds
    Result<void> Set(std::string_view key, std::string_view value, std::int64_t exSeconds);
    Result<Reply> Run(const Script& script, const std::vector<std::string>& keys, const std::vector<std::string>& args);

protected:
    // The command followed by WAIT when the client waits for replicas; the
    // command's reply, or kUnavailable when the replicas did not confirm it.
    Result<Reply> durable(std::vector<std::string> args);
};

// Reaching Redis beyond the URL.
struct Settings {
    // Dialling and each command's round trip.
    std::chrono::milliseconds timeout{5000};
    // host:port of Redis Sentinels; when set, the master named
    // sentinelMaster is asked of them, checked with ROLE and looked up again
    // after a disconnection, a READONLY reply or a +switch-master message.
    // The URL then gives the password, database and TLS only.
    std::vector<std::string> sentinels;
    std::string sentinelMaster;
    // Replicas each write of Set and Run must reach before it counts (WAIT).
    int waitReplicas = 0;
    // A key the client writes (if absent) on every new connection, to notice
    // a data set that came back empty; empty: none.
    std::string markerKey;
};

// Parses the URL, builds the client and sends PING. `timeout` bounds dialling
// and each command's round trip.
Result<std::shared_ptr<Client>> Connect(const std::string& url,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5));
Result<std::shared_ptr<Client>> Connect(const std::string& url, const Settings& settings);

}  // namespace redis
