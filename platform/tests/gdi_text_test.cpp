// The GDI layer's fonts and text, background modes, hatch brushes, wide pens, AlphaBlend and the
// BMP loader behind LoadImageA.
#include "orvane_platform.h"
#include "test_util.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// Owns a memory DC and the bitmap selected into it for one test's lifetime. Pass it by reference,
// as Changed does: a copy would run the destructor on the same handles a second time.
struct MemDc {
    HDC dc;
    HBITMAP bitmap;
    HGDIOBJ previous;
    int width, height;
    MemDc(int w, int h, COLORREF fill) : dc(CreateCompatibleDC(nullptr)), width(w), height(h) {
        bitmap = CreateCompatibleBitmap(dc, w, h);
        // The handle displaced here is kept, because the destructor has to put it back before the
        // bitmap can be deleted.
        previous = SelectObject(dc, bitmap);
        HBRUSH b = CreateSolidBrush(fill);
        RECT r{0, 0, w, h};
        FillRect(dc, &r, b);
        DeleteObject(b);
    }
    // The order matters: a bitmap should not be deleted while a DC has it selected, so the old
    // object goes back first and the DC goes last.
    ~MemDc() {
        SelectObject(dc, previous);
        DeleteObject(bitmap);
        DeleteDC(dc);
    }
    COLORREF at(int x, int y) const { return GetPixel(dc, x, y); }
};

// The bounding box of the pixels that differ from `background`; empty when none.
RECT Changed(const MemDc& m, COLORREF background) {
    // The box starts inside out, so the first differing pixel replaces all four edges. Right and
    // bottom are exclusive: a single pixel at (3, 4) gives {3, 4, 4, 5}.
    RECT box{m.width, m.height, -1, -1};
    for (int y = 0; y < m.height; ++y)
        for (int x = 0; x < m.width; ++x)
            if (m.at(x, y) != background) {
                box.left = std::min<LONG>(box.left, x);
                box.top = std::min<LONG>(box.top, y);
                box.right = std::max<LONG>(box.right, x + 1);
                box.bottom = std::max<LONG>(box.bottom, y + 1);
            }
    // A hit sets right to at least 1, so a negative value means that no pixel differed. The
    // all-zero rectangle also makes callers that expect a positive left edge fail.
    if (box.right < 0) return RECT{};
    return box;
}

// Every pixel is one of the two colours or lies between them channel by channel (anti-aliasing).
bool Between(COLORREF c, COLORREF a, COLORREF b) {
    // A COLORREF holds red in its low byte, then green, then blue, so the shifts 0, 8 and 16 visit
    // the three channels. The limits are inclusive and a and b may come in either order.
    for (int s = 0; s < 24; s += 8) {
        const int v = int((c >> s) & 0xFF), x = int((a >> s) & 0xFF), y = int((b >> s) & 0xFF);
        if (v < std::min(x, y) || v > std::max(x, y)) return false;
    }
    return true;
}

} // namespace

TEST(GdiText, SystemFontIsEachDcsDefault) {
    MemDc m(8, 8, 0);
    HGDIOBJ font = GetCurrentObject(m.dc, OBJ_FONT);
    EXPECT_EQ(font, GetStockObject(SYSTEM_FONT));
    LOGFONTA lf{};
    // On success GetObjectA returns the number of bytes written, so comparing it with the
    // structure size also shows that the whole LOGFONTA was filled.
    ASSERT_EQ(GetObjectA(font, sizeof(lf), &lf), int(sizeof(LOGFONTA)));
    EXPECT_EQ(lf.lfHeight, 16);
    EXPECT_EQ(lf.lfWeight, 700);
    EXPECT_STREQ(lf.lfFaceName, "System");
    EXPECT_EQ(GetBkMode(m.dc), OPAQUE);
    EXPECT_EQ(GetTextColor(m.dc), 0u);
    EXPECT_EQ(GetBkColor(m.dc), 0xFFFFFFu);
    // SetBkMode returns the mode it replaces. The next call passes a value that is no mode: it
    // must return 0 and leave TRANSPARENT in force, which the GetBkMode after it confirms.
    EXPECT_EQ(SetBkMode(m.dc, TRANSPARENT), OPAQUE);
    EXPECT_EQ(SetBkMode(m.dc, 7), 0);
    EXPECT_EQ(GetBkMode(m.dc), TRANSPARENT);
    SIZE size{};
    ASSERT_TRUE(GetTextExtentPoint32A(m.dc, "Ag", 2, &size));
    EXPECT_EQ(size.cy, 16);
    EXPECT_GT(size.cx, 8);
}

