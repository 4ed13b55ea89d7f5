#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "GraphTestUtil.h"
#include "api/CallBackManager.h"
#include "api/PortManager.h"
#include "engine/PlayGraph.h"
#include "orvane_platform.h"
#include "video/GDIRender.h"

using namespace graphtest;

namespace {

constexpr uint32_t kPort = 7;

class PlayGraphTest : public GraphFixture {
protected:
    PlayGraphTest() : GraphFixture(kPort) {}
};

StreamFrame K(Bytes payload, uint8_t codec = 2, uint32_t stamp = 0, uint8_t fps = 25) {
    return {'K', std::move(payload), codec, fps, stamp};
}
StreamFrame P(Bytes payload) {
    return {'p', std::move(payload)};
}

TEST_F(PlayGraphTest, NothingIsDecodedBeforeTheFirstKeyFrame) {
    Open();
    Feed({P(Script(kPicture)), P(Script(kPicture)), K(Script(kPicture)), P(Script(kPicture))});
    auto calls = Stats().Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(Stats().created.load(), 1);
    EXPECT_EQ(Log().Get().size(), 2u) << "one notice per decoded picture";
    // Ports 99 and 100 pass every frame on, but the video path still starts at a key frame.
    Stats().Clear();
    Open(0, false, false, nullptr, 99);
    Feed({P(Script(kPicture)), K(Script(kPicture))});
    EXPECT_EQ(Stats().Calls().size(), 1u);
}

TEST_F(PlayGraphTest, KeyFrameOfAnotherCodecReplacesTheDecoder) {
    Open();
    Feed({K(Script(kPicture), 2), P(Script(kPicture)), K(Script(kPicture), 4), K(Script(kPicture), 2)});
    EXPECT_EQ(Stats().createdByCodec[2].load(), 2);
    EXPECT_EQ(Stats().createdByCodec[4].load(), 1);
    EXPECT_EQ(Stats().deleted.load(), 2);
    auto calls = Stats().Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2].codec, 4u);
    EXPECT_EQ(calls[3].codec, 2u);
    // A codec-3 key frame drops the decoder: its frames are not decoded.
    Feed({K(Script(kPicture), 3), P(Script(kPicture)), K(Script(kPicture), 2)});
    EXPECT_EQ(Stats().deleted.load(), 3);
    EXPECT_EQ(Stats().createdByCodec[2].load(), 3);
    EXPECT_EQ(Stats().Calls().size(), 5u);
    graph->Close();
    EXPECT_EQ(Stats().deleted.load(), Stats().created.load());
}

TEST_F(PlayGraphTest, DecodeResultsDecideNoticesAndResets) {
    struct Case {
        Action action;
        size_t notices;
        int resets;
        bool waitsForKey; // the next predicted frame is not decoded
    } cases[] = {         // no picture (yet): counted when a picture comes out for it, not now
                 {kNone, 0, 0, false},
                 {kAgain, 0, 0, false},
                 {kNoMem, 0, 0, false},
                 {kError, 1, 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<char>(c.action));
        Stats().Clear();
        Open();
        Feed({K(Script(kPicture, 640, 480))});
        ASSERT_EQ(graph->GetPictureWidth(), 640);
        Log().Clear();
        Feed({P(Script(c.action))});
        EXPECT_EQ(Log().Get().size(), c.notices);
        EXPECT_EQ(Stats().resets.load(), c.resets);
        if (c.action == kError) {
            EXPECT_EQ(graph->GetPictureWidth(), 0);
        }
        Log().Clear();
        Feed({P(Script(kPicture, 640, 480))});
        EXPECT_EQ(Stats().Calls().size(), c.waitsForKey ? 2u : 3u);
        // While waiting for a key frame each predicted frame still gives one empty notice.
        ASSERT_EQ(Log().Get().size(), 1u);
        EXPECT_FALSE(Log().Get()[0].data);
    }
}

