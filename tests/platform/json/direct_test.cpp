// Decoding straight into records: for every text the same outcome (value
// or error text) as parsing into a tree and reading that, and the texts
// PostgreSQL writes out for jsonb lists decoded without the tree.
#include "platform/json/direct.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/fields/fields.h"

namespace {

using fields::F;
using fields::List;

// The members cover the kinds the direct reader handles: two integer widths, text, a flag and an
// optional. The widths matter, as 2147483648 fits ID but not Weight.
struct Choice {
    std::int64_t ID = 0;
    std::string Text;
    bool IsCorrect = false;
    int Weight = 0;
    // Stays empty when the text has no such member or gives null, as the table's "points" row
    // does.
    std::optional<std::int64_t> Points;
    static constexpr auto kFields = std::tuple{F("id", &Choice::ID), F("text", &Choice::Text),
                                               F("is_correct", &Choice::IsCorrect), F("weight", &Choice::Weight),
                                               F("points", &Choice::Points)};
};

struct Stamped {
    std::int64_t ID = 0;
    base::Time At;  // not handled directly: always the tree
    static constexpr auto kFields = std::tuple{F("id", &Stamped::ID), F("at", &Stamped::At)};
};

// What decoding gave: the value encoded again, or the error text.
template <class T>
std::string Outcome(const base::Result<void>& r, const T& v) {
    // Comparing encoded text spares the records an equality operator. The prefixes keep a value
    // from being taken for an error with the same text.
    return r ? "ok " + json::Encode(v) : "error " + r.error().message;
}

// The yardstick for the direct path: parse everything, then read the tree. An error in either step
// becomes the outcome.
template <class T>
std::string ThroughTree(std::string_view text) {
    T v{};
    auto tree = json::Parse(text);
    if (!tree) return "error " + tree.error().message;
    auto r = json::Read(*tree, "", v);
    return Outcome(r, v);
}

// Does two separate things. The probe runs the direct reader alone, just to learn whether it copes
// with the text. DecodeInto then decodes into a fresh v, falling back to the tree where needed,
// and gives the outcome to compare.
template <class T>
std::string Direct(std::string_view text, bool& withoutTree) {
    T probe{};
    json::direct::Cursor c(text);
    // Blanks after the value are skipped before the end is checked, so a final tab is accepted
    // while "] x" counts as not read. The && leaves this out when Read has already given up.
    withoutTree = json::direct::Read(c, probe) && (c.Space(), c.AtEnd());
    T v{};
    auto r = json::DecodeInto(text, v);
    return Outcome(r, v);
}

TEST(JsonDirectDecode, SameOutcomeAsTheTreeAndTheTreeOnlyWhereNeeded) {
    struct Case {
        const char* text;
        bool withoutTree;  // decoded by the direct path alone
    };
    // The rows mark where the direct reader gives up. A weight of 2147483647 is read directly, and
    // one more goes to the tree. "id" next to "ID" is read directly, but the same name twice is
    // not. An unknown member may hold nested values, but not 1.5.
    const Case cases[] = {
        // As PostgreSQL writes jsonb out.
        {R"([{"id": 1, "text": "a", "is_correct": true}, {"id": 2, "text": "b", "is_correct": false}])", true},
        {R"([])", true},
        {R"(null)", true},
        {R"([{"id": -9223372036854775808, "text": "", "weight": 2147483647}])", true},
        {R"([{"id": 9223372036854775807, "points": null}, {"points": 7}])", true},
        {R"([{"text": "quote \" slash \\ \/ \b\f\n\r\t é \u00e9 \u20ac ✓"}])", true},
        {R"([{"ID": 3, "Text": "case", "IS_CORRECT": true}])", true},
        {R"([{"id": 3, "ID": 4}])", true},
        {R"([{"unknown": {"deep": [1, true, null, "x", {"a": []}]}, "id": 5}])", true},
        {R"([null, {"id": null, "text": null, "is_correct": null}])", true},
        {" \n[ { \"id\" : 1 } ]\t", true},
        {"[{\"text\": \"bad \xff utf-8\"}]", true},
        // Left to the tree, with its results and errors.
        {R"([{"id": 1.0}])", false},
        {R"([{"id": 1e2}])", false},
        {R"([{"id": -0}])", false},
        {R"([{"id": 9223372036854775808}])", false},
        {R"([{"weight": 2147483648}])", false},
        {R"([{"id": "1"}])", false},
        {R"([{"is_correct": 1}])", false},
        {R"([{"text": 5}])", false},
        {R"([{"text": "\ud83d\ude00"}])", false},
        {R"([{"text": "\ud83d"}])", false},
        {R"([{"text": "\u0000"}])", false},
        {R"([{"id": 1, "id": 2}])", false},
        {R"([{"i\u0064": 1}])", false},
        {R"([{"unknown": 1.5, "id": 1}])", false},
        {R"({"id": 1})", false},
        {R"([1])", false},
        {R"([{"id": 1},])", false},
        {R"([{"id": 1}] x)", false},
        {R"([{"id": 01}])", false},
        {"", false},
        {R"([[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        bool withoutTree = false;
        EXPECT_EQ(Direct<List<Choice>>(c.text, withoutTree), ThroughTree<List<Choice>>(c.text));
        // Checked before the next call, which overwrites the flag.
        EXPECT_EQ(withoutTree, c.withoutTree);
        // The same texts into a plain vector, so both list types are held to the tree's outcome.
        EXPECT_EQ(Direct<std::vector<Choice>>(c.text, withoutTree), ThroughTree<std::vector<Choice>>(c.text));
    }
}