TEST(GdiText, HeightSignsAndWeight) {
    MemDc m(8, 8, 0);
    // Measures a text in a font made for this one call. The old font is selected back before the
    // new one is deleted, so the calls leave nothing behind in the shared DC and their order does
    // not matter.
    auto extent = [&](int height, int weight, const char* face, const char* text) {
        HFONT f = CreateFontA(height, 0, 0, 0, weight, 0, 0, 0, 0, 0, 0, 0, 0, face);
        EXPECT_NE(f, nullptr);
        HGDIOBJ old = SelectObject(m.dc, f);
        // Starting from zero means a failed measurement shows up as a zero extent in the
        // comparisons below rather than as a stray value.
        SIZE s{};
        GetTextExtentPoint32A(m.dc, text, int(std::strlen(text)), &s);
        SelectObject(m.dc, old);
        DeleteObject(f);
        return s;
    };
    // Positive: the cell height itself; negative: the em height, whose cell is taller.
    EXPECT_EQ(extent(30, 400, "Arial", "Hello").cy, 30);
    EXPECT_GT(extent(-30, 400, "Arial", "Hello").cy, 30);
    // An empty face name must still yield a usable font with the requested cell height.
    EXPECT_EQ(extent(17, 600, "", "x").cy, 17);
    // Bold (600 and above) is wider than regular.
    EXPECT_GT(extent(30, 700, "Sans", "Hello World").cx, extent(30, 400, "Sans", "Hello World").cx);
    // Serif is another face than Sans.
    EXPECT_NE(extent(30, 400, "Serif", "Hello World").cx, extent(30, 400, "Sans", "Hello World").cx);
    // The CJK faces by their GBK names draw Chinese text (GBK D6 D0 CE C4, UTF-8 too).
    for (const char* face : {"\xCB\xCE\xCC\xE5", "\xBA\xDA\xCC\xE5"}) {
        // The four bytes are two characters, so more than 30 pixels means over 15 on average for
        // each at this height.
        EXPECT_GT(extent(24, 400, face, "\xD6\xD0\xCE\xC4").cx, 30) << face;
        // The same two characters take four bytes in GBK and six in UTF-8. Equal widths show that
        // the bytes were decoded to the same characters, not measured one by one.
        EXPECT_EQ(extent(24, 400, face, "\xD6\xD0\xCE\xC4").cx, extent(24, 400, face, "\xE4\xB8\xAD\xE6\x96\x87").cx);
    }
    // A font made per draw with the same settings measures the same each time.
    EXPECT_EQ(extent(20, 400, "Arial", "abc").cx, extent(20, 400, "Arial", "abc").cx);
}

TEST(GdiText, TextOutStaysInItsCellAndOpaqueFillsIt) {
    const COLORREF grey = RGB(50, 60, 70), text = RGB(250, 10, 10), bk = RGB(0, 0, 200);
    for (int mode : {OPAQUE, TRANSPARENT}) {
        MemDc m(200, 80, grey);
        HFONT f = CreateFontA(24, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0, "Arial");
        HGDIOBJ old = SelectObject(m.dc, f);
        SetTextColor(m.dc, text);
        SetBkColor(m.dc, bk);
        SetBkMode(m.dc, mode);
        SIZE s{};
        GetTextExtentPoint32A(m.dc, "Hxg", 3, &s);
        ASSERT_TRUE(TextOutA(m.dc, 20, 30, "Hxg", 3));
        // The cell comes from the measured extent, so this test ties TextOutA to
        // GetTextExtentPoint32A. Right and bottom are exclusive, as in the box from Changed.
        const RECT cell{20, 30, 20 + s.cx, 30 + s.cy};
        const RECT box = Changed(m, grey);
        EXPECT_GE(box.left, cell.left);
        EXPECT_GE(box.top, cell.top);
        EXPECT_LE(box.right, cell.right);
        EXPECT_LE(box.bottom, cell.bottom);
        // Counts pixels of the pure text colour, those the glyphs cover fully. Blended edge pixels
        // are left out.
        int textPixels = 0;
        for (int y = 0; y < m.height; ++y)
            for (int x = 0; x < m.width; ++x) {
                const COLORREF c = m.at(x, y);
                const bool inCell = x >= cell.left && x < cell.right && y >= cell.top && y < cell.bottom;
                if (!inCell) {
                    ASSERT_EQ(c, grey) << x << "," << y;
                    continue;
                }
                if (c == text) ++textPixels;
                if (mode == OPAQUE) {
                    // The green channel makes this strict: background and text span only 0 to 10
                    // there, while the grey has 60. A cell pixel that the opaque fill missed would
                    // therefore fail.
                    ASSERT_TRUE(Between(c, bk, text)) << x << "," << y;
                } else {
                    ASSERT_TRUE(Between(c, grey, text)) << x << "," << y;
                }
            }
        // Without this a TextOutA that drew nothing would pass in transparent mode, since an
        // untouched grey cell satisfies the Between check.
        EXPECT_GT(textPixels, 20);
        if (mode == OPAQUE) {
            // The last pixel of the cell must hold the plain background colour, which shows that
            // the fill reaches the exclusive right and bottom edges.
            EXPECT_EQ(m.at(cell.right - 1, cell.bottom - 1), bk);
        }
        SelectObject(m.dc, old);
        DeleteObject(f);
    }
}

// The pixels of one text drawn white on black with TextOutW or TextOutA and a font of either kind.
std::vector<COLORREF> DrawnText(HFONT font, const char16_t* wide, const char* narrow) {
    // This function takes over the font and deletes it before returning, so callers pass a newly
    // made one for each call. If wide is not null it is drawn and narrow is ignored; otherwise
    // narrow must be a terminated string.
    MemDc m(240, 60, 0);
    HGDIOBJ old = SelectObject(m.dc, font);
    SetTextColor(m.dc, RGB(255, 255, 255));
    SetBkMode(m.dc, TRANSPARENT);
    if (wide != nullptr) {
        // TextOutW takes a count of UTF-16 units, not characters, so a surrogate pair adds two.
        int n = 0;
        while (wide[n] != 0)
            ++n;
        EXPECT_TRUE(TextOutW(m.dc, 4, 4, wide, n));
    } else {
        EXPECT_TRUE(TextOutA(m.dc, 4, 4, narrow, int(std::strlen(narrow))));
    }
    // Pixels are stored row by row, 240 to a row and 60 rows, so (x, y) is at y * 240 + x. The
    // longestRow helper below depends on this layout.
    std::vector<COLORREF> px;
    for (int y = 0; y < m.height; ++y)
        for (int x = 0; x < m.width; ++x)
            px.push_back(m.at(x, y));
    SelectObject(m.dc, old);
    DeleteObject(font);
    return px;
}

