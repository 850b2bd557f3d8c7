#include "platform/json/json.h"

#include <array>

#include "platform/base/text.h"

#include <boost/json/basic_parser_impl.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <unordered_set>

namespace json {

// ---------------------------------------------------------------- encoding

namespace {

// The bytes a JSON string holds as they are: printable ASCII but for the
// quote, the backslash and the HTML-sensitive "<", ">" and "&".
constexpr auto kPlainByte = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    return t;
}();

}  // namespace

void WriteString(std::string& out, std::string_view s) {
    const char* hex = base::kHexLower;
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        // Runs of characters written as they are, appended at once.
        std::size_t run = i;
        while (run < n && kPlainByte[p[run]]) ++run;
        if (run > i) {
            out.append(s.data() + i, run - i);
            i = run;
            if (i == n) break;
        }
        unsigned char c = p[i];
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '<': out += "\\u003c"; break;
                case '>': out += "\\u003e"; break;
                case '&': out += "\\u0026"; break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out.push_back(hex[c >> 4]);
                        out.push_back(hex[c & 0xF]);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        // Anything malformed becomes \ufffd, one byte at a time.
        std::uint32_t cp = 0;
        std::size_t len = base::Utf8Sequence(p, n, i, cp);
        if (len == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (cp == 0x2028) out += "\\u2028";
        else if (cp == 0x2029) out += "\\u2029";
        else out.append(s.data() + i, len);
        i += len;
    }
    out.push_back('"');
}

void Write(std::string& out, const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: out += "null"; break;
        case boost::json::kind::bool_: Write(out, v.get_bool()); break;
        case boost::json::kind::int64: Write(out, v.get_int64()); break;
        case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
        case boost::json::kind::double_: out += boost::json::serialize(v); break;
        case boost::json::kind::string: WriteString(out, std::string_view(v.get_string())); break;
        case boost::json::kind::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out.push_back(',');
                first = false;
                Write(out, e);
            }
            out.push_back(']');
            break;
        }
        case boost::json::kind::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& kv : v.get_object()) {
                if (!first) out.push_back(',');
                first = false;
                WriteString(out, std::string_view(kv.key()));
                out.push_back(':');
                Write(out, kv.value());
            }
            out.push_back('}');
            break;
        }
    }
}

// ---------------------------------------------------------------- decoding

namespace {

// Builds a boost::json::value, keeping for a key that occurs more than once
// in an object its last value at the position of its last occurrence.
// (boost::json::object keeps the first position, which would let an earlier
// spelling of a key that matches the same field without regard to case win
// over a later one.)
struct ValueBuilder {
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    struct Frame {
        bool isObject = false;
        const Schema* schema = nullptr;  // what the decoded type reads of this container; null: all
        std::size_t maxItems = fields::kUnbounded;  // a list: elements kept beyond this one are skipped
        boost::json::array items;
        std::vector<std::pair<std::string, boost::json::value>> members;
        std::vector<std::size_t> memberFields;  // a record: the schema member each of `members` fills
        std::string key;  // key of the member whose value is being parsed
        const Schema* keySchema = nullptr;
        std::size_t keyField = kNoField;  // the schema member that key fills
        bool skipValue = false;  // that member is one the schema does not read
    };
    static constexpr std::size_t kNoField = static_cast<std::size_t>(-1);
    const Schema* rootSchema = nullptr;
    std::vector<Frame> stack;
    std::string text;  // parts of the current string or key
    boost::json::value root;
    // Inside a skipped value: the depth of containers opened in it (0 when
    // not inside one). Nothing is built while it is above 0.
    std::size_t skipDepth = 0;

    // Whether the value that starts now is one to skip; its schema and, for
    // a list, how many elements it keeps.
    bool startValue(const Schema*& schema, std::size_t& maxItems) {
        maxItems = fields::kUnbounded;
        if (skipDepth > 0) return true;
        if (stack.empty()) {
            schema = rootSchema;
            return false;
        }
        Frame& f = stack.back();
        if (f.isObject) {
            schema = f.keySchema;
            if (f.keyField != kNoField) maxItems = f.schema->members[f.keyField].maxItems;
            return f.skipValue;
        }
        schema = f.schema && !f.schema->record ? f.schema->elements : nullptr;
        // One element beyond the bound is kept, so that the reader sees the excess.
        return f.items.size() > f.maxItems;
    }
    bool skipScalar() {
        const Schema* ignored = nullptr;
        std::size_t unused = 0;
        return startValue(ignored, unused);
    }

