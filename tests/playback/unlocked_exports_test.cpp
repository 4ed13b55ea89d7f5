// The exports that take no port lock, racing the stop, play and close of the same port: each
// reaches the port's objects through a CPortUse, so an object taken out of the port stays valid
// until every export that found it has returned, and none of them waits for the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "PlaybackTestUtil.h"
#include "UnlockedCalls.h"
#include "engine/PlayGraphPool.h"
#include "source/DataManager.h"

namespace playtest {
namespace {

using unlocked::UnlockedCall;
using unlocked::UnlockedCalls;

// Milliseconds each race runs (ORVANE_RACE_MS overrides; the stress program runs longer).
std::chrono::milliseconds RaceTime() {
    const char* text = std::getenv("ORVANE_RACE_MS");
    const long ms = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return std::chrono::milliseconds(ms > 0 ? ms : 400);
}

struct UnlockedExportTest : PlaybackTest {
    void SetUp() override {
        PlaybackTest::SetUp();
        std::vector<Bytes> frames = MediaFrames("h264_352x288_25.h264");
        if (frames.empty()) GTEST_SKIP() << "media not available";
        orvfix::RecordingOptions o = OptionsFor("h264_352x288_25.h264");
        stream = orvfix::MakeStartCodeFile(frames, o);
        a = Window();
        b = Window(176, 144);
    }
    // The port plays the stream into window a; a draw callback calls an unlocked export on the
    // play thread, during the stops too.
    void OpenAndPlay(int32_t port) {
        ASSERT_EQ(ORVANE_OpenStream(port, nullptr, 0, 1 << 20), 1);
        ASSERT_EQ(
            ORVANE_RigisterDrawFun(
                port, [](int32_t p, ORVANE_HDC, void*) { ORVANE_InputVideoData(p, nullptr, 0); }, nullptr),
            1);
        ASSERT_EQ(ORVANE_Play(port, a), 1);
        ASSERT_EQ(ORVANE_InputData(port, stream.data(), 65536), 1);
    }
    // Runs call in a loop on one thread while this one runs cycle every 2 ms, for the race time.
    // Every result must be 0 or 1; afterwards (stopped) no export is counted into the port.
    void Race(int32_t port, const UnlockedCall& c, const std::function<void()>& cycle) {
        std::atomic<bool> done{false};
        std::atomic<int> bad{0}, calls{0};
        std::thread caller([&] {
            for (int i = 0; !done.load(); ++i) {
                const int32_t r = c.call(port, i, stream, a, b);
                if (r != 0 && r != 1) bad++;
                calls++;
            }
        });
        const auto end = std::chrono::steady_clock::now() + RaceTime();
        int cycles = 0;
        while (std::chrono::steady_clock::now() < end) {
            cycle();
            ++cycles;
            std::this_thread::sleep_for(2ms);
        }
        done = true;
        caller.join();
        EXPECT_EQ(bad.load(), 0) << c.name;
        EXPECT_GT(calls.load(), cycles) << c.name;
        // The play thread counts itself in while it hands a picture out: look once it is stopped.
        ORVANE_Stop(port);
        EXPECT_EQ(g_portManager.GetPortUsers(port), 0) << c.name;
    }
    // After a race the port still works: a fresh play takes the stream's bytes.
    void ExpectUsable(int32_t port) {
        ORVANE_Stop(port);
        ORVANE_CloseStream(port);
        ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
        ASSERT_EQ(ORVANE_SetDecCBStream(port, 1), 1);
        ASSERT_EQ(ORVANE_OpenStream(port, nullptr, 0, 1 << 20), 1);
        ASSERT_EQ(ORVANE_Play(port, a), 1);
        Pictures(port).Clear();
        ASSERT_TRUE(FeedStream(port, stream, 7));
        EXPECT_TRUE(WaitFor([&] { return Pictures(port).count.load() > 0; }));
        ORVANE_SetDecCallBack(port, nullptr);
        ORVANE_RigisterDrawFun(port, nullptr, nullptr);
        ORVANE_SetDisplayCallBack(port, nullptr, nullptr);
    }
    Bytes stream;
    HWND a = nullptr, b = nullptr;
};

TEST_F(UnlockedExportTest, EachUnlockedExportRacesStopAndPlay) {
    const int32_t port = 61;
    for (const UnlockedCall& c : UnlockedCalls()) {
        SCOPED_TRACE(c.name);
        OpenAndPlay(port);
        Race(port, c, [&] {
            EXPECT_EQ(ORVANE_Stop(port), 1);
            EXPECT_EQ(ORVANE_Play(port, a), 1);
        });
        ExpectUsable(port);
    }
}

TEST_F(UnlockedExportTest, UnlockedInputsRaceCloseStreamAndReopen) {
    const int32_t port = 62;
    for (const UnlockedCall& c : UnlockedCalls()) {
        if (!c.input) continue;
        SCOPED_TRACE(c.name);
        OpenAndPlay(port);
        Race(port, c, [&] {
            EXPECT_EQ(ORVANE_CloseStream(port), 1);
            EXPECT_EQ(ORVANE_OpenStream(port, nullptr, 0, 1 << 20), 1);
            EXPECT_EQ(ORVANE_Play(port, a), 1);
        });
        ExpectUsable(port);
    }
}

// SetDecCBStream creates the port's objects on demand while ORVANE_Play creates them too: one
// player comes out, and every graph a player took is back in the pool after the stop.
TEST_F(UnlockedExportTest, SetDecCBStreamAndPlayMakeOnePlayer) {
    const int32_t port = 63;
    for (int round = 0; round < 100; ++round) {
        ASSERT_EQ(ORVANE_OpenStream(port, nullptr, 0, 51200), 1);
        std::thread setter([&] { EXPECT_EQ(ORVANE_SetDecCBStream(port, 1), 1); });
        EXPECT_EQ(ORVANE_Play(port, a), 1);
        setter.join();
        CPlayer* player = g_portManager.m_pPlayer[port];
        ASSERT_NE(player, nullptr);
        EXPECT_TRUE(player->IsPlaying());
        const size_t pooled = g_playGraphPool.Count();
        ASSERT_EQ(ORVANE_Stop(port), 1);
        EXPECT_EQ(g_playGraphPool.Count(), pooled + 1) << "round " << round;
        ASSERT_EQ(ORVANE_CloseStream(port), 1);
    }
}

// The rule itself: a player a CPortUse found stays usable after ORVANE_Stop took it out of the
// port, and is freed (its graph back in the pool) when that use ends.
TEST_F(UnlockedExportTest, AStoppedPlayerIsFreedWhenTheLastUseEnds) {
    const int32_t port = 64;
    OpenAndPlay(port);
    const size_t pooled = g_playGraphPool.Count();
    {
        CPortUse use(port);
        CPlayer* player = use.Player();
        ASSERT_NE(player, nullptr);
        EXPECT_EQ(ORVANE_Stop(port), 1);
        EXPECT_EQ(use.Player(), nullptr);
        EXPECT_EQ(g_portManager.GetPortUsers(port), 1);
        EXPECT_EQ(g_playGraphPool.Count(), pooled);               // still held
        EXPECT_EQ(player->InputVideoData(stream.data(), 100), 0); // stopped, but not freed
        EXPECT_NE(player->GetGraph(), nullptr);
    }
    EXPECT_EQ(g_portManager.GetPortUsers(port), 0);
    EXPECT_EQ(g_playGraphPool.Count(), pooled + 1);
    // The same for a closed data manager an unlocked export still holds.
    ASSERT_EQ(ORVANE_Play(port, a), 1);
    {
        CPortUse use(port);
        CDataManager* data = use.Data();
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(ORVANE_CloseStream(port), 1);
        EXPECT_EQ(use.Data(), nullptr);
        EXPECT_EQ(g_portManager.m_pPlayer[port]->GetDataManager(), nullptr);
        EXPECT_EQ(data->InputData(stream.data(), 100), 0); // closed, but not freed
    }
    ORVANE_RigisterDrawFun(port, nullptr, nullptr);
}

} // namespace
} // namespace playtest
