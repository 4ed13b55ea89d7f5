// DC state of the GDI layer: SaveDC/RestoreDC, background and graphics modes, and the world
// transform that every primitive goes through (the y-flip a renderer uses to draw top-down
// window coordinates into a bottom-up texture).
#include "orvane_platform.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// A memory DC with its own compatible bitmap; pixels read as 0x00RRGGBB in device coordinates.
struct Canvas {
    HDC dc;
    HBITMAP bitmap;
    HGDIOBJ previous;
    int width, height;
    Canvas(int w, int h) : dc(CreateCompatibleDC(nullptr)), width(w), height(h) {
        bitmap = CreateCompatibleBitmap(dc, w, h);
        previous = SelectObject(dc, bitmap);
    }
    ~Canvas() {
        SelectObject(dc, previous);
        DeleteObject(bitmap);
        DeleteDC(dc);
    }
    // Device pixel, whatever transform the DC has now.
    uint32_t device(int x, int y) {
        const int level = SaveDC(dc);
        XFORM identity{1, 0, 0, 1, 0, 0};
        SetWorldTransform(dc, &identity);
        const COLORREF c = GetPixel(dc, x, y);
        RestoreDC(dc, level);
        return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
    }
    // The y-flip of a texture: device y = height - y.
    void flip() {
        ASSERT_EQ(SetGraphicsMode(dc, GM_ADVANCED), GM_COMPATIBLE);
        XFORM f{1, 0, 0, -1, 0, float(height)};
        ASSERT_TRUE(SetWorldTransform(dc, &f));
    }
    void clear(COLORREF color) {
        HBRUSH b = CreateSolidBrush(color);
        const int level = SaveDC(dc);
        SetGraphicsMode(dc, GM_ADVANCED);
        XFORM identity{1, 0, 0, 1, 0, 0};
        SetWorldTransform(dc, &identity);
        RECT all{0, 0, width, height};
        FillRect(dc, &all, b);
        RestoreDC(dc, level);
        DeleteObject(b);
    }
};

constexpr uint32_t kRed = 0xFF0000, kBlue = 0x0000FF, kGreen = 0x00FF00, kWhite = 0xFFFFFF, kBlack = 0;

TEST(GdiState, SaveAndRestoreTheStackOfStates) {
    Canvas c(8, 8);
    HPEN red = CreatePen(PS_SOLID, 1, RGB(255, 0, 0));
    HPEN blue = CreatePen(PS_SOLID, 1, RGB(0, 0, 255));
    HGDIOBJ original = SelectObject(c.dc, red);
    MoveToEx(c.dc, 1, 1, nullptr);
    EXPECT_EQ(SaveDC(c.dc), 1); // red pen, (1, 1), opaque, compatible

    SelectObject(c.dc, blue);
    MoveToEx(c.dc, 5, 5, nullptr);
    EXPECT_EQ(SetBkMode(c.dc, TRANSPARENT), OPAQUE);
    EXPECT_EQ(SetGraphicsMode(c.dc, GM_ADVANCED), GM_COMPATIBLE);
    XFORM shift{1, 0, 0, 1, 2, 0};
    EXPECT_TRUE(SetWorldTransform(c.dc, &shift));
    EXPECT_EQ(SaveDC(c.dc), 2); // blue, (5, 5), transparent, advanced, shifted
    SelectObject(c.dc, GetStockObject(BLACK_PEN));
    SetBkMode(c.dc, OPAQUE);
    EXPECT_EQ(SaveDC(c.dc), 3);

    // -1: the last state; the stack then holds levels 1 and 2.
    EXPECT_TRUE(RestoreDC(c.dc, -1));
    EXPECT_EQ(GetBkMode(c.dc), OPAQUE);
    // Level 2: blue pen, the shift, position (5, 5).
    EXPECT_TRUE(RestoreDC(c.dc, 2));
    EXPECT_EQ(GetBkMode(c.dc), TRANSPARENT);
    EXPECT_EQ(GetGraphicsMode(c.dc), GM_ADVANCED);
    XFORM got{};
    EXPECT_TRUE(GetWorldTransform(c.dc, &got));
    EXPECT_EQ(got.eDx, 2.0f);
    LineTo(c.dc, 5, 7); // logical (5, 5..6) -> device x 7
    EXPECT_EQ(c.device(7, 5), kBlue);
    EXPECT_FALSE(RestoreDC(c.dc, 2)); // level 2 was taken out
    // Level 1: red pen, compatible mode, no transform, position (1, 1).
    EXPECT_TRUE(RestoreDC(c.dc, -1));
    EXPECT_EQ(GetGraphicsMode(c.dc), GM_COMPATIBLE);
    EXPECT_EQ(GetBkMode(c.dc), OPAQUE);
    LineTo(c.dc, 1, 3);
    EXPECT_EQ(c.device(1, 2), kRed);
    EXPECT_FALSE(RestoreDC(c.dc, -1)); // nothing left
    EXPECT_FALSE(RestoreDC(c.dc, 0));
    EXPECT_EQ(SaveDC(c.dc), 1);
    EXPECT_FALSE(RestoreDC(c.dc, -2));
    EXPECT_FALSE(RestoreDC(c.dc, 2));
    EXPECT_TRUE(RestoreDC(c.dc, 1));

    SelectObject(c.dc, original);
    DeleteObject(red);
    DeleteObject(blue);
    EXPECT_EQ(SaveDC(nullptr), 0);
    EXPECT_FALSE(RestoreDC(nullptr, -1));
}

