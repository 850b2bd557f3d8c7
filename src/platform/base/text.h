// Small text helpers shared by the platform and the service: UTF-8
// validation and repair, ASCII case folding, hexadecimal digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// Length of the valid UTF-8 sequence of two to four bytes starting at p[i]
// (its code point in `cp`), or 0 when none starts there (ASCII included).
std::size_t Utf8Sequence(const unsigned char* p, std::size_t n, std::size_t i, std::uint32_t& cp);

// `s` with every byte that starts no valid UTF-8 sequence replaced by U+FFFD;
// decoded texts are repaired this way, so what is stored is always UTF-8.
std::string ToValidUTF8(std::string_view s);

// `s` with every control character written as an escape: "\n", "\r" and
// "\t", other C0 characters and DEL as "\xNN", the C1 controls and the line
// and paragraph separators U+2028 and U+2029 as "\uNNNN". Everything else,
// invalid UTF-8 included, stays as it is. A log line built from escaped
// texts stays one line whatever the texts hold.
std::string EscapeControlChars(std::string_view s);

// `text` with every occurrence of each secret replaced by "xxxxx" (longer
// secrets first, so that one holding another is masked whole). Empty
// secrets are skipped.
std::string MaskSecrets(std::string_view text, const std::vector<std::string>& secrets);

// `s` with each valid %XX escape turned into its byte; anything else,
// malformed escapes included, stays as written.
std::string PercentDecodeLenient(std::string_view s);

// Equal when compared without regard to ASCII letter case.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Appends two hexadecimal digits per byte (lower case unless `upper`).
void AppendHex(std::string& out, const unsigned char* data, std::size_t n, bool upper = false);
// The bytes as lower-case hexadecimal.
std::string Hex(const unsigned char* data, std::size_t n);

}  // namespace base
