// The request-log line and its Go-style latency text.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/http/middleware.h"

namespace {

using std::chrono::nanoseconds;

// The rows fix which unit is chosen: below a second the largest of ns, µs and ms that leaves a
// whole part is used, with trailing zeros of the fraction dropped, so 1'500 gives "1.5µs". From a
// minute on the parts are joined and zero parts stay, so one hour reads "1h0m0s". Zero has its own
// text, "0s".
TEST(FormatLatency, Table) {
    struct Case {
        std::int64_t ns;
        const char* want;
    } cases[] = {
        {0, "0s"},
        {1, "1ns"},
        {850, "850ns"},
        {999, "999ns"},
        {1'000, "1\xC2\xB5s"},
        {1'500, "1.5\xC2\xB5s"},
        {850'000, "850\xC2\xB5s"},
        {999'999, "999.999\xC2\xB5s"},
        {1'000'000, "1ms"},
        {1'234'567, "1.234567ms"},
        {1'234'567'8, "12.345678ms"},
        {999'999'999, "999.999999ms"},
        {1'000'000'000, "1s"},
        {12'500'000'000, "12.5s"},
        {1'000'000'001, "1.000000001s"},
        {62'000'000'000, "1m2s"},
        {3'600'000'000'000, "1h0m0s"},
        {3'723'500'000'000, "1h2m3.5s"},
        {-1'500, "-1.5\xC2\xB5s"},
    };
    // The raw count goes into the failure message because the rows differ only in that number.
    for (const auto& c : cases) EXPECT_EQ(http::FormatLatency(nanoseconds(c.ns)), c.want) << c.ns << "ns";
}

// One LogFields value is changed step by step, so each expectation depends on the assignments
// before it; moving a block changes what the later ones must print.
TEST(FormatLogLine, Plain) {
    http::LogFields f{"09:05:01", 200, nanoseconds(1'234'567), "127.0.0.1", "GET", "/api/quizzes", "-"};
    // "1.234567ms" has 10 characters, so three padding spaces follow the separator's own space.
    EXPECT_EQ(http::FormatLogLine(f, false), "09:05:01 | 200 |    1.234567ms | 127.0.0.1 | GET | /api/quizzes | -\n");

    // Latency is right-aligned in 13 characters; "µ" counts as one.
    f.latency = nanoseconds(850'000);
    f.status = 404;
    f.error = "Cannot GET /x";
    // "850µs" is 5 characters but 6 bytes. Padding by characters gives 8 spaces; padding by bytes
    // would give 7 and shift the columns.
    EXPECT_EQ(http::FormatLogLine(f, false),
              "09:05:01 | 404 |         850\xC2\xB5s | 127.0.0.1 | GET | /api/quizzes | Cannot GET /x\n");

    // Wider latencies are not cut.
    f.latency = nanoseconds(3'723'123'456'789);
    // This text has 16 characters, three more than the column, so the row grows and the fields
    // after it move right.
    EXPECT_EQ(http::FormatLogLine(f, false),
              "09:05:01 | 404 | 1h2m3.123456789s | 127.0.0.1 | GET | /api/quizzes | Cannot GET /x\n");
}

// Status 100 shares the colour of 500: what is not 2xx, 3xx or 4xx in this table falls into the
// last colour.
TEST(FormatLogLine, ColoursStatusByClassAndMethodByName) {
    struct Case {
        int status;
        const char* colour;
    } cases[] = {{200, "\x1b[92m"}, {204, "\x1b[92m"}, {301, "\x1b[94m"},
                 {401, "\x1b[93m"}, {500, "\x1b[91m"}, {100, "\x1b[91m"}};
    for (const auto& c : cases) {
        http::LogFields f{"10:00:00", c.status, nanoseconds(1), "1.2.3.4", "POST", "/p", "-"};
        std::string line = http::FormatLogLine(f, true);
        // The reset code follows the digits directly, so the separators around the status stay
        // uncoloured.
        std::string status = std::string(c.colour) + std::to_string(c.status) + "\x1b[0m";
        EXPECT_NE(line.find(" | " + status + " | "), std::string::npos) << line;
        EXPECT_NE(line.find("\x1b[92mPOST\x1b[0m"), std::string::npos) << line;
        // Path and error stay plain text even with colours on.
        EXPECT_TRUE(line.ends_with(" | /p | -\n")) << line;
    }
}

// Whatever a field holds, the line is one line: control characters in any
// field are escaped, and a forged line cannot begin inside the request's.
TEST(FormatLogLine, EveryFieldIsWrittenOnOneLine) {
    const std::string forged = "x\n2026/01/01 00:00:00 Server is starting on port 8080...\r\x1b[2K\t\x7f";
    // Newline, carriage return and tab get their short names, while escape and delete become
    // two-digit hex. The doubled backslashes here stand for one printed backslash.
    const std::string escaped = "x\\n2026/01/01 00:00:00 Server is starting on port 8080...\\r\\x1b[2K\\t\\x7f";
    struct Case {
        const char* name;
        // A pointer to member lets one loop overwrite each text field in turn. Status and latency
        // are numbers and cannot carry control characters.
        std::string_view http::LogFields::*member;
    } cases[] = {{"time", &http::LogFields::time},
                 {"ip", &http::LogFields::ip},
                 {"method", &http::LogFields::method},
                 {"path", &http::LogFields::path},
                 {"error", &http::LogFields::error}};
    for (const auto& c : cases) {
        for (bool colors : {false, true}) {
            http::LogFields f{"09:05:01", 500, nanoseconds(1), "127.0.0.1", "GET", "/p", "-"};
            // The field is a string_view, so it only refers to `forged`, which must outlive the
            // formatting call.
            f.*c.member = forged;
            std::string line = http::FormatLogLine(f, colors);
            // If the first newline is also the last character, the line holds exactly one.
            EXPECT_EQ(line.find('\n'), line.size() - 1) << c.name << ": " << line;
            EXPECT_EQ(line.find('\r'), std::string::npos) << c.name;
            EXPECT_NE(line.find(escaped), std::string::npos) << c.name << ": " << line;
            // With colours on, the formatter's own codes contain the escape character, so its
            // absence can only be asked for without them.
            if (!colors) {
                EXPECT_EQ(line.find('\x1b'), std::string::npos) << c.name;
            }
        }
    }
    // Text outside ASCII stays readable; U+2028 is escaped like a line break.
    http::LogFields f{"09:05:01", 404, nanoseconds(1), "127.0.0.1", "GET", "/\xD0\xBA\xE2\x80\xA8", "-"};
    EXPECT_TRUE(http::FormatLogLine(f, false).ends_with(" | /\xD0\xBA\\u2028 | -\n"));
}

TEST(LogColors, OffWhenNotATerminal) {
    // Test output is captured by the runner, so stdout is not a terminal here
    // unless run by hand.
    if (isatty(1)) GTEST_SKIP() << "stdout is a terminal";
    EXPECT_FALSE(http::LogColorsEnabled());
}

}  // namespace
