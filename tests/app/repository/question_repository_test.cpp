// The question repository against a real database: the options document
// (absent vs empty vs filled), read order and per-quiz filtering.
#include <gtest/gtest.h>

#include "support/db.h"
#include "support/records.h"

namespace {

using testsupport::Int;
using testsupport::Exec;
using testsupport::Opt;

// Checks that questions come back as they were stored, above all their options, which live in a
// jsonb column and may be absent, empty or filled. SetUp opens a stack on a new database and
// creates a quiz first, because the foreign key refuses a question without one. Tests write
// through the repository or, for documents it would not produce, by direct SQL, and read back with
// GetByQuizID.
class QuestionRepositoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        s = testsupport::Open(testsupport::FreshDatabase());
        quizID = s.quizRepo->Create(ctx, models::Quiz{})->ID;
    }
    // The order serves as both the index and the text, so t5 is the question with index 5.
    models::Question question(std::int64_t order, fields::List<models::Option> options) {
        models::Question q;
        q.QuizID = quizID;
        q.Text = "t" + std::to_string(order);
        q.Type = "Whatever";  // stored as given
        q.Options = std::move(options);
        q.OrderIndex = order;
        return q;
    }
    testsupport::Stack s;
    base::Context ctx;
    std::int64_t quizID = 0;
};

TEST_F(QuestionRepositoryTest, OptionsKeepAbsentEmptyAndValuesThroughStorage) {
    // Two expected texts are needed because PostgreSQL prints jsonb with spaces after colons and
    // commas, while the encoder writes none. The filled case repeats id 3 to show that options are
    // neither merged nor reordered.
    struct Case {
        const char* name;
        fields::List<models::Option> options;
        const char* column;  // the stored jsonb as text, "" for NULL
        const char* json;    // the options member as read back
    } cases[] = {
        {"absent", std::nullopt, "", "null"},
        {"empty", std::vector<models::Option>{}, "[]", "[]"},
        {"filled", std::vector<models::Option>{Opt(3, true), Opt(3, false)},
         R"([{"id": 3, "text": "o3", "is_correct": true}, {"id": 3, "text": "o3", "is_correct": false}])",
         R"([{"id":3,"text":"o3","is_correct":true},{"id":3,"text":"o3","is_correct":false}])"},
    };
    std::int64_t order = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rising order makes the newest question the last one read, which is why back() below
        // is the one just created.
        auto created = s.questionRepo->Create(ctx, question(order++, c.options));
        ASSERT_TRUE(created) << created.error().message;
        EXPECT_GT(created->ID, 0);
        EXPECT_EQ(testsupport::Scalar(*s.db, "SELECT options FROM questions WHERE id = " + std::to_string(created->ID)),
                  c.column);
        auto list = s.questionRepo->GetByQuizID(ctx, quizID);
        ASSERT_TRUE(list) << list.error().message;
        EXPECT_EQ(json::Encode(list->back().Options), c.json);
        // Comparing whole encodings also catches a difference between Create's answer and a later
        // read in any other encoded field.
        EXPECT_EQ(json::Encode(list->back()), json::Encode(*created));
    }
}

// A JSON null written into the column by another component is an absent
// list, like SQL NULL, not an empty one.
TEST_F(QuestionRepositoryTest, StoredJsonNullReadsAsAbsentOptions) {
    // The column here holds a JSON value, so a check for SQL NULL alone would not recognise it as
    // absent.
    Exec(*s.db, "INSERT INTO questions (quiz_id, text, type, options, order_index) VALUES (" + std::to_string(quizID) +
                    ", 'n', 'single', 'null'::jsonb, 1)");
    auto list = s.questionRepo->GetByQuizID(ctx, quizID);
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->size(), 1u);
    EXPECT_FALSE(list->front().Options.has_value());
    EXPECT_NE(json::Encode(list->front()).find(R"("options":null)"), std::string::npos) << json::Encode(list->front());
}

TEST_F(QuestionRepositoryTest, ReadsInAscendingOrderIndexPerQuiz) {
    // Inserted as 5, -1, 3, the questions can only come back as -1, 3, 5 if they are sorted,
    // negative index included.
    for (std::int64_t order : {5, -1, 3})
        ASSERT_TRUE(s.questionRepo->Create(ctx, question(order, std::vector<models::Option>{})));
    auto otherQuiz = s.quizRepo->Create(ctx, models::Quiz{})->ID;
    // With index 0 this question would land between -1 and 3 if the quiz filter let it through.
    auto other = question(0, std::nullopt);
    other.QuizID = otherQuiz;
    ASSERT_TRUE(s.questionRepo->Create(ctx, other));

    auto list = s.questionRepo->GetByQuizID(ctx, quizID);
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].OrderIndex, -1);
    EXPECT_EQ((*list)[1].OrderIndex, 3);
    EXPECT_EQ((*list)[2].OrderIndex, 5);
    EXPECT_EQ((*list)[0].Type, "Whatever");

    // A quiz id without questions, whether or not such a quiz exists, gives a successful empty
    // array.
    for (std::int64_t none : {std::int64_t{4242}, std::int64_t{0}}) {
        auto empty = s.questionRepo->GetByQuizID(ctx, none);
        ASSERT_TRUE(empty) << empty.error().message;
        EXPECT_EQ(json::Encode(*empty), "[]");
    }
}

TEST_F(QuestionRepositoryTest, StorageFailuresComeBackFromTheDriver) {
    auto orphan = question(0, std::vector<models::Option>{});
    orphan.QuizID = 4242;  // no such quiz: refused by the foreign key
    auto r = s.questionRepo->Create(ctx, orphan);
    ASSERT_FALSE(r);
    // A non-empty SQLSTATE shows that the refusal came from the database and kept its code.
    EXPECT_FALSE(database::SqlState(r.error()).empty()) << r.error().message;

    // A stored document of another shape fails the read.
    Exec(*s.db, "INSERT INTO questions (quiz_id, text, type, options, order_index) VALUES (" + std::to_string(quizID) +
                    ", 't', 'single', '{\"id\": 1}', 0)");
    // The stored options are an object where a list is expected; the whole read fails instead of
    // skipping the question or showing it without options.
    EXPECT_FALSE(s.questionRepo->GetByQuizID(ctx, quizID));
}

}  // namespace
