// The text engine of the GDI layer: fonts resolved through fontconfig, glyphs rendered by
// FreeType and cached, text decoded from UTF-8 or GBK, and runs of glyphs blended onto pixels.
#pragma once

#include "gdi_internal.h"

#include <memory>
#include <string>
#include <vector>

namespace orvane_platform::gdi {

struct FontFace; // one opened FreeType face (opened once per process)

// A logical font made concrete: the face, the pixel sizes and the cell metrics.
struct ResolvedFont {
    FontFace* face = nullptr;     // the face the name and weight chose
    FontFace* fallback = nullptr; // DejaVu Sans for characters the face lacks (may be face)
    long emSize26_6 = 0;          // em size in 1/64 pixel
    int ascent = 0;               // cell top to base line, pixels
    int cellHeight = 0;           // ascent + descent, pixels
    bool synthBold = false;       // weight 600 or more on a face that is not bold
    bool italic = false;          // glyphs slanted (lfItalic)
    bool underline = false;       // a bar under the run (lfUnderline) ...
    int underlineOffset = 0;      // ... starting this many pixels below the base line
    int underlineThickness = 1;
};

// One glyph's coverage (0..255 per pixel), placed relative to the pen on the base line.
struct Glyph {
    int width = 0, height = 0;
    int left = 0, top = 0; // offset of the bitmap's top-left from the pen (top up)
    int advance = 0;       // pixels
    std::vector<uint8_t> coverage;
};

// Shared, immutable; null when no face could be opened at all.
std::shared_ptr<const ResolvedFont> ResolveFont(const LOGFONTA& font);

// Text bytes to code points: UTF-8 when valid, else GBK.
std::u32string DecodeText(const char* text, size_t length);
// UTF-16 code units to code points (a lone surrogate becomes U+FFFD).
std::u32string DecodeWideText(const char16_t* text, size_t length);

// The glyphs of a text, in order (cached; a missing glyph comes from the fallback face).
std::vector<std::shared_ptr<const Glyph>> ShapeText(const ResolvedFont& font, const std::u32string& text);
int RunWidth(const std::vector<std::shared_ptr<const Glyph>>& glyphs);

// Where a run lands on the device: the pixel (cx, cy) of the run's cell (its top-left pixel being
// (0, 0)) lands on (originX + dirX * cx, originY + dirY * cy). A direction of -1 mirrors the
// glyphs on that axis, as a mirroring world transform does.
struct RunPlacement {
    int64_t originX = 0, originY = 0;
    int dirX = 1, dirY = 1;
    // The device span of the cell span [from, to) on one axis.
    static void Span(int64_t origin, int dir, int64_t from, int64_t to, int64_t* lo, int64_t* hi) {
        if (dir > 0) {
            *lo = origin + from;
            *hi = origin + to;
        } else {
            *lo = origin - to + 1;
            *hi = origin - from + 1;
        }
    }
};

// Blends a run placed by `at` onto view in pixel's colour, only inside clip (a rectangle in view
// coordinates, already within the view).
void BlendRun(const PixelView& view, const ResolvedFont& font, const std::vector<std::shared_ptr<const Glyph>>& glyphs,
              const RunPlacement& at, uint32_t pixel, const RECT& clip);

} // namespace orvane_platform::gdi
