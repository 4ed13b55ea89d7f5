// Lifecycles played for real: play, stop and play again; close and reopen; sixteen ports at once;
// stops from inside callbacks; a client that feeds from its source-buffer callback while the port
// is stopped; unloading the library with ports playing.
#include <dlfcn.h>

#include <cstring>
#include <fstream>

#include "PlaybackTestUtil.h"
#include "engine/PlayGraph.h"

using namespace playtest;

namespace {

const char* kMedia = "h264_352x288_25.h264";

// Plays the file on the port until its end (decode-only), fast; the pictures it gave.
std::vector<uint64_t> PlayToEnd(int32_t port, const std::string& file, HWND window) {
    Pictures(port).Clear();
    EXPECT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
    EXPECT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
    EXPECT_EQ(ORVANE_SetDecCBStream(port, 1), 1); // drawn and copied, so that Fast applies
    EXPECT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
    EXPECT_EQ(ORVANE_Play(port, window), 1);
    PlayFast(port);
    EXPECT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() >= 1; }));
    return Pictures(port).Hashes();
}

} // namespace

TEST_F(PlaybackTest, PlayStopPlayAndCloseReopenPlayGiveEveryPictureEachTime) {
    const std::vector<uint64_t>& reference = ReferenceHashes(kMedia);
    if (reference.empty()) GTEST_SKIP() << "no ffmpeg media";
    const std::string file = WriteRecording(dir, kMedia, Format::StartCode);
    const int32_t port = 30;
    HWND window = Window();
    EXPECT_EQ(PlayToEnd(port, file, window), reference);
    EXPECT_EQ(ORVANE_Stop(port), 1);
    // Play again on the stopped port, same source (Stop dropped the decode callback).
    Pictures(port).Clear();
    ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
    ASSERT_EQ(ORVANE_SetDecCBStream(port, 1), 1);
    ASSERT_EQ(ORVANE_Play(port, window), 1);
    PlayFast(port);
    ASSERT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() >= 1; }));
    EXPECT_EQ(Pictures(port).Hashes(), reference);
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
    // OpenFile, CloseFile, OpenFile, Play.
    ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
    ASSERT_EQ(ORVANE_CloseFile(port), 1);
    EXPECT_EQ(PlayToEnd(port, file, window), reference);
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
}

TEST_F(PlaybackTest, SixteenPortsPlayAtOnce) {
    const std::vector<uint64_t>& reference = ReferenceHashes(kMedia);
    if (reference.empty()) GTEST_SKIP() << "no ffmpeg media";
    const std::string file = WriteRecording(dir, kMedia, Format::StartCode);
    const Bytes bytes = orvfix::LoadFile(file);
    std::vector<int32_t> ports;
    for (int i = 0; i < 16; ++i)
        ports.push_back(40 + i);
    std::vector<std::thread> feeders;
    for (int32_t port : ports) {
        // Half of the ports play the file, the other half the same bytes as a live stream.
        if (port % 2 == 0) {
            ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
            ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
        } else {
            ASSERT_EQ(ORVANE_OpenStream(port, nullptr, 0, 1024 * 1024), 1);
        }
        ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
        ASSERT_EQ(ORVANE_Play(port, Window()), 1);
        if (port % 2 == 1)
            feeders.emplace_back([&bytes, port] { EXPECT_TRUE(FeedStream(port, bytes, port)); });
    }
    for (std::thread& t : feeders)
        t.join();
    for (int32_t port : ports) {
        SCOPED_TRACE(port);
        ASSERT_TRUE(WaitFor([&] {
            return Pictures(port).count.load() == static_cast<int>(reference.size());
        })) << Pictures(port).count.load();
        EXPECT_EQ(Pictures(port).Hashes(), reference);
    }
    for (int32_t port : ports) {
        EXPECT_EQ(ORVANE_Stop(port), 1);
        if (port % 2 == 0)
            EXPECT_EQ(ORVANE_CloseFile(port), 1);
        else
            EXPECT_EQ(ORVANE_CloseStream(port), 1);
    }
}

