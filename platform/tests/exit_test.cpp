// The product stops its timers and releases its surfaces from static destructors. Those may run
// after this library's own at process exit; the calls must still work then.
#include "orvane_platform.h"
#include "windows.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

void tick(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

struct ProductGlobal {
    UINT timer = 0;
    HWND window = nullptr;
    ~ProductGlobal() {
        if (timeKillEvent(timer) != TIMERR_NOERROR) _exit(2);
        if (!OrvPlatform_UnlockSurface(window)) _exit(3);
        if (!OrvPlatform_DestroyWindow(window)) _exit(4);
        OutputDebugStringA("late trace\n");
        _exit(0);
    }
};

TEST(ExitDeathTest, PlatformCallsFromStaticDestructorsAtExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // a fresh process: the platform's state is made after ours
    EXPECT_EXIT(
        {
            static ProductGlobal global; // registered for destruction before the platform's state exists
            global.timer = timeSetEvent(5, 1, &tick, 0, TIME_PERIODIC);
            global.window = OrvPlatform_CreateWindow(0, 0, 4, 4, TRUE);
            if (!global.timer || !OrvPlatform_LockSurface(global.window, nullptr, nullptr, nullptr)) _exit(1);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