TEST_F(PlayGraphTest, PicturesAreHandedOutOnlyWhenWanted) {
    struct Case {
        bool decodeOnly, want, window;
        bool buffer, alsoDraw, data;
    } cases[] = {
        {true, false, false, true, false, false},
        {true, true, false, true, false, true},
        {false, false, true, false, false, false},
        {false, true, true, true, true, true},
    };
    HWND window = OrvPlatform_CreateWindow(0, 0, 64, 48, TRUE);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.decodeOnly << c.want << c.window);
        Stats().Clear();
        Log().Clear();
        Open(0, c.decodeOnly, c.want, c.window ? window : nullptr);
        Feed({K(Script(kPicture, 320, 240, 0x11)), P(Script(kPicture, 320, 240, 0x22))});
        auto calls = Stats().Calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].picture, c.buffer);
        EXPECT_EQ(calls[0].alsoDraw, c.alsoDraw);
        auto notices = Log().Get();
        ASSERT_EQ(notices.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(notices[i].kind, 1u);
            EXPECT_EQ(notices[i].data, c.data);
            if (c.data) {
                EXPECT_EQ(notices[i].size, 320u * 240 * 3 / 2);
                EXPECT_EQ(notices[i].a, 320u);
                EXPECT_EQ(notices[i].b, 240u);
                EXPECT_EQ(notices[i].first, i == 0 ? 0x11 : 0x22);
            } else {
                EXPECT_EQ(notices[i].size, 0u);
            }
        }
        EXPECT_EQ(graph->GetDecodedFrames(), 2u);
        graph.reset();
    }
    OrvPlatform_DestroyWindow(window);
}

TEST_F(PlayGraphTest, PictureSizeFollowsAndLargerPicturesStillComeOut) {
    Open(0, true, true);
    Feed({K(Script(kPicture, 352, 288, 1)), P(Script(kPicture, 1920, 1080, 2)),
          K(Script(kPicture, 704, 576, 3))});
    auto notices = Log().Get();
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_EQ(notices[1].a, 1920u);
    EXPECT_EQ(notices[1].first, 2);
    EXPECT_EQ(notices[2].a, 704u);
    EXPECT_EQ(graph->GetPictureWidth(), 704);
    EXPECT_EQ(graph->GetPictureHeight(), 576);
}

TEST_F(PlayGraphTest, KeyFrameRatesSetTheFileRateAndThePlayClock) {
    struct Case {
        uint8_t fps;
        uint32_t rate;
    } cases[] = {{0, 25}, {3, 25}, {4, 4}, {100, 100}, {101, 25}};
    for (const Case& c : cases) {
        Open();
        Feed({K(Script(kPicture), 2, 0, c.fps)});
        EXPECT_EQ(graph->GetFileFrameRate(), c.rate) << int(c.fps);
        EXPECT_EQ(graph->GetPlayFPS(), c.rate) << int(c.fps);
    }
    Open();
    graph->SetSpeed(50);
    Feed({K(Script(kPicture), 2, 0, 30)});
    EXPECT_EQ(graph->GetPlayFPS(), 60u);
    Open();
    EXPECT_TRUE(graph->SetPlayFPS(10));
    EXPECT_FALSE(graph->SetPlayFPS(251));
    EXPECT_FALSE(graph->SetPlayFPS(-1));
    Feed({K(Script(kPicture), 2, 0, 30)});
    EXPECT_EQ(graph->GetPlayFPS(), 10u) << "a fixed rate is the playing rate";
    EXPECT_EQ(graph->GetFileFrameRate(), 30u);
}

TEST_F(PlayGraphTest, PacingStepsFollowRateAndSpeed) {
    struct Case {
        uint8_t fps;
        uint32_t step;
        uint32_t expected;
        int32_t fixed = 0; // a fixed playing rate in place of the stream's
    } cases[] = {{25, 25, 40}, {25, 50, 20},     {25, 200, 5},     {25, 1, 1000},
                 {30, 25, 33}, {25, 25, 20, 50}, {25, 50, 10, 50}, {30, 25, 100, 10}};
    for (const Case& c : cases) {
        Open();
        graph->SetSpeed(c.step);
        ASSERT_TRUE(graph->SetPlayFPS(c.fixed));
        std::vector<StreamFrame> frames = {K(Script(kPicture), 2, 0, c.fps)};
        for (int i = 0; i < 4; ++i)
            frames.push_back(P(Script(kPicture)));
        TakeWaits();
        Feed(frames);
        auto waits = TakeWaits();
        // The first key frame is not held back; each later frame waits one step.
        ASSERT_EQ(waits.size(), 4u) << int(c.fps) << "/" << c.step;
        for (uint32_t w : waits)
            EXPECT_EQ(w, c.expected) << int(c.fps) << "/" << c.step;
    }
    // Play mode 2 is not paced.
    Open(2);
    TakeWaits();
    Feed({K(Script(kPicture)), P(Script(kPicture)), P(Script(kPicture))});
    EXPECT_TRUE(TakeWaits().empty());
}

