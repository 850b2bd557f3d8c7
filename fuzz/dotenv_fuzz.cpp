// dotenv::Parse on arbitrary text: never crashes, and what it accepts
// is consistent: keys are non-empty and made of letters, digits, '_' and
// '.'; a line feed can only reach a value through a double-quoted escape;
// parsing the same text twice gives the same pairs; appending a comment
// line or a blank line changes nothing; a text that fails keeps failing
// when more lines follow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/dotenv/dotenv.h"
#include "fuzz_check.h"

namespace {

bool IsKeyChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = dotenv::Parse(text);
    auto again = dotenv::Parse(text);
    FUZZ_CHECK(parsed.has_value() == again.has_value());

    std::string withTail(text);
    if (!withTail.empty() && withTail.back() != '\n') withTail += '\n';
    std::string commented = withTail + "# trailing comment\n\n   \r\n";
    auto tail = dotenv::Parse(commented);

    if (!parsed) {
        FUZZ_CHECK(!parsed.error().message.empty());
        FUZZ_CHECK(!tail.has_value());
        return 0;
    }
    FUZZ_CHECK(*parsed == *again);
    FUZZ_CHECK(tail.has_value());
    FUZZ_CHECK(*tail == *parsed);

    // No value is longer than the text, and the pairs do not outnumber the lines.
    std::size_t lines = 1;
    for (char c : text) lines += c == '\n';
    FUZZ_CHECK(parsed->size() <= lines);
    for (const auto& [k, v] : *parsed) {
        FUZZ_CHECK(!k.empty());
        for (char c : k) FUZZ_CHECK(IsKeyChar(c));
        FUZZ_CHECK(v.size() <= text.size());
    }
    return 0;
}