TEST(JsonDirectDecode, MembersItCannotReadGoToTheTree) {
    const std::string text = R"([{"id": 1, "at": "2024-05-06T10:00:00Z"}, {"id": 2, "at": "yesterday"}])";
    // Starts as true, so the check below proves that Direct set it to false. The second date
    // cannot be read, so both paths must report the same error.
    bool withoutTree = true;
    EXPECT_EQ(Direct<List<Stamped>>(text, withoutTree), ThroughTree<List<Stamped>>(text));
    EXPECT_FALSE(withoutTree);
    const std::string good = R"([{"id": 1, "at": "2024-05-06T10:00:00Z"}])";
    EXPECT_EQ(Direct<List<Stamped>>(good, withoutTree), ThroughTree<List<Stamped>>(good));
}

// A failed direct attempt leaves nothing behind in the target.
TEST(JsonDirectDecode, GivingUpLeavesTheTargetAsItWas) {
    std::vector<Choice> v{Choice{7, "kept", true, 1, std::nullopt}};
    // The first element reads well and the second fails, so the failure comes when part of the
    // list has already been decoded. That part must not reach the target.
    ASSERT_FALSE(json::DecodeInto(R"([{"id": 1}, {"id": "x"}])", v));
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].Text, "kept");
}

// A record as a client sends it (Telegram's user object): Decode's value or
// error for every text, most of them without the tree.
struct Person {
    std::int64_t ID = 0;
    std::string FirstName;
    std::string LastName;
    std::string Username;
    static constexpr auto kFields = std::tuple{F("id", &Person::ID), F("first_name", &Person::FirstName),
                                               F("last_name", &Person::LastName), F("username", &Person::Username)};
};

TEST(JsonDirectDecode, RecordsDecodeAsDecodeDoes) {
    struct Case {
        const char* text;
        bool withoutTree;
    };
    // Here the record itself is the top-level value, so a list or a bare string goes to the tree.
    // Unknown members with flags, text or nested lists are skipped directly, while a fraction such
    // as 0.5 is not.
    const Case cases[] = {
        {R"({"id":279058397,"first_name":"Vlad","last_name":"","username":"vdkfrost","language_code":"ru",)"
         R"("is_premium":true,"allows_write_to_pm":true,"photo_url":"https:\/\/t.me\/i\/userpic\/320\/a.svg"})",
         true},
        {R"({"id":1,"first_name":"\u0416\u00e9 \u2713"})", true},
        {R"({"ID":2,"First_Name":"case"})", true},
        {R"({"id":null,"username":null})", true},
        {R"(null)", true},
        {R"({})", true},
        {R"({"id":1,"added_to_attachment_menu":false,"extra":{"a":[1,2]}})", true},
        {"{\"first_name\":\"bad \xfe\"}", true},
        {R"({"id":"1"})", false},
        {R"({"id":1.5})", false},
        {R"({"id":1e3})", false},
        {R"({"id":1,"id":2})", false},
        {R"({"first_name":"\ud83d\ude00"})", false},
        {R"({"first_name":5})", false},
        {R"({"id":1,"score":0.5})", false},
        {R"([1])", false},
        {R"("text")", false},
        {R"({"id":1)", false},
        {R"({"id":1} trailing)", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Person probe{};
        json::direct::Cursor cur(c.text);
        EXPECT_EQ(json::direct::Read(cur, probe) && (cur.Space(), cur.AtEnd()), c.withoutTree);
        auto direct = json::DecodeDirect<Person>(c.text);
        auto tree = json::Decode<Person>(c.text);
        // Must end the test on a mismatch, since the lines below read the value or the error of
        // both results according to the direct one alone.
        ASSERT_EQ(direct.has_value(), tree.has_value());
        if (direct) EXPECT_EQ(json::Encode(*direct), json::Encode(*tree));
        else EXPECT_EQ(direct.error().message, tree.error().message);
    }
}

}  // namespace
