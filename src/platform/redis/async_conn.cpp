// Inside a request's coroutine the client does not block its thread: each
// I/O thread keeps one connection per client, and the commands of all its
// requests are written back to back and answered in order (RESP is
// ordered). A command not answered within the time limit breaks the
// connection, failing what is still waiting on it; the next command dials
// afresh. TLS streams too: one read and one write may be outstanding at
// once on the thread.
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "platform/pool/pool.h"
#include "platform/redis/conn.h"
#include "platform/redis/resp.h"
#include "platform/redis/wire.h"

namespace redis {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol::socket;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using base::Fail;

AsyncConn::AsyncConn(asio::any_io_executor ex, Options o, Limits l, ssl::context* tlsCtx, std::uint64_t gen)
    : ex_(std::move(ex)), opts_(std::move(o)), limits_(l), gen_(gen), tlsCtx_(tlsCtx), tcp_(ex_), local_(ex_) {}

// A connection with commands pending may have replies arriving at any moment, so readable data
// says nothing against it. An idle one must have no leftover bytes and a quiet socket, since
// anything there would be taken for the answer to the next command.
bool AsyncConn::fit(std::uint64_t current) const {
    if (broken_ || gen_ != current) return false;
    if (!pending_.empty()) return true;
    return rbuf_.empty() && pool::Quiet(fd());
}

Result<void> AsyncConn::Dial(bool requireMaster) {
    // One deadline covers connecting, the TLS handshake and the setup commands together; they do
    // not each get the full limit.
    auto deadline = clock::now() + limits_.dial;
    error_code ec;
    if (opts_.network == "unix") {
        where_ = "unix " + opts_.addr;
        if (auto r = CheckSocketPath(opts_, where_); !r) return r;
        asio::local::stream_protocol::endpoint ep(opts_.addr);
        ec = withDeadline(
            deadline, [&](coro::Yield& y) { local_.async_connect(ep, y[ec]); }, ec);
        if (ec) return Fail("dial " + where_ + ": connect: " + wire::Describe(ec));
    } else {
        where_ = "tcp " + opts_.addr;
        if (auto r = connectTCP(deadline); !r) return r;
    }
    // Sent one at a time, each reply checked before the next command goes out. They travel through
    // Do like ordinary commands, so the socket must already be connected.
    for (const auto& cmd : wire::SetupCommands(opts_, requireMaster)) {
        auto r = Do(resp::Encode(cmd), 1, deadline);
        if (!r) return Fail(r.error());
        if (auto ok = wire::CheckSetupReply(cmd, r->front(), opts_.addr); !ok) {
            // The transport still works after a refused setup command, so the flag is what keeps
            // fit and Do from using this connection.
            broken_ = true;
            return ok;
        }
    }
    return {};
}

Result<void> AsyncConn::connectTCP(clock::time_point deadline) {
    error_code ec;
    tcp::resolver resolver(ex_);
    tcp::resolver::results_type endpoints;
    coro::Await([&](coro::Yield& y) { endpoints = resolver.async_resolve(opts_.host, opts_.port, y[ec]); });
    if (ec) return Fail("dial " + where_ + ": lookup " + opts_.host + ": " + wire::Describe(ec));
    if (opts_.tls) {
        if (tlsCtx_ == nullptr) return Fail("tls: no TLS context available");
        // Created before connecting, because a set tls_ is what makes withStream choose the
        // encrypted stream.
        tls_ = std::make_unique<ssl::stream<tcp::socket>>(ex_, *tlsCtx_);
    }
    ec = withDeadline(
        deadline, [&](coro::Yield& y) { asio::async_connect(socket(), endpoints, y[ec]); }, ec);
    if (ec) return Fail("dial " + where_ + ": connect: " + wire::Describe(ec));
    wire::TuneSocket(socket().native_handle());
    if (!tls_) return {};
    // The host name and the verify mode must be in place before the handshake, which is when the
    // server's certificate is checked.
    if (!wire::PrepareTLS(tls_->native_handle(), opts_.host))
        return Fail("tls: cannot set host name for verification: " + opts_.host);
    tls_->set_verify_mode(ssl::verify_peer);
    ec = withDeadline(
        deadline, [&](coro::Yield& y) { tls_->async_handshake(ssl::stream_base::client, y[ec]); }, ec);
    if (ec) return Fail(wire::TLSError(ec, tls_->native_handle()));
    return {};
}

// Queues one waiter per expected reply, appends the request and suspends the coroutine until the
// replies are in. Nothing suspends between queueing and appending, so the order of waiters matches
// the order of bytes: a one-reply call followed by a two-reply call leaves three waiters in that
// order. An error reply from the server counts as a result here, not as a failure.
Result<std::vector<Reply>> AsyncConn::Do(std::string req, std::size_t replies, clock::time_point deadline) {
    if (broken_) return Fail(brokenText_.empty() ? "redis: connection closed" : brokenText_);
    std::vector<std::shared_ptr<Waiter>> mine;
    mine.reserve(replies);
    for (std::size_t i = 0; i < replies; ++i) {
        mine.push_back(std::make_shared<Waiter>(ex_));
        pending_.push_back(mine.back());
    }
    wbuf_ += req;
    write();
    read();
    std::vector<Reply> out;
    out.reserve(replies);
    for (auto& w : mine) {
        // The deadline is shared by all replies of the call. On a timeout breakAll fills in the
        // result of every waiter still pending, including this one, so the result can be read
        // right after.
        if (!w->done.Wait(deadline)) {
            // The reply did not come in time: the connection is out of step for good.
            breakAll(std::string(writing_ ? "write " : "read ") + where_ + ": " +
                     wire::Describe(asio::error::timed_out));
        }
        if (!w->result) return Fail(std::move(w->result.error()));
        out.push_back(std::move(*w->result));
    }
    return out;
}

// Returns -1 when no socket is open, which pool::Quiet answers with false.
int AsyncConn::fd() const {
    if (tls_ && tls_->next_layer().is_open()) return const_cast<tcp::socket&>(tls_->next_layer()).native_handle();
    if (tcp_.is_open()) return const_cast<tcp::socket&>(tcp_).native_handle();
    if (local_.is_open()) return const_cast<unix_socket&>(local_).native_handle();
    return -1;
}

// Runs one asynchronous step and suspends until it ends. When the timer fires first it closes the
// sockets, which makes the step finish with an error and the coroutine resume.
template <class F>
error_code AsyncConn::withDeadline(clock::time_point deadline, F&& start, error_code& ec) {
    asio::steady_timer timer(ex_);
    timer.expires_at(deadline);
    auto alive = std::make_shared<bool>(true);
    bool timedOut = false;
    // Cancelling cannot recall a handler that is already queued. The shared flag outlives this
    // call, so such a handler returns before it touches timedOut, which is gone by then.
    timer.async_wait([this, alive, &timedOut](error_code e) {
        if (e || !*alive) return;
        timedOut = true;
        closeSockets();
    });
    coro::Await(std::forward<F>(start));
    *alive = false;
    timer.cancel();
    // Tested before ec, which after a timeout only holds the error caused by closing the socket.
    if (timedOut) {
        broken_ = true;
        return asio::error::timed_out;
    }
    if (ec) broken_ = true;
    return ec;
}

void AsyncConn::closeSockets() {
    error_code ignored;
    if (tls_ && tls_->next_layer().is_open()) tls_->next_layer().close(ignored);
    if (tcp_.is_open()) tcp_.close(ignored);
    if (local_.is_open()) local_.close(ignored);
}

// The streams have different types, so f must be a generic callable.
template <class F>
void AsyncConn::withStream(F&& f) {
    if (tls_) f(*tls_);
    else if (opts_.network == "unix") f(local_);
    else f(tcp_);
}

// Keeps one write outstanding. Requests arriving meanwhile collect in wbuf_ and leave together
// when the handler calls this again.
void AsyncConn::write() {
    if (writing_ || wbuf_.empty() || broken_) return;
    writing_ = true;
    // The bytes being written must not change or move until the write completes, so new requests
    // go to the other buffer.
    inflight_.swap(wbuf_);
    wbuf_.clear();
    withStream([&](auto& s) {
        // Holding self keeps the connection and its buffers alive until the handler has run, even
        // if every user has let go.
        asio::async_write(s, asio::buffer(inflight_), [self = shared_from_this()](error_code ec, std::size_t) {
            self->writing_ = false;
            self->inflight_.clear();
            if (ec) return self->breakAll("write " + self->where_ + ": " + wire::Describe(ec));
            self->write();
        });
    });
}

// Reads only while replies are awaited. On an idle connection unexpected data or a close therefore
// stays on the socket, where fit can notice it.
void AsyncConn::read() {
    if (reading_ || pending_.empty() || broken_) return;
    reading_ = true;
    withStream([&](auto& s) {
        s.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](error_code ec, std::size_t n) {
            self->reading_ = false;
            if (ec) return self->breakAll("read " + self->where_ + ": " + wire::Describe(ec));
            self->rbuf_.append(self->chunk_.data(), n);
            self->deliver();
            self->read();
        });
    });
}

