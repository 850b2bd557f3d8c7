// JSON codec driven by per-record field tables.
//
// A record declares its fields once:
//
//   struct Option {
//       std::int64_t ID = 0;
//       std::string Text;
//       bool IsCorrect = false;
//       static constexpr auto kFields = std::tuple{
//           json::F("id", &Option::ID), json::F("text", &Option::Text),
//           json::F("is_correct", &Option::IsCorrect)};
//   };
//
// and that table drives encoding (members in table order), decoding (keys
// matched exact-first, then ignoring ASCII letter case; unknown keys
// ignored; later duplicates win) and the database row mapping.
//
// Member types understood: std::int64_t, int, bool, std::string, Time, Raw,
// std::optional<T> (absent = left out of the JSON object / SQL NULL),
// List<T> = std::optional<std::vector<T>> (absent = null, empty = []), and
// nested records.
#pragma once

#include <boost/json.hpp>

#include <charconv>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/fields/fields.h"
#include "platform/base/time.h"

namespace json {

// Time values and field tables come from their own units; the codec uses
// them by their short names.
using base::Time;
using fields::F;
using fields::Field;
using fields::ForEachField;
using fields::is_optional;
using fields::is_optional_scalar;
using fields::is_vector;
using fields::kNone;
using fields::kOmitEmpty;
using fields::List;
using fields::Record;

// Pre-encoded JSON text, written as is. Empty text is written as null.
struct Raw {
    std::string text;
};

// ---------------------------------------------------------------- encoding

// Writes `s` as a JSON string: "<", ">", "&", U+2028 and U+2029 escaped,
// invalid UTF-8 written as \ufffd, other non-ASCII characters as themselves.
void WriteString(std::string& out, std::string_view s);

inline void Write(std::string& out, bool v) { out += v ? "true" : "false"; }
inline void Write(std::string& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}
inline void Write(std::string& out, int v) { Write(out, static_cast<std::int64_t>(v)); }
inline void Write(std::string& out, const std::string& v) { WriteString(out, v); }
inline void Write(std::string& out, std::string_view v) { WriteString(out, v); }
inline void Write(std::string& out, const char* v) { WriteString(out, v); }
inline void Write(std::string& out, const Time& t) {
    out.push_back('"');
    AppendTime(out, t);
    out.push_back('"');
}
inline void Write(std::string& out, const Raw& r) { out += r.text.empty() ? std::string_view("null") : r.text; }
// Writes a boost::json value (texts escaped by the rules above, object members in stored order).
void Write(std::string& out, const boost::json::value& v);

template <class T>
void Write(std::string& out, const std::optional<T>& v);
template <class T>
void Write(std::string& out, const std::vector<T>& v);
template <Record T>
void Write(std::string& out, const T& rec);

template <class T>
void Write(std::string& out, const std::optional<T>& v) {
    if (!v) {
        out += "null";
        return;
    }
    Write(out, *v);
}

template <class T>
void Write(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        Write(out, e);
    }
    out.push_back(']');
}

template <class M>
bool IsEmptyMember(const M& m) {
    if constexpr (is_optional<M>::value) {
        if (!m) return true;
        if constexpr (is_vector<typename M::value_type>::value) return m->empty();
        return false;
    } else if constexpr (std::is_same_v<M, std::string>) {
        return m.empty();
    } else if constexpr (std::is_same_v<M, bool>) {
        return !m;
    } else if constexpr (std::is_arithmetic_v<M>) {
        return m == 0;
    } else if constexpr (is_vector<M>::value) {
        return m.empty();
    } else {
        return false;
    }
}

// For each field of T, in table order, the text written before its value:
// ',', the key as a JSON string, ':'. Built once per type.
template <Record T>
const auto& MemberPrefixes() {
    static const auto prefixes = [] {
        std::array<std::string, std::tuple_size_v<std::remove_cvref_t<decltype(T::kFields)>>> out;
        std::size_t i = 0;
        std::apply(
            [&](const auto&... f) { ((out[i] = ",", WriteString(out[i], f.key), out[i].push_back(':'), ++i), ...); },
            T::kFields);
        return out;
    }();
    return prefixes;
}

template <Record T>
void Write(std::string& out, const T& rec) {
    out.push_back('{');
    bool first = true;
    const auto& prefixes = MemberPrefixes<T>();
    std::size_t index = 0;
    ForEachField(rec, [&](std::string_view, const auto& m, unsigned flags) {
        const std::string& prefix = prefixes[index++];
        using M = std::decay_t<decltype(m)>;
        // An absent optional scalar is left out; an absent list is null unless omit-empty.
        if constexpr (is_optional_scalar<M>::value) {
            if (!m) return;
        }
        if ((flags & kOmitEmpty) && IsEmptyMember(m)) return;
        out.append(first ? std::string_view(prefix).substr(1) : std::string_view(prefix));
        first = false;
        Write(out, m);
    });
    out.push_back('}');
}

