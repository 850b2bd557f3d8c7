// Inputs found by fuzz/json_fuzz, kept as regression cases.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>

#include "platform/json/json.h"
#include "platform/fields/fields.h"

namespace {

// Records shaped like the service's: a text and a raw JSON member, and a
// one-text request.
struct Answer {
    std::string Type;
    json::Raw Data;
    static constexpr auto kFields = std::tuple{fields::F("type", &Answer::Type), fields::F("data", &Answer::Data)};
};

struct Request {
    std::string Payload;
    static constexpr auto kFields = std::tuple{fields::F("payload", &Request::Payload)};
};

// A number beyond the double range is parsed as an infinity, which has no
// JSON form (it was written out as "Infinity"). A raw JSON member holding
// one is refused; finite numbers, including the largest ones, still pass
// and are written as JSON that parses again.
TEST(JsonFuzzRegression, RawNumbersOutOfRange) {
    struct Case {
        const char* name;
        std::string body;
        bool ok;
    };
    const Case cases[] = {
        {"exponent beyond double", R"({"type":"quiz","data":1e581})", false},
        {"negative exponent beyond double", R"({"type":"quiz","data":-1e400})", false},
        {"nested in an array", R"({"type":"quiz","data":{"a":[1,2.5,1e581,-0.0]}})", false},
        {"nested in an object", R"({"type":"quiz","data":{"a":{"b":1E+999}}})", false},
        {"largest double", R"({"type":"quiz","data":1.7976931348623157e308})", true},
        {"tiny number underflows to zero", R"({"type":"quiz","data":1e-400})", true},
        {"big integer", R"({"type":"quiz","data":[18446744073709551615,-9223372036854775808]})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = json::Decode<Answer>(c.body);
        ASSERT_EQ(got.has_value(), c.ok) << (got ? json::Encode(*got) : got.error().message);
        if (!got) {
            EXPECT_EQ(got.error().message, "json: number out of range in field data");
            continue;
        }
        std::string enc = json::Encode(*got);
        boost::system::error_code ec;
        boost::json::parse(enc, ec);
        EXPECT_FALSE(ec) << enc;
        EXPECT_TRUE(json::Decode<Answer>(enc).has_value()) << enc;
    }
}

// Unknown keys are not read, so an out-of-range number there does not matter.
TEST(JsonFuzzRegression, OutOfRangeNumberUnderUnknownKey) {
    auto got = json::Decode<Request>(R"({"x":1e581,"payload":"p"})");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->Payload, "p");
}

}  // namespace
