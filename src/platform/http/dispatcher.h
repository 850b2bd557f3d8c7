// The dispatcher: the per-method lists of middleware and routes, the route
// resolution done once per request, the header phase, and the walk.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/frame.h"
#include "platform/http/route_metrics.h"

namespace http {

class Dispatcher {
public:
    struct Entry {
        bool route = false;
        std::string prefix;  // prefix middleware: the normalised prefix
        Pattern pattern;     // route
        std::vector<Handler> chain;
        bool nonBlocking = false;   // every handler of the chain is marked NonBlocking
        bool suspending = false;    // every handler of the chain is marked NonBlocking or Suspending
        std::size_t bodyLimit = 0;  // route: its own body limit; 0 for the application's
        int routeId = 0;            // route: its pattern's number for the metrics
    };
    struct Step {
        std::size_t entry;
        std::size_t index;         // position in the entry's chain
        bool headerCheck = false;  // the handler is marked HeaderCheck
    };
    struct MethodList {
        std::vector<Entry> entries;
        std::vector<Step> steps;  // every handler of every entry, flattened in order
    };

    void AddMiddleware(std::string_view prefix, Handler h);
    void AddRoute(int method, std::string_view path, std::vector<Handler> chain, std::size_t bodyLimit = 0);

    // The largest body any request may carry.
    std::size_t MaxBodyLimit(const Config& cfg) const { return std::max(cfg.bodyLimit, maxRouteBodyLimit_); }

    // Fills a request's line, headers and address into `c` and resolves its
    // route (the one pattern match of the request).
    void Prepare(Ctx& c, std::string method, std::string_view target, std::vector<Header> headers, std::string ip,
                 const Config& cfg) const;
    // Runs the header checks the walk reaches, in order, before the body is
    // read; false when one stopped the request (its answer then comes from
    // Serve, without the body).
    bool HeaderPhase(Ctx& c) const;
    // Answers a prepared request: body limit, the walk, the error handler.
    // Without `pieces`, an answer made in pieces is joined into one body.
    Outgoing Serve(Ctx& c, bool pieces) const;

    // Whether answering this request can block: false when the frame alone
    // answers it or when every entry its walk may reach is marked NonBlocking.
    bool MayBlock(std::string_view method, std::string_view target, std::size_t bodySize, const Config& cfg) const;

    // Counts an answer the connection gave without running a chain.
    void CountRefusal(int status) const { metrics_.CountRefusal(status); }
    void WriteMetrics(metrics::Writer& w) const { metrics_.Write(w); }

    // Used by Ctx::Next.
    Result<void> Next(Ctx& c) const;

private:
    bool RouteMatches(int method, std::string_view norm) const;
    void Resolve(Ctx& c, const Config& cfg) const;
    // Whether the walk enters the entry of step `pos` (at its first handler).
    bool Enters(const Ctx& c, const MethodList& list, std::size_t pos) const;

    std::array<MethodList, kMethods.size()> lists_;
    std::size_t maxRouteBodyLimit_ = 0;
    RouteMetrics metrics_;
};

}  // namespace http
