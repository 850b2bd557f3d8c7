// The frame's bundled middleware: the request logger (one line per request
// on standard output) and the CORS layer.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace http {

// Logs "${time} | ${status} | ${latency} | ${ip} | ${method} | ${path} | ${error}\n"
// after the rest of the chain has run. An error result of the chain is
// answered by the error handler first, so the logged status is final. An
// answer classified as a refusal or a failure (Ctx::SetOutcome) ends in one
// more field, " | refused" or " | failed".
Handler NewRequestLogger();

// Writes out every request-log line still buffered (after a write in
// progress) and drops later ones. For the end of the process.
void CloseRequestLog();

// Answers with the registry's exposition (Prometheus text format 0.0.4).
Handler MetricsHandler(const metrics::Registry& registry);

// Cross-origin headers for any origin; answers preflights itself with 204.
Handler NewCORS();

// ---- request log formatting (pure; exposed for tests)

// A duration as Go prints it: "0s", "850ns", "1.5µs", "1.234567ms", "12.5s", "1m2s", "2h0m0s".
std::string FormatLatency(std::chrono::nanoseconds d);

struct LogFields {
    std::string_view time;  // "HH:MM:SS"
    int status = 200;
    std::chrono::nanoseconds latency{0};
    std::string_view ip;
    std::string_view method;
    std::string_view path;
    std::string_view error;    // "-" when the chain had no error
    std::string_view outcome;  // "refused" or "failed" when the answer was classified so; else empty
};
// One request-log line, ending in "\n". With colours, the status and the
// method are wrapped in terminal colour codes.
std::string FormatLogLine(const LogFields& f, bool colors);

// Whether the request log should be coloured: standard output is a
// terminal, TERM is not "dumb" and NO_COLOR is not "1".
bool LogColorsEnabled();

}  // namespace http
