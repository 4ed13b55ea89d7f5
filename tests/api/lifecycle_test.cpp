// The lifecycle exports: their frames, locks, trace texts, and the faults mended in them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ApiTestUtil.h"
#include "fixture_writers.h"
#include "OrvaneModule.h"
#include "api/CallBackManager.h"
#include "api/PortManager.h"
#include "engine/PlayGraph.h"
#include "engine/PlayGraphPool.h"
#include "engine/Player.h"
#include "orvane_platform.h"
#include "source/DataManager.h"
#include "video/DisplayManager.h"

using namespace std::chrono_literals;

namespace {

struct LifecycleTest : CleanPortsTest {
    void SetUp() override {
        CleanPortsTest::SetUp();
        window = OrvPlatform_CreateWindow(0, 0, 64, 48, TRUE);
    }
    void TearDown() override {
        CleanPortsTest::TearDown();
        OrvPlatform_DestroyWindow(window);
    }
    // A port with a data manager and a playing player (its play thread runs).
    void StartPlaying(int32_t port) {
        ORVANE_OpenStream(port, nullptr, 0, 51200);
        ASSERT_NE(g_portManager.m_pDataManager[port], nullptr);
        ASSERT_EQ(ORVANE_Play(port, window), 1);
        ASSERT_TRUE(g_portManager.m_pPlayer[port]->IsPlaying());
    }
    HWND window = nullptr;
};

// Runs call on another thread; true when it finished within the time (the lock was free).
template <class F> bool FinishesOnAnotherThread(F call) {
    auto done = std::async(std::launch::async, call);
    return done.wait_for(2s) == std::future_status::ready;
}

} // namespace

TEST_F(LifecycleTest, PlayWithoutOpenFailsWithErrorTwo) {
    const int32_t port = 30;
    EXPECT_EQ(ORVANE_Play(port, window), 0);
    EXPECT_EQ(ORVANE_GetLastError(port), 2u);
    EXPECT_EQ(g_portManager.m_pPlayer[port], nullptr); // nothing was created
}

TEST_F(LifecycleTest, StopWithoutPlayerFailsTwiceWithErrorTwo) {
    const int32_t port = 31;
    StartPlaying(port);
    int invalidated = OrvPlatform_GetInvalidateCount(window);
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(OrvPlatform_GetInvalidateCount(window), invalidated + 1); // the window repaints
    EXPECT_EQ(g_portManager.m_pPlayer[port], nullptr);
    EXPECT_EQ(ORVANE_GetLastError(port), 0u);
    EXPECT_EQ(ORVANE_Stop(port), 0);
    EXPECT_EQ(ORVANE_GetLastError(port), 2u);
    EXPECT_EQ(ORVANE_Stop(port), 0);
}

TEST_F(LifecycleTest, PlayAgainCreatesTheStoppedPlayerAnew) {
    const int32_t port = 32;
    StartPlaying(port);
    ASSERT_EQ(ORVANE_Stop(port), 1);
    ASSERT_EQ(ORVANE_Play(port, window), 1);
    ASSERT_NE(g_portManager.m_pPlayer[port], nullptr);
    EXPECT_TRUE(g_portManager.m_pPlayer[port]->IsPlaying());
    EXPECT_EQ(g_portManager.m_pPlayer[port]->GetDataManager(), g_portManager.m_pDataManager[port]);
    // Play on a playing port resumes: still one player, still playing.
    CPlayer* player = g_portManager.m_pPlayer[port];
    EXPECT_EQ(ORVANE_Play(port, window), 1);
    EXPECT_EQ(g_portManager.m_pPlayer[port], player);
}

