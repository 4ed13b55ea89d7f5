// The OpenGL renderer on llvmpipe: the shader's colours in the window, the viewport and overlay
// geometry, the draw hook's arguments and drawing, regions, the region frame, failures and the
// guarded faults (degenerate regions, odd strides, window changes while drawing, glewInit).
#include <GL/gl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "VideoTestUtil.h"
#include "trace_capture.h"
#include "orvane_platform.h"
#include "video/DisplayManager.h"
#include "video/GDIRender.h"
#include "video/openglRender.h"

using namespace video_test;

namespace {

struct GlWindow {
    HWND handle;
    GlWindow(int w, int h) : handle(OrvPlatform_CreateWindow(0, 0, w, h, TRUE)) {}
    ~GlWindow() { OrvPlatform_DestroyWindow(handle); }
};

OrvGlCounters Counters() {
    OrvGlCounters c{};
    OrvPlatform_GetGlCounters(&c);
    return c;
}

// The shader's full-range matrix on one colour, multiplied by an overlay value (the product is
// clamped, not the colour before it), as 0x00RRGGBB.
uint32_t GlPixel(Yuv c, double scale = 1.0) {
    const double y = c.y / 255.0, u = c.u / 255.0 - 0.5, v = c.v / 255.0 - 0.5;
    auto ch = [&](double x) {
        return static_cast<uint32_t>(std::lround(std::clamp(x * scale, 0.0, 1.0) * 255.0));
    };
    return (ch(y + 1.13983 * v) << 16) | (ch(y - 0.39465 * u - 0.58060 * v) << 8) | ch(y + 2.03211 * u);
}

int32_t Draw(VideoRender& r, const Picture& p, const RECT* source = nullptr) {
    return r.Render(p.y.data(), p.u.data(), p.v.data(), p.width, p.height, p.stride, source);
}

// What the last hook call saw.
struct HookSeen {
    uint32_t port = 0;
    HDC dc = nullptr;
    int32_t cw = 0, ch = 0, pw = 0, ph = 0;
    GLint viewport[4] = {};
    bool dibColumnLast = false, dibColumnPast = true; // GetPixel at viewport width - 1 / width
    int calls = 0;
};
HookSeen g_seen;
void RecordingHook(uint32_t port, HDC dc, int32_t cw, int32_t ch, int32_t pw, int32_t ph) {
    g_seen.port = port;
    g_seen.dc = dc;
    g_seen.cw = cw, g_seen.ch = ch, g_seen.pw = pw, g_seen.ph = ph;
    glGetIntegerv(GL_VIEWPORT, g_seen.viewport);
    g_seen.dibColumnLast = GetPixel(dc, g_seen.viewport[2] - 1, 10) != CLR_INVALID;
    g_seen.dibColumnPast = GetPixel(dc, g_seen.viewport[2], 10) != CLR_INVALID;
    ++g_seen.calls;
}

// Checks the window against the picture sampled where the viewport puts it: window (x, y) shows
// picture (part.left + (x + 0.5) * scaleX, part.top + (y + 0.5) * scaleY). Only pixels well inside
// a block are compared; the left column and bottom row are the grey border.
void ExpectGlShows(HWND window, const Picture& pic, double left, double top, double scaleX, double scaleY,
                   int skipRightColumns = 1) {
    RECT client{};
    GetClientRect(window, &client);
    const int cw = client.right, ch = client.bottom;
    const std::vector<uint32_t> px = ReadPixels(window);
    int compared = 0, wrong = 0;
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw - skipRightColumns; ++x) {
            const double sx = left + (x + 0.5) * scaleX, sy = top + (y + 0.5) * scaleY;
            if (sx >= pic.width || sy >= pic.height || !pic.Inside(sx, sy, 2.0)) continue;
            const bool border = x == 0 || y == ch - 1;
            const uint32_t want = GlPixel(pic.ColourAt(int(sx), int(sy)), border ? 175.0 / 255.0 : 1.0);
            ++compared;
            if (!Near(px[size_t(y) * cw + x], want, 2)) {
                if (++wrong <= 5)
                    ADD_FAILURE() << "at " << x << "," << y << " got " << std::hex << px[size_t(y) * cw + x]
                                  << " want " << want;
            }
        }
    EXPECT_GE(compared, cw * ch / 5);
    EXPECT_EQ(wrong, 0);
}

struct GlRender : testing::Test {
    void SetUp() override { g_seen = HookSeen{}; }
};

