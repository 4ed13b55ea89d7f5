// The player against the play graph's interface: input and the port-100 head, recording paths and
// the write probe, the play thread's requests and end of file, the thread rules of Stop, and the
// faults mended in them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ApiTestUtil.h"
#include "OrvaneModule.h"
#include "api/CallBackManager.h"
#include "api/PortManager.h"
#include "engine/PlayGraph.h"
#include "engine/PlayGraphPool.h"
#include "engine/Player.h"
#include "engine/QuorrelParser.h"
#include "orvane_platform.h"
#include "source/DataManager.h"
#include "video/DisplayManager.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct PlayerTest : CleanPortsTest {
    void SetUp() override {
        CleanPortsTest::SetUp();
        window = OrvPlatform_CreateWindow(0, 0, 64, 48, TRUE);
        char pattern[] = "/tmp/orvane_player_XXXXXX";
        dir = mkdtemp(pattern);
    }
    void TearDown() override {
        CleanPortsTest::TearDown();
        for (int32_t p = 0; p < ORVANE_MAX_PORT; ++p)
            if (CCallBackManager* r = g_portManager.m_pCallBack[p].load())
                r->SetSourceBufCallBack(nullptr, 0, nullptr);
        OrvPlatform_DestroyWindow(window);
        fs::remove_all(dir);
    }
    HWND window = nullptr;
    std::string dir;
};

// Holds the play thread of a port inside its source-buffer callback until released, so that a
// test can look at the ring buffer or act while the thread is known to be busy.
struct PlayThreadGate {
    static PlayThreadGate* current;
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::function<void(int32_t)> onEnter;

    explicit PlayThreadGate(int32_t port) {
        current = this;
        ORVANE_SetSourceBufCallBack(port, 0xFFFFFFFFu, &Hook, nullptr);
    }
    ~PlayThreadGate() {
        release = true;
        current = nullptr;
    }
    static void Hook(int32_t port, uint32_t, void*) {
        PlayThreadGate* gate = current;
        if (gate == nullptr) return;
        gate->entered = true;
        if (gate->onEnter) gate->onEnter(port);
        while (!gate->release.load())
            std::this_thread::sleep_for(1ms);
    }
    bool WaitEntered() {
        for (int i = 0; i < 2000 && !entered.load(); ++i)
            std::this_thread::sleep_for(1ms);
        return entered.load();
    }
};
PlayThreadGate* PlayThreadGate::current = nullptr;

std::vector<uint8_t> RingBytes(CDataManager* data) {
    std::vector<uint8_t> out(data->GetBufferRemain());
    if (!out.empty()) data->ReadData(out.data(), static_cast<uint32_t>(out.size()));
    return out;
}

std::vector<uint8_t> Head(uint32_t len) {
    return {
        0x00, 0x00, 0x01, 0xF0, 0x1E, 0x02, static_cast<uint8_t>(len & 0xFF), static_cast<uint8_t>(len >> 8)};
}

} // namespace

TEST_F(PlayerTest, Port100ChunksGetTheirHeadAllOrNothing) {
    const int32_t port = 100;
    ASSERT_EQ(ORVANE_OpenStream(port, nullptr, 0, 102400), 1);
    PlayThreadGate gate(port);
    ASSERT_EQ(ORVANE_Play(port, window), 1);
    ASSERT_TRUE(gate.WaitEntered()); // the play thread reads nothing until released
    CDataManager* data = g_portManager.m_pDataManager[port];

    // A chunk of 1000 bytes: 1008 bytes, the head first.
    std::vector<uint8_t> chunk(1000);
    for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(ORVANE_InputData(port, chunk.data(), 1000), 1);
    std::vector<uint8_t> want = Head(1000);
    want.insert(want.end(), chunk.begin(), chunk.end());
    EXPECT_EQ(RingBytes(data), want);

    // A chunk that does not fit leaves no orphan head behind.
    std::vector<uint8_t> filler(102400 - 2000, 0x55);
    ASSERT_EQ(data->InputData(filler.data(), static_cast<uint32_t>(filler.size())), 1);
    std::vector<uint8_t> big(1995, 0x66); // 1995 + 8 > 2000 free bytes
    EXPECT_EQ(ORVANE_InputData(port, big.data(), static_cast<uint32_t>(big.size())), 0);
    EXPECT_EQ(data->GetBufferRemain(), filler.size());
    RingBytes(data);

    // A chunk over 65535 bytes goes in as pieces of at most 4096 bytes, each with its own head.
    std::vector<uint8_t> longChunk(70000);
    for (size_t i = 0; i < longChunk.size(); ++i)
        longChunk[i] = static_cast<uint8_t>(i ^ (i >> 8));
    ASSERT_EQ(ORVANE_InputData(port, longChunk.data(), static_cast<uint32_t>(longChunk.size())), 1);
    std::vector<uint8_t> got = RingBytes(data);
    std::vector<uint8_t> expect;
    for (size_t done = 0; done < longChunk.size(); done += 4096) {
        size_t piece = std::min<size_t>(4096, longChunk.size() - done);
        std::vector<uint8_t> h = Head(static_cast<uint32_t>(piece));
        expect.insert(expect.end(), h.begin(), h.end());
        expect.insert(expect.end(), longChunk.begin() + done, longChunk.begin() + done + piece);
    }
    EXPECT_EQ(got, expect);

    gate.release = true;
    EXPECT_EQ(ORVANE_Stop(port), 1);
}