TEST(GdiText, WideTextAndWideFontsItalicUnderline) {
    // Returns a fresh font on each call because DrawnText deletes the one it receives.
    auto narrowFont = [](BYTE italic, BYTE underline) {
        return CreateFontA(-20, 0, 0, 0, 400, italic, underline, 0, 0, 0, 0, 0, 0, "Serif");
    };
    // UTF-16 (with a surrogate pair) draws as its UTF-8 form; a wide face name is the same face.
    const std::vector<COLORREF> utf8 = DrawnText(narrowFont(0, 0), nullptr, "Gr\xC3\xB6\xC3\x9F" "e \xF0\x9D\x90\x80");
    EXPECT_EQ(DrawnText(narrowFont(0, 0), u"Größe \U0001D400", nullptr), utf8);
    EXPECT_EQ(DrawnText(CreateFontW(-20, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0, u"Serif"), u"Größe \U0001D400", nullptr),
              utf8);
    LOGFONTW lf{};
    lf.lfHeight = -20;
    lf.lfWeight = 400;
    // The size of the literal includes its terminator, so the face name is copied complete: six
    // units, 12 bytes.
    std::memcpy(lf.lfFaceName, u"Serif", sizeof(u"Serif"));
    EXPECT_EQ(DrawnText(CreateFontIndirectW(&lf), u"Größe \U0001D400", nullptr), utf8);
    EXPECT_EQ(CreateFontIndirectW(nullptr), nullptr);
    // A lone surrogate draws U+FFFD.
    EXPECT_EQ(DrawnText(narrowFont(0, 0), u"a\xD800" "b", nullptr),
              DrawnText(narrowFont(0, 0), nullptr, "a\xEF\xBF\xBD" "b"));
    HDC dc = CreateCompatibleDC(nullptr);
    // A null text is an error only when the count asks for characters. With a count of 0 there is
    // nothing to read and the call succeeds.
    EXPECT_FALSE(TextOutW(dc, 0, 0, nullptr, 3));
    EXPECT_TRUE(TextOutW(dc, 0, 0, nullptr, 0));
    DeleteDC(dc);

    // Italic slants the same glyphs; underline adds a bar across the text below the base line.
    auto lit = [](const std::vector<COLORREF>& px) {
        int n = 0;
        for (COLORREF c : px)
            n += GetRValue(c) >= 128;
        return n;
    };
    // Finds the longest unbroken horizontal run of lit pixels in any row. The 60 and 240 must
    // match the surface size in DrawnText.
    auto longestRow = [](const std::vector<COLORREF>& px) {
        int best = 0;
        for (int y = 0; y < 60; ++y) {
            int run = 0;
            for (int x = 0; x < 240; ++x) {
                // A dark pixel resets the run to 0, and run is declared inside the row loop so
                // that it cannot carry over from one row to the next.
                run = GetRValue(px[size_t(y) * 240 + x]) >= 128 ? run + 1 : 0;
                best = std::max(best, run);
            }
        }
        return best;
    };
    const std::vector<COLORREF> plain = DrawnText(narrowFont(0, 0), u"Hello all", nullptr);
    const std::vector<COLORREF> italic = DrawnText(narrowFont(1, 0), u"Hello all", nullptr);
    const std::vector<COLORREF> underlined = DrawnText(narrowFont(0, 1), u"Hello all", nullptr);
    EXPECT_NE(italic, plain);
    // Slanting moves pixels but keeps roughly the same amount of ink, so the counts may differ by
    // a fifth at most. With 500 lit pixels in the plain text the tolerance would be 100.
    EXPECT_NEAR(lit(italic), lit(plain), lit(plain) / 5);
    // The bar must run unbroken under the words, spaces included, for more than 70 pixels. The
    // strokes of the plain text stay under 30, so the two limits cannot be met by the same
    // picture.
    EXPECT_GT(longestRow(underlined), 70);
    EXPECT_LT(longestRow(plain), 30);
}

TEST(GdiText, DrawTextIsClippedToItsRectangle) {
    MemDc m(200, 60, 0);
    HFONT f = CreateFontA(17, 0, 0, 0, 600, 0, 0, 0, 0, 0, 0, 0, 0, "");
    HGDIOBJ old = SelectObject(m.dc, f);
    SetTextColor(m.dc, RGB(255, 255, 255));
    SetBkColor(m.dc, RGB(0, 255, 0));
    // The rectangle is 30 wide, too narrow for the text, and 24 high, taller than the 17-pixel
    // font. Clipping therefore shows on the right, while the bottom of the fill is set by the
    // text: 5 + 17 = 22, not 29.
    RECT r{10, 5, 40, 29};
    // A length of -1 means the text is null-terminated. The return value is the height of the
    // text, not of the rectangle.
    EXPECT_EQ(DrawTextA(m.dc, "a long text that does not fit", -1, &r, DT_SINGLELINE), 17);
    const RECT box = Changed(m, 0);
    EXPECT_EQ(box.left, 10);
    EXPECT_EQ(box.top, 5);
    EXPECT_EQ(box.right, 40); // the background reaches the clip edge
    EXPECT_EQ(box.bottom, 22);
    RECT calc{0, 0, 0, 0};
    // DT_CALCRECT draws nothing and writes the needed size into the rectangle, which is why an
    // empty one is enough here.
    EXPECT_EQ(DrawTextA(m.dc, "abc", 3, &calc, DT_CALCRECT | DT_SINGLELINE), 17);
    EXPECT_GT(calc.right, 10);
    EXPECT_EQ(calc.bottom, 17);
    EXPECT_EQ(DrawTextA(m.dc, "abc", 3, nullptr, DT_SINGLELINE), 0);
    // Text that is not UTF-8 is read as GBK; a cut character draws a replacement, not a crash.
    RECT r2{0, 30, 200, 60};
    EXPECT_EQ(DrawTextA(m.dc, "\xD6\xD0\xCE", 3, &r2, DT_SINGLELINE), 17);
    SelectObject(m.dc, old);
    DeleteObject(f);
}