TEST_F(LifecycleTest, StopDropsTheDecodeCallbackOnlyAndResetsTheStreamMode) {
    const int32_t port = 33;
    StartPlaying(port);
    ASSERT_EQ(ORVANE_SetDecCallBack(port, &DummyDec), 1);
    ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &DummyPortUser, nullptr), 1);
    ASSERT_EQ(ORVANE_SetDecCBStream(port, 1), 1);
    EXPECT_EQ(g_portManager.m_pDisplay[port]->GetDecCallBackMode(), 1u);
    g_portManager.m_nSoundPort = port;
    g_portManager.m_soundSharePorts = {3, static_cast<uint32_t>(port), 4};

    ASSERT_EQ(ORVANE_Stop(port), 1);
    CCallBackManager* callbacks = g_portManager.m_pCallBack[port];
    ASSERT_NE(callbacks, nullptr);
    EXPECT_EQ(callbacks->IsSet(CB_DECODE), 0);
    EXPECT_EQ(callbacks->IsSet(CB_FILE_END), 1);
    EXPECT_EQ(g_portManager.m_pDisplay[port]->GetDecCallBackMode(), 3u);
    EXPECT_EQ(g_portManager.m_nSoundPort, -1);
    EXPECT_EQ(g_portManager.m_soundSharePorts, (std::vector<uint32_t>{3, 4}));
    g_portManager.m_soundSharePorts.clear();
}

TEST_F(LifecycleTest, InputDataIsRefusedBeforePlayWithoutError) {
    const int32_t port = 34;
    const uint8_t bytes[16] = {};
    ASSERT_EQ(ORVANE_OpenStream(port, nullptr, 0, 51200), 1);
    ASSERT_NE(g_portManager.m_pPlayer[port], nullptr);
    EXPECT_EQ(ORVANE_InputData(port, bytes, sizeof(bytes)), 0);
    EXPECT_EQ(ORVANE_InputVideoData(port, bytes, sizeof(bytes)), 0);
    EXPECT_EQ(ORVANE_InputAudioData(port, bytes, sizeof(bytes)), 0);
    EXPECT_EQ(ORVANE_GetLastError(port), 0u);
    // A null pointer with a length is refused while playing too, without a crash.
    StartPlaying(port);
    EXPECT_EQ(ORVANE_InputData(port, nullptr, 100), 0);
}

TEST_F(LifecycleTest, OpenStreamRefusesBufferSizesOutOfBounds) {
    const int32_t port = 35;
    EXPECT_EQ(ORVANE_OpenStream(port, nullptr, 0, 51199), 0);
    EXPECT_EQ(ORVANE_OpenStream(port, nullptr, 0, 102400001), 0);
    EXPECT_EQ(ORVANE_OpenStream(port, nullptr, 0, 0), 0);
    EXPECT_EQ(ORVANE_GetLastError(port), 0u);
    // Both bounds are accepted.
    EXPECT_EQ(ORVANE_OpenStream(port, nullptr, 0, 51200), 1);
    EXPECT_EQ(ORVANE_OpenStream(port, nullptr, 0, 102400000), 1);
}

TEST_F(LifecycleTest, CloseDeletesTheDataManagerAndReportsItsResult) {
    const int32_t port = 36;
    ORVANE_OpenStream(port, nullptr, 0, 51200);
    ASSERT_NE(g_portManager.m_pDataManager[port], nullptr);
    EXPECT_EQ(ORVANE_CloseStream(port), 1); // 1 whenever there was a data manager
    EXPECT_EQ(g_portManager.m_pDataManager[port], nullptr);
    EXPECT_EQ(ORVANE_CloseStream(port), 0);
    EXPECT_EQ(ORVANE_GetLastError(port), 2u);

    g_portManager.m_nLastError[port] = 0;
    ORVANE_OpenStream(port, nullptr, 0, 51200);
    EXPECT_EQ(ORVANE_CloseFile(port), 0); // a stream is not a file, but it is deleted
    EXPECT_EQ(g_portManager.m_pDataManager[port], nullptr);
    EXPECT_EQ(ORVANE_GetLastError(port), 0u);
    EXPECT_EQ(ORVANE_CloseFile(port), 0);
    EXPECT_EQ(ORVANE_GetLastError(port), 2u);
    // The other objects stay.
    EXPECT_NE(g_portManager.m_pDisplay[port], nullptr);
    EXPECT_NE(g_portManager.m_pPlayer[port], nullptr);
}

