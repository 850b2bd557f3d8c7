// Errors as values: a message, an optional kind tag, an optional HTTP status
// (frame errors only) and an optional cause that stays inspectable through
// every wrapping.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace core {

struct Error {
    std::string message;                 // the full text, cause included
    std::string kind;                    // machine tag, e.g. "no_rows"; empty for plain errors
    int status = 0;                      // HTTP status carried by frame errors; 0 otherwise
    std::shared_ptr<const Error> cause;  // the wrapped error, if any

    const std::string& what() const { return message; }

    // True when this error or any error it wraps carries `k`.
    bool is(std::string_view k) const {
        for (const Error* e = this; e != nullptr; e = e->cause.get())
            if (e->kind == k) return true;
        return false;
    }
};

// A plain error with exactly `msg` as its text.
inline Error New(std::string msg) { return Error{std::move(msg), {}, 0, nullptr}; }

// A plain error with a kind tag, so callers can recognise it through wrapping.
inline Error Kind(std::string kind, std::string msg) { return Error{std::move(msg), std::move(kind), 0, nullptr}; }

// `prefix + ": " + cause.message`, with the cause kept inspectable.
inline Error Wrap(std::string_view prefix, Error cause) {
    Error e;
    e.message = std::string(prefix) + ": " + cause.message;
    e.cause = std::make_shared<const Error>(std::move(cause));
    return e;
}

// `e` with its message and every wrapped cause's message passed through
// `mask` (for secrets that must not reach a log or an answer).
template <class F>
Error MapMessages(const Error& e, F&& mask) {
    Error out = e;
    out.message = mask(e.message);
    if (e.cause) out.cause = std::make_shared<const Error>(MapMessages(*e.cause, mask));
    return out;
}

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string msg) { return std::unexpected<Error>(New(std::move(msg))); }

// The driver's no-rows error and its tag.
inline constexpr std::string_view kNoRows = "no_rows";
inline Error NoRows() { return Kind(std::string(kNoRows), "no rows in result set"); }
inline bool IsNoRows(const Error& e) { return e.is(kNoRows); }

}  // namespace core
