// The question checks in their order, against a real database: a refused
// question writes nothing, an accepted one is stored as given.
#include <gtest/gtest.h>

#include "support/db.h"
#include "support/records.h"

namespace {

using testsupport::Int;
using testsupport::Opt;

TEST(QuestionServiceTest, ChecksInOrderAndStoresTheRest) {
    auto s = testsupport::Open(testsupport::FreshDatabase());
    base::Context ctx;
    auto quizID = s.quizRepo->Create(ctx, models::Quiz{})->ID;
    using Opts = fields::List<models::Option>;
    struct Case {
        const char* name;
        std::string text;
        std::string type;
        Opts options;
        const char* refusal;  // nullptr: stored
    } cases[] = {
        {"empty text wins over one option", "", "single", Opts{{Opt(1, true)}}, "question text cannot be empty"},
        {"absent options", "Q", "single", std::nullopt, "question must have at least two options"},
        {"one option", "Q", "single", Opts{{Opt(1, true)}}, "question must have at least two options"},
        {"none correct", "Q", "multiple", Opts{{Opt(1, false), Opt(2, false)}},
         "question must have at least one correct answer"},
        {"single with two correct", "Q", "single", Opts{{Opt(1, true), Opt(2, true)}},
         "single choice question cannot have multiple correct answers"},
        {"SINGLE in capitals is not single", "Q", "SINGLE", Opts{{Opt(1, true), Opt(2, true)}}, nullptr},
        {"multiple, all correct", "Q", "multiple", Opts{{Opt(1, true), Opt(2, true)}}, nullptr},
        {"blank text, shared option ids, unknown type", " ", "poll", Opts{{Opt(3, true), Opt(3, false)}}, nullptr},
    };
    // Counts accepted questions over the whole table of cases, which share one database. The three
    // cases without a refusal take it to 3, and each refused case must leave it where it was.
    std::int64_t stored = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        models::Question q;
        q.QuizID = quizID;
        q.Text = c.text;
        q.Type = c.type;
        q.Options = c.options;
        auto r = s.questionService->CreateQuestion(ctx, q);
        if (c.refusal) {
            // ASSERT ends the test here, because the next line reads the error, which exists only
            // when the call failed.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.refusal);
        } else {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_GT(r->ID, 0);
            ++stored;
            // The comparison below takes the last element, so it relies on GetByQuizID listing the
            // newest question last.
            auto back = s.questionRepo->GetByQuizID(ctx, quizID);
            ASSERT_TRUE(back);
            // The id is the one field the database chooses. With it copied in, the two encodings
            // must match in every field they carry.
            q.ID = r->ID;
            EXPECT_EQ(json::Encode(back->back()), json::Encode(q));
        }
        EXPECT_EQ(Int(*s.db, "SELECT count(*) FROM questions"), stored);
    }

    // A quiz id with no quiz is left to the database, and its error comes back unchanged.
    models::Question orphan;
    orphan.QuizID = 4242;
    orphan.Text = "Q";
    // Two options with one correct pass the service's own checks, so the insert reaches the
    // database and it is the database that refuses.
    orphan.Options = std::vector<models::Option>{Opt(1, true), Opt(2, false)};
    auto r = s.questionService->CreateQuestion(ctx, orphan);
    ASSERT_FALSE(r);
    // 23503 is PostgreSQL's SQLSTATE for a foreign key violation. It must still be readable from
    // the error the service returns.
    EXPECT_EQ(database::SqlState(r.error()), "23503") << r.error().message;
}

}  // namespace