TEST(GdiState, RestoreBringsTheSavedBitmapBack) {
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP a = CreateCompatibleBitmap(dc, 4, 4), b = CreateCompatibleBitmap(dc, 4, 4);
    HGDIOBJ stock = SelectObject(dc, a);
    ASSERT_EQ(SaveDC(dc), 1);
    EXPECT_EQ(SelectObject(dc, b), a);
    EXPECT_TRUE(RestoreDC(dc, -1));
    // b left the DC and can be freed; the DC draws on a again.
    EXPECT_TRUE(DeleteObject(b));
    EXPECT_NE(SetPixel(dc, 1, 1, RGB(1, 2, 3)), CLR_INVALID);
    EXPECT_EQ(GetPixel(dc, 1, 1), RGB(1, 2, 3));
    SelectObject(dc, stock);
    DeleteObject(a);
    DeleteDC(dc);
}

TEST(GdiState, ModesAndTheTransformsThatAreAccepted) {
    Canvas c(4, 4);
    EXPECT_EQ(GetBkMode(c.dc), OPAQUE);
    EXPECT_EQ(SetBkMode(c.dc, 3), 0);
    EXPECT_EQ(SetBkMode(nullptr, TRANSPARENT), 0);
    EXPECT_EQ(GetGraphicsMode(c.dc), GM_COMPATIBLE);
    EXPECT_EQ(SetGraphicsMode(c.dc, 0), 0);

    XFORM flip{1, 0, 0, -1, 0, 4};
    EXPECT_FALSE(SetWorldTransform(c.dc, &flip)); // GM_COMPATIBLE takes no transform
    ASSERT_EQ(SetGraphicsMode(c.dc, GM_ADVANCED), GM_COMPATIBLE);
    struct Case {
        XFORM xform;
        bool accepted;
    } cases[] = {
        {{1, 0, 0, -1, 0, 4}, true}, {{-1, 0, 0, 1, 3, 0}, true},    {{-1, 0, 0, -1, -7, 9}, true},
        {{2, 0, 0, 1, 0, 0}, false}, {{1, 0, 0, 0.5f, 0, 0}, false}, {{1, 0.5f, 0, 1, 0, 0}, false},
        {{1, 0, 1, 1, 0, 0}, false}, {{1, 0, 0, 1, 0.5f, 0}, false}, {{1, 0, 0, 1, 0, -2.25f}, false},
        {{0, 0, 0, 0, 0, 0}, false},
    };
    for (const Case& k : cases)
        EXPECT_EQ(SetWorldTransform(c.dc, &k.xform), k.accepted ? TRUE : FALSE)
            << k.xform.eM11 << " " << k.xform.eM12 << " " << k.xform.eM21 << " " << k.xform.eM22 << " "
            << k.xform.eDx << " " << k.xform.eDy;
    EXPECT_FALSE(SetWorldTransform(c.dc, nullptr));
    // Back to GM_COMPATIBLE only with the identity.
    EXPECT_EQ(SetGraphicsMode(c.dc, GM_COMPATIBLE), 0);
    XFORM identity{1, 0, 0, 1, 0, 0};
    EXPECT_TRUE(SetWorldTransform(c.dc, &identity));
    EXPECT_EQ(SetGraphicsMode(c.dc, GM_COMPATIBLE), GM_ADVANCED);
}

