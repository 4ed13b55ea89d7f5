/*
 * Checks the event calls against real time and real threads: timed and endless waits, auto-reset
 * and manual-reset events, and closed handles. Lower time bounds come from a steady clock, so
 * changes of the system time cannot disturb them. Helper threads are joined before the handle they
 * use is closed.
 */
#include "windows.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(Events, TimedWaitsAndInfinite) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    auto start = Clock::now();
    EXPECT_EQ(WaitForSingleObject(e, 50), WAIT_TIMEOUT);
    EXPECT_GE(msSince(start), 50);
    std::thread setter([e] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        SetEvent(e);
    });
    start = Clock::now();
    EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
    // The bound is 25 and not 30, because the setter may begin its sleep before start is taken.
    EXPECT_GE(msSince(start), 25);
    setter.join();
    EXPECT_TRUE(CloseHandle(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(ResetEvent(e));
}

TEST(Events, AutoResetReleasesOneManualResetStaysSet) {
    HANDLE aut = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    HANDLE man = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(aut, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(aut, 0), WAIT_TIMEOUT); // cleared by the first wait
    EXPECT_EQ(WaitForSingleObject(man, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(man, 0), WAIT_OBJECT_0); // stays set
    EXPECT_TRUE(ResetEvent(man));
    EXPECT_EQ(WaitForSingleObject(man, 0), WAIT_TIMEOUT);

    // Four waiters: one SetEvent on the auto-reset event releases exactly one of them;
    // a SetEvent on the manual-reset event releases them all.
    for (HANDLE e : {aut, man}) {
        // Both events are unset when the loop begins, so no waiter gets through before SetEvent.
        std::atomic<int> released{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 4; ++i)
            waiters.emplace_back([&] {
                // The timeout ends the three waiters that the auto-reset event leaves behind; with
                // INFINITE the joins would hang.
                if (WaitForSingleObject(e, 400) == WAIT_OBJECT_0) ++released;
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        SetEvent(e);
        for (auto& w : waiters) w.join();
        EXPECT_EQ(released.load(), e == aut ? 1 : 4);
    }
    CloseHandle(aut);
    CloseHandle(man);
    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, "named"), nullptr);
}

} // namespace