// Any port but 100 takes a chunk as it is, without a head.
TEST_F(PlayerTest, OtherPortsTakeTheChunkAsItIs) {
    const int32_t port = 101;
    ASSERT_EQ(ORVANE_OpenStream(port, nullptr, 0, 102400), 1);
    PlayThreadGate gate(port);
    ASSERT_EQ(ORVANE_Play(port, window), 1);
    ASSERT_TRUE(gate.WaitEntered()); // the play thread reads nothing until released
    std::vector<uint8_t> chunk(1000);
    for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(ORVANE_InputData(port, chunk.data(), 1000), 1);
    EXPECT_EQ(RingBytes(g_portManager.m_pDataManager[port]), chunk);
    gate.release = true;
    EXPECT_EQ(ORVANE_Stop(port), 1);
}

// Mended: chunks of 4097..65535 bytes went in as one audio packet, which the audio path drops.
// Every chunk longer than the longest audio frame the graph takes is cut into pieces, each with
// its head, and the parser gives them back as audio frames the graph takes, in order.
TEST_F(PlayerTest, Port100ChunksLongerThanAnAudioFrameComeOutAsFramesTheGraphTakes) {
    const int32_t port = 100;
    ASSERT_EQ(ORVANE_OpenStream(port, nullptr, 0, 256 * 1024), 1);
    PlayThreadGate gate(port);
    ASSERT_EQ(ORVANE_Play(port, window), 1);
    ASSERT_TRUE(gate.WaitEntered()); // the play thread reads nothing until released
    CDataManager* data = g_portManager.m_pDataManager[port];
    for (uint32_t length : {1u, 4096u, 4097u, 8192u, 40000u, 65535u}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> chunk(length);
        for (size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
        ASSERT_EQ(ORVANE_InputData(port, chunk.data(), length), 1);
        const std::vector<uint8_t> ring = RingBytes(data);
        const size_t pieces = (length + PLAYGRAPH_MAX_AUDIO_FRAME - 1) / PLAYGRAPH_MAX_AUDIO_FRAME;
        EXPECT_EQ(ring.size(), length + pieces * 8);

        QuorrelParser parser;
        ASSERT_EQ(parser.Create(), 0);
        parser.Reset(0, 5);
        parser.InputData(ring.data(), static_cast<uint32_t>(ring.size()));
        // A frame ends where the next start code begins: one more head closes the last one.
        const std::vector<uint8_t> next = Head(0);
        parser.InputData(next.data(), static_cast<uint32_t>(next.size()));
        std::vector<uint8_t> joined;
        size_t frames = 0;
        while (FrameInfo* fi = parser.GetNextFrame()) {
            if (fi->nType != 2 || fi->pPayload == nullptr || fi->nPayloadLen == 0) continue;
            EXPECT_LE(fi->nPayloadLen, PLAYGRAPH_MAX_AUDIO_FRAME);
            joined.insert(joined.end(), fi->pPayload, fi->pPayload + fi->nPayloadLen);
            ++frames;
        }
        EXPECT_EQ(frames, pieces);
        EXPECT_EQ(joined, chunk);
    }
    gate.release = true;
    EXPECT_EQ(ORVANE_Stop(port), 1);
}

TEST_F(PlayerTest, RecordPathRuleChangesOnlyTheFourCharacters) {
    struct Case {
        const char* given;
        uint32_t type, codec;
        const char* record;
        const char* probe;
    } cases[] = {
        {"/rec/a.h264", 0, 4, "/rec/a.h265", "/rec/a.h265"},
        {"/rec/h264/cam1.dat", 0, 4, "/rec/h265/cam1.dat", "/rec/h265/cam1.dat"},
        {"/rec/a.h264.h264", 0, 4, "/rec/a.h265.h264", "/rec/a.h265.h264"},
        {"/rec/a.h264", 0, 2, "/rec/a.h264", "/rec/a.h264"}, // H.264 stream: unchanged
        {"/rec/a.h264", 2, 4, "/rec/a.h264", "/rec/a.h264"}, // AVI: unchanged
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        std::string record, probe;
        CPlayer::RecordPaths(c.given, c.type, c.codec, &record, &probe);
        EXPECT_EQ(record, c.record);
        EXPECT_EQ(probe, c.probe);
    }
}

// The write probe used to open the path with "wb" (truncating a file the client already had) and
// delete it, even though the recording then failed.
TEST_F(PlayerTest, WriteProbeLeavesExistingFilesAndRefusesUnknownTypesFirst) {
    const int32_t port = 51;
    ASSERT_EQ(ORVANE_OpenStream(port, nullptr, 0, 51200), 1);
    CPlayer* player = g_portManager.m_pPlayer[port];
    ASSERT_NE(player, nullptr);

    const std::string existing = dir + "/keep.dat";
    {
        std::ofstream out(existing, std::ios::binary);
        out << "client data that must survive";
    }
    // A writer that cannot be made: the start fails, the file is as it was.
    g_pPlayGraphWriterFactory.store(+[](uint32_t) -> DecodeConver* { return nullptr; });
    EXPECT_EQ(player->StartDataRecord(existing.c_str(), 2), 0);
    std::ifstream in(existing, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "client data that must survive");
    EXPECT_EQ(player->GetWriteProbe(), 0); // the probe itself succeeded

    // A new path is probed with a file of its own that does not stay behind.
    const std::string fresh = dir + "/new/sub/rec.dat";
    EXPECT_EQ(player->StartDataRecord(fresh.c_str(), 2), 0);
    EXPECT_TRUE(fs::is_directory(dir + "/new/sub"));
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_EQ(player->GetRecordType(), 2u);
    g_pPlayGraphWriterFactory.store(nullptr);

    // Types other than raw, AVI and MP4 are refused before any directory or file is made.
    for (uint32_t type : {1u, 3u, 0xFFFFFFFFu}) {
        const std::string path = dir + "/t" + std::to_string(type) + "/rec.dat";
        EXPECT_EQ(player->StartDataRecord(path.c_str(), type), 0);
        EXPECT_FALSE(fs::exists(dir + "/t" + std::to_string(type)));
    }

    // An unwritable place fails the probe once; the next start skips the probe.
    const std::string blocked = dir + "/file_as_dir";
    { std::ofstream(blocked) << "x"; }
    EXPECT_EQ(player->StartDataRecord((blocked + "/rec.dat").c_str(), 0), 0);
    EXPECT_EQ(player->GetWriteProbe(), 1);
    EXPECT_EQ(player->StopDataRecord(), 1);
    EXPECT_EQ(player->GetRecordType(), 0u);
}

// Deleting a playing player (unload, CheckPort's failure path) used to leave its play thread
// running on a freed object; the graph now also comes back clean to the pool.
TEST_F(PlayerTest, DeletingAPlayingPlayerStopsItsThreadAndReturnsACleanGraph) {
    const int32_t port = 52;
    ASSERT_EQ(ORVANE_OpenStream(port, nullptr, 0, 51200), 1);
    ASSERT_EQ(ORVANE_Play(port, window), 1);
    CPlayer* player = g_portManager.m_pPlayer[port];
    CPlayGraph* graph = player->GetGraph();
    ASSERT_EQ(OrVANE_SetWaterInfoCallBack(port, &DummyWater, window), 1);
    const size_t pooled = g_playGraphPool.Count();
    g_portManager.m_pPlayer[port] = nullptr;
    delete player; // joins the play thread first
    EXPECT_EQ(g_playGraphPool.Count(), pooled + 1);
    ORVANE_WaterInfoCallBack callback = &DummyWater;
    void* user = &callback;
    graph->GetWaterInfoCallBack(&callback, &user);
    EXPECT_EQ(callback, nullptr);
    EXPECT_EQ(user, nullptr);
}

// Play used to take its resume path for a paused player that had never played: it answered 1
// with no play thread. Now it starts fully and keeps the pause.
TEST_F(PlayerTest, PlayOfAPausedNewPlayerStartsThePlayThread) {
    const int32_t port = 53;
    ASSERT_EQ(ORVANE_OpenStream(port, nullptr, 0, 51200), 1);
    CPlayer* player = g_portManager.m_pPlayer[port];
    ASSERT_EQ(player->Pause(1), 1u);
    PlayThreadGate gate(port);
    ASSERT_EQ(ORVANE_Play(port, window), 1);
    EXPECT_TRUE(player->IsPlaying());
    EXPECT_TRUE(gate.WaitEntered()); // a play thread runs
    EXPECT_TRUE(player->IsPaused());
    gate.release = true;

    // Playing already: speed back to normal, no second thread.
    ASSERT_EQ(player->Fast(), 1u);
    EXPECT_EQ(ORVANE_Play(port, window), 1);
    EXPECT_EQ(player->GetSpeedLevel(), 4);
    EXPECT_EQ(ORVANE_Stop(port), 1);
}

TEST_F(PlayerTest, StopFromThePlayThreadIsRefusedAndChangesNothing) {
    const int32_t port = 54;
    ASSERT_EQ(ORVANE_OpenStream(port, nullptr, 0, 51200), 1);
    std::atomic<int32_t> result{-1};
    PlayThreadGate gate(port);
    gate.onEnter = [&](int32_t p) {
        result = ORVANE_Stop(p);
        gate.release = true;
    };
    ASSERT_EQ(ORVANE_Play(port, window), 1);
    ASSERT_TRUE(gate.WaitEntered());
    for (int i = 0; i < 1000 && result.load() < 0; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(result.load(), 0);
    ASSERT_NE(g_portManager.m_pPlayer[port], nullptr);
    EXPECT_TRUE(g_portManager.m_pPlayer[port]->IsPlaying());
    EXPECT_EQ(ORVANE_Stop(port), 1);
}

// ORVANE_Stop holds the port lock while it waits for the play thread; a callback on the play
// thread that called a locked export of the port then waited for that lock for ever.
TEST_F(PlayerTest, LockedExportFromAPlayThreadCallbackDuringStopDoesNotDeadlock) {
    const int32_t port = 55;
    ASSERT_EQ(ORVANE_OpenStream(port, nullptr, 0, 51200), 1);
    std::atomic<bool> go{false};
    std::atomic<int32_t> inputResult{-1};
    PlayThreadGate gate(port);
    gate.onEnter = [&](int32_t p) {
        while (!go.load())
            std::this_thread::sleep_for(1ms);
        const uint8_t bytes[4] = {1, 2, 3, 4};
        inputResult = ORVANE_InputData(p, bytes, sizeof(bytes));
        gate.release = true;
    };
    ASSERT_EQ(ORVANE_Play(port, window), 1);
    ASSERT_TRUE(gate.WaitEntered());
    auto stop = std::async(std::launch::async, [&] { return ORVANE_Stop(port); });
    std::this_thread::sleep_for(50ms); // the stop holds the lock and waits for the play thread
    go = true;
    ASSERT_EQ(stop.wait_for(3s), std::future_status::ready) << "deadlock";
    EXPECT_EQ(stop.get(), 1);
    EXPECT_EQ(inputResult.load(), 0);
}

namespace {
std::atomic<int> g_fileEnds{0};
std::atomic<bool> g_fileEndOnOwnThread{true};
std::thread::id g_testThread;
void CountFileEnd(int32_t, void*) {
    if (std::this_thread::get_id() == g_testThread || CurrentEnginePort() != -1) g_fileEndOnOwnThread = false;
    g_fileEnds++;
}
int TakeMessages(HWND window, uint32_t message, int32_t port) {
    int count = 0;
    OrvPostedMessage m{};
    while (OrvPlatform_TakeMessage(window, &m)) {
        if (m.message == message && m.wParam == static_cast<WPARAM>(port) &&
            m.lParam == static_cast<LPARAM>(port))
            ++count;
    }
    return count;
}
template <class P> bool WaitFor(P pred, std::chrono::milliseconds limit = 3000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}
} // namespace

// The end of a file is reported once (message and callback on its own thread); a frame seek used
// to leave the end-of-file flag set, so playing to the end again reported nothing.
TEST_F(PlayerTest, EndOfFileOnceAndAgainAfterEverySeek) {
    const int32_t port = 56;
    const uint32_t message = 0x8123;
    const std::string file = std::string(ORVANE_SOURCE_DIR) + "/tests/fixtures/data/startcode.bin";
    ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
    ASSERT_NE(g_portManager.m_pDataManager[port]->IsIndexReady(), 0u);
    ASSERT_EQ(ORVANE_SetFileEndMsg(port, window, message), 1);
    g_fileEnds = 0;
    g_fileEndOnOwnThread = true;
    g_testThread = std::this_thread::get_id();
    ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &CountFileEnd, nullptr), 1);
    ASSERT_EQ(ORVANE_Play(port, window), 1);
    CPlayer* player = g_portManager.m_pPlayer[port];
    ASSERT_TRUE(WaitFor([&] { return g_fileEnds.load() == 1; }));
    std::this_thread::sleep_for(60ms); // the loop keeps polling at the end: no second notice
    EXPECT_EQ(g_fileEnds.load(), 1);
    EXPECT_EQ(TakeMessages(window, message, port), 1);
    EXPECT_TRUE(g_fileEndOnOwnThread.load());

    ASSERT_EQ(player->SetCurrentFrameNum(0), 1u);
    ASSERT_TRUE(WaitFor([&] { return g_fileEnds.load() == 2; }));
    EXPECT_EQ(TakeMessages(window, message, port), 1);
    ASSERT_EQ(player->SetPlayPos(0.0f), 1u);
    ASSERT_TRUE(WaitFor([&] { return g_fileEnds.load() == 3; }));
    EXPECT_EQ(ORVANE_Stop(port), 1);
    ORVANE_SetFileEndCallBack(port, nullptr, nullptr);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
}