TEST(GdiState, EveryPrimitiveFollowsTheYFlip) {
    Canvas c(6, 5);
    c.clear(RGB(0, 0, 0));
    c.flip(); // device y = 5 - y

    // Points: logical (1, 1) is device (1, 4); GetPixel reads through the same transform.
    EXPECT_NE(SetPixel(c.dc, 1, 1, RGB(255, 0, 0)), CLR_INVALID);
    EXPECT_EQ(c.device(1, 4), kRed);
    EXPECT_EQ(GetPixel(c.dc, 1, 1), RGB(255, 0, 0));
    EXPECT_EQ(SetPixel(c.dc, 0, 0, 0), CLR_INVALID); // device row 5: outside

    // Lines: logical x = 3 from y 1 to 4 (end excluded) is device rows 4 .. 2.
    HPEN green = CreatePen(PS_SOLID, 1, RGB(0, 255, 0));
    HGDIOBJ oldPen = SelectObject(c.dc, green);
    MoveToEx(c.dc, 3, 1, nullptr);
    LineTo(c.dc, 3, 4);
    EXPECT_EQ(c.device(3, 4), kGreen);
    EXPECT_EQ(c.device(3, 2), kGreen);
    EXPECT_EQ(c.device(3, 1), kBlack);
    SelectObject(c.dc, oldPen);
    DeleteObject(green);

    // Areas: logical rows [1, 3) are device rows [2, 4).
    HBRUSH blue = CreateSolidBrush(RGB(0, 0, 255));
    RECT band{4, 1, 6, 3};
    EXPECT_NE(FillRect(c.dc, &band, blue), 0);
    EXPECT_EQ(c.device(4, 1), kBlack);
    EXPECT_EQ(c.device(4, 2), kBlue);
    EXPECT_EQ(c.device(5, 3), kBlue);
    EXPECT_EQ(c.device(5, 4), kBlack);
    DeleteObject(blue);
}

TEST(GdiState, AdvancedRectangleIncludesItsRightAndBottomEdges) {
    // The renderer's overlay: Rectangle(0, 0, cw, ch) through the y-flip must reach every
    // device row (logical y = ch is device row 0, y = 0 device row ch, outside).
    const int cw = 6, ch = 5;
    Canvas c(cw + 1, ch);
    c.clear(RGB(0, 0, 0));
    c.flip();
    HPEN grey = CreatePen(PS_SOLID, 1, RGB(0xAF, 0xAF, 0xAF));
    HGDIOBJ oldPen = SelectObject(c.dc, grey);
    EXPECT_TRUE(Rectangle(c.dc, 0, 0, cw, ch));
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x <= cw; ++x) {
            const bool edge = x == 0 || x == cw || y == 0;
            EXPECT_EQ(c.device(x, y), edge ? 0xAFAFAFu : kWhite) << x << "," << y;
        }
    SelectObject(c.dc, oldPen);
    DeleteObject(grey);

    // In GM_COMPATIBLE the right and bottom edges stay outside: [1, 3) x [1, 3).
    Canvas d(4, 4);
    d.clear(RGB(0, 0, 0));
    EXPECT_TRUE(Rectangle(d.dc, 1, 1, 3, 3));
    EXPECT_EQ(d.device(2, 2), 0u); // the black pen's edge
    EXPECT_EQ(d.device(3, 3), kBlack);
    d.clear(RGB(255, 0, 0));
    SelectObject(d.dc, GetStockObject(NULL_PEN));
    EXPECT_TRUE(Rectangle(d.dc, 0, 0, 3, 3)); // null pen, compatible: [0, 2) filled
    EXPECT_EQ(d.device(1, 1), kWhite);
    EXPECT_EQ(d.device(2, 2), kRed);
    SetGraphicsMode(d.dc, GM_ADVANCED);
    d.clear(RGB(255, 0, 0));
    EXPECT_TRUE(Rectangle(d.dc, 0, 0, 3, 3)); // advanced: one more, [0, 3)
    EXPECT_EQ(d.device(2, 2), kWhite);
    EXPECT_EQ(d.device(3, 3), kRed);
}