TEST_F(GlRender, StrideWiderThanThePictureInADoubleSizedClient) {
    GlWindow window(704, 576);
    openglRender render;
    ASSERT_EQ(render.Init(9, window.handle, 352, 288, &RecordingHook), 0);
    Picture pic(352, 288, 384, 16, 16);
    ASSERT_EQ(Draw(render, pic), 0);
    // Viewport 704 + 32 * 704 / 352 + 1 = 769; the overlay DIB has that width.
    EXPECT_EQ(g_seen.viewport[2], 769);
    EXPECT_EQ(g_seen.viewport[3], 576);
    EXPECT_TRUE(g_seen.dibColumnLast);
    EXPECT_FALSE(g_seen.dibColumnPast);
    EXPECT_EQ(g_seen.port, 9u);
    EXPECT_NE(g_seen.dc, nullptr);
    EXPECT_EQ(g_seen.cw, 704);
    EXPECT_EQ(g_seen.ch, 576);
    EXPECT_EQ(g_seen.pw, 352);
    EXPECT_EQ(g_seen.ph, 288);
    // Window x shows texel (x + 0.5) * 384 / 769: the padding past column 352 only in the last
    // window column.
    ExpectGlShows(window.handle, pic, 0.0, 0.0, 384.0 / 769.0, 0.5);
    // Nothing is left current on this thread.
    EXPECT_EQ(Counters().currentContexts, 0);
}

TEST_F(GlRender, BorderAndOrientation) {
    GlWindow window(352, 288);
    openglRender render;
    ASSERT_EQ(render.Init(1, window.handle, 352, 288, &RecordingHook), 0);
    Picture pic(352, 288, 352, 32, 32);
    ASSERT_EQ(Draw(render, pic), 0);
    EXPECT_EQ(g_seen.viewport[2], 353);
    // Top row, left column and bottom row, each against the picture's colour there.
    ExpectGlShows(window.handle, pic, 0.0, 0.0, 352.0 / 353.0, 1.0);
    const std::vector<uint32_t> px = ReadPixels(window.handle);
    EXPECT_TRUE(Near(px[10 * 352 + 0], GlPixel(pic.ColourAt(0, 10), 175.0 / 255.0), 2));
    EXPECT_TRUE(Near(px[287 * 352 + 10], GlPixel(pic.ColourAt(10, 287), 175.0 / 255.0), 2));
    EXPECT_TRUE(Near(px[0 * 352 + 10], GlPixel(pic.ColourAt(10, 0)), 2)); // the top row is not darkened
    // The documented sample: Y 128, U 128, V 255 shows (255, 54, 129).
    EXPECT_TRUE(Near(GlPixel(Yuv{128, 128, 255}), 0xFF3681u, 1));
}

TEST_F(GlRender, RegionShowsItsQuarterWithoutThePadding) {
    GlWindow window(352, 288);
    openglRender render;
    ASSERT_EQ(render.Init(1, window.handle, 352, 288, nullptr), 0);
    Picture pic(352, 288, 352, 16, 16);
    RECT quarter{176, 144, 352, 288};
    ASSERT_EQ(Draw(render, pic, &quarter), 0);
    ExpectGlShows(window.handle, pic, 176.0, 144.0, 0.5, 0.5, 2);
    RECT display{}, client{};
    EXPECT_EQ(render.GetDisplayRect(&display, &client), 0);
    EXPECT_EQ(client.right, 352);
    EXPECT_EQ(display.left, 176);
    EXPECT_EQ(display.top, 144);
    EXPECT_EQ(display.right, 176 + 704);
    EXPECT_EQ(display.bottom, 144 + 576);
    EXPECT_EQ(render.GetDisplayRect(nullptr, &client), -1);

    // The whole picture as a region on a stride-wide picture: s runs to 352 / 384, so the
    // padding (a colour no block has) shows nowhere, not even at the right edge.
    Picture padded(352, 288, 384, 16, 16);
    RECT whole{0, 0, 352, 288};
    ASSERT_EQ(Draw(render, padded, &whole), 0);
    ExpectGlShows(window.handle, padded, 0.0, 0.0, 1.0, 1.0, 0);
    // No region: no display rectangle.
    ASSERT_EQ(Draw(render, pic), 0);
    EXPECT_EQ(render.GetDisplayRect(&display, &client), -1);
}

TEST_F(GlRender, DegenerateRegionsShowTheWholePicture) {
    GlWindow window(352, 288);
    openglRender render;
    ASSERT_EQ(render.Init(1, window.handle, 352, 288, nullptr), 0);
    Picture pic(352, 288, 384, 16, 16);
    // An empty height; and a one-pixel width that vanishes in the stride mapping (l' = r').
    for (RECT r : {RECT{0, 100, 200, 100}, RECT{12, 0, 13, 288}, RECT{400, 300, 500, 400}}) {
        ASSERT_EQ(Draw(render, pic, &r), 0);
        // Viewport 352 + 32 + 1 = 385 columns of the 384-texel rows.
        ExpectGlShows(window.handle, pic, 0.0, 0.0, 384.0 / 385.0, 1.0);
    }
}

TEST_F(GlRender, OddStridesAreNotSkewed) {
    // 350 x 286 at stride 350: rows of 350 and 175 bytes, not multiples of 4.
    GlWindow window(350, 286);
    openglRender render;
    ASSERT_EQ(render.Init(1, window.handle, 350, 286, nullptr), 0);
    Picture pic(350, 286, 350, 10, 10);
    ASSERT_EQ(Draw(render, pic), 0);
    ExpectGlShows(window.handle, pic, 0.0, 0.0, 350.0 / 351.0, 1.0);
}

