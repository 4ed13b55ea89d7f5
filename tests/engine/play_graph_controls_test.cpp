// Play graph operations that client threads call while the play thread dispatches frames: the
// picture request, recording, display controls and the return to the pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "GraphTestUtil.h"
#include "engine/PlayGraph.h"
#include "engine/PlayGraphPool.h"
#include "orvane_platform.h"
#include "record/DecodeConver.h"
#include "video/GDIRender.h"

using namespace graphtest;

namespace {

constexpr uint32_t kPort = 9;

// The stamp stays 0, so key frames made here carry the same base time.
StreamFrame K(Bytes payload, uint8_t codec = 2) {
    return {'K', std::move(payload), codec, 25, 0};
}
StreamFrame P(Bytes payload) {
    return {'p', std::move(payload)};
}

class GraphControls : public GraphFixture {
protected:
    GraphControls() : GraphFixture(kPort) {}
    // Hides the fixture's Open and offers just the two settings these tests vary. Calling it twice
    // in one test replaces the first graph.
    void Open(bool decodeOnly = false, HWND window = nullptr) {
        GraphFixture::Open(0, decodeOnly, false, window);
    }
};

// ---- picture request ---------------------------------------------------------------------------

TEST_F(GraphControls, RequestGetsTheNextPictureWithItsRealSize) {
    Open();
    Feed({K(Script(kPicture, 352, 288, 1))});
    std::vector<uint8_t> out;
    int32_t w = 0, h = 0;
    // RequestPicture is expected to answer 0 or 1, so -1 means that the client is still waiting
    // and frames must keep coming.
    std::atomic<int32_t> result{-1};
    std::thread client([&] { result = graph->RequestPicture(&out, &w, &h, 5000); });
    // Feed until the client's request has been served (it may be published after a few frames,
    // later on a loaded machine).
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (result.load() == -1 && std::chrono::steady_clock::now() < end) {
        // The stream header says 352x288 while the decoder reports 1920x1080, so the size the
        // client gets has to come from the decoder and its buffer has to suit it: 1920 x 1080 x 3
        // / 2 = 3110400 bytes.
        Feed({P(Script(kPicture, 1920, 1080, 7))});
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    client.join();
    ASSERT_EQ(result, 1);
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
    ASSERT_EQ(out.size(), 1920u * 1080 * 3 / 2);
    // The decoder fills the whole picture with 7, so the first and the last byte together show
    // that it was delivered to its end.
    EXPECT_EQ(out.front(), 7);
    EXPECT_EQ(out.back(), 7);
    // The request's picture went to the buffer and was drawn as well (a frame fed after the
    // answer, before the loop saw it, is drawn only).
    const auto calls = Stats().Calls();
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const DecodeCall& c) { return c.picture && c.alsoDraw; }));
}

TEST_F(GraphControls, RequestTimesOutAndIsRefusedInDecodeOnlyUse) {
    Open(true);
    std::vector<uint8_t> out;
    int32_t w = 0, h = 0;
    // A graph opened for decoding only answers 0, the same value as a timeout, so the result alone
    // does not tell a client which of the two happened.
    EXPECT_EQ(graph->RequestPicture(&out, &w, &h, 1000), 0);
    Open();
    Feed({K(Script(kPicture))});
    auto t0 = std::chrono::steady_clock::now();
    {
        // The vector lives only in this block. Once the request has timed out the graph must not
        // keep its address, or the frames fed later would be written into freed memory.
        std::vector<uint8_t> gone;
        EXPECT_EQ(graph->RequestPicture(&gone, &w, &h, 50), 0);
        EXPECT_TRUE(gone.empty());
    }
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
    // The timed-out request's vector is gone: the next pictures must not be written into it.
    Feed({P(Script(kPicture)), P(Script(kPicture))});
    EXPECT_FALSE(Stats().Calls().back().picture) << "no request is left pending";
    EXPECT_EQ(graph->RequestPicture(nullptr, &w, &h, 10), 0);
}

