#include "platform/dotenv/dotenv.h"

#include <optional>

namespace dotenv {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

bool isKeyChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

std::string_view trimFront(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    return s;
}

std::string_view trim(std::string_view s) {
    s = trimFront(s);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

base::Error syntaxError(std::size_t lineNo, std::string_view what) {
    return base::New(".env line " + std::to_string(lineNo) + ": " + std::string(what));
}

// After a closing quote only white space or a comment may follow.
bool onlyCommentLeft(std::string_view rest) {
    rest = trim(rest);
    return rest.empty() || rest.front() == '#';
}

// Parses the value part of one statement (everything after the separator).
std::optional<std::string> parseValue(std::string_view raw) {
    // Only the quote checks use the trimmed view. The unquoted branch needs raw, where the blank
    // before a '#' is still present: for "KEY= # note" it yields an empty value.
    std::string_view v = trimFront(raw);

    if (!v.empty() && v.front() == '\'') {
        // No escapes apply here, so the next single quote closes the value, even after a
        // backslash.
        auto close = v.find('\'', 1);
        if (close == std::string_view::npos || !onlyCommentLeft(v.substr(close + 1))) return std::nullopt;
        return std::string(v.substr(1, close - 1));
    }

    if (!v.empty() && v.front() == '"') {
        std::string out;
        for (std::size_t i = 1; i < v.size(); ++i) {
            char c = v[i];
            if (c == '"') {
                if (!onlyCommentLeft(v.substr(i + 1))) return std::nullopt;
                return out;
            }
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            // A backslash that ends the line has nothing to escape, and the closing quote is
            // missing as well.
            if (++i == v.size()) return std::nullopt;
            switch (char e = v[i]) {
                case 'n': out.push_back('\n'); break;
                case 't': out.push_back('\t'); break;
                case 'r': out.push_back('\r'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'v': out.push_back('\v'); break;
                case '"':
                case '\\':
                case '\'':
                case '$':
                case '`': out.push_back(e); break;
                default:  // unknown escapes stay as written
                    out.push_back('\\');
                    out.push_back(e);
            }
        }
        return std::nullopt;  // no closing quote on this line
    }

    // Unquoted: a '#' preceded by white space starts a comment.
    for (std::size_t i = 1; i < raw.size(); ++i) {
        // So "a #b" gives "a", while "a#b" is kept whole, as is a '#' right after the separator.
        if (raw[i] == '#' && isBlank(raw[i - 1])) {
            raw = raw.substr(0, i);
            break;
        }
    }
    return std::string(trim(raw));
}

}  // namespace

base::Result<std::vector<std::pair<std::string, std::string>>> Parse(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t lineNo = 0;
    while (!text.empty()) {
        ++lineNo;
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        std::string_view s = trimFront(line);
        if (s.empty() || s.front() == '#') continue;

        if (s.starts_with("export") && s.size() > 6 && isBlank(s[6])) {
            s = trimFront(s.substr(6));
        }

        std::size_t k = 0;
        while (k < s.size() && isKeyChar(s[k])) ++k;
        if (k == 0) return base::Fail(syntaxError(lineNo, "expected a variable name"));
        std::string key(s.substr(0, k));
        s = trimFront(s.substr(k));
        if (s.empty() || (s.front() != '=' && s.front() != ':'))
            return base::Fail(syntaxError(lineNo, "expected '=' or ':' after " + key));
        s.remove_prefix(1);

        auto value = parseValue(s);
        if (!value) return base::Fail(syntaxError(lineNo, "malformed value of " + key));
        out.emplace_back(std::move(key), std::move(*value));
    }
    return out;
}

}  // namespace dotenv
