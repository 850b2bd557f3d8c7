// Init-data validation against signatures computed here with OpenSSL's
// EVP_MAC over data-check strings written out by hand.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "app/middleware/auth.h"
#include "app/middleware/sign.h"

namespace {

// Default token for telegramHash, and the one handed to the validator, so both sides agree unless
// a test picks another on purpose.
constexpr const char* kToken = "123456:TEST-bot-token";

// Returns the raw digest bytes, not hex, because telegramHash uses one result as the key of the
// next call.
std::string hmacSHA256(const std::string& key, const std::string& msg) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    // A writable array, since the parameter constructor takes a non-const pointer. The parameter
    // keeps pointing at it, so it must live until EVP_MAC_init has read it.
    char digest[] = "SHA256";
    // A size of 0 tells OpenSSL to measure the string itself.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params);
    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    // Larger than the 32 bytes of a SHA-256 digest; len receives the true size, and only that many
    // bytes are returned.
    unsigned char out[64];
    size_t len = 0;
    EVP_MAC_final(ctx, out, &len, sizeof out);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string hexOf(const std::string& bytes, bool upper = false) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    // The bytes are read as unsigned so that the shift gives an index from 0 to 15. As a signed
    // char, a byte of 0x80 or above could index before the table. Byte 0xAB becomes the digits a
    // and b.
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// The signature Telegram would send for this data-check string.
std::string telegramHash(const std::string& dataCheck, const std::string& token = kToken, bool upper = false) {
    // Two steps: an HMAC over the token, keyed with the constant text, gives the secret, and that
    // secret keys the HMAC over the data-check string. Swapping key and message in the inner call
    // would give another signature.
    return hexOf(hmacSHA256(hmacSHA256("WebAppData", token), dataCheck), upper);
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
    return s;
}

// The defaults describe a result with no user and no date, so a bare Want{} expects id 0, an empty
// name and auth date 0.
struct Want {
    std::int64_t id = 0;
    std::string firstName;
    std::int64_t authDate = 0;
};

struct Case {
    // Becomes the last part of the test's name, so it must be unique in the table and use only
    // letters, digits and underscores.
    const char* name;
    // "{hash}" / "{HASH}" stand for the signature over `dataCheck` in lower / upper case.
    std::string query;
    // Written by hand as the decoded fields, sorted, one per line and without the hash. It is not
    // derived from the query, so it checks the validator's own way of building it.
    std::string dataCheck;
    // When this is set, wantError is not looked at; when it is empty, the validation must fail
    // with exactly that error.
    std::optional<Want> want;  // success and these fields
    std::string wantError;     // or exactly this error
};

class InitDataCases : public ::testing::TestWithParam<Case> {};

// Fills the computed signature into the query, validates it, and then checks either the record or
// the error text.
TEST_P(InitDataCases, Validate) {
    const Case& tc = GetParam();
    std::string q = replaceAll(tc.query, "{hash}", telegramHash(tc.dataCheck));
    q = replaceAll(q, "{HASH}", telegramHash(tc.dataCheck, kToken, true));
    auto got = middleware::ValidateTelegramInitData(q, kToken);
    if (tc.want) {
        // Has to stop the test on failure, because the lines below read the record.
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->ID, tc.want->id);
        EXPECT_EQ(got->FirstName, tc.want->firstName);
        EXPECT_EQ(got->AuthDate, tc.want->authDate);
        // The record keeps the hash as it was sent, in lower-case hex.
        EXPECT_EQ(got->Hash, telegramHash(tc.dataCheck));
    } else {
        ASSERT_FALSE(got) << "accepted " << q;
        EXPECT_EQ(got.error().message, tc.wantError);
    }
}

const std::string kUserJSON = R"({"id":42,"first_name":"Ann","language_code":"en","is_premium":true})";
// The same text as kUserJSON in percent-encoded form. The query carries this one while the
// signature covers the decoded one, so the two must be changed together.
const std::string kUserEscaped =
    "%7B%22id%22%3A42%2C%22first_name%22%3A%22Ann%22%2C%22language_code%22%3A%22en%22%2C%22is_premium%22%3Atrue%7D";