namespace {
// A scripted decoder that takes time on the fake clock: as many ms as the script's fill value
// (key frames 20, predicted frames 10); it notes the tick at which each picture comes out.
std::vector<uint32_t> g_pictureTicks;
class SlowDecoder : public FakeDecoder {
public:
    using FakeDecoder::FakeDecoder;
    int32_t DecodeVideo(const uint8_t* data, uint32_t length, uint8_t* picture, int32_t* width,
                        int32_t* height, bool alsoDraw) override {
        if (length >= 6) FakeTick().fetch_add(data[5]);
        const int32_t r = FakeDecoder::DecodeVideo(data, length, picture, width, height, alsoDraw);
        if (r > 0) g_pictureTicks.push_back(FakeTick().load());
        return r;
    }
};
} // namespace

// Mended: the wait ended when a frame was due and only then was it decoded, so every key frame
// (which takes longer to decode) came out late. The wait now ends early by the decode time that
// frame kind was measured to take: after one frame of each kind, every picture comes out when
// it is due, 40 ms after the one before, key frames too, and the times do not drift.
TEST_F(PlayGraphTest, PicturesComeOutWhenDueHoweverLongTheirKindTakesToDecode) {
    g_pPlayGraphDecoderFactory.store([](uint32_t codec) -> IDecode* { return new SlowDecoder(codec); });
    g_pictureTicks.clear();
    Open();
    std::vector<StreamFrame> frames;
    for (int gop = 0; gop < 4; ++gop) {
        frames.push_back(K(Script(kPicture, 352, 288, 20), 2, static_cast<uint32_t>(gop)));
        for (int i = 0; i < 5; ++i)
            frames.push_back(P(Script(kPicture, 352, 288, 10)));
    }
    Feed(frames);
    ASSERT_EQ(g_pictureTicks.size(), frames.size());
    // The first key frame and the first predicted frame teach the decode times.
    for (size_t i = 3; i < g_pictureTicks.size(); ++i)
        EXPECT_EQ(g_pictureTicks[i] - g_pictureTicks[i - 1], 40u) << "picture " << i;
    EXPECT_EQ(g_pictureTicks.back() - g_pictureTicks[2], 40u * (frames.size() - 3));
}

TEST_F(PlayGraphTest, KeyDeltaRuleMovesTheDueTimeButNeverWaitsLongerThanTheBound) {
    // Stamps 14, 12, 10: the third key frame repeats the delta 2, so the next frame is due 2 s later.
    Open();
    TakeWaits();
    Feed({K(Script(kPicture), 2, 14), K(Script(kPicture), 2, 12), K(Script(kPicture), 2, 10),
          P(Script(kPicture))});
    auto waits = TakeWaits();
    ASSERT_EQ(waits.size(), 3u);
    EXPECT_EQ(waits[2], 2040u);

    // Rising stamps 10, 12, 14: the repeated delta is -2, so the due time moves 2 s back; the
    // next frame is late already and goes out without a wait (no wrap to a long wait).
    Open();
    TakeWaits();
    Feed({K(Script(kPicture), 2, 10), K(Script(kPicture), 2, 12), K(Script(kPicture), 2, 14),
          P(Script(kPicture))});
    waits = TakeWaits();
    ASSERT_EQ(waits.size(), 2u) << "the frame after the third key frame is not waited for";
    EXPECT_EQ(waits[0], 40u);
    EXPECT_EQ(waits[1], 40u);

    // Crafted stamps that would push the due time days ahead: each wait stays within the bound.
    Open();
    TakeWaits();
    Feed({K(Script(kPicture), 2, 900000), K(Script(kPicture), 2, 450000), K(Script(kPicture), 2, 0),
          P(Script(kPicture)), P(Script(kPicture))});
    waits = TakeWaits();
    ASSERT_FALSE(waits.empty());
    for (uint32_t w : waits)
        EXPECT_LE(w, PLAYGRAPH_MAX_PACE_WAIT_MS);
}

