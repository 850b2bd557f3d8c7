// One client connection: reads a request's headers, decides on them (the
// route, its body limit, the header checks, the body budget), reads the
// body only when the request goes on, runs the chain where its marks allow
// and writes the answer, whole or piece by piece.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "platform/coro/coro.h"
#include "platform/http/server_state.h"
#include "platform/http/wire.h"

namespace http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// After an answer that closes the connection, unread request bytes are
// drained for at most this long so the client sees the answer, not a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;
// A body that does not fit the budget waits up to this long for room.
constexpr auto kBudgetWait = std::chrono::milliseconds(500);
constexpr auto kBudgetRetry = std::chrono::milliseconds(10);
constexpr std::string_view kBusyText = "Server busy: too many request bodies are being received; retry shortly";

// Probes an idle peer after 60 s, every 10 s, and gives up after 6 misses,
// so a vanished client's connection is noticed.
void SetKeepAlive(int fd) {
    int on = 1, idle = 60, interval = 10, count = 6;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

bool IsParseError(const beast::error_code& ec) {
    return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_method).category();
}

// Whether every transfer coding the request names is "chunked" (the only
// one the frame decodes).
bool OnlyChunked(const bhttp::request_parser<bhttp::string_body>::value_type& req) {
    for (const auto& f : req) {
        if (f.name() != bhttp::field::transfer_encoding) continue;
        std::string_view rest = f.value();
        while (!rest.empty()) {
            auto comma = rest.find(',');
            std::string_view item = rest.substr(0, comma);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
            if (!item.empty() && !EqualFold(item, "chunked")) return false;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return true;
}

}  // namespace

class Session : public Drainable, public std::enable_shared_from_this<Session> {
public:
    Session(Server::State& st, Shard& shard, tcp::socket socket, std::string ip)
        : st_(st), shard_(shard), stream_(std::move(socket)), idleTimer_(stream_.get_executor()), ip_(std::move(ip)) {
        st_.connections.fetch_add(1, std::memory_order_relaxed);
    }
    ~Session() override {
        LeaveIdle();
        if (registered_) st_.Closed(this);
        if (st_.cfg.maxConnectionsPerIP > 0) st_.ReleaseAddress(ip_);
        st_.connections.fetch_sub(1, std::memory_order_relaxed);
    }

    asio::any_io_executor Executor() override { return stream_.get_executor(); }

    // Idle: between requests, or reading a request of which no byte has come.
    void CloseIfIdle() override {
        if (idle_ || (readingHeader_ && buffer_.size() == 0 && parser_ && !parser_->got_some())) Close();
    }

    void Start() {
        registered_ = true;
        st_.Opened(this, std::weak_ptr<Drainable>(std::static_pointer_cast<Drainable>(shared_from_this())));
        // Shutdown may have swept the connections before this one registered.
        if (st_.draining.load()) return Close();
        beast::error_code ec;
        stream_.socket().set_option(tcp::no_delay(true), ec);
        if (st_.cfg.tcpKeepAlive) SetKeepAlive(stream_.socket().native_handle());
        ReadHeader();
    }

private:
    void Expire(int seconds) {
        if (seconds > 0) stream_.expires_after(std::chrono::seconds(seconds));
        else stream_.expires_never();
    }

    void EnterIdle() {
        if (idleAt_) return;
        idleAt_ = shard_.idle.insert(shard_.idle.end(), this);
    }
    void LeaveIdle() {
        if (!idleAt_) return;
        shard_.idle.erase(*idleAt_);
        idleAt_.reset();
    }

    // Between requests: wait for the first byte under the idle time-out,
    // then give the client the header time-out for the rest. An idle
    // connection holds no read buffer; it only waits for readability.
    void WaitForRequest() {
        if (buffer_.size() > 0) return ReadHeader();
        if (st_.draining.load(std::memory_order_relaxed)) return Close();
        buffer_.shrink_to_fit();
        if (st_.cfg.idleTimeoutSeconds > 0) {
            idleTimer_.expires_after(std::chrono::seconds(st_.cfg.idleTimeoutSeconds));
            // Closing the socket ends the wait below.
            idleTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
                if (!ec) self->Close();
            });
        }
        EnterIdle();
        WaitReadable();
    }

    void WaitReadable() {
        idle_ = true;
        stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
            self->idle_ = false;
            if (!ec) {
                // The reactor may report a readiness that an earlier read already
                // consumed: look before reading, and keep waiting if nothing is there.
                char ch;
                ssize_t n = ::recv(self->stream_.socket().native_handle(), &ch, 1, MSG_PEEK | MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                    if (self->st_.draining.load(std::memory_order_relaxed)) return self->Close();
                    return self->WaitReadable();
                }
            }
            self->LeaveIdle();
            self->idleTimer_.cancel();
            if (ec) return self->Close();
            self->ReadHeader();  // data, end of stream or an error: the read tells which
        });
    }

    void ReadHeader() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(st_.cfg.headerLimit, UINT32_MAX)));
        parser_->body_limit(st_.dispatcher.MaxBodyLimit(st_.cfg));
        Expire(st_.cfg.headerTimeoutSeconds);
        readingHeader_ = true;
        bhttp::async_read_header(stream_, buffer_, *parser_,
                                 [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                     self->readingHeader_ = false;
                                     self->OnHeader(ec, n);
                                 });
    }

    // `n` is the size of the request line and headers the parser consumed.
    void OnHeader(beast::error_code ec, std::size_t n) {
        if (ec) return OnReadError(ec);
        // Beast's own limit leaves the request line out of its count; the
        // frame's limit covers both.
        if (n > st_.cfg.headerLimit) return Refuse(PlainAnswer(431, "Request Header Fields Too Large"));
        auto& req = parser_->get();
        // A method outside the understood ones (a lower-case "get") makes
        // the request line malformed.
        if (MethodIndex(req.method_string()) < 0) return Refuse(PlainAnswer(400, "Invalid http method"));
        // Not ending in chunked leaves the body's end unknown (HTTP/1.1
        // requires a 400 and closing): reading such a request as bodiless
        // would take its body for the next request.
        if (!parser_->chunked() && req.find(bhttp::field::transfer_encoding) != req.end())
            return Refuse(PlainAnswer(400, "Bad Request"));
        // Another coding before the chunks ("gzip, chunked") is one the frame
        // cannot decode: the route would get a body still encoded.
        if (!OnlyChunked(req)) return Refuse(PlainAnswer(501, "Not Implemented"));
        keepAlive_ = req.keep_alive();
        http10_ = req.version() < 11;

        ctx_ = std::make_unique<Ctx>();
        std::vector<Header> headers;
        headers.reserve(16);
        for (const auto& f : req) headers.push_back({std::string(f.name_string()), std::string(f.value())});
        st_.dispatcher.Prepare(*ctx_, std::string(req.method_string()), req.target(), std::move(headers), ip_, st_.cfg);
        const RouteMatch& match = ctx_->Route();
        // The route's body limit: a declared length above it is refused
        // before any body is read, a chunked body as soon as it passes it.
        std::size_t limit = match.bodyLimit;
        auto length = parser_->content_length();
        if (length && *length > limit) return Refuse(PlainAnswer(413, "Request Entity Too Large"));
        parser_->body_limit(limit);
        if (parser_->is_done()) {
            stream_.expires_never();
            st_.dispatcher.HeaderPhase(*ctx_);
            return Dispatch();
        }
        // A request the header checks stop, or that no route takes, is
        // answered without its body; the connection closes after it.
        if (!st_.dispatcher.HeaderPhase(*ctx_) || match.resolution != RouteMatch::Resolution::Found) {
            stream_.expires_never();
            bodyUnread_ = true;
            return Dispatch();
        }
        budgetWanted_ = length ? static_cast<std::size_t>(*length) : limit;
        budgetUntil_ = std::chrono::steady_clock::now() + kBudgetWait;
        TakeBudget();
    }

    // The body's bytes from the process-wide budget, waiting (suspended on
    // a timer) for room up to kBudgetWait; then 503 with Retry-After.
    void TakeBudget() {
        if (auto lease = st_.budget.TryTake(budgetWanted_)) {
            ctx_->bodyLease_ = std::move(lease);
            return BeginBody();
        }
        if (std::chrono::steady_clock::now() >= budgetUntil_) {
            st_.budget.CountRefusal();
            Outgoing busy = PlainAnswer(503, kBusyText);
            busy.headers.push_back({"Retry-After", "1"});
            return Refuse(busy);
        }
        if (!budgetTimer_) budgetTimer_.emplace(stream_.get_executor());
        budgetTimer_->expires_after(kBudgetRetry);
        budgetTimer_->async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec) return self->Close();
            self->TakeBudget();
        });
    }

    void BeginBody() {
        // The whole body (and the 100 Continue before it) within the body time-out.
        Expire(st_.cfg.bodyTimeoutSeconds);
        auto expect = parser_->get()[bhttp::field::expect];
        if (expect.size() == 12 && EqualFold(expect, "100-continue")) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                              [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                  if (ec) return self->Close();
                                  self->ReadBody();
                              });
            return;
        }
        ReadBody();
    }

    void ReadBody() {
        bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->OnReadError(ec);
            self->stream_.expires_never();
            self->Dispatch();
        });
    }

    void OnReadError(beast::error_code ec) {
        ctx_.reset();
        if (ec == bhttp::error::header_limit) return Refuse(PlainAnswer(431, "Request Header Fields Too Large"));
        if (ec == bhttp::error::body_limit) return Refuse(PlainAnswer(413, "Request Entity Too Large"));
        if (IsParseError(ec) && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
            return Refuse(PlainAnswer(400, "Bad Request"));
        // Time-out, end of stream, reset: nothing to answer.
        Close();
    }

    // Runs the prepared request where its marks allow.
    void Dispatch() {
        if (!bodyUnread_) ctx_->body_ = std::move(parser_->get().body());
        parser_.reset();
        std::unique_ptr<Ctx> c = std::move(ctx_);
        Placement where = c->Route().where;
        if (c->body_.size() > c->Route().bodyLimit) where = Placement::Inline;  // the frame's 413
        bool pieces = !http10_;
        if (where == Placement::Inline) return Answer(st_.dispatcher.Serve(*c, pieces));
        // Database and Redis work suspends the request's coroutine; the
        // thread serves its other connections meanwhile.
        if (where == Placement::Coroutine) {
            coro::Spawn(stream_.get_executor(), [self = shared_from_this(), c = std::move(c), pieces]() mutable {
                self->Answer(self->st_.dispatcher.Serve(*c, pieces));
            });
            return;
        }
        // Handlers that may block never run on an I/O thread. A whole answer
        // is also put into its wire form there, so the I/O thread only sends
        // one buffer.
        asio::post(*st_.workers, [self = shared_from_this(), c = std::move(c), pieces]() mutable {
            Outgoing out = self->st_.dispatcher.Serve(*c, pieces);
            c.reset();  // the body's budget share goes with the request
            bool keep = self->KeepOpen();
            if (out.pieces) {
                asio::post(self->stream_.get_executor(),
                           [self, out = std::move(out)]() mutable { self->Answer(std::move(out)); });
                return;
            }
            std::string wire = Serialize(out, keep, self->http10_);
            asio::post(self->stream_.get_executor(),
                       [self, wire = std::move(wire), keep]() mutable { self->Send(std::move(wire), keep); });
        });
    }

    // Every answer closes its connection during a stop, and after a request
    // whose body was left unread.
    bool KeepOpen() const {
        return keepAlive_ && !bodyUnread_ && !st_.lameDuck.load(std::memory_order_relaxed) &&
               !st_.draining.load(std::memory_order_relaxed);
    }

    void Answer(Outgoing out) {
        bool keep = KeepOpen();
        if (!out.pieces) return Send(Serialize(out, keep, http10_), keep);
        pieces_ = std::move(out.pieces);
        out.headers.push_back({"Transfer-Encoding", "chunked"});
        wire_ = Serialize(out, keep, http10_);
        NextPiece(keep);
    }

    // Makes the next piece after the last one was written, so that the
    // thread serves other connections between pieces and one piece at a
    // time is held.
    void NextPiece(bool keep) {
        std::string piece;
        bool more = pieces_(piece);
        AppendChunk(wire_, piece, !more);
        if (!more) {
            pieces_ = nullptr;
            return Send(std::move(wire_), keep);
        }
        Expire(st_.cfg.writeTimeoutSeconds);
        asio::async_write(stream_, asio::buffer(wire_),
                          [self = shared_from_this(), keep](beast::error_code ec, std::size_t) {
                              self->wire_.clear();
                              if (ec) {
                                  self->pieces_ = nullptr;
                                  return self->Close();
                              }
                              self->NextPiece(keep);
                          });
    }

    // Content-Length comes from the dispatcher (also right for HEAD).
    void Send(std::string wire, bool keep) {
        wire_ = std::move(wire);
        Expire(st_.cfg.writeTimeoutSeconds);
        asio::async_write(stream_, asio::buffer(wire_),
                          [self = shared_from_this(), keep](beast::error_code ec, std::size_t) {
                              self->wire_ = std::string();
                              self->stream_.expires_never();
                              if (ec) return self->Close();
                              if (!keep) return self->Linger();
                              self->bodyUnread_ = false;
                              self->WaitForRequest();
                          });
    }

    // Answers and closes: the rest of the request cannot be trusted.
    void Refuse(const Outgoing& out) {
        st_.dispatcher.CountRefusal(out.status);
        ctx_.reset();
        Send(Serialize(out, false, http10_), false);
    }

    // Half-closes, then drains what the client is still sending for a while,
    // so that closing does not reset the connection before the answer is read.
    void Linger() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return Close();
        stream_.expires_after(kLingerTime);
        Drain();
    }

    void Drain() {
        if (drained_ >= kLingerBytes) return Close();
        // Only connections being closed need the scratch space.
        if (!scratch_) scratch_ = std::make_unique_for_overwrite<std::array<char, 16384>>();
        stream_.async_read_some(asio::buffer(*scratch_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->drained_ += n;
                                    if (ec) return self->Close();
                                    self->Drain();
                                });
    }

    void Close() {
        LeaveIdle();
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.close();
    }

    Server::State& st_;
    Shard& shard_;
    beast::tcp_stream stream_;
    asio::steady_timer idleTimer_;
    std::optional<asio::steady_timer> budgetTimer_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    std::unique_ptr<Ctx> ctx_;  // the request between its headers and its chain
    std::string wire_;          // the answer (or piece) being sent
    PieceSource pieces_;        // the rest of an answer made in pieces
    std::string ip_;
    std::optional<std::list<Drainable*>::iterator> idleAt_;  // place in the shard's idle list
    std::chrono::steady_clock::time_point budgetUntil_;
    std::size_t budgetWanted_ = 0;
    bool keepAlive_ = true;
    bool http10_ = false;
    bool bodyUnread_ = false;  // the request was answered without reading its body
    bool idle_ = false;        // waiting for the first byte of a request
    bool readingHeader_ = false;
    bool registered_ = false;
    std::size_t drained_ = 0;
    std::unique_ptr<std::array<char, 16384>> scratch_;
};

void StartSession(Server::State& st, Shard& shard, tcp::socket socket, std::string ip) {
    // Started on its own shard's thread, which alone touches it from now on.
    auto session = std::make_shared<Session>(st, shard, std::move(socket), std::move(ip));
    auto ex = session->Executor();
    asio::post(ex, [session = std::move(session)] { session->Start(); });
}

std::size_t Shard::CloseOldestIdle(std::size_t n) {
    std::size_t closed = 0;
    while (closed < n && !idle.empty()) {
        Drainable* oldest = idle.front();
        oldest->CloseIfIdle();  // leaves the list
        if (!idle.empty() && idle.front() == oldest) break;
        ++closed;
    }
    return closed;
}

}  // namespace http
