// The GDI layer: default DC objects, colour conversion, clipping, lines, rectangles, the DIB
// layouts StretchDIBits reads, blits, stale handles and drawing while other threads use a window.
#include "orvane_platform.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kBlack = 0x000000, kWhite = 0xFFFFFF;

struct TestWindow {
    HWND handle;
    TestWindow(int w, int h) : handle(OrvPlatform_CreateWindow(0, 0, w, h, TRUE)) {}
    ~TestWindow() { OrvPlatform_DestroyWindow(handle); }
    std::vector<uint32_t> pixels() const {
        RECT r{};
        GetClientRect(handle, &r);
        std::vector<uint32_t> px(size_t(r.right) * r.bottom);
        OrvPlatform_ReadClientPixels(handle, px.data(), px.size());
        for (uint32_t& p : px)
            p &= 0xFFFFFF;
        return px;
    }
};

// A memory DC with its own compatible bitmap.
struct MemoryDc {
    HDC dc;
    HBITMAP bitmap;
    HGDIOBJ previous;
    int width;
    MemoryDc(int w, int h) : dc(CreateCompatibleDC(nullptr)), width(w) {
        bitmap = CreateCompatibleBitmap(dc, w, h);
        previous = SelectObject(dc, bitmap);
    }
    ~MemoryDc() {
        SelectObject(dc, previous);
        DeleteObject(bitmap);
        DeleteDC(dc);
    }
    uint32_t at(int x, int y) const {
        const COLORREF c = GetPixel(dc, x, y);
        return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
    }
};

// Reads a row of a DC as surface pixels (0x00RRGGBB).
std::vector<uint32_t> Row(const MemoryDc& m, int y) {
    std::vector<uint32_t> row;
    for (int x = 0; x < m.width; ++x)
        row.push_back(m.at(x, y));
    return row;
}

TEST(Gdi, ColourRefBecomesBgrxInOnePlace) {
    TestWindow w(4, 4);
    HDC dc = GetDC(w.handle);
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(SetPixel(dc, 1, 2, RGB(0x11, 0x22, 0x33)), RGB(0x11, 0x22, 0x33));
    std::vector<uint32_t> px = w.pixels();
    EXPECT_EQ(px[2 * 4 + 1], 0x112233u); // bytes in memory: B 0x33, G 0x22, R 0x11
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&px[2 * 4 + 1]);
    EXPECT_EQ(bytes[0], 0x33);
    EXPECT_EQ(bytes[2], 0x11);
    EXPECT_EQ(GetPixel(dc, 1, 2), RGB(0x11, 0x22, 0x33));
    // Outside the surface.
    EXPECT_EQ(SetPixel(dc, 4, 0, 0), CLR_INVALID);
    EXPECT_EQ(SetPixel(dc, -1, 0, 0), CLR_INVALID);
    EXPECT_EQ(GetPixel(dc, 0, 4), CLR_INVALID);
    EXPECT_EQ(ReleaseDC(w.handle, dc), 1);
}

TEST(Gdi, WindowDcIsTheClientArea) {
    TestWindow w(10, 10);
    OrvPlatform_MoveWindow(w.handle, 300, 200); // no frame: the window's origin is the client's
    HDC whole = GetWindowDC(w.handle);
    ASSERT_NE(whole, nullptr);
    SetPixel(whole, 0, 0, RGB(255, 0, 0));
    SetPixel(whole, 9, 9, RGB(0, 0, 255));
    std::vector<uint32_t> px = w.pixels();
    EXPECT_EQ(px[0], 0xFF0000u);
    EXPECT_EQ(px[99], 0x0000FFu);
    EXPECT_EQ(ReleaseDC(w.handle, whole), 1);
}