namespace {
std::atomic<int32_t> g_stopInPicture{-1};
std::atomic<int32_t> g_stopInFileEnd{-1};
void StopAtFileEnd(int32_t port, void*) {
    g_stopInFileEnd = ORVANE_Stop(port); // the file-end thread is the client's to use
    Pictures(port).fileEnds++;
}
} // namespace

// A stop asked for on the play thread (a picture callback) is refused and changes nothing; one
// asked for from the file-end callback stops the port.
TEST_F(PlaybackTest, StopFromInsideCallbacks) {
    if (ReferenceHashes(kMedia).empty()) GTEST_SKIP() << "no ffmpeg media";
    const std::string file = WriteRecording(dir, kMedia, Format::StartCode);
    const int32_t port = 31;
    g_stopInPicture = -1;
    g_stopInFileEnd = -1;
    Pictures(port).onPicture = [](int32_t p) {
        if (Pictures(p).count.load() == 10) g_stopInPicture = ORVANE_Stop(p);
    };
    ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
    ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
    ASSERT_EQ(ORVANE_SetDecCBStream(port, 1), 1);
    ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &StopAtFileEnd, nullptr), 1);
    ASSERT_EQ(ORVANE_Play(port, Window()), 1);
    PlayFast(port);
    ASSERT_TRUE(WaitFor([&] { return g_stopInFileEnd.load() >= 0; }));
    EXPECT_EQ(g_stopInPicture.load(), 0);
    EXPECT_EQ(g_stopInFileEnd.load(), 1);
    EXPECT_EQ(Pictures(port).count.load(), static_cast<int>(ReferenceHashes(kMedia).size()));
    EXPECT_EQ(g_portManager.m_pPlayer[port], nullptr);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
}

namespace {
struct PullFeed {
    std::atomic<size_t> at{0};
    Bytes bytes;
    std::atomic<int> refused{0};
};
PullFeed g_pull;
// A client that feeds its stream from the source-buffer callback, on the play thread.
void FeedFromSourceBuf(int32_t port, uint32_t, void*) {
    size_t at = g_pull.at.load();
    size_t n = std::min<size_t>(g_pull.bytes.size() - at, 4096);
    if (n == 0) g_pull.at = at = 0, n = 4096; // around again
    if (ORVANE_InputData(port, g_pull.bytes.data() + at, static_cast<uint32_t>(n)) == 1)
        g_pull.at = at + n;
    else
        g_pull.refused++;
    ORVANE_ResetSourceBufFlag(port);
}
} // namespace

// The play thread calls ORVANE_InputData from the source-buffer callback while another thread is
// inside ORVANE_Stop: the stop used to hold the port lock that the callback waited for.
TEST_F(PlaybackTest, StopWhileTheSourceBufferCallbackFeedsTheStream) {
    if (ReferenceHashes(kMedia).empty()) GTEST_SKIP() << "no ffmpeg media";
    g_pull.bytes = orvfix::LoadFile(WriteRecording(dir, kMedia, Format::StartCode));
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const int32_t port = 32;
        g_pull.at = 0;
        Pictures(port).Clear();
        ASSERT_EQ(ORVANE_OpenStream(port, nullptr, 0, 256 * 1024), 1);
        ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
        ASSERT_EQ(ORVANE_SetSourceBufCallBack(port, 0xFFFFFFFFu, &FeedFromSourceBuf, nullptr), 1);
        ASSERT_EQ(ORVANE_Play(port, Window()), 1);
        ASSERT_TRUE(WaitFor([&] { return Pictures(port).count.load() >= 5; }));
        auto start = std::chrono::steady_clock::now();
        auto stop = std::async(std::launch::async, [&] { return ORVANE_Stop(port); });
        ASSERT_EQ(stop.wait_for(5s), std::future_status::ready) << "deadlock";
        EXPECT_EQ(stop.get(), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        ORVANE_SetSourceBufCallBack(port, 0, nullptr, nullptr);
        EXPECT_EQ(ORVANE_CloseStream(port), 1);
    }
}

