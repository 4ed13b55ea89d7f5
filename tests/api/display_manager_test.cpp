// The display manager without sound: counters, picture callbacks by decode-callback mode, regions,
// display type, the halving of a picture and the draw hook.
#include <gtest/gtest.h>

#include <vector>

#include "ApiTestUtil.h"
#include "api/CallBackManager.h"
#include "api/PortManager.h"
#include "video/DisplayManager.h"

namespace {

// The callbacks below report through these file-wide counters because they receive no test object.
// They are plain ints without a lock, so the tests that read them deliver pictures and draw calls
// from the test thread alone, and set the counters they check back to 0 first.
int g_displays = 0, g_decodes = 0, g_draws = 0;
ORVANE_HDC g_drawDc = nullptr;
void CountDisplay(int32_t, const uint8_t*, int32_t, int32_t, int32_t, uint32_t, uint32_t, void*) {
    g_displays++;
}
void CountDecode(int32_t, const uint8_t*, uint32_t, const DecodeFrameInfo*, uint32_t) {
    g_decodes++;
}
void CountDraw(int32_t, ORVANE_HDC dc, void* user) {
    // The address of g_draws serves as the user value at registration, so this proves the pointer
    // comes back unchanged.
    EXPECT_EQ(user, &g_draws);
    g_drawDc = dc;
    g_draws++;
}

} // namespace

TEST(DisplayManager, PlayedFramesStartAtNoneAndQueriesTurnItIntoZeroThirtyTimes) {
    CDisplayManager dm(150);
    EXPECT_EQ(dm.GetPlayedFrames(), 0u);
    // A frame without planes still advances the played count, but not the rendered count.
    EXPECT_EQ(dm.OnVideoFrame(150, nullptr, nullptr, nullptr, 0, 0, 1), 0);
    EXPECT_EQ(dm.GetPlayedFrames(), 1u);
    EXPECT_EQ(dm.GetRenderedFrames(), 0u);
    EXPECT_EQ(dm.OnVideoFrame(151, nullptr, nullptr, nullptr, 0, 0, 1), 1); // another port
    // The query before the first frame used one of the thirty conversions and these 29 use the
    // rest, so the next query after a Reset shows DISPLAY_PLAYED_NONE itself. Reset brings the
    // none value back but does not renew the allowance.
    for (int i = 0; i < 29; ++i) {
        dm.Reset();
        EXPECT_EQ(dm.GetPlayedFrames(), 0u);
    }
    dm.Reset();
    EXPECT_EQ(dm.GetPlayedFrames(), DISPLAY_PLAYED_NONE);
}

// The first frame counts 1 whether or not the counter was read before (no wrap from the initial
// value), with and without a picture.
TEST(DisplayManager, FirstFrameCountsOneEitherWay) {
    std::vector<uint8_t> pic(352 * 288 * 3 / 2, 0x10);
    for (bool readFirst : {false, true}) {
        for (bool picture : {false, true}) {
            SCOPED_TRACE(testing::Message() << "read first " << readFirst << ", picture " << picture);
            CDisplayManager dm(150);
            if (readFirst) {
                EXPECT_EQ(dm.GetPlayedFrames(), 0u);
            }
            // All three planes may start at the same address: the luma plane reads 352 * 288 =
            // 101376 bytes, the chroma planes a quarter of that, and the buffer holds 152064.
            const uint8_t* y = picture ? pic.data() : nullptr;
            dm.OnVideoFrame(150, y, y, y, 352, 288, 1);
            EXPECT_EQ(dm.GetPlayedFrames(), 1u);
            dm.OnVideoFrame(150, y, y, y, 352, 288, 1);
            EXPECT_EQ(dm.GetPlayedFrames(), 2u);
        }
    }
}

