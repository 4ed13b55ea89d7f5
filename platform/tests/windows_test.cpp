/*
 * Drives windows and monitors through the OrvPlatform calls and reads the outcome back through the
 * Windows calls, so the two views of one state must agree. Pixels follow a fixed path: lock the
 * surface, draw, unlock, then read the client area. A locked surface holds off a resize and
 * outlives the destruction of its window. Tests destroy the windows they create, while the monitor
 * layout is shared by the process and is put back by a fixture. Where an error code matters, it is
 * read straight after the call that failed.
 */
#include "orvane_platform.h"
#include "windows.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

TEST(Windows, RectanglesStateAndResize) {
    HWND w = OrvPlatform_CreateWindow(100, 50, 320, 240, TRUE);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(IsWindow(w));
    EXPECT_TRUE(IsWindowVisible(w));
    EXPECT_FALSE(IsIconic(w));
    RECT r;
    ASSERT_TRUE(GetClientRect(w, &r));
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.top, 0);
    EXPECT_EQ(r.right, 320);
    EXPECT_EQ(r.bottom, 240);
    // The window has no frame: its rectangle is the client size moved to its position, 100 + 320 =
    // 420 and 50 + 240 = 290.
    ASSERT_TRUE(GetWindowRect(w, &r));
    EXPECT_EQ(r.left, 100);
    EXPECT_EQ(r.top, 50);
    EXPECT_EQ(r.right, 420);
    EXPECT_EQ(r.bottom, 290);
    POINT p{10, 20};
    ASSERT_TRUE(ClientToScreen(w, &p));
    EXPECT_EQ(p.x, 110);
    EXPECT_EQ(p.y, 70);

    ASSERT_TRUE(OrvPlatform_MoveWindow(w, -10, 5));
    ASSERT_TRUE(GetWindowRect(w, &r));
    // A move keeps the size: -10 + 320 = 310.
    EXPECT_EQ(r.left, -10);
    EXPECT_EQ(r.right, 310);
    ASSERT_TRUE(OrvPlatform_ShowWindow(w, FALSE));
    EXPECT_FALSE(IsWindowVisible(w));
    ASSERT_TRUE(OrvPlatform_ShowWindow(w, TRUE));

    // Minimised: an empty client area, the window parked off screen; restored as it was.
    ASSERT_TRUE(OrvPlatform_MinimizeWindow(w, TRUE));
    EXPECT_TRUE(IsIconic(w));
    // Minimised and visible are separate states, so a minimised window still counts as visible.
    EXPECT_TRUE(IsWindowVisible(w));
    ASSERT_TRUE(GetClientRect(w, &r));
    EXPECT_EQ(r.right, 0);
    EXPECT_EQ(r.bottom, 0);
    ASSERT_TRUE(GetWindowRect(w, &r));
    EXPECT_EQ(r.left, -32000);
    ASSERT_TRUE(OrvPlatform_MinimizeWindow(w, FALSE));
    ASSERT_TRUE(GetClientRect(w, &r));
    EXPECT_EQ(r.right, 320);

    // Drawing through the surface; a resize reallocates and clears it.
    int width = 0, height = 0, stride = 0;
    uint32_t* px = OrvPlatform_LockSurface(w, &width, &height, &stride);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 240);
    EXPECT_EQ(stride, 320);
    EXPECT_EQ(OrvPlatform_LockSurface(w, nullptr, nullptr, nullptr), nullptr); // no second lock on this thread
    // Both calls are refused at once. Waiting for the lock would block for good, as this same
    // thread holds it.
    EXPECT_FALSE(OrvPlatform_ResizeWindow(w, 10, 10));                          // nor a resize under it
    px[0] = 0x00FF0000u;
    // The stride counts pixels, not bytes, so index 321 is row 1, column 1.
    px[321] = 0x0000FF00u;
    ASSERT_TRUE(OrvPlatform_UnlockSurface(w));
    EXPECT_FALSE(OrvPlatform_UnlockSurface(w));
    std::vector<uint32_t> pixels(320 * 240);
    // The size goes in as a count of pixels and the result comes back in bytes. A buffer that is
    // too small yields 0, not a partial copy.
    EXPECT_EQ(OrvPlatform_ReadClientPixels(w, pixels.data(), pixels.size()), 320u * 240u * 4u);
    EXPECT_EQ(pixels[0], 0x00FF0000u);
    EXPECT_EQ(pixels[321], 0x0000FF00u);
    EXPECT_EQ(OrvPlatform_ReadClientPixels(w, pixels.data(), 100), 0u); // buffer too small
    ASSERT_TRUE(OrvPlatform_ResizeWindow(w, 64, 32));
    ASSERT_TRUE(GetClientRect(w, &r));
    EXPECT_EQ(r.right, 64);
    EXPECT_EQ(r.bottom, 32);
    // Filled with a non-zero value first, so the zeros checked below must have come from the new
    // surface.
    pixels.assign(64 * 32, 0xDEADBEEFu);
    EXPECT_EQ(OrvPlatform_ReadClientPixels(w, pixels.data(), pixels.size()), 64u * 32u * 4u);
    for (uint32_t v : pixels) ASSERT_EQ(v, 0u);
    EXPECT_FALSE(OrvPlatform_ResizeWindow(w, -1, 10));
    EXPECT_TRUE(OrvPlatform_DestroyWindow(w));
    EXPECT_EQ(OrvPlatform_CreateWindow(0, 0, -5, 10, TRUE), nullptr);
}

