/*
 * Exercises the multimedia timer calls: period requests, periodic and one-shot events, and the
 * guarantees of timeKillEvent. Callbacks run on another thread and reach their test through the
 * user value, which carries the address of a struct on the test's stack. Each such timer must
 * therefore be killed or have ended before the test returns. Atomics carry the results between the
 * two threads, and the expected tick counts are loose because sleeps can overrun.
 */
#include "orvane_platform.h"
#include "windows.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace {

// Counts ticks for the timer whose user value holds this object's address. The counter is atomic
// because the test reads it while the timer may be adding to it.
struct Counter {
    std::atomic<int> ticks{0};
    static void tick(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) { ++reinterpret_cast<Counter*>(user)->ticks; }
};

TEST(Timers, CapsAndPeriodRequestsCounted) {
    TIMECAPS caps{};
    ASSERT_EQ(timeGetDevCaps(&caps, sizeof caps), MMRESULT(TIMERR_NOERROR));
    EXPECT_EQ(caps.wPeriodMin, 1u);
    EXPECT_EQ(caps.wPeriodMax, 1000000u);
    EXPECT_EQ(timeGetDevCaps(nullptr, sizeof caps), MMRESULT(TIMERR_NOCANDO));
    // A size too small for the structure is refused, just like a null pointer.
    EXPECT_EQ(timeGetDevCaps(&caps, 1), MMRESULT(TIMERR_NOCANDO));

    // The request count is shared by the process, so the checks are relative to its value at the
    // start.
    int base = OrvPlatform_TimerPeriodRequests();
    EXPECT_EQ(timeBeginPeriod(1), MMRESULT(TIMERR_NOERROR));
    EXPECT_EQ(timeBeginPeriod(1), MMRESULT(TIMERR_NOERROR));
    EXPECT_EQ(timeBeginPeriod(5), MMRESULT(TIMERR_NOERROR));
    EXPECT_EQ(OrvPlatform_TimerPeriodRequests(), base + 3);
    EXPECT_EQ(timeBeginPeriod(0), MMRESULT(TIMERR_NOCANDO));
    // Ends are matched to begins by period value. The 7 fails although three requests are open,
    // and the second end of 5 fails although one request for 1 remains.
    EXPECT_EQ(timeEndPeriod(7), MMRESULT(TIMERR_NOCANDO)); // never begun
    EXPECT_EQ(timeEndPeriod(1), MMRESULT(TIMERR_NOERROR));
    EXPECT_EQ(timeEndPeriod(5), MMRESULT(TIMERR_NOERROR));
    EXPECT_EQ(timeEndPeriod(5), MMRESULT(TIMERR_NOCANDO)); // more ends than begins
    // Three begins less two successful ends leave one request; the refused calls changed nothing.
    EXPECT_EQ(OrvPlatform_TimerPeriodRequests(), base + 1);
    EXPECT_EQ(timeEndPeriod(1), MMRESULT(TIMERR_NOERROR));
    EXPECT_EQ(OrvPlatform_TimerPeriodRequests(), base);
}