TEST(Gdi, DefaultObjectsOfANewDc) {
    HDC dc = CreateCompatibleDC(nullptr);
    ASSERT_NE(dc, nullptr);
    // The default bitmap is 1x1; pen black, brush white; stretch mode BLACKONWHITE.
    HBITMAP bitmap = CreateCompatibleBitmap(dc, 8, 8);
    HGDIOBJ defaultBitmap = SelectObject(dc, bitmap);
    ASSERT_NE(defaultBitmap, nullptr);
    BITMAP info{};
    ASSERT_EQ(GetObjectA(defaultBitmap, sizeof(info), &info), int(sizeof(info)));
    EXPECT_EQ(info.bmWidth, 1);
    EXPECT_EQ(info.bmHeight, 1);
    EXPECT_EQ(info.bmBitsPixel, 32);
    EXPECT_EQ(GetStretchBltMode(dc), BLACKONWHITE);
    EXPECT_EQ(SetStretchBltMode(dc, COLORONCOLOR), BLACKONWHITE);
    EXPECT_EQ(SetStretchBltMode(dc, 99), 0);
    EXPECT_EQ(GetStretchBltMode(dc), COLORONCOLOR);

    // A compatible bitmap starts black; Rectangle with the defaults: black outline, white inside.
    EXPECT_EQ(GetPixel(dc, 0, 0), RGB(0, 0, 0));
    ASSERT_TRUE(Rectangle(dc, 1, 1, 5, 5));
    EXPECT_EQ(GetPixel(dc, 1, 1), RGB(0, 0, 0));
    EXPECT_EQ(GetPixel(dc, 2, 2), RGB(255, 255, 255));
    EXPECT_EQ(GetPixel(dc, 3, 3), RGB(255, 255, 255));
    EXPECT_EQ(GetPixel(dc, 0, 0), RGB(0, 0, 0));
    HGDIOBJ pen = SelectObject(dc, GetStockObject(WHITE_PEN));
    EXPECT_EQ(pen, GetStockObject(BLACK_PEN));
    HGDIOBJ brush = SelectObject(dc, GetStockObject(BLACK_BRUSH));
    EXPECT_EQ(brush, GetStockObject(WHITE_BRUSH));

    EXPECT_EQ(SelectObject(dc, defaultBitmap), bitmap);
    EXPECT_TRUE(DeleteObject(bitmap));
    EXPECT_TRUE(DeleteDC(dc));
}

TEST(Gdi, LineToExcludesItsEndPointAndMovesThePosition) {
    MemoryDc m(12, 12);
    HPEN pen = CreatePen(PS_SOLID, 1, RGB(255, 255, 255));
    HGDIOBJ old = SelectObject(m.dc, pen);
    POINT previous{-1, -1};
    ASSERT_TRUE(MoveToEx(m.dc, 1, 1, &previous));
    EXPECT_EQ(previous.x, 0);
    ASSERT_TRUE(LineTo(m.dc, 6, 1));
    EXPECT_EQ(Row(m, 1), (std::vector<uint32_t>{kBlack, kWhite, kWhite, kWhite, kWhite, kWhite, kBlack,
                                                kBlack, kBlack, kBlack, kBlack, kBlack}));
    // From the end of the last line: a diagonal down to (6, 6), again without its end.
    ASSERT_TRUE(LineTo(m.dc, 6, 6));
    for (int y = 1; y < 6; ++y)
        EXPECT_EQ(m.at(6, y), kWhite) << y;
    EXPECT_EQ(m.at(6, 6), kBlack);
    ASSERT_TRUE(MoveToEx(m.dc, 0, 11, nullptr));
    ASSERT_TRUE(LineTo(m.dc, 11, 0));
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(m.at(i, 11 - i), kWhite) << i;
    EXPECT_EQ(m.at(11, 0), kBlack);
    // A line of length 0 draws nothing; the null pen moves only.
    MoveToEx(m.dc, 9, 9, nullptr);
    LineTo(m.dc, 9, 9);
    EXPECT_EQ(m.at(9, 9), kBlack);
    SelectObject(m.dc, GetStockObject(NULL_PEN));
    LineTo(m.dc, 9, 11);
    EXPECT_EQ(m.at(9, 10), kBlack);
    SelectObject(m.dc, old);
    DeleteObject(pen);
}

