// Raw bytes sent over a loopback connection to the real Beast server
// (App::Start) serving the route layout of the server, with small header
// and body limits so that the 431 and 413 refusals are reachable. Each
// input is written on a fresh connection, the sending side is then shut
// down, and everything the server answers is read until it closes.
// Checked: the server closes the connection within a bound (no hang), and
// what it wrote is a sequence of well-formed HTTP/1.1 responses, each with
// a status line, a header block and (unless the status has no body) a
// Content-Length that frames the next response.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_app.h"
#include "fuzz_check.h"
#include "platform/http/http.h"

namespace {

constexpr int kReadBoundMs = 10'000;

// The server lives for the whole run.
http::App* theApp = nullptr;

unsigned short ThePort() {
    static unsigned short port = [] {
        http::Config cfg;
        cfg.headerLimit = 1024;
        cfg.bodyLimit = 256;
        cfg.ioThreads = 1;
        cfg.workerThreads = 2;
        theApp = new http::App(cfg);
        fuzzapp::Build(*theApp);
        auto p = theApp->Start("127.0.0.1:0");
        if (!p) {
            std::fprintf(stderr, "start: %s\n", p.error().message.c_str());
            std::abort();
        }
        return *p;
    }();
    return port;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::size_t ContentLength(std::string_view head, bool& found) {
    found = false;
    std::size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
        pos += 2;
        std::string_view line = head.substr(pos, head.find("\r\n", pos) - pos);
        if (line.size() > 15 && http::NormalizePath(line.substr(0, 15)) == "content-length:") {
            std::string_view v = line.substr(15);
            while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
            std::size_t n = 0;
            for (char c : v) {
                FUZZ_CHECK(IsDigit(c));
                n = n * 10 + static_cast<std::size_t>(c - '0');
            }
            found = true;
            return n;
        }
    }
    return 0;
}

// Walks the answers: each one starts with "HTTP/1.1 NNN ", its header
// block ends with an empty line, and its Content-Length frames its body,
// after which the next answer or the end follows. An answer to HEAD has
// the length but no body, so both readings are tried.
bool WellFormed(std::string_view out) {
    if (out.empty()) return true;
    if (out.size() < 13 || out.substr(0, 9) != "HTTP/1.1 " || !IsDigit(out[9]) || !IsDigit(out[10]) ||
        !IsDigit(out[11]) || out[12] != ' ')
        return false;
    int status = (out[9] - '0') * 100 + (out[10] - '0') * 10 + (out[11] - '0');
    std::size_t end = out.find("\r\n\r\n");
    if (end == std::string_view::npos) return false;
    bool found = false;
    std::size_t len = ContentLength(out.substr(0, end + 2), found);
    std::string_view rest = out.substr(end + 4);
    if (status / 100 == 1 || status == 204 || status == 304) return (!found || len == 0) && WellFormed(rest);
    if (!found) return false;
    if (rest.size() >= len && WellFormed(rest.substr(len))) return true;
    return len > 0 && WellFormed(rest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    unsigned short port = ThePort();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);

    std::size_t sent = 0;
    while (sent < size) {
        ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the server refused and closed early
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);

    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadBoundMs);
    char buf[16384];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            std::fprintf(stderr, "server did not close within %d ms\n", kReadBoundMs);
            FUZZ_CHECK(false);
        }
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // closed (or reset)
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!WellFormed(out)) {
        std::fprintf(stderr, "malformed answer stream:\n%s\n", out.c_str());
        FUZZ_CHECK(false);
    }
    return 0;
}