TEST(DisplayManager, PicturesGoToTheCallbacksByDecodeMode) {
    const int32_t port = 151;
    ASSERT_EQ(ORVANE_SetDisplayCallBack(port, &CountDisplay, nullptr), 1);
    ASSERT_EQ(ORVANE_SetDecCallBack(port, &CountDecode), 1);
    CDisplayManager dm(port);
    std::vector<uint8_t> pic(352 * 288 * 3 / 2, 0x10);
    struct Case {
        uint32_t mode;
        bool init;
        int displays, decodes, result;
    } cases[] = {{3, false, 1, 1, 0}, {1, true, 1, 1, 0}, {2, true, 1, 0, 0}, {2, false, 1, 0, 1}};
    // One manager serves all cases, so their order matters: the last one repeats mode 2 after a
    // Reset, and the answer changes from 0 to 1 although the display callback still runs. Mode 3
    // answers 0 without any Init.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        g_displays = g_decodes = 0;
        dm.SetDecCallBackMode(c.mode);
        if (c.init)
            dm.Init(reinterpret_cast<HWND>(&pic));
        else
            dm.Reset();
        // The planes lie one after another: U starts at byte 101376 and V at 126720, which is 5/4
        // of the luma size.
        EXPECT_EQ(dm.OnVideoFrame(port, pic.data(), pic.data() + 352 * 288, pic.data() + 352 * 288 * 5 / 4,
                                  352, 288, 1),
                  c.result);
        EXPECT_EQ(g_displays, c.displays);
        EXPECT_EQ(g_decodes, c.decodes);
    }
    // The frame of the last case is counted as rendered even though OnVideoFrame answered 1 for
    // it.
    EXPECT_EQ(dm.GetRenderedFrames(), 1u); // counted since the last Reset
    // Callbacks are registered by port and not on the local manager, so they are cleared here to
    // keep later users of the port from reaching them.
    ORVANE_SetDisplayCallBack(port, nullptr, nullptr);
    ORVANE_SetDecCallBack(port, nullptr);
}

TEST(DisplayManager, RegionsAndDisplayTypeAreCheckedAgainstThePicture) {
    // No picture size is set, so the checks run against the initial 352 x 288: a right edge of 352
    // passes and 353 is refused.
    CDisplayManager dm(152);
    struct Case {
        int32_t region;
        RECT rect;
        uint32_t enable;
        int32_t result;
    } cases[] = {
        {1, {0, 0, 352, 288}, 1, 1},   {2, {0, 0, 353, 288}, 1, 0}, {3, {10, 10, 10, 20}, 1, 0},
        {4, {-1, 0, 20, 20}, 1, 0},    {16, {0, 0, 10, 10}, 1, 0},  {-1, {0, 0, 10, 10}, 1, 0},
        {0, {5, 5, 9999, 9999}, 1, 1}, // the main display takes its rectangle untested
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.region);
        EXPECT_EQ(dm.SetDisplayRegion(c.region, nullptr, &c.rect, c.enable), c.result);
    }
    EXPECT_EQ(dm.GetRegion(1).m_nId, 1);
    // A refused region leaves its slot unused, which an id of -1 marks; disabling region 5 below
    // gives the same state.
    EXPECT_EQ(dm.GetRegion(2).m_nId, -1);
    EXPECT_EQ(dm.GetDisplayRect().right, 9999);
    EXPECT_EQ(dm.SetDisplayRegion(5, nullptr, nullptr, 1), 1); // no rectangle: the whole picture
    EXPECT_EQ(dm.GetRegion(5).m_rcSrc.right, 352);
    EXPECT_EQ(dm.SetDisplayRegion(5, nullptr, nullptr, 0), 1);
    EXPECT_EQ(dm.GetRegion(5).m_nId, -1);

    EXPECT_EQ(dm.SetDisplayType(2), 1);
    EXPECT_EQ(dm.SetDisplayType(3), 0);
    EXPECT_EQ(dm.GetDisplayType(), 2u);
    EXPECT_EQ(dm.SetOverlayMode(1, 0x123), 1);
    // Switching the overlay off leaves the colour key alone: 0x456 is ignored and 0x123 stays.
    EXPECT_EQ(dm.SetOverlayMode(0, 0x456), 1);
    EXPECT_EQ(dm.GetOverlayMode(), 0u);
    EXPECT_EQ(dm.GetColorKey(), 0x123u);
}