// Fields are decoded before signing: a plus sign counts as a space, and %2B as a plus. A repeated
// key keeps both values, so tag=b&tag=a signs the lines tag=a and tag=b. Of two hashes only the
// first is compared, and neither is signed. A raw semicolon is reported ahead of a bad escape that
// stands earlier in the query, and a bad escape ahead of a signature that doesn't match. An auth
// date that isn't a number is accepted as 0 here; refusing old dates is left to the middleware.
INSTANTIATE_TEST_SUITE_P(
    Table, InitDataCases,
    ::testing::Values(
        Case{"OnlyHashSignsTheEmptyString", "hash={hash}", "", Want{}, ""},
        Case{"KeyTwiceGivesTwoSortedLines", "auth_date=100&tag=b&tag=a&hash={hash}", "auth_date=100\ntag=a\ntag=b",
             Want{0, "", 100}, ""},
        Case{"BareFlagSignsAnEmptyValue", "auth_date=100&flag&hash={hash}", "auth_date=100\nflag=", Want{0, "", 100},
             ""},
        Case{"PlusIsASpacePercent2BIsAPlus", "q=a+b&r=a%2Bb&hash={hash}", "q=a b\nr=a+b", Want{}, ""},
        Case{"PlusSignedLiterallyFails", "q=a+b&hash={hash}", "q=a+b", std::nullopt, "hash verification failed"},
        Case{"EmptyPiecesSkipped", "&&auth_date=7&&hash={hash}&", "auth_date=7", Want{0, "", 7}, ""},
        Case{"FirstOfTwoHashesCountsNeitherSigned", "auth_date=100&hash={hash}&hash=00ff", "auth_date=100",
             Want{0, "", 100}, ""},
        Case{"SecondOfTwoHashesIsNotCompared", "auth_date=100&hash=00ff&hash={hash}", "auth_date=100", std::nullopt,
             "hash verification failed"},
        Case{"UpperCaseHashFails", "auth_date=100&hash={HASH}", "auth_date=100", std::nullopt,
             "hash verification failed"},
        Case{"WrongDataCheckStringFails", "auth_date=100&x=1&hash={hash}", "auth_date=100", std::nullopt,
             "hash verification failed"},
        Case{"FieldsSortedByBytesNotByKey", "b=1&a_b=2&a=3&hash={hash}", "a=3\na_b=2\nb=1", Want{}, ""},
        Case{"NonNumericAuthDateIsZero", "auth_date=soon&hash={hash}", "auth_date=soon", Want{}, ""},
        Case{"UserWithUnknownMembers", "auth_date=5&user=" + kUserEscaped + "&hash={hash}",
             "auth_date=5\nuser=" + kUserJSON, Want{42, "Ann", 5}, ""},
        Case{"UserKeysMatchedWithoutLetterCase", "user=%7B%22ID%22%3A7%2C%22First_Name%22%3A%22Bo%22%7D&hash={hash}",
             R"(user={"ID":7,"First_Name":"Bo"})", Want{7, "Bo", 0}, ""},
        Case{"EmptyUserValueIsNoUser", "user=&hash={hash}", "user=", Want{}, ""},
        Case{"EmptyDataHasNoHash", "", "", std::nullopt, "missing hash in init data"},
        Case{"EmptyHashValue", "auth_date=1&hash=", "", std::nullopt, "missing hash in init data"},
        Case{"NoHashKey", "auth_date=1&user=x", "", std::nullopt, "missing hash in init data"},
        Case{"SemicolonWithOtherwiseValidSignature", "auth_date=100&x;y=1&hash={hash}", "auth_date=100", std::nullopt,
             "failed to parse init data: invalid semicolon separator in query"},
        Case{"SemicolonInsideAValue", "auth_date=100%3B&q=a;b&hash={hash}", "auth_date=100;", std::nullopt,
             "failed to parse init data: invalid semicolon separator in query"},
        Case{"MalformedEscape", "auth_date=%zz&hash={hash}", "auth_date=100", std::nullopt,
             R"(failed to parse init data: invalid URL escape "%zz")"},
        Case{"MalformedEscapeInKey", "a%g1=1&hash={hash}", "", std::nullopt,
             R"(failed to parse init data: invalid URL escape "%g1")"},
        Case{"TruncatedEscapeAtEnd", "hash={hash}&a=%4", "", std::nullopt,
             R"(failed to parse init data: invalid URL escape "%4")"},
        Case{"FirstEscapeErrorCounts", "a=%zz&b=%qq&hash={hash}", "", std::nullopt,
             R"(failed to parse init data: invalid URL escape "%zz")"},
        Case{"SemicolonWinsOverEarlierEscapeError", "a=%zz&b;c&hash={hash}", "", std::nullopt,
             "failed to parse init data: invalid semicolon separator in query"},
        // A line feed in a key or value would let one field carry another's
        // line of the data-check string: such data is invalid even when signed.
        Case{"EscapedLineFeedInValue", "auth_date=5&chat_instance=1%0Auser%3D%7B%7D&hash={hash}",
             "auth_date=5\nchat_instance=1\nuser={}", std::nullopt, R"(line feed in init data field "chat_instance")"},
        Case{"RawLineFeedInValue", "auth_date=5&query_id=1\nx=2&hash={hash}", "auth_date=5\nquery_id=1\nx=2",
             std::nullopt, R"(line feed in init data field "query_id")"},
        Case{"LineFeedInKey", "auth_date=5&a%0Ab=1&hash={hash}", "a\nb=1\nauth_date=5", std::nullopt,
             R"(line feed in init data field "a\nb")"},
        Case{"LineFeedInAnUnsignedHash", "auth_date=5&hash={hash}&hash=%0A", "auth_date=5", std::nullopt,
             R"(line feed in init data field "hash")"},
        Case{"CarriageReturnIsNoLineFeed", "auth_date=5&q=a%0Db&hash={hash}", "auth_date=5\nq=a\rb",
             Want{0, "", 5}, ""},
        Case{"WrongTokenFails", "auth_date=100&hash=" + telegramHash("auth_date=100", "other-token"), "auth_date=100",
             std::nullopt, "hash verification failed"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Failures of the user JSON carry the decoder's error after a fixed prefix.
TEST(InitData, UserDataThatDoesNotDecode) {
    const std::vector<std::string> users = {
        "[1,2]",                 // not an object
        "\"Ann\"",               // a string
        R"({"id":"42"})",        // id of the wrong type
        R"({"id":1.5})",         // id with a fraction
        R"({"first_name":7})",   // name of the wrong type
        R"({"id":1)",            // malformed JSON
        R"({"id":1} trailing)",  // more than one value
    };
    for (const auto& u : users) {
        // The query carries the escaped text and the signature covers the plain one, so the
        // signature holds and the failure can only come from decoding the user.
        std::string q = "user=" + middleware::QueryEscape(u) + "&hash=" + telegramHash("user=" + u);
        auto got = middleware::ValidateTelegramInitData(q, kToken);
        ASSERT_FALSE(got) << u;
        const std::string prefix = "failed to parse user data: ";
        EXPECT_TRUE(got.error().message.starts_with(prefix)) << got.error().message;
        // Asks only that some text follows the prefix, so the decoder's wording may change without
        // breaking the test.
        EXPECT_GT(got.error().message.size(), prefix.size()) << u;
    }
}

TEST(InitData, RecordJSONLeavesOutEmptyOptionalNames) {
    std::string q = "auth_date=5&user=" + kUserEscaped + "&hash=" + telegramHash("auth_date=5\nuser=" + kUserJSON);
    auto got = middleware::ValidateTelegramInitData(q, kToken);
    ASSERT_TRUE(got) << got.error().message;
    // The last name, username and photo are left out because they are empty. The language and
    // premium members of the input are not part of the record, so they don't come back either.
    EXPECT_EQ(json::Encode(*got), R"({"id":42,"first_name":"Ann","auth_date":5,"hash":")" +
                                      telegramHash("auth_date=5\nuser=" + kUserJSON) + "\"}");
}

TEST(InitData, AllFiveUserMembersTaken) {
    // The negative id is accepted at this level; the middleware is what insists on a positive one.
    const std::string u =
        R"({"id":-9,"first_name":"A","last_name":"B","username":"c","photo_url":"https://t.me/i/u.jpg"})";
    // The user is the only field, so the data-check string is a single line with no line feed.
    auto got = middleware::ValidateTelegramInitData(
        "user=" + middleware::QueryEscape(u) + "&hash=" + telegramHash("user=" + u), kToken);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->ID, -9);
    EXPECT_EQ(got->LastName, "B");
    EXPECT_EQ(got->Username, "c");
    EXPECT_EQ(got->PhotoURL, "https://t.me/i/u.jpg");
}

TEST(InitData, MustParseInt64) {
    // The whole text must be a number that fits in 64 bits, with one leading sign allowed.
    // Everything else gives 0, and an overflow is not clamped: 9223372036854775807 is returned as
    // it is, one more gives 0. In an auth date that 0 then counts as expired in the middleware.
    const std::vector<std::pair<std::string, std::int64_t>> cases = {
        {"0", 0},
        {"1700000000", 1700000000},
        {"+7", 7},
        {"-12", -12},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", 0},
        {"-9223372036854775809", 0},
        {"", 0},
        {"+", 0},
        {"-", 0},
        {"12a", 0},
        {" 12", 0},
        {"1.5", 0},
        {"1_000", 0},
        {"0x10", 0},
    };
    // The quotes in the failure output make an empty input or a leading space visible.
    for (const auto& [in, want] : cases) EXPECT_EQ(middleware::mustParseInt64(in), want) << '"' << in << '"';
}

// The signing library produces what Telegram would send, and the validator accepts it.
TEST(SignInitData, MatchesAnIndependentSignature) {
    middleware::SignInput in;
    in.ID = 4242;
    in.FirstName = "Bob";
    in.AuthDate = 1700000000;
    std::string got = middleware::SignInitData(kToken, in);
    // Written out by hand, so it fixes the JSON the signer has to produce: id before first_name,
    // no spaces, and no members for the names that were not set.
    std::string dataCheck = "auth_date=1700000000\nuser={\"id\":4242,\"first_name\":\"Bob\"}";
    // Only the end is compared, which leaves the signer free in how it orders and escapes the
    // fields before the hash.
    EXPECT_TRUE(got.ends_with("&hash=" + telegramHash(dataCheck))) << got;
}

TEST(SignInitData, RoundTripsAwkwardTexts) {
    // Each text holds characters with a meaning in a query or in JSON: spaces, ampersand, percent,
    // plus, quotes, equals sign and semicolon, besides letters outside ASCII. One left unescaped
    // would split a field or change the signed text.
    middleware::SignInput in;
    in.ID = 77;
    in.FirstName = "Ann Marie & <Co>";
    in.LastName = "100% \"quoted\" +plus";
    in.Username = "Юлия=ok;";
    in.AuthDate = 1;
    // Extra fields are signed too, here with a space inside a key and separators inside a value.
    in.Extra = {{"query_id", "AA BB"}, {"start param", "a&b=c"}};
    std::string q = middleware::SignInitData(kToken, in);
    // The username contains a semicolon, and the validator refuses any raw one, so the signer has
    // to escape it.
    EXPECT_EQ(q.find(';'), std::string::npos) << q;
    auto got = middleware::ValidateTelegramInitData(q, kToken);
    ASSERT_TRUE(got) << got.error().message << " for " << q;
    EXPECT_EQ(got->ID, 77);
    EXPECT_EQ(got->FirstName, *in.FirstName);
    EXPECT_EQ(got->LastName, *in.LastName);
    EXPECT_EQ(got->Username, *in.Username);
    EXPECT_EQ(got->AuthDate, 1);
    // The same string must fail under another token, which shows that the success above depended
    // on the token.
    EXPECT_FALSE(middleware::ValidateTelegramInitData(q, "another token"));
}

}  // namespace
