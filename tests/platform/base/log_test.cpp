// The process log: one message is one line, whatever the message holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/base/log.h"

namespace {

// The lines written while `f` runs, without their date and time.
template <class F>
std::vector<std::string> loggedLines(F&& f) {
    ::testing::internal::CaptureStderr();
    // Only what is written to stderr between the capture's start and its end is collected, so f
    // must log before it returns.
    f();
    std::string out = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    // Starting again just past each line break means a final break adds no empty entry, while an
    // empty line in the middle does count as one.
    for (std::size_t start = 0; start < out.size();) {
        auto nl = out.find('\n', start);
        if (nl == std::string::npos) nl = out.size();
        std::string line = out.substr(start, nl - start);
        // The stamp takes 19 characters and a space. A shorter line is kept whole, so that substr
        // never starts past its end.
        lines.push_back(line.size() >= 20 ? line.substr(20) : line);  // "YYYY/MM/DD HH:MM:SS "
        start = nl + 1;
    }
    return lines;
}

TEST(Log, AMessageIsOneLineWhateverItHolds) {
    struct Case {
        const char* name;
        std::string message;
        std::string written;
    } cases[] = {
        {"plain", "Server is starting on port 8080...", "Server is starting on port 8080..."},
        {"own line break ends the line", "done\n", "done"},
        {"forged line",
         "ERROR: Failed to validate QR payload: invalid reward amount: 1\n2026/01/01 00:00:00 Server is "
         "starting on port 8080...",
         "ERROR: Failed to validate QR payload: invalid reward amount: 1\\n2026/01/01 00:00:00 Server is starting on "
         "port 8080..."},
        {"carriage return and terminal codes", "a\rb\x1b[2Kc\x07", "a\\rb\\x1b[2Kc\\x07"},
        {"tab, NUL and DEL", std::string("a\tb\0c\x7f", 6), "a\\tb\\x00c\\x7f"},
        {"two line breaks at the end", "a\n\n", "a\\n"},
        {"C1 control and line separator",
         "a\xC2\x85"
         "b\xE2\x80\xA8"
         "c\xE2\x80\xA9",
         "a\\u0085b\\u2028c\\u2029"},
        {"other text outside ASCII and stray bytes stay", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB7 \xFF",
         "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB7 \xFF"},
    };
    for (const auto& c : cases) {
        auto lines = loggedLines([&] { base::Log(c.message); });
        // An unescaped break inside a message would give two entries here. The assertion also
        // guards the lines[0] below: for "a\n\n" one break ends the line and the other is written
        // out as text.
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0], c.written) << c.name;
    }
}

TEST(EscapeControlChars, LeavesPrintableTextAlone) {
    EXPECT_EQ(base::EscapeControlChars(""), "");
    // A backslash already in the text is not doubled.
    EXPECT_EQ(base::EscapeControlChars("GET /api/quizzes | \\n is two characters"),
              "GET /api/quizzes | \\n is two characters");
    // These are the first two bytes of the line separator's three, so nothing matches yet.
    EXPECT_EQ(base::EscapeControlChars("\xE2\x80"), "\xE2\x80");  // a cut sequence is kept as is
}

}  // namespace
