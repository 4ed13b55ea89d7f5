// The display, region, colour, render-mode and overlay exports: what they store and give back,
// their checks without objects, and the no-play switch on an H.265 window.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "PlaybackTestUtil.h"
#include "guarded_buffer.h"
#include "engine/PlayGraph.h"

using namespace playtest;

namespace {

struct DisplayExports : PlaybackTest {
    // NOPlay takes no port, so its setting would carry over into later tests. Switching it off
    // here, before the base teardown, also covers a test that returns early.
    void TearDown() override {
        ORVANE_NOPlay(0);
        PlaybackTest::TearDown();
    }
};

// The port's overlays drawn once over a black window; its pixels.
std::vector<uint32_t> DrawPortOverlays(int32_t port, HWND window) {
    HDC dc = GetDC(window);
    RECT r{0, 0, 200, 120};
    FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    g_portManager.m_pDisplay[port].load()->DrawOverlays(dc, 200, 120);
    ReleaseDC(window, dc);
    std::vector<uint32_t> pixels(200 * 120);
    OrvPlatform_ReadClientPixels(window, pixels.data(), pixels.size());
    return pixels;
}

// Atomic because the draw callback counts on the play thread while the test thread polls the
// value.
std::atomic<int> g_draws{0};
void CountDraw(int32_t, ORVANE_HDC, void*) {
    g_draws.fetch_add(1);
}

} // namespace

TEST_F(DisplayExports, SettersAndGetters) {
    const int32_t port = 21;
    EXPECT_EQ(ORVANE_SetPicQuality(port, 9), 1);
    uint32_t q = 0;
    EXPECT_EQ(ORVANE_GetPictureQuality(port, &q), 1);
    EXPECT_EQ(q, 9u);
    // Port 160 is the port number that the exports refuse, here and further down.
    EXPECT_EQ(ORVANE_SetPicQuality(160, 9), 0);
    EXPECT_EQ(ORVANE_GetPictureQuality(160, &q), 0);
    EXPECT_EQ(ORVANE_GetPictureQuality(port, nullptr), 0);

    // No player yet: error 2.
    EXPECT_EQ(ORVANE_GetDisplayType(port), 0u);
    EXPECT_EQ(ORVANE_GetLastError(port), 2u);
    uint32_t w = 5, h = 6;
    EXPECT_EQ(ORVANE_GetPictureSize(port, &w, &h), 0);

    EXPECT_EQ(ORVANE_SetDisplayType(port, 2), 1); // makes the port's objects
    EXPECT_EQ(ORVANE_GetDisplayType(port), 2u);
    // A refused type must leave the stored one alone: 3 fails and the getter still gives 2.
    EXPECT_EQ(ORVANE_SetDisplayType(port, 3), 0);
    EXPECT_EQ(ORVANE_GetDisplayType(port), 2u);
    EXPECT_EQ(ORVANE_SetOverlayMode(port, 1, 0x123456), 1);
    EXPECT_EQ(ORVANE_GetOverlayMode(port), 1u);
    EXPECT_EQ(ORVANE_GetColorKey(port), 0x123456u);
    EXPECT_EQ(ORVANE_GetPictureSize(port, &w, nullptr), 0);
    // No result is checked for this call or the next; they only have to return on a port that has
    // objects but no picture.
    ORVANE_GetVideoParameter(port, &w, &h);
    ORVANE_SetAdaptation(port, 1);
    EXPECT_EQ(ORVANE_RefreshPlayEx(port, 3), 1);
    const ORVANE_RECT r{1, 2, 30, 40};
    ORVANE_RectangleRegion(port, &r);
    ORVANE_RectangleRegion(160, &r);
    // Region 16 is refused after the objects exist; colours need a picture decoder (none yet).
    EXPECT_EQ(ORVANE_SetDisplayRegion(port, 16, &r, nullptr, 1), 0);
    EXPECT_EQ(ORVANE_SetColor(port, 16, 64, 64, 64, 64), 0);
    EXPECT_EQ(ORVANE_SetColor(port, 5, 64, 64, 64, 64), 0);
    // These stay uninitialised because the read below is expected to fail, and nothing uses them
    // afterwards.
    uint32_t b, c, s, hue;
    EXPECT_EQ(ORVANE_GetColor(port, 5, &b, &c, &s, &hue), 0);
    EXPECT_EQ(ORVANE_SetColor(160, 5, 64, 64, 64, 64), 0);

    EXPECT_EQ(ORVANE_InitDDrawDevice(), 1);
    EXPECT_EQ(ORVANE_GetDDrawDeviceTotalNums(), 0u);
    EXPECT_EQ(ORVANE_ReleaseDDrawDevice(), 1);
    // Both switch positions are expected to return 0, so 0 is no refusal here, unlike in the
    // setters above.
    EXPECT_EQ(ORVANE_NOPlay(1), 0);
    EXPECT_EQ(ORVANE_NOPlay(0), 0);
    EXPECT_EQ(ORVANE_GetOverlayMode(160), 0u);
}