namespace {
struct ModuleCopy {
    ModuleCopy() {
        char pattern[] = "/tmp/orvane_unload_XXXXXX";
        dir = mkdtemp(pattern);
        path = dir + "/libOrvaneModule.so";
        fs::copy_file(ORVANE_MODULE_FILE, path);
        handle = dlopen(path.c_str(), RTLD_LOCAL | RTLD_NOW);
    }
    ~ModuleCopy() {
        if (handle != nullptr) dlclose(handle);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    template <class F> F Get(const char* name) { return reinterpret_cast<F>(dlsym(handle, name)); }
    std::string dir, path;
    void* handle = nullptr;
};
std::atomic<int> g_copyPictures{0};
void CountCopyPicture(int32_t, const uint8_t*, uint32_t, const DecodeFrameInfo*, uint32_t) {
    g_copyPictures++;
}
} // namespace

// Unloading the library while ports play: every play thread is stopped and waited for before the
// objects it uses go away (AddressSanitizer checks the rest).
TEST_F(PlaybackTest, UnloadWithPortsPlaying) {
    if (ReferenceHashes(kMedia).empty()) GTEST_SKIP() << "no ffmpeg media";
    const std::string file = WriteRecording(dir, kMedia, Format::StartCode);
    const Bytes bytes = orvfix::LoadFile(file);
    ModuleCopy copy;
    ASSERT_NE(copy.handle, nullptr) << dlerror();
    auto openFile = copy.Get<int32_t (*)(int32_t, const char*)>("ORVANE_OpenFile");
    auto openStream = copy.Get<int32_t (*)(int32_t, const uint8_t*, uint32_t, uint32_t)>("ORVANE_OpenStream");
    auto play = copy.Get<int32_t (*)(int32_t, void*)>("ORVANE_Play");
    auto input = copy.Get<int32_t (*)(int32_t, const uint8_t*, uint32_t)>("ORVANE_InputData");
    auto setDec = copy.Get<int32_t (*)(int32_t, ORVANE_DecCallBack)>("ORVANE_SetDecCallBack");
    auto setEnd = copy.Get<int32_t (*)(int32_t, ORVANE_FileEndCallBack, void*)>("ORVANE_SetFileEndCallBack");
    ASSERT_TRUE(openFile && openStream && play && input && setDec && setEnd);
    g_copyPictures = 0;
    OrvGlCounters glBefore{};
    OrvPlatform_GetGlCounters(&glBefore);
    const long long swapsBefore = glBefore.swaps;
    HWND window = Window();
    for (int32_t port : {1, 2, 3}) {
        ASSERT_EQ(openFile(port, file.c_str()), 1);
        ASSERT_EQ(setDec(port, &CountCopyPicture), 1);
        ASSERT_EQ(setEnd(port, &FileEndCb, nullptr), 1);
        ASSERT_EQ(play(port, port == 3 ? window : nullptr), 1);
    }
    ASSERT_EQ(openStream(4, nullptr, 0, 1024 * 1024), 1);
    ASSERT_EQ(play(4, window), 1);
    ASSERT_EQ(input(4, bytes.data(), static_cast<uint32_t>(bytes.size() / 2)), 1);
    // A short file that has reached its end: its file-end thread is in the registry that the
    // teardown joins through (the registry used to be gone by then).
    std::vector<Bytes> frames = MediaFrames(kMedia);
    const std::string shortFile = dir.path + "/short.h264";
    ASSERT_TRUE(orvfix::SaveFile(shortFile, MakeRecording({frames.begin(), frames.begin() + 3},
                                                          Format::StartCode, OptionsFor(kMedia))));
    ASSERT_EQ(openFile(5, shortFile.c_str()), 1);
    ASSERT_EQ(setEnd(5, &FileEndCb, nullptr), 1);
    ASSERT_EQ(play(5, nullptr), 1);
    ASSERT_TRUE(WaitFor([&] { return Pictures(5).fileEnds.load() >= 1; }));
    ASSERT_TRUE(WaitFor([&] { return g_copyPictures.load() >= 10; }));
    // The windows' renderers exist and draw: the first GL context of a process looks the driver
    // up under the loader's lock, which an unload in progress holds while it waits for the play
    // thread creating it.
    ASSERT_TRUE(WaitFor([&] {
        OrvGlCounters gl{};
        OrvPlatform_GetGlCounters(&gl);
        return gl.swaps >= swapsBefore + 2;
    }));
    dlclose(copy.handle); // ports still playing
    copy.handle = nullptr;
    const int after = g_copyPictures.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(g_copyPictures.load(), after); // no thread of the unloaded copy runs any more
    // The windows' GL contexts went with the copy.
    OrvGlCounters glAfter{};
    OrvPlatform_GetGlCounters(&glAfter);
    EXPECT_EQ(glAfter.liveContexts, glBefore.liveContexts);
    EXPECT_EQ(glAfter.currentContexts, 0);
}

namespace {

struct DrawGate {
    std::atomic<bool> entered{false};
    std::atomic<bool> go{false};
    std::atomic<int32_t> inputResult{-1};
};
DrawGate g_drawGate;

// The first draw callback waits on the play thread (holding the picture being drawn) until the
// window change has started, then calls a locked export of its port.
void DrawThenCallALockedExport(int32_t port, ORVANE_HDC, void*) {
    if (g_drawGate.entered.exchange(true)) return;
    while (!g_drawGate.go.load())
        std::this_thread::sleep_for(1ms);
    const uint8_t bytes[4] = {0, 0, 0, 1};
    g_drawGate.inputResult = ORVANE_InputData(port, bytes, sizeof(bytes));
}

} // namespace

// ORVANE_ChangeWnd holds the port lock while it waits for the picture being drawn; a draw
// callback that called a locked export of the port then waited for that lock for ever.
TEST_F(PlaybackTest, LockedExportFromADrawCallbackDuringAWindowChangeDoesNotDeadlock) {
    const std::string media = "h264_352x288_25.h264";
    if (ReferenceHashes(media).empty()) GTEST_SKIP() << "no ffmpeg media";
    const int32_t port = 27;
    g_drawGate.entered = false; // a repeated run starts with a closed gate
    g_drawGate.go = false;
    g_drawGate.inputResult = -1;
    HWND first = Window(352, 288), second = Window(352, 288);
    ASSERT_EQ(ORVANE_OpenFile(port, WriteRecording(dir, media, Format::StartCode).c_str()), 1);
    ASSERT_EQ(ORVANE_RigisterDrawFun(port, &DrawThenCallALockedExport, nullptr), 1);
    ASSERT_EQ(ORVANE_Play(port, first), 1);
    ASSERT_TRUE(WaitFor([&] { return g_drawGate.entered.load(); }));
    auto change = std::async(std::launch::async, [&] { return ORVANE_ChangeWnd(port, second); });
    std::this_thread::sleep_for(50ms); // the change holds the port lock and waits for the drawing
    g_drawGate.go = true;
    ASSERT_EQ(change.wait_for(3s), std::future_status::ready) << "deadlock";
    EXPECT_EQ(change.get(), 1);
    EXPECT_EQ(g_drawGate.inputResult.load(), 0);
    EXPECT_EQ(ORVANE_RigisterDrawFun(port, nullptr, nullptr), 1);
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
}

namespace {
int32_t WaterCb(uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, void*) {
    return 0;
}
} // namespace

// A graph goes back to the pool and serves the next player of any port: that player sees none of
// the last port's stream date, render mode or analysis callback, while the port that set them
// keeps its callback (and render mode) over a stop and play.
TEST_F(PlaybackTest, APooledGraphCarriesNothingOfItsLastPort) {
    const std::string file = WriteRecording(dir, kMedia, Format::StartCode);
    if (file.empty()) GTEST_SKIP() << "no ffmpeg media";
    const int32_t x = 31, y = 32;
    HWND window = Window();
    int tag = 0;
    g_portManager.m_nRenderMode[x] = 2; // as a render-mode export stores it for the port
    std::vector<uint64_t> pictures = PlayToEnd(x, file, window);
    ASSERT_FALSE(pictures.empty());
    CPlayer* player = g_portManager.m_pPlayer[x];
    CPlayGraph* graph = player->GetGraph();
    EXPECT_EQ(graph->GetRenderMode(), 2u);
    ASSERT_EQ(OrVANE_SetWaterInfoCallBack(x, &WaterCb, &tag), 1);
    uint32_t date[6] = {};
    player->QueryInfo(reinterpret_cast<uint8_t*>(date), 24);
    EXPECT_EQ(date[0], 2024u) << "the recording's key frames carry 2024-05-06";
    ASSERT_EQ(ORVANE_Stop(x), 1);

    // Port y's new player takes the same graph (the last one given back).
    ASSERT_EQ(ORVANE_OpenStream(y, nullptr, 0, 51200), 1);
    CPlayer* other = g_portManager.m_pPlayer[y];
    ASSERT_EQ(other->GetGraph(), graph);
    uint8_t info[24];
    std::memset(info, 0xAA, sizeof(info));
    other->QueryInfo(info, 24);
    EXPECT_EQ(std::vector<uint8_t>(info, info + 24), std::vector<uint8_t>(24, 0));
    EXPECT_EQ(graph->GetRenderMode(), 4u);
    ORVANE_WaterInfoCallBack fn = &WaterCb;
    void* user = &tag;
    ASSERT_EQ(ORVANE_Play(y, window), 1);
    graph->GetWaterInfoCallBack(&fn, &user);
    EXPECT_EQ(fn, nullptr);
    ASSERT_EQ(ORVANE_Stop(y), 1);

    // Port x plays again with a new player and whatever graph it gets: its callback and mode.
    ASSERT_EQ(ORVANE_Play(x, window), 1);
    CPlayGraph* again = g_portManager.m_pPlayer[x]->GetGraph();
    again->GetWaterInfoCallBack(&fn, &user);
    EXPECT_EQ(fn, &WaterCb);
    EXPECT_EQ(user, &tag);
    EXPECT_EQ(again->GetRenderMode(), 2u);
    ASSERT_EQ(ORVANE_Stop(x), 1);
    ASSERT_EQ(ORVANE_CloseFile(x), 1);
    ASSERT_EQ(ORVANE_CloseStream(y), 1);
    g_portManager.m_nRenderMode[x] = 4;
}

// Play on a player that steps frame by frame: the step ends and the file plays on to its end at
// normal speed, every picture in order.
TEST_F(PlaybackTest, PlayOnASteppingPlayerEndsTheStepAndPlaysOn) {
    const std::vector<uint64_t>& reference = ReferenceHashes(kMedia);
    if (reference.empty()) GTEST_SKIP() << "no ffmpeg media";
    const std::string file = WriteRecording(dir, kMedia, Format::StartCode);
    const int32_t port = 33;
    HWND window = Window();
    ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
    ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
    ASSERT_EQ(ORVANE_SetDecCBStream(port, 1), 1);
    ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
    ASSERT_EQ(ORVANE_Play(port, window), 1);
    ASSERT_TRUE(WaitFor([&] { return Pictures(port).count.load() >= 3; }));
    ASSERT_EQ(ORVANE_NextFrame(port), 1);
    CPlayer* player = g_portManager.m_pPlayer[port];
    ASSERT_TRUE(player->IsStepping());
    EXPECT_TRUE(player->GetGraph()->IsPaused());
    ASSERT_EQ(ORVANE_Play(port, window), 1);
    EXPECT_FALSE(player->IsStepping());
    EXPECT_FALSE(player->GetGraph()->IsPaused());
    PlayFast(port);
    ASSERT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() >= 1; }));
    EXPECT_EQ(Pictures(port).Hashes(), reference);
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
}

