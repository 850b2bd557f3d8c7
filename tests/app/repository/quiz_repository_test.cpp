// The quiz repository against a real database: row mapping of optional
// columns, the active list and its order, full-replacement updates, and the
// deletion transaction.
#include <gtest/gtest.h>

#include "support/db.h"
#include "support/records.h"

namespace {

using testsupport::Int;
using testsupport::Exec;

// Runs the quiz repository's create, read, list, update and delete against the database, comparing
// returned records with fresh reads and with counts taken by raw SQL. QuizDeleteTest builds on
// this fixture and adds a quiz that already has questions and an attempt. Where Create does not
// give the wanted state, such as an inactive quiz or a chosen creation time, the tests set it by
// SQL after creating the row.
class QuizRepositoryTest : public testsupport::StackTest {
protected:
    base::Context ctx;
};

TEST_F(QuizRepositoryTest, CreateStoresColumnsAndTakesActiveFromTheDefault) {
    models::Quiz q;
    q.Title = "Capitals";
    q.Description = "";  // present but empty stays present
    q.RewardStars = 50;
    q.HasTimer = true;
    q.TimerPerQuestion = 30;
    q.CanRepeat = true;
    q.RepeatCooldownHours = 24;
    q.IsActive = false;  // ignored on insert
    q.CreatedBy = 9'000'000'000'123;
    auto created = s.quizRepo->Create(ctx, q);
    ASSERT_TRUE(created) << created.error().message;
    EXPECT_GT(created->ID, 0);
    EXPECT_TRUE(created->IsActive);
    EXPECT_FALSE(created->CreatedAt.IsZero());

    auto read = s.quizRepo->GetByID(ctx, created->ID);
    ASSERT_TRUE(read) << read.error().message;
    // Create's result must match a later read, so columns filled by the database have to come back
    // from the insert as well.
    EXPECT_EQ(json::Encode(*read), json::Encode(*created));
    EXPECT_EQ(read->Description, std::optional<std::string>(""));
    EXPECT_FALSE(read->ImageURL.has_value());
    EXPECT_EQ(read->CreatedBy, std::optional<std::int64_t>(9'000'000'000'123));
    // Asks the table directly that the unset image became NULL while the empty description stayed
    // an empty string.
    EXPECT_EQ(Int(*s.db, "SELECT count(*) FROM quizzes WHERE image_url IS NULL AND description = ''"), 1);
}

TEST_F(QuizRepositoryTest, ActiveListIsNewestFirstAndEmptyWhenNone) {
    auto none = s.quizRepo->GetAllActive(ctx);
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_EQ(json::Encode(*none), "[]");

    models::Quiz q;
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 3; ++i) {
        q.Title = "q" + std::to_string(i);
        ids.push_back(s.quizRepo->Create(ctx, q)->ID);
    }
    // Creation order differs from the time order; the middle quiz is inactive.
    Exec(*s.db, "UPDATE quizzes SET created_at = '2024-01-01T00:00:00Z' WHERE id = " + std::to_string(ids[2]));
    // The first quiz now has the later date and the third the earlier one, so the expected order
    // is ids[0], ids[2], the reverse of ordering by newest id.
    Exec(*s.db, "UPDATE quizzes SET created_at = '2024-03-01T00:00:00Z' WHERE id = " + std::to_string(ids[0]));
    Exec(*s.db, "UPDATE quizzes SET is_active = false WHERE id = " + std::to_string(ids[1]));

    auto list = s.quizRepo->GetAllActive(ctx);
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].ID, ids[0]);
    EXPECT_EQ((*list)[1].ID, ids[2]);
    // The list leaves Questions absent rather than empty, so it cannot be taken for a quiz without
    // questions.
    EXPECT_FALSE((*list)[0].Questions.has_value());

    // The active filter belongs to the list; a read by id still returns the quiz.
    auto inactive = s.quizRepo->GetByID(ctx, ids[1]);
    ASSERT_TRUE(inactive) << inactive.error().message;
    EXPECT_FALSE(inactive->IsActive);
}

TEST_F(QuizRepositoryTest, MissingIDIsTheNoRowsError) {
    auto got = s.quizRepo->GetByID(ctx, 4242);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::IsNoRows(got.error()));
    EXPECT_EQ(got.error().message, "no rows in result set");

    auto upd = s.quizRepo->Update(ctx, 4242, models::Quiz{});
    ASSERT_FALSE(upd);
    EXPECT_TRUE(base::IsNoRows(upd.error()));
    EXPECT_EQ(Int(*s.db, "SELECT count(*) FROM quizzes"), 0);
}