TEST(GdiHatch, ForwardDiagonalPatternAndBackgroundModes) {
    for (int mode : {OPAQUE, TRANSPARENT}) {
        const COLORREF under = RGB(9, 9, 9);
        MemDc m(40, 30, under);
        SetBkMode(m.dc, mode);
        SetBkColor(m.dc, RGB(1, 2, 3));
        HBRUSH hatch = CreateHatchBrush(HS_FDIAGONAL, RGB(0, 0, 255));
        ASSERT_NE(hatch, nullptr);
        RECT r{3, 5, 35, 25};
        ASSERT_TRUE(FillRect(m.dc, &r, hatch));
        // Rectangle fills its inside with the selected hatch brush the same way.
        HGDIOBJ oldBrush = SelectObject(m.dc, hatch);
        // The null pen leaves out the outline, so the Rectangle call below shows only the brush.
        // Its right and bottom, 41 and 31, go past the 40 x 30 surface so that column 39 and row
        // 29 are filled too.
        HGDIOBJ oldPen = SelectObject(m.dc, GetStockObject(NULL_PEN));
        Rectangle(m.dc, 0, 26, 41, 31);
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 40; ++x) {
                const bool inside = (x >= 3 && x < 35 && y >= 5 && y < 25) || (y >= 26 && y < 30);
                COLORREF want = under;
                // A line pixel is one where x - y is a multiple of 8, counted from the surface
                // origin and not from the rectangle's corner. The added 8 is needed because C++
                // remainders can be negative: (3, 5) gives -2, then 6, so it is background, while
                // (5, 5) gives 0 and is on a line.
                if (inside) want = ((x - y) % 8 + 8) % 8 == 0 ? RGB(0, 0, 255) : mode == OPAQUE ? RGB(1, 2, 3) : under;
                ASSERT_EQ(m.at(x, y), want) << x << "," << y << " mode " << mode;
            }
        SelectObject(m.dc, oldBrush);
        SelectObject(m.dc, oldPen);
        DeleteObject(hatch);
    }
    // A value that is not a hatch style must give no brush.
    EXPECT_EQ(CreateHatchBrush(9, 0), nullptr);
}

// A wide pen's line is the union of width x width squares on the points of the one-pixel line.
TEST(GdiPen, WideLinesAreTheUnionOfTheirSquares) {
    // The seed is fixed and the output of mt19937 is defined by the standard, so every run draws
    // the same lines and a failure can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 60; ++round) {
        // Widths run from 2 to 10, odd and even. Start and end points run from -10 to 69 across
        // and from -10 to 49 down, so some lines begin or end outside the 64 x 48 surface and
        // clipping is tested as well.
        const int w = 2 + int(rng() % 9);
        const int x0 = int(rng() % 80) - 10, y0 = int(rng() % 60) - 10;
        const int x1 = int(rng() % 80) - 10, y1 = int(rng() % 60) - 10;
        MemDc thin(64, 48, 0), wide(64, 48, 0);
        HPEN p1 = CreatePen(PS_SOLID, 1, RGB(255, 255, 255));
        HPEN pw = CreatePen(PS_SOLID, w, RGB(255, 255, 255));
        // The one-pixel line on a large surface gives the points (offset by 20 to keep them).
        MemDc points(140, 120, 0);
        HGDIOBJ o1 = SelectObject(points.dc, p1);
        // The shifted coordinates lie in 10 to 89 and 10 to 69, well inside 140 x 120, so no point
        // of the thin line is clipped away.
        MoveToEx(points.dc, x0 + 20, y0 + 20, nullptr);
        LineTo(points.dc, x1 + 20, y1 + 20);
        SelectObject(points.dc, o1);
        // Holds the pixels the wide line should cover; the set merges overlapping squares. Each
        // square starts w / 2 before its point: width 5 covers -2 to +2, width 4 covers -2 to +1.
        // How LineTo treats the end point carries over, because the points come from LineTo
        // itself.
        std::set<std::pair<int, int>> expected;
        for (int y = 0; y < 120; ++y)
            for (int x = 0; x < 140; ++x)
                if (points.at(x, y) != 0)
                    for (int dy = 0; dy < w; ++dy)
                        for (int dx = 0; dx < w; ++dx)
                            expected.insert({x - 20 - w / 2 + dx, y - 20 - w / 2 + dy});
        HGDIOBJ ow = SelectObject(wide.dc, pw);
        MoveToEx(wide.dc, x0, y0, nullptr);
        LineTo(wide.dc, x1, y1);
        SelectObject(wide.dc, ow);
        // The comparison works both ways, so a missing pixel fails as well as an extra one.
        // Expected pixels outside the surface are simply never looked up.
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 64; ++x)
                ASSERT_EQ(wide.at(x, y) != 0, expected.count({x, y}) == 1)
                    << "w " << w << " (" << x0 << "," << y0 << ")-(" << x1 << "," << y1 << ") at " << x << "," << y;
        DeleteObject(p1);
        DeleteObject(pw);
    }
}

