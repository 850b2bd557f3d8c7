/*
 * Encodes and decodes model values, pinning which fields stay out of the text and which input
 * fails to decode.
 */
#include <gtest/gtest.h>

#include "models/models.h"

TEST(JsonSmoke, RecordRoundTrip) {
    models::Quiz q;
    q.Title = "a<b";
    q.Questions = std::vector<models::Question>{};
    std::string s = json::Encode(q);
    EXPECT_EQ(s.find("questions"), std::string::npos);
    EXPECT_NE(s.find("a\\u003cb"), std::string::npos);
    // TITLE fills Title despite its case, and the null leaves description unset.
    auto d = json::Decode<models::Reward>(R"({"TITLE":"x","stock":-1,"description":null})");
    ASSERT_TRUE(d.has_value()) << d.error().message;
    EXPECT_EQ(d->Title, "x");
    EXPECT_EQ(json::Encode(*d).find("description"), std::string::npos);
    EXPECT_FALSE(json::Decode<models::Reward>(R"({"price_stars":1.5})").has_value());
}