// Key frames stamped 900000, 450000 and 0 s: the equal differences hold the first predicted
// frame back by the longest wait (6.25 s). A stop ends that wait at once, both when it lands
// while the wait runs and when it lands before the wait begins, while the play thread is in the
// client's demux callback of that frame.
TEST_F(PlayGraphTest, StopWakesAPacingWaitAtOnce) {
    static std::atomic<int> s_waitsBegun{0};
    static std::atomic<int> s_stopAsked{0}, s_stopDone{0};
    g_pPlayGraphPaceHook.store(nullptr);
    g_pPlayGraphTickSource.store(nullptr);
    g_pPlayGraphWaitObserver.store([](uint32_t, uint32_t ms) {
        if (ms == PLAYGRAPH_MAX_PACE_WAIT_MS) s_waitsBegun.fetch_add(1);
    });
    constexpr uint32_t port = 152;
    auto* callbacks = new CCallBackManager(port);
    // The client's demux callback: on the first predicted frame it lets the stop in and returns
    // only when the stop is done, so the stop lands before the frame's pacing wait.
    callbacks->SetDemuxCallBack(
        [](int32_t, const FrameInfo* f, void*) {
            if (f->nType != 1 || f->nSubType != 1 || s_stopAsked.load() == 0) return;
            s_stopAsked.store(2);
            while (s_stopDone.load() == 0)
                std::this_thread::yield();
        },
        nullptr);
    ASSERT_EQ(g_portManager.m_pCallBack[port].exchange(callbacks), nullptr);
    for (bool beforeTheWait : {false, true}) {
        SCOPED_TRACE(beforeTheWait ? "stop before the wait begins" : "stop during the wait");
        s_waitsBegun = 0;
        s_stopAsked = beforeTheWait ? 1 : 0;
        s_stopDone = 0;
        Open(0, false, false, nullptr, port);
        Bytes bytes = MakeStream({K(Script(kPicture), 2, 900000), K(Script(kPicture), 2, 450000),
                                  K(Script(kPicture), 2, 0), P(Script(kPicture)), P(Script(kPicture))});
        std::atomic<bool> done{false};
        std::thread play([&] {
            graph->InputData(bytes.data(), static_cast<uint32_t>(bytes.size()));
            done = true;
        });
        if (beforeTheWait) {
            while (s_stopAsked.load() != 2)
                std::this_thread::yield();
        } else {
            // The observer runs under the lock the stop's wake takes: once it has counted, the
            // wake can only come after the wait has begun.
            while (s_waitsBegun.load() == 0)
                std::this_thread::yield();
        }
        auto t0 = std::chrono::steady_clock::now();
        graph->Stop();
        s_stopDone = 1;
        play.join();
        EXPECT_TRUE(done.load());
        // The wait would end by itself after 6.25 s.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3000));
        graph.reset();
    }
    g_pPlayGraphWaitObserver.store(nullptr);
    g_portManager.m_pCallBack[port].store(nullptr);
    delete callbacks;
}

TEST_F(PlayGraphTest, ClientResetStopsIntakeAndTheParserIsResetBeforeTheNextInput) {
    Open();
    Bytes bytes = MakeStream({K(Script(kPicture)), P(Script(kPicture))});
    // Half of the stream, then a buffer reset from the client: the held half is dropped.
    size_t half = bytes.size() - 4;
    graph->InputData(bytes.data(), static_cast<uint32_t>(half));
    EXPECT_EQ(Stats().Calls().size(), 1u);
    graph->Reset(2);
    graph->InputData(bytes.data() + half, 4);
    EXPECT_EQ(Stats().Calls().size(), 1u) << "no intake while stopped";
    graph->Start();
    Feed({P(Script(kPicture))});
    // The stray tail was dropped with the parser's bytes; the new predicted frame is decoded.
    EXPECT_EQ(Stats().Calls().size(), 2u);
    // Reset (0) waits for a new key frame.
    graph->Reset(0);
    Feed({P(Script(kPicture)), K(Script(kPicture))});
    EXPECT_EQ(Stats().Calls().size(), 3u);
}