namespace {

// Writes the low byte first, as BMP fields need: 0x1234 becomes 34 12. The vector must already
// reach past the field, since the index is not checked.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}

// A BMP of w x h pixels of one BGRA value; header of infoSize bytes; rows bottom-up unless topDown.
std::vector<uint8_t> Bmp(int w, int h, int bits, uint32_t compression, uint32_t infoSize, bool topDown,
                         const uint8_t bgra[4], uint32_t masks[4] = nullptr) {
    // With a 40-byte header the three colour masks follow it as 12 extra bytes. The larger headers
    // have room for the masks inside.
    const size_t extra = (compression == BI_BITFIELDS && infoSize == 40) ? 12 : 0;
    // Rows are padded to a multiple of four bytes. Five 24-bit pixels take 15 bytes, and (15 + 3)
    // with the low two bits cleared is 16; 32-bit rows need no padding.
    const size_t rowBytes = bits == 24 ? (size_t(w) * 3 + 3) & ~size_t(3) : size_t(w) * 4;
    // The pixels start after the 14-byte file header, the info header and the masks: 54 for a
    // plain 40-byte header, 66 with masks, 138 for a 124-byte one.
    const size_t off = 14 + infoSize + extra;
    std::vector<uint8_t> b(off + rowBytes * h, 0);
    b[0] = 'B', b[1] = 'M';
    Put32(b, 2, uint32_t(b.size()));
    Put32(b, 10, uint32_t(off));
    Put32(b, 14, infoSize);
    Put32(b, 18, uint32_t(w));
    // A negative height marks a top-down file, so 3 rows are stored as 0xFFFFFFFD. Only this sign
    // changes; the pixel bytes are written in the same order either way.
    Put32(b, 22, uint32_t(topDown ? -h : h));
    Put16(b, 26, 1);
    Put16(b, 28, uint16_t(bits));
    Put32(b, 30, compression);
    if (masks) {
        // Offset 54 serves both layouts: just behind a 40-byte header or at the mask fields inside
        // a larger one. The short form has room for three masks only, as a fourth would land at
        // 66, where the pixels begin.
        for (int i = 0; i < (infoSize == 40 ? 3 : 4); ++i)
            Put32(b, 14 + 40 + 4 * i, masks[i]);
    }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &b[off + rowBytes * y + size_t(x) * (bits / 8)];
            if (masks) {
                // Pack B, G, R, A by the masks.
                uint32_t v = 0;
                // The channels are reordered to red, green, blue, alpha to match the order of the
                // masks. With red in the low byte, the pixel {10, 20, 30, 255} packs to
                // 0xFF0A141E. A mask that is not exactly one whole byte adds nothing to the value.
                const uint8_t ch[4] = {bgra[2], bgra[1], bgra[0], bgra[3]};
                for (int i = 0; i < 4; ++i)
                    for (int s = 0; s <= 24; s += 8)
                        if (masks[i] == (0xFFu << s)) v |= uint32_t(ch[i]) << s;
                std::memcpy(p, &v, 4);
            } else {
                // Copies three bytes for 24-bit files, which drops the alpha value, and all four
                // for 32-bit ones.
                std::memcpy(p, bgra, size_t(bits / 8));
            }
        }
    // Mark the first file row so the row order can be checked: its first pixel is black.
    std::memset(&b[off], 0, size_t(bits / 8));
    return b;
}

std::string Save(const TempDir& dir, const std::string& name, const std::vector<uint8_t>& data) {
    const std::string path = dir.file(name);
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before its path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return path;
}

} // namespace

TEST(GdiImage, LoadImageReadsTheBmpKinds) {
    TempDir dir;
    // The bytes are in file order, blue first, so the loaded pixel reads back as RGB(30, 20, 10).
    const uint8_t pix[4] = {10, 20, 30, 255};
    uint32_t masks[4] = {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u};
    // Red and blue trade places here. A loader that ignored the masks would return the colours
    // reversed, which the ordinary layout above could not reveal.
    uint32_t swapped[4] = {0x000000FFu, 0x0000FF00u, 0x00FF0000u, 0xFF000000u};
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        int bits;
        bool topDown;
    } cases[] = {
        {"rgb32", Bmp(5, 3, 32, BI_RGB, 40, false, pix), 32, false},
        {"rgb32_top", Bmp(5, 3, 32, BI_RGB, 40, true, pix), 32, true},
        {"rgb24", Bmp(5, 3, 24, BI_RGB, 40, false, pix), 24, false},
        {"v4", Bmp(5, 3, 32, BI_RGB, 108, false, pix), 32, false},
        {"v5", Bmp(5, 3, 32, BI_RGB, 124, true, pix), 32, true},
        {"fields40", Bmp(5, 3, 32, BI_BITFIELDS, 40, false, pix, masks), 32, false},
        {"fields124", Bmp(5, 3, 32, BI_BITFIELDS, 124, false, pix, swapped), 32, false},
    };
    for (const Case& c : cases) {
        const std::string path = Save(dir, std::string(c.name) + ".bmp", c.data);
        HBITMAP bmp = static_cast<HBITMAP>(LoadImageA(nullptr, path.c_str(), IMAGE_BITMAP, 0, 0,
                                                      LR_LOADFROMFILE | LR_CREATEDIBSECTION));
        ASSERT_NE(bmp, nullptr) << c.name;
        BITMAP info{};
        ASSERT_EQ(GetObjectA(bmp, sizeof(info), &info), int(sizeof(BITMAP)));
        EXPECT_EQ(info.bmWidth, 5);
        EXPECT_EQ(info.bmHeight, 3);
        EXPECT_EQ(info.bmBitsPixel, c.bits) << c.name;
        HDC dc = CreateCompatibleDC(nullptr);
        HGDIOBJ old = SelectObject(dc, bmp);
        // The file's first row is the picture's bottom row unless the file is top-down.
        const int markedRow = c.topDown ? 0 : 2;
        EXPECT_EQ(GetPixel(dc, 0, markedRow), RGB(0, 0, 0)) << c.name;
        EXPECT_EQ(GetPixel(dc, 1, markedRow), RGB(30, 20, 10)) << c.name;
        // The last column of the opposite outer row is checked because a wrong row length, such as
        // forgetting the padding byte of the 24-bit rows, would shift the data read there.
        EXPECT_EQ(GetPixel(dc, 4, 2 - markedRow), RGB(30, 20, 10)) << c.name;
        SelectObject(dc, old);
        DeleteDC(dc);
        DeleteObject(bmp);
    }
}