TEST(Windows, StaleAndForeignHandlesFailCleanly) {
    HWND w = OrvPlatform_CreateWindow(0, 0, 8, 8, FALSE);
    ASSERT_TRUE(OrvPlatform_DestroyWindow(w));
    int local = 0;
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // A destroyed window, null, an address that is no handle, a live handle of another kind, and
    // -1, the value of INVALID_HANDLE_VALUE.
    HWND bad[] = {w, nullptr, reinterpret_cast<HWND>(&local), reinterpret_cast<HWND>(event), reinterpret_cast<HWND>(intptr_t(-1))};
    for (HWND b : bad) {
        // Known values, so that the check of the left edge below shows a failed call leaves the
        // rectangle as it was.
        RECT r{1, 2, 3, 4};
        EXPECT_FALSE(IsWindow(b));
        EXPECT_FALSE(IsWindowVisible(b));
        EXPECT_FALSE(IsIconic(b));
        EXPECT_FALSE(GetClientRect(b, &r));
        // Has to come before the next call, which may set the error again.
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
        EXPECT_FALSE(GetWindowRect(b, &r));
        EXPECT_EQ(r.left, 1);
        EXPECT_FALSE(PostMessageA(b, WM_USER, 1, 2));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
        EXPECT_FALSE(OrvPlatform_DestroyWindow(b));
        EXPECT_EQ(OrvPlatform_LockSurface(b, nullptr, nullptr, nullptr), nullptr);
        EXPECT_EQ(MonitorFromWindow(b, MONITOR_DEFAULTTONEAREST), nullptr);
        OrvPostedMessage m;
        EXPECT_FALSE(OrvPlatform_TakeMessage(b, &m));
        // Null is left out because InvalidateRect gives it a meaning of its own on Windows: it
        // stands for all windows.
        if (b) {
            EXPECT_FALSE(InvalidateRect(b, nullptr, FALSE));
        }
    }
    // A window handle is not a kernel handle either.
    HWND live = OrvPlatform_CreateWindow(0, 0, 8, 8, FALSE);
    // The refusal must also leave the window alive, as the next line checks.
    EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(live)));
    EXPECT_TRUE(IsWindow(live));
    EXPECT_TRUE(OrvPlatform_DestroyWindow(live));
    CloseHandle(event);
}

TEST(Windows, PostedMessagesInOrderAndInvalidationsCounted) {
    HWND w = OrvPlatform_CreateWindow(0, 0, 16, 16, TRUE);
    // The values differ per message, so a mix-up of order or parameters shows. The negative lParam
    // checks that sign and full width survive.
    for (UINT i = 0; i < 5; ++i) ASSERT_TRUE(PostMessageA(w, WM_USER + i, i, -LPARAM(i)));
    OrvPostedMessage m;
    for (UINT i = 0; i < 5; ++i) {
        ASSERT_TRUE(OrvPlatform_TakeMessage(w, &m));
        EXPECT_EQ(m.message, WM_USER + i);
        EXPECT_EQ(m.wParam, WPARAM(i));
        EXPECT_EQ(m.lParam, -LPARAM(i));
    }
    EXPECT_FALSE(OrvPlatform_TakeMessage(w, &m));
    // A full queue refuses more, as a Windows queue does at its limit.
    int posted = 0;
    while (PostMessageA(w, WM_USER, 0, 0)) ++posted;
    // Exactly the limit, because the messages posted earlier were all taken out before the loop.
    EXPECT_EQ(posted, 10000);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_QUOTA));

    // Posted messages do not count as invalidations. The two calls below count alike, whether for
    // the whole window or a part.
    EXPECT_EQ(OrvPlatform_GetInvalidateCount(w), 0);
    RECT part{0, 0, 4, 4};
    EXPECT_TRUE(InvalidateRect(w, nullptr, TRUE));
    EXPECT_TRUE(InvalidateRect(w, &part, FALSE));
    EXPECT_EQ(OrvPlatform_GetInvalidateCount(w), 2);
    EXPECT_TRUE(OrvPlatform_DestroyWindow(w));
}