TEST_F(PlayerTest, GraphIsAskedForPicturesOnlyForAClientThatTakesThem) {
    const int32_t port = 57;
    struct Case {
        bool display, decode;
        uint32_t mode;
        uint8_t wantPictures, decodeOnly;
    } cases[] = {
        {false, false, 3, 0, 0}, {true, false, 3, 1, 0}, {false, true, 3, 1, 1},
        {false, true, 1, 1, 0},  {false, true, 2, 0, 0}, {true, true, 2, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.display << c.decode << c.mode);
        ASSERT_EQ(ORVANE_OpenStream(port, nullptr, 0, 51200), 1);
        ORVANE_SetDisplayCallBack(port, c.display ? &DummyDisplay : nullptr, nullptr);
        ORVANE_SetDecCallBack(port, c.decode ? &DummyDec : nullptr);
        ASSERT_EQ(ORVANE_SetDecCBStream(port, c.mode), 1);
        ASSERT_EQ(ORVANE_Play(port, window), 1);
        const PlayGraphParams& params = g_portManager.m_pPlayer[port]->GetGraphParams();
        EXPECT_EQ(params.wantPictures, c.wantPictures);
        EXPECT_EQ(params.decodeOnly, c.decodeOnly);
        EXPECT_EQ(params.frameOutput, &PlayerFrameOutput);
        EXPECT_EQ(ORVANE_Stop(port), 1);
        EXPECT_EQ(ORVANE_CloseStream(port), 1);
    }
    ORVANE_SetDisplayCallBack(port, nullptr, nullptr);
}

