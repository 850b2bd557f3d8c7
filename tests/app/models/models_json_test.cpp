// The JSON forms of the service's records: member order, omitted and
// empty members, times, and round trips through the codec.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/models/models.h"
#include "platform/json/json.h"

namespace {

using base::Time;

constexpr std::int64_t k10h = 1714989600;  // 2024-05-06T10:00:00Z

// ---------------------------------------------------------------- records: encoding

TEST(JsonEncodeRecord, MemberOrderAndOptionals) {
    models::User u;
    u.TelegramID = 1001;
    u.StarsBalance = 50;
    // Time holds seconds since the epoch, nanoseconds and the zone offset in seconds. Offset 0 is
    // written as Z.
    u.CreatedAt = Time{k10h, 0, 0};
    EXPECT_EQ(json::Encode(u), R"({"telegram_id":1001,"stars_balance":50,"created_at":"2024-05-06T10:00:00Z"})");
    u.Username = "";  // present but empty is written
    u.LastName = "<b>";
    EXPECT_EQ(json::Encode(u), R"({"telegram_id":1001,"username":"","last_name":"\u003cb\u003e","stars_balance":50,)"
                               R"("created_at":"2024-05-06T10:00:00Z"})");

    models::Reward r;
    r.ID = 3;
    r.Title = "Sticker";
    r.PriceStars = 10;
    r.DeliveryType = "teleport";  // outside the named constants, kept as is
    // Negative numbers go through unchanged; the codec applies no range check to the stock.
    r.Stock = -1;
    r.IsActive = true;
    r.CreatedBy = 9001;
    // The unset CreatedAt is not left out: a zero Time is written as the first moment of year 1.
    // The unset optional members between title and price are left out.
    EXPECT_EQ(json::Encode(r), R"({"id":3,"title":"Sticker","price_stars":10,"delivery_type":"teleport","stock":-1,)"
                               R"("is_active":true,"created_by":9001,"created_at":"0001-01-01T00:00:00Z"})");

    models::Admin a;
    a.TelegramID = 9002;
    a.Role = models::AdminRoleOperator;
    a.AddedBy = 0;  // present zero is written
    EXPECT_EQ(json::Encode(a),
              R"({"telegram_id":9002,"role":"operator","added_by":0,"added_at":"0001-01-01T00:00:00Z"})");

    // Counters are plain numbers, so those never set appear as 0 and the list of members is the
    // same in each answer.
    models::Analytics an;
    an.TotalUsers = 1;
    an.StarsSpent = -2;
    EXPECT_EQ(json::Encode(an), R"({"total_users":1,"total_quizzes":0,"active_quizzes":0,"total_rewards":0,)"
                                R"("active_rewards":0,"total_attempts":0,"total_purchases":0,"total_qr_scans":0,)"
                                R"("stars_distributed":0,"stars_spent":-2})");
}

// Lists follow two rules. A quiz leaves out its questions when they are absent or empty; options,
// answers, option_ids and tokens are always written, as null when absent and [] when empty.
// Clients can tell the two states apart only under the second rule.
TEST(JsonEncodeRecord, ListsAbsentVersusEmpty) {
    models::Quiz q;
    q.ID = 7;
    q.Title = "T";
    // Has no closing brace, so each check can end the object or add the questions first.
    const std::string base =
        R"({"id":7,"title":"T","reward_stars":0,"has_timer":false,"can_repeat":false,"is_active":false,)"
        R"("created_at":"0001-01-01T00:00:00Z")";
    EXPECT_EQ(json::Encode(q), base + "}") << "absent questions are left out";
    // Gives the optional a vector to hold; the push_back through -> below needs one there.
    q.Questions = std::vector<models::Question>{};
    EXPECT_EQ(json::Encode(q), base + "}") << "empty questions are left out";
    models::Question qu;
    qu.ID = 1;
    qu.QuizID = 7;
    qu.Text = "?";
    qu.Type = models::QuestionTypeSingle;
    // Stores a copy, so the options given to qu further down do not reach q. At this point they
    // are absent, hence "options":null in the quiz.
    q.Questions->push_back(qu);
    EXPECT_EQ(json::Encode(q),
              base +
                  R"(,"questions":[{"id":1,"quiz_id":7,"text":"?","type":"single","options":null,"order_index":0}]})");

    qu.Options = std::vector<models::Option>{};
    EXPECT_EQ(json::Encode(qu), R"({"id":1,"quiz_id":7,"text":"?","type":"single","options":[],"order_index":0})");
    qu.Options->push_back({2, "yes", true});
    EXPECT_EQ(
        json::Encode(qu),
        R"({"id":1,"quiz_id":7,"text":"?","type":"single","options":[{"id":2,"text":"yes","is_correct":true}],"order_index":0})");

    models::QuizAttempt at;
    at.ID = 1;
    at.UserID = 1001;
    at.QuizID = 7;
    // 120,000,000 ns is written as .12: trailing zeros of the fraction are dropped.
    at.CompletedAt = Time{k10h, 120'000'000, 0};
    const std::string atBase =
        R"({"id":1,"user_id":1001,"quiz_id":7,"score":0,"stars_earned":0,"completed_at":"2024-05-06T10:00:00.12Z","answers":)";
    EXPECT_EQ(json::Encode(at), atBase + "null}");
    at.Answers = std::vector<models::UserAnswer>{};
    EXPECT_EQ(json::Encode(at), atBase + "[]}");
    // The three answers cover the three forms of option_ids: absent gives null, empty gives [],
    // and a filled list keeps its order and its negative number.
    at.Answers->push_back({5, std::nullopt});
    at.Answers->push_back({6, std::vector<std::int64_t>{}});
    at.Answers->push_back({7, std::vector<std::int64_t>{1, -2}});
    EXPECT_EQ(json::Encode(at), atBase + R"([{"question_id":5,"option_ids":null},{"question_id":6,"option_ids":[]},)"
                                         R"({"question_id":7,"option_ids":[1,-2]}]})");

    models::GenerateQRCodesResponse g;
    EXPECT_EQ(json::Encode(g), R"({"tokens":null})");
    g.Tokens = std::vector<std::string>{};
    EXPECT_EQ(json::Encode(g), R"({"tokens":[]})");
    g.Tokens->push_back("a&b");
    EXPECT_EQ(json::Encode(g), R"({"tokens":["a\u0026b"]})");
}

TEST(JsonEncodeRecord, OptionalTimeAndRaw) {
    models::CanRepeatResponse c;
    EXPECT_EQ(json::Encode(c), R"({"can_repeat":false})");
    c.CanRepeat = true;
    EXPECT_EQ(json::Encode(c), R"({"can_repeat":true})");
    c.CanRepeat = false;
    // The offset shifts the printed clock and not the moment: 19800 s is 5 h 30 min, so 10:00 UTC
    // is written as 15:30 with +05:30.
    c.NextAvailableAt = Time{k10h, 0, 19800};
    EXPECT_EQ(json::Encode(c), R"({"can_repeat":false,"next_available_at":"2024-05-06T15:30:00+05:30"})");

    models::QRValidateResponse r;
    // Data is raw JSON. With no text it is written as null; otherwise its text goes into the
    // output as it stands, without quotes around it.
    r.Type = "REWARD";
    EXPECT_EQ(json::Encode(r), R"({"type":"REWARD","data":null})");
    r.Data.text = R"({"stars":5})";
    EXPECT_EQ(json::Encode(r), R"({"type":"REWARD","data":{"stars":5}})");
}

// ---------------------------------------------------------------- round trips

// Encodes, decodes and encodes again: the texts must match, so that nothing
// is lost between the two forms.
template <class T>
void expectRoundTrip(const T& rec, const std::string& want) {
    // Comparing texts shows a member that decoding drops or changes. It cannot show a difference
    // between two values that encode alike, such as absent and empty questions; the last test
    // covers that pair.
    std::string first = json::Encode(rec);
    EXPECT_EQ(first, want);
    auto back = json::Decode<T>(first);
    // Stops before *back is read when decoding failed. ASSERT returns from this helper only, so
    // the calling test goes on with its next record.
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(json::Encode(*back), first);
}

TEST(JsonRoundTrip, EveryRecord) {
    // A fraction and a non-zero offset together, so that losing either in decoding would change
    // the second text.
    const Time t{k10h, 123'000'000, 19800};
    // Includes the quotes, so it can be joined into the expected texts as a complete JSON value.
    const std::string ts = R"("2024-05-06T15:30:00.123+05:30")";
    {
        // Records here are filled by position, so the values follow the order in which the members
        // are declared. The absent username is left out while the empty last name stays, and the
        // Cyrillic text is written unescaped.
        models::User u{1001, std::nullopt, "Иван", "", 50, t};
        expectRoundTrip(
            u, R"({"telegram_id":1001,"first_name":"Иван","last_name":"","stars_balance":50,"created_at":)" + ts + "}");
        // Now present but empty: it must come back as "" and not as absent, or the second text
        // would lose the member.
        u.Username = "";
        expectRoundTrip(
            u,
            R"({"telegram_id":1001,"username":"","first_name":"Иван","last_name":"","stars_balance":50,"created_at":)" +
                ts + "}");
    }
    expectRoundTrip(models::Admin{9001, "admin", "Boss", 1, t},
                    R"({"telegram_id":9001,"role":"admin","name":"Boss","added_by":1,"added_at":)" + ts + "}");
    // The escape has to be decoded to a plain < and escaped again; if the backslash form were kept
    // as text, the second encoding would differ.
    expectRoundTrip(models::Option{1, "a<b", false}, R"({"id":1,"text":"a\u003cb","is_correct":false})");
    {
        models::Question q{4, 2, "Q?", "multiple", std::vector<models::Option>{{1, "x", true}, {2, "y", true}}, 3};
        expectRoundTrip(
            q, R"({"id":4,"quiz_id":2,"text":"Q?","type":"multiple","options":[{"id":1,"text":"x","is_correct":true},)"
               R"({"id":2,"text":"y","is_correct":true}],"order_index":3})");
        models::Quiz z{2,    "Quiz", "d", "http://img/x.png?a=1&b=2",      10, true, 30, true, 24,
                       true, 9001,   t,   std::vector<models::Question>{q}};
        expectRoundTrip(z, R"({"id":2,"title":"Quiz","description":"d","image_url":"http://img/x.png?a=1\u0026b=2",)"
                           R"("reward_stars":10,"has_timer":true,"timer_per_question":30,"can_repeat":true,)"
                           R"("repeat_cooldown_hours":24,"is_active":true,"created_by":9001,"created_at":)" +
                               ts + R"(,"questions":[)" + json::Encode(q) + "]}");
    }
    {
        // Answers pass through absent, empty and filled. A null read back as an empty list would
        // turn into [] in the second text and fail the check.
        models::QuizAttempt a{1, 1001, 2, 1, 5, t, std::nullopt};
        const std::string base = R"({"id":1,"user_id":1001,"quiz_id":2,"score":1,"stars_earned":5,"completed_at":)" +
                                 ts + R"(,"answers":)";
        expectRoundTrip(a, base + "null}");
        a.Answers = std::vector<models::UserAnswer>{};
        expectRoundTrip(a, base + "[]}");
        a.Answers->push_back({4, std::vector<std::int64_t>{1, 2}});
        expectRoundTrip(a, base + R"([{"question_id":4,"option_ids":[1,2]}]})");
    }
    // The two optionals after the title and the creator are absent and must stay out of the text
    // on both passes.
    expectRoundTrip(
        models::Reward{1, "Mug", std::nullopt, std::nullopt, 100, "physical", "Ask at desk", -1, true, std::nullopt, t},
        R"({"id":1,"title":"Mug","price_stars":100,"delivery_type":"physical","instructions":"Ask at desk",)"
        R"("stock":-1,"is_active":true,"created_at":)" +
            ts + "}");
    expectRoundTrip(models::Purchase{1, 1001, 2, 100, t, "pending"},
                    R"({"id":1,"user_id":1001,"reward_id":2,"stars_spent":100,"purchased_at":)" + ts +
                        R"(,"status":"pending"})");
    expectRoundTrip(models::QRScan{1, 1001, "reward", "5", t, "in_app"},
                    R"({"id":1,"user_id":1001,"type":"reward","value":"5","scanned_at":)" + ts +
                        R"(,"source":"in_app"})");
    expectRoundTrip(models::Transaction{"earned", 5, "Прохождение квиза", t},
                    R"({"type":"earned","amount":5,"description":"Прохождение квиза","created_at":)" + ts + "}");
    expectRoundTrip(models::CanRepeatResponse{false, std::nullopt}, R"({"can_repeat":false})");
    expectRoundTrip(models::CanRepeatResponse{false, t}, R"({"can_repeat":false,"next_available_at":)" + ts + "}");
    expectRoundTrip(models::QRTokenData{"quiz", "2", true}, R"({"type":"quiz","value":"2","used":true})");
    expectRoundTrip(models::QRValidateResponse{"OPEN_QUIZ", json::Raw{R"({"id":2,"t":"\u003c"})"}},
                    R"({"type":"OPEN_QUIZ","data":{"id":2,"t":"\u003c"}})");
    // Raw without text is written as null, and that null must read back as something that encodes
    // to null again.
    expectRoundTrip(models::QRValidateResponse{"SHOP_ACTION", json::Raw{}}, R"({"type":"SHOP_ACTION","data":null})");
    // Ten different numbers, so two counters swapped in the codec would show.
    expectRoundTrip(
        models::Analytics{1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
        R"({"total_users":1,"total_quizzes":2,"active_quizzes":3,"total_rewards":4,"active_rewards":5,)"
        R"("total_attempts":6,"total_purchases":7,"total_qr_scans":8,"stars_distributed":9,"stars_spent":10})");
    // A question answered with no option chosen keeps its empty list through both passes.
    expectRoundTrip(models::SubmissionRequest{std::vector<models::UserAnswer>{{1, std::vector<std::int64_t>{}}}},
                    R"({"answers":[{"question_id":1,"option_ids":[]}]})");
    expectRoundTrip(models::QRValidateRequest{"tok"}, R"({"payload":"tok"})");
    // A negative amount passes the codec, so a limit on grants cannot rest on decoding.
    expectRoundTrip(models::GrantStarsRequest{1001, -5}, R"({"user_id":1001,"amount":-5})");
    expectRoundTrip(models::CreateOperatorRequest{9002, "Op"}, R"({"telegram_id":9002,"name":"Op"})");
    expectRoundTrip(models::GenerateQRCodesRequest{"reward", "10", 3}, R"({"type":"reward","value":"10","count":3})");
    expectRoundTrip(models::GenerateQRCodesResponse{std::vector<std::string>{"a", "b"}}, R"({"tokens":["a","b"]})");
}

// The one loss in the round trip: a quiz with an empty question list is written without the
// member, so the reader finds no list at all. Code that handles a decoded quiz has to check the
// optional before using it.
TEST(JsonRoundTrip, QuizWithEmptyQuestionsComesBackAbsent) {
    models::Quiz z;
    z.Questions = std::vector<models::Question>{};
    auto back = json::Decode<models::Quiz>(json::Encode(z));
    ASSERT_TRUE(back.has_value());
    EXPECT_FALSE(back->Questions.has_value());
}

}  // namespace
