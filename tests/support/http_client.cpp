#include "support/http_client.h"

#include "platform/json/json.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace testsupport {

namespace {

bool EqualFold(std::string_view a, std::string_view b) { return base::EqualFoldAscii(a, b); }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

using Clock = std::chrono::steady_clock;

int Remaining(Clock::time_point deadline) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped to 0 because poll treats a negative time-out as waiting forever.
    return ms < 0 ? 0 : static_cast<int>(ms);
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (EqualFold(k, name)) return v;
    return {};
}

bool HttpResponse::HasHeader(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (EqualFold(k, name)) return true;
    return false;
}

std::vector<std::string> HttpResponse::Headers(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
        if (EqualFold(k, name)) out.push_back(v);
    return out;
}

std::string BuildRequest(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                         bool close) {
    std::string r;
    r.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: localhost\r\n");
    for (const auto& [k, v] : headers) r.append(k).append(": ").append(v).append("\r\n");
    // A POST, PUT or PATCH without a body still states "Content-Length: 0", so the server knows
    // that none follows. A header of the same name passed in `headers` is not replaced but sent as
    // well.
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
        r.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    if (close) r.append("Connection: close\r\n");
    r.append("\r\n");
    r.append(body);
    return r;
}

HttpClient::HttpClient(unsigned short port, std::string host) {
    // An IPv6 literal when the host has a colon.
    bool v6 = host.find(':') != std::string::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // On this and the other failures fd_ keeps its initial -1, which is what Connected() tests.
    if (fd < 0) return;
    sockaddr_in addr{};
    sockaddr_in6 addr6{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr6.sin6_family = AF_INET6;
    addr6.sin6_port = htons(port);
    // inet_pton accepts only numeric addresses, so a host name such as "localhost" ends here as
    // not connected.
    bool ok = v6 ? ::inet_pton(AF_INET6, host.c_str(), &addr6.sin6_addr) == 1 &&
                       ::connect(fd, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6) == 0
                 : ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1 &&
                       ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!ok) {
        ::close(fd);
        return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // TCP_NODELAY, set just before, makes small writes leave at once; a test that sends a request
    // in pieces would otherwise have them held back and merged by the kernel.
    fd_ = fd;
}

HttpClient::~HttpClient() { Close(); }

// The source gives up its descriptor, since its destructor would otherwise close the connection
// now owned here.
HttpClient::HttpClient(HttpClient&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)), eof_(o.eof_) { o.fd_ = -1; }