    bool put(boost::json::value v) {
        if (stack.empty()) {
            root = std::move(v);
        } else if (Frame& f = stack.back(); f.isObject) {
            if (f.keyField != kNoField) {
                // A record member given again: only its last value is kept (the last one wins anyway).
                for (std::size_t i = 0; i < f.memberFields.size(); ++i) {
                    if (f.memberFields[i] != f.keyField) continue;
                    f.members.erase(f.members.begin() + static_cast<std::ptrdiff_t>(i));
                    f.memberFields.erase(f.memberFields.begin() + static_cast<std::ptrdiff_t>(i));
                    break;
                }
                f.memberFields.push_back(f.keyField);
            }
            f.members.emplace_back(std::move(f.key), std::move(v));
        } else {
            f.items.push_back(std::move(v));
        }
        return true;
    }

    using ec_t = boost::system::error_code;
    using sv = boost::json::string_view;
    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    bool openContainer(bool isObject) {
        const Schema* schema = nullptr;
        std::size_t maxItems = 0;
        if (startValue(schema, maxItems)) {
            ++skipDepth;
            return true;
        }
        Frame& f = stack.emplace_back();
        f.isObject = isObject;
        f.schema = schema;
        f.maxItems = maxItems;
        return true;
    }
    bool on_array_begin(ec_t&) { return openContainer(false); }
    bool on_array_end(std::size_t, ec_t&) {
        if (skipDepth > 0) {
            --skipDepth;
            return true;
        }
        boost::json::value v(std::move(stack.back().items));
        stack.pop_back();
        return put(std::move(v));
    }
    bool on_object_begin(ec_t&) { return openContainer(true); }
    bool on_object_end(std::size_t, ec_t&) {
        if (skipDepth > 0) {
            --skipDepth;
            return true;
        }
        auto members = std::move(stack.back().members);
        stack.pop_back();
        // Keep only the last occurrence of each key, in document order.
        std::vector<bool> keep(members.size(), false);
        std::unordered_set<std::string_view> seen;
        for (std::size_t i = members.size(); i-- > 0;) keep[i] = seen.insert(members[i].first).second;
        boost::json::object obj(seen.size());
        for (std::size_t i = 0; i < members.size(); ++i)
            if (keep[i]) obj.emplace(members[i].first, std::move(members[i].second));
        return put(boost::json::value(std::move(obj)));
    }
    bool on_string_part(sv s, std::size_t, ec_t&) {
        if (!skipScalar()) text.append(s.data(), s.size());
        return true;
    }
    bool on_string(sv s, std::size_t, ec_t&) {
        if (skipScalar()) {
            text.clear();
            return true;
        }
        text.append(s.data(), s.size());
        boost::json::value v(boost::json::string(text.data(), text.size()));
        text.clear();
        return put(std::move(v));
    }
    bool on_key_part(sv s, std::size_t, ec_t&) {
        if (skipDepth == 0) text.append(s.data(), s.size());
        return true;
    }
    bool on_key(sv s, std::size_t, ec_t&) {
        if (skipDepth > 0) return true;
        text.append(s.data(), s.size());
        Frame& f = stack.back();
        f.keySchema = nullptr;
        f.keyField = kNoField;
        f.skipValue = false;
        if (f.schema && f.schema->record) {
            // Kept when it matches a member as decoding matches keys: exactly
            // or without regard to letter case.
            f.skipValue = true;
            for (std::size_t i = 0; i < f.schema->members.size(); ++i) {
                const auto& m = f.schema->members[i];
                if (m.key == text || base::EqualFoldAscii(m.key, text)) {
                    f.skipValue = false;
                    f.keySchema = m.schema;
                    f.keyField = i;
                    if (m.key == text) break;
                }
            }
        }
        f.key = std::move(text);
        text.clear();
        return true;
    }
    bool on_number_part(sv, ec_t&) { return true; }
    bool on_int64(std::int64_t i, sv, ec_t&) { return skipScalar() || put(boost::json::value(i)); }
    bool on_uint64(std::uint64_t u, sv, ec_t&) { return skipScalar() || put(boost::json::value(u)); }
    bool on_double(double d, sv, ec_t&) { return skipScalar() || put(boost::json::value(d)); }
    bool on_bool(bool b, ec_t&) { return skipScalar() || put(boost::json::value(b)); }
    bool on_null(ec_t&) { return skipScalar() || put(boost::json::value(nullptr)); }
    bool on_comment_part(sv, ec_t&) { return true; }
    bool on_comment(sv, ec_t&) { return true; }
};

}  // namespace

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a "\uXXXX" escape starting at s[i] (the backslash), or -1.
int escapedUnit(std::string_view s, std::size_t i) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    int v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        int d = hexValue(s[k]);
        if (d < 0) return -1;
        v = v << 4 | d;
    }
    return v;
}