TEST_F(GlRender, RegionFrameAndHookDrawing) {
    GlWindow window(704, 576);
    openglRender render;
    ASSERT_EQ(render.Init(1, window.handle, 352, 288,
                          [](uint32_t, HDC dc, int32_t, int32_t, int32_t, int32_t) {
                              // A black rectangle (300, 300, 320, 320) in window coordinates.
                              SelectObject(dc, GetStockObject(BLACK_BRUSH));
                              Rectangle(dc, 300, 300, 320, 320);
                          }),
              0);
    Picture pic(352, 288, 384, 16, 16);
    // A flat white picture shows the overlay as it is.
    std::fill(pic.y.begin(), pic.y.end(), 255);
    std::fill(pic.u.begin(), pic.u.end(), 128);
    std::fill(pic.v.begin(), pic.v.end(), 128);
    RECT frame{10, 20, 110, 220};
    render.RectangleRegion(&frame);
    ASSERT_EQ(Draw(render, pic), 0);
    const std::vector<uint32_t> px = ReadPixels(window.handle);
    auto at = [&](int x, int y) { return px[size_t(y) * 704 + x]; };
    // The frame maps x through 704 / 769: columns 9 and 100; rows 20 and 220 land one row
    // higher. Red in GDI's order keeps R only.
    for (int y : {30, 100, 200}) {
        EXPECT_EQ(at(9, y) & 0xFFFF, 0u) << y;
        EXPECT_EQ(at(100, y) & 0xFFFF, 0u) << y;
        EXPECT_GT(at(9, y) >> 16, 200u);
        EXPECT_TRUE(Near(at(50, y), 0xFFFFFF, 2));
    }
    EXPECT_EQ(at(50, 19) & 0xFFFF, 0u);
    EXPECT_EQ(at(50, 219) & 0xFFFF, 0u);
    EXPECT_TRUE(Near(at(50, 20), 0xFFFFFF, 2));
    // The hook's rectangle: one row higher (rows 299 .. 319, its bottom edge included).
    EXPECT_TRUE(Near(at(310, 299), 0, 2));
    EXPECT_TRUE(Near(at(310, 319), 0, 2));
    EXPECT_TRUE(Near(at(310, 320), 0xFFFFFF, 2));
    EXPECT_TRUE(Near(at(310, 298), 0xFFFFFF, 2));
    // Switched off: the frame goes.
    RECT off{5, 5, 5, 5};
    render.RectangleRegion(&off);
    ASSERT_EQ(Draw(render, pic), 0);
    EXPECT_TRUE(Near(ReadPixels(window.handle)[100 * 704 + 9], 0xFFFFFF, 2));
}

TEST_F(GlRender, RefusedPicturesDoNotTouchTheContext) {
    GlWindow window(64, 48);
    openglRender render;
    ASSERT_EQ(render.Init(1, window.handle, 64, 48, nullptr), 0);
    Picture pic(64, 48, 64, 8, 8);
    const long long makes = Counters().makeCurrents;
    EXPECT_EQ(render.Render(nullptr, pic.u.data(), pic.v.data(), 64, 48, 64, nullptr), -1);
    EXPECT_EQ(render.Render(pic.y.data(), pic.u.data(), nullptr, 64, 48, 64, nullptr), -1);
    EXPECT_EQ(render.Render(pic.y.data(), pic.u.data(), pic.v.data(), 0, 48, 64, nullptr), -1);
    EXPECT_EQ(render.Render(pic.y.data(), pic.u.data(), pic.v.data(), 64, 48, 32, nullptr),
              -1); // stride < width
    OrvPlatform_ResizeWindow(window.handle, 0, 0);
    EXPECT_EQ(Draw(render, pic), -1);
    EXPECT_EQ(Counters().makeCurrents, makes);
    OrvPlatform_ResizeWindow(window.handle, 64, 48);
    EXPECT_EQ(Draw(render, pic), 0);
}

