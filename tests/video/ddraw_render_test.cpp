// The DirectDraw offscreen renderer on the platform's software devices: what the window shows,
// the fill path per picture size, the draw callback, size and monitor changes, source
// rectangles, the region frame, the no-play switch, lost surfaces and mode changes, the Init
// results, the device table and the frame copy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "VideoTestUtil.h"
#include "common/GlobalLocks.h"
#include "ddraw.h"
#include "trace_capture.h"
#include "video/DDOffscreenRender.h"
#include "video/DDrawDevices.h"

using namespace video_test;
using namespace std::chrono_literals;

namespace {

struct Window {
    HWND handle;
    Window(int x, int y, int w, int h, bool visible = true)
        : handle(OrvPlatform_CreateWindow(x, y, w, h, visible ? TRUE : FALSE)) {}
    Window(int w, int h) : Window(0, 0, w, h) {}
    ~Window() { OrvPlatform_DestroyWindow(handle); }
};

void SetNoPlay(uint32_t on) {
    std::atomic_ref<uint32_t>(g_bNoPlay).store(on);
}

// Every test starts and ends with the default devices, one monitor and an empty device table.
void ResetDevices() {
    OrvPlatform_DDrawReset();
    OrvPlatform_SetMonitors(nullptr, 0);
    SetNoPlay(0);
    CAutoLock guard(&g_ddrawDeviceLock);
    g_ddrawDeviceTable.m_nCount = 0;
    g_bDDrawReenumerated = 0;
}

OrvDDrawCounts Counts() {
    OrvDDrawCounts c{};
    OrvPlatform_DDrawGetCounts(&c);
    return c;
}

class DDOffscreen : public ::testing::Test {
protected:
    void SetUp() override { ResetDevices(); }
    void TearDown() override {
        ResetDevices();
        const OrvDDrawCounts c = Counts();
        EXPECT_EQ(c.objects, 0);
        EXPECT_EQ(c.surfaces, 0);
        EXPECT_EQ(c.clippers, 0);
    }
};

int32_t Draw(VideoRender& render, const Picture& pic, const RECT* source = nullptr) {
    return render.Render(pic.y.data(), pic.u.data(), pic.v.data(), pic.width, pic.height, pic.stride, source);
}

struct Call {
    uint32_t port;
    HDC dc;
    int32_t w, h, pw, ph;
    COLORREF centre;
};
std::mutex g_callLock;
Call g_call{};
std::atomic<int> g_calls{0};

void RecordCall(uint32_t port, HDC dc, int32_t w, int32_t h, int32_t pw, int32_t ph) {
    std::lock_guard<std::mutex> guard(g_callLock);
    g_call = Call{port, dc, w, h, pw, ph, GetPixel(dc, w / 2, h / 2)};
    ++g_calls;
}

// Paints a white 10 x 10 square at (0, 0) through the device context it is given.
void PaintSquare(uint32_t port, HDC dc, int32_t w, int32_t h, int32_t pw, int32_t ph) {
    RecordCall(port, dc, w, h, pw, ph);
    RECT r{0, 0, 10, 10};
    FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
}

uint32_t PixelAt(HWND w, int x, int y) {
    RECT r{};
    GetClientRect(w, &r);
    return ReadPixels(w)[size_t(y) * r.right + x] & 0xFFFFFF;
}

bool AllBlack(HWND w) {
    for (uint32_t p : ReadPixels(w))
        if ((p & 0xFFFFFF) != 0) return false;
    return true;
}

void Clear(HWND w) {
    HDC dc = GetDC(w);
    RECT r{0, 0, 16384, 16384};
    FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    ReleaseDC(w, dc);
}

int InitTraces(TraceCapture& trace, int32_t result) {
    const std::string line = "init DirectDraw " + std::to_string(result);
    int n = 0;
    for (const std::string& l : trace.Lines())
        if (l == line) ++n;
    return n;
}

// ---- fill path per picture size ----

struct FillCase {
    const char* name;
    int width, height, clientW, clientH;
    int32_t fill, filter;
};
void PrintTo(const FillCase& c, std::ostream* os) {
    *os << c.name;
}
class DDOffscreenFill : public DDOffscreen, public ::testing::WithParamInterface<FillCase> {};

TEST_P(DDOffscreenFill, PathAndFilterByWidthAndThePictureShown) {
    const FillCase& c = GetParam();
    Window window(c.clientW, c.clientH);
    Picture pic(c.width, c.height, c.width + 32, c.width / 8, c.height / 6);
    DDOffscreenRender render;
    ASSERT_EQ(render.Init(3, window.handle, c.width, c.height, nullptr), 0);
    ASSERT_EQ(Draw(render, pic), DD_OK);
    const DDOffscreenRender::State s = render.GetState();
    EXPECT_EQ(s.surfaceWidth, c.clientW & ~1);
    EXPECT_EQ(s.surfaceHeight, c.clientH & ~1);
    EXPECT_EQ(s.fill, c.fill);
    if (c.fill == DDOFFSCREEN_FILL_SCALE) {
        EXPECT_EQ(s.filter, c.filter);
    }
    ExpectShows(window.handle, pic, 0, 0, c.width, c.height, c.width / 64.0 + 2, c.fill == DDOFFSCREEN_FILL_SCALE);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, DDOffscreenFill,
    ::testing::Values(FillCase{"direct_copy_704x576_in_705x577", 704, 576, 705, 577, DDOFFSCREEN_FILL_COPY, 0},
                      FillCase{"box_1280x720_one_to_one", 1280, 720, 1280, 720, DDOFFSCREEN_FILL_SCALE, 3},
                      FillCase{"box_1920x1080", 1920, 1080, 960, 540, DDOFFSCREEN_FILL_SCALE, 3},
                      FillCase{"bilinear_2560x1440", 2560, 1440, 640, 360, DDOFFSCREEN_FILL_SCALE, 2},
                      FillCase{"none_4096x2160", 4096, 2160, 512, 270, DDOFFSCREEN_FILL_SCALE, 0}),
    [](const ::testing::TestParamInfo<FillCase>& i) { return std::string(i.param.name); });

// ---- draw callback, sizes, degenerate windows ----

TEST_F(DDOffscreen, DrawCallbackPaintsOnTheRgbSurfaceOfTheWindowSize) {
    Window window(704, 576);
    Picture pic(352, 288, 352, 44, 48);
    DDOffscreenRender render;
    g_calls = 0;
    ASSERT_EQ(render.Init(7, window.handle, 352, 288, &PaintSquare), 0);
    ASSERT_EQ(Draw(render, pic), DD_OK);
    ASSERT_EQ(g_calls.load(), 1);
    EXPECT_EQ(g_call.port, 7u);
    EXPECT_NE(g_call.dc, nullptr);
    EXPECT_EQ(g_call.w, 704);
    EXPECT_EQ(g_call.h, 576);
    EXPECT_EQ(g_call.pw, 352);
    EXPECT_EQ(g_call.ph, 288);
    // The callback sees the converted picture and its drawing reaches the window.
    const uint32_t centre = PixelAt(window.handle, 352, 288);
    EXPECT_EQ(g_call.centre, (centre >> 16) | (centre & 0xFF00) | ((centre & 0xFF) << 16));
    EXPECT_EQ(PixelAt(window.handle, 5, 5), 0xFFFFFFu);
    EXPECT_TRUE(Near(PixelAt(window.handle, 30, 30), ExpectedPixel(pic.ColourAt(15, 15)), 2));
}

TEST_F(DDOffscreen, ClientGrowthRecreatesAtTheNewSizeAndDegenerateWindowsDrawNothing) {
    Window window(640, 360);
    Picture pic(640, 360, 640, 80, 60);
    DDOffscreenRender render;
    g_calls = 0;
    ASSERT_EQ(render.Init(1, window.handle, 640, 360, &RecordCall), 0);
    ASSERT_EQ(Draw(render, pic), DD_OK);
    ASSERT_TRUE(OrvPlatform_ResizeWindow(window.handle, 801, 451));
    ASSERT_EQ(Draw(render, pic), DD_OK); // re-created, and this picture drawn
    const DDOffscreenRender::State s = render.GetState();
    EXPECT_EQ(s.surfaceWidth, 800);
    EXPECT_EQ(s.surfaceHeight, 450);
    EXPECT_EQ(g_calls.load(), 2);
    EXPECT_EQ(g_call.w, 801);
    EXPECT_EQ(g_call.pw, 640); // the picture's own size
    ExpectShows(window.handle, pic, 0, 0, 640, 360, 3);

    // A client 0 high: nothing drawn, and the lock is left (another thread can take it).
    ASSERT_TRUE(OrvPlatform_ResizeWindow(window.handle, 801, 0));
    EXPECT_EQ(Draw(render, pic), 0);
    std::thread([&] { render.GetState(); }).join();

    // Minimised or hidden: 0, the pixels untouched.
    for (int hidden = 0; hidden < 2; ++hidden) {
        Window other(0, 0, 320, 240);
        DDOffscreenRender r;
        ASSERT_EQ(r.Init(1, other.handle, 640, 360, nullptr), 0);
        if (hidden)
            OrvPlatform_ShowWindow(other.handle, FALSE);
        else
            OrvPlatform_MinimizeWindow(other.handle, TRUE);
        EXPECT_EQ(Draw(r, pic), 0);
        if (!hidden) OrvPlatform_MinimizeWindow(other.handle, FALSE);
        EXPECT_TRUE(AllBlack(other.handle)) << hidden;
    }
}

// ---- monitors ----

TEST_F(DDOffscreen, MovingToTheRightMonitorReinitialisesPastTheModeWidth) {
    const RECT two[] = {{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}};
    ASSERT_TRUE(OrvPlatform_SetMonitors(two, 2));
    EnumerateDDrawDevices();
    Window window(1000, 100, 640, 360);
    Picture pic(640, 360, 640, 80, 60);
    DDOffscreenRender render;
    TraceCapture trace;
    ASSERT_EQ(render.Init(1, window.handle, 640, 360, nullptr), 0);
    ASSERT_EQ(Draw(render, pic), DD_OK);
    EXPECT_EQ(render.GetState().monitorX, 0);

    // Left edge at 1920: still the first device (its blit lands on nothing of this window).
    OrvPlatform_MoveWindow(window.handle, 1920, 100);
    Clear(window.handle);
    trace.Clear();
    EXPECT_EQ(Draw(render, pic), DD_OK);
    EXPECT_EQ(InitTraces(trace, 0), 0);
    EXPECT_TRUE(AllBlack(window.handle));

    // 1921: re-initialised on the right monitor's device, this picture dropped, the next drawn.
    OrvPlatform_MoveWindow(window.handle, 1921, 100);
    EXPECT_EQ(Draw(render, pic), 0);
    EXPECT_EQ(InitTraces(trace, 0), 1);
    EXPECT_EQ(render.GetState().monitorX, 1920);
    EXPECT_TRUE(AllBlack(window.handle));
    EXPECT_EQ(Draw(render, pic), DD_OK);
    ExpectShows(window.handle, pic, 0, 0, 640, 360, 2);
}

TEST_F(DDOffscreen, TopEdgeFiftyBelowTheScreenKeepsTheDeviceFiftyOneDoesNot) {
    const RECT stacked[] = {{0, 0, 1920, 1080}, {0, 1080, 1920, 2160}};
    ASSERT_TRUE(OrvPlatform_SetMonitors(stacked, 2));
    EnumerateDDrawDevices();
    Window window(100, 500, 320, 240);
    Picture pic(320, 240, 320, 40, 40);
    DDOffscreenRender render;
    TraceCapture trace;
    ASSERT_EQ(render.Init(1, window.handle, 320, 240, nullptr), 0);
    OrvPlatform_MoveWindow(window.handle, 100, 1130);
    trace.Clear();
    EXPECT_EQ(Draw(render, pic), DD_OK);
    EXPECT_EQ(InitTraces(trace, 0), 0);
    OrvPlatform_MoveWindow(window.handle, 100, 1131);
    EXPECT_EQ(Draw(render, pic), 0);
    EXPECT_EQ(InitTraces(trace, 0), 1);
    EXPECT_EQ(render.GetState().monitorY, 1080);
    EXPECT_EQ(Draw(render, pic), DD_OK);
    ExpectShows(window.handle, pic, 0, 0, 320, 240, 2);
}

// Without a table entry for its monitor the window keeps the primary's device and origin (0, 0):
// past the primary's width it is re-initialised at every picture and never drawn.
TEST_F(DDOffscreen, WindowOnAMonitorWithoutATableEntryIsNotDrawn) {
    const RECT two[] = {{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}};
    ASSERT_TRUE(OrvPlatform_SetMonitors(two, 2));
    Window window(2000, 100, 320, 240);
    Picture pic(320, 240, 320, 40, 40);
    DDOffscreenRender render;
    TraceCapture trace;
    ASSERT_EQ(render.Init(1, window.handle, 320, 240, nullptr), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Draw(render, pic), 0);
    EXPECT_EQ(InitTraces(trace, 0), 4);
    EXPECT_EQ(render.GetState().monitorX, 0);
    EXPECT_TRUE(AllBlack(window.handle));
}

// ---- source rectangles ----

struct SourceCase {
    const char* name;
    RECT source;
    RECT shown; // the picture part the window shows
};
void PrintTo(const SourceCase& c, std::ostream* os) {
    *os << c.name;
}
class DDOffscreenSource : public DDOffscreen, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(DDOffscreenSource, PartOfThePictureFillsTheWindow) {
    const SourceCase& c = GetParam();
    Window window(704, 576);
    Picture pic(352, 288, 352, 22, 24);
    DDOffscreenRender render;
    ASSERT_EQ(render.Init(1, window.handle, 352, 288, &RecordCall), 0);
    ASSERT_EQ(Draw(render, pic, &c.source), DD_OK);
    ExpectShows(window.handle, pic, c.shown.left, c.shown.top, c.shown.right, c.shown.bottom, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Rects, DDOffscreenSource,
    ::testing::Values(SourceCase{"bottom_right_quarter", {176, 144, 352, 288}, {176, 144, 352, 288}},
                      SourceCase{"right_zero_whole", {176, 144, 0, 288}, {0, 0, 352, 288}},
                      SourceCase{"bottom_zero_whole", {176, 144, 352, 0}, {0, 0, 352, 288}},
                      // Products that overflow 32 bits: clipped to the picture first.
                      SourceCase{"wild_clipped", {-2000000000, 0, 2000000000, 288}, {0, 0, 352, 288}},
                      SourceCase{"outside_whole", {400, 300, 500, 400}, {0, 0, 352, 288}}),
    [](const ::testing::TestParamInfo<SourceCase>& i) { return std::string(i.param.name); });

// ---- region frame ----

TEST_F(DDOffscreen, GreenRegionFrameWithoutACallbackNoneWithOne) {
    for (bool callback : {false, true}) {
        Window window(352, 288);
        Picture pic(352, 288, 352, 44, 48);
        DDOffscreenRender render;
        ASSERT_EQ(render.Init(1, window.handle, 352, 288, callback ? &RecordCall : nullptr), 0);
        RECT region{10, 20, 100, 80};
        render.RectangleRegion(&region);
        ASSERT_EQ(Draw(render, pic), DD_OK);
        EXPECT_EQ(PixelAt(window.handle, 10, 50) == 0x00FF00u, !callback) << callback;
        EXPECT_EQ(PixelAt(window.handle, 50, 80) == 0x00FF00u, !callback) << callback;
        ExpectShows(window.handle, pic, 0, 0, 352, 288, 2.5); // block interiors away from the frame
    }
}

// ---- no-play switch ----

TEST_F(DDOffscreen, NoPlayReleasesEverythingAndTheNextPictureRecreates) {
    Window window(352, 288);
    Picture pic(352, 288, 352, 44, 48);
    DDOffscreenRender render;
    ASSERT_EQ(render.Init(1, window.handle, 352, 288, &RecordCall), 0);
    SetNoPlay(1);
    EXPECT_EQ(Draw(render, pic), 0);
    EXPECT_EQ(Counts().objects, 0);
    EXPECT_EQ(Counts().surfaces, 0);
    EXPECT_TRUE(AllBlack(window.handle));
    SetNoPlay(0);
    EXPECT_EQ(Draw(render, pic), DD_OK);
    ExpectShows(window.handle, pic, 0, 0, 352, 288, 2);
}

// The switch's release ran without the renderer's lock while a client thread's window change was
// inside Init on the same objects: the DirectDraw object was freed under the call using it. The
// client thread is held inside a CreateSurface of that Init while the picture comes.
TEST_F(DDOffscreen, NoPlayRacingChangeWnd) {
    Window a(320, 240), b(320, 240);
    Picture pic(320, 240, 320, 40, 40);
    DDOffscreenRender render;
    ASSERT_EQ(render.Init(1, a.handle, 320, 240, &RecordCall), 0);
    struct Gate {
        std::atomic<bool> inside{false};
        std::atomic<bool> rendered{false};
    } gate;
    OrvPlatform_DDrawSetCallHook(
        [](const char* call, void* user) {
            auto* g = static_cast<Gate*>(user);
            if (std::strcmp(call, "CreateSurface") != 0 || g->inside.exchange(true)) return;
            // Waits for the picture, or long enough for it to have come had it not waited.
            for (int i = 0; i < 100 && !g->rendered.load(); ++i) std::this_thread::sleep_for(2ms);
        },
        &gate);
    SetNoPlay(1);
    std::thread client([&] { EXPECT_EQ(render.ChangeWnd(b.handle), 0); });
    while (!gate.inside.load()) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(Draw(render, pic), 0); // waits for the window change, then releases
    gate.rendered = true;
    client.join();
    OrvPlatform_DDrawSetCallHook(nullptr, nullptr);
    EXPECT_EQ(Counts().objects, 0);
    EXPECT_EQ(Counts().surfaces, 0);
    SetNoPlay(0);
    EXPECT_EQ(Draw(render, pic), DD_OK); // re-created on the new window
    ExpectShows(b.handle, pic, 0, 0, 320, 240, 2);
}

// ---- lost surfaces, display-mode change ----

TEST_F(DDOffscreen, LostSurfacesDropOnePictureAndAModeChangeRecreatesAll) {
    Window window(320, 240);
    Picture pic(320, 240, 320, 40, 40);
    DDOffscreenRender render;
    ASSERT_EQ(render.Init(1, window.handle, 320, 240, &RecordCall), 0);
    ASSERT_EQ(Draw(render, pic), DD_OK);
    Clear(window.handle);
    OrvPlatform_DDrawLoseSurfaces();
    EXPECT_EQ(Draw(render, pic), 0);
    EXPECT_TRUE(AllBlack(window.handle));
    EXPECT_EQ(Draw(render, pic), DD_OK);
    ExpectShows(window.handle, pic, 0, 0, 320, 240, 2);

    Clear(window.handle);
    ASSERT_TRUE(OrvPlatform_ChangeDisplayMode(0, 1280, 720));
    EXPECT_EQ(Draw(render, pic), 0); // re-created at the new mode, dropped
    EXPECT_EQ(render.GetState().modeWidth, 1280);
    EXPECT_TRUE(AllBlack(window.handle));
    EXPECT_EQ(Draw(render, pic), DD_OK);
    ExpectShows(window.handle, pic, 0, 0, 320, 240, 2);
}

// The re-creation of the RGB32 surface after a window move failed: the picture is still shown
// (without the callback) rather than a blank window, and a second attempt is made first.
TEST_F(DDOffscreen, RgbSurfaceThatCannotBeRecreatedStillShowsThePicture) {
    Window window(10, 10, 320, 240);
    Picture pic(320, 240, 320, 40, 40);
    DDOffscreenRender render;
    TraceCapture trace;
    g_calls = 0;
    ASSERT_EQ(render.Init(1, window.handle, 320, 240, &RecordCall), 0);
    ASSERT_EQ(Draw(render, pic), DD_OK);

    OrvPlatform_MoveWindow(window.handle, 20, 20);
    OrvPlatform_DDrawFailCall("CreateSurface", DDERR_OUTOFMEMORY, 0); // one failure: made again
    Clear(window.handle);
    EXPECT_EQ(Draw(render, pic), DD_OK);
    EXPECT_EQ(g_calls.load(), 2);
    EXPECT_TRUE(render.GetState().hasRgbSurface);

    OrvPlatform_MoveWindow(window.handle, 30, 30);
    OrvPlatform_DDrawFailCall("CreateSurface", DDERR_OUTOFMEMORY, 0);
    OrvPlatform_DDrawFailCall("CreateSurface", DDERR_OUTOFMEMORY, 0);
    Clear(window.handle);
    trace.Clear();
    EXPECT_EQ(Draw(render, pic), DD_OK);
    EXPECT_EQ(g_calls.load(), 2); // no surface to paint on
    EXPECT_TRUE(trace.Contains("CreateSurface Error"));
    ExpectShows(window.handle, pic, 0, 0, 320, 240, 2);
}

// ---- Init results ----

struct InitCase {
    const char* name;
    const char* call; // injected failure, or null for the missing capabilities
    int skip;
    bool callback;
    int32_t result;
};
void PrintTo(const InitCase& c, std::ostream* os) {
    *os << c.name;
}
class DDOffscreenInit : public DDOffscreen, public ::testing::WithParamInterface<InitCase> {};

TEST_P(DDOffscreenInit, ResultAndTraces) {
    const InitCase& c = GetParam();
    Window window(320, 240);
    if (c.call != nullptr)
        OrvPlatform_DDrawFailCall(c.call, DDERR_GENERIC, c.skip);
    else
        OrvPlatform_DDrawSetCaps(DDCAPS_BLT, DDFXCAPS_BLTSTRETCHXN, 0);
    TraceCapture trace;
    {
        DDOffscreenRender render;
        EXPECT_EQ(render.Init(1, window.handle, 320, 240, c.callback ? &RecordCall : nullptr), c.result);
        EXPECT_TRUE(trace.Contains("---- err " + std::to_string(c.result) + " \n"));
        EXPECT_EQ(InitTraces(trace, c.result), 1);
    }
    EXPECT_EQ(Counts().surfaces, 0); // what was made before the failure went with the renderer
}

INSTANTIATE_TEST_SUITE_P(
    Failures, DDOffscreenInit,
    ::testing::Values(InitCase{"ok", "Nothing", 0, true, 0},
                      InitCase{"create", "DirectDrawCreateEx", 0, false, -1},
                      InitCase{"cooperative", "SetCooperativeLevel", 0, false, -2},
                      InitCase{"primary", "CreateSurface", 0, false, -3},
                      InitCase{"yv12", "CreateSurface", 1, false, -4},
                      InitCase{"rgb32", "CreateSurface", 2, true, -4},
                      InitCase{"clipper", "CreateClipper", 0, false, -4},
                      InitCase{"clipper_window", "SetHWnd", 0, false, -4},
                      InitCase{"caps_missing", nullptr, 0, false, -5},
                      InitCase{"get_caps", "GetCaps", 0, false, -6}),
    [](const ::testing::TestParamInfo<InitCase>& i) { return std::string(i.param.name); });

// The first capability failure empties the table and refills it once; a second leaves it empty,
// after which Init opens the all-zero guid (the primary's device, origin (0, 0)).
TEST_F(DDOffscreen, CapabilityFailureRefillsTheTableOnceThenLeavesItEmpty) {
    const RECT two[] = {{0, 0, 1920, 1080}, {1920, 0, 3200, 1024}};
    ASSERT_TRUE(OrvPlatform_SetMonitors(two, 2));
    EnumerateDDrawDevices();
    int32_t count = 0;
    FindDDrawDevice(nullptr, nullptr, &count);
    ASSERT_EQ(count, 2);
    Window window(2000, 100, 320, 240);
    OrvPlatform_DDrawSetCaps(DDCAPS_BLT, 0, 0);
    {
        DDOffscreenRender render;
        EXPECT_EQ(render.Init(1, window.handle, 320, 240, nullptr), -5);
    }
    FindDDrawDevice(nullptr, nullptr, &count);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(g_bDDrawReenumerated, 1u);
    {
        DDOffscreenRender render;
        EXPECT_EQ(render.Init(1, window.handle, 320, 240, nullptr), -5);
    }
    FindDDrawDevice(nullptr, nullptr, &count);
    EXPECT_EQ(count, 0);
    OrvPlatform_DDrawReset();
    DDOffscreenRender render;
    EXPECT_EQ(render.Init(1, window.handle, 320, 240, nullptr), 0);
    EXPECT_EQ(render.GetState().modeWidth, 1920); // not the 1280-wide monitor's device
    EXPECT_EQ(render.GetState().monitorX, 0);
}

// ---- device table ----

TEST_F(DDOffscreen, ElevenMonitorsGiveTheFirstTenDevicesInOrder) {
    std::vector<RECT> rects;
    for (int i = 0; i < 11; ++i) rects.push_back(RECT{i * 800, 0, i * 800 + 800, 600});
    ASSERT_TRUE(OrvPlatform_SetMonitors(rects.data(), 11));
    EXPECT_EQ(EnumerateDDrawDevices(), 0);
    CAutoLock guard(&g_ddrawDeviceLock);
    ASSERT_EQ(g_ddrawDeviceTable.m_nCount, 10);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(g_ddrawDeviceTable.m_entries[i].monitor,
                  MonitorFromPoint(POINT{i * 800 + 5, 5}, MONITOR_DEFAULTTONULL))
            << i;
}

// A window's Init during a refill of the table waited for nothing: it found the table half
// filled and opened the wrong device. The refill now holds the table's lock throughout.
TEST_F(DDOffscreen, EnumerationRacingInit) {
    const RECT two[] = {{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}};
    ASSERT_TRUE(OrvPlatform_SetMonitors(two, 2));
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool reached = false;
    } gate;
    OrvPlatform_DDrawSetEnumerateHook(
        [](int index, void* user) {
            if (index != 1) return;
            auto* g = static_cast<Gate*>(user);
            {
                std::lock_guard<std::mutex> lock(g->m);
                g->reached = true;
            }
            g->cv.notify_all();
            std::this_thread::sleep_for(150ms); // the second device comes late
        },
        &gate);
    Window window(2000, 100, 320, 240);
    std::thread refill([] { OnDDrawCapabilityFailure(); });
    {
        std::unique_lock<std::mutex> lock(gate.m);
        gate.cv.wait(lock, [&] { return gate.reached; });
    }
    DDOffscreenRender render;
    EXPECT_EQ(render.Init(1, window.handle, 320, 240, nullptr), 0);
    refill.join();
    EXPECT_EQ(render.GetState().monitorX, 1920); // the right monitor's device
}

// ---- frame copy ----

TEST(SurfaceFormats, TableAndCopyI420ToYV12Layout) {
    EXPECT_EQ(SurfaceFormatTable[SURFACE_FORMAT_UYVY].format.dwFourCC, 0x59565955u);
    EXPECT_EQ(SurfaceFormatTable[SURFACE_FORMAT_YUY2].format.dwFourCC, 0x32595559u);
    EXPECT_EQ(SurfaceFormatTable[SURFACE_FORMAT_YV12].format.dwFourCC, 0x32315659u);
    EXPECT_EQ(SurfaceFormatTable[SURFACE_FORMAT_YV12].copy, &CopyI420ToYV12);
    EXPECT_EQ(SurfaceFormatTable[SURFACE_FORMAT_UYVY].copy, &SkipFrameCopy);
    EXPECT_EQ(SurfaceFormatTable[3].copy, nullptr);
    const DDPIXELFORMAT& rgb = SurfaceFormatTable[SURFACE_FORMAT_RGB32].format;
    EXPECT_EQ(rgb.dwFlags, 0x40u);
    EXPECT_EQ(rgb.dwRGBBitCount, 32u);
    EXPECT_EQ(rgb.dwRBitMask, 0xFF0000u);
    EXPECT_EQ(rgb.dwGBitMask, 0xFF00u);
    EXPECT_EQ(rgb.dwBBitMask, 0xFFu);

    Picture pic(352, 288, 352, 16, 16);
    for (uint32_t pitch : {384u, 320u}) {
        SCOPED_TRACE(pitch);
        const size_t bytes = size_t(pitch) * 288 * 3 / 2;
        std::vector<uint8_t> surface(bytes + 64, 0xEE); // 64 guard bytes
        CopyI420ToYV12(pic.y.data(), pic.u.data(), pic.v.data(), surface.data(), pitch, 352, 288);
        const size_t row = std::min<size_t>(352, pitch), crow = row / 2;
        for (int r : {0, 1, 287}) {
            EXPECT_EQ(std::memcmp(&surface[size_t(r) * pitch], &pic.y[size_t(r) * 352], row), 0) << r;
            if (pitch > 352) {
                EXPECT_EQ(surface[size_t(r) * pitch + 352], 0xEE);
            }
        }
        const size_t vAt = size_t(pitch) * 288, uAt = size_t(pitch) * 288 * 5 / 4;
        if (pitch == 384) {
            EXPECT_EQ(vAt, 110592u);
            EXPECT_EQ(uAt, 138240u);
        }
        for (int r : {0, 1, 143}) {
            EXPECT_EQ(std::memcmp(&surface[vAt + size_t(r) * (pitch / 2)], &pic.v[size_t(r) * 176], crow), 0) << r;
            EXPECT_EQ(std::memcmp(&surface[uAt + size_t(r) * (pitch / 2)], &pic.u[size_t(r) * 176], crow), 0) << r;
        }
        for (size_t i = bytes; i < surface.size(); ++i) ASSERT_EQ(surface[i], 0xEE) << "written past the surface";
    }
}

} // namespace