// Play chooses the play mode by the source and lets the video queue fill its last slot for files
// and for streams with a stream open mode.
TEST_F(PlayerTest, PlayModeAndVideoQueueFillFollowTheSource) {
    const int32_t port = 58;
    const std::string file = std::string(ORVANE_SOURCE_DIR) + "/tests/fixtures/data/startcode.bin";
    struct Case {
        bool isFile;
        uint32_t openMode;
        uint32_t playMode, fill;
    } cases[] = {{true, 0, 0, 1}, {false, 1, 1, 1}, {false, 0, 2, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.isFile << c.openMode);
        g_portManager.m_nStreamOpenMode[port] = c.openMode;
        if (c.isFile)
            ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
        else
            ASSERT_EQ(ORVANE_OpenStream(port, nullptr, 0, 51200), 1);
        ASSERT_EQ(ORVANE_Play(port, window), 1);
        CPlayer* player = g_portManager.m_pPlayer[port];
        EXPECT_EQ(player->GetGraphParams().playMode, c.playMode);
        EXPECT_EQ(player->GetGraph()->m_playClock.m_videoQueue.GetFillToLast(), c.fill);
        EXPECT_EQ(ORVANE_Stop(port), 1);
        EXPECT_EQ(c.isFile ? ORVANE_CloseFile(port) : ORVANE_CloseStream(port), 1);
    }
    g_portManager.m_nStreamOpenMode[port] = 0;
}