TEST(GdiState, BlitsThroughTheFlipLandMirrored) {
    // A 2 x 2 DIB: top row red, bottom row blue (top-down rows).
    const uint32_t dib[4] = {kRed, kRed, kBlue, kBlue};
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = 2;
    info.bmiHeader.biHeight = -2;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;

    Canvas c(4, 4);
    c.clear(RGB(0, 0, 0));
    c.flip(); // device y = 4 - y
    // Logical rows [0, 2) are device rows [2, 4), mirrored: red at the bottom.
    EXPECT_EQ(StretchDIBits(c.dc, 0, 0, 2, 2, 0, 0, 2, 2, dib, &info, DIB_RGB_COLORS, SRCCOPY), 2);
    EXPECT_EQ(c.device(0, 3), kRed);
    EXPECT_EQ(c.device(1, 2), kBlue);
    EXPECT_EQ(c.device(0, 1), kBlack);

    // StretchBlt and BitBlt from an untransformed DC mirror the same way.
    Canvas src(2, 2);
    StretchDIBits(src.dc, 0, 0, 2, 2, 0, 0, 2, 2, dib, &info, DIB_RGB_COLORS, SRCCOPY);
    EXPECT_TRUE(BitBlt(c.dc, 2, 0, 2, 2, src.dc, 0, 0, SRCCOPY));
    EXPECT_EQ(c.device(2, 3), kRed);
    EXPECT_EQ(c.device(3, 2), kBlue);
    // Stretched to 4 rows: logical rows [0, 4) = device rows [0, 4), red in the lower half.
    EXPECT_TRUE(StretchBlt(c.dc, 0, 0, 2, 4, src.dc, 0, 0, 2, 2, SRCCOPY));
    EXPECT_EQ(c.device(0, 0), kBlue);
    EXPECT_EQ(c.device(0, 1), kBlue);
    EXPECT_EQ(c.device(0, 2), kRed);
    EXPECT_EQ(c.device(1, 3), kRed);
    // Partly outside the surface: logical rows [3, 5) are device rows [-1, 1); only device row
    // 0 is drawn, with logical row 3 (the DIB's top row).
    c.clear(RGB(0, 0, 0));
    EXPECT_EQ(StretchDIBits(c.dc, 0, 3, 2, 2, 0, 0, 2, 2, dib, &info, DIB_RGB_COLORS, SRCCOPY), 2);
    EXPECT_EQ(c.device(0, 0), kRed);
    EXPECT_EQ(c.device(0, 1), kBlack);

    // A mirrored source into a mirrored destination is upright again.
    Canvas d(2, 2);
    d.clear(RGB(0, 0, 0));
    SetGraphicsMode(src.dc, GM_ADVANCED);
    XFORM srcFlip{1, 0, 0, -1, 0, 2};
    SetWorldTransform(src.dc, &srcFlip);
    d.flip();
    EXPECT_TRUE(BitBlt(d.dc, 0, 0, 2, 2, src.dc, 0, 0, SRCCOPY));
    EXPECT_EQ(d.device(0, 0), kRed);
    EXPECT_EQ(d.device(0, 1), kBlue);
}

TEST(GdiState, HorizontalMirrorOfLinesAndBlits) {
    Canvas c(4, 2);
    c.clear(RGB(0, 0, 0));
    ASSERT_EQ(SetGraphicsMode(c.dc, GM_ADVANCED), GM_COMPATIBLE);
    XFORM mirror{-1, 0, 0, 1, 4, 0}; // device x = 4 - x
    ASSERT_TRUE(SetWorldTransform(c.dc, &mirror));
    const uint32_t dib[2] = {kRed, kBlue}; // left red, right blue
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = 2;
    info.bmiHeader.biHeight = 1;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    EXPECT_EQ(StretchDIBits(c.dc, 0, 0, 2, 1, 0, 0, 2, 1, dib, &info, DIB_RGB_COLORS, SRCCOPY), 1);
    EXPECT_EQ(c.device(3, 0), kRed);
    EXPECT_EQ(c.device(2, 0), kBlue);
    EXPECT_EQ(c.device(1, 0), kBlack);
    SelectObject(c.dc, GetStockObject(WHITE_PEN));
    MoveToEx(c.dc, 1, 1, nullptr);
    LineTo(c.dc, 3, 1); // device x 3 .. 2
    EXPECT_EQ(c.device(3, 1), kWhite);
    EXPECT_EQ(c.device(2, 1), kWhite);
    EXPECT_EQ(c.device(1, 1), kBlack);
}

} // namespace

