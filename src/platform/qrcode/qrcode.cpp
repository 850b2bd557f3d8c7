/*
 * Encode copies libqrencode's symbol into a Matrix, and SVG and PNG each draw from that Matrix
 * alone, so one encoding can be rendered several times and at different scales. SVG writes text in
 * module units; PNG packs its own one-bit rows and assembles the chunks by hand, with zlib
 * supplying the compression and the checksums. The functions share no state between calls. Encode
 * and PNG report failure through their Result, while SVG has no failure to report.
 */
#include "platform/qrcode/qrcode.h"

#include <qrencode.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

namespace qrcode {

namespace {

struct FreeCode {
    void operator()(QRcode* c) const { QRcode_free(c); }
};

// Most significant byte first, the order PNG uses for its integers: 232 becomes 00 00 00 E8.
void putU32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

// One PNG chunk: length, type, data, CRC of type and data.
void chunk(std::string& out, const char type[5], std::string_view data) {
    putU32(out, static_cast<std::uint32_t>(data.size()));
    // Taken after the length is written, because the CRC covers the type and data but not the
    // length.
    std::size_t start = out.size();
    out.append(type, 4);
    out.append(data);
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(out.size() - start));
    putU32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

base::Result<Matrix> Encode(std::string_view text) {
    if (text.empty()) return base::Fail("qrcode: nothing to encode");
    // errno is read only when the library returns null; clearing it keeps an older ERANGE from
    // being reported as a text that is too long.
    errno = 0;
    // The length is passed explicitly, so NUL bytes in the text are encoded too; version 0 lets
    // the library choose the size.
    std::unique_ptr<QRcode, FreeCode> code(QRcode_encodeData(
        static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
    if (!code) {
        if (errno == ERANGE) return base::Fail("qrcode: text too long for a QR code");
        return base::Fail(std::string("qrcode: encoding failed: ") + std::strerror(errno));
    }
    Matrix m;
    m.size = code->width;
    m.dark.resize(static_cast<std::size_t>(m.size) * m.size);
    // Bit 0 of each byte tells a dark module; the other bits describe its role.
    for (std::size_t i = 0; i < m.dark.size(); ++i) m.dark[i] = (code->data[i] & 1) != 0;
    return m;
}

std::string SVG(const Matrix& m, int pixelsPerModule) {
    // Measured in modules, like all coordinates in the drawing; only px is in pixels. A 21-module
    // symbol gives side 29 and, at 8 pixels per module, px 232.
    const int side = m.size + 2 * kQuietZone;
    const std::string px = std::to_string(side * pixelsPerModule);
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" +
        px + "\" height=\"" + px + "\" viewBox=\"0 0 " + std::to_string(side) + " " + std::to_string(side) +
        "\" shape-rendering=\"crispEdges\">\n"
        "<rect width=\"" +
        std::to_string(side) + "\" height=\"" + std::to_string(side) +
        "\" fill=\"#ffffff\"/>\n"
        "<path fill=\"#000000\" d=\"";
    // One rectangle per horizontal run of dark modules.
    for (int y = 0; y < m.size; ++y) {
        for (int x = 0; x < m.size;) {
            if (!m.At(x, y)) {
                ++x;
                continue;
            }
            int run = 1;
            while (x + run < m.size && m.At(x + run, y)) ++run;
            // Dark modules 2 to 4 of row 0 become M6 4h3v1h-3z: a box three wide and one high,
            // shifted by the quiet zone.
            out += "M" + std::to_string(x + kQuietZone) + " " + std::to_string(y + kQuietZone) + "h" +
                   std::to_string(run) + "v1h-" + std::to_string(run) + "z";
            x += run;
        }
    }
    out += "\"/>\n</svg>\n";
    return out;
}

base::Result<std::string> PNG(const Matrix& m, int pixelsPerModule) {
    const int side = (m.size + 2 * kQuietZone) * pixelsPerModule;
    // Rounded up to whole bytes: 232 pixels take 29 bytes, 233 would take 30.
    const std::size_t rowBytes = (static_cast<std::size_t>(side) + 7) / 8;
    // Filter byte 0 (none) before each row; 1-bit grey, 1 = white.
    std::string raw;
    raw.reserve((rowBytes + 1) * side);
    for (int py = 0; py < side; ++py) {
        raw.push_back(0);
        // At 8 pixels per module, rows 0 to 31 give -4 to -1, the top margin, and row 32 gives
        // module row 0.
        const int my = py / pixelsPerModule - kQuietZone;
        for (std::size_t b = 0; b < rowBytes; ++b) {
            unsigned char byte = 0;
            for (int bit = 0; bit < 8; ++bit) {
                const int px = static_cast<int>(b * 8) + bit;
                const int mx = px / pixelsPerModule - kQuietZone;
                // The range checks come before At, which checks nothing itself. Margin pixels and
                // the padding bits past side fail them and so turn out white.
                const bool dark = px < side && mx >= 0 && my >= 0 && mx < m.size && my < m.size && m.At(mx, my);
                if (!dark) byte |= static_cast<unsigned char>(0x80 >> bit);
            }
            raw.push_back(static_cast<char>(byte));
        }
    }
    // An upper bound going in; compress2 replaces it with the real length, to which packed is then
    // cut.
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packedSize, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
        return base::Fail("qrcode: PNG compression failed");
    packed.resize(packedSize);

    std::string out("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    putU32(ihdr, static_cast<std::uint32_t>(side));
    putU32(ihdr, static_cast<std::uint32_t>(side));
    // The explicit length is needed because the string holds NUL bytes, and a plain C string would
    // end at the first.
    ihdr += std::string("\x01\x00\x00\x00\x00", 5);  // bit depth 1, greyscale, deflate, adaptive filter, no interlace
    chunk(out, "IHDR", ihdr);
    chunk(out, "IDAT", packed);
    chunk(out, "IEND", "");
    return out;
}

}  // namespace qrcode