TEST_F(GlRender, ChangeWndAndReleaseOfContexts) {
    const int live = Counters().liveContexts;
    GlWindow a(64, 48), b(64, 48);
    Picture pic(64, 48, 64, 8, 8);
    {
        openglRender render;
        EXPECT_EQ(render.ChangeWnd(a.handle), -1); // no window yet
        ASSERT_EQ(render.Init(1, a.handle, 64, 48, nullptr), 0);
        EXPECT_EQ(Counters().liveContexts, live + 1);
        HGLRC first = render.GetContext();
        EXPECT_EQ(render.ChangeWnd(nullptr), -1);
        EXPECT_EQ(render.ChangeWnd(a.handle), 0); // the same window: nothing happens
        EXPECT_EQ(render.GetContext(), first);
        ASSERT_EQ(render.ChangeWnd(b.handle), 0);
        EXPECT_EQ(render.GetWindow(), b.handle);
        EXPECT_EQ(Counters().liveContexts, live + 1);
        ASSERT_EQ(Draw(render, pic), 0);
        ExpectGlShows(b.handle, pic, 0.0, 0.0, 64.0 / 65.0, 1.0);
        ASSERT_EQ(render.ChangeWnd(a.handle), 0); // and back: it draws there again
        ASSERT_EQ(Draw(render, pic), 0);
        ExpectGlShows(a.handle, pic, 0.0, 0.0, 64.0 / 65.0, 1.0);

        // A failed Init inside ChangeWnd leaves no context: Render refuses at once.
        OrvPlatform_FailNextWgl(ORV_WGL_CREATE_CONTEXT);
        EXPECT_EQ(render.ChangeWnd(b.handle), 0);
        EXPECT_EQ(render.GetContext(), nullptr);
        EXPECT_EQ(Counters().liveContexts, live);
        const long long makes = Counters().makeCurrents;
        EXPECT_EQ(Draw(render, pic), -1);
        EXPECT_EQ(Counters().makeCurrents, makes);
    }
    EXPECT_EQ(Counters().liveContexts, live);
    EXPECT_EQ(Counters().currentContexts, 0);
}

TEST_F(GlRender, ShaderSourcesAreChecked) {
    GlWindow window(16, 16);
    openglRender render;
    ASSERT_EQ(render.Init(1, window.handle, 16, 16, nullptr), 0); // leaves the context released
    HDC dc = GetDC(window.handle);
    ASSERT_TRUE(wglMakeCurrent(dc, render.GetContext()));
    ShaderProgram program;
    testing::internal::CaptureStdout();
    std::string out;
    {
        TraceCapture trace;
        EXPECT_EQ(program.Build(openglRender::kVertexSource, "void("), -1);
        EXPECT_EQ(program.Build(nullptr, openglRender::kFragmentSource), -1);
        EXPECT_EQ(program.Build(openglRender::kVertexSource, "#version 330 core\nvoid main() { nothing; }\n"),
                  -1);
        for (const std::string& line : trace.Lines()) out += line;
    }
    // The shader texts go to the debug trace, never to the client's standard output.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(out.find("vertexStr or fragmentStr is wrong\n"), std::string::npos);
    EXPECT_NE(out.find("vertexStr or fragmentStr is NULL\n"), std::string::npos);
    EXPECT_NE(out.find("shader err:"), std::string::npos);
    EXPECT_EQ(program.Build(openglRender::kVertexSource, openglRender::kFragmentSource), 0);
    const char* name = "x";
    EXPECT_EQ(openglRender::GlErrorName(&name), 0u);
    EXPECT_EQ(name, nullptr);
    glEnable(0x1234); // an invalid enum
    EXPECT_EQ(openglRender::GlErrorName(&name), 0x500u);
    EXPECT_STREQ(name, "INVALID_ENUM");
    wglMakeCurrent(nullptr, nullptr);
    ReleaseDC(window.handle, dc);
}

TEST_F(GlRender, FailuresFallBackToGdi) {
    for (int call : {ORV_WGL_CREATE_CONTEXT, ORV_WGL_SET_PIXEL_FORMAT, ORV_WGL_CHOOSE_PIXEL_FORMAT}) {
        GlWindow window(32, 32);
        OrvPlatform_FailNextWgl(call);
        std::unique_ptr<VideoRender> r(
            CreateVideoRender(RENDER_MODE_OPENGL, 1, window.handle, 32, 32, nullptr, 32, 32));
        ASSERT_NE(r, nullptr);
        EXPECT_NE(dynamic_cast<GDIRender*>(r.get()), nullptr) << call;
    }
    GlWindow window(32, 32);
    std::unique_ptr<VideoRender> r(
        CreateVideoRender(RENDER_MODE_OPENGL, 1, window.handle, 32, 32, nullptr, 32, 32));
    EXPECT_NE(dynamic_cast<openglRender*>(r.get()), nullptr);
}

TEST_F(GlRender, KeepAspectOption) {
    GlWindow window(400, 100);
    openglRender render;
    ASSERT_EQ(render.Init(1, window.handle, 64, 64, nullptr), 0);
    const uint8_t on = 1;
    render.SetRenderOption(4, &on); // not the keep-aspect option
    render.SetRenderOption(5, nullptr);
    Picture pic(64, 64, 64, 8, 8);
    ASSERT_EQ(Draw(render, pic), 0);
    EXPECT_NE(ReadPixels(window.handle)[50 * 400 + 5] & 0xFFFFFF, 0u); // picture edge to edge
    render.SetRenderOption(5, &on);
    ASSERT_EQ(Draw(render, pic), 0);
    // A square picture in a 4:1 client: black bars at the sides.
    const std::vector<uint32_t> px = ReadPixels(window.handle);
    EXPECT_EQ(px[50 * 400 + 5] & 0xFFFFFF, 0u);
    EXPECT_EQ(px[50 * 400 + 395] & 0xFFFFFF, 0u);
    EXPECT_NE(px[50 * 400 + 200] & 0xFFFFFF, 0u);
}

