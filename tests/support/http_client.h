// A small raw-socket HTTP/1.1 client for tests: sends exactly the bytes it
// is given, reads responses one at a time (keep-alive aware), and can tell
// when the server closed the connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // First value of a header, letter case ignored; "" when missing.
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
    // Every value of a header, in order.
    std::vector<std::string> Headers(std::string_view name) const;
};

// Builds a request: request line, Host, the given headers, Content-Length
// when a body is given (or when `method` usually carries one), then the body.
std::string BuildRequest(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         std::string_view body = {}, bool close = false);

class HttpClient {
public:
    // Connects to host:port (an IPv4 or IPv6 literal); check Connected().
    explicit HttpClient(unsigned short port, std::string host = "127.0.0.1");
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    HttpClient(HttpClient&& o) noexcept;

    bool Connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Sends all bytes; false when the connection broke.
    bool Send(std::string_view raw);
    // Reads one response (interim 1xx answers are skipped). `head` marks the
    // answer to a HEAD request (no body follows whatever Content-Length says).
    // nullopt on time-out, close before a whole response, or garbage.
    std::optional<HttpResponse> Read(bool head = false, int timeoutMs = 5000);
    // Send + Read.
    std::optional<HttpResponse> RoundTrip(std::string_view raw, bool head = false, int timeoutMs = 5000);
    // True when the peer closes (EOF or reset) within the time; bytes that
    // arrive meanwhile are kept for Read.
    bool WaitClosed(int timeoutMs);
    void Close();

private:
    // Reads more bytes into buf_; false on EOF/error/time-out.
    bool Fill(int timeoutMs);
    int fd_ = -1;
    std::string buf_;
    bool eof_ = false;
};

// One request on a fresh connection.
std::optional<HttpResponse> Fetch(unsigned short port, std::string_view raw, bool head = false);

}  // namespace testsupport