TEST(GdiState, BoundsAccumulateWhatEachPrimitiveDraws) {
    // Each primitive, drawn into a 64 x 48 bitmap with accumulation on, sets the bounds to the
    // area it drew; reading pixels and changing state set nothing; output wholly outside the
    // bitmap leaves the bounds empty.
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP bitmap = CreateCompatibleBitmap(dc, 64, 48);
    HGDIOBJ previous = SelectObject(dc, bitmap);
    HDC src = CreateCompatibleDC(nullptr);
    HBITMAP srcBitmap = CreateCompatibleBitmap(src, 8, 8);
    HGDIOBJ srcPrevious = SelectObject(src, srcBitmap);
    HBRUSH brush = CreateSolidBrush(RGB(1, 2, 3));
    const RECT fill{10, 12, 20, 16};
    const RECT far{200, 200, 210, 210};
    struct Case {
        const char* name;
        std::function<void()> draw;
        bool drawn;
        RECT bounds; // when drawn and exact
        bool exact;
    } cases[] = {
        {"nothing", [] {}, false, {}, false},
        {"GetPixel", [&] { GetPixel(dc, 5, 5); }, false, {}, false},
        {"state", [&] { SetBkMode(dc, TRANSPARENT); SelectObject(dc, brush); MoveToEx(dc, 3, 3, nullptr); }, false, {}, false},
        {"SetPixel", [&] { SetPixel(dc, 7, 9, RGB(255, 0, 0)); }, true, {7, 9, 8, 10}, true},
        {"FillRect", [&] { FillRect(dc, &fill, brush); }, true, fill, true},
        {"Rectangle", [&] { Rectangle(dc, 2, 3, 30, 40); }, true, {2, 3, 30, 40}, true},
        {"LineTo", [&] { MoveToEx(dc, 5, 5, nullptr); LineTo(dc, 25, 6); }, true, {}, false},
        {"TextOutA", [&] { TextOutA(dc, 4, 4, "Ab", 2); }, true, {}, false},
        {"empty text", [&] { TextOutA(dc, 4, 4, "", 0); }, false, {}, false},
        {"BitBlt", [&] { BitBlt(dc, 30, 20, 8, 8, src, 0, 0, SRCCOPY); }, true, {30, 20, 38, 28}, true},
        {"outside", [&] { FillRect(dc, &far, brush); SetPixel(dc, -3, 4, 0); }, false, {}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SetBoundsRect(dc, nullptr, DCB_RESET | DCB_ENABLE) & (DCB_ENABLE | DCB_DISABLE), DCB_DISABLE)
            << c.name;
        c.draw();
        RECT r{-1, -1, -1, -1};
        const UINT state = GetBoundsRect(dc, &r, DCB_RESET);
        EXPECT_EQ(state, (c.drawn ? DCB_SET : DCB_RESET) | DCB_ENABLE) << c.name;
        if (c.exact) {
            EXPECT_EQ(r.left, c.bounds.left) << c.name;
            EXPECT_EQ(r.top, c.bounds.top) << c.name;
            EXPECT_EQ(r.right, c.bounds.right) << c.name;
            EXPECT_EQ(r.bottom, c.bounds.bottom) << c.name;
        } else if (c.drawn) {
            EXPECT_LT(r.left, r.right) << c.name;
            EXPECT_LT(r.top, r.bottom) << c.name;
        }
        EXPECT_EQ(GetBoundsRect(dc, &r, 0), DCB_RESET | DCB_ENABLE) << c.name; // reset by the read
        SetBoundsRect(dc, nullptr, DCB_DISABLE);
    }
    // Off: drawing accumulates nothing; SaveDC / RestoreDC leave the bounds alone; a logical
    // rectangle added through a mirroring transform comes back as it went in.
    SetBoundsRect(dc, nullptr, DCB_RESET | DCB_DISABLE);
    FillRect(dc, &fill, brush);
    RECT r{};
    EXPECT_EQ(GetBoundsRect(dc, &r, 0), DCB_RESET | DCB_DISABLE);
    SetGraphicsMode(dc, GM_ADVANCED);
    const XFORM flip{1, 0, 0, -1, 0, 48};
    SetWorldTransform(dc, &flip);
    SetBoundsRect(dc, nullptr, DCB_ENABLE);
    const int level = SaveDC(dc);
    FillRect(dc, &fill, brush);
    RestoreDC(dc, level);
    EXPECT_EQ(GetBoundsRect(dc, &r, 0), DCB_SET | DCB_ENABLE);
    EXPECT_EQ(r.left, fill.left);
    EXPECT_EQ(r.top, fill.top);
    EXPECT_EQ(r.right, fill.right);
    EXPECT_EQ(r.bottom, fill.bottom);
    EXPECT_EQ(GetBoundsRect(nullptr, &r, 0), 0u);
    EXPECT_EQ(GetBoundsRect(dc, nullptr, 0), 0u);
    EXPECT_EQ(SetBoundsRect(dc, nullptr, DCB_ENABLE | DCB_DISABLE), 0u);
    DeleteObject(brush);
    SelectObject(src, srcPrevious);
    DeleteObject(srcBitmap);
    DeleteDC(src);
    SelectObject(dc, previous);
    DeleteObject(bitmap);
    DeleteDC(dc);
}
