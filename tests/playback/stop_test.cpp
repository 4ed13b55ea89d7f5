// A stop against what other threads and the port's own callbacks do meanwhile: controls from a
// callback during the stop, a snapshot waiting for a picture, a player that a slow export still
// holds after the stop.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PlaybackTestUtil.h"
#include "engine/PlayGraphPool.h"

using namespace playtest;

namespace {

constexpr const char* kMedia = "h264_352x288_25.h264";

struct StopTest : PlaybackTest {
    // Runs ORVANE_Stop on a thread of its own: true when it returned within the limit. A stop
    // still held after it is released by starting its graph (which let every hold go before
    // the mend as well), so that the test ends either way.
    bool StopReturns(int32_t port, CPlayer* player) {
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            EXPECT_EQ(ORVANE_Stop(port), 1);
            stopped = true;
        });
        const bool returned = WaitFor([&] { return stopped.load(); }, 30000ms);
        while (!stopped.load()) {
            player->GetGraph()->Start();
            std::this_thread::sleep_for(10ms);
        }
        stopper.join();
        return returned;
    }
};

// A control from the port's own decode callback while another thread stops the port (resume and
// pause again, resume and step): the stop returns, since nothing makes the stopped graph run or
// hold again, and the port plays afresh afterwards.
TEST_F(StopTest, ControlsFromACallbackDuringAStopCannotHoldIt) {
    const std::string file = WriteRecording(dir, kMedia, Format::StartCode);
    if (file.empty()) GTEST_SKIP() << "no ffmpeg media";
    const int32_t port = 36;
    HWND window = Window();
    struct Case {
        const char* name;
        std::function<void(int32_t)> controls;
    };
    const std::vector<Case> cases = {
        {"resume, pause",
         [](int32_t p) {
             ORVANE_Pause(p, 0);
             ORVANE_Pause(p, 1);
         }},
        {"resume, step",
         [](int32_t p) {
             ORVANE_Pause(p, 0);
             ORVANE_NextFrame(p);
         }},
        {"pause, resume, pause",
         [](int32_t p) {
             ORVANE_Pause(p, 1);
             ORVANE_Pause(p, 0);
             ORVANE_Pause(p, 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
        ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
        ASSERT_EQ(ORVANE_SetDecCBStream(port, 1), 1);
        CPlayer* player = g_portManager.m_pPlayer[port];
        ASSERT_NE(player, nullptr);
        // The first picture's callback waits until the stop has begun (and had time to stop the
        // graph), then runs the controls; the play thread goes on with the frames it has.
        std::atomic<int> phase{0};
        Pictures(port).onPicture = [&](int32_t p) {
            int expected = 0;
            if (!phase.compare_exchange_strong(expected, 1)) return;
            WaitFor([&] { return player->GetState() == 0; });
            std::this_thread::sleep_for(50ms);
            c.controls(p);
            phase = 2;
        };
        ASSERT_EQ(ORVANE_Play(port, window), 1);
        ASSERT_TRUE(WaitFor([&] { return phase.load() >= 1; }));
        EXPECT_TRUE(StopReturns(port, player)) << "the stop waits for a held play thread";
        EXPECT_EQ(phase.load(), 2);
        Pictures(port).Clear();
        ASSERT_EQ(ORVANE_CloseFile(port), 1);
    }
    // The port plays again.
    ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
    ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
    ASSERT_EQ(ORVANE_SetDecCBStream(port, 1), 1);
    ASSERT_EQ(ORVANE_Play(port, window), 1);
    EXPECT_TRUE(WaitFor([&] { return Pictures(port).count.load() > 3; }));
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
}

// A snapshot that waits for the next picture of an idle stream ends with the stop of the port:
// it leaves no request with the stopped player (which nothing would complete) and writes nothing.
TEST_F(StopTest, ASnapshotWaitingForAPictureEndsAtTheStop) {
    std::vector<Bytes> frames = MediaFrames(kMedia);
    if (frames.empty()) GTEST_SKIP() << "no ffmpeg media";
    const Bytes stream = orvfix::MakeStartCodeFile(frames, OptionsFor(kMedia));
    const int32_t port = 37;
    ASSERT_EQ(ORVANE_OpenStream(port, nullptr, 0, 1 << 20), 1);
    ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
    ASSERT_EQ(ORVANE_SetDecCBStream(port, 1), 1);
    ASSERT_EQ(ORVANE_Play(port, Window()), 1);
    ASSERT_TRUE(FeedStream(port, Bytes(stream.begin(), stream.begin() + stream.size() / 2), 3));
    ASSERT_TRUE(WaitFor([&] { return Pictures(port).count.load() > 0; }));
    WaitQuiet(port);
    const std::string path = dir.path + "/snap.bmp";
    CPortUse use(port); // keeps the stopped player readable here
    CPlayer* player = use.Player();
    ASSERT_NE(player, nullptr);
    std::atomic<int32_t> result{-1};
    std::thread snapshot([&] { result = ORVANE_CatchPic(port, path.c_str(), 1); });
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ORVANE_Stop(port), 1);
    bool armed = false;
    while (result.load() == -1) {
        armed = armed || player->HasPendingPicture();
        std::this_thread::sleep_for(1ms);
    }
    snapshot.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(armed) << "a request was left with the stopped player";
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(ORVANE_CloseStream(port), 1);
}

// A stopped player that an export still holds keeps no thread: a control that reaches it after
// the stop starts no timer or sound thread of its graph. It is freed once the exports that began
// before the stop have returned, while exports that began after it still run: a port in use
// without a pause does not pile up stopped players.
TEST_F(StopTest, AStoppedPlayerKeepsNoThreadAndWaitsOnlyForTheExportsBeforeTheStop) {
    const int32_t port = 38;
    HWND window = Window();
    ASSERT_EQ(ORVANE_OpenStream(port, nullptr, 0, 1 << 20), 1);
    ASSERT_EQ(ORVANE_Play(port, window), 1);
    const size_t returned = g_playGraphPool.Returned();
    auto before = std::make_unique<CPortUse>(port);
    CPlayer* player = before->Player();
    ASSERT_NE(player, nullptr);
    ASSERT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(player->Pause(0), 1u);
    EXPECT_EQ(player->NextFrame(), 1u);
    EXPECT_FALSE(player->GetGraph()->m_playClock.HasTimer());
    EXPECT_FALSE(player->GetGraph()->m_playClock.HasAudioThread());
    EXPECT_EQ(g_portManager.RetiredPlayers(port), 1u);
    // Exports overlapping one another keep the port in use from here on; each stop's player
    // waits only for the ones that began before that stop.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto after = std::make_unique<CPortUse>(port);
        before.reset();
        EXPECT_EQ(g_portManager.RetiredPlayers(port), 0u) << "freed while a later export runs";
        ASSERT_EQ(ORVANE_Play(port, window), 1);
        ASSERT_EQ(ORVANE_Stop(port), 1);
        EXPECT_EQ(g_portManager.RetiredPlayers(port), 1u);
        before = std::move(after);
    }
    before.reset();
    EXPECT_EQ(g_portManager.RetiredPlayers(port), 0u);
    EXPECT_EQ(g_playGraphPool.Returned(), returned + 21);
    EXPECT_EQ(ORVANE_CloseStream(port), 1);
}

} // namespace