TEST(Gdi, LinesAndRectanglesAreClippedToTheSurface) {
    MemoryDc m(16, 8);
    HPEN pen = CreatePen(PS_SOLID, 1, RGB(255, 255, 255));
    SelectObject(m.dc, pen);
    // Far outside coordinates: only the visible part is drawn, at once.
    MoveToEx(m.dc, -2000000000, 3, nullptr);
    ASSERT_TRUE(LineTo(m.dc, 2000000000, 3));
    for (int x = 0; x < 16; ++x)
        EXPECT_EQ(m.at(x, 3), kWhite) << x;
    EXPECT_EQ(m.at(0, 2), kBlack);
    MoveToEx(m.dc, INT32_MIN, INT32_MIN, nullptr);
    EXPECT_TRUE(LineTo(m.dc, INT32_MAX, INT32_MAX)); // through the surface diagonally
    MoveToEx(m.dc, -100, -100, nullptr);
    EXPECT_TRUE(LineTo(m.dc, -50, 200)); // wholly outside
    // A wide pen is a square stamp along the line.
    HPEN wide = CreatePen(PS_SOLID, 3, RGB(0, 0, 255));
    SelectObject(m.dc, wide);
    MoveToEx(m.dc, 2, 6, nullptr);
    LineTo(m.dc, 6, 6);
    EXPECT_EQ(m.at(2, 5), 0x0000FFu);
    EXPECT_EQ(m.at(5, 7), 0x0000FFu);
    EXPECT_EQ(m.at(2, 4), kBlack);
    SelectObject(m.dc, pen);
    DeleteObject(wide);

    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    SelectObject(m.dc, red);
    ASSERT_TRUE(Rectangle(m.dc, 12, -4, 40, 5)); // partly outside: the right and top edges are not visible
    EXPECT_EQ(m.at(12, 0), kWhite);              // left edge
    EXPECT_EQ(m.at(13, 0), 0xFF0000u);           // inside (the top edge is above the surface)
    EXPECT_EQ(m.at(15, 4), kWhite);              // bottom edge (b - 1 = 4)
    EXPECT_EQ(m.at(15, 3), 0xFF0000u);
    EXPECT_TRUE(Rectangle(m.dc, INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX));
    EXPECT_EQ(m.at(7, 4), 0xFF0000u);
    // Null pen: the fill covers [left, right - 1) x [top, bottom - 1).
    SelectObject(m.dc, GetStockObject(NULL_PEN));
    SelectObject(m.dc, GetStockObject(WHITE_BRUSH));
    ASSERT_TRUE(Rectangle(m.dc, 1, 1, 4, 4));
    EXPECT_EQ(m.at(1, 1), kWhite);
    EXPECT_EQ(m.at(2, 2), kWhite);
    EXPECT_EQ(m.at(3, 3), 0xFF0000u);
    RECT fill{-5, -5, 2, 2};
    EXPECT_NE(FillRect(m.dc, &fill, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH))), 0);
    EXPECT_EQ(m.at(1, 1), kBlack);
    EXPECT_EQ(m.at(2, 2), kWhite);
    SelectObject(m.dc, GetStockObject(BLACK_PEN));
    DeleteObject(pen);
    DeleteObject(red);
}

// A 3 x 2 image (colours c[row][col] as they appear on screen, top row first) in every DIB layout.
const uint32_t kImage[2][3] = {{0x102030, 0x405060, 0x708090}, {0xA0B0C0, 0xD0E0F0, 0x010203}};

std::vector<uint8_t> MakeDib(int bits, bool bottomUp, BITMAPINFO* info) {
    const int stride = ((3 * bits + 31) / 32) * 4; // 24 bits: 9 bytes padded to 12
    std::vector<uint8_t> data(size_t(stride) * 2, 0xEE);
    for (int row = 0; row < 2; ++row) {
        uint8_t* line = data.data() + size_t(bottomUp ? 1 - row : row) * stride;
        for (int x = 0; x < 3; ++x) {
            const uint32_t c = kImage[row][x];
            uint8_t* p = line + x * (bits / 8);
            p[0] = c & 0xFF;
            p[1] = (c >> 8) & 0xFF;
            p[2] = (c >> 16) & 0xFF;
            if (bits == 32) p[3] = 0;
        }
    }
    *info = BITMAPINFO{};
    info->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info->bmiHeader.biWidth = 3;
    info->bmiHeader.biHeight = bottomUp ? 2 : -2;
    info->bmiHeader.biPlanes = 1;
    info->bmiHeader.biBitCount = WORD(bits);
    info->bmiHeader.biCompression = BI_RGB;
    return data;
}

