/*
 * Checks a JSON codec in both directions: how strings, times and Boost values are written, and how
 * text is read into records that list their members in a kFields table. Many tests are tables of
 * named cases run through one loop, so a new rule often needs just another row. Decoding gives a
 * result that holds either the record or an error with a message, so the loops look at has_value()
 * or the bool form before they read the record. The tests share constants and small helpers but no
 * changing state, so their order does not matter.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/fields/fields.h"

namespace {

using base::Time;
using namespace std::string_literals;

// Base instant of many time cases, in seconds since 1970 UTC. An offset changes the clock that is
// written, not this number: with an offset of 19800 the same value reads 15:30:00+05:30.
constexpr std::int64_t k10h = 1714989600;  // 2024-05-06T10:00:00Z

// Gives WriteString an empty buffer and returns the whole result with its surrounding quotes, so
// that a case can compare the complete JSON text.
std::string str(std::string_view s) {
    std::string out;
    json::WriteString(out, s);
    return out;
}

// ---------------------------------------------------------------- strings

TEST(JsonEncodeString, EscapesAndUtf8) {
    struct Case {
        const char* name;
        // A std::string rather than a C string, because one input holds a NUL byte that would
        // otherwise end it early.
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"plain", "abc", R"("abc")"},
        {"empty", "", R"("")"},
        {"html characters", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"common control characters", "\n\r\t", R"("\n\r\t")"},
        {"other control characters", "\x01\x1f"s + '\0', R"("\u0001\u001f\u0000")"},
        {"DEL stays", "\x7f", "\"\x7f\""},
        {"Russian text as itself", "Прохождение квиза", "\"Прохождение квиза\""},
        {"emoji as itself", "\xF0\x9F\x8E\x81", "\"\xF0\x9F\x8E\x81\""},
        {"line separator", "a\u2028b", R"("a\u2028b")"},
        {"paragraph separator", "a\u2029b", R"("a\u2029b")"},
        {"neighbouring U+2027 as itself", "\u2027", "\"\u2027\""},
        {"lone continuation byte", "a\x80z", R"("a\ufffdz")"},
        {"invalid lead byte", "\xff", R"("\ufffd")"},
        {"overlong two-byte form", "\xC0\xAF", R"("\ufffd\ufffd")"},
        {"overlong three-byte form", "\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},
        {"truncated sequence at end", "x\xE2\x82", R"("x\ufffd\ufffd")"},
        {"truncated sequence before ASCII", "\xE2\x82x", R"("\ufffd\ufffdx")"},
        {"UTF-16 surrogate encoded", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
    };
    for (const auto& c : cases) EXPECT_EQ(str(c.in), c.want) << c.name;
}

// Checks the escapes against the parser instead of fixed texts: all 32 characters below 0x20 must
// come back unchanged, whichever escape form was chosen for each.
TEST(JsonEncodeString, ControlCharactersDecodeBack) {
    std::string all;
    // Starts at 0, so the text begins with a NUL; push_back and the string's stored length keep it
    // in the comparison.
    for (int c = 0; c < 0x20; ++c) all.push_back(static_cast<char>(c));
    auto v = json::Parse(str(all));
    // Has to be an ASSERT, since the lines after it read the parsed value.
    ASSERT_TRUE(v.has_value()) << v.error().message;
    ASSERT_TRUE(v->is_string());
    EXPECT_EQ(std::string(v->as_string()), all);
}

// ---------------------------------------------------------------- times

TEST(JsonTime, Format) {
    struct Case {
        Time t;
        const char* want;
    };
    // The members are seconds, nanoseconds and offset in seconds. The fraction is written without
    // trailing zeros (120'000'000 gives .12) and left out when zero. Second -1 must land on
    // 23:59:59 of the previous day, which needs division that rounds down for times before 1970.
    const Case cases[] = {
        {{k10h, 0, 0}, "2024-05-06T10:00:00Z"},
        {{k10h, 120'000'000, 0}, "2024-05-06T10:00:00.12Z"},
        {{k10h, 1, 0}, "2024-05-06T10:00:00.000000001Z"},
        {{k10h, 123'456'000, 0}, "2024-05-06T10:00:00.123456Z"},
        {{k10h, 0, 5 * 3600 + 30 * 60}, "2024-05-06T15:30:00+05:30"},
        {{k10h, 0, -8 * 3600}, "2024-05-06T02:00:00-08:00"},
        {{k10h, 500'000'000, -8 * 3600}, "2024-05-06T02:00:00.5-08:00"},
        {{k10h - 11 * 3600, 0, -3600}, "2024-05-05T22:00:00-01:00"},  // day before in that zone
        {Time{}, "0001-01-01T00:00:00Z"},
        {{-1, 0, 0}, "1969-12-31T23:59:59Z"},
        {{951825600, 0, 0}, "2000-02-29T12:00:00Z"},
        {{253402300799, 999'999'999, 0}, "9999-12-31T23:59:59.999999999Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::FormatTime(c.t), c.want) << c.want;
    // A default Time is the first instant of year 1, not second 0 of 1970, and IsZero() has to
    // agree with that.
    EXPECT_TRUE(Time{}.IsZero());
    EXPECT_EQ(json::Encode(Time{k10h, 0, 0}), R"("2024-05-06T10:00:00Z")");
}

// The digits written by hand agree with printf's over the years, fractions
// and offsets (including years and offsets outside the usual ranges).
TEST(JsonTime, FormatAgreesWithPrintfEverywhere) {
    // A second, independent way to format a time, used as the yardstick: shift to local time,
    // split into day and second of day, turn the day into a date, then print each part with
    // snprintf.
    auto reference = [](const Time& t) {
        std::int64_t local = t.sec + t.offset;
        // Rounds down for negative times too. For local = -1 this gives day -1 and then second
        // 86399 of that day, 23:59:59; plain division would give day 0 and a negative second.
        std::int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
        std::int64_t secOfDay = local - days * 86400;
        // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
        std::int64_t z = days + 719468;
        // An era is 400 years, or 146097 days, after which the calendar repeats. Taking 146096 off
        // a negative z makes the division round down, so doe below stays within 0 to 146096.
        std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
        std::int64_t doe = z - era * 146097;
        // Takes out the leap days before dividing by 365. For 2000-02-29, z is 730484, so era is
        // 4, doe is 146096 and yoe is 145999 / 365 = 399.
        std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        // Day of a year that starts on 1 March, which puts the leap day at the very end. The
        // example goes on with 146096 - 145731 = 365.
        std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        // Month counted from March as 0, so February is 11. Day 365 gives 1827 / 153 = 11, then d
        // = 365 - 337 + 1 = 29 and m = 2.
        std::int64_t mp = (5 * doy + 2) / 153;
        unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
        unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
        // January and February belong to the March-based year that began before them, so they need
        // one more: 399 + 1600 + 1 = 2000.
        std::int64_t y = yoe + era * 400 + (m <= 2);
        char buf[96];
        // The widths are minimums: year 0 is padded to 0000, while year 10000 takes five digits.
        std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), m, d,
                      static_cast<int>(secOfDay / 3600), static_cast<int>(secOfDay / 60 % 60),
                      static_cast<int>(secOfDay % 60));
        std::string out = buf;
        if (t.nsec != 0) {
            // Nine padded digits keep the leading zeros that give the fraction its value; the
            // zeros at the end are then cut. 500 becomes 000000500 and then 0000005.
            std::snprintf(buf, sizeof buf, "%09d", t.nsec);
            std::string f = buf;
            while (!f.empty() && f.back() == '0') f.pop_back();
            out += "." + f;
        }
        if (t.offset == 0) return out + "Z";
        // The sign is taken off first, so that division and remainder work on a positive number
        // and the sign is printed once. For -28800 this gives 8 hours and 0 minutes, written
        // -08:00.
        int off = t.offset < 0 ? -t.offset : t.offset;
        std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
        return out + buf;
    };
    // Chosen around edges: the first second of year 1 and the one before it, both sides of 1970,
    // the end of a day, a leap day, and the last second of year 9999 with the one after it.
    const std::int64_t secs[] = {Time::kZeroUnix, -62135596801, -1,        0, 1, 86399, 86400, 951825600, k10h,
                                 253402300799,    253402300800, 4102444800};
    const std::int32_t nsecs[] = {0, 1, 10, 120'000'000, 123'456'789, 999'999'999, 500};
    // 359999 still fits two hour digits (99:59), while 360000 needs three (100:00). Seconds of an
    // offset are dropped: -400000 is written -111:06.
    const std::int32_t offsets[] = {0, 60, -60, 19800, -28800, 50400, -43200, 359999, 360000, -400000};
    // Runs every combination, 12 * 7 * 10 = 840 times, so that carries between fraction, offset
    // and date are met together.
    for (auto sec : secs)
        for (auto nsec : nsecs)
            for (auto off : offsets) {
                Time t{sec, nsec, off};
                EXPECT_EQ(base::FormatTime(t), reference(t)) << sec << " " << nsec << " " << off;
            }
}

TEST(JsonTime, ParseValid) {
    struct Case {
        const char* in;
        std::int64_t sec;
        std::int32_t nsec;
        std::int32_t offset;
        const char* formatted;  // how it is written back
    };
    // The seconds are those of the UTC instant, with the offset kept beside them: 15:30:00+05:30
    // gives k10h and 19800. Writing back normalises the text, so small t and z become capitals,
    // +00:00 becomes Z and trailing zeros of the fraction go. Fraction digits after the ninth are
    // accepted but not kept.
    const Case cases[] = {
        {"2024-05-06T10:00:00Z", k10h, 0, 0, "2024-05-06T10:00:00Z"},
        {"2024-05-06t10:00:00z", k10h, 0, 0, "2024-05-06T10:00:00Z"},
        {"2024-05-06T10:00:00.12Z", k10h, 120'000'000, 0, "2024-05-06T10:00:00.12Z"},
        {"2024-05-06T10:00:00.120000Z", k10h, 120'000'000, 0, "2024-05-06T10:00:00.12Z"},
        {"2024-05-06T10:00:00.0Z", k10h, 0, 0, "2024-05-06T10:00:00Z"},
        {"2024-05-06T10:00:00.1234567891Z", k10h, 123'456'789, 0, "2024-05-06T10:00:00.123456789Z"},
        {"2024-05-06T15:30:00+05:30", k10h, 0, 19800, "2024-05-06T15:30:00+05:30"},
        {"2024-05-06T02:00:00-08:00", k10h, 0, -28800, "2024-05-06T02:00:00-08:00"},
        {"2024-05-06T10:00:00+00:00", k10h, 0, 0, "2024-05-06T10:00:00Z"},
        {"0001-01-01T00:00:00Z", Time::kZeroUnix, 0, 0, "0001-01-01T00:00:00Z"},
        {"2000-02-29T12:00:00Z", 951825600, 0, 0, "2000-02-29T12:00:00Z"},
    };
    for (const auto& c : cases) {
        auto t = base::ParseTime(c.in);
        // Stops before the result is read, as there is no time to look at when parsing failed.
        ASSERT_TRUE(t.has_value()) << c.in;
        EXPECT_EQ(t->sec, c.sec) << c.in;
        EXPECT_EQ(t->nsec, c.nsec) << c.in;
        EXPECT_EQ(t->offset, c.offset) << c.in;
        EXPECT_EQ(base::FormatTime(*t), c.formatted) << c.in;
    }
}

// The parser must match the whole text and check the day against its month and year: 31 April and
// 29 February 2023 fail although both day numbers exist in other months.
TEST(JsonTime, ParseInvalid) {
    const char* cases[] = {
        "",
        "2024-05-06",
        "2024-05-06T10:00:00",        // no zone
        "2024-05-06 10:00:00Z",       // blank instead of T
        "2024-05-06T10:00Z",          // no seconds
        "2024-5-06T10:00:00Z",        // one-digit month
        "2024-13-01T10:00:00Z",       // month 13
        "2024-00-01T10:00:00Z",       // month 0
        "2023-02-29T10:00:00Z",       // not a leap year
        "2024-04-31T10:00:00Z",       // April has 30 days
        "2024-05-06T24:00:00Z",       // hour 24
        "2024-05-06T10:60:00Z",       // minute 60
        "2024-05-06T10:00:60Z",       // second 60
        "2024-05-06T10:00:00.Z",      // empty fraction
        "2024-05-06T10:00:00+0530",   // offset without colon
        "2024-05-06T10:00:00+05",     // offset without minutes
        "2024-05-06T10:00:00+24:00",  // offset hour out of range
        "2024-05-06T10:00:00+05:60",  // offset minute out of range
        "2024-05-06T10:00:00ZZ",      // trailing text
        "2024-05-06T10:00:00Z ",      // trailing blank
        " 2024-05-06T10:00:00Z",      // leading blank
        "1714989600",
    };
    // The quotes in the message make an empty text or a stray blank visible.
    for (const char* c : cases) EXPECT_FALSE(base::ParseTime(c).has_value()) << '"' << c << '"';
}

TEST(JsonEncodeValue, BoostValueUsesSameStringRules) {
    boost::json::value v = boost::json::parse(R"({"b":"<&>","a":[1,true,null,"\u2028"],"n":-3})");
    // Members in stored order, texts escaped as for records.
    EXPECT_EQ(json::Encode(v), R"({"b":"\u003c\u0026\u003e","a":[1,true,null,"\u2028"],"n":-3})");
}

// ---------------------------------------------------------------- records: decoding

// Small records of the codec's own, shaped like the service's records:
// every kind of member the field tables use.
struct Item {
    std::int64_t ID = 0;
    std::string Title;
    // An optional member tells a missing or null value from an empty one: {"description":""} gives
    // a present, empty text, while null gives none.
    std::optional<std::string> Description;
    std::int64_t PriceStars = 0;
    std::string DeliveryType;
    std::int64_t Stock = 0;
    bool IsActive = false;
    std::optional<std::int64_t> CreatedBy;
    Time CreatedAt;
    // Pairs each JSON key with the member it fills. The keys are in lower case here, but decoding
    // matches them in any letter case.
    static constexpr auto kFields = std::tuple{fields::F("id", &Item::ID),
                                               fields::F("title", &Item::Title),
                                               fields::F("description", &Item::Description),
                                               fields::F("price_stars", &Item::PriceStars),
                                               fields::F("delivery_type", &Item::DeliveryType),
                                               fields::F("stock", &Item::Stock),
                                               fields::F("is_active", &Item::IsActive),
                                               fields::F("created_by", &Item::CreatedBy),
                                               fields::F("created_at", &Item::CreatedAt)};
};

struct Pick {
    std::int64_t QuestionID = 0;
    // A list that can be absent as well as empty, so it is tested with has_value() before its
    // elements are read.
    fields::List<std::int64_t> OptionIDs;
    static constexpr auto kFields = std::tuple{fields::F("question_id", &Pick::QuestionID),
                                               fields::F("option_ids", &Pick::OptionIDs)};
};

struct Picks {
    fields::List<Pick> Answers;
    static constexpr auto kFields = std::tuple{fields::F("answers", &Picks::Answers)};
};

// Runs the decoding rules on one flat record: key matching, duplicates, nulls, number and time
// forms, and what makes a whole body fail.
TEST(JsonDecode, Rules) {
    using Reward = Item;
    struct Case {
        const char* name;
        std::string body;
        bool ok;
        // Looks at the decoded record; it is null in the rows that must fail, which have no record
        // to look at.
        std::function<void(const Reward&)> check;
    };
    // Among duplicates the position decides, not how exactly the key is spelled: title, Title,
    // title ends with the third. Integers must be written without fraction or exponent, so 5.0 and
    // 1e2 are refused although their values are whole, while -0 reads as 0. One member of the
    // wrong type fails the whole body, even after good ones.
    const Case cases[] = {
        {"empty object leaves zero values", "{}", true,
         [](const Reward& r) {
             EXPECT_EQ(r.ID, 0);
             EXPECT_EQ(r.Title, "");
             EXPECT_FALSE(r.Description.has_value());
             EXPECT_FALSE(r.IsActive);
             EXPECT_TRUE(r.CreatedAt.IsZero());
         }},
        {"exact keys", R"({"title":"a","price_stars":5,"stock":-1,"is_active":true,"created_by":9001})", true,
         [](const Reward& r) {
             EXPECT_EQ(r.Title, "a");
             EXPECT_EQ(r.PriceStars, 5);
             EXPECT_EQ(r.Stock, -1);
             EXPECT_TRUE(r.IsActive);
             // Compares the optional itself, so an absent value shows up as a plain mismatch and
             // is never dereferenced.
             EXPECT_EQ(r.CreatedBy, 9001);
         }},
        {"keys ignore letter case", R"({"TITLE":"a","Price_Stars":5,"DELIVERY_type":"digital"})", true,
         [](const Reward& r) {
             EXPECT_EQ(r.Title, "a");
             EXPECT_EQ(r.PriceStars, 5);
             EXPECT_EQ(r.DeliveryType, "digital");
         }},
        {"unknown keys ignored", R"({"title":"a","nope":{"x":[1,2]},"titles":"b"})", true,
         [](const Reward& r) { EXPECT_EQ(r.Title, "a"); }},
        {"later duplicate wins", R"({"title":"a","title":"b"})", true,
         [](const Reward& r) { EXPECT_EQ(r.Title, "b"); }},
        {"later case-folded duplicate wins", R"({"title":"a","TITLE":"b"})", true,
         [](const Reward& r) { EXPECT_EQ(r.Title, "b"); }},
        {"later exact duplicate wins over folded", R"({"TITLE":"a","title":"b"})", true,
         [](const Reward& r) { EXPECT_EQ(r.Title, "b"); }},
        {"repeated key around a folded one", R"({"title":"a","Title":"b","title":"c"})", true,
         [](const Reward& r) { EXPECT_EQ(r.Title, "c"); }},
        {"null leaves empty and absent",
         R"({"title":null,"description":null,"price_stars":null,"is_active":null,"created_at":null,"created_by":null})",
         true,
         [](const Reward& r) {
             // Null on a plain member leaves its zero value, while an optional one stays absent.
             EXPECT_EQ(r.Title, "");
             EXPECT_FALSE(r.Description.has_value());
             EXPECT_EQ(r.PriceStars, 0);
             EXPECT_FALSE(r.CreatedBy.has_value());
         }},
        {"later null makes optional absent", R"({"description":"d","description":null})", true,
         [](const Reward& r) { EXPECT_FALSE(r.Description.has_value()); }},
        {"empty optional text is present", R"({"description":""})", true,
         [](const Reward& r) { EXPECT_EQ(r.Description, ""); }},
        {"RFC 3339 time", R"({"created_at":"2024-05-06T15:30:00.5+05:30"})", true,
         [](const Reward& r) { EXPECT_EQ(base::FormatTime(r.CreatedAt), "2024-05-06T15:30:00.5+05:30"); }},
        {"64-bit extremes", R"({"created_by":-9223372036854775808,"stock":9223372036854775807})", true,
         [](const Reward& r) {
             EXPECT_EQ(*r.CreatedBy, INT64_MIN);
             EXPECT_EQ(r.Stock, INT64_MAX);
         }},
        {"negative zero integer", R"({"stock":-0})", true, [](const Reward& r) { EXPECT_EQ(r.Stock, 0); }},
        {"white space around", " \n\t{ \"title\" : \"a\" }\r\n ", true,
         [](const Reward& r) { EXPECT_EQ(r.Title, "a"); }},
        {"escaped key matches", R"({"\u0074itle":"a"})", true, [](const Reward& r) { EXPECT_EQ(r.Title, "a"); }},
        {"top-level null decodes to zero", "null", true, [](const Reward& r) { EXPECT_EQ(r.Title, ""); }},

        {"empty body", "", false, nullptr},
        {"blank body", "  \n", false, nullptr},
        {"trailing garbage", R"({"title":"a"} x)", false, nullptr},
        {"two values", "{}{}", false, nullptr},
        {"malformed", R"({"title":"a",})", false, nullptr},
        {"comment", "{} // c", false, nullptr},
        {"top level array", "[]", false, nullptr},
        {"top level string", R"("x")", false, nullptr},
        {"string for integer", R"({"price_stars":"5"})", false, nullptr},
        {"fraction for integer", R"({"price_stars":1.5})", false, nullptr},
        {"whole fraction for integer", R"({"price_stars":5.0})", false, nullptr},
        {"exponent for integer", R"({"price_stars":1e2})", false, nullptr},
        {"above int64", R"({"stock":9223372036854775808})", false, nullptr},
        {"below int64", R"({"stock":-9223372036854775809})", false, nullptr},
        {"huge number", R"({"stock":1e400})", false, nullptr},
        {"number for text", R"({"title":5})", false, nullptr},
        {"bool as number", R"({"is_active":1})", false, nullptr},
        {"text for bool", R"({"is_active":"true"})", false, nullptr},
        {"object for text", R"({"description":{}})", false, nullptr},
        {"wrong type in optional integer", R"({"created_by":"9001"})", false, nullptr},
        {"time not RFC 3339", R"({"created_at":"2024-05-06 10:00:00"})", false, nullptr},
        {"time as number", R"({"created_at":1714989600})", false, nullptr},
        {"wrong type in a case-folded key", R"({"PRICE_STARS":"x"})", false, nullptr},
        {"wrong type after good members", R"({"title":"a","stock":true})", false, nullptr},
    };
    for (const auto& c : cases) {
        auto got = json::Decode<Reward>(c.body);
        // An EXPECT, so that one wrong row does not hide those after it. The error message is read
        // just when there is no value.
        EXPECT_EQ(got.has_value(), c.ok) << c.name << (got ? "" : ": " + got.error().message);
        // Both conditions are needed: a body that decodes against expectation has no check to
        // call, and a failed one has no record to pass.
        if (got && c.check) {
            SCOPED_TRACE(c.name);
            c.check(*got);
        }
    }
}

// The same rules one and two levels down: a wrong type inside a list element fails the whole body,
// and keys are matched in any letter case there too.
TEST(JsonDecode, NestedListsAndRecords) {
    struct Case {
        const char* name;
        const char* body;
        bool ok;
        std::function<void(const Picks&)> check;
    };
    const Case cases[] = {
        {"missing answers is absent", "{}", true, [](const auto& s) { EXPECT_FALSE(s.Answers.has_value()); }},
        {"null answers is absent", R"({"answers":null})", true,
         [](const auto& s) { EXPECT_FALSE(s.Answers.has_value()); }},
        {"empty answers is empty", R"({"Answers":[]})", true,
         [](const auto& s) {
             ASSERT_TRUE(s.Answers.has_value());
             EXPECT_TRUE(s.Answers->empty());
         }},
        {"nested with folded keys", R"({"answers":[{"QUESTION_ID":3,"option_ids":[1,2]},{"question_id":4}]})", true,
         [](const auto& s) {
             // A failed ASSERT leaves just this lambda, which keeps the indexing below from
             // running; the loop then goes on with the next row.
             ASSERT_TRUE(s.Answers.has_value());
             ASSERT_EQ(s.Answers->size(), 2u);
             EXPECT_EQ((*s.Answers)[0].QuestionID, 3);
             EXPECT_EQ((*s.Answers)[0].OptionIDs, (std::vector<std::int64_t>{1, 2}));
             // The second answer has no option_ids key, so its list is absent rather than empty.
             EXPECT_FALSE((*s.Answers)[1].OptionIDs.has_value());
         }},
        {"null element leaves a zero record", R"({"answers":[null]})", true,
         [](const auto& s) {
             // A null element still takes up its place in the list, with all its members at their
             // zero values.
             ASSERT_EQ(s.Answers->size(), 1u);
             EXPECT_EQ((*s.Answers)[0].QuestionID, 0);
         }},
        {"later duplicate list wins", R"({"answers":[{"question_id":1}],"answers":[]})", true,
         [](const auto& s) { EXPECT_TRUE(s.Answers->empty()); }},
        {"answers not a list", R"({"answers":{}})", false, nullptr},
        {"element not an object", R"({"answers":[1]})", false, nullptr},
        {"option id with fraction", R"({"answers":[{"question_id":1,"option_ids":[1.5]}]})", false, nullptr},
        {"option id as text", R"({"answers":[{"question_id":1,"option_ids":["1"]}]})", false, nullptr},
    };
    for (const auto& c : cases) {
        auto got = json::Decode<Picks>(c.body);
        EXPECT_EQ(got.has_value(), c.ok) << c.name << (got ? "" : ": " + got.error().message);
        if (got && c.check) {
            SCOPED_TRACE(c.name);
            c.check(*got);
        }
    }
}

// Holds a plain int, narrower than the 64-bit members above, to test the range check for that
// width.
struct IntRec {
    int N = 0;
    static constexpr auto kFields = std::tuple{fields::F("n", &IntRec::N)};
};

TEST(JsonDecode, IntMemberRange) {
    EXPECT_EQ(json::Decode<IntRec>(R"({"n":2147483647})")->N, 2147483647);
    EXPECT_EQ(json::Decode<IntRec>(R"({"n":-2147483648})")->N, -2147483648);
    // One above the largest 32-bit int: it must be refused, not wrapped round to -2147483648.
    EXPECT_FALSE(json::Decode<IntRec>(R"({"n":2147483648})").has_value());
    EXPECT_FALSE(json::Decode<IntRec>(R"({"n":-2147483649})").has_value());
}

// Decoded texts are repaired: each byte that starts no valid UTF-8 sequence
// becomes U+FFFD, so a stored title is always valid UTF-8.
TEST(JsonDecode, InvalidUtf8InTextsBecomesReplacementCharacter) {
    // In the first row the blank after \xff also ends the hex escape; without it the b would be
    // taken as another hex digit.
    struct Case {
        std::string body, want;
    } cases[] = {
        {"{\"title\":\"a\xff b\"}", "a\xEF\xBF\xBD b"},
        {"{\"title\":\"\xC3\"}", "\xEF\xBF\xBD"},                                  // truncated sequence
        {"{\"title\":\"\xED\xA0\x80\"}", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"{\"title\":\"Приз\"}", "Приз"},
    };
    for (const auto& c : cases) {
        auto q = json::Decode<Item>(c.body);
        ASSERT_TRUE(q.has_value()) << q.error().message;
        EXPECT_EQ(q->Title, c.want);
    }
}

// Well-formed JSON may escape a surrogate without its partner (a browser's
// JSON.stringify of a text cut inside an emoji): it decodes as U+FFFD, in
// the members the record reads and in those it ignores; proper pairs and
// escaped backslashes are left alone.
TEST(JsonDecode, UnpairedSurrogateEscapesBecomeReplacementCharacter) {
    // The UTF-8 bytes of U+FFFD.
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string body, want;
    } cases[] = {
        {R"({"title":"Quiz \ud83d"})", "Quiz " + fffd},
        {R"({"title":"\ud83d\ude00 ok"})", "\xF0\x9F\x98\x80 ok"},
        {R"({"title":"\uD83D\uDE00"})", "\xF0\x9F\x98\x80"},
        {R"({"title":"\ude00\ud83d"})", fffd + fffd},
        {R"({"title":"\ud83d\ud83d\ude00"})", fffd + "\xF0\x9F\x98\x80"},
        {R"({"title":"\ud83dx\ude00"})", fffd + "x" + fffd},
        {R"({"title":"a\\ud83d"})", "a\\ud83d"},
        {R"({"title":"\\\ud83d\""})", "\\" + fffd + "\""},
        {R"({"description":"\udfff","title":"kept"})", "kept"},
        {R"({"ignored":["\ud800",{"\udc00":1}],"title":"t"})", "t"},
        {R"({"\ud83d":"key","title":"\u00e9"})", "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        auto q = json::Decode<Item>(c.body);
        // The body goes into the message because these rows have no names.
        ASSERT_TRUE(q.has_value()) << c.body << ": " << q.error().message;
        EXPECT_EQ(q->Title, c.want) << c.body;
    }
    // Malformed escapes stay malformed.
    for (const char* bad : {R"({"title":"\ud83"})", R"({"title":"\uZZZZ"})", R"({"title":"\x"})"})
        EXPECT_FALSE(json::Decode<Item>(bad).has_value()) << bad;
}

}  // namespace

namespace {

// A record whose list members are bounded: "ids" to 3 elements, "items" to 2.
struct BoundedItem {
    std::int64_t N = 0;
    std::vector<std::string> Tags;
    // The last argument of json::F is the bound on the number of elements, here 1 for tags; the
    // entry for n gives none.
    static constexpr auto kFields = std::tuple{json::F("n", &BoundedItem::N),
                                               json::F("tags", &BoundedItem::Tags, json::kNone, 1)};
};
struct Bounded {
    // Can be absent, while Items below is a plain vector that is simply empty when its key is
    // missing.
    json::List<std::int64_t> IDs;
    std::vector<BoundedItem> Items;
    std::string Name;
    static constexpr auto kFields = std::tuple{json::F("ids", &Bounded::IDs, json::kNone, 3),
                                               json::F("items", &Bounded::Items, json::kNone, 2),
                                               json::F("name", &Bounded::Name)};
};

// Repeats `piece` n times, comma separated.
std::string repeated(const std::string& piece, int n) {
    std::string out;
    // The comma goes before each piece but the first, so there is none at the end: "7" three times
    // gives 7,7,7, and n = 0 gives an empty text.
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + piece;
    return out;
}

}  // namespace

// A bounded list keeps one element beyond its bound, so that the reader sees
// the excess; the rest is checked but not built. Unbounded lists and lists
// within the bound decode as before.
TEST(JsonDecode, BoundedListsKeepOneElementBeyondTheirBound) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        // Expected sizes after decoding; firstTags is the number of tags in the first item, or 0
        // when there are no items.
        std::size_t ids, items, firstTags;
    };
    // An overfull list ends at its bound plus one, however long the input: ids is bounded to 3, so
    // both 4 and 100000 elements leave 4, and a reader can tell the excess by size > bound.
    // Skipped elements must still be valid JSON but need not have the right type, so "x" among
    // integers passes there while a stray comma fails.
    const Case cases[] = {
        {"within the bounds", R"({"ids":[1,2,3],"items":[{"tags":["a"]},{}]})", true, 3, 2, 1},
        {"one over", R"({"ids":[1,2,3,4],"items":[{},{},{}]})", true, 4, 3, 0},
        {"far over", "{\"ids\":[" + repeated("7", 100000) + "],\"items\":[" + repeated("{\"tags\":[\"x\",\"y\"]}", 5000) +
                         "]}",
         true, 4, 3, 2},
        {"nested bound", R"({"items":[{"tags":["a","b","c","d"]}]})", true, 0, 1, 2},
        {"a skipped element of another type is not read", "{\"ids\":[" + repeated("1", 10) + ",\"x\"]}", true, 4, 0, 0},
        {"a syntax error in the skipped part fails", "{\"ids\":[" + repeated("1", 10) + ",]}", false, 0, 0, 0},
        {"skipped strings are not kept", "{\"items\":[{},{},{}," + repeated("\"" + std::string(1000, 'z') + "\"", 100) +
                                             "],\"name\":\"n\"}",
         true, 0, 3, 0},
    };
    for (const auto& c : cases) {
        auto v = json::Decode<Bounded>(c.text);
        ASSERT_EQ(static_cast<bool>(v), c.ok) << c.name << (v ? "" : ": " + v.error().message);
        if (!v) continue;
        // An absent list counts as 0, which lets one column serve both missing and empty lists.
        EXPECT_EQ(v->IDs ? v->IDs->size() : 0, c.ids) << c.name;
        EXPECT_EQ(v->Items.size(), c.items) << c.name;
        // Checks for an empty vector first, because Items[0] would not exist.
        EXPECT_EQ(v->Items.empty() ? 0 : v->Items[0].Tags.size(), c.firstTags) << c.name;
    }
}

// A member given many times keeps only its last value while it is parsed, so
// repeating it costs no memory; the later value wins as before, whatever the
// letter case of its key.
TEST(JsonDecode, RepeatedMembersKeepTheLastValue) {
    // 50000 copies of one key come first, then the same key in capitals with a different list, so
    // the value that must win is also the one spelled differently from the table.
    std::string text = "{" + repeated(R"("ids":[1,2,3])", 50000) + R"(,"IDS":[9],"Name":"a","name":"b"})";
    auto v = json::Decode<Bounded>(text);
    ASSERT_TRUE(v) << v.error().message;
    // The last list replaces the earlier ones and is not appended to them: 9 alone remains.
    EXPECT_EQ(*v->IDs, std::vector<std::int64_t>{9});
    EXPECT_EQ(v->Name, "b");
}