TEST_F(PlayGraphTest, PlayedTimeCountsFromTheFirstStampAndNeverGoesNegative) {
    Open();
    EXPECT_EQ(graph->GetPlayedTime(), 0u);
    Feed({K(Script(kPicture), 2, 100), P(Script(kPicture)), P(Script(kPicture))});
    uint64_t first = graph->GetCurTimeStamp();
    EXPECT_EQ(graph->GetPlayedTime(), 80u);
    Feed({K(Script(kPicture), 2, 103)});
    EXPECT_EQ(graph->GetPlayedTime(), 3000u);
    EXPECT_EQ(graph->GetCurTimeStamp(), first + 3);
    // The stream clock steps back behind the first stamp.
    Feed({K(Script(kPicture), 2, 50), P(Script(kPicture))});
    EXPECT_EQ(graph->GetPlayedTime(), 40u);
}

TEST_F(PlayGraphTest, CurrentTimeOfStartCodeStreamsCountsFramesSinceTheKeyFrame) {
    Open();
    std::vector<StreamFrame> frames = {K(Script(kPicture), 2, 0)};
    for (int i = 0; i < 25; ++i)
        frames.push_back(P(Script(kPicture)));
    Feed(frames);
    uint32_t now[6] = {};
    graph->GetCurrentTime(reinterpret_cast<uint8_t*>(now));
    // The key frame was stamped 2024-05-06 07:08:09 (tests run in UTC); 25 frames at 25 fps later.
    EXPECT_EQ(std::vector<uint32_t>(now, now + 6), (std::vector<uint32_t>{2024, 5, 6, 7, 8, 10}));
    graph->GetCurrentTime(nullptr);
}

TEST_F(PlayGraphTest, DecodeOnlyUseStepsHasNoQueueAndKeepsThePictureSizeForTheNextUse) {
    Open(0, true);
    // A step of a decode-only graph pauses it like any other (its picture goes to the callback).
    EXPECT_EQ(graph->NextFrame(), 0);
    EXPECT_TRUE(graph->IsPaused());
    graph->Start();
    uint32_t count = 5;
    EXPECT_EQ(graph->GetBufferedCount(&count), -1);
    EXPECT_EQ(count, 0u);
    Feed({K(Script(kPicture, 2560, 1920))});
    EXPECT_EQ(graph->GetPlayFPS(), 25u);
    graph->Stop();
    graph->Close();
    // The next use of the same graph starts with the size it showed last: the play clock gets
    // that picture's bytes (above 4718592, the bound of the shorter period; a 352 x 288 graph
    // has 37).
    PlayGraphParams p{kPort, &Output, 3, 0, 0, nullptr, 0};
    graph->Open(p);
    EXPECT_EQ(graph->GetPictureWidth(), 2560);
    EXPECT_EQ(graph->GetPictureHeight(), 1920);
    EXPECT_EQ(graph->m_playClock.GetPeriod(), 35u);
    EXPECT_EQ(graph->GetBufferedCount(&count), 0);
    EXPECT_EQ(graph->NextFrame(), 0);
}

TEST_F(PlayGraphTest, OneH265BufferWithTwoPicturesIsDecodedInTwoParts) {
    // AUD, slice (first in picture), AUD, slice: two access units.
    Bytes two = {0, 0, 0, 1, 0x46, 0x01, 0x50, 0, 0, 1, 0x26, 0x01, 0xAF, 0x11, 0x22,
                 0, 0, 0, 1, 0x46, 0x01, 0x50, 0, 0, 1, 0x02, 0x01, 0x80, 0x33};
    int32_t n = CPlayGraph::SplitH265AccessUnit(two.data(), static_cast<int32_t>(two.size()));
    EXPECT_EQ(n, 16);
    Bytes one(two.begin(), two.begin() + 15);
    EXPECT_EQ(CPlayGraph::SplitH265AccessUnit(one.data(), static_cast<int32_t>(one.size())), -100);
    EXPECT_EQ(CPlayGraph::SplitH265AccessUnit(nullptr, 10), -100);

    Open(0, true, true);
    Feed({K(two, 4), K(one, 4)});
    auto calls = Stats().Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].length, 16u);
    EXPECT_EQ(calls[1].length, two.size() - 16);
    EXPECT_EQ(calls[2].length, one.size());
    // Not paced, not split.
    Stats().Clear();
    Open(2, true, true);
    Feed({K(two, 4)});
    EXPECT_EQ(Stats().Calls().size(), 1u);
}