// Well-formed JSON may escape a surrogate that has no partner (a browser's
// JSON.stringify writes one for a text cut inside an emoji). The parser
// refuses those, so each unpaired surrogate escape inside a string is
// rewritten as "\ufffd" first, the replacement character that invalid UTF-8
// also becomes. One pass over the text; a text without such an escape is
// parsed as it is (nullopt).
std::optional<std::string> repairLoneSurrogates(std::string_view text) {
    std::optional<std::string> out;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (!inString) {
            inString = c == '"';
            continue;
        }
        if (c == '"') {
            inString = false;
            continue;
        }
        if (c != '\\') continue;
        int unit = escapedUnit(text, i);
        if (unit < 0) {
            ++i;  // a two-character escape (or a malformed one, which the parser reports)
            continue;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            int low = escapedUnit(text, i + 6);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                i += 11;  // a proper pair
                continue;
            }
        } else if (unit < 0xDC00 || unit > 0xDFFF) {
            i += 5;
            continue;
        }
        if (!out) out.emplace(text);
        out->replace(i, 6, "\\ufffd");
        i += 5;
    }
    return out;
}

}  // namespace

base::Result<boost::json::value> Parse(std::string_view text, const Schema* schema) {
    std::optional<std::string> repaired = repairLoneSurrogates(text);
    if (repaired) text = *repaired;
    boost::json::parse_options opt;
    opt.allow_invalid_utf8 = true;
    opt.max_depth = 256;
    boost::json::basic_parser<ValueBuilder> p(opt);
    p.handler().rootSchema = schema;
    boost::system::error_code ec;
    std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (!ec && n < text.size()) ec = boost::json::error::extra_data;
    if (ec) return base::Fail(base::Kind("json_syntax", "invalid JSON: " + ec.message()));
    return std::move(p.handler().root);
}

std::string KindName(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: return "null";
        case boost::json::kind::bool_: return "bool";
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_: return "number";
        case boost::json::kind::string: return "string";
        case boost::json::kind::array: return "array";
        case boost::json::kind::object: return "object";
    }
    return "value";
}

base::Error TypeError(const boost::json::value& v, std::string_view field, std::string_view type) {
    std::string msg = "json: cannot unmarshal " + KindName(v);
    if (v.is_number()) msg += " " + boost::json::serialize(v);
    msg += " into ";
    msg += field.empty() ? std::string("value") : "field " + std::string(field);
    msg += " of type ";
    msg += type;
    return base::Kind("json_type", std::move(msg));
}

base::Result<void> Read(const boost::json::value& v, std::string_view field, bool& out) {
    if (v.is_null()) return {};
    if (!v.is_bool()) return base::Fail(TypeError(v, field, "bool"));
    out = v.get_bool();
    return {};
}

base::Result<void> Read(const boost::json::value& v, std::string_view field, std::int64_t& out) {
    if (v.is_null()) return {};
    if (v.is_int64()) {
        out = v.get_int64();
        return {};
    }
    return base::Fail(TypeError(v, field, "int64"));
}

base::Result<void> Read(const boost::json::value& v, std::string_view field, int& out) {
    std::int64_t tmp = out;
    auto r = Read(v, field, tmp);
    if (!r) return r;
    if (tmp < std::numeric_limits<int>::min() || tmp > std::numeric_limits<int>::max())
        return base::Fail(TypeError(v, field, "int"));
    out = static_cast<int>(tmp);
    return {};
}

base::Result<void> Read(const boost::json::value& v, std::string_view field, std::string& out) {
    if (v.is_null()) return {};
    if (!v.is_string()) return base::Fail(TypeError(v, field, "string"));
    out = base::ToValidUTF8(std::string_view(v.get_string()));
    return {};
}

base::Result<void> Read(const boost::json::value& v, std::string_view field, Time& out) {
    if (v.is_null()) return {};
    if (!v.is_string()) return base::Fail(TypeError(v, field, "time"));
    auto t = base::ParseTime(std::string_view(v.get_string()));
    if (!t)
        return base::Fail(base::Kind("json_type",
                                     "parsing time \"" + std::string(v.get_string()) + "\" as RFC 3339 failed"));
    out = *t;
    return {};
}

// Whether every number in `v` is finite. The parser turns a number beyond
// the double range (such as 1e400) into an infinity, which has no JSON form.
static bool allFinite(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::double_: return std::isfinite(v.get_double());
        case boost::json::kind::array:
            for (const auto& e : v.get_array())
                if (!allFinite(e)) return false;
            return true;
        case boost::json::kind::object:
            for (const auto& kv : v.get_object())
                if (!allFinite(kv.value())) return false;
            return true;
        default: return true;
    }
}

base::Result<void> Read(const boost::json::value& v, std::string_view field, Raw& out) {
    if (!allFinite(v))
        return base::Fail(base::Kind("json_type",
                                     "json: number out of range in " +
                                         (field.empty() ? std::string("value") : "field " + std::string(field))));
    out.text.clear();
    Write(out.text, v);
    return {};
}

}  // namespace json