TEST(DisplayManager, HalveKeepsEverySecondPixelOfEverySecondRow) {
    const int w = 8, h = 4;
    std::vector<uint8_t> pic(w * h * 3 / 2);
    // Each byte holds its own index, so a result names the source pixel: Y covers 0..31, U 32..39
    // and V 40..47.
    for (size_t i = 0; i < pic.size(); ++i)
        pic[i] = static_cast<uint8_t>(i);
    uint8_t* y = pic.data();
    uint8_t* u = y + w * h;
    uint8_t* v = u + w * h / 4;
    CDisplayManager::HalveI420(y, u, v, w, h);
    // Row 0 gives 0, 2, 4, 6 and row 2, starting at 16, gives 16, 18, 20, 22. Each plane is halved
    // in place, so U and V are still read at their old starts.
    EXPECT_EQ(std::vector<uint8_t>(y, y + 8), (std::vector<uint8_t>{0, 2, 4, 6, 16, 18, 20, 22}));
    EXPECT_EQ(u[0], 32);
    EXPECT_EQ(u[1], 34);
    EXPECT_EQ(v[0], 40);
    EXPECT_EQ(v[1], 42);
}

TEST(DisplayManager, DrawHookCallsTheClientsDrawCallback) {
    const int32_t port = 153;
    g_draws = 0;
    CDisplayManager::DrawHook(port, nullptr, 1, 1, 1, 1); // no registry yet: nothing
    ASSERT_EQ(ORVANE_RigisterDrawFun(port, &CountDraw, &g_draws), 1);
    // The handle is only passed through and compared, so any distinct non-null address will do.
    HDC dc = reinterpret_cast<HDC>(&g_draws);
    CDisplayManager::DrawHook(port, dc, 352, 288, 352, 288);
    EXPECT_EQ(g_draws, 1);
    EXPECT_EQ(g_drawDc, dc);
    // Registering a null function switches the hook off, so the second call leaves the count at 1.
    ORVANE_RigisterDrawFun(port, nullptr, nullptr);
    CDisplayManager::DrawHook(port, dc, 352, 288, 352, 288);
    EXPECT_EQ(g_draws, 1);
}

// The quarter-size picture of display type 2 is made on the play thread and on client threads
// (refreshes) at once, pictures of different sizes: the larger one replaces the buffer while the
// other is copied into it. One lock keeps them apart (ThreadSanitizer and AddressSanitizer runs
// found the copy into a freed buffer without it).
TEST(DisplayManager, QuarterPicturesOfTwoThreadsShareTheWorkBufferSafely) {
    CDisplayManager dm(153);
    HWND window = OrvPlatform_CreateWindow(0, 0, 64, 64, TRUE);
    ASSERT_EQ(dm.Init(window), 0);
    ASSERT_EQ(dm.SetDisplayType(2), 1);
    dm.SetPictureSize(1920, 1080);
    // The pictures differ widely in size, 152064 against 3110400 bytes, so the shared buffer has
    // to grow while the other thread may be using it.
    const std::vector<uint8_t> small(352 * 288 * 3 / 2, 0x10), large(1920 * 1080 * 3 / 2, 0x80);
    constexpr int kRounds = 200;
    // Each thread counts failures in its own variable, so the counters need no lock; the client's
    // is read only after join.
    auto feed = [&](const std::vector<uint8_t>& pic, int w, int h, int* failures) {
        for (int i = 0; i < kRounds; ++i) {
            const uint8_t* y = pic.data();
            if (dm.OnVideoFrame(153, y, y + w * h, y + w * h * 5 / 4, w, h, 1) != 0) ++*failures;
        }
    };
    int smallFailures = 0, largeFailures = 0;
    std::thread client([&] { feed(small, 352, 288, &smallFailures); });
    feed(large, 1920, 1080, &largeFailures);
    client.join();
    EXPECT_EQ(smallFailures, 0);
    EXPECT_EQ(largeFailures, 0);
    // Both threads feed 200 frames, so each counter must reach exactly 400; a lost update would
    // leave it lower.
    EXPECT_EQ(dm.GetRenderedFrames(), 2u * kRounds);
    EXPECT_EQ(dm.GetPlayedFrames(), 2u * kRounds);
    OrvPlatform_DestroyWindow(window);
}