TEST_F(PlayGraphTest, EndOfStreamHandsOutHeldPicturesOneStepApart) {
    Open(0, true, true);
    TakeWaits();
    Feed({K(Script(kHold)), P(Script(kHold)), P(Script(kPicture, 352, 288, 1))});
    Log().Clear();
    graph->EndOfStream();
    auto notices = Log().Get();
    ASSERT_EQ(notices.size(), 2u);
    for (const Notice& n : notices) {
        EXPECT_TRUE(n.data);
        EXPECT_EQ(n.first, 0x77);
    }
    // Two frames paced while feeding, then one step before each held picture and before the
    // call that finds none left.
    EXPECT_EQ(TakeWaits(), (std::vector<uint32_t>{40, 40, 40, 40, 40}));
    // Nothing is left: a second end hands out nothing.
    graph->EndOfStream();
    EXPECT_EQ(Log().Get().size(), 2u);
}

TEST_F(PlayGraphTest, DemuxCallbackGetsTheFramesOnTheirWayToTheDecoders) {
    constexpr uint32_t port = 151;
    static std::vector<std::pair<uint32_t, uint32_t>> seen; // type, sub-type
    seen.clear();
    auto* callbacks = new CCallBackManager(port);
    callbacks->SetDemuxCallBack(
        [](int32_t, const FrameInfo* f, void*) {
            seen.push_back({f->nType, f->nSubType});
        },
        nullptr);
    ASSERT_EQ(g_portManager.m_pCallBack[port].exchange(callbacks), nullptr);
    Open(0, false, false, nullptr, port);
    orvfix::StartCodeWriter w;
    uint32_t t = orvfix::PackTime(2024, 5, 6, 7, 8, 9);
    w.Pred(Script(kPicture));
    w.Key(Script(kPicture), 2, 25, 352, 288, t);
    w.Pred(Script(kPicture));
    w.Audio(Bytes(320, 1), 12, 2);
    w.Pred(Bytes()); // a frame without payload: the reference is lost
    w.Pred(Script(kPicture));
    Bytes bytes = w.Data();
    graph->InputData(bytes.data(), static_cast<uint32_t>(bytes.size()));
    graph.reset();
    g_portManager.m_pCallBack[port].store(nullptr);
    delete callbacks;
    EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 0}, {1, 1}, {2, 0}}));
}

TEST_F(PlayGraphTest, TopSpeedDropsPredictedFrames) {
    Open();
    graph->m_bFast.store(1);
    TakeWaits();
    Feed({K(Script(kPicture)), P(Script(kPicture)), P(Script(kPicture)), K(Script(kPicture))});
    EXPECT_EQ(Stats().Calls().size(), 2u);
    EXPECT_EQ(TakeWaits().size(), 1u);
}

} // namespace

