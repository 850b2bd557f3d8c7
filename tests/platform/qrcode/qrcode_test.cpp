// QR codes as drawn by the server, read back by an independent decoder.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "platform/qrcode/qrcode.h"
#include "support/qr_decode.h"

namespace {

// The error-correction level from the format information next to the
// top-left finder (row 8, columns 0 and 1, unmasked): M is 00.
std::string level(const qrcode::Matrix& m) {
    int b14 = m.At(0, 8) ? 1 : 0, b13 = m.At(1, 8) ? 1 : 0;
    static const char* names[4] = {"M", "L", "H", "Q"};
    return names[((b14 ^ 1) << 1) | b13];
}

TEST(QRCode, TextsDecodeExactlyFromSVGAndPNG) {
    testsupport::RequireQRDecoders();
    const std::string texts[] = {
        "0123456789abcdef0123456789abcdef",
        "https://t.me/yourbot/app?startapp=0123456789abcdef0123456789abcdef",
        "a",
        std::string(300, 'z'),
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t);
        auto m = qrcode::Encode(t);
        ASSERT_TRUE(m) << m.error().message;
        EXPECT_EQ(level(*m), "M");
        EXPECT_EQ((m->size - 17) % 4, 0);  // a QR version's side
        EXPECT_EQ(testsupport::DecodeSVG(qrcode::SVG(*m)), t);
        auto png = qrcode::PNG(*m);
        ASSERT_TRUE(png) << png.error().message;
        EXPECT_EQ(testsupport::DecodePNG(*png), t);
    }
}

TEST(QRCode, QuietZoneOfFourModules) {
    auto m = qrcode::Encode("0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->size, 29);  // 32 bytes at level M need version 3
    const int side = m->size + 2 * qrcode::kQuietZone;
    std::string svg = qrcode::SVG(*m, 8);
    EXPECT_NE(svg.find("viewBox=\"0 0 " + std::to_string(side) + " " + std::to_string(side) + "\""), std::string::npos);
    EXPECT_NE(svg.find("width=\"" + std::to_string(side * 8) + "\""), std::string::npos);
    // The first dark run is the top row of the top-left finder, four modules in.
    EXPECT_NE(svg.find("d=\"M4 4h7v1h-7z"), std::string::npos) << svg.substr(0, 400);

    auto png = qrcode::PNG(*m, 8);
    ASSERT_TRUE(png);
    ASSERT_GT(png->size(), 33u);
    EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    auto be32 = [&](std::size_t at) {
        return (static_cast<unsigned char>((*png)[at]) << 24) | (static_cast<unsigned char>((*png)[at + 1]) << 16) |
               (static_cast<unsigned char>((*png)[at + 2]) << 8) | static_cast<unsigned char>((*png)[at + 3]);
    };
    EXPECT_EQ(png->substr(12, 4), "IHDR");
    EXPECT_EQ(be32(16), static_cast<unsigned>(side * 8));
    EXPECT_EQ(be32(20), static_cast<unsigned>(side * 8));
}

TEST(QRCode, RefusesWhatNoCodeHolds) {
    EXPECT_FALSE(qrcode::Encode(""));
    auto tooLong = qrcode::Encode(std::string(3000, 'x'));  // level M holds at most 2331 bytes
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().message, "qrcode: text too long for a QR code");
}

}  // namespace
