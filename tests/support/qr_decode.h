// Reading QR code images back as a phone would: zbarimg (Debian zbar-tools)
// decodes a PNG, and an SVG is first drawn by rsvg-convert (librsvg2-bin).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace testsupport {

namespace qrdecode_detail {
inline std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}
inline std::string tempFile(const std::string& suffix, const std::string& bytes) {
    std::string name = "/tmp/qr_decode_XXXXXX" + suffix;
    int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
    if (fd < 0) return "";
    ::close(fd);
    std::ofstream(name, std::ios::binary) << bytes;
    return name;
}
}  // namespace qrdecode_detail

// The texts zbarimg finds in the PNG (one line each, without the final line
// feed); "" when it finds none.
inline std::string DecodePNG(const std::string& png) {
    std::string f = qrdecode_detail::tempFile(".png", png);
    std::string out = qrdecode_detail::run("zbarimg --raw -q " + f + " 2>/dev/null");
    std::remove(f.c_str());
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The SVG drawn to PNG by rsvg-convert, then decoded by DecodePNG.
inline std::string DecodeSVG(const std::string& svg) {
    std::string in = qrdecode_detail::tempFile(".svg", svg);
    std::string out = in + ".png";
    int rc = std::system(("rsvg-convert -o " + out + " " + in).c_str());
    std::string png;
    if (rc == 0) {
        std::ifstream f(out, std::ios::binary);
        png.assign(std::istreambuf_iterator<char>(f), {});
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
    EXPECT_EQ(rc, 0) << "rsvg-convert failed (scripts/test.sh installs librsvg2-bin)";
    return DecodePNG(png);
}

// Fails the test when the decoders are missing.
inline void RequireQRDecoders() {
    ASSERT_EQ(std::system("command -v zbarimg >/dev/null && command -v rsvg-convert >/dev/null"), 0)
        << "zbarimg and rsvg-convert are needed (scripts/test.sh installs zbar-tools and librsvg2-bin)";
}

}  // namespace testsupport