namespace {
template <class P> bool WaitUntil(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
} // namespace

// Frames the decoder holds back for reordering are counted once, when their picture comes out; a
// frame that never gives a picture is counted with an empty notice once more frames wait than a
// decoder holds back, and the rest at the end of the stream.
TEST_F(PlayGraphTest, FramesWithoutAPictureYetAreCountedOnce) {
    Open();
    Feed({K(Script(kPicture)), P(Script(kHold)), P(Script(kHold)), P(Script(kPicture))});
    EXPECT_EQ(Log().Get().size(), 2u);
    graph->EndOfStream();
    EXPECT_EQ(Log().Get().size(), 4u) << "four frames, four notices";

    Open();
    Log().Clear();
    std::vector<StreamFrame> frames = {K(Script(kPicture))};
    for (uint32_t i = 0; i < PLAYGRAPH_MAX_HELD_FRAMES + 1; ++i)
        frames.push_back(P(Script(kNone)));
    Feed(frames);
    EXPECT_EQ(Log().Get().size(), 2u);
    graph->EndOfStream();
    EXPECT_EQ(Log().Get().size(), frames.size());
}

// After a seek the pictures before its target are decoded unseen: no notice, nothing copied, no
// pacing; the target is shown at once and the frames after it one step apart.
TEST_F(PlayGraphTest, SeekDecodesThePicturesBeforeItsTargetUnseen) {
    Open(0, false, true);
    Feed({K(Script(kPicture, 352, 288, 9))});
    graph->Reset(0);
    graph->BeginSeek(2);
    TakeWaits();
    Log().Clear();
    Stats().Clear();
    Feed({K(Script(kPicture, 352, 288, 1)), P(Script(kPicture, 352, 288, 2)),
          P(Script(kPicture, 352, 288, 3)), P(Script(kPicture, 352, 288, 4))});
    auto notices = Log().Get();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].first, 3);
    EXPECT_EQ(notices[1].first, 4);
    EXPECT_EQ(TakeWaits(), (std::vector<uint32_t>{40}));
    auto calls = Stats().Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_FALSE(calls[0].alsoDraw);
    EXPECT_FALSE(calls[1].alsoDraw);
    EXPECT_EQ(graph->GetSeekSkip(), 0u);
    EXPECT_EQ(graph->GetDecodedFrames(), 3u) << "the key frame before the seek and the two shown";
}

// A paused graph holds the play thread before the next picture: NextFrame lets exactly one more
// through, a seek shows its target and holds again, Start lets the rest go; Stop ends a hold.
TEST_F(PlayGraphTest, PausedGraphHoldsPicturesAndStepsOneAtATime) {
    Open(0, false, true);
    Feed({K(Script(kPicture, 352, 288, 1))});
    ASSERT_EQ(Log().Get().size(), 1u);
    graph->Pause();
    std::thread feeder([&] {
        Feed({P(Script(kPicture, 352, 288, 2)), P(Script(kPicture, 352, 288, 3)),
              P(Script(kPicture, 352, 288, 4)), P(Script(kPicture, 352, 288, 5))});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(Log().Get().size(), 1u) << "nothing passes the hold";
    EXPECT_EQ(graph->NextFrame(), 0);
    ASSERT_TRUE(WaitUntil([&] { return Log().Get().size() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Log().Get().size(), 2u) << "one step, one picture";
    graph->Start();
    feeder.join();
    auto notices = Log().Get();
    ASSERT_EQ(notices.size(), 5u);
    for (size_t i = 0; i < notices.size(); ++i)
        EXPECT_EQ(notices[i].first, i + 1);

    // A seek while paused: its target, then the hold again; Stop ends the hold.
    graph->Pause();
    graph->Reset(0);
    graph->BeginSeek(1);
    Log().Clear();
    std::thread second([&] {
        Feed({K(Script(kPicture, 352, 288, 6)), P(Script(kPicture, 352, 288, 7)),
              P(Script(kPicture, 352, 288, 8))});
    });
    ASSERT_TRUE(WaitUntil([&] { return Log().Get().size() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(Log().Get().size(), 1u);
    EXPECT_EQ(Log().Get()[0].first, 7);
    graph->Stop();
    second.join();
    EXPECT_EQ(Log().Get().size(), 1u);
}

// Decode-only graphs hold too; NextFrame lets exactly one picture through there as well.
TEST_F(PlayGraphTest, DecodeOnlyGraphHoldsWhilePausedAndSteps) {
    Open(0, true, true);
    Feed({K(Script(kPicture, 352, 288, 1))});
    ASSERT_EQ(Log().Get().size(), 1u);
    graph->Pause();
    std::thread feeder([&] { Feed({P(Script(kPicture, 352, 288, 2)), P(Script(kPicture, 352, 288, 3))}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(Log().Get().size(), 1u);
    EXPECT_EQ(graph->NextFrame(), 0);
    ASSERT_TRUE(WaitUntil([&] { return Log().Get().size() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Log().Get().size(), 2u) << "one picture per step";
    EXPECT_EQ(Log().Get()[1].first, 2);
    graph->Start();
    feeder.join();
    EXPECT_EQ(Log().Get().size(), 3u);
}