// May be called repeatedly. buf_ stays, so a response that has already arrived in full can still
// be read.
void HttpClient::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool HttpClient::Send(std::string_view raw) {
    if (fd_ < 0) return false;
    while (!raw.empty()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a broken
        // connection into an error return; without it SIGPIPE would end the test process.
        ssize_t n = ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        raw.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool HttpClient::Fill(int timeoutMs) {
    if (fd_ < 0 || eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, timeoutMs);
    // A time-out leaves eof_ unset, which lets Read tell a slow peer from a closed connection.
    if (r <= 0) return false;
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    // A receive error such as a reset counts as the end of the stream, just like an orderly close.
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
}

std::optional<HttpResponse> HttpClient::Read(bool head, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::size_t end;
        // Bytes left from an earlier read are searched first, so a second pipelined response may
        // need no socket read at all.
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!Fill(Remaining(deadline))) return std::nullopt;

        HttpResponse res;
        std::string_view head_text(buf_.data(), end);
        auto lineEnd = head_text.find("\r\n");
        std::string_view statusLine = head_text.substr(0, lineEnd);
        // For "HTTP/1.1 200 OK" the spaces are at 8 and 12 and the code is "200". Without a reason
        // phrase there is no second space and the rest of the line is taken.
        auto sp1 = statusLine.find(' ');
        if (sp1 == std::string_view::npos) return std::nullopt;
        auto sp2 = statusLine.find(' ', sp1 + 1);
        std::string code(statusLine.substr(sp1 + 1,
                                           sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp1 - 1));
        try {
            res.status = std::stoi(code);
        } catch (...) {
            return std::nullopt;
        }
        std::string_view rest = lineEnd == std::string_view::npos ? std::string_view{} : head_text.substr(lineEnd + 2);
        while (!rest.empty()) {
            auto e = rest.find("\r\n");
            std::string_view line = rest.substr(0, e);
            rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
            auto colon = line.find(':');
            if (colon == std::string_view::npos) return std::nullopt;
            res.headers.emplace_back(std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
        }
        // Status and headers are copies by now, which matters because the Fill calls below may
        // reallocate buf_ and invalidate the views into it. The final response is erased only once
        // complete, so a Read that timed out in its body can be repeated.
        std::size_t bodyStart = end + 4;

        if (res.status / 100 == 1) {  // interim answer
            buf_.erase(0, bodyStart);
            continue;
        }
        // These answers end at the blank line even when they carry a Content-Length; waiting for
        // that many bytes would time out or swallow the next response.
        bool noBody = head || res.status == 204 || res.status == 304;
        if (noBody) {
            buf_.erase(0, bodyStart);
            return res;
        }
        if (res.HasHeader("Content-Length")) {
            std::size_t len = 0;
            try {
                len = std::stoul(res.Header("Content-Length"));
            } catch (...) {
                return std::nullopt;
            }
            while (buf_.size() < bodyStart + len)
                if (!Fill(Remaining(deadline))) return std::nullopt;
            res.body = buf_.substr(bodyStart, len);
            buf_.erase(0, bodyStart + len);
            return res;
        }
        if (EqualFold(res.Header("Transfer-Encoding"), "chunked")) {
            std::size_t pos = bodyStart;
            for (;;) {
                std::size_t le;
                while ((le = buf_.find("\r\n", pos)) == std::string::npos)
                    if (!Fill(Remaining(deadline))) return std::nullopt;
                // Chunk sizes are hexadecimal. For "5\r\nhello\r\n0\r\n\r\n", counted from
                // bodyStart, the data starts at 3 and the next size line at 10; the zero chunk
                // then moves pos to 15, past the closing blank line.
                std::size_t size = std::stoul(buf_.substr(pos, le - pos), nullptr, 16);
                pos = le + 2;
                while (buf_.size() < pos + size + 2)
                    if (!Fill(Remaining(deadline))) return std::nullopt;
                res.body.append(buf_, pos, size);
                pos += size + 2;
                if (size == 0) break;
            }
            buf_.erase(0, pos);
            return res;
        }
        // Body until the connection closes.
        while (Fill(Remaining(deadline))) {
        }
        // With neither a length nor chunks only the close marks the end of the body, so running
        // out of time means it may be incomplete.
        if (!eof_) return std::nullopt;
        res.body = buf_.substr(bodyStart);
        buf_.clear();
        return res;
    }
}

std::optional<HttpResponse> HttpClient::RoundTrip(std::string_view raw, bool head, int timeoutMs) {
    if (!Send(raw)) return std::nullopt;
    return Read(head, timeoutMs);
}

bool HttpClient::WaitClosed(int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!eof_) {
        // A connection closed on this side, or never made, also counts as closed.
        if (fd_ < 0) return true;
        int left = Remaining(deadline);
        if (left == 0) return false;
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, left);
        if (r == 0) return false;
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        char tmp[4096];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        // Any failed receive counts as closed, so a reset satisfies the wait as well as an orderly
        // end.
        if (n <= 0) eof_ = true;
        else buf_.append(tmp, static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<HttpResponse> Fetch(unsigned short port, std::string_view raw, bool head) {
    HttpClient c(port);
    if (!c.Connected()) return std::nullopt;
    return c.RoundTrip(raw, head);
}

}  // namespace testsupport
