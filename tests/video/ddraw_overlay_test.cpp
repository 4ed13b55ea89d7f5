// The DirectDraw overlay renderer (constructed directly: no render mode selects it): the overlay
// format it gets, the keyed picture in the window, the clipping of its rectangles, a new picture
// size, the colour-key value and lost surfaces.
#include <gtest/gtest.h>

#include <cstring>

#include "VideoTestUtil.h"
#include "ddraw.h"
#include "video/DDOverlayRender.h"
#include "video/DDrawDevices.h"

using namespace video_test;

namespace {

// Drives DDOverlayRender on the platform's DirectDraw devices and checks both the state it reports
// and the pixels that reach the window. The picture is visible only where the client holds kKey,
// so a test that looks for picture colours paints the key, calls Draw and then samples the client.
// Overlay formats have to be set before Init, which settles on one of them. These settings outlive
// a single test, so the fixture resets them around each one.
constexpr COLORREF kKey = RGB(255, 0, 255);

// Owns the window for one test. Use it only as a named local: a copy would destroy the same handle
// twice. Declared before the renderer, it is destroyed after it, so the renderer never outlives
// its window.
struct Window {
    HWND handle;
    Window(int x, int y, int w, int h) : handle(OrvPlatform_CreateWindow(x, y, w, h, TRUE)) {}
    ~Window() { OrvPlatform_DestroyWindow(handle); }
};

class DDOverlay : public ::testing::Test {
protected:
    void SetUp() override {
        OrvPlatform_DDrawReset();
        OrvPlatform_SetMonitors(nullptr, 0);
    }
    void TearDown() override {
        // Locals of the test body are already destroyed here, so the renderer has had its chance
        // to release everything, and a count above 0 means that an object was left behind.
        OrvPlatform_DDrawReset();
        OrvDDrawCounts c{};
        OrvPlatform_DDrawGetCounts(&c);
        EXPECT_EQ(c.objects, 0);
        EXPECT_EQ(c.surfaces, 0);
        EXPECT_EQ(c.clippers, 0);
    }
};

int32_t Draw(VideoRender& render, const Picture& pic) {
    return render.Render(pic.y.data(), pic.u.data(), pic.v.data(), pic.width, pic.height, pic.stride, nullptr);
}

// Paints the left half of the window in the key colour.
void PaintKey(HWND window, int w, int h) {
    HDC dc = GetDC(window);
    HBRUSH brush = CreateSolidBrush(kKey);
    // The right edge is exclusive: for a width of 352 the key covers x = 0 to 175, and x = 176
    // onwards keeps its old pixels.
    RECT left{0, 0, w / 2, h};
    FillRect(dc, &left, brush);
    DeleteObject(brush);
    ReleaseDC(window, dc);
}

// Reads the whole client for each call and indexes it by the client width. The top byte is masked
// off so that the result compares directly with 0x00RRGGBB values.
uint32_t PixelAt(HWND w, int x, int y) {
    RECT r{};
    GetClientRect(w, &r);
    return ReadPixels(w)[size_t(y) * r.right + x] & 0xFFFFFF;
}

TEST_F(DDOverlay, PackedFormatIsShownButGetsNoPicture) {
    Window window(0, 0, 352, 288);
    Picture pic(352, 288, 352, 44, 48);
    DDOverlayRender render(kKey);
    ASSERT_EQ(render.Init(1, window.handle, 352, 288, nullptr), 0);
    PaintKey(window.handle, 352, 288);
    EXPECT_EQ(Draw(render, pic), DD_OK);
    const DDOverlayRender::State s = render.GetState();
    EXPECT_EQ(s.format, SURFACE_FORMAT_UYVY); // the first format the device takes
    EXPECT_TRUE(s.shown);
    EXPECT_TRUE(s.overlayCapable);
    // Nothing of the picture was copied into the overlay: no picture colour in the window.
    for (int x : {20, 100})
        EXPECT_FALSE(Near(PixelAt(window.handle, x, 20), ExpectedPixel(pic.ColourAt(x, 20)), 8)) << x;
}

TEST_F(DDOverlay, Yv12OverlayShowsThePictureOnTheKeyColourOnly) {
    const DWORD yv12 = MAKEFOURCC('Y', 'V', '1', '2');
    OrvPlatform_DDrawSetOverlayFourCCs(&yv12, 1);
    Window window(100, 50, 352, 288);
    Picture pic(352, 288, 352, 44, 48);
    DDOverlayRender render(kKey);
    ASSERT_EQ(render.Init(1, window.handle, 352, 288, nullptr), 0);
    const DDOverlayRender::State s = render.GetState();
    EXPECT_EQ(s.format, SURFACE_FORMAT_YV12);
    // DDOVER_KEYDESTOVERRIDE takes the destination key from the effects structure that DDOVER_DDFX
    // passes along, not from the primary surface's own key.
    EXPECT_EQ(s.overlayFlags, DDOVER_SHOW | DDOVER_DDFX | DDOVER_KEYDESTOVERRIDE);
    EXPECT_EQ(s.key, 0xFF00FFu); // the key colour's pixel value on the primary surface
    PaintKey(window.handle, 352, 288);
    EXPECT_EQ(Draw(render, pic), DD_OK);
    // The steps are half a block (24 of 48, 22 of 44), so samples fall 5 or 29 rows and 5 or 27
    // columns into a block, clear of the edges where scaling could mix colours.
    for (int y = 5; y < 288; y += 24)
        for (int x = 5; x < 176; x += 22) {
            if (!pic.Inside(x, y, 2)) continue;
            EXPECT_TRUE(Near(PixelAt(window.handle, x, y), ExpectedPixel(pic.ColourAt(x, y)), 2)) << x << "," << y;
        }
    EXPECT_EQ(PixelAt(window.handle, 200, 20), 0u); // not the key: untouched
    EXPECT_EQ(PixelAt(window.handle, 340, 280), 0u);
}

TEST_F(DDOverlay, ClipOverlayRectTable) {
    Window window(0, 0, 64, 64);
    DDOverlayRender render(kKey);
    ASSERT_EQ(render.Init(1, window.handle, 352, 288, nullptr), 0); // display mode 1920 x 1080
    // The source loses the share that the destination loses. In left_outside, 100 of 400 columns
    // are off screen, so 100 * 352 / 400 = 88 source columns go. In right_not_below_30, 40 of 50
    // columns are past 1920, which would leave 10, but the source right edge stops at 30.
    struct Case {
        const char* name;
        RECT source, dest, wantSource, wantDest;
    } cases[] = {
        {"left_outside", {0, 0, 352, 288}, {-100, 0, 300, 288}, {88, 0, 352, 288}, {0, 0, 300, 288}},
        {"top_outside", {0, 0, 352, 288}, {0, -144, 352, 432}, {0, 72, 352, 288}, {0, 0, 352, 432}},
        {"right_40_past", {0, 0, 352, 288}, {1608, 0, 1960, 288}, {0, 0, 312, 288}, {1608, 0, 1920, 288}},
        {"right_not_below_30", {0, 0, 50, 288}, {1910, 0, 1960, 288}, {0, 0, 30, 288}, {1910, 0, 1920, 288}},
        {"bottom_past", {0, 0, 352, 288}, {0, 1000, 352, 1288}, {0, 0, 352, 80}, {0, 1000, 352, 1080}},
        {"inside", {0, 0, 352, 288}, {10, 10, 362, 298}, {0, 0, 352, 288}, {10, 10, 362, 298}},
        // A destination that a resize left empty: nothing to divide by, nothing clipped.
        {"empty_dest", {0, 0, 352, 288}, {-50, 0, -50, 288}, {0, 0, 352, 288}, {-50, 0, -50, 288}},
        {"empty_height", {0, 0, 352, 288}, {-50, 5, 100, 5}, {0, 0, 352, 288}, {-50, 5, 100, 5}},
    };
    auto same = [](const RECT& a, const RECT& b) {
        return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
    };
    for (Case c : cases) {
        // Both rectangles are rewritten in place, which is why the loop works on a copy of the
        // case.
        render.ClipOverlayRect(&c.source, &c.dest);
        EXPECT_TRUE(same(c.source, c.wantSource)) << c.name << " source " << c.source.left << "," << c.source.top
                                                  << "," << c.source.right << "," << c.source.bottom;
        EXPECT_TRUE(same(c.dest, c.wantDest)) << c.name;
    }
}

TEST_F(DDOverlay, NewPictureSizeRecreatesTheOverlayBeforeTheCopy) {
    const DWORD yv12 = MAKEFOURCC('Y', 'V', '1', '2');
    OrvPlatform_DDrawSetOverlayFourCCs(&yv12, 1);
    Window window(0, 0, 352, 288);
    DDOverlayRender render(kKey);
    ASSERT_EQ(render.Init(1, window.handle, 352, 288, nullptr), 0);
    Picture first(352, 288, 352, 44, 48), second(176, 144, 192, 22, 24);
    PaintKey(window.handle, 352, 288);
    EXPECT_EQ(Draw(render, first), DD_OK);
    PaintKey(window.handle, 352, 288);
    EXPECT_EQ(Draw(render, second), DD_OK);
    EXPECT_EQ(render.GetState().width, 176);
    EXPECT_EQ(render.GetState().height, 144);
    // The whole smaller picture is stretched over the window.
    EXPECT_TRUE(Near(PixelAt(window.handle, 10, 10), ExpectedPixel(second.ColourAt(5, 5)), 2));
    // The picture is doubled in the window, so (150, 250) shows picture pixel (75, 125): block (3,
    // 5), palette entry (3 + 3 * 5) % 7 = 4.
    EXPECT_TRUE(Near(PixelAt(window.handle, 150, 250), ExpectedPixel(second.ColourAt(75, 125)), 2));
}

TEST_F(DDOverlay, ColourKeyValueAndThePokedPixelPutBack) {
    Window window(0, 0, 64, 64);
    DDOverlayRender render(kKey);
    EXPECT_EQ(render.GetColorKeyValue(kKey), 0u); // no primary surface yet
    ASSERT_EQ(render.Init(1, window.handle, 64, 64, nullptr), 0);
    // A COLORREF holds red in its low byte, so the argument is 0x563412, while the primary's pixel
    // has red on top and reads 0x123456.
    EXPECT_EQ(render.GetColorKeyValue(RGB(0x12, 0x34, 0x56)), 0x123456u);
    EXPECT_EQ(render.GetColorKeyValue(CLR_INVALID), 0u); // (0, 0) holds its old pixel again
}

TEST_F(DDOverlay, LostSurfacesDropThePictureAndShowItAgain) {
    const DWORD yv12 = MAKEFOURCC('Y', 'V', '1', '2');
    OrvPlatform_DDrawSetOverlayFourCCs(&yv12, 1);
    Window window(0, 0, 352, 288);
    Picture pic(352, 288, 352, 44, 48);
    DDOverlayRender render(kKey);
    ASSERT_EQ(render.Init(1, window.handle, 352, 288, nullptr), 0);
    EXPECT_EQ(Draw(render, pic), DD_OK);
    OrvPlatform_DDrawLoseSurfaces();
    EXPECT_EQ(Draw(render, pic), 0);
    // DD_OK is 0 as well, so the return value cannot tell a dropped picture from a drawn one; the
    // shown flag does.
    EXPECT_FALSE(render.GetState().shown);
    PaintKey(window.handle, 352, 288);
    EXPECT_EQ(Draw(render, pic), DD_OK);
    EXPECT_TRUE(render.GetState().shown);
    EXPECT_TRUE(Near(PixelAt(window.handle, 20, 20), ExpectedPixel(pic.ColourAt(20, 20)), 2));

    // A null window is refused with -1, and the renderer still accepts a valid one afterwards.
    EXPECT_EQ(render.ChangeWnd(nullptr), -1);
    EXPECT_EQ(render.ChangeWnd(window.handle), 0);
}

} // namespace