TEST_F(DisplayExports, RenderModeIsPerPort) {
    // Nothing is opened on these ports: setting the mode must itself create the player that is
    // dereferenced below, hence ASSERT rather than EXPECT.
    ASSERT_EQ(ORVANE_SetRenderMode(22, 2), 1);
    ASSERT_EQ(ORVANE_SetRenderMode(23, 0), 1);
    CPlayGraph* a = g_portManager.m_pPlayer[22].load()->GetGraph();
    CPlayGraph* b = g_portManager.m_pPlayer[23].load()->GetGraph();
    // With one shared graph the second call's 0 would replace the first call's 2.
    ASSERT_NE(a, b);
    EXPECT_EQ(a->GetRenderMode(), 2u);
    EXPECT_EQ(b->GetRenderMode(), 0u);
    EXPECT_EQ(ORVANE_SetRenderMode(160, 2), 0);
}

TEST_F(DisplayExports, OverlayExportsWithoutObjectsStoreNoError) {
    const int32_t port = 158;
    // The port table is global to the process, and the zeros expected below hold only while the
    // port has no display objects.
    if (g_portManager.m_pDisplay[port] != nullptr) GTEST_SKIP() << "port 158 has objects from another test";
    OsdTextInput in{};
    EXPECT_EQ(ORVANE_SetOsdTex(port, &in), 0u);
    EXPECT_EQ(ORVANE_DeleteOsdTex(port, 1), 0);
    EXPECT_EQ(ORVANE_SetDrawText(port, 1, "x", 1, 0, 1), 0);
    EXPECT_EQ(ORVANE_SetMontion(port, 1, 4, 4, nullptr, 0), 0);
    ORVANE_SetDrawTextEnable(port, 1);
    ORVANE_GetMontion(port, nullptr, 0);
    ORVANE_SetAnalysiLine(port, 1, 0, 0, nullptr, 0, nullptr, 0);
    ORVANE_SetPEARule(port, 1, nullptr, 0, nullptr, 0, nullptr, 0);
    ORVANE_SetHum(port, 1, nullptr, 0);
    ORVANE_SetImage(port, 1, "x.bmp");
    ORVANE_SetDirectionLine(port, 1, 1, nullptr, 0);
    ORVANE_SetPoint(port, 1, nullptr, 0);
    ORVANE_SetROI(port, 1, nullptr, 0);
    // None of the calls above may record an error, whereas GetDisplayType on a port without a
    // player stores 2.
    EXPECT_EQ(ORVANE_GetLastError(port), 0u);
    EXPECT_EQ(ORVANE_SetOsdTex(160, &in), 0u);
    EXPECT_EQ(ORVANE_SetMontion(-1, 1, 4, 4, nullptr, 0), 0);
}

TEST_F(DisplayExports, OverlayExportsReachTheDisplayManager) {
    const int32_t port = 24;
    ASSERT_EQ(ORVANE_SetDisplayType(port, 1), 1);
    OsdTextInput in{};
    const uint32_t first = ORVANE_SetOsdTex(port, &in);
    EXPECT_GT(first, 0u);
    EXPECT_EQ(ORVANE_SetOsdTex(port, &in), first + 1);
    EXPECT_EQ(ORVANE_DeleteOsdTex(port, first), 1);
    std::vector<uint32_t> grid(36 * 36, 0), out(36 * 36, 7);
    grid[40] = 1;
    EXPECT_EQ(ORVANE_SetMontion(port, 1, 16, 16, grid.data(), 0), 1);
    ORVANE_GetMontion(port, out.data(), 5184);
    EXPECT_EQ(out, grid);
    EXPECT_EQ(ORVANE_SetDrawText(port, 1, "text", 4, 0xFFFFFFFFu, 0), 1);
    // After Stop the port has no player: the draw texts are refused, the rest still works.
    ASSERT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_SetDrawText(port, 1, "text", 4, 1, 0), 0);
    EXPECT_EQ(ORVANE_SetMontion(port, 0, 16, 16, grid.data(), 5184), 1);
}