TEST_F(GraphControls, ReturnToPoolForgetsTheCallbackAndTheRequest) {
    Open();
    auto cb = [](uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, void*) -> int32_t { return 0; };
    int user = 0;
    graph->SetWaterInfoCallBack(cb, &user);
    std::vector<uint8_t> out;
    int32_t w = 0, h = 0;
    std::thread client([&] { graph->RequestPicture(&out, &w, &h, 200); });
    // Gives the client time to place its request, so that the return to the pool meets a waiting
    // one.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    graph->OnReturnToPool();
    client.join();
    // Both variables start with non-null values, so reading null afterwards proves that the call
    // wrote them.
    ORVANE_WaterInfoCallBack got = cb;
    void* gotUser = &user;
    graph->GetWaterInfoCallBack(&got, &gotUser);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(gotUser, nullptr);
    Feed({K(Script(kPicture))});
    EXPECT_FALSE(Stats().Calls().back().picture);
}

// ---- recording -----------------------------------------------------------------------------------

struct WriterLog {
    // The graph owns its writers and deletes them, so a test watches these counters instead of the
    // objects. The log outlives single tests, which is why the recording test sets its counters to
    // zero first.
    std::atomic<int> opens{0}, closes{0}, procs{0}, made{0}, deleted{0};
    std::atomic<int> openResult{1};
};
WriterLog g_writer;

// Stands in for a real recorder: it writes no file and counts calls. Open returns whatever
// openResult says, and a value of 1 or more counts as open; frames passed to a writer that is not
// open are not counted.
class FakeWriter : public DecodeConver {
public:
    FakeWriter() { g_writer.made.fetch_add(1); }
    ~FakeWriter() override { g_writer.deleted.fetch_add(1); }
    int32_t Open(const char*) override {
        g_writer.opens.fetch_add(1);
        m_bOpen = g_writer.openResult.load() >= 1;
        return g_writer.openResult.load();
    }
    int32_t Close() override {
        g_writer.closes.fetch_add(1);
        m_bOpen = false;
        return 0;
    }
    int32_t proc(const uint8_t*, uint32_t, uint32_t width, uint32_t height, uint32_t,
                 const FrameInfo* fi) override {
        EXPECT_NE(fi, nullptr);
        EXPECT_GT(width * height, 0u);
        // The expectations above run on whichever thread feeds the graph, so each recorded frame
        // is checked for its frame information and a non-empty size, also in the race test.
        if (m_bOpen) g_writer.procs.fetch_add(1);
        return 1;
    }
    bool m_bOpen = false;
};
DecodeConver* MakeWriter(uint32_t) {
    return new FakeWriter();
}

TEST_F(GraphControls, RecordingTypesWritesAndClose) {
    g_writer.opens = g_writer.closes = g_writer.procs = g_writer.made = g_writer.deleted = 0;
    Open();
    // A writer that cannot be made: nothing records.
    g_pPlayGraphWriterFactory.store(+[](uint32_t) -> DecodeConver* { return nullptr; });
    // StartRecord answers 0 for failure. StopRecord then gives -1 because no writer is attached,
    // unlike the 0 it gives further down for a writer that is attached but already closed.
    EXPECT_EQ(graph->StartRecord("/tmp/x.avi", 2), 0);
    EXPECT_EQ(graph->StopRecord(), -1);
    g_pPlayGraphWriterFactory.store(&MakeWriter);
    for (uint32_t bad : {1u, 3u, 5u, 100u})
        EXPECT_EQ(graph->StartRecord("/tmp/x.raw", bad), 0) << bad;
    EXPECT_EQ(graph->StartRecord(nullptr, 0), 0);
    EXPECT_EQ(g_writer.made.load(), 0) << "bad requests are refused before a writer is made";
    // Types 0 and 2 are accepted by this test, and the race test below also asks for 4. With
    // openResult at 1, success is reported as 1.
    ASSERT_EQ(graph->StartRecord("/tmp/x.raw", 0), 1);
    Feed({K(Script(kPicture)), P(Script(kPicture)), P(Script(kNone))});
    EXPECT_EQ(g_writer.procs.load(), 3) << "every frame that reached the decoder is recorded, with a picture or not";
    graph->Stop();
    // Stop closes the writer once, and each of the two StopRecord calls closes it again, which
    // makes 3. A writer therefore has to tolerate Close on something already closed.
    EXPECT_EQ(g_writer.closes.load(), 1);
    EXPECT_EQ(graph->StopRecord(), 0);
    EXPECT_EQ(graph->StopRecord(), 0) << "the closed writer stays attached";
    EXPECT_EQ(g_writer.closes.load(), 3);
    // A second recording replaces the first writer.
    g_writer.openResult = 0;
    EXPECT_EQ(graph->StartRecord("/tmp/y.raw", 2), 0);
    EXPECT_EQ(g_writer.deleted.load(), 1);
    g_writer.openResult = 1;
    graph.reset();
    EXPECT_EQ(g_writer.deleted.load(), 2);
}