TEST_F(LifecycleTest, OpenFileWithNullNameFailsCleanly) {
    const int32_t port = 37;
    EXPECT_EQ(ORVANE_OpenFile(port, nullptr), 0);
    EXPECT_EQ(ORVANE_GetLastError(port), 0u);
}

TEST_F(LifecycleTest, ChangeWndWithNullWindowCreatesNothing) {
    const int32_t port = 38;
    EXPECT_EQ(ORVANE_ChangeWnd(port, nullptr), 0);
    EXPECT_EQ(g_portManager.m_pDataManager[port], nullptr);
    EXPECT_EQ(g_portManager.m_pDisplay[port], nullptr);
    EXPECT_EQ(g_portManager.m_pPlayer[port], nullptr);
    // With a window it creates the port's objects (the window change itself needs a renderer).
    ORVANE_ChangeWnd(port, window);
    EXPECT_NE(g_portManager.m_pPlayer[port], nullptr);
}

TEST_F(LifecycleTest, ResetSourceBufferNeedsAPlayer) {
    const int32_t port = 39;
    EXPECT_EQ(ORVANE_ResetSourceBuffer(port), 0);
    EXPECT_EQ(ORVANE_GetLastError(port), 2u);
    StartPlaying(port);
    EXPECT_EQ(ORVANE_ResetSourceBuffer(port), 1);
}

TEST_F(LifecycleTest, TraceLinesCarryPortAndTheWindowsLow32Bits) {
    TraceCapture trace;
    const int32_t port = 40;
    void* bigHandle = reinterpret_cast<void*>(uintptr_t{0x7f00deadbeefULL});
    ORVANE_Play(port, bigHandle);
    ORVANE_Stop(port);
    ORVANE_OpenStream(port, nullptr, 0, 1);
    ORVANE_CloseStream(port);
    ORVANE_Play(-1, nullptr); // written before the range check
    EXPECT_TRUE(trace.Contains(
        "\n----ORVANE_Play port:40 hWnd:" + std::to_string(static_cast<int>(0xdeadbeefu)) + "----\n"));
    EXPECT_TRUE(trace.Contains("\n----ORVANE_Stop port:40----\n"));
    EXPECT_TRUE(trace.Contains("\n-------ORVANE_OpenStream port:40------\n"));
    EXPECT_TRUE(trace.Contains("\n-------ORVANE_CloseStream port:40------\n"));
    EXPECT_TRUE(trace.Contains("\n----ORVANE_Play port:-1 hWnd:0----\n"));
}

// ---- mended faults ----------------------------------------------------------------------------

// A close used to delete the data manager under a playing player, and a reopen gave the port a
// new data manager the player never saw: Play would then use freed memory.
TEST_F(LifecycleTest, CloseStopsThePlayerAndReopenHandsItTheNewSource) {
    const int32_t port = 41;
    StartPlaying(port);
    CPlayer* player = g_portManager.m_pPlayer[port];
    CDataManager* first = g_portManager.m_pDataManager[port];
    ASSERT_EQ(player->GetDataManager(), first);

    ASSERT_EQ(ORVANE_CloseStream(port), 1);
    EXPECT_FALSE(player->IsPlaying()); // stopped, its play thread ended
    EXPECT_EQ(player->GetDataManager(), nullptr);
    EXPECT_EQ(g_portManager.m_pPlayer[port], player); // the player itself stays

    ORVANE_OpenStream(port, nullptr, 0, 51200);
    CDataManager* second = g_portManager.m_pDataManager[port];
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(g_portManager.m_pPlayer[port], player);
    EXPECT_EQ(player->GetDataManager(), second);
    ASSERT_EQ(ORVANE_Play(port, window), 1);
    EXPECT_TRUE(player->IsPlaying());

    // The same for files.
    ASSERT_EQ(ORVANE_CloseFile(port), 0);
    EXPECT_FALSE(player->IsPlaying());
    EXPECT_EQ(player->GetDataManager(), nullptr);
    ORVANE_OpenFile(port, "/nonexistent/file.mp4");
    EXPECT_EQ(player->GetDataManager(), g_portManager.m_pDataManager[port]);
}

