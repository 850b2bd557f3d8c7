// Printable QR codes of issued tokens, decoded as a phone's camera would,
// and redemption of what they carry, with and without a link template.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/qr_decode.h"
#include "support/app.h"

namespace {

using Answer = testsupport::Envelope;
using testsupport::kAdminID;
using testsupport::kOperatorID;
using testsupport::kUserID;

// Renders issued tokens through the image route, decodes the pictures back to text and redeems
// that text. The helpers issue(), image() and redeem() take the application as a parameter, so one
// test can put the same token to an application with the link template and to one without. Issuing
// and drawing are signed as the operator, redeeming as the user.
constexpr const char* kTemplate = "https://t.me/quizbot/app?startapp={token}";
// Must stay equal to kTemplate up to "{token}", because the expected links are built as this
// prefix plus the token.
constexpr const char* kLinkPrefix = "https://t.me/quizbot/app?startapp=";

class QRImages : public testsupport::UserAppTest {
protected:
    // Returns an empty list when issuing fails, so callers check the size before they index. The
    // value is pasted into the JSON unescaped and must not contain quotes or backslashes.
    std::vector<std::string> issue(http::App& app, const std::string& value, int n) {
        Answer a = testsupport::SendTo(app, kOperatorID, "POST", "/api/admin/qrcodes",
                                       R"({"type":"reward","value":")" + value + R"(","count":)" + std::to_string(n) +
                                           "}");
        EXPECT_EQ(a.status, 201) << a.body;
        std::vector<std::string> out;
        if (a.status == 201)
            for (const auto& t : a.data().at("tokens").as_array()) out.emplace_back(t.as_string());
        return out;
    }
    Answer redeem(http::App& app, const std::string& payload) {
        return testsupport::SendTo(app, kUserID, "POST", "/api/qr/validate", R"({"payload":")" + payload + R"("})");
    }
    // The token goes into the path as it is, so special characters must already be
    // percent-encoded, and the query has to bring its own "?".
    Answer image(http::App& app, const std::string& token, const std::string& query = "") {
        return testsupport::SendSigned(app, testsupport::SignedAs(kOperatorID), "GET",
                                       "/api/admin/qrcodes/" + token + "/image" + query);
    }
};

TEST_F(QRImages, ImagesCarryTheBareTokenAndTellWhetherItIsUsed) {
    testsupport::RequireQRDecoders();
    auto tokens = issue(*app_, "7", 2);
    ASSERT_EQ(tokens.size(), 2u);
    for (const auto& t : tokens) {
        auto svg = image(*app_, t);
        ASSERT_EQ(svg.status, 200) << svg.body;
        EXPECT_EQ(svg.response.GetHeader("Content-Type"), "image/svg+xml");
        EXPECT_EQ(svg.response.GetHeader("X-QR-Used"), "false");
        EXPECT_EQ(testsupport::DecodeSVG(svg.body), t);
        // SVG is the default: naming it gives the same bytes as leaving the format out.
        EXPECT_EQ(image(*app_, t, "?format=svg").body, svg.body);

        auto png = image(*app_, t, "?format=png");
        ASSERT_EQ(png.status, 200) << png.body;
        EXPECT_EQ(png.response.GetHeader("Content-Type"), "image/png");
        EXPECT_EQ(testsupport::DecodePNG(png.body), t);
    }

    // A used code is still served, marked as used.
    ASSERT_EQ(redeem(*app_, tokens[0]).status, 200);
    auto used = image(*app_, tokens[0], "?format=png");
    EXPECT_EQ(used.status, 200);
    EXPECT_EQ(used.response.GetHeader("X-QR-Used"), "true");
    EXPECT_EQ(testsupport::DecodePNG(used.body), tokens[0]);
    // The mark belongs to the single token; the other one from the same batch stays unused.
    EXPECT_EQ(image(*app_, tokens[1]).response.GetHeader("X-QR-Used"), "false");
    // Reading the image does not use the token up.
    EXPECT_EQ(redeem(*app_, tokens[1]).status, 200);
}

TEST_F(QRImages, UnknownTokensAndFormats) {
    auto tokens = issue(*app_, "7", 1);
    ASSERT_EQ(tokens.size(), 1u);
    std::string upper = tokens[0];
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::string& t :
         {std::string(32, '0'), upper, std::string("abc"), tokens[0] + "0", std::string("..%2F..%2Fetc")}) {
        auto r = image(*app_, t);
        EXPECT_EQ(r.status, 404) << t;
        EXPECT_EQ(r.body, R"({"success":false,"message":"QR code not found"})") << t;
    }
    // A token Redis lost is still printed from PostgreSQL's record of the
    // batch; once that is over 30 days old (expired) it is gone like one never issued.
    ASSERT_TRUE(redis_->Do({"DEL", "qr_token:" + tokens[0]}));
    auto lost = image(*app_, tokens[0]);
    EXPECT_EQ(lost.status, 200) << lost.body;
    exec("UPDATE qr_codes SET issued_at = now() - interval '31 days' WHERE token = '" + tokens[0] + "'");
    EXPECT_EQ(image(*app_, tokens[0]).status, 404);