namespace {
// Holds the play thread once (inside its source-buffer callback, before it reads) until released.
struct ReadGate {
    static inline std::atomic<bool> entered{false}, release{false};
    static void Hook(int32_t, uint32_t, void*) {
        entered = true;
        while (!release.load())
            std::this_thread::sleep_for(1ms);
    }
};
} // namespace

// The bytes a stream port holds when the client resets its buffers are never shown; the bytes
// that follow the reset are, every picture of them. ResetSourceBuffer, and ResetBuffer (1).
TEST_F(PlaybackTest, StreamBytesBeforeAResetAreDroppedAndTheBytesAfterItPlay) {
    const std::vector<uint64_t>& reference = ReferenceHashes(kMedia);
    if (reference.empty()) GTEST_SKIP() << "no ffmpeg media";
    std::vector<Bytes> frames = MediaFrames(kMedia);
    const Bytes whole = MakeRecording(frames, Format::StartCode, OptionsFor(kMedia));
    // The first third of the recording, in the ring when the reset comes: none of its pictures
    // may show (they would come first and change the hashes).
    const Bytes before(whole.begin(), whole.begin() + whole.size() / 3);
    struct Case {
        const char* name;
        std::function<int32_t(int32_t)> reset;
    } cases[] = {{"ResetSourceBuffer", [](int32_t p) { return ORVANE_ResetSourceBuffer(p); }},
                 {"ResetBuffer 1", [](int32_t p) { return ORVANE_ResetBuffer(p, 1); }}};
    const int32_t port = 34;
    HWND window = Window();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pictures(port).Clear();
        ReadGate::entered = false;
        ReadGate::release = false;
        ASSERT_EQ(ORVANE_OpenStream(port, nullptr, 0, 4 * 1024 * 1024), 1);
        ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
        ASSERT_EQ(ORVANE_SetDecCBStream(port, 1), 1);
        ASSERT_EQ(ORVANE_SetSourceBufCallBack(port, 0xFFFFFFFFu, &ReadGate::Hook, nullptr), 1);
        ASSERT_EQ(ORVANE_Play(port, window), 1);
        ASSERT_TRUE(WaitFor([] { return ReadGate::entered.load(); }));
        ASSERT_EQ(ORVANE_InputData(port, before.data(), static_cast<uint32_t>(before.size())), 1);
        ASSERT_EQ(c.reset(port), 1);
        ReadGate::release = true;
        // Once the play thread has taken the reset, the whole recording follows.
        ASSERT_TRUE(WaitFor([&] { return g_portManager.m_pPlayer[port]->GetSourceBufferRemain() == 0; }));
        std::this_thread::sleep_for(50ms);
        PlayFast(port);
        ASSERT_TRUE(FeedStream(port, whole, 3));
        ASSERT_TRUE(
            WaitFor([&] { return Pictures(port).count.load() >= static_cast<int>(reference.size()); }));
        WaitQuiet(port);
        EXPECT_EQ(Pictures(port).Hashes(), reference);
        ORVANE_SetSourceBufCallBack(port, 0, nullptr, nullptr);
        EXPECT_EQ(ORVANE_Stop(port), 1);
        EXPECT_EQ(ORVANE_CloseStream(port), 1);
    }
}

