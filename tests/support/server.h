// The real server binary as a child process on its own port, over the
// databases and Redis a test hands it, and timed calls to it.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/process.h"

namespace testsupport {

inline constexpr const char* kServerBotToken = "4242:fault-tests-bot-token";

// The server binary on its own port.
class Server {
public:
    // `extra`: further variables (settings) for the process; they override
    // the defaults.
    Server(std::string databaseURL, std::string redisURL, Env extra = {});

    // Starts the process and waits until it answers HTTP; false (with the
    // reason in the test output) when it does not within 60 s.
    [[nodiscard]] bool Start();
    void Kill();
    bool Running();
    void Signal(int sig);
    // Waits for the process to end, killing it after `limit`; its exit
    // status, or -1 when it was killed or died of a signal.
    int Wait(std::chrono::milliseconds limit);
    // The process log's messages without their date and time prefix.
    std::vector<std::string> LogMessages() const;
    unsigned short port() const { return port_; }
    // The process id while it runs, else -1 (to read its /proc entries).
    int Pid() const { return proc_ ? static_cast<int>(proc_->pid()) : -1; }
    // The address to reach it at: HOST when that names one, else 127.0.0.1.
    std::string host() const;
    std::string Stdout() const;
    std::string Stderr() const;

private:
    unsigned short port_;
    std::string db_, redis_;
    Env extra_;
    std::optional<ServerProcess> proc_;
};

// One answer: status 0 when none came (time-out or broken connection).
struct Answer {
    int status = 0;
    std::string body;
    double millis = 0;
    std::string Message() const;
    boost::json::value Data() const;
};

// A request as the user `user` (0: without init data) signed for the
// server, asking to close the connection afterwards.
std::string BuildCall(const std::string& method, const std::string& path, std::int64_t user,
                      const std::string& body = {});
// Sends a prepared request on an open connection and reads the answer.
Answer Exchange(HttpClient& c, const std::string& raw, int timeoutMs);
// One request as `user` (0: without init data) on a fresh connection.
Answer Call(unsigned short port, const std::string& method, const std::string& path, std::int64_t user,
            const std::string& body = {}, int timeoutMs = 30000);
std::string Describe(const Answer& a);

}  // namespace testsupport
