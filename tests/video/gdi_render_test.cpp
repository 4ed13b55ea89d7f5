// The GDI renderer: what a window shows after Render, the draw hook's arguments, the region
// frame, window changes, and pictures or source rectangles that once read or wrote out of bounds.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "VideoTestUtil.h"
#include "ddraw.h"
#include "video/DDOffscreenRender.h"
#include "video/GDIRender.h"
#include "video/openglRender.h"
#include "video/VideoRender.h"

using namespace video_test;

namespace {

struct Window {
    HWND handle;
    Window(int w, int h, bool visible = true)
        : handle(OrvPlatform_CreateWindow(0, 0, w, h, visible ? TRUE : FALSE)) {}
    ~Window() { OrvPlatform_DestroyWindow(handle); }
};

int32_t RenderPicture(VideoRender& render, const Picture& pic, const RECT* source = nullptr) {
    return render.Render(pic.y.data(), pic.u.data(), pic.v.data(), pic.width, pic.height, pic.stride, source);
}

struct DrawCall {
    uint32_t port;
    HDC dc;
    int32_t drawWidth, drawHeight, pictureWidth, pictureHeight;
    uint32_t pixelAtCentre; // read through the DC inside the hook
    uint32_t windowPixelAtCentre;
};
DrawCall g_lastCall;
std::atomic<int> g_calls{0};
HWND g_hookWindow = nullptr;

void RecordingHook(uint32_t port, HDC dc, int32_t dw, int32_t dh, int32_t pw, int32_t ph) {
    g_lastCall = DrawCall{port, dc, dw, dh, pw, ph, GetPixel(dc, dw / 2, dh / 2), 0};
    if (g_hookWindow != nullptr) {
        const std::vector<uint32_t> pixels = ReadPixels(g_hookWindow);
        g_lastCall.windowPixelAtCentre = pixels[size_t(dh / 2) * dw + dw / 2] & 0xFFFFFF;
    }
    ++g_calls;
}

struct ShowCase {
    const char* name;
    int width, height, stride, blockW, blockH;
    int clientW, clientH;
    double margin; // picture pixels kept away from block edges (the box scaler blends edges)
};

void PrintTo(const ShowCase& c, std::ostream* os) {
    *os << c.name;
}

class GdiRenderShows : public ::testing::TestWithParam<ShowCase> {};

TEST_P(GdiRenderShows, WholePictureInBt601Colours) {
    const ShowCase& c = GetParam();
    Window window(c.clientW, c.clientH);
    Picture pic(c.width, c.height, c.stride, c.blockW, c.blockH);
    GDIRender render;
    g_calls = 0;
    g_hookWindow = window.handle;
    ASSERT_EQ(render.Init(7, window.handle, c.width, c.height, RecordingHook), 0);
    ASSERT_EQ(RenderPicture(render, pic), 0);
    ExpectShows(window.handle, pic, 0, 0, c.width, c.height, c.margin, c.width > c.clientW);

    // The hook: after the picture, with the port, a DC on the window, the client size and the
    // picture size; it can read the picture through the DC and through the window.
    ASSERT_EQ(g_calls.load(), 1);
    EXPECT_EQ(g_lastCall.port, 7u);
    EXPECT_NE(g_lastCall.dc, nullptr);
    EXPECT_EQ(g_lastCall.drawWidth, c.clientW);
    EXPECT_EQ(g_lastCall.drawHeight, c.clientH);
    EXPECT_EQ(g_lastCall.pictureWidth, c.width);
    EXPECT_EQ(g_lastCall.pictureHeight, c.height);
    const uint32_t centre =
        ReadPixels(window.handle)[size_t(c.clientH / 2) * c.clientW + c.clientW / 2] & 0xFFFFFF;
    EXPECT_NE(centre, 0u);
    EXPECT_EQ(g_lastCall.pixelAtCentre,
              (centre >> 16) | (centre & 0xFF00) | ((centre & 0xFF) << 16)); // COLORREF
    EXPECT_EQ(g_lastCall.windowPixelAtCentre, centre);
    g_hookWindow = nullptr;

    int32_t w = 0, h = 0;
    render.GetPictureSize(&w, &h);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, GdiRenderShows,
    ::testing::Values(ShowCase{"SmallerThanClient", 352, 288, 352, 32, 32, 704, 576, 1},
                      ShowCase{"EqualToClient", 352, 288, 352, 32, 32, 352, 288, 1},
                      ShowCase{"LargerThanClient", 1920, 1080, 1920, 240, 136, 643, 361, 6},
                      ShowCase{"LargerInWidthOnly", 640, 240, 640, 64, 40, 500, 400, 3},
                      ShowCase{"StrideWiderThanWidth", 352, 288, 416, 32, 32, 500, 400, 1},
                      // 350 x 3 bytes is not a multiple of 4: rows must be padded for the DIB
                      // (without that every row read slid and the last one ran past the buffer).
                      ShowCase{"WidthTimesThreeUnaligned", 350, 288, 352, 50, 32, 700, 576, 1},
                      ShowCase{"OddWidthUnscaled", 333, 201, 336, 37, 67, 333, 201, 1}),
    [](const ::testing::TestParamInfo<ShowCase>& info) { return std::string(info.param.name); });

struct SourceCase {
    const char* name;
    RECT source;
    RECT shown; // the picture part expected over the whole client
};

void PrintTo(const SourceCase& c, std::ostream* os) {
    *os << c.name;
}

class GdiRenderSource : public ::testing::TestWithParam<SourceCase> {};

TEST_P(GdiRenderSource, ShowsTheClippedPart) {
    const SourceCase& c = GetParam();
    Window window(640, 480);
    Picture pic(352, 288, 352, 16, 16);
    GDIRender render;
    render.Init(0, window.handle, 352, 288, nullptr);
    ASSERT_EQ(RenderPicture(render, pic, &c.source), 0);
    ExpectShows(window.handle, pic, c.shown.left, c.shown.top, c.shown.right, c.shown.bottom, 1.5);
}

INSTANTIATE_TEST_SUITE_P(
    Rects, GdiRenderSource,
    ::testing::Values(SourceCase{"BottomRightQuarter", {176, 144, 352, 288}, {176, 144, 352, 288}},
                      SourceCase{"Inner", {32, 64, 160, 128}, {32, 64, 160, 128}},
                      // The crop is rounded down to multiples of 4 ...
                      SourceCase{"NarrowedToAMultipleOfFour", {0, 0, 175, 288}, {0, 0, 172, 288}},
                      // ... but a region under 4 pixels keeps its own size instead of vanishing.
                      SourceCase{"UnderFourPixels", {100, 98, 102, 101}, {100, 98, 102, 101}},
                      // Rectangles that once gave negative offsets or a huge allocation.
                      SourceCase{"PartlyOutside", {-100, -50, 176, 144}, {0, 0, 176, 144}},
                      SourceCase{"BeyondTheEdges", {176, 144, 9000, 9000}, {176, 144, 352, 288}},
                      SourceCase{"WhollyOutside", {400, 0, 500, 100}, {0, 0, 352, 288}},
                      SourceCase{"RightNotAfterLeft", {200, 10, 100, 50}, {0, 0, 352, 288}},
                      SourceCase{"BottomNotBelowTop", {10, 200, 100, 200}, {0, 0, 352, 288}},
                      SourceCase{"Extremes", {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, {0, 0, 352, 288}}),
    [](const ::testing::TestParamInfo<SourceCase>& info) { return std::string(info.param.name); });

TEST(GdiRender, SourceRectOnAScaledPicture) {
    Window window(640, 360);
    Picture pic(1920, 1080, 1920, 120, 120);
    GDIRender render;
    render.Init(0, window.handle, 1920, 1080, nullptr);
    const RECT source{960, 540, 1920, 1080};
    ASSERT_EQ(RenderPicture(render, pic, &source), 0);
    ExpectShows(window.handle, pic, 960, 540, 1920, 1080, 8, true);
}

TEST(GdiRender, NothingDrawnIntoATinyOrHiddenClient) {
    Picture pic(64, 48, 64, 16, 16);
    struct Case {
        int w, h;
        bool visible;
    } cases[] = {{1, 100, true}, {100, 1, true}, {0, 0, true}, {100, 100, false}};
    for (const Case& c : cases) {
        Window window(c.w, c.h, c.visible);
        GDIRender render;
        g_calls = 0;
        render.Init(0, window.handle, 64, 48, RecordingHook);
        EXPECT_EQ(RenderPicture(render, pic), 0);
        EXPECT_EQ(g_calls.load(), 0) << c.w << "x" << c.h;
        for (uint32_t p : ReadPixels(window.handle))
            ASSERT_EQ(p, 0u);
    }
}

TEST(GdiRender, SmallClientsStillShowThePicture) {
    // A client of 2 or 3 pixels narrower than the picture rounds its converted size to 0 without
    // a lower bound.
    Picture pic(64, 48, 64, 64, 48); // one flat block
    for (int side : {2, 3, 5}) {
        Window window(side, side);
        GDIRender render;
        render.Init(0, window.handle, 64, 48, nullptr);
        ASSERT_EQ(RenderPicture(render, pic), 0);
        for (uint32_t p : ReadPixels(window.handle))
            ASSERT_TRUE(Near(p & 0xFFFFFF, ExpectedPixel(pic.ColourAt(0, 0)), 2)) << side;
    }
}

TEST(GdiRender, BadPicturesAreRefused) {
    Window window(64, 64);
    GDIRender render;
    render.Init(0, window.handle, 0, 0, nullptr);
    std::vector<uint8_t> plane(64 * 64, 128);
    const uint8_t* p = plane.data();
    EXPECT_EQ(render.Render(nullptr, p, p, 32, 32, 32, nullptr), -1);
    EXPECT_EQ(render.Render(p, nullptr, p, 32, 32, 32, nullptr), -1);
    EXPECT_EQ(render.Render(p, p, nullptr, 32, 32, 32, nullptr), -1);
    EXPECT_EQ(render.Render(p, p, p, 0, 32, 32, nullptr), -1);
    EXPECT_EQ(render.Render(p, p, p, 32, -2, 32, nullptr), -1);
    EXPECT_EQ(render.Render(p, p, p, 32, 32, 16, nullptr), -1); // rows shorter than the width
    EXPECT_EQ(render.Render(p, p, p, 32, 32, 32, nullptr), 0);
    // A window that is gone: no drawing, no crash.
    GDIRender orphan;
    HWND gone = OrvPlatform_CreateWindow(0, 0, 32, 32, TRUE);
    orphan.Init(0, gone, 32, 32, nullptr);
    OrvPlatform_DestroyWindow(gone);
    EXPECT_EQ(orphan.Render(p, p, p, 32, 32, 32, nullptr), -1);
}

// The region frame: green lines through the rectangle's corners in window pixels.
TEST(GdiRender, RegionFrameOnAndOff) {
    const uint32_t green = 0x00FF00;
    Window window(200, 150);
    Picture pic(200, 150, 200, 200, 150); // one flat red block
    GDIRender render;
    render.Init(0, window.handle, 200, 150, nullptr);
    auto isGreen = [&](const std::vector<uint32_t>& px, int x, int y) {
        return (px[size_t(y) * 200 + x] & 0xFFFFFF) == green;
    };

    // Never set: no frame.
    ASSERT_EQ(RenderPicture(render, pic), 0);
    EXPECT_EQ(render.m_bRegionSet, 0);
    for (uint32_t p : ReadPixels(window.handle))
        ASSERT_NE(p & 0xFFFFFF, green);

    const RECT frame{10, 20, 120, 90};
    render.RectangleRegion(&frame);
    EXPECT_EQ(render.m_nDrawMode, 3u);
    ASSERT_EQ(RenderPicture(render, pic), 0);
    std::vector<uint32_t> px = ReadPixels(window.handle);
    for (int x = 10; x <= 120; ++x) {
        EXPECT_TRUE(isGreen(px, x, 20)) << "top " << x;
        EXPECT_TRUE(isGreen(px, x, 90)) << "bottom " << x;
    }
    for (int y = 20; y <= 90; ++y) {
        EXPECT_TRUE(isGreen(px, 10, y)) << "left " << y;
        EXPECT_TRUE(isGreen(px, 120, y)) << "right " << y;
    }
    EXPECT_FALSE(isGreen(px, 11, 21));
    EXPECT_FALSE(isGreen(px, 9, 50));
    EXPECT_FALSE(isGreen(px, 121, 50));

    // A point switches it off but leaves the region marked as set; the rectangle stays.
    const RECT point{10, 10, 10, 10};
    render.RectangleRegion(&point);
    EXPECT_EQ(render.m_nDrawMode, 0u);
    EXPECT_EQ(render.m_bRegionSet, 1);
    EXPECT_EQ(render.m_rcRegion.right, 120);
    ASSERT_EQ(RenderPicture(render, pic), 0);
    for (uint32_t p : ReadPixels(window.handle))
        ASSERT_NE(p & 0xFFFFFF, green);

    // Only left == right is not a point: a frame (here a vertical line) is drawn.
    const RECT line{10, 10, 10, 50};
    render.RectangleRegion(&line);
    EXPECT_EQ(render.m_nDrawMode, 3u);
    ASSERT_EQ(RenderPicture(render, pic), 0);
    px = ReadPixels(window.handle);
    for (int y = 10; y <= 50; ++y)
        EXPECT_TRUE(isGreen(px, 10, y)) << y;
    render.RectangleRegion(nullptr); // ignored
    EXPECT_EQ(render.m_nDrawMode, 3u);
}

TEST(GdiRender, ChangeWndRules) {
    Window first(64, 48), second(128, 96);
    Picture pic(64, 48, 64, 16, 16);
    GDIRender render;
    render.Init(3, first.handle, 64, 48, nullptr);
    EXPECT_EQ(render.ChangeWnd(nullptr), -1);
    EXPECT_EQ(render.GetWindow(), first.handle);
    ASSERT_EQ(RenderPicture(render, pic), 0);

    // The current window: nothing happens (no re-initialisation to size 0 x 0).
    EXPECT_EQ(render.ChangeWnd(first.handle), 0);
    int32_t w = 0, h = 0;
    render.GetPictureSize(&w, &h);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 48);

    // Another window: re-initialised there with size 0 x 0; the next picture lands in it.
    EXPECT_EQ(render.ChangeWnd(second.handle), 0);
    EXPECT_EQ(render.GetWindow(), second.handle);
    render.GetPictureSize(&w, &h);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    ASSERT_EQ(RenderPicture(render, pic), 0);
    ExpectShows(second.handle, pic, 0, 0, 64, 48, 1);
}

TEST(GdiRender, ConstructionDefaultsAndOverlaySetters) {
    GDIRender render;
    int32_t w = 0, h = 0;
    render.GetPictureSize(&w, &h);
    EXPECT_EQ(w, 355);
    EXPECT_EQ(h, 288);
    EXPECT_EQ(render.m_nDrawMode, 0u);
    EXPECT_EQ(render.m_bRegionSet, 0);
    EXPECT_EQ(render.GetWindow(), nullptr);
    EXPECT_EQ(render.Release(), 0);

    // The overlay setters change nothing on screen.
    Window window(64, 48);
    Picture pic(64, 48, 64, 16, 16);
    render.Init(0, window.handle, 64, 48, nullptr);
    ASSERT_EQ(RenderPicture(render, pic), 0);
    const std::vector<uint32_t> before = ReadPixels(window.handle);
    const uint32_t cells[4] = {0xFFFFFFFF, 1, 2, 3};
    render.SetMontion(1, 2, 2, cells, sizeof(cells));
    // A cell block too short to hold a word is not read past its end.
    std::unique_ptr<uint8_t[]> oneByte(new uint8_t[1]{0x5A});
    render.SetMontion(1, 2, 2, oneByte.get(), 1);
    render.SetPEARule(1, cells, sizeof(cells), cells, sizeof(cells), nullptr, 0);
    render.SetAnalysiLine(1, 1, 2, cells, sizeof(cells), nullptr, 0);
    render.SetDrawText(1, "text", 1, 2, 3);
    render.SetDrawTextEnable(1);
    render.SetHum(1, cells, sizeof(cells));
    render.SetAdaptation(1);
    ASSERT_EQ(RenderPicture(render, pic), 0);
    EXPECT_EQ(ReadPixels(window.handle), before);
}

TEST(CreateVideoRender, EveryModeGivesAWorkingRenderer) {
    for (uint32_t mode : {0u, 2u, 4u, 1u, 99u}) {
        Window window(96, 64);
        Picture pic(96, 64, 96, 32, 32);
        std::unique_ptr<VideoRender> render(
            CreateVideoRender(mode, 1, window.handle, 96, 64, nullptr, 96, 64));
        ASSERT_NE(render, nullptr) << mode;
        ASSERT_EQ(RenderPicture(*render, pic), 0) << mode;
        if (mode == RENDER_MODE_OPENGL) {
            // Its own class (its colours are checked in the OpenGL renderer's tests).
            EXPECT_NE(dynamic_cast<openglRender*>(render.get()), nullptr);
            continue;
        }
        if (mode == RENDER_MODE_DDRAW_OFFSCREEN)
            EXPECT_NE(dynamic_cast<DDOffscreenRender*>(render.get()), nullptr);
        else
            EXPECT_NE(dynamic_cast<GDIRender*>(render.get()), nullptr) << mode;
        ExpectShows(window.handle, pic, 0, 0, 96, 64, 1);
    }
}

// A DirectDraw renderer whose Init fails is replaced by the GDI fall-back.
TEST(CreateVideoRender, DirectDrawFailureFallsBackToGdi) {
    Window window(96, 64);
    Picture pic(96, 64, 96, 32, 32);
    OrvPlatform_DDrawFailCall("DirectDrawCreateEx", DDERR_GENERIC, 0);
    std::unique_ptr<VideoRender> render(
        CreateVideoRender(RENDER_MODE_DDRAW_OFFSCREEN, 1, window.handle, 96, 64, nullptr, 96, 64));
    OrvPlatform_DDrawReset();
    ASSERT_NE(dynamic_cast<GDIRender*>(render.get()), nullptr);
    ASSERT_EQ(RenderPicture(*render, pic), 0);
    ExpectShows(window.handle, pic, 0, 0, 96, 64, 1);
}

TEST(ClipSourceRect, Table) {
    struct Case {
        RECT in;
        bool ok;
        RECT out;
    } cases[] = {
        {{0, 0, 352, 288}, true, {0, 0, 352, 288}},
        {{10, 20, 30, 40}, true, {10, 20, 30, 40}},
        {{-5, -5, 10, 10}, true, {0, 0, 10, 10}},
        {{300, 200, 400, 300}, true, {300, 200, 352, 288}},
        {{352, 0, 400, 10}, false, {}},
        {{10, 10, 10, 20}, false, {}},
        {{20, 10, 10, 20}, false, {}},
        {{10, 20, 20, 20}, false, {}},
        {{-20, -20, -10, -10}, false, {}},
    };
    for (const Case& c : cases) {
        RECT out{};
        EXPECT_EQ(ClipSourceRect(c.in, 352, 288, &out), c.ok) << c.in.left << "," << c.in.top;
        if (c.ok) {
            EXPECT_EQ(out.left, c.out.left);
            EXPECT_EQ(out.top, c.out.top);
            EXPECT_EQ(out.right, c.out.right);
            EXPECT_EQ(out.bottom, c.out.bottom);
        }
    }
    RECT out{};
    EXPECT_FALSE(ClipSourceRect(RECT{0, 0, 10, 10}, 0, 10, &out));
}

// The play thread draws while client threads resize the window, read its pixels, move the
// renderer to another window and switch the region frame.
TEST(GdiRender, DrawingWhileClientsChangeThings) {
    Window a(320, 240), b(160, 120);
    Picture pic(352, 288, 352, 32, 32);
    GDIRender render;
    render.Init(0, a.handle, 352, 288, RecordingHook);
    std::atomic<bool> stop{false};
    g_calls = 0;
    std::thread player([&] {
        for (int i = 0; i < 200; ++i)
            RenderPicture(render, pic);
        stop = true;
    });
    int round = 0;
    while (!stop) {
        ++round;
        OrvPlatform_ResizeWindow(a.handle, 200 + (round % 7) * 40, 150 + (round % 5) * 30);
        ReadPixels(a.handle);
        const RECT frame{round % 50, 5, 100, 60 + round % 40};
        render.RectangleRegion(&frame);
        render.ChangeWnd(round % 2 ? b.handle : a.handle);
    }
    player.join();
    // Every picture was drawn (the draw hook ran once for each), and the renderer draws into the
    // window it was moved to last.
    EXPECT_EQ(g_calls.load(), 200);
    Window c(160, 120);
    render.ChangeWnd(c.handle);
    RenderPicture(render, pic);
    size_t drawn = 0;
    for (uint32_t px : ReadPixels(c.handle))
        drawn += (px & 0xFFFFFF) != 0;
    EXPECT_GT(drawn, 160u * 120 / 2);
}

} // namespace
