/*
 * Stateless helpers that scan text byte by byte and build a new string or compare in place.
 * Utf8Sequence is the shared decoder: ToValidUTF8 replaces what it rejects, while
 * EscapeControlChars keeps those bytes and uses the code point to spot multi-byte controls. The
 * hexadecimal writers share the digit tables with the escaper.
 */
#include "platform/base/text.h"

#include <algorithm>

namespace base {

// Length of the valid UTF-8 sequence starting at p[i] (its code point in `cp`), or 0.
std::size_t Utf8Sequence(const unsigned char* p, std::size_t n, std::size_t i, std::uint32_t& cp) {
    unsigned char c = p[i];
    std::size_t len = 0;
    // C0 and C1 could only start overlong forms, and leads above F4 would pass U+10FFFF, so
    // neither range is accepted.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
    // is never read past it.
    if (i + len > n) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((p[i + k] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Rejects overlong forms and surrogates: E0 80 80 decodes to 0, below 0x800, and ED A0 80 to
    // U+D800.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return len;
}
std::string ToValidUTF8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t cp = 0;
        std::size_t len = p[i] < 0x80 ? 1 : Utf8Sequence(p, s.size(), i, cp);
        if (len == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD for each byte that starts no valid sequence
            // Advances a single byte, so a truncated E2 82 yields two replacement characters.
            ++i;
        } else {
            out.append(s.data() + i, len);
            i += len;
        }
    }
    return out;
}

std::string EscapeControlChars(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = p[i];
        if (c < 0x20 || c == 0x7F) {
            switch (c) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    out += "\\x";
                    out.push_back(kHexLower[c >> 4]);
                    out.push_back(kHexLower[c & 0x0F]);
            }
            ++i;
            continue;
        }
        std::uint32_t cp = 0;
        std::size_t len = c < 0x80 ? 1 : Utf8Sequence(p, s.size(), i, cp);
        if (len > 1 && ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029)) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexLower[(cp >> shift) & 0x0F]);
        } else {
            // Without this a rejected byte would leave the index in place and the loop would never
            // end.
            if (len == 0) len = 1;  // a stray byte: kept
            out.append(s.data() + i, len);
        }
        i += len;
    }
    return out;
}

std::string MaskSecrets(std::string_view text, const std::vector<std::string>& secrets) {
    std::vector<const std::string*> order;
    for (const auto& s : secrets)
        if (!s.empty()) order.push_back(&s);
    // With "abc" and "abcdef" as secrets, masking the shorter first would leave "xxxxxdef" and
    // reveal the tail. The search resumes 5 characters on, the length of the mask, so a secret
    // such as "x" cannot match its own replacement forever.
    std::sort(order.begin(), order.end(),
              [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
    std::string out(text);
    for (const std::string* s : order)
        for (std::size_t at = out.find(*s); at != std::string::npos; at = out.find(*s, at + 5))
            out.replace(at, s->size(), "xxxxx");
    return out;
}

std::string PercentDecodeLenient(std::string_view s) {
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Needs two more characters after the percent sign, so a trailing "%4" is copied
        // unchanged. Output is not decoded again: "%2541" gives "%41".
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(s[i + 1]) << 4 | hex(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
    // Folding never changes the length, so a mismatch settles it and b[i] stays in range below.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

void AppendHex(std::string& out, const unsigned char* data, std::size_t n, bool upper) {
    const char* digits = upper ? kHexUpper : kHexLower;
    for (std::size_t i = 0; i < n; ++i) {
        // High half first: 0xAF gives "af", or "AF" with the upper-case table.
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0f]);
    }
}

std::string Hex(const unsigned char* data, std::size_t n) {
    std::string out;
    out.reserve(n * 2);
    AppendHex(out, data, n);
    return out;
}

}  // namespace base
