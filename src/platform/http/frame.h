// Private parts of the HTTP frame shared by the dispatcher, the socket
// server and the bundled middleware.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"

namespace http {

// The understood methods, in the order the Allow header lists them.
inline constexpr std::array<std::string_view, 9> kMethods = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                             "CONNECT", "OPTIONS", "TRACE", "PATCH"};
// Index into kMethods, or -1 for a method outside the list (exact spelling).
int MethodIndex(std::string_view method);

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// The application's error handler: the error's status if it carries one,
// else 500; the error's text as a plain-text body.
void HandleError(Ctx& c, const base::Error& err);

// Go's html.EscapeString: & < > ' " as entities.
std::string EscapeHTML(std::string_view s);

// ASCII letter-case-insensitive equality.
inline bool EqualFold(std::string_view a, std::string_view b) { return base::EqualFoldAscii(a, b); }

inline char LowerASCII(char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; }

// Trailing slashes removed; "" and "/" give "/".
std::string_view StripTrailingSlashes(std::string_view p);
// `a` and `b` joined with exactly one "/" between them.
std::string JoinPath(std::string_view a, std::string_view b);
// The path and the query of a request target. Absolute form
// ("http://host/path"): only the path counts.
void SplitTarget(std::string_view target, std::string& path, std::string& query);

// A finished answer, ready to serialise.
struct Outgoing {
    int status = 200;
    std::vector<Header> headers;  // Date, Content-Type, Content-Length included (not for pieces)
    std::string body;             // empty for HEAD and for statuses without a body
    // Set instead of `body` for an answer produced in pieces: written with
    // the chunked transfer coding, one piece at a time.
    PieceSource pieces;
};

// A frame answer given without running any chain (400, 413, 431, ...).
Outgoing PlainAnswer(int status, std::string_view text);

// The IMF-fixdate for the current second, e.g. "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HTTPDate();

// The wrappers NonBlocking, Suspending and HeaderCheck put around a
// handler; the dispatcher recognises them at registration.
struct NonBlockingHandler {
    Handler fn;
    Result<void> operator()(Ctx& c) const { return fn(c); }
};
struct SuspendingHandler {
    Handler fn;
    Result<void> operator()(Ctx& c) const { return fn(c); }
};
struct HeaderCheckHandler {
    Handler fn;
    Result<void> operator()(Ctx& c) const { return fn(c); }
};
inline bool IsHeaderCheck(const Handler& h) { return h.target<HeaderCheckHandler>() != nullptr; }
inline bool IsNonBlocking(const Handler& h) { return h.target<NonBlockingHandler>() != nullptr || IsHeaderCheck(h); }
inline bool IsSuspending(const Handler& h) { return h.target<SuspendingHandler>() != nullptr; }

// A route pattern split into segments.
struct Pattern {
    enum class Kind { Literal, Param, Wildcard };
    struct Segment {
        Kind kind;
        std::string text;  // literal text (lower case) or parameter name
    };
    std::vector<Segment> segments;

    static Pattern Parse(std::string_view path);
    // Whether a normalised path matches. With `params`, a match also stores
    // the parameter values there, taken from `original`: the same path
    // before lower-casing (trailing slashes removed).
    bool Match(std::string_view norm, std::string_view original = {},
               std::vector<std::pair<std::string, std::string>>* params = nullptr) const;
};

}  // namespace http
