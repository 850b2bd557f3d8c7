// Errors as values: a message, an optional kind tag, a code saying which way
// the failure answers, an optional HTTP status (frame errors only) and an
// optional cause that stays inspectable through every wrapping. TRY and
// TRY_ASSIGN return a failed result early.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// Which way a failure answers. A refusal (NotFound, Refused, Conflict) is the
// request's own: it cannot be done as asked. A failure (Unavailable,
// Internal, or no code at all) is the server's: it could not do its work.
enum class Code : unsigned char {
    Unset = 0,    // none of its own: the cause's code applies (a failure when none has one)
    NotFound,     // the record the request names does not exist
    Refused,      // the rules or the input forbid it (not enough stars, cooldown, bad input)
    Conflict,     // it clashes with the current state (already used, already exists)
    Unavailable,  // a store the server needs cannot be reached now; worth a retry later
    Internal,     // the store or the server itself failed (a query error, a bug)
};

// The code's name: "not_found", "refused", "conflict", "unavailable", "internal", or "" for Unset.
inline std::string_view CodeName(Code c);

struct Error {
    std::string message;                 // the full text, cause included
    std::string kind;                    // machine tag, e.g. "no_rows"; empty for plain errors
    int status = 0;                      // HTTP status carried by frame errors; 0 otherwise
    std::shared_ptr<const Error> cause;  // the wrapped error, if any
    Code code = Code::Unset;             // which way it answers; Unset: as its cause

    const std::string& what() const { return message; }

    // True when this error or any error it wraps carries `k`.
    bool is(std::string_view k) const {
        for (const Error* e = this; e != nullptr; e = e->cause.get())
            if (e->kind == k) return true;
        return false;
    }

    // The first code set along the chain, from this error to its innermost cause.
    Code Class() const {
        for (const Error* e = this; e != nullptr; e = e->cause.get())
            if (e->code != Code::Unset) return e->code;
        return Code::Unset;
    }
    // True for the request's own refusals, false for the server's failures.
    bool IsRefusal() const {
        Code c = Class();
        return c == Code::NotFound || c == Code::Refused || c == Code::Conflict;
    }
};

// A plain error with exactly `msg` as its text.
inline Error New(std::string msg) { return Error{std::move(msg), {}, 0, nullptr}; }

// A plain error with a kind tag, so callers can recognise it through wrapping.
inline Error Kind(std::string kind, std::string msg) { return Error{std::move(msg), std::move(kind), 0, nullptr}; }
// The same with a code.
inline Error Kind(std::string kind, std::string msg, Code code) {
    return Error{std::move(msg), std::move(kind), 0, nullptr, code};
}

// `e` with `code` as its own code.
inline Error WithCode(Error e, Code code) {
    e.code = code;
    return e;
}

// Errors with exactly `msg` as their text and the code their name says.
inline Error NotFound(std::string msg) { return WithCode(New(std::move(msg)), Code::NotFound); }
inline Error Refused(std::string msg) { return WithCode(New(std::move(msg)), Code::Refused); }
inline Error Conflict(std::string msg) { return WithCode(New(std::move(msg)), Code::Conflict); }
inline Error Unavailable(std::string msg) { return WithCode(New(std::move(msg)), Code::Unavailable); }
inline Error Internal(std::string msg) { return WithCode(New(std::move(msg)), Code::Internal); }

// `prefix + ": " + cause.message`, with the cause kept inspectable (its kind
// and its code stay visible through the wrapper).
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

// The driver's no-rows error and its tag; it answers as a missing record.
inline constexpr std::string_view kNoRows = "no_rows";
inline Error NoRows() { return WithCode(Kind(std::string(kNoRows), "no rows in result set"), Code::NotFound); }
inline bool IsNoRows(const Error& e) { return e.is(kNoRows); }

inline std::string_view CodeName(Code c) {
    switch (c) {
        case Code::NotFound: return "not_found";
        case Code::Refused: return "refused";
        case Code::Conflict: return "conflict";
        case Code::Unavailable: return "unavailable";
        case Code::Internal: return "internal";
        case Code::Unset: break;
    }
    return "";
}

// What TRY and TRY_ASSIGN return: the error as it is, or wrapped under a prefix.
inline Error Propagate(Error e) { return e; }
inline Error Propagate(Error e, std::string_view prefix) { return Wrap(prefix, std::move(e)); }

}  // namespace base

#define TQ_TRY_CONCAT2(a, b) a##b
#define TQ_TRY_CONCAT(a, b) TQ_TRY_CONCAT2(a, b)

// TRY(expr) or TRY(expr, "prefix"): when the result `expr` failed, returns its
// error from the enclosing function (which returns a base::Result of any
// type), wrapped under the prefix when one is given.
#define TRY(expr, ...)                                                                                       \
    do {                                                                                                     \
        if (auto&& tq_try_r_ = (expr); !tq_try_r_)                                                           \
            return ::base::Fail(::base::Propagate(std::move(tq_try_r_.error()) __VA_OPT__(, ) __VA_ARGS__)); \
    } while (0)

// TRY_ASSIGN(lhs, expr) or TRY_ASSIGN(lhs, expr, "prefix"): as TRY, and on
// success moves the result's value into `lhs` (a declaration such as
// `auto quiz` or an existing variable).
#define TRY_ASSIGN(lhs, expr, ...) \
    TQ_TRY_ASSIGN_IMPL(TQ_TRY_CONCAT(tq_try_, __COUNTER__), lhs, expr __VA_OPT__(, ) __VA_ARGS__)
#define TQ_TRY_ASSIGN_IMPL(tmp, lhs, expr, ...)                                                          \
    auto tmp = (expr);                                                                                   \
    if (!tmp) return ::base::Fail(::base::Propagate(std::move(tmp.error()) __VA_OPT__(, ) __VA_ARGS__)); \
    lhs = std::move(*tmp)