    auto more = issue(*app_, "7", 1);
    for (const char* q : {"?format=gif", "?format=PNG", "?format="}) {
        auto r = image(*app_, more[0], q);
        EXPECT_EQ(r.status, 400) << q;
        EXPECT_EQ(r.body, R"({"success":false,"message":"Invalid format. Must be 'svg' or 'png'"})") << q;
    }
}

TEST_F(QRImages, LinkTemplateIsWhatTheCodeCarriesAndWhatRedeems) {
    testsupport::RequireQRDecoders();
    // Works on a copy of the configuration, so app_ stays without a template and serves as the
    // counterpart at the end.
    auto cfg = cfg_;
    cfg.QRLinkTemplate = kTemplate;
    auto app = build(cfg);
    auto tokens = issue(*app, "5", 3);
    ASSERT_EQ(tokens.size(), 3u);

    const std::string link = kLinkPrefix + tokens[0];
    EXPECT_EQ(testsupport::DecodeSVG(image(*app, tokens[0]).body), link);
    EXPECT_EQ(testsupport::DecodePNG(image(*app, tokens[0], "?format=png").body), link);

    // The link redeems the token inside it, once; the bare token is accepted too.
    Answer a = redeem(*app, link);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.data().at("type"), "REWARD");
    EXPECT_EQ(redeem(*app, link).message(), "token has already been used");
    EXPECT_EQ(redeem(*app, tokens[0]).message(), "token has already been used");
    EXPECT_EQ(redeem(*app, tokens[1]).status, 200);
    // 100 + 5 for the link of tokens[0] + 5 for the bare tokens[1]; the two refused repeats added
    // nothing.
    EXPECT_EQ(count("SELECT stars_balance FROM users WHERE telegram_id = 2001"), 110);
    // The scan records the token itself.
    EXPECT_EQ(count("SELECT count(*) FROM qr_scans WHERE value = '" + tokens[0] + "'"), 1);

    // Other texts around a token are not the template's form.
    for (const std::string& p :
         {"https://t.me/otherbot/app?startapp=" + tokens[2], std::string(kLinkPrefix), kLinkPrefix + tokens[2] + "x"}) {
        // These payloads are built around tokens[2], which is still unused, or carry no token at
        // all, so a refusal is due to the form of the text. The last redemption of this test shows
        // that none of them used the token up.
        Answer r = redeem(*app, p);
        EXPECT_EQ(r.status, 400) << p;
        EXPECT_EQ(r.message(), "invalid or expired token") << p;
    }
    // Without the template the link is just an unknown payload.
    EXPECT_EQ(redeem(*app_, kLinkPrefix + tokens[2]).message(), "invalid or expired token");
    EXPECT_EQ(redeem(*app, kLinkPrefix + tokens[2]).status, 200);
}

}  // namespace