// The failure path used to delete the port's player, data manager and records even when they
// existed before the call (a playing player's objects included).
TEST_F(LifecycleTest, FailedCheckPortUndoesOnlyWhatItCreated) {
    const int32_t port = 42;
    StartPlaying(port);
    CPlayer* player = g_portManager.m_pPlayer[port];
    ORVANE_CloseStream(port); // data manager gone, player (stopped) and records stay
    ASSERT_EQ(ORVANE_Play(port, window), 0);
    g_portManager.m_nLastError[port] = 0;
    const PortObjects before = PortObjectsOf(port);
    ASSERT_EQ(before.data, nullptr);
    ASSERT_NE(before.display, nullptr);
    ASSERT_NE(before.sizeMsg, nullptr);

    g_nPortAllocFail = 1; // the new data manager cannot be made
    EXPECT_EQ(ORVANE_OpenStream(port, nullptr, 0, 51200), 0);
    EXPECT_EQ(ORVANE_GetLastError(port), 6u);
    EXPECT_EQ(PortObjectsOf(port), before); // player, display and both records stay as they were

    // A playing player survives a failed call as well, and keeps playing.
    ORVANE_OpenStream(port, nullptr, 0, 51200);
    ASSERT_EQ(ORVANE_Play(port, window), 1);
    delete g_portManager.m_pImageSizeMsg[port]; // make CheckPort allocate something
    g_portManager.m_pImageSizeMsg[port] = nullptr;
    g_nPortAllocFail = 1;
    EXPECT_EQ(ORVANE_SetFileEndMsg(port, nullptr, 1), 0);
    EXPECT_EQ(ORVANE_GetLastError(port), 6u);
    EXPECT_EQ(g_portManager.m_pPlayer[port], player);
    EXPECT_TRUE(player->IsPlaying());
    EXPECT_NE(g_portManager.m_pDataManager[port], nullptr);
    EXPECT_EQ(player->GetDataManager(), g_portManager.m_pDataManager[port]);
}

// A caught failure inside the player's input used to be reported as accepted (1).
TEST_F(LifecycleTest, InputDataFailureReturnsZeroTracesAndReleasesTheLock) {
    const int32_t port = 43;
    StartPlaying(port);
    TraceCapture trace;
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    g_nPlayerInputThrow = 1;
    EXPECT_EQ(ORVANE_InputData(port, bytes, sizeof(bytes)), 0);
    EXPECT_TRUE(trace.Contains("Exception: InputData unknown exception!\n"));
    EXPECT_EQ(ORVANE_GetLastError(port), 0u);
    // The port's lock is free for another thread.
    EXPECT_TRUE(FinishesOnAnotherThread([&] { return ORVANE_ResetSourceBuffer(port); }));
}

// Every locked export leaves the port's lock on each path out.
TEST_F(LifecycleTest, LockedExportsReleaseThePortLock) {
    const int32_t port = 44;
    const uint8_t bytes[4] = {};
    ORVANE_Play(port, window);              // no data manager
    ORVANE_Stop(port);                      // no player
    ORVANE_CloseFile(port);                 // no data manager
    ORVANE_OpenStream(port, nullptr, 0, 5); // bad size
    ORVANE_InputData(port, bytes, 4);
    ORVANE_ResetSourceBuffer(port);
    ORVANE_ChangeWnd(port, window);
    ORVANE_OpenFile(port, "/nonexistent");
    EXPECT_TRUE(FinishesOnAnotherThread([&] {
        CAutoLock guard(&g_portManager.m_portLock[port]);
        return 1;
    }));
}