// Hands complete replies to the waiters in order. With two waiting and +OK\r\n:5 buffered, the
// first gets OK, five bytes are erased, and :5 stays until a later read completes it.
void AsyncConn::deliver() {
    while (!pending_.empty()) {
        Reply reply;
        auto pr = resp::Parse(rbuf_, reply);
        if (pr.status == resp::ParseStatus::Incomplete) return;
        if (pr.status == resp::ParseStatus::Invalid) return breakAll("redis: protocol error: " + pr.error);
        rbuf_.erase(0, pr.consumed);
        auto w = std::move(pending_.front());
        pending_.pop_front();
        // The result is stored before the waiter is woken, since Do reads it as soon as Wait
        // returns.
        w->result = std::move(reply);
        w->done.Set();
    }
}

void AsyncConn::breakAll(std::string text) {
    // The first cause is kept: closing the sockets makes outstanding reads and writes fail and
    // come here again, and their errors would otherwise replace it in what later calls to Do
    // report.
    if (!broken_ || brokenText_.empty()) brokenText_ = text;
    broken_ = true;
    closeSockets();
    // The queue is emptied before any waiter is woken, so the loop works on a list nothing else
    // can reach.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& w : pending) {
        w->result = Fail(text);
        w->done.Set();
    }
}

}  // namespace redis