// A live stream has no end: after all its pictures, no end-of-file callback, message or state.
TEST_F(PlaybackTest, AStreamNeverReportsTheEndOfAFile) {
    const std::vector<uint64_t>& reference = ReferenceHashes(kMedia);
    if (reference.empty()) GTEST_SKIP() << "no ffmpeg media";
    std::vector<Bytes> frames = MediaFrames(kMedia);
    const Bytes whole = MakeRecording(frames, Format::StartCode, OptionsFor(kMedia));
    const int32_t port = 35;
    HWND window = Window();
    ASSERT_EQ(ORVANE_OpenStream(port, nullptr, 0, 4 * 1024 * 1024), 1);
    ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
    ASSERT_EQ(ORVANE_SetDecCBStream(port, 1), 1);
    ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
    ASSERT_EQ(ORVANE_SetFileEndMsg(port, window, 0x1234), 1);
    ASSERT_EQ(ORVANE_Play(port, window), 1);
    PlayFast(port);
    ASSERT_TRUE(FeedStream(port, whole, 5));
    WaitQuiet(port, 1000ms);
    EXPECT_GE(Pictures(port).count.load(), static_cast<int>(reference.size()) - 4); // held back: no end drain
    EXPECT_EQ(Pictures(port).fileEnds.load(), 0);
    EXPECT_FALSE(g_portManager.m_pPlayer[port]->IsFileEnd());
    OrvPostedMessage m{};
    while (OrvPlatform_TakeMessage(window, &m))
        EXPECT_NE(m.message, 0x1234u);
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseStream(port), 1);
}