TEST(Gdi, StretchDibitsLayouts) {
    struct Case {
        int bits;
        bool bottomUp;
    } cases[] = {{24, true}, {24, false}, {32, true}, {32, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << (c.bottomUp ? " bottom-up" : " top-down"));
        BITMAPINFO info;
        std::vector<uint8_t> dib = MakeDib(c.bits, c.bottomUp, &info);
        MemoryDc m(6, 4);
        // 1:1 at (1, 1).
        ASSERT_EQ(StretchDIBits(m.dc, 1, 1, 3, 2, 0, 0, 3, 2, dib.data(), &info, DIB_RGB_COLORS, SRCCOPY), 2);
        for (int row = 0; row < 2; ++row)
            for (int x = 0; x < 3; ++x)
                EXPECT_EQ(m.at(1 + x, 1 + row), kImage[row][x]) << x << "," << row;
        EXPECT_EQ(m.at(0, 0), kBlack);
        // Doubled: each pixel becomes 2 x 2.
        ASSERT_EQ(StretchDIBits(m.dc, 0, 0, 6, 4, 0, 0, 3, 2, dib.data(), &info, DIB_RGB_COLORS, SRCCOPY), 2);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 6; ++x)
                EXPECT_EQ(m.at(x, y), kImage[y / 2][x / 2]) << x << "," << y;
        // One source row: ySrc counts from the bottom of a bottom-up DIB, from the top otherwise.
        ASSERT_EQ(StretchDIBits(m.dc, 0, 0, 3, 1, 1, 0, 2, 1, dib.data(), &info, DIB_RGB_COLORS, SRCCOPY), 1);
        const int shownRow = c.bottomUp ? 1 : 0;
        EXPECT_EQ(m.at(0, 0), kImage[shownRow][1]);
        EXPECT_EQ(m.at(2, 0), kImage[shownRow][2]);
        // Clipped at the surface edges: nothing written outside, the visible part right.
        ASSERT_EQ(StretchDIBits(m.dc, -2, 3, 6, 4, 0, 0, 3, 2, dib.data(), &info, DIB_RGB_COLORS, SRCCOPY),
                  2);
        EXPECT_EQ(m.at(0, 3), kImage[0][1]);
    }
}

TEST(Gdi, StretchDibitsRefusesWhatItCannotRead) {
    MemoryDc m(4, 4);
    BITMAPINFO info;
    std::vector<uint8_t> dib = MakeDib(24, true, &info);
    auto draw = [&](const BITMAPINFO* bi, const void* bits, int dw = 3, int sw = 3, DWORD rop = SRCCOPY) {
        return StretchDIBits(m.dc, 0, 0, dw, 2, 0, 0, sw, 2, bits, bi, DIB_RGB_COLORS, rop);
    };
    EXPECT_EQ(draw(nullptr, dib.data()), 0);
    EXPECT_EQ(draw(&info, nullptr), 0);
    EXPECT_EQ(draw(&info, dib.data(), -3), 0);
    EXPECT_EQ(draw(&info, dib.data(), 3, 0), 0);
    EXPECT_EQ(draw(&info, dib.data(), 3, 3, 0x00EE0086), 0);
    BITMAPINFO bad = info;
    bad.bmiHeader.biBitCount = 8;
    EXPECT_EQ(draw(&bad, dib.data()), 0);
    bad = info;
    bad.bmiHeader.biCompression = 3;
    EXPECT_EQ(draw(&bad, dib.data()), 0);
    bad = info;
    bad.bmiHeader.biHeight = INT32_MIN;
    EXPECT_EQ(draw(&bad, dib.data()), 0);
    bad = info;
    bad.bmiHeader.biWidth = 0;
    EXPECT_EQ(draw(&bad, dib.data()), 0);
    EXPECT_EQ(StretchDIBits(nullptr, 0, 0, 3, 2, 0, 0, 3, 2, dib.data(), &info, DIB_RGB_COLORS, SRCCOPY), 0);
    // A source rectangle beyond the DIB reads nothing from outside it.
    EXPECT_EQ(StretchDIBits(m.dc, 0, 0, 4, 4, 2, 1, 100, 100, dib.data(), &info, DIB_RGB_COLORS, SRCCOPY),
              100);
}

