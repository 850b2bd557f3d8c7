// Decoding a JSON text straight into records, lists and scalars, without
// building a value tree first: the text is walked once and each member is
// written where it belongs. Meant for JSON the system stored itself (jsonb
// columns): it handles what such texts hold (records, lists, int64, int,
// bool, strings with the common escapes, null) and gives up, leaving the
// target untouched, on anything else (other member types, numbers that are
// not plain integers, \u escapes of surrogates or NUL, duplicate keys,
// deep nesting, invalid JSON). DecodeInto then takes the tree path (Parse
// and Read), so results and errors are always exactly those of Read.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/fields/fields.h"
#include "platform/json/json.h"

namespace json {

namespace direct {

class Cursor {
public:
    explicit Cursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    void Space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
    }
    bool AtEnd() const { return p_ == end_; }
    char Peek() const { return p_ < end_ ? *p_ : '\0'; }
    bool Take(char c) {
        if (p_ < end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }
    // Consumes `null` when it comes next.
    bool Null() { return Word("null"); }
    bool Word(std::string_view w) {
        if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
        p_ += w.size();
        return true;
    }
    bool Enter() { return ++depth_ <= kMaxDepth; }
    void Leave() { --depth_; }

    // A plain integer: an optional minus and digits without a leading zero;
    // false for anything else (fractions, exponents, -0, beyond int64).
    bool Int(std::int64_t& out) {
        const char* s = p_;
        bool neg = Take('-');
        if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
        if (*p_ == '0' && (neg || (p_ + 1 < end_ && *(p_ + 1) >= '0' && *(p_ + 1) <= '9'))) return false;
        std::uint64_t v = 0;
        const std::uint64_t limit = neg ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                        : std::uint64_t(std::numeric_limits<std::int64_t>::max());
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
            std::uint64_t d = static_cast<std::uint64_t>(*p_ - '0');
            if (v > (limit - d) / 10) return false;
            v = v * 10 + d;
            ++p_;
        }
        if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
        if (p_ - s > 20) return false;
        out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
        return true;
    }

    // A string's decoded bytes (the opening quote next). Unescaped text is
    // taken as it stands (invalid UTF-8 included, as the parser does).
    bool String(std::string& out) {
        if (!Take('"')) return false;
        out.clear();
        for (;;) {
            const char* run = p_;
            while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
            out.append(run, static_cast<std::size_t>(p_ - run));
            if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
            if (*p_++ == '"') return true;
            if (p_ == end_) return false;
            char e = *p_++;
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    if (end_ - p_ < 4) return false;
                    unsigned cp = 0;
                    for (int i = 0; i < 4; ++i) {
                        char h = *p_++;
                        cp <<= 4;
                        if (h >= '0' && h <= '9') cp |= static_cast<unsigned>(h - '0');
                        else if (h >= 'a' && h <= 'f') cp |= static_cast<unsigned>(h - 'a' + 10);
                        else if (h >= 'A' && h <= 'F') cp |= static_cast<unsigned>(h - 'A' + 10);
                        else return false;
                    }
                    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
                    if (cp < 0x80) {
                        out.push_back(static_cast<char>(cp));
                    } else if (cp < 0x800) {
                        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
                        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
                    } else {
                        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
                        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
                    }
                    break;
                }
                default: return false;
            }
        }
    }

    // A key as it stands in the text: false when it holds an escape.
    bool Key(std::string_view& out) {
        if (!Take('"')) return false;
        const char* s = p_;
        while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
        if (p_ == end_ || *p_ != '"') return false;
        out = std::string_view(s, static_cast<std::size_t>(p_ - s));
        ++p_;
        return true;
    }

    // Steps over one value of any kind, checking its syntax.
    bool Skip() {
        Space();
        char c = Peek();
        if (c == '"') {
            std::string ignored;
            return String(ignored);
        }
        if (c == '{' || c == '[') {
            if (!Enter()) return false;
            ++p_;
            const char close = c == '{' ? '}' : ']';
            Space();
            if (Take(close)) {
                Leave();
                return true;
            }
            for (;;) {
                if (c == '{') {
                    Space();
                    std::string ignored;
                    if (!String(ignored)) return false;
                    Space();
                    if (!Take(':')) return false;
                }
                if (!Skip()) return false;
                Space();
                if (Take(',')) continue;
                if (!Take(close)) return false;
                Leave();
                return true;
            }
        }
        if (c == 't') return Word("true");
        if (c == 'f') return Word("false");
        if (c == 'n') return Word("null");
        std::int64_t ignored;
        return Int(ignored);  // other numbers: the tree path decides
    }