TEST_F(LifecycleTest, PlayersBorrowPlayGraphsFromThePoolAndGiveThemBack) {
    ASSERT_EQ(ORVANE_SetFileEndMsg(45, nullptr, 0), 1);
    CPlayGraph* graph = g_portManager.m_pPlayer[45]->GetGraph();
    ASSERT_NE(graph, nullptr);
    size_t pooled = g_playGraphPool.Count();
    ASSERT_EQ(ORVANE_Stop(45), 1);
    EXPECT_EQ(g_playGraphPool.Count(), pooled + 1); // given back, not destroyed
    ASSERT_EQ(ORVANE_SetFileEndMsg(46, nullptr, 0), 1);
    EXPECT_EQ(g_portManager.m_pPlayer[46]->GetGraph(), graph); // the last one given back
    EXPECT_EQ(g_playGraphPool.Count(), pooled);
}

namespace {
template <class D> constexpr bool HasRingBuffer(D* d = nullptr) {
    return requires {
        d->InputData(nullptr, 0u);
    };
}
} // namespace

TEST_F(LifecycleTest, InputDataIsStoredWhilePlaying) {
    if constexpr (!HasRingBuffer<CDataManager>()) {
        GTEST_SKIP() << "the data manager has no ring buffer yet";
    } else {
        const int32_t port = 47;
        ASSERT_EQ(ORVANE_OpenStream(port, nullptr, 0, 51200), 1);
        ASSERT_EQ(ORVANE_Play(port, window), 1);
        std::vector<uint8_t> bytes(1000, 0x11);
        EXPECT_EQ(ORVANE_InputData(port, bytes.data(), static_cast<uint32_t>(bytes.size())), 1);
        std::vector<uint8_t> tooBig(51201, 0x22);
        EXPECT_EQ(ORVANE_InputData(port, tooBig.data(), static_cast<uint32_t>(tooBig.size())), 0);
        EXPECT_EQ(ORVANE_GetLastError(port), 0u);
    }
}

namespace {

std::atomic<int> g_passes{0};
void CountPasses(int32_t, uint32_t, void*) {
    g_passes++;
}

// A plain file of bytes without a container marker: it opens as a byte stream.
struct PlainFile {
    explicit PlainFile(uint8_t fill) {
        char pattern[] = "/tmp/orvane_plain_XXXXXX";
        dir = mkdtemp(pattern);
        path = dir + "/recording.bin";
        std::vector<uint8_t> bytes(200000, fill);
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    ~PlainFile() {
        std::remove(path.c_str());
        std::remove(dir.c_str());
    }
    std::string dir, path;
};

} // namespace

// The nine lifecycle exports of the port frame hold the port's lock for their work: while
// another thread holds it, none of them finishes; once it is free, each does.
TEST_F(LifecycleTest, LifecycleExportsWaitForThePortLock) {
    const int32_t port = 48;
    const uint8_t bytes[4] = {};
    const std::pair<const char*, std::function<int32_t()>> calls[] = {
        {"OpenStream", [&] { return ORVANE_OpenStream(port, nullptr, 0, 51200); }},
        {"Play", [&] { return ORVANE_Play(port, window); }},
        {"InputData", [&] { return ORVANE_InputData(port, bytes, sizeof(bytes)); }},
        {"ResetSourceBuffer", [&] { return ORVANE_ResetSourceBuffer(port); }},
        {"ChangeWnd", [&] { return ORVANE_ChangeWnd(port, window); }},
        {"Stop", [&] { return ORVANE_Stop(port); }},
        {"CloseStream", [&] { return ORVANE_CloseStream(port); }},
        {"OpenFile", [&] { return ORVANE_OpenFile(port, "/nonexistent"); }},
        {"CloseFile", [&] { return ORVANE_CloseFile(port); }},
    };
    CLock& lock = g_portManager.m_portLock[port];
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        lock.Lock();
        auto done = std::async(std::launch::async, call);
        EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
        lock.Unlock();
        EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
        done.wait();
    }
}