TEST(Timers, PeriodicTicksAndOneShot) {
    Counter periodic, once;
    UINT id = timeSetEvent(5, 5, &Counter::tick, reinterpret_cast<DWORD_PTR>(&periodic), TIME_PERIODIC | TIME_KILL_SYNCHRONOUS);
    ASSERT_GT(id, 0u);
    UINT shot = timeSetEvent(10, 1, &Counter::tick, reinterpret_cast<DWORD_PTR>(&once), TIME_ONESHOT);
    ASSERT_GT(shot, 0u);
    EXPECT_NE(id, shot);
    // At 5 ms, 150 ms has room for about 30 ticks. Only 5 are required below, so a busy machine
    // does not fail the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(timeKillEvent(id), MMRESULT(TIMERR_NOERROR));
    int seen = periodic.ticks;
    EXPECT_GE(seen, 5);
    // Six periods pass here, enough for a timer that survived the kill to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(periodic.ticks.load(), seen); // no tick after the kill returned
    EXPECT_EQ(once.ticks.load(), 1);
    EXPECT_EQ(timeKillEvent(id), MMRESULT(MMSYSERR_INVALPARAM));
    EXPECT_EQ(timeKillEvent(shot), MMRESULT(MMSYSERR_INVALPARAM)); // a fired one-shot is gone
    EXPECT_EQ(timeKillEvent(0), MMRESULT(MMSYSERR_INVALPARAM));
    EXPECT_EQ(timeSetEvent(5, 5, nullptr, 0, TIME_PERIODIC), 0u);
    // Delays of 0 and 1000001 lie just outside the 1 to 1000000 range that the caps report.
    EXPECT_EQ(timeSetEvent(0, 5, &Counter::tick, 0, TIME_PERIODIC), 0u);
    EXPECT_EQ(timeSetEvent(1000001, 5, &Counter::tick, 0, TIME_PERIODIC), 0u);
    EXPECT_EQ(timeSetEvent(5, 5, &Counter::tick, 0, TIME_PERIODIC | TIME_CALLBACK_EVENT_SET), 0u);
}

TEST(Timers, KillWaitsForARunningTick) {
    struct Slow {
        std::atomic<bool> inside{false};
        std::atomic<bool> done{false};
        static void tick(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
            auto* self = reinterpret_cast<Slow*>(user);
            // Only the first tick goes on to sleep and set done; later ones return at once. The
            // flag therefore tells whether that first, slow tick has finished.
            if (self->inside.exchange(true)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            self->done = true;
        }
    } slow;
    // TIME_KILL_SYNCHRONOUS is not passed, so this shows that the kill waits without being asked
    // to.
    UINT id = timeSetEvent(2, 1, &Slow::tick, reinterpret_cast<DWORD_PTR>(&slow), TIME_PERIODIC);
    ASSERT_GT(id, 0u);
    while (!slow.inside) std::this_thread::yield();
    EXPECT_EQ(timeKillEvent(id), MMRESULT(TIMERR_NOERROR));
    EXPECT_TRUE(slow.done); // the tick had finished before the kill returned
}

TEST(Timers, KillFromInsideTheCallbackDoesNotDeadlock) {
    struct SelfKill {
        // Stays 0 until timeSetEvent has returned and the test stores the id. The first tick can
        // come earlier, so the callback spins on this field before comparing.
        std::atomic<UINT> id{0};
        std::atomic<int> ticks{0};
        // 12345 stands for "kill not called yet", which the waiting loop below relies on.
        std::atomic<MMRESULT> result{12345};
        static void tick(UINT timerId, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
            auto* self = reinterpret_cast<SelfKill*>(user);
            ++self->ticks;
            while (self->id == 0) std::this_thread::yield();
            EXPECT_EQ(timerId, self->id.load());
            self->result = timeKillEvent(timerId);
        }
    } state;
    UINT id = timeSetEvent(3, 1, &SelfKill::tick, reinterpret_cast<DWORD_PTR>(&state), TIME_PERIODIC);
    ASSERT_GT(id, 0u);
    state.id = id;
    auto start = std::chrono::steady_clock::now();
    // The time limit ends this loop even if the kill inside the callback never returns, so the
    // result check below can report it.
    while (state.result == 12345u && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(state.result.load(), MMRESULT(TIMERR_NOERROR));
    // Ten periods of 3 ms, long enough for a second tick to appear if the timer were still
    // running.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(state.ticks.load(), 1); // the timer ended after its own kill
    EXPECT_EQ(timeKillEvent(id), MMRESULT(MMSYSERR_INVALPARAM));
    // The next timer call joins the ended thread; a new timer still works.
    Counter c;
    UINT next = timeSetEvent(2, 1, &Counter::tick, reinterpret_cast<DWORD_PTR>(&c), TIME_PERIODIC);
    while (c.ticks < 2) std::this_thread::yield();
    EXPECT_EQ(timeKillEvent(next), MMRESULT(TIMERR_NOERROR));
}

} // namespace
