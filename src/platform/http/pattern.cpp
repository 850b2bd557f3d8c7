// Route patterns: literal segments, ":name" parameters and a trailing "*".
#include "platform/http/frame.h"

namespace http {

Pattern Pattern::Parse(std::string_view path) {
    Pattern p;
    std::string_view rest = StripTrailingSlashes(path);
    if (rest == "/") return p;
    while (!rest.empty()) {
        if (rest.front() == '/') rest.remove_prefix(1);
        auto slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        // The slash stays on rest for the next round to drop, so "/a//b" keeps an empty literal
        // between "a" and "b".
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
        if (seg == "*") {
            p.segments.push_back({Kind::Wildcard, "*"});
            break;  // a wildcard takes the rest
        }
        if (!seg.empty() && seg.front() == ':') {
            p.segments.push_back({Kind::Param, std::string(seg.substr(1))});
        } else {
            std::string lit(seg);
            for (char& ch : lit) ch = LowerASCII(ch);
            p.segments.push_back({Kind::Literal, std::move(lit)});
        }
    }
    return p;
}

// Offsets found in norm also cut original, so both must line up byte for byte: "/users/ab" with
// "/Users/AB" gives id "AB". On failure params is left untouched.
bool Pattern::Match(std::string_view norm, std::string_view original,
                    std::vector<std::pair<std::string, std::string>>* params) const {
    if (norm == "/") norm = original = {};
    std::vector<std::pair<std::string, std::string>> found;
    std::size_t pos = 0, n = norm.size();
    for (const Segment& seg : segments) {
        if (seg.kind == Kind::Wildcard) {  // takes the rest, which is empty or starts with "/"
            if (pos != n && norm[pos] != '/') return false;
            if (params) found.emplace_back("*", pos == n ? std::string() : std::string(original.substr(pos + 1)));
            pos = n;
            break;
        }
        if (pos >= n || norm[pos] != '/') return false;
        ++pos;
        std::size_t end = norm.find('/', pos);
        if (end == std::string_view::npos) end = n;
        std::string_view text = norm.substr(pos, end - pos);
        // A parameter needs at least one character, while a literal must equal its text exactly.
        if (seg.kind == Kind::Literal ? text != seg.text : text.empty()) return false;
        if (params && seg.kind == Kind::Param)
            found.emplace_back(seg.text, std::string(original.substr(pos, end - pos)));
        pos = end;
    }
    // Leftover text means the path has more segments than the pattern.
    if (pos != n) return false;
    if (params) *params = std::move(found);
    return true;
}

}  // namespace http
