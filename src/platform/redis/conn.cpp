/*
 * Runs a Redis connection synchronously on the calling thread by starting each Asio operation and
 * driving io_ until it finishes or a deadline passes. Dial comes first: it opens one of three
 * socket kinds, and withStream then routes reads and writes to that one. roundTrip sends a request
 * and collects its replies through next, which parses rbuf_ and calls readSome when no whole reply
 * is there. Failures set broken_, which is not cleared again, so reusable() stays false from then
 * on.
 */
#include "platform/redis/conn.h"

#include <sys/un.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include "platform/pool/pool.h"
#include "platform/redis/resp.h"
#include "platform/redis/wire.h"

namespace redis {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol::socket;
using boost::system::error_code;
using base::Fail;

Result<void> CheckSocketPath(const Options& o, const std::string& where) {
    // The path needs room for a terminating NUL, hence >=: where sun_path has 108 bytes, 107
    // characters are the longest that pass.
    if (o.addr.size() >= sizeof(sockaddr_un::sun_path)) return Fail("dial " + where + ": connect: socket path too long");
    return {};
}

// The limits are kept by reference, and the TLS context and generation counter by pointer, so all
// three must outlive the connection. A null counter turns the generation check off.
Conn::Conn(Options o, const Limits& l, ssl::context* tlsCtx, std::uint64_t gen,
           const std::atomic<std::uint64_t>* current)
    : opts_(std::move(o)), limits_(l), tlsCtx_(tlsCtx), gen_(gen), current_(current) {}

Conn::~Conn() { close(); }

Result<void> Conn::Dial(bool requireMaster) {
    // This deadline covers lookup, connect and TLS handshake together. The setup commands below go
    // through roundTrip, which gives each its own limits_.io.
    auto deadline = clock::now() + limits_.dial;
    if (opts_.network == "unix") {
        where_ = "unix " + opts_.addr;
        if (auto r = CheckSocketPath(opts_, where_); !r) return r;
        local_ = std::make_unique<unix_socket>(io_);
        asio::local::stream_protocol::endpoint ep(opts_.addr);
        auto ec = run([&](auto finish) { local_->async_connect(ep, finish); }, deadline);
        if (ec) return Fail("dial " + where_ + ": connect: " + wire::Describe(ec));
    } else {
        where_ = "tcp " + opts_.addr;
        if (auto r = connectTCP(deadline); !r) return r;
    }
    for (const auto& cmd : wire::SetupCommands(opts_, requireMaster)) {
        bool sent = false;
        auto r = roundTrip(resp::Encode(cmd), 1, sent);
        if (!r) return Fail(r.error());
        if (auto ok = wire::CheckSetupReply(cmd, r->front(), opts_.addr); !ok) {
            // The stream is still in step here, but its setup is incomplete, so it must not be
            // reused.
            broken_ = true;
            return ok;
        }
    }
    return {};
}

Result<void> Conn::connectTCP(clock::time_point deadline) {
    tcp::resolver resolver(io_);
    tcp::resolver::results_type endpoints;
    // No socket exists yet for the default cancel to close, so a timeout cancels the resolver
    // instead. The handler writes to the local endpoints, which is sound because run waits for it
    // even after a timeout.
    auto ec = run(
        [&](auto finish) {
            resolver.async_resolve(opts_.host, opts_.port, [&, finish](error_code e, tcp::resolver::results_type r) {
                endpoints = std::move(r);
                finish(e);
            });
        },
        deadline, [&] { resolver.cancel(); }, true);
    if (ec) return Fail("dial " + where_ + ": lookup " + opts_.host + ": " + wire::Describe(ec));

    tcp::socket* sock = nullptr;
    if (opts_.tls) {
        if (tlsCtx_ == nullptr) return Fail("tls: no TLS context available");
        tls_ = std::make_unique<ssl::stream<tcp::socket>>(io_, *tlsCtx_);
        // TCP connects on the socket inside the TLS stream; the handshake later runs on the stream
        // itself.
        sock = &tls_->next_layer();
    } else {
        plain_ = std::make_unique<tcp::socket>(io_);
        sock = plain_.get();
    }
    ec = run(
        [&](auto finish) {
            // Tries the resolved addresses in turn until one accepts, all within the one deadline.
            asio::async_connect(*sock, endpoints, [finish](error_code e, const tcp::endpoint&) { finish(e); });
        },
        deadline);
    if (ec) return Fail("dial " + where_ + ": connect: " + wire::Describe(ec));
    wire::TuneSocket(sock->native_handle());
    if (!opts_.tls) return {};

    // The certificate must name the host we dialled: OpenSSL checks it
    // during verification (DNS names, or the IP address for IP literals).
    if (!wire::PrepareTLS(tls_->native_handle(), opts_.host))
        return Fail("tls: cannot set host name for verification: " + opts_.host);
    // Must be set before the handshake starts; with it, a certificate that does not verify makes
    // the handshake fail.
    tls_->set_verify_mode(ssl::verify_peer);
    ec = run([&](auto finish) { tls_->async_handshake(ssl::stream_base::client, finish); }, deadline);
    if (ec) return Fail(wire::TLSError(ec, tls_->native_handle()));
    return {};
}

bool Conn::idleHealthy() {
    // A connection stamped 3 is refused once the counter reads 4, without looking at its socket.
    if (current_ != nullptr && current_->load(std::memory_order_acquire) != gen_) return false;
    return reusable() && pool::Quiet(nativeHandle());
}

// The callable is compiled for all three stream types, so it must be generic. Without a TLS or
// plain socket, local_ is dereferenced unchecked: call this only once a socket has been created.
template <class F>
void Conn::withStream(F&& f) {
    if (tls_) f(*tls_);
    else if (plain_) f(*plain_);
    else f(*local_);
}

int Conn::nativeHandle() {
    if (tls_) return tls_->lowest_layer().native_handle();
    if (plain_) return plain_->native_handle();
    if (local_) return local_->native_handle();
    return -1;
}

void Conn::close() {
    error_code ignored;
    if (tls_) tls_->lowest_layer().close(ignored);
    if (plain_) plain_->close(ignored);
    if (local_) local_->close(ignored);
}

// Starts one asynchronous operation and runs it to completion or to the
// deadline, whichever comes first.
template <class Start, class Cancel>
error_code Conn::run(Start&& start, clock::time_point deadline, Cancel&& cancel, bool breakOnTimeout) {
    bool done = false;
    error_code result;
    // An io_context that ran out of work stays stopped, and without a restart run_until would
    // return at once with the new operation never run.
    io_.restart();
    start([&done, &result](error_code ec, auto&&...) {
        done = true;
        result = ec;
    });
    io_.run_until(deadline);
    if (!done) {
        // The handler holds references to done and result on this stack frame, so it has to be
        // cancelled and then run to its end before returning.
        cancel();
        io_.restart();
        io_.run();  // let the aborted operation finish before its state goes away
        if (breakOnTimeout) broken_ = true;
        return asio::error::timed_out;
    }
    if (result) broken_ = true;
    return result;
}

template <class Start>
error_code Conn::run(Start&& start, clock::time_point deadline) {
    // After a timeout part of a request or reply may have passed, so the default is to close the
    // socket rather than resume mid-stream.
    return run(std::forward<Start>(start), deadline, [this] { close(); }, true);
}

error_code Conn::readSome(clock::time_point deadline, bool breakOnTimeout) {
    std::size_t got = 0;
    auto start = [&](auto finish) {
        withStream([&](auto& s) {
            s.async_read_some(asio::buffer(chunk_), [&got, finish](error_code e, std::size_t n) {
                got = n;
                finish(e);
            });
        });
    };
    error_code ec;
    // A wait that may pass without a reply cancels the read but keeps the
    // socket (plain TCP and unix only: a TLS record cut short is lost).
    if (breakOnTimeout || tls_) ec = run(start, deadline);
    else
        ec = run(
            start, deadline,
            [this] {
                error_code ignored;
                if (plain_) plain_->cancel(ignored);
                if (local_) local_->cancel(ignored);
            },
            false);
    // Appends rather than replaces, because a reply may span several reads of at most 16384 bytes
    // each.
    if (!ec) rbuf_.append(chunk_.data(), got);
    return ec;
}

Result<std::optional<Reply>> Conn::next(clock::time_point deadline, bool mayPass) {
    for (;;) {
        Reply reply;
        // Parsing comes before reading because one read may bring several replies: if two arrive
        // together, the second call returns from rbuf_ without touching the socket.
        auto pr = resp::Parse(rbuf_, reply);
        if (pr.status == resp::ParseStatus::Ok) {
            rbuf_.erase(0, pr.consumed);
            return std::optional<Reply>(std::move(reply));
        }
        if (pr.status == resp::ParseStatus::Invalid) {
            // After malformed input there is no telling where the next reply starts.
            broken_ = true;
            return Fail("redis: protocol error: " + pr.error);
        }
        auto ec = readSome(deadline, !mayPass);
        // A partial reply stays in rbuf_ for the next call to complete. Over TLS a timeout closes
        // the connection and sets broken_, so it is reported as an error below.
        if (mayPass && ec == asio::error::timed_out && !broken_) return std::optional<Reply>{};
        if (ec) return Fail("read " + where_ + ": " + wire::Describe(ec));
    }
}

Result<void> Conn::send(const std::string& req, clock::time_point deadline, bool& sent) {
    std::size_t written = 0;
    auto ec = run(
        [&](auto finish) {
            withStream([&](auto& s) {
                asio::async_write(s, asio::buffer(req), [&written, finish](error_code e, std::size_t n) {
                    written = n;
                    finish(e);
                });
            });
        },
        deadline);
    // Set even when the write failed or timed out, so the caller can tell a request that never
    // left from one the server may have seen in part.
    sent = written > 0;
    if (ec) return Fail("write " + where_ + ": " + wire::Describe(ec));
    return {};
}

// One deadline spans the write and all replies. `replies` must match the number of commands in
// req: asking for more waits until the deadline, asking for fewer leaves answers behind for the
// next reader.
Result<std::vector<Reply>> Conn::roundTrip(const std::string& req, std::size_t replies, bool& sent) {
    const auto deadline = clock::now() + limits_.io;
    if (auto w = send(req, deadline, sent); !w) return Fail(w.error());
    std::vector<Reply> out;
    out.reserve(replies);
    while (out.size() < replies) {
        auto r = next(deadline, false);
        if (!r) return Fail(r.error());
        // With mayPass false, next returns a reply or an error and no nullopt, so the double
        // dereference holds.
        out.push_back(std::move(**r));
    }
    return out;
}

Result<std::optional<Reply>> Conn::receive(clock::time_point deadline) { return next(deadline, true); }

}  // namespace redis