template <class T>
std::string Encode(const T& v) {
    std::string out;
    Write(out, v);
    return out;
}

// ---------------------------------------------------------------- decoding

// What a decoded type reads of a JSON value: for a record its members by
// key, for a list its elements; a null schema keeps the whole value.
struct Schema {
    struct Member {
        std::string_view key;
        const Schema* schema = nullptr;
        std::size_t maxItems = fields::kUnbounded;  // a list member: the elements it may hold
    };
    bool record = false;
    std::vector<Member> members;       // record: its members
    const Schema* elements = nullptr;  // list: the element's schema
};

template <class T>
const Schema* SchemaOf() {
    if constexpr (is_optional<T>::value) {
        return SchemaOf<typename T::value_type>();
    } else if constexpr (is_vector<T>::value) {
        static const Schema s{false, {}, SchemaOf<typename T::value_type>()};
        return &s;
    } else if constexpr (Record<T>) {
        static const Schema s = [] {
            Schema out;
            out.record = true;
            std::apply(
                [&](const auto&... f) {
                    ((out.members.push_back(
                         {f.key, SchemaOf<std::decay_t<decltype(std::declval<T&>().*(f.member))>>(), f.maxItems})),
                     ...);
                },
                T::kFields);
            return out;
        }();
        return &s;
    } else {
        return nullptr;
    }
}

// Parses exactly one JSON value (white space around it allowed). Invalid
// UTF-8 inside strings is accepted, as the encoder repairs it on output; an
// escaped surrogate without its partner decodes as U+FFFD. With a schema,
// object members that the schema's records do not know (by the key rules of
// decoding) are checked as they are parsed but not built, so ignored input
// costs no memory beyond the text itself; a list member with a bound keeps
// at most one element beyond it (the others are checked, not built), and a
// record member given more than once keeps only its last value. What is
// built therefore stays in proportion to what the schema's types can hold.
base::Result<boost::json::value> Parse(std::string_view text, const Schema* schema = nullptr);

std::string KindName(const boost::json::value& v);
base::Error TypeError(const boost::json::value& v, std::string_view field, std::string_view type);

base::Result<void> Read(const boost::json::value& v, std::string_view field, bool& out);
base::Result<void> Read(const boost::json::value& v, std::string_view field, std::int64_t& out);
base::Result<void> Read(const boost::json::value& v, std::string_view field, int& out);
base::Result<void> Read(const boost::json::value& v, std::string_view field, std::string& out);
base::Result<void> Read(const boost::json::value& v, std::string_view field, Time& out);
base::Result<void> Read(const boost::json::value& v, std::string_view field, Raw& out);

template <class T>
base::Result<void> Read(const boost::json::value& v, std::string_view field, std::optional<T>& out);
template <class T>
base::Result<void> Read(const boost::json::value& v, std::string_view field, std::vector<T>& out);
template <Record T>
base::Result<void> Read(const boost::json::value& v, std::string_view field, T& out);

template <class T>
base::Result<void> Read(const boost::json::value& v, std::string_view field, std::optional<T>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    T tmp{};
    if (out) tmp = std::move(*out);
    auto r = Read(v, field, tmp);
    if (!r) return r;
    out = std::move(tmp);
    return {};
}

template <class T>
base::Result<void> Read(const boost::json::value& v, std::string_view field, std::vector<T>& out) {
    if (v.is_null()) return {};
    if (!v.is_array()) return base::Fail(TypeError(v, field, "array"));
    std::vector<T> items;
    items.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) {
        T item{};
        auto r = Read(e, field, item);
        if (!r) return r;
        items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
}

template <Record T>
base::Result<void> Read(const boost::json::value& v, std::string_view field, T& out) {
    if (v.is_null()) return {};
    if (!v.is_object()) return base::Fail(TypeError(v, field, "object"));
    for (const auto& kv : v.as_object()) {
        std::string_view key(kv.key().data(), kv.key().size());
        // Exact key first, then the first key equal without regard to letter case.
        bool matched = false;
        base::Result<void> res;
        auto tryField = [&](bool exact) {
            ForEachField(out, [&](std::string_view fkey, auto& m, unsigned) {
                if (matched) return;
                if (exact ? fkey == key : base::EqualFoldAscii(fkey, key)) {
                    matched = true;
                    res = Read(kv.value(), fkey, m);
                }
            });
        };
        tryField(true);
        if (!matched) tryField(false);
        if (!res) return res;
    }
    return {};
}

// Decodes one JSON text into a fresh T.
template <class T>
base::Result<T> Decode(std::string_view text) {
    auto v = Parse(text, SchemaOf<T>());
    if (!v) return base::Fail(std::move(v.error()));
    T out{};
    auto r = Read(*v, "", out);
    if (!r) return base::Fail(std::move(r.error()));
    return out;
}

}  // namespace json
