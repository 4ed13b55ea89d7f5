/*
 * Exercises the playback clock, which takes audio blocks and pictures from its queues and hands
 * them to an output callback. The callback here counts its calls and logs the first byte of each
 * audio block, and the tests poll that log because delivery happens on the clock's own thread. The
 * cases cover the period chosen for a frame rate and picture size, pausing, an output that throws,
 * and the start and stop of thread and timer. Others make the platform refuse a timer or a timer
 * resolution. The log is shared by the tests, so those that read it call Clear first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/H264VideoRender.h"
#include "orvane_platform.h"

namespace {

std::mutex g_lock;
std::vector<uint32_t> g_blocks; // first byte of each delivered block
// Counts every call of Output, including those that g_blocks leaves out, so it also shows the
// delivery of a picture.
std::atomic<int> g_calls{0};

void Output(uint32_t, const uint8_t* data, uint32_t size, uint32_t kind, uint32_t, uint32_t, uint32_t) {
    g_calls.fetch_add(1);
    if (kind != 2 || size == 0) return;
    std::lock_guard<std::mutex> guard(g_lock);
    g_blocks.push_back(data[0]);
}

void Clear() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_blocks.clear();
    g_calls.store(0);
}

size_t Delivered() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_blocks.size();
}

// Polls every 2 ms until n blocks have arrived or the time is up. The check after the loop catches
// a block that came during the last sleep.
bool WaitFor(size_t n, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (Delivered() >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return Delivered() >= n;
}

// The bytes die when this returns, so the queue must hold its own copy. A failed ASSERT_TRUE
// leaves only this helper; the calling test is marked as failed but runs on.
void PutBlock(H264VideoRender& clock, uint8_t tag) {
    std::vector<uint8_t> bytes(320, tag);
    FifoFrame f;
    f.context = bytes.data();
    f.length = 320;
    f.a = 16;
    f.b = 8000;
    f.c = 1;
    ASSERT_TRUE(clock.m_audioQueue.Put(&f));
}

TEST(PlayClock, FrameRateTableAndPeriodByPictureSize) {
    H264VideoRender clock;
    clock.Init(1, 3, 352 * 288 * 3 / 2, Output);
    EXPECT_EQ(clock.GetPeriod(), 37u);
    // Rates from 1 to 250 are expected to pass, with the period cut to whole milliseconds: 1000 /
    // 250 = 4 and 1000 / 30 = 33. The values 0 and 251 lie just outside, return 1 and fall back to
    // 25 frames with a period of 37, not 40.
    struct Case {
        int32_t fps, result;
        uint32_t target, reported;
    } cases[] = {{0, 1, 37, 25}, {251, 1, 37, 25}, {250, 0, 4, 250}, {30, 0, 33, 30}};
    for (const Case& c : cases) {
        EXPECT_EQ(clock.SetFps(c.fps), c.result) << c.fps;
        EXPECT_EQ(clock.GetTargetPeriod(), c.target) << c.fps;
        EXPECT_EQ(clock.GetFps(), c.reported) << c.fps;
    }
    // The larger picture gets a shorter period, 35 instead of 37. Init also drops the 30 frames
    // per second set by the last case, so the rate reads 25 again at the end.
    clock.Init(1, 3, 2560 * 1920 * 3 / 2, Output);
    EXPECT_EQ(clock.GetPeriod(), 35u);
    clock.Init(1, 3, 1920 * 1080 * 3 / 2, Output);
    EXPECT_EQ(clock.GetPeriod(), 37u);
    EXPECT_EQ(clock.GetFps(), 25u);
}

TEST(PlayClock, PausedAudioThreadWaitsThenDeliversInOrder) {
    Clear();
    H264VideoRender clock;
    clock.Init(2, 3, 0, Output);
    // The pause is set before the blocks are queued and the thread starts, so no block can slip
    // out before the check for zero deliveries.
    clock.SetPause(1);
    for (uint8_t i = 1; i <= 5; ++i)
        PutBlock(clock, i);
    clock.StartAudioThread();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(Delivered(), 0u);
    clock.SetPause(0);
    ASSERT_TRUE(WaitFor(5, 2000));
    {
        std::lock_guard<std::mutex> guard(g_lock);
        EXPECT_EQ(g_blocks, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    }
    clock.StopAudioThread();
    EXPECT_FALSE(clock.HasAudioThread());
}

TEST(PlayClock, AudioThreadSurvivesAThrowingOutputAndStopsAtOnce) {
    Clear();
    std::vector<std::string> traces;
    // The hook is a plain function pointer, so its lambda can capture nothing. A static mutex is
    // reachable without a capture, and the vector travels through the user pointer.
    static std::mutex traceLock;
    OrvPlatform_SetTraceHook(
        [](const char* text, void* user) {
            std::lock_guard<std::mutex> guard(traceLock);
            static_cast<std::vector<std::string>*>(user)->push_back(text);
        },
        &traces);
    H264VideoRender clock;
    clock.Init(3, 3, 0, Output);
    clock.SetPause(0);
    // Makes one delivery throw. Block 1 is lost to it and block 2 still arrives, which is why the
    // log holds just {2}: the thread has to catch the exception and go on.
    g_nPlayClockOutputThrow.store(1);
    PutBlock(clock, 1);
    PutBlock(clock, 2);
    clock.StartAudioThread();
    ASSERT_TRUE(WaitFor(1, 2000));
    // The hook holds the address of a local vector, so it is removed before the traces are read
    // and well before the vector goes out of scope.
    OrvPlatform_SetTraceHook(nullptr, nullptr);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        EXPECT_EQ(g_blocks, (std::vector<uint32_t>{2}));
    }
    {
        std::lock_guard<std::mutex> guard(traceLock);
        bool found = false;
        for (const auto& t : traces)
            found = found || t == "Exception: audiothread unknown exception!\n";
        EXPECT_TRUE(found);
    }
    auto t0 = std::chrono::steady_clock::now();
    clock.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_FALSE(clock.HasAudioThread());
}

TEST(PlayClock, InitStopsALeftoverThreadAndTimer) {
    H264VideoRender clock;
    clock.Init(4, 3, 0, Output);
    clock.StartAudioThread();
    // The first start returns 0 and a second one -1 while the timer exists. After Init has removed
    // the timer, starting works again.
    ASSERT_EQ(clock.StartTimer(), 0);
    EXPECT_EQ(clock.StartTimer(), -1);
    EXPECT_TRUE(clock.HasAudioThread());
    clock.Init(4, 3, 0, Output);
    EXPECT_FALSE(clock.HasAudioThread());
    EXPECT_FALSE(clock.HasTimer());
    EXPECT_EQ(clock.StartTimer(), 0);
    // Stopping a clock whose audio thread never ran returns at once; a tick with an empty video
    // queue delivers nothing.
    EXPECT_EQ(clock.RenderOne(), 1);
    EXPECT_EQ(clock.StopAudioThread(), 0);
}

// The clock asks for a 10 ms resolution while it exists and ends only a request the platform
// granted: a refused request is not ended (which would end another user's).
TEST(PlayClock, TimerResolutionIsEndedOnlyWhenItWasBegun) {
    // The count covers requests of the whole process, so the test compares with this starting
    // value instead of zero.
    const int before = OrvPlatform_TimerPeriodRequests();
    {
        H264VideoRender clock;
        EXPECT_TRUE(clock.HoldsTimerResolution());
        EXPECT_EQ(OrvPlatform_TimerPeriodRequests(), before + 1);
    }
    EXPECT_EQ(OrvPlatform_TimerPeriodRequests(), before);
    ASSERT_EQ(timeBeginPeriod(10), static_cast<MMRESULT>(TIMERR_NOERROR)); // another user's request
    // Refusal is switched on after the other user's request was granted, so it hits just the clock
    // made below. That clock must leave the count at before + 1 both while it lives and after it
    // is gone.
    OrvPlatform_FailTimerPeriods(1);
    {
        H264VideoRender clock;
        EXPECT_FALSE(clock.HoldsTimerResolution());
        EXPECT_EQ(OrvPlatform_TimerPeriodRequests(), before + 1);
    }
    EXPECT_EQ(OrvPlatform_TimerPeriodRequests(), before + 1); // the other request stands
    timeEndPeriod(10);
    OrvPlatform_FailTimerPeriods(0);
}

// Without a multimedia timer (the platform has none left) the clock still starts: nothing ticks,
// the period is 3 ms shorter, the timer counts as present, and pictures come out one by one when
// asked for (stepping).
TEST(PlayClock, AClockWhoseTimerCannotBeMadeStillStartsAndSteps) {
    H264VideoRender clock;
    clock.Init(1, 3, 352 * 288 * 3 / 2, Output);
    // Only this one start is made to fail; the switch is turned back at once so that later tests
    // get real timers.
    OrvPlatform_FailTimerStarts(1);
    EXPECT_EQ(clock.StartTimer(), 0);
    OrvPlatform_FailTimerStarts(0);
    EXPECT_TRUE(clock.HasTimer());
    EXPECT_EQ(clock.GetTimerMode(), 2u);
    // The picture size gives 37 as in the table test, less 3 without a ticking timer.
    EXPECT_EQ(clock.GetPeriod(), 34u);
    EXPECT_EQ(clock.StartTimer(), -1); // one timer at a time, also without ticks
    Clear();
    clock.SetPause(0);
    // Slots of 1024 bytes are of the small kind, which store a frame by its length. That is why
    // f.length is set below, to 16 x 8 x 3 / 2 = 192.
    ASSERT_EQ(clock.m_videoQueue.Init(4, 1024), 0);
    clock.m_videoQueue.SetEnable(1);
    clock.m_videoQueue.SetFillToLast(1);
    std::vector<uint8_t> picture(16 * 8 * 3 / 2, 9);
    FifoFrame f;
    f.context = picture.data();
    f.length = static_cast<uint32_t>(picture.size());
    f.a = 16;
    f.b = 8;
    ASSERT_TRUE(clock.m_videoQueue.Put(&f));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(g_calls.load(), 0) << "no tick delivered the picture";
    // RenderOne returns 0 when it delivered a picture and 1 when the queue was empty, and it works
    // on the calling thread, so the count can be read right after it.
    EXPECT_EQ(clock.RenderOne(), 0);
    EXPECT_EQ(g_calls.load(), 1);
    clock.KillTimer();
    EXPECT_FALSE(clock.HasTimer());
}

} // namespace
