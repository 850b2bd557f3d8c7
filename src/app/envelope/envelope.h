// The response envelope {"success","message","data"} shared by every
// handler, and the two-member refusal object of the middleware.
#pragma once

#include <algorithm>
#include <atomic>
#include <string>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/json/json.h"
#include "platform/base/log.h"
#include "platform/http/http.h"

namespace envelope {

// Writes the envelope with a data member. `data` is any value the JSON
// codec can write (a record, a list, an optional: an absent one is null).
template <class T>
base::Result<void> Respond(http::Ctx& c, int status, bool success, std::string_view message, const T& data) {
    // Room for as much as this thread's last answer of the same type took,
    // so a list is not copied over and over as it grows (up to 64 KB).
    thread_local std::size_t lastSize = 0;
    std::string body;
    body.reserve(lastSize);
    body += success ? "{\"success\":true,\"message\":" : "{\"success\":false,\"message\":";
    json::WriteString(body, message);
    body += ",\"data\":";
    json::Write(body, data);
    body.push_back('}');
    lastSize = std::min<std::size_t>(body.size(), 64 * 1024);
    c.Status(status);
    c.Send(std::move(body), "application/json");
    return {};
}

// Writes the envelope with a list as its data, encoded in pieces of about
// 32 KiB: a long list (a history, the quiz list) goes out piece by piece, each
// made after the one before was written, so that the I/O thread serves other
// requests between them and the answer is never held whole. A list that
// fits one piece is answered whole.
template <class T>
base::Result<void> SuccessList(http::Ctx& c, int status, std::string_view message, std::vector<T> items) {
    static constexpr std::size_t kPieceBytes = 32 * 1024;
    struct Rest {
        std::vector<T> items;
        std::size_t next = 0;
        // Appends items up to about a piece; false once the list is closed.
        bool Encode(std::string& out) {
            for (; next < items.size() && out.size() < kPieceBytes; ++next) {
                if (next > 0) out.push_back(',');
                json::Write(out, items[next]);
            }
            if (next < items.size()) return true;
            out += "]}";
            items = {};
            return false;
        }
    };
    auto rest = std::make_shared<Rest>(Rest{std::move(items)});
    std::string first = "{\"success\":true,\"message\":";
    json::WriteString(first, message);
    first += ",\"data\":[";
    c.Status(status);
    if (!rest->Encode(first)) {
        c.Send(std::move(first), "application/json");
        return {};
    }
    c.SendPieces(
        [rest, first = std::move(first)](std::string& out) mutable {
            if (!first.empty()) {
                out = std::move(first);
                first.clear();
                return true;
            }
            return rest->Encode(out);
        },
        "application/json");
    return {};
}

// Writes the envelope without a data member.
inline base::Result<void> Respond(http::Ctx& c, int status, bool success, std::string_view message) {
    std::string body = success ? "{\"success\":true,\"message\":" : "{\"success\":false,\"message\":";
    json::WriteString(body, message);
    body.push_back('}');
    c.Status(status);
    c.Send(std::move(body), "application/json");
    return {};
}

inline base::Result<void> Success(http::Ctx& c, int status, std::string_view message) {
    return Respond(c, status, true, message);
}
template <class T>
base::Result<void> Success(http::Ctx& c, int status, std::string_view message, const T& data) {
    return Respond(c, status, true, message, data);
}
inline base::Result<void> Failure(http::Ctx& c, int status, std::string_view message) {
    return Respond(c, status, false, message);
}

// Writes the process-log line of a failed service call: "ERROR: Failed to <action>: <cause>".
inline void LogFailure(std::string_view action, const base::Error& err) {
    std::string line = "ERROR: Failed to ";
    line += action;
    line += ": ";
    line += err.message;
    base::Log(line);
}

// The answer's text when a store the server needs cannot be reached (503):
// the cause, with its hosts and ports, stays in the process log.
inline constexpr std::string_view kUnavailableMessage = "Service temporarily unavailable";

// How the process log writes a service's refusals (failures always get the
// "ERROR: Failed to <action>: <cause>" line).
enum class RefusalLog {
    Error,  // the same "ERROR: Failed to ..." line as a failure
    Info,   // "INFO: Refused to <action>: <message>"
    Off,    // no line
};
inline std::atomic<RefusalLog>& RefusalLogMode() {
    static std::atomic<RefusalLog> mode{RefusalLog::Error};  // set at start-up (LOG_REFUSALS)
    return mode;
}

// Answers a failed service call and classifies the answer, once, by the
// error's code. A refusal (not found, refused, conflict) answers `status`
// with `message`. A store that cannot be reached answers 503 with
// kUnavailableMessage. Any other failure answers `status` with `message`.
// The process log gets the line of the failure, or of the refusal as
// RefusalLogMode says.
inline base::Result<void> ServiceFailure(http::Ctx& c, std::string_view action, const base::Error& err, int status,
                                         std::string_view message) {
    const bool refused = err.IsRefusal();
    c.SetOutcome(refused ? http::Outcome::Refused : http::Outcome::Failed);
    if (!refused || RefusalLogMode() == RefusalLog::Error) {
        LogFailure(action, err);
    } else if (RefusalLogMode() == RefusalLog::Info) {
        base::Log("INFO: Refused to " + std::string(action) + ": " + err.message);
    }
    if (err.Class() == base::Code::Unavailable) return Failure(c, 503, kUnavailableMessage);
    return Failure(c, status, message);
}

// The same for an operation that answers with the error's own text: a
// refusal's text, or that of a failure no store reported. A store's failure
// answers "Failed to <action>" instead, so that no driver text reaches the
// client.
inline base::Result<void> ServiceFailure(http::Ctx& c, std::string_view action, const base::Error& err, int status) {
    if (err.Class() != base::Code::Internal) return ServiceFailure(c, action, err, status, err.message);
    std::string fixed = "Failed to " + std::string(action);
    return ServiceFailure(c, action, err, status, fixed);
}

// The middleware's refusal: exactly {"message": ..., "success": false}.
inline base::Result<void> Refuse(http::Ctx& c, int status, std::string_view message) {
    std::string body = "{\"message\":";
    json::WriteString(body, message);
    body += ",\"success\":false}";
    c.Status(status);
    c.Send(std::move(body), "application/json");
    return {};
}

}  // namespace envelope