namespace {
struct Seen {
    std::vector<std::pair<int32_t, int32_t>> display; // size, width
    std::vector<std::pair<uint32_t, int32_t>> decode; // length, width
    int sizeChanges = 0;
};
Seen g_seen;
void SeeDisplay(int32_t, const uint8_t*, int32_t size, int32_t width, int32_t, uint32_t, uint32_t type,
                void*) {
    EXPECT_EQ(type, 3u);
    g_seen.display.emplace_back(size, width);
}
void SeeDecode(int32_t, const uint8_t*, uint32_t length, const DecodeFrameInfo* info, uint32_t) {
    EXPECT_EQ(info->type, 3);
    g_seen.decode.emplace_back(length, info->width);
}
void SeeSizeChange(int32_t, void*) {
    g_seen.sizeChanges++;
}
} // namespace

// The frame-output path: a picture reaches the display and decode callbacks with its size, is
// counted as played, and a new picture size is noticed once.
TEST_F(PlayerTest, FrameOutputHandsPicturesToTheCallbacksAndCountsThem) {
    const int32_t port = 58;
    const uint32_t sizeMessage = 0x8200;
    ASSERT_EQ(ORVANE_OpenStream(port, nullptr, 0, 51200), 1);
    ASSERT_EQ(ORVANE_SetImageSizeChangeMsg(port, window, sizeMessage), 1);
    g_seen = Seen{};
    ORVANE_SetDisplayCallBack(port, &SeeDisplay, nullptr);
    ORVANE_SetDecCallBack(port, &SeeDecode);
    ORVANE_SetImageSizeChangeCallBack(port, &SeeSizeChange, nullptr);
    CPlayer* player = g_portManager.m_pPlayer[port];
    CDisplayManager* display = player->GetDisplay();

    std::vector<uint8_t> cif(352 * 288 * 3 / 2, 0x40), qcif(176 * 128 * 3 / 2, 0x50);
    PlayerFrameOutput(port, cif.data(), static_cast<uint32_t>(cif.size()), 1, 352, 288, 0);
    EXPECT_EQ(g_seen.sizeChanges, 0); // 352 x 288 is the initial size
    PlayerFrameOutput(port, qcif.data(), static_cast<uint32_t>(qcif.size()), 1, 176, 128, 0);
    PlayerFrameOutput(port, qcif.data(), static_cast<uint32_t>(qcif.size()), 1, 176, 128, 0);
    PlayerFrameOutput(port, nullptr, 0, 1, 0, 0, 0);           // a frame that gave no picture
    PlayerFrameOutput(port, qcif.data(), 100, 1, 176, 128, 0); // too short for its size: no picture

    EXPECT_EQ(g_seen.display,
              (std::vector<std::pair<int32_t, int32_t>>{{152064, 352}, {31680, 176}, {31680, 176}}));
    EXPECT_EQ(g_seen.decode,
              (std::vector<std::pair<uint32_t, int32_t>>{{152064, 352}, {31680, 176}, {31680, 176}}));
    EXPECT_EQ(display->GetPictureHeight(), 120); // 176 x 128 is taken as 176 x 120
    EXPECT_EQ(g_seen.sizeChanges, 1);
    OrvPostedMessage m{};
    int posted = 0;
    while (OrvPlatform_TakeMessage(window, &m))
        posted += m.message == sizeMessage;
    EXPECT_EQ(posted, 1);
    EXPECT_EQ(player->GetPlayedFrames(), 3u);  // every picture
    EXPECT_EQ(display->GetPlayedFrames(), 5u); // 5 notices, counted from 0

    PlayerFrameOutput(200, cif.data(), static_cast<uint32_t>(cif.size()), 1, 352, 288,
                      0); // bad port: ignored
    ORVANE_SetDisplayCallBack(port, nullptr, nullptr);
    ORVANE_SetDecCallBack(port, nullptr);
    ORVANE_SetImageSizeChangeCallBack(port, nullptr, nullptr);
}