TEST_F(GlRender, ChangeWndRacingRender) {
    GlWindow a(96, 64), b(128, 80);
    Picture pic(96, 64, 96, 8, 8);
    openglRender render;
    ASSERT_EQ(render.Init(1, a.handle, 96, 64, nullptr), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> drawn{0};
    std::thread drawer([&] {
        while (!stop.load())
            if (Draw(render, pic) == 0) ++drawn;
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int changes = 0;
    while (std::chrono::steady_clock::now() < end) {
        EXPECT_EQ(render.ChangeWnd(changes % 2 == 0 ? b.handle : a.handle), 0);
        ++changes;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    stop = true;
    drawer.join();
    EXPECT_GT(drawn.load(), 0);
    EXPECT_EQ(Counters().currentContexts, 0);
    // It still draws into the window it ended on.
    ASSERT_EQ(Draw(render, pic), 0);
    const bool onA = render.GetWindow() == a.handle;
    ExpectGlShows(render.GetWindow(), pic, 0.0, 0.0, onA ? 96.0 / 97.0 : 96.0 / 129.0,
                  onA ? 1.0 : 64.0 / 80.0);
}


// Text as GL points: the window pixels that turn white, as (x, y) pairs.
std::vector<std::pair<int, int>> WhitePixels(HWND window) {
    RECT client{};
    GetClientRect(window, &client);
    const std::vector<uint32_t> px = ReadPixels(window);
    std::vector<std::pair<int, int>> white;
    for (int y = 0; y < client.bottom; ++y)
        for (int x = 0; x < client.right; ++x)
            if ((px[size_t(y) * client.right + x] & 0xFFFFFF) == 0xFFFFFF) white.emplace_back(x, y);
    return white;
}

// The same text drawn by GDI white on black at (0, 0) with the point size's pixel height: the
// pixels at least half covered.
std::vector<std::pair<int, int>> GdiLitPixels(const char* text, int pixelHeight, int weight, int w, int h) {
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP bitmap = CreateCompatibleBitmap(dc, w, h);
    HGDIOBJ previous = SelectObject(dc, bitmap);
    HFONT font = CreateFontA(-pixelHeight, 0, 0, 0, weight, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, "Arial");
    HGDIOBJ previousFont = SelectObject(dc, font);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(255, 255, 255));
    TextOutA(dc, 0, 0, text, int(std::strlen(text)));
    std::vector<std::pair<int, int>> lit;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (GetRValue(GetPixel(dc, x, y)) >= 128) lit.emplace_back(x, y);
    SelectObject(dc, previousFont);
    DeleteObject(font);
    SelectObject(dc, previous);
    DeleteObject(bitmap);
    DeleteDC(dc);
    return lit;
}

TEST_F(GlRender, TextPointsLandAtTheTextsPlaceOverThePicture) {
    GlWindow window(352, 288);
    openglRender render;
    ASSERT_EQ(render.Init(1, window.handle, 352, 288, nullptr), 0);
    Picture pic(352, 288, 352, 32, 32);
    ASSERT_EQ(Draw(render, pic), 0);
    ASSERT_TRUE(WhitePixels(window.handle).empty()); // no colour of the picture is white
    const std::vector<uint32_t> before = ReadPixels(window.handle);

    const int32_t drawn = render.DrawTextPoints(u"Hg8", 40, 50, 24, 0, 352, 288);
    ASSERT_GT(drawn, 0);
    // 24 points at 96 pixels per inch: 32 pixels; every lit pixel of GDI's text, moved to (40, 50).
    std::vector<std::pair<int, int>> want = GdiLitPixels("Hg8", 32, FW_NORMAL, 200, 80);
    for (auto& p : want)
        p.first += 40, p.second += 50;
    const std::vector<std::pair<int, int>> white = WhitePixels(window.handle);
    EXPECT_EQ(size_t(drawn), want.size());
    EXPECT_EQ(white, want);
    // Everything else still shows the picture.
    const std::vector<uint32_t> after = ReadPixels(window.handle);
    size_t changed = 0;
    for (size_t i = 0; i < after.size(); ++i)
        changed += after[i] != before[i];
    EXPECT_EQ(changed, want.size());
    EXPECT_EQ(Counters().currentContexts, 0);

    // Points past the projection are dropped; the next picture is drawn as before.
    EXPECT_LT(render.DrawTextPoints(u"Hg8", 340, 280, 24, 0, 352, 288), drawn);
    ASSERT_EQ(Draw(render, pic), 0);
    ExpectGlShows(window.handle, pic, 0.0, 0.0, 352.0 / 353.0, 1.0);
}

TEST_F(GlRender, TextPointsWithoutTextOrContextDrawNothing) {
    GlWindow window(160, 120);
    openglRender unready;
    EXPECT_EQ(unready.DrawTextPoints(u"A", 0, 0, 12, 0, 160, 120), -1); // no context yet
    openglRender render;
    ASSERT_EQ(render.Init(1, window.handle, 160, 120, nullptr), 0);
    Picture pic(160, 120, 160, 16, 16);
    ASSERT_EQ(Draw(render, pic), 0);
    const std::vector<uint32_t> before = ReadPixels(window.handle);
    struct Case {
        const char16_t* text;
        int32_t x, y, size, width, height, result;
    } cases[] = {
        {nullptr, 0, 0, 12, 160, 120, 0},   {u"", 0, 0, 12, 160, 120, 0},
        {u"A", 0, 0, 0, 160, 120, -1},      {u"A", 0, 0, 12, 0, 120, -1},
        {u"A", 0, 0, 12, 160, -5, -1},      {u"A", 200, 10, 12, 160, 120, 0}, // off the projection
        {u"A", -40000, -40000, 12, 160, 120, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(render.DrawTextPoints(c.text, c.x, c.y, c.size, 0, c.width, c.height), c.result)
            << c.x << " " << c.size << " " << c.width << " " << c.height;
    EXPECT_EQ(ReadPixels(window.handle), before);
    EXPECT_EQ(Counters().currentContexts, 0);
}

TEST_F(GlRender, TextPointFlagsItalicBoldUnderline) {
    GlWindow window(320, 80);
    openglRender render;
    ASSERT_EQ(render.Init(1, window.handle, 320, 80, nullptr), 0);
    Picture pic(320, 80, 320, 16, 16);
    std::vector<std::pair<int, int>> seen[8];
    for (uint32_t flags : {0u, 1u, 2u, 4u}) {
        ASSERT_EQ(Draw(render, pic), 0); // a fresh picture under every text
        const int32_t drawn = render.DrawTextPoints(u"Wide text", 4, 4, 20, flags, 320, 80);
        seen[flags] = WhitePixels(window.handle);
        EXPECT_EQ(size_t(drawn), seen[flags].size()) << flags;
    }
    // Bold (bit 1) lights more pixels, as does the underline (bit 2); italic (bit 0) slants them.
    EXPECT_GT(seen[2].size(), seen[0].size() * 11 / 10);
    EXPECT_GT(seen[4].size(), seen[0].size());
    EXPECT_NE(seen[1], seen[0]);
    // The underline is a run of lit pixels below the text's base line, wider than any letter.
    auto longestRow = [](const std::vector<std::pair<int, int>>& px) {
        std::map<int, int> perRow;
        for (auto& p : px)
            ++perRow[p.second];
        int best = 0;
        for (auto& r : perRow)
            best = std::max(best, r.second);
        return best;
    };
    EXPECT_GT(longestRow(seen[4]), 80);
    EXPECT_LT(longestRow(seen[0]), 80);
}

// glewInit rewrites process-wide pointers: renderers initialised on many threads at once take
// turns.
std::atomic<int> g_glewActive{0}, g_glewMax{0};
void GlewProbe(bool entering) {
    if (!entering) {
        --g_glewActive;
        return;
    }
    const int now = ++g_glewActive;
    int seen = g_glewMax.load();
    while (now > seen && !g_glewMax.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TEST_F(GlRender, SixteenRenderersInitialiseAtOnce) {
    g_glewActive = 0;
    g_glewMax = 0;
    openglRender::SetGlewInitHook(&GlewProbe);
    constexpr int kThreads = 16;
    std::vector<std::thread> threads;
    std::atomic<int> ready{0}, ok{0};
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            GlWindow window(64, 48);
            openglRender render;
            ++ready;
            while (ready.load() < kThreads)
                std::this_thread::yield();
            if (render.Init(1, window.handle, 64, 48, nullptr) != 0) return;
            Picture pic(64, 48, 64, 8, 8);
            if (Draw(render, pic) == 0) ++ok;
        });
    for (std::thread& t : threads)
        t.join();
    openglRender::SetGlewInitHook(nullptr);
    EXPECT_EQ(ok.load(), kThreads);
    EXPECT_EQ(g_glewMax.load(), 1);
}

} // namespace

namespace {

// The display manager whose overlays the OSD hook draws.
CDisplayManager* g_osdDisplay = nullptr;
void OsdHook(uint32_t, HDC dc, int32_t cw, int32_t ch, int32_t, int32_t) {
    if (g_osdDisplay != nullptr) g_osdDisplay->DrawOverlays(dc, cw, ch);
}

// The window pixels a picture shows with and without the OSD texts: lit where the texts darken
// the picture by more than 24 levels in every channel.
std::vector<bool> OsdLitMask(VideoRender& render, HWND window, const Picture& pic, CDisplayManager& display,
                             const std::vector<OsdTextInput>& texts) {
    g_osdDisplay = nullptr;
    EXPECT_EQ(Draw(render, pic), 0);
    const std::vector<uint32_t> bare = ReadPixels(window);
    g_osdDisplay = &display;
    std::vector<uint32_t> ids;
    for (const OsdTextInput& t : texts)
        ids.push_back(display.SetOsdTex(&t));
    EXPECT_EQ(Draw(render, pic), 0);
    const std::vector<uint32_t> shown = ReadPixels(window);
    for (uint32_t id : ids)
        display.DeleteOsdTex(id);
    g_osdDisplay = nullptr;
    std::vector<bool> lit(bare.size());
    for (size_t i = 0; i < bare.size(); ++i) {
        bool darker = true;
        for (int s = 0; s <= 16; s += 8)
            darker = darker && int((bare[i] >> s) & 0xFF) - int((shown[i] >> s) & 0xFF) > 24;
        lit[i] = darker;
    }
    return lit;
}

} // namespace

TEST_F(GlRender, OsdTextsStandUprightAsInTheGdiMode) {
    // Two black OSD texts of two faces over a light flat picture in a window twice its size: the pixels they darken in mode 4 are those they darken
    // in mode 2, not a mirror image of them.
    GlWindow window(704, 576);
    Picture pic(352, 288, 352, 16, 16);
    std::fill(pic.y.begin(), pic.y.end(), 220);
    std::fill(pic.u.begin(), pic.u.end(), 128);
    std::fill(pic.v.begin(), pic.v.end(), 128);
    auto osd = [](int x, int y, int h, const char* text, uint32_t transparent, int fontCode) {
        OsdTextInput in{};
        in.xPercent = x, in.yPercent = y, in.heightPercent = h;
        in.colour = RGB(0, 0, 0);
        in.background = RGB(0, 0, 0);
        in.transparent = transparent;
        in.fontCode = fontCode;
        std::strncpy(in.text, text, sizeof(in.text) - 1);
        return in;
    };
    const std::vector<OsdTextInput> texts = {osd(5, 10, 8, "Lpq 2027-01-05", 1, 1),
                                             osd(40, 60, 6, "Fjy !", 1, 2)};
    CDisplayManager gdiDisplay(3), glDisplay(3);
    GDIRender gdi;
    ASSERT_EQ(gdi.Init(3, window.handle, 352, 288, &OsdHook), 0);
    const std::vector<bool> want = OsdLitMask(gdi, window.handle, pic, gdiDisplay, texts);
    gdi.Release();
    openglRender gl;
    ASSERT_EQ(gl.Init(3, window.handle, 352, 288, &OsdHook), 0);
    const std::vector<bool> got = OsdLitMask(gl, window.handle, pic, glDisplay, texts);
    size_t lit = 0, differ = 0, litUpper = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        lit += want[i];
        differ += want[i] != got[i];
        litUpper += want[i] && i < want.size() / 2;
    }
    ASSERT_GT(lit, 400u);
    EXPECT_GT(litUpper, 0u);
    // Rounding of the multiply may move a pixel across the threshold now and then.
    EXPECT_LE(differ, lit / 50) << differ << " of " << lit;
}

namespace {

// A hook that draws nothing visible (white, which leaves the picture unchanged, over the white
// middle of the overlay) when g_touchOverlay is set, or a black block when g_blackBlock is set.
bool g_touchOverlay = false, g_blackBlock = false;
void TouchingHook(uint32_t, HDC dc, int32_t cw, int32_t ch, int32_t, int32_t) {
    if (g_touchOverlay) SetPixel(dc, cw / 2, ch / 2, RGB(255, 255, 255));
    if (g_blackBlock) {
        RECT r{cw / 2 - 5, ch / 2 - 5, cw / 2 + 5, ch / 2 + 5};
        FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    }
}

} // namespace

TEST_F(GlRender, PicturesWithoutOverlayDrawingMatchTheOverlayTexture) {
    // A picture whose overlay holds nothing but the bare overlay (white with the grey border the
    // overlay's rectangle leaves on the left column and the bottom row) is drawn without
    // sampling the overlay texture where its texels sit on the window's pixels, and from a
    // texture uploaded once elsewhere: every window pixel equals the picture drawn through a
    // freshly uploaded overlay. A block drawn on one picture is gone from the next.
    struct Case {
        const char* name;
        int ww, wh, pw, ph, stride;
        RECT source;
        bool keepAspect;
    } cases[] = {{"same size", 352, 288, 352, 288, 352, {}, false},
                 {"stride, doubled", 704, 576, 352, 288, 384, {}, false},
                 {"odd sizes", 333, 251, 176, 144, 180, {}, false},
                 {"display region", 352, 288, 352, 288, 352, {88, 72, 264, 216}, false},
                 {"region at the edges", 320, 240, 352, 288, 384, {0, 100, 200, 288}, false},
                 {"keep aspect", 400, 160, 352, 288, 352, {}, true}};
    for (const Case& c : cases) {
        GlWindow window(c.ww, c.wh);
        openglRender render;
        ASSERT_EQ(render.Init(1, window.handle, c.pw, c.ph, &TouchingHook), 0);
        const uint8_t keep = c.keepAspect ? 1 : 0;
        render.SetRenderOption(5, &keep);
        Picture pic(c.pw, c.ph, c.stride, 8, 8);
        const RECT* source = c.source.right != 0 ? &c.source : nullptr;
        auto show = [&](bool touch, bool block) {
            g_touchOverlay = touch, g_blackBlock = block;
            EXPECT_EQ(Draw(render, pic, source), 0);
            g_touchOverlay = g_blackBlock = false;
            return ReadPixels(window.handle);
        };
        const std::vector<uint32_t> bare = show(false, false);
        const std::vector<uint32_t> uploaded = show(true, false);
        const std::vector<uint32_t> blocked = show(false, true);
        const std::vector<uint32_t> after = show(false, false);
        const std::vector<uint32_t> again = show(false, false);
        size_t differ = 0, blockDiffers = 0;
        for (size_t i = 0; i < bare.size(); ++i) {
            differ += bare[i] != uploaded[i];
            differ += after[i] != uploaded[i];
            differ += again[i] != uploaded[i];
            blockDiffers += blocked[i] != uploaded[i];
        }
        EXPECT_EQ(differ, 0u) << c.name;
        EXPECT_GT(blockDiffers, 0u) << c.name;
        // Every window pixel has its fourth byte 0, keep-aspect bars included.
        size_t x = 0;
        for (uint32_t p : bare)
            x += (p >> 24) != 0;
        EXPECT_EQ(x, 0u) << c.name;
    }
}

namespace {

// Draws the block of g_blockAt (none when left < 0) and a text beside it; with g_widen also two
// white pixels (no visible change) in opposite corners of the overlay, so that what was drawn
// spans nearly all of it.
RECT g_blockAt{-1, 0, 0, 0};
bool g_widen = false;
void MovingHook(uint32_t, HDC dc, int32_t cw, int32_t ch, int32_t, int32_t) {
    if (g_blockAt.left >= 0) {
        FillRect(dc, &g_blockAt, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, RGB(200, 0, 0));
        TextOutA(dc, g_blockAt.right + 2, g_blockAt.top, "Tg", 2);
    }
    if (g_widen) {
        SetPixel(dc, 1, 1, RGB(255, 255, 255));
        SetPixel(dc, cw - 2, ch - 2, RGB(255, 255, 255));
    }
}

} // namespace

TEST_F(GlRender, DrawingsOverTheBareOverlayShowAsThroughTheWholeTexture) {
    // Only the drawn part of the overlay is uploaded and sampled, and put back before the next
    // picture: pictures whose drawing moves, grows, vanishes and comes back are pixel for pixel
    // those drawn with (nearly) the whole overlay uploaded and sampled.
    struct Case {
        int ww, wh, pw, ph, stride;
    } cases[] = {{352, 288, 352, 288, 352}, {704, 576, 352, 288, 384}};
    const RECT steps[] = {{10, 10, 40, 30}, {200, 150, 260, 200}, {-1, 0, 0, 0}, {0, 250, 30, 288}, {10, 10, 40, 30}};
    for (const Case& c : cases) {
        GlWindow partWindow(c.ww, c.wh), wholeWindow(c.ww, c.wh);
        openglRender part, whole;
        ASSERT_EQ(part.Init(1, partWindow.handle, c.pw, c.ph, &MovingHook), 0);
        ASSERT_EQ(whole.Init(2, wholeWindow.handle, c.pw, c.ph, &MovingHook), 0);
        Picture pic(c.pw, c.ph, c.stride, 8, 8);
        int step = 0;
        for (const RECT& r : steps) {
            g_blockAt = r;
            g_widen = false;
            ASSERT_EQ(Draw(part, pic), 0);
            g_widen = true;
            ASSERT_EQ(Draw(whole, pic), 0);
            g_widen = false;
            const std::vector<uint32_t> a = ReadPixels(partWindow.handle), b = ReadPixels(wholeWindow.handle);
            size_t differ = 0;
            for (size_t i = 0; i < a.size(); ++i)
                differ += a[i] != b[i];
            EXPECT_EQ(differ, 0u) << c.ww << " step " << step;
            // The block stands where the hook drew it (window coordinates).
            if (r.left >= 0 && c.ww == c.pw) {
                EXPECT_EQ(a[size_t((r.top + r.bottom) / 2) * c.ww + (r.left + r.right) / 2] & 0xFFFFFF, 0u) << step;
                EXPECT_NE(a[size_t(r.top + 2) * c.ww + r.right + 40] & 0xFFFFFF, 0u) << step;
            }
            ++step;
        }
        g_blockAt = RECT{-1, 0, 0, 0};
    }
}