TEST_F(GraphControls, RecordingStartAndStopRaceWithThePlayThread) {
    g_pPlayGraphWriterFactory.store(&MakeWriter);
    Open();
    std::atomic<bool> stop{false};
    std::thread play([&] {
        Bytes bytes = MakeStream(
            {K(Script(kPicture, 64, 48)), P(Script(kPicture, 64, 48)), P(Script(kPicture, 64, 48))});
        while (!stop.load())
            graph->InputData(bytes.data(), static_cast<uint32_t>(bytes.size()));
    });
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
        // Runs through types 0, 2 and 4. Every second round leaves the recording active, so the
        // next start has to replace a writer that the play thread may be using.
        graph->StartRecord("/tmp/z.raw", (i % 3) * 2);
        if (i % 2) graph->StopRecord();
    }
    stop = true;
    // The play thread is joined before the final StopRecord and before bytes and graph go away,
    // since it uses both.
    play.join();
    graph->StopRecord();
    EXPECT_GT(g_writer.procs.load(), 0);
}

// ---- display controls ------------------------------------------------------------------------------

TEST_F(GraphControls, DisplayControlsNeedACurrentDecoder) {
    Open();
    HWND a = OrvPlatform_CreateWindow(0, 0, 64, 48, TRUE);
    RECT r{0, 0, 10, 10};
    uint32_t b = 0, c = 0, s = 0, h = 0;
    // No frame has been fed, so no decoder exists yet and the calls that need one return 0.
    // SetRenderMode still returns 1, as it can be chosen before the first frame; the next test
    // does so.
    EXPECT_EQ(graph->ChangeWnd(a), 0u);
    EXPECT_EQ(graph->SetDisplayRegion(3, a, &r, 1), 0u);
    EXPECT_EQ(graph->SetColor(0, 64, 64, 64, 64), 0);
    EXPECT_EQ(graph->GetColor(0, &b, &c, &s, &h), 0);
    graph->RectangleRegion(&r);
    EXPECT_EQ(graph->SetRenderMode(2), 1u);
    OrvPlatform_DestroyWindow(a);
}