TEST(GdiImage, DamagedFilesGiveNull) {
    TempDir dir;
    const uint8_t pix[4] = {1, 2, 3, 4};
    // The valid base file is 14 + 40 + 64 = 118 bytes. Most of the bad files are copies of it with
    // one thing changed.
    const std::vector<uint8_t> good = Bmp(4, 4, 32, BI_RGB, 40, false, pix);
    std::vector<std::vector<uint8_t>> bad;
    bad.push_back(std::vector<uint8_t>(good.begin(), good.end() - 1)); // one byte short
    bad.push_back(std::vector<uint8_t>(good.begin(), good.begin() + 20));
    bad.push_back({});
    // Overwrites one 32-bit header field in a copy of the good file. The offsets used below are 10
    // for the pixel start, 14 for the header size, 18 for the width, 22 for the height and 30 for
    // the compression.
    auto with = [&](size_t at, uint32_t v) {
        auto b = good;
        Put32(b, at, v);
        bad.push_back(b);
    };
    with(14, 64);            // unknown header size
    with(18, 0);             // width 0
    with(18, 16385);         // width too large
    // This height has no positive counterpart in an int, so it must be refused before anyone
    // negates it to get a row count.
    with(22, 0x80000000u);   // height INT_MIN
    with(22, 0xFFFFBFFFu);   // height -16385
    with(10, 0xFFFFFFF0u);   // pixels far beyond the file
    with(10, 20);            // pixels inside the header
    with(30, 1);             // RLE
    // A thousand rows of 16 bytes need 16000 bytes, but the file holds 64 bytes of pixels.
    with(22, 1000);          // rows beyond the file
    {
        auto b = good;
        Put16(b, 28, 16); // 16 bits
        bad.push_back(b);
    }
    {
        auto b = good;
        b[0] = 'X';
        bad.push_back(b);
    }
    {
        uint32_t masks[4] = {0x00FF0000u, 0x0000FF00u, 0x00000F0Fu, 0};
        bad.push_back(Bmp(4, 4, 32, BI_BITFIELDS, 40, false, pix, masks)); // not byte-wide
    }
    {
        auto b = Bmp(4, 4, 24, BI_BITFIELDS, 40, false, pix); // bit fields need 32 bits
        bad.push_back(b);
    }
    for (size_t i = 0; i < bad.size(); ++i) {
        const std::string path = Save(dir, "bad" + std::to_string(i) + ".bmp", bad[i]);
        EXPECT_EQ(LoadImageA(nullptr, path.c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE | LR_CREATEDIBSECTION), nullptr)
            << i;
    }
    EXPECT_EQ(LoadImageA(nullptr, dir.file("missing.bmp").c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE), nullptr);
    EXPECT_EQ(LoadImageA(nullptr, dir.path().c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE), nullptr);
    EXPECT_EQ(LoadImageA(nullptr, nullptr, IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE), nullptr);
    // The unchanged file is tried last. Without LR_LOADFROMFILE it must be refused, and with it it
    // must load, which shows that the refusals of its altered copies come from the alterations.
    const std::string path = Save(dir, "good.bmp", good);
    EXPECT_EQ(LoadImageA(nullptr, path.c_str(), IMAGE_BITMAP, 0, 0, 0), nullptr); // not from a file
    EXPECT_NE(LoadImageA(nullptr, path.c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE), nullptr);
}

