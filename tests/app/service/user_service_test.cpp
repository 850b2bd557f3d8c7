// The user service against a real database: profile, purchases and the
// stars history merged from purchases and earning attempts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/json.h"
#include "support/db.h"
#include "support/records.h"

namespace {

// Seeds purchases and quiz attempts with fixed times, then reads them back through the user
// service and checks order, amounts and error text. A history result has two layers: the call may
// fail, and a successful call may still hold no list, so tests check h, then h->has_value(), and
// only then read **h. The tests mostly insert rows oldest first or mixed, so that newest-first
// order has to come from the service.
class UserServiceTest : public testsupport::StackTest {
protected:
    service::UserService& svc() { return *s.userService; }
    // The tests add neither user 7 nor reward 1, so the rows stand alone and the service must not
    // depend on a matching user or reward. status and at are placed between single quotes as they
    // are, so pass plain literals without quotes.
    void purchase(std::int64_t user, int stars, const char* status, const char* at) {
        testsupport::Exec(
            db(), "INSERT INTO purchases (user_id, reward_id, stars_spent, status, purchased_at) VALUES (" +
                      std::to_string(user) + ", 1, " + std::to_string(stars) + ", '" + status + "', '" + at + "')");
    }
    // Quiz and score are the same for each row; only user, stars and time tell attempts apart.
    void attempt(std::int64_t user, int stars, const char* at) {
        testsupport::Exec(db(),
                          "INSERT INTO quiz_attempts (user_id, quiz_id, score, stars_earned, completed_at) VALUES (" +
                              std::to_string(user) + ", 1, 1, " + std::to_string(stars) + ", '" + at + "')");
    }
};

// Dereferences the parse result unchecked, so the argument must be a valid RFC 3339 time.
std::int64_t unix(const char* rfc3339) { return base::ParseTime(rfc3339)->sec; }

TEST_F(UserServiceTest, ProfileIsTheUsersRowOrNoRows) {
    testsupport::AddUser(db(), 5, 123);
    auto u = svc().GetUserProfile({}, 5);
    ASSERT_TRUE(u) << u.error().message;
    EXPECT_EQ(u->TelegramID, 5);
    EXPECT_EQ(u->StarsBalance, 123);
    auto missing = svc().GetUserProfile({}, 6);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(base::IsNoRows(missing.error()));
}

// The history never reads the attempts' answers (up to megabytes each): an
// answers document that would not even decode leaves it unchanged.
TEST_F(UserServiceTest, HistoryDoesNotReadTheAnswers) {
    attempt(7, 50, "2024-05-01T11:00:00Z");
    // The first row holds an object where a list belongs, the second a list of 20000 entries.
    // Decoding the answers would fail on the one and be costly on the other.
    testsupport::Exec(db(),
                      "INSERT INTO quiz_attempts (user_id, quiz_id, score, stars_earned, completed_at, answers) "
                      "VALUES (7, 2, 1, 20, '2024-05-01T12:00:00Z', '{\"not\":\"a list\"}'), "
                      "(7, 3, 1, 30, '2024-05-01T13:00:00Z', (SELECT jsonb_agg(jsonb_build_object('question_id', "
                      "g, 'option_ids', jsonb_build_array(g))) FROM generate_series(1, 20000) g))");
    auto h = svc().GetUserTransactions({}, 7);
    ASSERT_TRUE(h) << h.error().message;
    ASSERT_TRUE(h->has_value());
    ASSERT_EQ((*h)->size(), 3u);
    // Newest first: 13:00 earned 30, 12:00 earned 20, 11:00 earned 50.
    EXPECT_EQ((**h)[0].Amount, 30);
    EXPECT_EQ((**h)[1].Amount, 20);
    EXPECT_EQ((**h)[2].Amount, 50);
}

TEST_F(UserServiceTest, HistoryMergesNewestFirstAndSkipsAttemptsThatEarnedNothing) {
    purchase(7, 100, "pending", "2024-05-01T10:00:00Z");
    attempt(7, 50, "2024-05-01T11:00:00Z");
    attempt(7, 0, "2024-05-01T09:00:00Z");
    attempt(7, -3, "2024-05-01T12:00:00Z");  // a quiz with a negative reward
    attempt(8, 70, "2024-05-01T13:00:00Z");  // another user

    auto h = svc().GetUserTransactions({}, 7);
    ASSERT_TRUE(h) << h.error().message;
    ASSERT_TRUE(h->has_value());
    const auto& list = **h;
    // Two of five rows remain. The attempts worth 0 and -3 are dropped, though the latter is user
    // 7's newest, and the 70 belongs to user 8.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Type, "earned");
    EXPECT_EQ(list[0].Amount, 50);
    EXPECT_EQ(list[0].Description, "Награда за викторину");
    EXPECT_EQ(list[0].CreatedAt.sec, unix("2024-05-01T11:00:00Z"));
    EXPECT_EQ(list[1].Type, "spent");
    EXPECT_EQ(list[1].Amount, 100) << "a spent entry is not negated";
    EXPECT_EQ(list[1].Description, "Покупка приза");
    EXPECT_EQ(list[1].CreatedAt.sec, unix("2024-05-01T10:00:00Z"));
}

TEST_F(UserServiceTest, HistoryInterleavesBothKindsByTime) {
    purchase(7, 1, "pending", "2024-05-01T10:00:00Z");
    purchase(7, 2, "cancelled", "2024-05-03T10:00:00Z");
    purchase(7, 3, "delivered", "2024-05-05T10:00:00Z");
    attempt(7, 10, "2024-05-02T10:00:00Z");
    attempt(7, 20, "2024-05-04T10:00:00Z");
    attempt(7, 30, "2024-05-06T10:00:00Z");

    auto h = svc().GetUserTransactions({}, 7);
    ASSERT_TRUE(h && h->has_value());
    std::vector<std::int64_t> amounts;
    for (const auto& t : **h) amounts.push_back(t.Amount);
    // Purchases and attempts alternate day by day, so this needs a real merge by time. Appending
    // one sorted list to the other would give 30, 20, 10, 3, 2, 1.
    EXPECT_EQ(amounts, (std::vector<std::int64_t>{30, 3, 20, 2, 10, 1})) << "a cancelled purchase still counts";
}

TEST_F(UserServiceTest, NoEntryIsTheAbsentListWhilePurchasesAreEmpty) {
    attempt(7, 0, "2024-05-01T09:00:00Z");
    auto h = svc().GetUserTransactions({}, 7);
    ASSERT_TRUE(h) << h.error().message;
    EXPECT_FALSE(h->has_value());
    // An absent list encodes as null and an empty one as [], so returning an empty list here would
    // change the JSON that clients see.
    EXPECT_EQ(json::Encode(*h), "null");

    auto p = svc().GetUserPurchases({}, 7);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(json::Encode(*p), "[]");
}

TEST_F(UserServiceTest, PurchasesAreNewestFirst) {
    purchase(7, 1, "pending", "2024-05-01T10:00:00Z");
    purchase(7, 2, "cancelled", "2024-05-03T10:00:00Z");
    auto p = svc().GetUserPurchases({}, 7);
    ASSERT_TRUE(p && p->size() == 2);
    // The newer purchase is the cancelled one: status does not filter this list either.
    EXPECT_EQ((*p)[0].StarsSpent, 2);
    EXPECT_EQ((*p)[1].StarsSpent, 1);
}

TEST_F(UserServiceTest, HistoryFailsAsAWholeWhenEitherReadFails) {
    purchase(7, 100, "pending", "2024-05-01T10:00:00Z");
    testsupport::Exec(db(), "ALTER TABLE quiz_attempts RENAME TO quiz_attempts_gone");
    auto h = svc().GetUserTransactions({}, 7);
    // The purchase of 100 is still readable, but a history without its attempts must be an error
    // and not a shorter list.
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message.rfind("ERROR: relation \"quiz_attempts\" does not exist", 0), 0u) << h.error().message;

    // Put back first, so that the second failure can only come from the purchases table.
    testsupport::Exec(db(), "ALTER TABLE quiz_attempts_gone RENAME TO quiz_attempts");
    testsupport::Exec(db(), "ALTER TABLE purchases RENAME TO purchases_gone");
    auto h2 = svc().GetUserTransactions({}, 7);
    ASSERT_FALSE(h2);
    EXPECT_EQ(h2.error().message.rfind("ERROR: relation \"purchases\" does not exist", 0), 0u) << h2.error().message;
}

}  // namespace
