// The socket side of the frame: a Beast/Asio HTTP/1.1 server whose I/O
// threads read and write and run only chains marked NonBlocking, while every
// other request's chain runs on a separate worker pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/http/dispatcher.h"
#include "platform/http/http.h"

namespace http {

class Server {
public:
    Server(const Dispatcher& dispatcher, const Config& cfg);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the listener and starts the I/O and worker threads; returns the bound port.
    Result<unsigned short> Start(std::string_view addr);
    // Starts the I/O and worker threads without a listener (for Inject).
    void StartThreads();
    // Runs one request on the next I/O thread as if a connection there had
    // read it (same placement, same threads), without a socket; done gets
    // the answer on the thread that produced it.
    void Inject(TestRequest in, std::function<void(Outgoing&&)> done);
    // Blocks until Stop is called from another thread (or forever).
    void Wait();
    // Begins a graceful stop: the listener closes at once, idle connections
    // are closed, requests already received are served to the end and
    // answered with "Connection: close". Safe from any thread.
    void Shutdown();
    // From now on every answer closes its connection; the listener still accepts.
    void LameDuck();
    // After Shutdown: waits until every connection has closed, up to
    // `until`; false when some are still open then.
    bool WaitClosed(std::chrono::steady_clock::time_point until);
    std::size_t Connections() const;
    void Stop();
    // The body budget and the connection caps.
    void WriteMetrics(metrics::Writer& w) const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

struct App::Impl {
    Dispatcher dispatcher;
    std::unique_ptr<Server> server;
    std::mutex localMu;             // guards the making of `local`
    std::unique_ptr<Server> local;  // threads without a listener, for App::Dispatch
    std::vector<App::RouteInfo> routes;  // registration order
};

}  // namespace http