TEST(GdiImage, AlphaBlendPremultipliedAndConstant) {
    TempDir dir;
    const uint8_t half[4] = {0, 0, 128, 128}; // premultiplied red at half opacity
    // Bmp makes the first pixel in the file all zero, and in this top-down picture that is the top
    // left one. The colour checks below therefore look at other pixels.
    const std::string p32 = Save(dir, "a.bmp", Bmp(4, 4, 32, BI_RGB, 40, true, half));
    const std::string p24 = Save(dir, "b.bmp", Bmp(4, 4, 24, BI_RGB, 40, true, half));
    HBITMAP b32 = static_cast<HBITMAP>(LoadImageA(nullptr, p32.c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE));
    HBITMAP b24 = static_cast<HBITMAP>(LoadImageA(nullptr, p24.c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE));
    ASSERT_NE(b32, nullptr);
    ASSERT_NE(b24, nullptr);
    HWND window = OrvPlatform_CreateWindow(0, 0, 10, 10, TRUE);
    HDC wdc = GetDC(window);
    HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
    RECT all{0, 0, 10, 10};
    FillRect(wdc, &all, white);
    HDC mem = CreateCompatibleDC(wdc);
    HGDIOBJ old = SelectObject(mem, b32);
    const BLENDFUNCTION perPixel{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    ASSERT_TRUE(AlphaBlend(wdc, 2, 2, 4, 4, mem, 0, 0, 4, 4, perPixel));
    // Allows a difference of 1 per channel, so the checks do not depend on how the blend rounds.
    auto near = [](COLORREF c, int r, int g, int b) {
        return std::abs(int(GetRValue(c)) - r) <= 1 && std::abs(int(GetGValue(c)) - g) <= 1 &&
               std::abs(int(GetBValue(c)) - b) <= 1;
    };
    // With premultiplied colour the result is s + d (1 - a). Red is 128 + 255 * 127 / 255 = 255,
    // green and blue are 0 + 127. The next two checks take pixels just outside the 4 x 4
    // destination, which covers 2 to 5.
    EXPECT_TRUE(near(GetPixel(wdc, 3, 3), 255, 127, 127)) << std::hex << GetPixel(wdc, 3, 3);
    EXPECT_EQ(GetPixel(wdc, 1, 1), RGB(255, 255, 255));
    EXPECT_EQ(GetPixel(wdc, 6, 6), RGB(255, 255, 255));
    // The source rectangle must lie inside the bitmap.
    EXPECT_FALSE(AlphaBlend(wdc, 0, 0, 4, 4, mem, 1, 0, 4, 4, perPixel));
    EXPECT_FALSE(AlphaBlend(wdc, 0, 0, 4, 4, mem, -1, 0, 2, 2, perPixel));
    // Constant alpha without per-pixel alpha: d = s a + d (1 - a).
    FillRect(wdc, &all, white);
    const BLENDFUNCTION constant{AC_SRC_OVER, 0, 128, 0};
    ASSERT_TRUE(AlphaBlend(wdc, 0, 0, 8, 8, mem, 0, 0, 4, 4, constant)); // stretched 2x
    // Red is 128 * 128 / 255 + 255 * 127 / 255, about 191, and green and blue are 127. Pixel (7,
    // 7) is the last one of the stretched 8 x 8 area, so (8, 8) must still be white.
    EXPECT_TRUE(near(GetPixel(wdc, 7, 7), 191, 127, 127)) << std::hex << GetPixel(wdc, 7, 7);
    EXPECT_EQ(GetPixel(wdc, 8, 8), RGB(255, 255, 255));
    // Per-pixel alpha from a 24-bit bitmap is refused; constant alpha works.
    SelectObject(mem, b24);
    EXPECT_FALSE(AlphaBlend(wdc, 0, 0, 4, 4, mem, 0, 0, 4, 4, perPixel));
    EXPECT_TRUE(AlphaBlend(wdc, 0, 0, 4, 4, mem, 0, 0, 4, 4, constant));
    // Whichever bitmap was selected last is released from the DC here, so both can be deleted
    // further down.
    SelectObject(mem, old);
    DeleteDC(mem);
    DeleteObject(white);
    ReleaseDC(window, wdc);
    OrvPlatform_DestroyWindow(window);
    DeleteObject(b32);
    DeleteObject(b24);
}

TEST(GdiFiles, AttributesTellSizeAndWriteTime) {
    TempDir dir;
    const std::string path = dir.file("f.bin");
    // The temporary stream closes at the end of the statement, so all five bytes are in the file
    // before its attributes are read.
    std::ofstream(path) << "12345";
    WIN32_FILE_ATTRIBUTE_DATA a{};
    ASSERT_TRUE(GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &a));
    EXPECT_EQ(a.nFileSizeLow, 5u);
    EXPECT_EQ(a.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
    // A FILETIME counts 100 ns steps from the year 1601 and its low half wraps after about seven
    // minutes, so any present-day time has a nonzero high half.
    EXPECT_NE(a.ftLastWriteTime.dwHighDateTime, 0u);
    EXPECT_FALSE(GetFileAttributesExA(dir.file("none").c_str(), GetFileExInfoStandard, &a));
    // The error code must be read straight after the failed call, before another call can replace
    // it.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(GetFileAttributesExA(nullptr, GetFileExInfoStandard, &a));
}

TEST(GdiText, TextHatchAndBlendFollowTheWorldTransform) {
    MemDc m(60, 40, 0);
    // A world transform needs the advanced graphics mode, so this comes first. The call returns
    // the mode it replaces.
    ASSERT_EQ(SetGraphicsMode(m.dc, GM_ADVANCED), GM_COMPATIBLE);
    // The fields are the 2 x 2 matrix followed by the offsets, so this maps (x, y) to (x + 10, y +
    // 5).
    const XFORM shift{1, 0, 0, 1, 10, 5};
    ASSERT_TRUE(SetWorldTransform(m.dc, &shift));
    SetTextColor(m.dc, RGB(255, 255, 255));
    SetBkMode(m.dc, TRANSPARENT);
    ASSERT_TRUE(TextOutA(m.dc, 0, 0, "H", 1));
    // Pixels are read back without the transform.
    const XFORM identity{1, 0, 0, 1, 0, 0};
    SetWorldTransform(m.dc, &identity);
    RECT box = Changed(m, 0);
    // Only lower limits are checked because a glyph need not touch the edges of its cell. An empty
    // box would be all zeros, so these lines also show that something was drawn.
    EXPECT_GE(box.left, 10);
    EXPECT_GE(box.top, 5);
    // A hatch fill of logical (0, 0)-(8, 8): device pixels (10..17, 5..12), the pattern in device
    // coordinates.
    MemDc h(60, 40, 0);
    SetGraphicsMode(h.dc, GM_ADVANCED);
    SetWorldTransform(h.dc, &shift);
    SetBkMode(h.dc, TRANSPARENT);
    HBRUSH hatch = CreateHatchBrush(HS_FDIAGONAL, RGB(0, 0, 255));
    RECT r{0, 0, 8, 8};
    FillRect(h.dc, &r, hatch);
    DeleteObject(hatch);
    SetWorldTransform(h.dc, &identity);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 60; ++x) {
            // The pattern does not move with the transform: device pixel (10, 5) has x - y = 5 and
            // is off the line, although it is logical (0, 0), and (10, 10) is on it.
            const bool in = x >= 10 && x < 18 && y >= 5 && y < 13 && ((x - y) % 8 + 8) % 8 == 0;
            ASSERT_EQ(h.at(x, y), in ? RGB(0, 0, 255) : RGB(0, 0, 0)) << x << "," << y;
        }
    // AlphaBlend's destination goes through the transform too.
    MemDc src(4, 4, RGB(200, 100, 50));
    MemDc d(30, 30, 0);
    SetGraphicsMode(d.dc, GM_ADVANCED);
    SetWorldTransform(d.dc, &shift);
    ASSERT_TRUE(AlphaBlend(d.dc, 0, 0, 4, 4, src.dc, 0, 0, 4, 4, BLENDFUNCTION{AC_SRC_OVER, 0, 255, 0}));
    SetWorldTransform(d.dc, &identity);
    box = Changed(d, 0);
    EXPECT_EQ(box.left, 10);
    EXPECT_EQ(box.top, 5);
    EXPECT_EQ(box.right, 14);
    EXPECT_EQ(box.bottom, 9);
    // SaveDC keeps the font and the colours.
    const int level = SaveDC(d.dc);
    HFONT f = CreateFontA(30, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0, "Serif");
    SelectObject(d.dc, f);
    SetTextColor(d.dc, RGB(1, 2, 3));
    ASSERT_TRUE(RestoreDC(d.dc, level));
    EXPECT_EQ(GetCurrentObject(d.dc, OBJ_FONT), GetStockObject(SYSTEM_FONT));
    EXPECT_EQ(GetTextColor(d.dc), 0u);
    // RestoreDC has already put the system font back, so f is no longer selected and can be
    // deleted.
    DeleteObject(f);
}