TEST_F(PlayerTest, InputRulesOfThePlayer) {
    const int32_t port = 59;
    ASSERT_EQ(ORVANE_OpenStream(port, nullptr, 0, 51200), 1);
    CPlayer* player = g_portManager.m_pPlayer[port];
    const uint8_t bytes[8] = {};
    EXPECT_EQ(ORVANE_InputVideoData(port, bytes, 8), 0); // not playing
    EXPECT_EQ(player->ResetBuffer(2), 0);
    EXPECT_EQ(player->ResetBuffer(5), 1);
    EXPECT_EQ(player->SetDisplayBuf(-1), 0);
    EXPECT_EQ(player->SetDisplayBuf(10), 1);
    EXPECT_EQ(player->GetDisplayBuf(), 10u);
    uint8_t info[24];
    std::memset(info, 0xAA, sizeof(info));
    player->QueryInfo(info, 24);
    for (uint8_t b : info)
        EXPECT_EQ(b, 0);
    ASSERT_EQ(ORVANE_Play(port, window), 1);
    EXPECT_EQ(ORVANE_InputVideoData(port, nullptr, 8), 0); // null data with a length
    EXPECT_EQ(ORVANE_InputAudioData(port, bytes, 8), 1);
    EXPECT_EQ(player->GetBufferValue(3), 0u);
    EXPECT_EQ(player->GetBufferValue(1), 51200u);
    EXPECT_EQ(ORVANE_ResetSourceBuffer(port), 1);
    EXPECT_EQ(ORVANE_Stop(port), 1);
}