// A play thread that could not be started used to leave the player marked as playing: input
// was taken with nothing to read it, and the next ORVANE_Play "resumed" a thread that never ran.
TEST_F(LifecycleTest, PlayThatCannotStartItsThreadLeavesThePlayerStopped) {
    const int32_t port = 49;
    const uint8_t bytes[16] = {};
    g_passes = 0;
    // Fires on the play thread's first pass (any amount waiting is below the threshold).
    ASSERT_EQ(ORVANE_SetSourceBufCallBack(port, 0xFFFFFFFFu, &CountPasses, nullptr), 1);
    ASSERT_EQ(ORVANE_OpenStream(port, nullptr, 0, 51200), 1);
    g_nPlayerThreadFail = 1;
    EXPECT_EQ(ORVANE_Play(port, window), 0);
    CPlayer* player = g_portManager.m_pPlayer[port];
    ASSERT_NE(player, nullptr);
    EXPECT_FALSE(player->IsPlaying());
    EXPECT_EQ(ORVANE_InputData(port, bytes, sizeof(bytes)), 0);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(g_passes, 0);

    // The next Play starts a play thread for real.
    ASSERT_EQ(ORVANE_Play(port, window), 1);
    EXPECT_TRUE(player->IsPlaying());
    for (int i = 0; i < 400 && g_passes.load() == 0; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(g_passes, 1);
    EXPECT_EQ(ORVANE_Stop(port), 1);
    ORVANE_SetSourceBufCallBack(port, 0, nullptr, nullptr);
}

namespace {
std::mutex g_demuxLock;
std::vector<uint8_t> g_demuxTags; // first payload byte of each video frame on its way to decoding
void RecordDemux(int32_t, const FrameInfo* frame, void*) {
    if (frame == nullptr || frame->nType != 1 || frame->nPayloadLen == 0) return;
    std::lock_guard<std::mutex> guard(g_demuxLock);
    g_demuxTags.push_back(frame->pPayload[0]);
}
// A start-code recording of ten frames whose payloads are all `tag`.
std::string TaggedRecording(const std::string& dir, uint8_t tag) {
    orvfix::StartCodeWriter w;
    const orvfix::Bytes payload(200, tag);
    for (int i = 0; i < 10; ++i) {
        if (i % 5 == 0)
            w.Key(payload, 2, 25, 352, 288, orvfix::PackTime(2024, 1, 2, 3, 4, 5));
        else
            w.Pred(payload);
    }
    const std::string path = dir + "/tagged" + std::to_string(tag) + ".h264";
    orvfix::SaveFile(path, w.Data());
    return path;
}
} // namespace

// The client's way to switch files on a port whose player is not playing: the player must play
// the second file, not the data manager the first close deleted: the frames that reach the
// demux callback are the second file's, and the play thread reaches that file's end.
TEST_F(LifecycleTest, OpenCloseOpenPlayPlaysTheNewFile) {
    const int32_t port = 29;
    PlainFile folder(0);
    const std::string first = TaggedRecording(folder.dir, 0x11), second = TaggedRecording(folder.dir, 0x22);
    ASSERT_EQ(ORVANE_OpenFile(port, first.c_str()), 1);
    CPlayer* player = g_portManager.m_pPlayer[port];
    ASSERT_NE(player, nullptr);
    ASSERT_EQ(ORVANE_CloseFile(port), 1);
    ASSERT_EQ(ORVANE_OpenFile(port, second.c_str()), 1);
    EXPECT_EQ(g_portManager.m_pPlayer[port], player);
    {
        std::lock_guard<std::mutex> guard(g_demuxLock);
        g_demuxTags.clear();
    }
    ASSERT_EQ(ORVANE_SetDemuxCallBack(port, &RecordDemux, nullptr), 1);
    ASSERT_EQ(ORVANE_Play(port, window), 1);
    for (int i = 0; i < 500 && !player->IsFileEnd(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(player->IsFileEnd());
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_SetDemuxCallBack(port, nullptr, nullptr), 1);
    std::lock_guard<std::mutex> guard(g_demuxLock);
    // Each key frame reaches it (the payloads do not decode, so the frames after a key frame wait
    // for the next one); every frame is the second file's.
    EXPECT_GE(g_demuxTags.size(), 2u);
    EXPECT_EQ(g_demuxTags, std::vector<uint8_t>(g_demuxTags.size(), 0x22));
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
    std::remove(first.c_str());
    std::remove(second.c_str());
}