TEST(GdiText, MirroringTransformsMirrorTheGlyphs) {
    // Text through eM22 = -1 (and eM11 = -1) is the text drawn without the transform, mirrored
    // pixel for pixel: the cell, the glyphs, an underline, the opaque background and DrawTextA's
    // clip rectangle alike.
    constexpr int W = 90, H = 50;
    struct Case {
        const char* name;
        XFORM xform;
        bool flipX, flipY;
    } cases[] = {{"top to bottom", {1, 0, 0, -1, 0, H}, false, true},
                 {"left to right", {-1, 0, 0, 1, W, 0}, true, false},
                 {"both", {-1, 0, 0, -1, W, H}, true, true}};
    // Shared by all the draws of kind 1, each of which selects it out again, so it is deleted once
    // at the end.
    HFONT underlined = CreateFontA(22, 0, 0, 0, 700, 0, 1, 0, 0, 0, 0, 0, 0, "Serif");
    // Issues the same calls for both surfaces, so that the transform is the only difference
    // between them. Each kind sets its own background mode and depends on nothing left by another.
    auto draw = [&](HDC dc, int kind) {
        SetTextColor(dc, RGB(250, 240, 10));
        SetBkColor(dc, RGB(0, 0, 200));
        switch (kind) {
        case 0:
            SetBkMode(dc, OPAQUE);
            TextOutA(dc, 7, 9, "Tgj", 3);
            break;
        case 1: {
            SetBkMode(dc, TRANSPARENT);
            HGDIOBJ old = SelectObject(dc, underlined);
            TextOutW(dc, 3, 20, u"Fy\u00e9", 3);
            SelectObject(dc, old);
            break;
        }
        default: {
            SetBkMode(dc, OPAQUE);
            // The box is 12 high while the default system font is 16, so the lower part of the
            // cell is cut off. Under a mirroring transform the cut has to move along with the
            // text.
            RECT box{5, 12, 40, 24}; // cuts the cell
            DrawTextA(dc, "Lpq", 3, &box, DT_SINGLELINE);
            break;
        }
        }
    };
    for (const Case& c : cases)
        for (int kind = 0; kind < 3; ++kind) {
            MemDc plain(W, H, RGB(30, 30, 30)), mirrored(W, H, RGB(30, 30, 30));
            draw(plain.dc, kind);
            ASSERT_EQ(SetGraphicsMode(mirrored.dc, GM_ADVANCED), GM_COMPATIBLE);
            ASSERT_TRUE(SetWorldTransform(mirrored.dc, &c.xform));
            draw(mirrored.dc, kind);
            const XFORM identity{1, 0, 0, 1, 0, 0};
            // GetPixel takes logical coordinates, so the transform is removed before the device
            // pixels are compared.
            SetWorldTransform(mirrored.dc, &identity);
            int lit = 0, wrong = 0;
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    const COLORREF want = plain.at(x, y);
                    lit += want != RGB(30, 30, 30);
                    // A pixel covers the span from x to x + 1, which mirrors to W - x - 1 to W -
                    // x, so its partner is W - 1 - x. Column 7 is compared with column 82 and row
                    // 9 with row 40.
                    const COLORREF got = mirrored.at(c.flipX ? W - 1 - x : x, c.flipY ? H - 1 - y : y);
                    // Each wrong pixel is counted but only the first three are reported, so one
                    // shifted glyph does not flood the log. The total is checked after the loop.
                    if (got != want && ++wrong <= 3)
                        ADD_FAILURE() << c.name << " kind " << kind << " at " << x << "," << y;
                }
            // Two blank surfaces would match perfectly, so the untransformed picture must contain
            // more than 40 drawn pixels.
            EXPECT_GT(lit, 40) << c.name << " kind " << kind;
            EXPECT_EQ(wrong, 0) << c.name << " kind " << kind;
        }
    DeleteObject(underlined);
}