// A display manager the player made for itself (the port had none) belongs to the player.
TEST(PlayerOwnDisplay, IsFreedWithThePlayer) {
    const int32_t port = 140;
    ASSERT_EQ(g_portManager.m_pDisplay[port], nullptr);
    auto* player = new CPlayer(port);
    EXPECT_EQ(player->SetDecCBStream(1), 1);
    ASSERT_NE(player->GetDisplay(), nullptr);
    EXPECT_EQ(player->GetDisplay()->GetDecCallBackMode(), 1u);
    delete player; // LeakSanitizer reports the display manager were it kept
}

// A pending picture request: path and kind are in place before the request shows, the event is
// reset before it is published, and a path that does not fit with its terminator is refused.
TEST_F(PlayerTest, PendingPictureRequestIsPublishedWhole) {
    const int32_t port = 60;
    ASSERT_EQ(ORVANE_OpenStream(port, nullptr, 0, 51200), 1);
    CPlayer* player = g_portManager.m_pPlayer[port];
    player->SignalPendingPicture(); // a stale signal from an earlier request
    ASSERT_EQ(player->ArmPendingPicture("/tmp/a.bmp", true), 1);
    EXPECT_FALSE(player->WaitPendingPicture(0)); // reset when armed
    std::string path;
    bool bmp = false;
    ASSERT_TRUE(player->TakePendingPicture(&path, &bmp));
    EXPECT_EQ(path, "/tmp/a.bmp");
    EXPECT_TRUE(bmp);
    EXPECT_FALSE(player->TakePendingPicture(&path, &bmp)); // taken once
    EXPECT_EQ(player->ArmPendingPicture(std::string(2047, 'p').c_str(), false), 1);
    EXPECT_EQ(player->ArmPendingPicture(std::string(2048, 'p').c_str(), false), 0);
    EXPECT_TRUE(player->HasPendingPicture());
    ASSERT_EQ(player->Play(window), 1);
    EXPECT_EQ(player->Stop(), 1u);
    EXPECT_FALSE(player->HasPendingPicture()); // a stop clears it
}