TEST_F(GraphControls, RegionsWindowChangeAndColours) {
    // The windows are made before the graph and destroyed after it, because the graph may draw
    // into them until it is gone.
    HWND a = OrvPlatform_CreateWindow(0, 0, 64, 48, TRUE);
    HWND b = OrvPlatform_CreateWindow(0, 0, 64, 48, TRUE);
    Open();
    graph->SetRenderMode(1); // no class of its own: GDI
    Feed({K(Script(kPicture))});
    RECT r{1, 2, 30, 40};
    EXPECT_EQ(graph->SetDisplayRegion(0, a, &r, 1), 1u);
    EXPECT_EQ(graph->SetDisplayRegion(3, a, &r, 1), 1u);
    RECT r2{5, 5, 20, 20};
    // Region 3 is given a second time with another window and rectangle, which must succeed: a
    // number in use can be set anew. Numbers 0 to 15 are valid and 16 is the first one refused,
    // for colours as well.
    EXPECT_EQ(graph->SetDisplayRegion(3, b, &r2, 1), 1u);
    EXPECT_EQ(graph->SetDisplayRegion(16, a, &r, 1), 0u);
    EXPECT_EQ(graph->SetColor(16, 64, 64, 64, 64), 0);
    // Colour units: the client's 64 is neutral; hue 1 is stored as -178 and reads back as 0.
    uint32_t br = 0, co = 0, sa = 0, hu = 0;
    EXPECT_EQ(graph->SetColor(5, 64, 64, 64, 64), 1);
    EXPECT_EQ(graph->GetColor(5, &br, &co, &sa, &hu), 1);
    EXPECT_EQ(std::vector<uint32_t>({br, co, sa, hu}), std::vector<uint32_t>({64, 64, 64, 64}));
    EXPECT_EQ(graph->SetColor(5, 64, 64, 64, 1), 1);
    EXPECT_EQ(graph->GetColor(5, &br, &co, &sa, &hu), 1);
    EXPECT_EQ(hu, 0u);
    // One missing output pointer makes the whole call fail with 0.
    EXPECT_EQ(graph->GetColor(5, &br, nullptr, &sa, &hu), 0);
    // Values far outside 0..128 wrap in 32 bits instead of overflowing.
    EXPECT_EQ(graph->SetColor(6, 0xFFFFFFFFu, 0x80000000u, 7, 0x7FFFFFFFu), 1);
    EXPECT_EQ(graph->GetColor(6, &br, &co, &sa, &hu), 1);
    // Just the saturation is compared: 7 lies in the normal range and must come back unchanged,
    // while the other three are there to show that the arithmetic copes with extreme input.
    EXPECT_EQ(sa, 7u);
    // Window change: made for the window, moved, removed.
    EXPECT_EQ(graph->ChangeWnd(a), 1u);
    EXPECT_EQ(graph->ChangeWnd(b), 1u);
    EXPECT_EQ(graph->ChangeWnd(nullptr), 1u);
    // A null rectangle with a last argument of 0 removes region 3.
    EXPECT_EQ(graph->SetDisplayRegion(3, nullptr, nullptr, 0), 1u);
    RECT frame{0, 0, 8, 8};
    graph->RectangleRegion(&frame);
    graph.reset();
    OrvPlatform_DestroyWindow(a);
    OrvPlatform_DestroyWindow(b);
}

// After a window change the decoder's reset (a damaged frame) and a decoder made for another codec
// draw into the new window, not the one given at Open.
TEST_F(GraphControls, WindowChangeReachesTheDecodersResetAndTheNextCodec) {
    HWND a = OrvPlatform_CreateWindow(0, 0, 64, 48, TRUE);
    HWND b = OrvPlatform_CreateWindow(0, 0, 64, 48, TRUE);
    Open(false, a);
    Feed({K(Script(kPicture, 64, 48), 2)});
    ASSERT_EQ(graph->ChangeWnd(b), 1u);
    // The scripted error makes the decoder return -1, to which the graph answers with a Reset.
    // That Reset logs the window the decoder holds at this moment, so it must already be b.
    Feed({P(Script(kError))});
    // Changing from codec 2 to codec 4 makes the graph build a new decoder, whose Init supplies
    // the third window in the list.
    Feed({K(Script(kPicture, 64, 48), 4)});
    EXPECT_EQ(Stats().Windows(), std::vector<HWND>({a, b, b})) << "Init of H.264, its Reset, Init of H.265";
    graph.reset();
    OrvPlatform_DestroyWindow(a);
    OrvPlatform_DestroyWindow(b);
}

