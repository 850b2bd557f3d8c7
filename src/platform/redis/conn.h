// The two kinds of connection under the client. Conn is driven by the
// calling thread (its own io_context, each operation against a deadline);
// AsyncConn lives on one I/O thread (plain TCP, TLS or a unix socket) and carries the commands of all that
// thread's request coroutines, written back to back and answered in order.
// Both are stamped with the client's generation when dialled: a connection
// of an older generation (the master moved) is not used again.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/coro/coro.h"
#include "platform/redis/pool.h"
#include "platform/redis/redis.h"

namespace redis {

using clock = std::chrono::steady_clock;

class Conn {
public:
    Conn(Options o, const Limits& l, boost::asio::ssl::context* tlsCtx, std::uint64_t gen = 0,
         const std::atomic<std::uint64_t>* current = nullptr);
    ~Conn();

    // Connects, shakes hands (TLS), authenticates, selects the database and,
    // when asked, checks that the server is a master.
    Result<void> Dial(bool requireMaster = false);

    // Sends encoded commands and reads `replies` replies. `sent` tells
    // whether any byte reached the socket.
    Result<std::vector<Reply>> roundTrip(const std::string& req, std::size_t replies, bool& sent);
    // Writes encoded commands without waiting for replies.
    Result<void> send(const std::string& req, clock::time_point deadline, bool& sent);
    // The next reply the server sends unasked (a subscription's messages),
    // or nullopt when none came before `deadline`; the connection stays usable.
    Result<std::optional<Reply>> receive(clock::time_point deadline);

    // An idle connection is healthy only if it belongs to the current
    // generation and nothing is waiting to be read: readable means the
    // server closed it (EOF) or sent something unasked.
    bool idleHealthy();
    bool reusable() const { return !broken_ && rbuf_.empty(); }
    const std::string& where() const { return where_; }

private:
    template <class F>
    void withStream(F&& f);
    int nativeHandle();
    void close();
    template <class Start, class Cancel>
    boost::system::error_code run(Start&& start, clock::time_point deadline, Cancel&& cancel, bool breakOnTimeout);
    template <class Start>
    boost::system::error_code run(Start&& start, clock::time_point deadline);
    Result<void> connectTCP(clock::time_point deadline);
    // Reads what the socket has into rbuf_.
    boost::system::error_code readSome(clock::time_point deadline, bool breakOnTimeout);
    // The next reply; nullopt when `mayPass` and the deadline passed first.
    Result<std::optional<Reply>> next(clock::time_point deadline, bool mayPass);

    const Options opts_;
    const Limits& limits_;
    boost::asio::ssl::context* tlsCtx_;
    const std::uint64_t gen_;
    const std::atomic<std::uint64_t>* current_;
    boost::asio::io_context io_;
    std::unique_ptr<boost::asio::ip::tcp::socket> plain_;
    std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> tls_;
    std::unique_ptr<boost::asio::local::stream_protocol::socket> local_;
    std::string rbuf_;
    std::array<char, 16384> chunk_;
    std::string where_;
    bool broken_ = false;
};

class AsyncConn : public std::enable_shared_from_this<AsyncConn> {
public:
    // `tlsCtx`: for a rediss:// server.
    AsyncConn(boost::asio::any_io_executor ex, Options o, Limits l, boost::asio::ssl::context* tlsCtx,
              std::uint64_t gen = 0);

    // Usable for the next command of generation `current`.
    bool fit(std::uint64_t current) const;

    // Connects, authenticates, selects the database and, when asked, checks
    // that the server is a master, within the dial limit.
    Result<void> Dial(bool requireMaster = false);

    // Queues encoded commands and suspends until their `replies` replies, an
    // error of the connection, or the deadline.
    Result<std::vector<Reply>> Do(std::string req, std::size_t replies, clock::time_point deadline);

    void Close() { breakAll("redis: connection closed"); }

private:
    struct Waiter {
        explicit Waiter(const boost::asio::any_io_executor& ex) : done(ex) {}
        coro::Event done;
        Result<Reply> result;
    };

    int fd() const;
    boost::asio::ip::tcp::socket& socket() { return tls_ ? tls_->next_layer() : tcp_; }
    Result<void> connectTCP(clock::time_point deadline);
    template <class F>
    boost::system::error_code withDeadline(clock::time_point deadline, F&& start, boost::system::error_code& ec);
    void closeSockets();
    template <class F>
    void withStream(F&& f);
    void write();
    void read();
    void deliver();
    void breakAll(std::string text);

    boost::asio::any_io_executor ex_;
    const Options opts_;
    const Limits limits_;
    const std::uint64_t gen_;
    boost::asio::ssl::context* tlsCtx_;
    boost::asio::ip::tcp::socket tcp_;
    std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> tls_;
    boost::asio::local::stream_protocol::socket local_;
    std::string where_;
    std::deque<std::shared_ptr<Waiter>> pending_;
    std::string wbuf_, inflight_, rbuf_;
    std::array<char, 16384> chunk_;
    bool writing_ = false, reading_ = false, broken_ = false;
    std::string brokenText_;
};

// The socket path's limit of a unix address, checked before dialling.
Result<void> CheckSocketPath(const Options& o, const std::string& where);

}  // namespace redis
