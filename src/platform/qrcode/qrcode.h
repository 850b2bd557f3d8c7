// QR codes: a text encoded with libqrencode (byte mode, error correction
// level M) and drawn as SVG or PNG with a quiet zone around the symbol.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace qrcode {

// The symbol's modules, row by row, without the quiet zone.
struct Matrix {
    int size = 0;            // modules per side
    std::vector<bool> dark;  // size * size entries
    bool At(int x, int y) const { return dark[static_cast<std::size_t>(y) * size + x]; }
};

// Modules of light margin drawn on every side, as the standard asks.
inline constexpr int kQuietZone = 4;

// Encodes `text` (any bytes) in the smallest version that holds it at level M.
// Fails when the text is too long for any QR code.
base::Result<Matrix> Encode(std::string_view text);

// An SVG document of the symbol: one path of dark modules on a white square,
// `pixelsPerModule` pixels per module in its width and height attributes
// (the drawing itself scales freely).
std::string SVG(const Matrix& m, int pixelsPerModule = 8);

// A black-and-white PNG of the symbol, `pixelsPerModule` pixels per module.
base::Result<std::string> PNG(const Matrix& m, int pixelsPerModule = 8);

}  // namespace qrcode