TEST_F(QuizRepositoryTest, UpdateReplacesTheEditableColumnsOnly) {
    models::Quiz q;
    q.Title = "old";
    q.Description = "d";
    q.ImageURL = "http://img";
    q.TimerPerQuestion = 10;
    q.RepeatCooldownHours = 5;
    q.CreatedBy = 77;
    auto created = s.quizRepo->Create(ctx, q);
    ASSERT_TRUE(created);

    models::Quiz edit;  // absent optionals clear their columns, zero values are written
    edit.Title = "new";
    edit.RewardStars = 7;
    edit.CreatedBy = 999;  // never changed
    // Carries a question to show that Update does not take it up: the result has Questions absent.
    edit.Questions = std::vector<models::Question>{models::Question{}};
    auto updated = s.quizRepo->Update(ctx, created->ID, edit);
    ASSERT_TRUE(updated) << updated.error().message;
    EXPECT_EQ(updated->Title, "new");
    EXPECT_EQ(updated->RewardStars, 7);
    EXPECT_FALSE(updated->Description.has_value());
    EXPECT_FALSE(updated->ImageURL.has_value());
    EXPECT_FALSE(updated->TimerPerQuestion.has_value());
    EXPECT_FALSE(updated->RepeatCooldownHours.has_value());
    // Create left the quiz active, so false here was written by the update, from edit's untouched
    // member.
    EXPECT_FALSE(updated->IsActive);
    EXPECT_EQ(updated->CreatedBy, std::optional<std::int64_t>(77));
    EXPECT_EQ(updated->CreatedAt, created->CreatedAt);
    EXPECT_FALSE(updated->Questions.has_value());
    EXPECT_EQ(json::Encode(*updated), json::Encode(*s.quizRepo->GetByID(ctx, created->ID)));
}

class QuizDeleteTest : public QuizRepositoryTest {
protected:
    // Returns the id of a quiz with two questions and one attempt by user 1. The attempt is
    // inserted by SQL without answers, as the deletion tests look at its quiz_id alone.
    std::int64_t quizWithQuestionsAndAttempt() {
        auto quiz = testsupport::MakeQuiz(s, 10, false, std::nullopt,
                                          {{testsupport::Opt(1, true)}, {testsupport::Opt(2, true)}});
        Exec(*s.db, "INSERT INTO quiz_attempts (user_id, quiz_id, score, stars_earned) VALUES (1, " +
                        std::to_string(quiz.ID) + ", 0, 0)");
        return quiz.ID;
    }
};

TEST_F(QuizDeleteTest, RemovesQuizAndQuestionsAndKeepsAttempts) {
    auto id = quizWithQuestionsAndAttempt();
    // A second quiz with one question shows that the deletion is bounded by quiz id: one quiz and
    // its question are left at the end.
    auto other = testsupport::MakeQuiz(s, 1, false, std::nullopt, {{testsupport::Opt(1, true)}});
    ASSERT_TRUE(s.quizRepo->Delete(ctx, id));
    EXPECT_EQ(Int(*s.db, "SELECT count(*) FROM quizzes WHERE id = " + std::to_string(id)), 0);
    EXPECT_EQ(Int(*s.db, "SELECT count(*) FROM questions WHERE quiz_id = " + std::to_string(id)), 0);
    EXPECT_EQ(Int(*s.db, "SELECT count(*) FROM quiz_attempts WHERE quiz_id = " + std::to_string(id)), 1);
    EXPECT_EQ(Int(*s.db, "SELECT count(*) FROM questions WHERE quiz_id = " + std::to_string(other.ID)), 1);

    // An id without a quiz deletes nothing and is no failure.
    EXPECT_TRUE(s.quizRepo->Delete(ctx, 4242));
    EXPECT_EQ(Int(*s.db, "SELECT count(*) FROM quizzes"), 1);
}

TEST_F(QuizDeleteTest, FailingQuizDeletionLeavesTheQuestionsInPlace) {
    auto id = quizWithQuestionsAndAttempt();
    // The trigger raises an error for a row deleted from quizzes, so Delete fails at that
    // statement. Both questions must still be there afterwards, which calls for their removal to
    // share a transaction with the quiz's.
    testsupport::ExecSQL(s.url,
                         "CREATE FUNCTION refuse_quiz_delete() RETURNS trigger LANGUAGE plpgsql AS "
                         "$$BEGIN RAISE EXCEPTION 'quiz deletion refused'; END$$;"
                         "CREATE TRIGGER refuse_quiz_delete BEFORE DELETE ON quizzes FOR EACH ROW "
                         "EXECUTE FUNCTION refuse_quiz_delete();");
    auto r = s.quizRepo->Delete(ctx, id);
    ASSERT_FALSE(r);
    // The text raised in the database must reach the caller inside the message.
    EXPECT_NE(r.error().message.find("quiz deletion refused"), std::string::npos) << r.error().message;
    EXPECT_EQ(Int(*s.db, "SELECT count(*) FROM questions WHERE quiz_id = " + std::to_string(id)), 2);
    EXPECT_EQ(Int(*s.db, "SELECT count(*) FROM quizzes WHERE id = " + std::to_string(id)), 1);
}

TEST_F(QuizDeleteTest, IgnoresATransactionInTheContext) {
    auto id = quizWithQuestionsAndAttempt();
    auto tx = s.db->Begin(ctx);
    ASSERT_TRUE(tx);
    // Delete commits on its own, so rolling back tx does not bring the quiz back. A caller
    // therefore cannot undo a deletion by wrapping it in a transaction.
    ASSERT_TRUE(s.quizRepo->Delete(repository::WithTx(ctx, *tx), id));
    ASSERT_TRUE((*tx)->Rollback(ctx));
    EXPECT_EQ(Int(*s.db, "SELECT count(*) FROM quizzes WHERE id = " + std::to_string(id)), 0);
}

}  // namespace
