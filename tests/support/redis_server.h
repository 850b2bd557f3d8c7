// A throwaway redis-server for tests that need to configure, stop or restart
// the server: started on a free local port, killed in the destructor.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/net.h"

namespace redistest {

inline int FreePort() { return testsupport::FreePort(); }
inline bool CanConnect(int port) { return testsupport::CanConnect(static_cast<unsigned short>(port)); }

class Server {
public:
    // `args` follow the fixed ones; `listenPort` is the port readiness is checked on.
    Server(int listenPort, std::vector<std::string> args) : port_(listenPort), args_(std::move(args)) {}
    ~Server() { Kill(); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const { return port_; }

    // Starts the server and waits (up to 10 s) until it accepts connections.
    bool Start() {
        std::vector<std::string> argv{"/usr/bin/redis-server", "--bind", "127.0.0.1", "--save", "",
                                      "--appendonly", "no", "--dir", "/tmp"};
        argv.insert(argv.end(), args_.begin(), args_.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::vector<char*> cargs;
            for (auto& s : argv) cargs.push_back(s.data());
            cargs.push_back(nullptr);
            ::execv(cargs[0], cargs.data());
            ::_exit(127);
        }
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            if (CanConnect(port_)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Kill();
        return false;
    }

    void Kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    int port_;
    std::vector<std::string> args_;
    pid_t pid_ = -1;
};

}  // namespace redistest