TEST(Gdi, BlitsBetweenMemoryAndWindow) {
    TestWindow w(8, 6);
    HDC wdc = GetDC(w.handle);
    MemoryDc m(4, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            SetPixel(m.dc, x, y, RGB(x * 40, y * 80, 7));
    auto colour = [](int x, int y) { return (uint32_t(x * 40) << 16) | (uint32_t(y * 80) << 8) | 7u; };

    ASSERT_TRUE(BitBlt(wdc, 2, 1, 4, 3, m.dc, 0, 0, SRCCOPY));
    std::vector<uint32_t> px = w.pixels();
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(px[size_t(1 + y) * 8 + 2 + x], colour(x, y));
    EXPECT_EQ(px[0], kBlack);

    // Stretched up to the whole window, then back down into memory from the window.
    ASSERT_TRUE(StretchBlt(wdc, 0, 0, 8, 6, m.dc, 0, 0, 4, 3, SRCCOPY));
    px = w.pixels();
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x)
            EXPECT_EQ(px[size_t(y) * 8 + x], colour(x / 2, y / 2)) << x << "," << y;
    MemoryDc back(4, 3);
    ASSERT_TRUE(StretchBlt(back.dc, 0, 0, 4, 3, wdc, 0, 0, 8, 6, SRCCOPY));
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(back.at(x, y), colour(x, y));

    // Within one surface, overlapping: the source is read before it is overwritten.
    ASSERT_TRUE(BitBlt(m.dc, 1, 0, 3, 3, m.dc, 0, 0, SRCCOPY));
    for (int x = 1; x < 4; ++x)
        EXPECT_EQ(m.at(x, 0), colour(x - 1, 0));
    // Sources partly outside their surface draw only what exists.
    ASSERT_TRUE(BitBlt(back.dc, 0, 0, 4, 3, m.dc, 2, 0, SRCCOPY));
    EXPECT_EQ(back.at(0, 0), colour(1, 0));
    EXPECT_EQ(back.at(3, 0), colour(3, 0)); // left as it was
    EXPECT_FALSE(BitBlt(wdc, 0, 0, 4, 3, m.dc, 0, 0, 0x00EE0086));
    EXPECT_FALSE(StretchBlt(wdc, 0, 0, -4, 3, m.dc, 0, 0, 4, 3, SRCCOPY));
    EXPECT_EQ(ReleaseDC(w.handle, wdc), 1);
}

TEST(Gdi, PartlyDrawnBitmapIsBlackElsewhere) {
    // A bitmap is black from the start whether or not its first drawing covers it.
    MemoryDc m(4, 4);
    BITMAPINFO info;
    std::vector<uint8_t> dib = MakeDib(32, false, &info);
    ASSERT_EQ(StretchDIBits(m.dc, 0, 0, 3, 2, 0, 0, 3, 2, dib.data(), &info, DIB_RGB_COLORS, SRCCOPY), 2);
    EXPECT_EQ(m.at(3, 3), kBlack);
    EXPECT_EQ(m.at(0, 0), kImage[0][0]);
    MemoryDc full(3, 2);
    ASSERT_EQ(StretchDIBits(full.dc, 0, 0, 3, 2, 0, 0, 3, 2, dib.data(), &info, DIB_RGB_COLORS, SRCCOPY), 2);
    EXPECT_EQ(full.at(2, 1), kImage[1][2]);
}

TEST(Gdi, EightBitDibSectionHoldsNearestPaletteIndices) {
    struct {
        BITMAPINFOHEADER header;
        RGBQUAD colours[3];
    } info{};
    info.header.biSize = sizeof(BITMAPINFOHEADER);
    info.header.biWidth = 5;
    info.header.biHeight = 3; // bottom-up
    info.header.biPlanes = 1;
    info.header.biBitCount = 8;
    info.header.biClrUsed = 3;
    info.colours[1] = RGBQUAD{255, 255, 255, 0};
    info.colours[2] = RGBQUAD{0, 0, 255, 0}; // red
    void* bits = nullptr;
    HBITMAP section =
        CreateDIBSection(nullptr, reinterpret_cast<const BITMAPINFO*>(&info), DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_NE(section, nullptr);
    ASSERT_NE(bits, nullptr);
    uint8_t* px = static_cast<uint8_t*>(bits);
    BITMAP b{};
    ASSERT_EQ(GetObjectA(section, sizeof(b), &b), int(sizeof(b)));
    EXPECT_EQ(b.bmBits, bits);
    EXPECT_EQ(b.bmBitsPixel, 8);
    EXPECT_EQ(b.bmWidthBytes, 8); // rows padded to 4 bytes
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, section);
    EXPECT_EQ(GetDeviceCaps(dc, BITSPIXEL), 8);
    EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSY), 96);
    EXPECT_EQ(GetDeviceCaps(nullptr, LOGPIXELSY), 0);
    // Drawn colours become the nearest entry: dark red is red, light grey white, dark grey black.
    SetPixel(dc, 0, 0, RGB(200, 30, 20)); // top row: the block's last row
    SetPixel(dc, 1, 0, RGB(180, 180, 180));
    SetPixel(dc, 2, 0, RGB(60, 60, 60));
    EXPECT_EQ(px[2 * 8 + 0], 2);
    EXPECT_EQ(px[2 * 8 + 1], 1);
    EXPECT_EQ(px[2 * 8 + 2], 0);
    EXPECT_EQ(GetPixel(dc, 0, 0), RGB(255, 0, 0));
    // Indices the caller writes are what the DC reads; one past the palette reads black.
    px[4] = 1; // bottom row, x 4
    px[3] = 7;
    EXPECT_EQ(GetPixel(dc, 4, 2), RGB(255, 255, 255));
    EXPECT_EQ(GetPixel(dc, 3, 2), RGB(0, 0, 0));
    // A fill covers whole rows and leaves the padding alone.
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    RECT all{0, 0, 5, 3};
    FillRect(dc, &all, red);
    DeleteObject(red);
    for (int row = 0; row < 3; ++row)
        for (int x = 0; x < 8; ++x)
            EXPECT_EQ(px[row * 8 + x], x < 5 ? 2 : 0) << row << "," << x;
    SelectObject(dc, old);
    DeleteDC(dc);
    EXPECT_TRUE(DeleteObject(section));
}