TEST(Windows, SurfaceLockedByARendererOutlivesDestroyAndBlocksResize) {
    HWND w = OrvPlatform_CreateWindow(0, 0, 32, 32, TRUE);
    int width, height, stride;
    uint32_t* px = OrvPlatform_LockSurface(w, &width, &height, &stride);
    ASSERT_NE(px, nullptr);
    std::atomic<bool> resized{false};
    std::thread client([&] {
        // On another thread the resize waits for the lock, where the locking thread itself would
        // be refused.
        EXPECT_TRUE(OrvPlatform_ResizeWindow(w, 8, 8)); // waits for the unlock
        resized = true;
    });
    // Gives the other thread time to reach the resize; had it not waited, the flag would be set by
    // now.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(resized);
    // The last pixel at the old size, index 1023. It lies far outside an 8 by 8 surface, so the
    // memory must not have been replaced yet.
    px[32 * 32 - 1] = 1; // still this thread's surface
    ASSERT_TRUE(OrvPlatform_UnlockSurface(w));
    client.join();
    EXPECT_TRUE(resized);

    // The resize replaced the surface, so the old pointer is finished and has to be fetched again.
    px = OrvPlatform_LockSurface(w, &width, &height, &stride);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(width, 8);
    EXPECT_TRUE(OrvPlatform_DestroyWindow(w));
    // Index 63 is the last pixel of 8 by 8. The handle may already be dead, but this memory and
    // the unlock below must still work.
    px[63] = 7; // the surface lives until unlocked
    EXPECT_TRUE(OrvPlatform_UnlockSurface(w));
    EXPECT_FALSE(IsWindow(w));
}

// A null layout with count 0 stands for the default one. It is set after each test, as a layout
// would otherwise carry over into the next.
class Monitors : public ::testing::Test {
protected:
    void TearDown() override { OrvPlatform_SetMonitors(nullptr, 0); }
};

TEST_F(Monitors, DefaultLayoutIsOnePrimary1080p) {
    OrvPlatform_SetMonitors(nullptr, 0);
    HWND w = OrvPlatform_CreateWindow(100, 100, 64, 64, TRUE);
    HMONITOR m = MonitorFromWindow(w, MONITOR_DEFAULTTONULL);
    ASSERT_NE(m, nullptr);
    MONITORINFO info{};
    // The caller states the size of the structure first; the value 4 further down is too small and
    // is refused.
    info.cbSize = sizeof info;
    ASSERT_TRUE(GetMonitorInfoA(m, &info));
    EXPECT_EQ(info.rcMonitor.right, 1920);
    EXPECT_EQ(info.rcMonitor.bottom, 1080);
    EXPECT_EQ(info.dwFlags, DWORD(MONITORINFOF_PRIMARY));
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1920);
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 1080);
    EXPECT_EQ(GetSystemMetrics(SM_CMONITORS), 1);
    info.cbSize = 4;
    EXPECT_FALSE(GetMonitorInfoA(m, &info));
    OrvPlatform_DestroyWindow(w);
}