// Client buffers of exactly the length passed, ending at a protected page: a non-zero length
// bounds what is read (the rest of a fixed record is zero), 0 keeps the full read of the record
// and the read of a text to its terminator.
TEST_F(DisplayExports, OverlayExportsReadNoFurtherThanTheClientLength) {
    const int32_t port = 84;
    ASSERT_EQ(ORVANE_SetDisplayType(port, 1), 1);
    HWND window = Window(200, 120);

    // Draw text: "hello" without a terminator in a buffer of 5 draws as "hello" does.
    ASSERT_EQ(ORVANE_SetDrawText(port, 1, "hello", 0, 2, 1), 1);
    const std::vector<uint32_t> expected = DrawPortOverlays(port, window);
    ASSERT_EQ(ORVANE_SetDrawText(port, 1, nullptr, 0, 0xFFFFFFFFu, 1), 1);
    orvfix::GuardedBuffer text(5, "hello");
    ASSERT_TRUE(text);
    ASSERT_EQ(ORVANE_SetDrawText(port, 1, reinterpret_cast<const char*>(text.data()), 5, 2, 1), 1);
    EXPECT_EQ(DrawPortOverlays(port, window), expected);
    ASSERT_EQ(ORVANE_SetDrawText(port, 1, nullptr, 0, 0xFFFFFFFFu, 1), 1);
    // A length beyond a shorter text stops at its terminator.
    orvfix::GuardedBuffer terminated(6, "hello");
    ASSERT_EQ(ORVANE_SetDrawText(port, 1, reinterpret_cast<const char*>(terminated.data()), 200, 2, 1), 1);
    EXPECT_EQ(DrawPortOverlays(port, window), expected);
    ORVANE_SetDrawTextEnable(port, 0);

    // Motion grid: two cells given, the other cells of the record are zero.
    std::vector<uint32_t> full(36 * 36, 9), out(36 * 36, 7);
    ASSERT_EQ(ORVANE_SetMontion(port, 0, 16, 16, full.data(), 0), 1);
    const uint32_t two[2] = {1, 2};
    orvfix::GuardedBuffer cells(sizeof(two), two);
    ASSERT_EQ(ORVANE_SetMontion(port, 0, 16, 16, cells.data(), sizeof(two)), 1);
    ORVANE_GetMontion(port, out.data(), 5184);
    std::vector<uint32_t> want(36 * 36, 0);
    want[0] = 1;
    want[1] = 2;
    EXPECT_EQ(out, want);
    // Length 0 and a length of the whole record both read all 5184 bytes.
    for (uint32_t length : {0u, 5184u}) {
        orvfix::GuardedBuffer whole(full.size() * 4, full.data());
        ASSERT_EQ(ORVANE_SetMontion(port, 0, 16, 16, whole.data(), length), 1);
        ORVANE_GetMontion(port, out.data(), 5184);
        EXPECT_EQ(out, full) << length;
    }

    // Analysis rules: a 12-byte buffer of zeros leaves no rule of an earlier full record drawn.
    std::vector<uint8_t> rules(740, 0);
    AnalysisRule rule{};
    rule.present = 1;
    rule.enabled = 1;
    rule.pointCount = 3;
    rule.points[0] = ORVANE_PACK_POINT(1000, 1000);
    rule.points[1] = ORVANE_PACK_POINT(7000, 1000);
    rule.points[2] = ORVANE_PACK_POINT(1000, 7000);
    std::memcpy(rules.data() + 180, &rule, sizeof(rule));
    orvfix::GuardedBuffer wholeRules(rules.size(), rules.data());
    ORVANE_SetAnalysiLine(port, 1, 0, 0, wholeRules.data(), 0, nullptr, 0);
    const std::vector<uint32_t> drawn = DrawPortOverlays(port, window);
    const std::vector<uint32_t> blank(drawn.size(), 0);
    auto lit = [](const std::vector<uint32_t>& px) {
        size_t n = 0;
        for (uint32_t p : px)
            n += (p & 0xFFFFFF) != 0;
        return n;
    };
    ASSERT_GT(lit(drawn), 0u) << "the full record's rule is drawn";
    const uint8_t zeros[12] = {};
    orvfix::GuardedBuffer head(sizeof(zeros), zeros);
    ORVANE_SetAnalysiLine(port, 1, 0, 0, head.data(), sizeof(zeros), nullptr, 0);
    EXPECT_EQ(lit(DrawPortOverlays(port, window)), 0u);
    ORVANE_SetAnalysiLine(port, 0, 0, 0, nullptr, 0, nullptr, 0);
}

// ORVANE_NOPlay(1) stops the drawing of an H.265 window (the decoder drops its renderers) and
// ORVANE_NOPlay(0) starts it again: the window's renderer is made anew at the next picture.
TEST_F(DisplayExports, NoPlayStopsAndRestartsAnH265Window) {
    const std::string path = WriteRecording(dir, "h265_352x288_25.h265", Format::Qmav);
    if (path.empty()) GTEST_SKIP() << "no media";
    const int32_t port = 25;
    HWND window = Window();
    ASSERT_EQ(ORVANE_OpenFile(port, path.c_str()), 1);
    ASSERT_EQ(ORVANE_SetRenderMode(port, 2), 1);
    g_draws = 0;
    ASSERT_EQ(ORVANE_RigisterDrawFun(port, &CountDraw, nullptr), 1);
    ASSERT_EQ(ORVANE_Play(port, window), 1);
    ASSERT_EQ(ORVANE_Slow(port), 1); // half speed: six seconds of pictures
    ASSERT_TRUE(WaitFor([] { return g_draws.load() >= 3; }));
    ORVANE_NOPlay(1);
    // Lets a picture already under way finish before the count is taken.
    std::this_thread::sleep_for(300ms);
    const int stopped = g_draws.load();
    // At 25 pictures a second and half speed a picture is due every 80 ms, so about five draws
    // would fall into this wait if drawing went on.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(g_draws.load(), stopped);
    ORVANE_NOPlay(0);
    // Asks for at least three new draws: with 10 at the stop, the count must reach 13.
    EXPECT_TRUE(WaitFor([&] { return g_draws.load() > stopped + 2; }, 5000ms));
    ORVANE_Stop(port);
    ORVANE_RigisterDrawFun(port, nullptr, nullptr);
    ORVANE_CloseFile(port);
}