TEST(Gdi, DibSectionPixelsAreTheCallersBlock) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = 4;
    info.bmiHeader.biHeight = 3; // bottom-up
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP section = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_NE(section, nullptr);
    ASSERT_NE(bits, nullptr);
    uint32_t* px = static_cast<uint32_t*>(bits);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(px[i], 0u);
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, section);
    SetPixel(dc, 1, 0, RGB(1, 2, 3)); // top row: the last row of the block
    EXPECT_EQ(px[2 * 4 + 1], 0x010203u);
    px[0] = 0x00FF0000; // bottom-left, written by the caller
    EXPECT_EQ(GetPixel(dc, 0, 2), RGB(255, 0, 0));
    BITMAP b{};
    ASSERT_EQ(GetObjectA(section, sizeof(b), &b), int(sizeof(b)));
    EXPECT_EQ(b.bmBits, bits);
    // A second DC cannot take a bitmap that is selected; the bitmap cannot be deleted meanwhile.
    HDC other = CreateCompatibleDC(dc);
    EXPECT_EQ(SelectObject(other, section), nullptr);
    EXPECT_FALSE(DeleteObject(section));
    SelectObject(dc, old);
    EXPECT_NE(SelectObject(other, section), nullptr);
    DeleteDC(other); // the bitmap is free again
    EXPECT_TRUE(DeleteObject(section));
    DeleteDC(dc);

    info.bmiHeader.biBitCount = 24;
    EXPECT_EQ(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);
    EXPECT_EQ(bits, nullptr);
}

