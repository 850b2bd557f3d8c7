// A small Redis client speaking RESP over Asio: plain TCP ("redis://"),
// TLS ("rediss://", certificate and host name verified) and Unix sockets
// ("unix://"). A pool of connections makes it safe for concurrent use; a
// broken connection is dropped and a fresh one dialled on the next call.
// Calls block the calling thread.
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

using core::Result;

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

class Client {
public:
    virtual ~Client() = default;
    // Sends one command; a Redis error reply comes back as an error value.
    virtual Result<Reply> Do(const std::vector<std::string>& args) = 0;
    // redis_commands_total{result="ok"|"error"|"failed"}: answered, answered
    // with an error reply, no answer (connection or time-out). Nothing for a
    // client that keeps no figures.
    virtual void WriteMetrics(metrics::Writer&) const {}

    Result<void> Ping();
    // The value, or nullopt when the key does not exist.
    Result<std::optional<std::string>> Get(std::string_view key);
    // SET key value EX seconds
    Result<void> Set(std::string_view key, std::string_view value, std::int64_t exSeconds);
    Result<Reply> Run(const Script& script, const std::vector<std::string>& keys, const std::vector<std::string>& args);
};

// Parses the URL, builds the client and sends PING. `timeout` bounds dialling
// and each command's round trip.
Result<std::shared_ptr<Client>> Connect(const std::string& url,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace redis
