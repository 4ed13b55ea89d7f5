/*
 * Covers debug output with its hook and stderr switch, the 32-bit tick count, local time and
 * thread priority. The hook tests pass a stack object as the user value, so the hook must be
 * cleared before that object goes away, and clearing must wait for a running call. The stderr
 * tests run in child processes, where the environment switch is read afresh. The tick test moves
 * the process-wide clock offset and puts it back to 0.
 */
#include "orvane_platform.h"
#include "windows.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Collects traced text from several threads. The mutex guards the vector while the hook is set;
// once the hook is cleared, the test reads the lines without it.
struct Capture {
    std::mutex mutex;
    std::vector<std::string> lines;
    static void hook(const char* text, void* user) {
        auto* self = static_cast<Capture*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.emplace_back(text);
    }
};

TEST(Trace, HookCapturesEveryThreadAndStopsWhenCleared) {
    Capture capture;
    OrvPlatform_SetTraceHook(&Capture::hook, &capture);
    OutputDebugStringA("\n----ORVANE_Play port:1 hWnd:0----\n");
    OutputDebugStringA(nullptr); // ignored
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // Four threads of 100 lines plus the first line make the 401 expected below. The null
            // text and the one sent after clearing add nothing.
            for (int i = 0; i < 100; ++i) OutputDebugStringA(("t" + std::to_string(t)).c_str());
        });
    for (auto& th : threads) th.join();
    OrvPlatform_SetTraceHook(nullptr, nullptr);
    OutputDebugStringA("after");
    ASSERT_EQ(capture.lines.size(), 401u);
    EXPECT_EQ(capture.lines[0], "\n----ORVANE_Play port:1 hWnd:0----\n");
    for (const auto& line : capture.lines) EXPECT_NE(line, "after");
}

TEST(Trace, ClearingWaitsForARunningHookAndHooksMayTrace) {
    struct Slow {
        std::atomic<bool> inside{false};
        std::atomic<bool> finished{false};
        std::atomic<int> calls{0};
        static void hook(const char*, void* user) {
            auto* self = static_cast<Slow*>(user);
            ++self->calls;
            OutputDebugStringA("nested"); // must not re-enter or deadlock
            // Set after the nested trace, so the test goes on to clear the hook only once that
            // call has come back.
            self->inside = true;
            // Holds the hook open long enough for the clearing call to arrive while it is still
            // running.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            self->finished = true;
        }
    } slow;
    OrvPlatform_SetTraceHook(&Slow::hook, &slow);
    std::thread tracer([] { OutputDebugStringA("x"); });
    while (!slow.inside) std::this_thread::yield();
    OrvPlatform_SetTraceHook(nullptr, nullptr);
    EXPECT_TRUE(slow.finished); // the old hook was done before the set returned
    tracer.join();
    // The nested trace would have raised this to 2 had it reached the hook again.
    EXPECT_EQ(slow.calls, 1);
}

// Runs in a fresh process (the switch is read once); returns whether the text reached stderr.
void traceInChildAndCheckStderr(bool expectPrinted) {
    char path[] = "/tmp/orvplat-stderr-XXXXXX";
    int fd = mkstemp(path);
    // Points stderr at the file, so anything the library prints there can be read back. Exit code
    // 10 tells a failed setup from 1, a wrong result.
    if (fd < 0 || dup2(fd, 2) < 0) _exit(10);
    OutputDebugStringA("visible-trace-line\n");
    // A second open starts reading at the beginning, whereas the first descriptor stands after
    // whatever was written.
    std::FILE* in = std::fopen(path, "r");
    char buf[256] = {};
    size_t n = in ? std::fread(buf, 1, sizeof buf - 1, in) : 0;
    unlink(path);
    bool printed = std::string(buf, n).find("visible-trace-line") != std::string::npos;
    _exit(printed == expectPrinted ? 0 : 1);
}

TEST(TraceDeathTest, StderrOnlyWhenTheSwitchAsks) {
    // The threadsafe style starts the test program again for each child instead of only forking,
    // so a switch value already read by the parent is not inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("ORVANE_TRACE", "1", 1);
    // The empty pattern accepts any stderr text; the exit code alone carries the verdict.
    EXPECT_EXIT(traceInChildAndCheckStderr(true), ::testing::ExitedWithCode(0), "");
    ::setenv("ORVANE_TRACE", "0", 1);
    EXPECT_EXIT(traceInChildAndCheckStderr(false), ::testing::ExitedWithCode(0), "");
    ::unsetenv("ORVANE_TRACE");
    EXPECT_EXIT(traceInChildAndCheckStderr(false), ::testing::ExitedWithCode(0), "");
}

TEST(Ticks, ThirtyTwoBitsWrapAndDifferencesStayRight) {
    DWORD before = GetTickCount();
    Sleep(20);
    DWORD elapsed = GetTickCount() - before;
    EXPECT_GE(elapsed, 20u);
    EXPECT_LT(elapsed, 5000u);
    // Put the clock 10 ms before the wrap: the count passes 0xFFFFFFFF back to small values.
    ULONGLONG now = GetTickCount64();
    // If the low 32 bits of the clock are 0x1000, the offset is 0xFFFFEFF6 and the sum is
    // 0xFFFFFFF6, ten steps before the wrap.
    OrvPlatform_SetTickOffset(0x100000000ull - (now & 0xFFFFFFFFull) - 10);
    DWORD nearWrap = GetTickCount();
    EXPECT_GE(nearWrap, 0xFFFFFFF0u);
    Sleep(40);
    DWORD afterWrap = GetTickCount();
    // The offset affects later readers of the clock in this process, so it is cleared before the
    // results are checked.
    OrvPlatform_SetTickOffset(0);
    EXPECT_LT(afterWrap, 0x1000u);
    // From 0xFFFFFFF6, 40 ms later the count is 30, and 30 - 0xFFFFFFF6 gives 40 in 32-bit
    // arithmetic.
    DWORD across = afterWrap - nearWrap; // unsigned difference across the wrap
    EXPECT_GE(across, 40u);
    EXPECT_LT(across, 5000u);
    EXPECT_EQ(timeGetTime() - GetTickCount() < 10u, true);
}

TEST(Time, LocalTimeIsUtcUnderTheTestZone) {
    SYSTEMTIME st;
    GetLocalTime(&st);
    time_t t = time(nullptr);
    struct tm utc;
    gmtime_r(&t, &utc);
    // The C structure counts years from 1900 and months from 0, while SYSTEMTIME holds the plain
    // year and months from 1.
    EXPECT_EQ(st.wYear, utc.tm_year + 1900);
    EXPECT_EQ(st.wMonth, utc.tm_mon + 1);
    EXPECT_GE(st.wDay, 1);
    EXPECT_LT(st.wMilliseconds, 1000);
    // A null pointer must simply be tolerated; reaching the end of the test is the check.
    GetLocalTime(nullptr);
}

TEST(Threads, PriorityIsBestEffort) {
    // Raising priority may need rights the test user lacks, yet the call is expected to report
    // success either way.
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL));
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST));
    std::thread([] { EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL)); }).join();
    int local;
    // The address of a local variable is not a thread handle, so it must be refused.
    EXPECT_FALSE(SetThreadPriority(&local, THREAD_PRIORITY_NORMAL));
    EXPECT_TRUE(CloseHandle(GetCurrentThread()));
}

} // namespace
