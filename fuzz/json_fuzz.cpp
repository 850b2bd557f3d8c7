// The JSON body decoder on arbitrary text, for the request and domain
// records. The first byte picks the record, the rest is the body. What
// decodes must encode to strict JSON (valid UTF-8, accepted by Boost.JSON's
// own parser), decode again to the same JSON value, and encode to the same
// text from the second time on.
// Text that is not one JSON value never decodes.
#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/direct.h"
#include "platform/json/json.h"
#include "fuzz_check.h"
#include "app/middleware/auth.h"
#include "app/models/models.h"

namespace {

// No raw control characters and no "<", ">", "&" outside escapes: the
// encoder escapes them in every text it writes.
void CheckEscaped(const std::string& enc) {
    for (unsigned char c : enc) {
        FUZZ_CHECK(c >= 0x20);
        FUZZ_CHECK(c != '<' && c != '>' && c != '&');
    }
}

// Equal JSON values; doubles may differ in the last place, as Boost 1.81's
// parser does not round every decimal text to the nearest double.
bool Same(const boost::json::value& a, const boost::json::value& b) {
    if (a.is_double() && b.is_double()) {
        double x = a.get_double(), y = b.get_double();
        return x == y || std::fabs(x - y) <= 1e-15 * std::max(std::fabs(x), std::fabs(y));
    }
    if (a.kind() != b.kind()) return false;
    if (a.is_array()) {
        const auto &x = a.get_array(), &y = b.get_array();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!Same(x[i], y[i])) return false;
        return true;
    }
    if (a.is_object()) {
        const auto &x = a.get_object(), &y = b.get_object();
        if (x.size() != y.size()) return false;
        auto i = x.begin(), j = y.begin();
        for (; i != x.end(); ++i, ++j)
            if (i->key() != j->key() || !Same(i->value(), j->value())) return false;
        return true;
    }
    return a == b;
}

template <class T>
void RoundTrip(std::string_view body) {
    auto decoded = json::Decode<T>(body);
    if (!json::Parse(body)) FUZZ_CHECK(!decoded);
    if (!decoded) {
        FUZZ_CHECK(!decoded.error().message.empty());
        return;
    }
    std::string first = json::Encode(*decoded);
    CheckEscaped(first);
    boost::system::error_code ec;
    boost::json::value strict = boost::json::parse(first, ec);  // strict UTF-8
    FUZZ_CHECK(!ec);
    FUZZ_CHECK(strict.is_object());

    auto again = json::Decode<T>(first);
    if (!again) {
        std::fprintf(stderr, "re-decode failed: %s\nencoded: %s\n", again.error().message.c_str(), first.c_str());
        FUZZ_CHECK(again.has_value());
    }
    // The same JSON value both times (invalid UTF-8 is written as the escape
    // \ufffd the first time, as the character itself the second time).
    // Compared as our parser reads them: repaired keys may collide, and
    // then the later member wins (Boost.JSON's own parser keeps the first).
    std::string second = json::Encode(*again);
    boost::json::parse(second, ec);
    FUZZ_CHECK(!ec);
    boost::json::value v1 = *json::Parse(first), v2 = *json::Parse(second);
    if (!Same(v1, v2)) std::fprintf(stderr, "first:  %s\nsecond: %s\n", first.c_str(), second.c_str());
    FUZZ_CHECK(Same(v1, v2));
    // From then on the text is stable (but for such doubles).
    auto third = json::Decode<T>(second);
    FUZZ_CHECK(third.has_value());
    auto v3 = json::Parse(json::Encode(*third));
    FUZZ_CHECK(v3 && Same(v2, *v3));
}

// The decoder of jsonb lists, which mostly skips the tree, on the same
// text: exactly the tree's value or error.
template <class T>
void SameAsTree(std::string_view text) {
    T direct{}, tree{};
    auto d = json::DecodeInto(text, direct);
    auto v = json::Parse(text);
    base::Result<void> t = v ? json::Read(*v, "", tree) : base::Result<void>(base::Fail(v.error()));
    FUZZ_CHECK(d.has_value() == t.has_value());
    if (d) FUZZ_CHECK(json::Encode(direct) == json::Encode(tree));
    else FUZZ_CHECK(d.error().message == t.error().message);
}

// The record decoder that mostly skips the tree: exactly Decode's value or error.
template <class T>
void SameAsDecode(std::string_view text) {
    auto d = json::DecodeDirect<T>(text);
    auto t = json::Decode<T>(text);
    FUZZ_CHECK(d.has_value() == t.has_value());
    if (d) FUZZ_CHECK(json::Encode(*d) == json::Encode(*t));
    else FUZZ_CHECK(d.error().message == t.error().message);
}

using Fn = void (*)(std::string_view);
constexpr std::array<Fn, 21> kRecords = {
    &RoundTrip<models::Quiz>,
    &RoundTrip<models::Question>,
    &RoundTrip<models::Option>,
    &RoundTrip<models::SubmissionRequest>,
    &RoundTrip<models::UserAnswer>,
    &RoundTrip<models::QuizAttempt>,
    &RoundTrip<models::Reward>,
    &RoundTrip<models::Purchase>,
    &RoundTrip<models::QRScan>,
    &RoundTrip<models::User>,
    &RoundTrip<models::Admin>,
    &RoundTrip<models::Transaction>,
    &RoundTrip<models::CanRepeatResponse>,
    &RoundTrip<models::QRTokenData>,
    &RoundTrip<models::QRValidateRequest>,
    &RoundTrip<models::QRValidateResponse>,
    &RoundTrip<models::GrantStarsRequest>,
    &RoundTrip<models::CreateOperatorRequest>,
    &RoundTrip<models::GenerateQRCodesRequest>,
    &RoundTrip<models::GenerateQRCodesResponse>,
    &RoundTrip<middleware::TelegramUserData>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    kRecords[data[0] % kRecords.size()](body);
    SameAsTree<fields::List<models::Option>>(body);
    SameAsTree<std::vector<models::Question>>(body);
    SameAsDecode<middleware::TelegramUserData>(body);
    return 0;
}