TEST_F(GraphControls, DisplayControlsRaceWithCodecSwitches) {
    HWND a = OrvPlatform_CreateWindow(0, 0, 64, 48, TRUE);
    Open();
    graph->SetRenderMode(2);
    std::atomic<bool> stop{false};
    std::thread play([&] {
        // The stream changes codec in the middle and again when it repeats, so decoders are made
        // and deleted all the time while the other thread calls the display controls on the
        // current one.
        Bytes bytes = MakeStream({K(Script(kPicture, 64, 48), 2), P(Script(kPicture, 64, 48)),
                                  K(Script(kPicture, 64, 48), 4), P(Script(kPicture, 64, 48))});
        while (!stop.load())
            graph->InputData(bytes.data(), static_cast<uint32_t>(bytes.size()));
    });
    RECT r{0, 0, 16, 16};
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
        // Uses regions 1 to 15, with a window in odd rounds and null in even ones. ChangeWnd gets
        // null in every third round, so the pairings of the two keep shifting.
        graph->SetDisplayRegion(1 + i % 15, i % 2 ? a : nullptr, &r, 1);
        graph->ChangeWnd(i % 3 ? a : nullptr);
        graph->RectangleRegion(&r);
        graph->SetColor(i % 16, 1, 2, 3, 4);
    }
    stop = true;
    play.join();
    // Close comes before the counts are compared, because a decoder still in use would otherwise
    // be missing from the deleted ones. Equal counts then show that no decoder was leaked in a
    // switch.
    graph->Close();
    EXPECT_EQ(Stats().created.load(), Stats().deleted.load());
    OrvPlatform_DestroyWindow(a);
}

// ---- pause -------------------------------------------------------------------------------------

TEST_F(GraphControls, PausedAudioFrameHoldsThePlayThreadUntilStopWakesIt) {
    Open();
    Feed({K(Script(kPicture))});
    graph->Pause();
    orvfix::StartCodeWriter w;
    w.Audio(Bytes(320, 1), 12, 2);
    Bytes audio = w.Data();
    std::atomic<bool> done{false};
    // InputData runs on its own thread because a paused graph holds the caller inside it. The flag
    // set after it shows whether the call has returned.
    std::thread play([&] {
        graph->InputData(audio.data(), static_cast<uint32_t>(audio.size()));
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_FALSE(done.load());
    auto t0 = std::chrono::steady_clock::now();
    // Stop is called while the other thread is still blocked in InputData. The join must then
    // return quickly, or closing a paused graph would hang its client.
    graph->Stop();
    play.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    // Stepping drops audio frames at once instead of waiting.
    Open();
    Feed({K(Script(kPicture))});
    // Stepping replaces the pause here. The audio is fed on the test's own thread, so a graph that
    // waited as in the first half would stall the test itself.
    graph->NextFrame();
    auto t1 = std::chrono::steady_clock::now();
    graph->InputData(audio.data(), static_cast<uint32_t>(audio.size()));
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(500));
}

} // namespace

// ---- stop ----------------------------------------------------------------------------------------