private:
    static constexpr int kMaxDepth = 16;
    const char* p_;
    const char* end_;
    int depth_ = 0;
};

template <class T>
bool Read(Cursor& c, T& out);

inline bool ReadScalar(Cursor& c, bool& out) {
    if (c.Word("true")) out = true;
    else if (c.Word("false")) out = false;
    else return c.Null();
    return true;
}
inline bool ReadScalar(Cursor& c, std::int64_t& out) {
    if (c.Null()) return true;
    return c.Int(out);
}
inline bool ReadScalar(Cursor& c, int& out) {
    if (c.Null()) return true;
    std::int64_t v = 0;
    if (!c.Int(v) || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
    out = static_cast<int>(v);
    return true;
}
inline bool ReadScalar(Cursor& c, std::string& out) {
    if (c.Null()) return true;
    std::string raw;
    if (!c.String(raw)) return false;
    out = base::ToValidUTF8(raw);
    return true;
}

template <class T>
bool Read(Cursor& c, T& out) {
    c.Space();
    if constexpr (fields::is_optional<T>::value) {
        if (c.Null()) {
            out.reset();
            return true;
        }
        typename T::value_type tmp{};
        if (out) tmp = std::move(*out);
        if (!Read(c, tmp)) return false;
        out = std::move(tmp);
        return true;
    } else if constexpr (fields::is_vector<T>::value) {
        if (c.Null()) return true;
        if (!c.Take('[') || !c.Enter()) return false;
        T items;
        c.Space();
        if (!c.Take(']')) {
            for (;;) {
                typename T::value_type item{};
                if (!Read(c, item)) return false;
                items.push_back(std::move(item));
                c.Space();
                if (c.Take(',')) continue;
                if (!c.Take(']')) return false;
                break;
            }
        }
        c.Leave();
        out = std::move(items);
        return true;
    } else if constexpr (fields::Record<T>) {
        if (c.Null()) return true;
        if (!c.Take('{') || !c.Enter()) return false;
        std::vector<std::string_view> seen;
        c.Space();
        if (!c.Take('}')) {
            for (;;) {
                c.Space();
                std::string_view key;
                if (!c.Key(key)) return false;
                for (auto k : seen)
                    if (k == key) return false;  // which duplicate wins is the tree's business
                seen.push_back(key);
                c.Space();
                if (!c.Take(':')) return false;
                // Exact key first, then the first key equal without regard to letter case.
                bool matched = false, ok = true;
                auto tryField = [&](bool exact) {
                    fields::ForEachField(out, [&](std::string_view fkey, auto& m, unsigned) {
                        if (matched) return;
                        if (exact ? fkey == key : base::EqualFoldAscii(fkey, key)) {
                            matched = true;
                            ok = Read(c, m);
                        }
                    });
                };
                tryField(true);
                if (!matched) tryField(false);
                if (!matched) ok = c.Skip();
                if (!ok) return false;
                c.Space();
                if (c.Take(',')) continue;
                if (!c.Take('}')) return false;
                break;
            }
        }
        c.Leave();
        return true;
    } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, int> ||
                         std::is_same_v<T, std::string>) {
        return ReadScalar(c, out);
    } else {
        return false;  // Time, Raw and the like: the tree path
    }
}

}  // namespace direct

// Reads `text` into `out` as Parse followed by Read would, mostly without
// the tree (see above); the same result and the same errors either way.
template <class T>
base::Result<void> DecodeInto(std::string_view text, T& out) {
    {
        direct::Cursor c(text);
        T tmp = out;
        if (direct::Read(c, tmp)) {
            c.Space();
            if (c.AtEnd()) {
                out = std::move(tmp);
                return {};
            }
        }
    }
    auto v = Parse(text);
    if (!v) return base::Fail(v.error());
    return Read(*v, "", out);
}

// Decode<T>'s result and errors, mostly without the tree: texts the direct
// reader gives up on are decoded exactly as Decode does.
template <class T>
base::Result<T> DecodeDirect(std::string_view text) {
    {
        direct::Cursor c(text);
        T out{};
        if (direct::Read(c, out)) {
            c.Space();
            if (c.AtEnd()) return out;
        }
    }
    return Decode<T>(text);
}

}  // namespace json