TEST_F(Monitors, LayoutLookupsAndEnumeration) {
    // The primary at the origin, one to its right and one to its left at negative coordinates,
    // with three different heights.
    const RECT layout[] = {{0, 0, 1920, 1080}, {1920, 0, 3200, 1024}, {-1280, 0, 0, 720}};
    ASSERT_TRUE(OrvPlatform_SetMonitors(layout, 3));
    // Identifies a monitor by its left edge, which differs between the three.
    auto rectOf = [](HMONITOR m) {
        MONITORINFO info{};
        info.cbSize = sizeof info;
        EXPECT_TRUE(GetMonitorInfoA(m, &info));
        return info.rcMonitor.left;
    };
    // Covers 120 columns of the first monitor (1800 to 1920) and 480 of the second (1920 to 2400),
    // so the second wins although the rectangle starts on the first.
    RECT mostlyRight{1800, 100, 2400, 300};
    EXPECT_EQ(rectOf(MonitorFromRect(&mostlyRight, MONITOR_DEFAULTTONULL)), 1920); // largest overlap
    EXPECT_EQ(rectOf(MonitorFromPoint(POINT{-5, 10}, MONITOR_DEFAULTTONULL)), -1280);
    EXPECT_EQ(MonitorFromPoint(POINT{5000, 10}, MONITOR_DEFAULTTONULL), nullptr);
    EXPECT_EQ(rectOf(MonitorFromPoint(POINT{5000, 10}, MONITOR_DEFAULTTOPRIMARY)), 0);
    EXPECT_EQ(rectOf(MonitorFromPoint(POINT{5000, 10}, MONITOR_DEFAULTTONEAREST)), 1920);
    // Lies on no monitor: 180 below the left one, which ends at 720, and 500 to the left of the
    // primary. The left one is nearer.
    RECT below{-600, 900, -500, 950};
    EXPECT_EQ(rectOf(MonitorFromRect(&below, MONITOR_DEFAULTTONEAREST)), -1280);
    EXPECT_EQ(GetSystemMetrics(SM_XVIRTUALSCREEN), -1280);
    // From -1280 to 3200 is 4480 wide; the height is that of the tallest monitor.
    EXPECT_EQ(GetSystemMetrics(SM_CXVIRTUALSCREEN), 4480);
    EXPECT_EQ(GetSystemMetrics(SM_CYVIRTUALSCREEN), 1080);
    HWND w = OrvPlatform_CreateWindow(2000, 10, 100, 100, TRUE);
    HMONITOR second = MonitorFromWindow(w, MONITOR_DEFAULTTONEAREST);
    EXPECT_EQ(rectOf(second), 1920);
    OrvPlatform_DestroyWindow(w);

    // Collects the rectangles of an enumeration. The callback is static and gets its object
    // through the data parameter; it returns FALSE once stopAfter rectangles are in, and the
    // default of 100 is more than this layout can reach.
    struct Seen {
        std::vector<RECT> rects;
        int stopAfter = 100;
        static BOOL proc(HMONITOR, HDC, LPRECT r, LPARAM data) {
            auto* self = reinterpret_cast<Seen*>(data);
            self->rects.push_back(*r);
            return int(self->rects.size()) < self->stopAfter;
        }
    };
    Seen all;
    ASSERT_TRUE(EnumDisplayMonitors(nullptr, nullptr, &Seen::proc, reinterpret_cast<LPARAM>(&all)));
    ASSERT_EQ(all.rects.size(), 3u);
    // Monitors are reported in the order of the layout, so the left one comes last.
    EXPECT_EQ(all.rects[2].left, -1280);
    Seen clipped;
    // Touches two of the three monitors. The rectangles passed on are cut to the clip: 1000 to
    // 1920 and 1920 to 2000.
    RECT clip{1000, 0, 2000, 10};
    ASSERT_TRUE(EnumDisplayMonitors(nullptr, &clip, &Seen::proc, reinterpret_cast<LPARAM>(&clipped)));
    ASSERT_EQ(clipped.rects.size(), 2u);
    EXPECT_EQ(clipped.rects[0].left, 1000);
    EXPECT_EQ(clipped.rects[1].right, 2000);
    Seen first;
    first.stopAfter = 1;
    // Stopping early from the callback still counts as success, unlike the missing callback below.
    ASSERT_TRUE(EnumDisplayMonitors(nullptr, nullptr, &Seen::proc, reinterpret_cast<LPARAM>(&first)));
    EXPECT_EQ(first.rects.size(), 1u);
    EXPECT_FALSE(EnumDisplayMonitors(nullptr, nullptr, nullptr, 0));

    // A replaced layout makes the old monitor handles stale; bad layouts are refused.
    OrvPlatform_SetMonitors(nullptr, 0);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    // This handle was obtained under the three-monitor layout.
    EXPECT_FALSE(GetMonitorInfoA(second, &info));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_MONITOR_HANDLE));
    const RECT empty[] = {{0, 0, 0, 100}};
    EXPECT_FALSE(OrvPlatform_SetMonitors(empty, 1));
    EXPECT_FALSE(OrvPlatform_SetMonitors(layout, -1));
    // The refused layouts changed nothing: the default single monitor is still in place.
    EXPECT_EQ(GetSystemMetrics(SM_CMONITORS), 1);
}

} // namespace