TEST(Gdi, StaleAndForeignHandlesFail) {
    TestWindow w(4, 4);
    HDC wdc = GetDC(w.handle);
    HDC mdc = CreateCompatibleDC(wdc);
    HPEN pen = CreatePen(PS_SOLID, 1, 0);
    int local = 0;
    HDC foreign = reinterpret_cast<HDC>(&local);
    HGDIOBJ foreignObject = &local;

    EXPECT_EQ(GetDC(nullptr), nullptr);
    EXPECT_EQ(GetDC(reinterpret_cast<HWND>(&local)), nullptr);
    EXPECT_EQ(CreateCompatibleDC(foreign), nullptr);
    EXPECT_EQ(CreateCompatibleBitmap(foreign, 4, 4), nullptr);
    EXPECT_EQ(CreateCompatibleBitmap(mdc, -1, 4), nullptr);
    EXPECT_EQ(CreateCompatibleBitmap(mdc, 20000, 4), nullptr);
    EXPECT_EQ(ReleaseDC(w.handle, mdc), 0);                                   // not a window DC
    EXPECT_FALSE(DeleteDC(wdc));                                              // released, not deleted
    EXPECT_EQ(SelectObject(wdc, CreateCompatibleBitmap(wdc, 2, 2)), nullptr); // bitmaps need a memory DC
    EXPECT_EQ(SelectObject(mdc, foreignObject), nullptr);
    EXPECT_EQ(SelectObject(foreign, pen), nullptr);
    EXPECT_FALSE(DeleteObject(foreignObject));
    EXPECT_FALSE(LineTo(foreign, 1, 1));
    EXPECT_EQ(GetPixel(foreign, 0, 0), CLR_INVALID);
    EXPECT_TRUE(DeleteObject(GetStockObject(BLACK_PEN))); // stock objects stay
    EXPECT_NE(SelectObject(mdc, GetStockObject(BLACK_PEN)), nullptr);
    EXPECT_EQ(GetStockObject(99), nullptr);

    // Freed handles are stale.
    EXPECT_EQ(ReleaseDC(w.handle, wdc), 1);
    EXPECT_EQ(ReleaseDC(w.handle, wdc), 0);
    EXPECT_EQ(SetPixel(wdc, 0, 0, 0), CLR_INVALID);
    EXPECT_FALSE(BitBlt(wdc, 0, 0, 1, 1, mdc, 0, 0, SRCCOPY));
    EXPECT_TRUE(DeleteObject(pen));
    EXPECT_FALSE(DeleteObject(pen));
    EXPECT_EQ(SelectObject(mdc, pen), nullptr);
    EXPECT_TRUE(DeleteDC(mdc));
    EXPECT_FALSE(DeleteDC(mdc));
    EXPECT_FALSE(Rectangle(mdc, 0, 0, 2, 2));

    // A DC whose window is gone draws nothing and fails.
    HWND gone = OrvPlatform_CreateWindow(0, 0, 4, 4, TRUE);
    HDC orphan = GetDC(gone);
    OrvPlatform_DestroyWindow(gone);
    EXPECT_EQ(SetPixel(orphan, 0, 0, 0), CLR_INVALID);
    EXPECT_FALSE(MoveToEx(orphan, 0, 0, nullptr) && LineTo(orphan, 2, 2));
    EXPECT_EQ(ReleaseDC(gone, orphan), 1);

    // A pen deleted while selected keeps drawing in that DC until it is replaced.
    MemoryDc m(4, 4);
    HPEN white = CreatePen(PS_SOLID, 1, RGB(255, 255, 255));
    HGDIOBJ old = SelectObject(m.dc, white);
    EXPECT_TRUE(DeleteObject(white));
    MoveToEx(m.dc, 0, 0, nullptr);
    EXPECT_TRUE(LineTo(m.dc, 3, 0));
    EXPECT_EQ(m.at(1, 0), kWhite);
    SelectObject(m.dc, old);
}

// One thread blits into a window while others resize it and read its pixels.
TEST(Gdi, DrawingWhileTheWindowIsResizedAndRead) {
    TestWindow w(64, 48);
    std::atomic<bool> stop{false};
    std::thread painter([&] {
        MemoryDc m(64, 48);
        HBRUSH brush = CreateSolidBrush(RGB(9, 9, 9));
        RECT all{0, 0, 64, 48};
        FillRect(m.dc, &all, brush);
        for (int i = 0; i < 400; ++i) {
            HDC dc = GetDC(w.handle);
            StretchBlt(dc, 0, 0, 100, 80, m.dc, 0, 0, 64, 48, SRCCOPY);
            MoveToEx(dc, 0, 0, nullptr);
            LineTo(dc, 300, 200);
            ReleaseDC(w.handle, dc);
        }
        DeleteObject(brush);
        stop = true;
    });
    int round = 0;
    while (!stop) {
        ++round;
        OrvPlatform_ResizeWindow(w.handle, 10 + round % 90, 10 + round % 70);
        w.pixels();
    }
    painter.join();
    SUCCEED();
}

} // namespace

namespace {

TEST(Gdi, ExtremeBlitCoordinatesAreClipped) {
    MemoryDc src(4, 4), dst(8, 8);
    RECT all{0, 0, 4, 4};
    HBRUSH brush = CreateSolidBrush(RGB(1, 2, 3));
    FillRect(src.dc, &all, brush);
    EXPECT_TRUE(StretchBlt(dst.dc, INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, src.dc, 0, 0, 4, 4, SRCCOPY));
    EXPECT_TRUE(StretchBlt(dst.dc, 0, 0, 8, 8, src.dc, INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, SRCCOPY));
    EXPECT_TRUE(StretchBlt(dst.dc, 7, 7, INT32_MAX, INT32_MAX, src.dc, INT32_MAX, INT32_MAX, INT32_MAX,
                           INT32_MAX, SRCCOPY));
    EXPECT_TRUE(StretchBlt(dst.dc, 0, 0, 8, 8, src.dc, 0, 0, 4, 4, SRCCOPY));
    EXPECT_EQ(dst.at(7, 7), 0x010203u);
    DeleteObject(brush);
}

} // namespace