namespace stopcases {

// The play thread's input on a thread of its own; true when it returned within the limit (else the
// graph is stopped again, which ended every hold before the mend as well, and the input joined).
bool InputReturns(CPlayGraph* graph, const Bytes& bytes) {
    std::atomic<bool> done{false};
    std::thread play([&] {
        graph->InputData(bytes.data(), static_cast<uint32_t>(bytes.size()));
        done = true;
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const bool returned = done.load();
    while (!done.load()) {
        graph->Start();
        graph->Stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    play.join();
    return returned;
}

} // namespace stopcases

// Once Stop has begun, no control or reset makes the graph run or pause again until the next
// Open: a play thread that goes on with the frames it still has (a key frame, pictures, sound)
// passes every hold and returns.
TEST_F(GraphControls, AfterAStopNoControlOrResetRunsOrPausesTheGraphAgain) {
    orvfix::StartCodeWriter w;
    w.Key(Script(kPicture), 2, 25, 352, 288, orvfix::PackTime(2024, 5, 6, 7, 8, 9));
    w.Pred(Script(kPicture));
    w.Audio(Bytes(320, 1), 12, 2);
    w.Pred(Script(kPicture));
    const Bytes frames = w.Data();
    struct Case {
        const char* name;
        std::function<void(CPlayGraph*)> after;
    };
    const std::vector<Case> cases = {
        {"start, pause", [](CPlayGraph* g) { g->Start();
                                       g->Pause(); }},
        {"reset 0, pause", [](CPlayGraph* g) { g->Reset(0);
                                          g->Pause(); }},
        {"reset 3, pause", [](CPlayGraph* g) { g->Reset(3);
                                          g->Pause(); }},
        {"pause, reset 0", [](CPlayGraph* g) { g->Pause();
                                          g->Reset(0); }},
        {"step, reset 0", [](CPlayGraph* g) { g->NextFrame();
                                         g->Reset(0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open();
        Feed({K(Script(kPicture))});
        graph->Stop();
        c.after(graph.get());
        EXPECT_FALSE(graph->IsPaused());
        EXPECT_TRUE(stopcases::InputReturns(graph.get(), frames)) << "the play thread is held after the stop";
        graph->Close();
    }
}

// A picture request a client waits on ends at the stop, and one made after it is refused.
TEST_F(GraphControls, APictureRequestEndsAtTheStop) {
    Open();
    Feed({K(Script(kPicture))});
    std::vector<uint8_t> out;
    int32_t w = 0, h = 0;
    std::atomic<int32_t> result{-1};
    // No picture comes (nothing is fed): only the stop can end the request's long wait.
    std::thread client([&] { result = graph->RequestPicture(&out, &w, &h, 40000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    graph->Stop();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (result.load() == -1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(result.load(), 0) << "the request still waits after the stop";
    client.join();
    EXPECT_TRUE(out.empty());
    std::atomic<int32_t> late{-1};
    std::thread after([&] { late = graph->RequestPicture(&out, &w, &h, 40000); });
    const auto end2 = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (late.load() == -1 && std::chrono::steady_clock::now() < end2)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(late.load(), 0) << "a request on a stopped graph waits";
    after.join();
    // The next Open plays again.
    Open();
    Feed({K(Script(kPicture)), P(Script(kPicture))});
    EXPECT_GE(graph->GetDecodedFrames(), 1u);
}

// ---- return to the pool ------------------------------------------------------------------------

namespace pooled {

// What a client can learn of a graph, as one comparable record.
struct Answers {
    uint32_t fps, fileRate, codecFlag, renderMode;
    int32_t width, height, recording;
    uint64_t stamp, played, decoded;
    bool paused;
    uint8_t fast;
    uint32_t date[6];
    ORVANE_WaterInfoCallBack water;
    bool operator==(const Answers& o) const {
        return fps == o.fps && fileRate == o.fileRate && codecFlag == o.codecFlag && renderMode == o.renderMode &&
               width == o.width && height == o.height && recording == o.recording && stamp == o.stamp &&
               played == o.played && decoded == o.decoded && paused == o.paused && fast == o.fast &&
               std::memcmp(date, o.date, sizeof(date)) == 0 && water == o.water;
    }
    friend std::ostream& operator<<(std::ostream& out, const Answers& a) {
        return out << "{fps " << a.fps << ", file rate " << a.fileRate << ", codec " << a.codecFlag << ", mode "
                   << a.renderMode << ", size " << a.width << "x" << a.height << ", recording " << a.recording
                   << ", stamp " << a.stamp << ", played " << a.played << ", decoded " << a.decoded
                   << ", paused " << a.paused << ", fast " << int(a.fast) << ", year " << a.date[0]
                   << ", water " << (a.water != nullptr) << "}";
    }
};
Answers AnswersOf(CPlayGraph* g) {
    Answers a{};
    a.fps = g->GetPlayFPS();
    a.fileRate = g->GetFileFrameRate();
    a.codecFlag = g->GetCodecFlag();
    a.renderMode = g->GetRenderMode();
    a.width = g->GetPictureWidth();
    a.height = g->GetPictureHeight();
    a.recording = g->StopRecord();
    a.stamp = g->GetCurTimeStamp();
    a.played = g->GetPlayedTime();
    a.decoded = g->GetDecodedFrames();
    a.paused = g->IsPaused();
    a.fast = g->m_bFast.load();
    g->GetCurrentTime(reinterpret_cast<uint8_t*>(a.date));
    void* user = nullptr;
    g->GetWaterInfoCallBack(&a.water, &user);
    return a;
}

int32_t Water(uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, void*) {
    return 0;
}

} // namespace pooled

// A graph a port used every way (speed, fixed rate, top-speed flag, pause, render mode, a large
// picture at 12 frames per second, recording, analysis callback) answers every query as a new
// graph does once it is back in the pool, and then plays the same frames the same way (the same
// pictures, paced alike).
TEST_F(GraphControls, AGraphBackFromThePoolAnswersAndPlaysAsANewOne) {
    g_pPlayGraphWriterFactory.store(&MakeWriter);
    auto fresh = std::make_unique<CPlayGraph>();
    const pooled::Answers expected = pooled::AnswersOf(fresh.get());
    Open();
    const std::vector<StreamFrame> used = {{'K', Script(kPicture, 1920, 1080, 3), 4, 12, 5},
                                           {'p', Script(kPicture, 1920, 1080, 4)},
                                           {'K', Script(kPicture, 1920, 1080, 5), 4, 12, 6}};
    ASSERT_EQ(graph->StartRecord("/tmp/pooled.raw", 0), 1);
    Feed(used);
    graph->SetSpeed(200);
    graph->SetPlayFPS(30);
    graph->m_bFast.store(1);
    graph->SetRenderMode(RENDER_MODE_GDI);
    graph->SetWaterInfoCallBack(&pooled::Water, nullptr);
    graph->Pause();
    graph->Stop();
    graph->Close();
    graph->OnReturnToPool();
    EXPECT_EQ(pooled::AnswersOf(graph.get()), expected);

    // Both play one stream from their Open on: the same notices and the same pacing waits.
    const std::vector<StreamFrame> next = {K(Script(kPicture, 352, 288, 1)), P(Script(kPicture, 352, 288, 2)),
                                           P(Script(kPicture, 352, 288, 3)), K(Script(kPicture, 352, 288, 4))};
    auto play = [&](CPlayGraph* g) {
        Log().Clear();
        TakeWaits();
        PlayGraphParams p{kPort, &Output, 3, 0, 0, nullptr, 1};
        g->Open(p);
        g->Start();
        Bytes bytes = MakeStream(next);
        g->InputData(bytes.data(), static_cast<uint32_t>(bytes.size()));
        std::vector<uint32_t> seen;
        for (const Notice& n : Log().Get())
            seen.push_back(n.first);
        g->Stop();
        g->Close();
        return std::make_pair(seen, TakeWaits());
    };
    const auto pooledRun = play(graph.get());
    const auto freshRun = play(fresh.get());
    EXPECT_EQ(pooledRun.first, freshRun.first);
    EXPECT_EQ(pooledRun.second, freshRun.second);
    EXPECT_EQ(pooledRun.first.size(), 4u);
}

// The pool keeps at most its limit of graphs; one given back beyond it is deleted.
TEST(PlayGraphPoolLimit, KeepsAtMostItsLimit) {
    const size_t before = g_playGraphPool.Count();
    const size_t returned = g_playGraphPool.Returned();
    std::vector<CPlayGraph*> taken;
    for (size_t i = 0; i < PLAYGRAPH_POOL_LIMIT + 8; ++i)
        taken.push_back(g_playGraphPool.Acquire());
    for (CPlayGraph* g : taken)
        g_playGraphPool.Release(g); // the ones beyond the limit are freed (LeakSanitizer would tell)
    EXPECT_EQ(g_playGraphPool.Count(), PLAYGRAPH_POOL_LIMIT);
    EXPECT_EQ(g_playGraphPool.Returned(), returned + taken.size());
    // Back to what the other tests found.
    while (g_playGraphPool.Count() > before)
        delete g_playGraphPool.Acquire();
}
