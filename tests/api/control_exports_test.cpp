// The playback control, position, file and query exports as a client sees them without media:
// port checks, the argument checks made before anything else, which exports create the port's
// objects, the timer-type rule on a fresh copy of the module, the query buffer rules and the
// stream open mode.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "ApiTestUtil.h"
#include "OrvaneModule.h"
#include "api/PortManager.h"
#include "engine/Player.h"
#include "fixture_writers.h"
#include "video/DisplayManager.h"

namespace fs = std::filesystem;

namespace {

struct ControlExports : CleanPortsTest {};

// Every export of the family with harmless arguments, for the port range and no-object checks.
struct Call {
    const char* name;
    std::function<double(int32_t)> run;
};
std::vector<Call> AllCalls() {
    static uint8_t buffer[64];
    static uint32_t value;
    static int64_t start, end;
    static FramePosInfo pos;
    return {
        {"Pause", [](int32_t p) { return ORVANE_Pause(p, 1); }},
        {"Fast", [](int32_t p) { return ORVANE_Fast(p); }},
        {"Slow", [](int32_t p) { return ORVANE_Slow(p); }},
        {"NextFrame", [](int32_t p) { return ORVANE_NextFrame(p); }},
        {"Back", [](int32_t p) { return ORVANE_Back(p); }},
        {"PrevFrame", [](int32_t p) { return ORVANE_PrevFrame(p); }},
        {"SetPlayPos", [](int32_t p) { return ORVANE_SetPlayPos(p, 0.5f); }},
        {"GetPlayPos", [](int32_t p) { return ORVANE_GetPlayPos(p); }},
        {"GetPlayedTime", [](int32_t p) { return ORVANE_GetPlayedTime(p); }},
        {"GetPlayedTimeEx", [](int32_t p) { return ORVANE_GetPlayedTimeEx(p); }},
        {"SetPlayedTimeEx", [](int32_t p) { return ORVANE_SetPlayedTimeEx(p, 0); }},
        {"GetPlayedFrames", [](int32_t p) { return ORVANE_GetPlayedFrames(p); }},
        {"GetCurrentFrameNum", [](int32_t p) { return ORVANE_GetCurrentFrameNum(p); }},
        {"SetCurrentFrameNum", [](int32_t p) { return ORVANE_SetCurrentFrameNum(p, 0); }},
        {"GetCurTimeStamp", [](int32_t p) { return static_cast<double>(ORVANE_GetCurTimeStamp(p)); }},
        {"GetPlayFPS", [](int32_t p) { return ORVANE_GetPlayFPS(p); }},
        {"SetPlayFPS", [](int32_t p) { return ORVANE_SetPlayFPS(p, 25); }},
        {"RefreshPlay", [](int32_t p) { return ORVANE_RefreshPlay(p); }},
        {"GetSourceBufferRemain", [](int32_t p) { return ORVANE_GetSourceBufferRemain(p); }},
        {"ResetBuffer", [](int32_t p) { return ORVANE_ResetBuffer(p, 1); }},
        {"GetBufferValue", [](int32_t p) { return ORVANE_GetBufferValue(p, 1); }},
        {"GetTimerType", [](int32_t p) { return ORVANE_GetTimerType(p, &value); }},
        {"GetFileTime", [](int32_t p) { return ORVANE_GetFileTime(p); }},
        {"GetFileStartTime", [](int32_t p) { return ORVANE_GetFileStartTime(p, &start, &end); }},
        {"GetFileTotalFrames", [](int32_t p) { return ORVANE_GetFileTotalFrames(p); }},
        {"GetKeyFramePos", [](int32_t p) { return ORVANE_GetKeyFramePos(p, 0, 1, &pos); }},
        {"GetNextKeyFramePos", [](int32_t p) { return ORVANE_GetNextKeyFramePos(p, 0, 1, &pos); }},
        {"GetRefValue", [](int32_t p) { return ORVANE_GetRefValue(p, nullptr, &value); }},
        {"SetMDRange", [](int32_t p) { return ORVANE_SetMDRange(p, ORVANE_RECT{0, 0, 16, 16}, 0, 1, 1); }},
        {"SetMDThreShold", [](int32_t p) { return ORVANE_SetMDThreShold(p, 10); }},
        {"GetMDPosition", [](int32_t p) { return ORVANE_GetMDPosition(p, 1, 0, &value); }},
        {"QueryInfo", [](int32_t p) { return ORVANE_QueryInfo(p, 1, buffer, sizeof(buffer), &value); }},
    };
}

} // namespace

// Ports -1 and 160 give 0 (0.0) and store nothing; a valid port without objects gives 0 and
// error 2 and creates nothing.
TEST_F(ControlExports, PortRangeAndMissingObjects) {
    for (const Call& c : AllCalls()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(-1), 0.0);
        EXPECT_EQ(c.run(160), 0.0);
        const int32_t port = 101;
        g_portManager.m_nLastError[port] = 0;
        EXPECT_EQ(c.run(port), 0.0);
        EXPECT_EQ(ORVANE_GetLastError(port), 2u);
        EXPECT_EQ(PortObjectsOf(port), (PortObjects{nullptr, nullptr, nullptr, nullptr, nullptr}));
    }
    for (int32_t port : {-1, 160}) {
        EXPECT_EQ(ORVANE_SetDisplayBuf(port, 10), 0);
        EXPECT_EQ(ORVANE_GetDisplayBuf(port), 0u);
        EXPECT_EQ(ORVANE_AdjustFluency(port, 3), 0);
        EXPECT_EQ(ORVANE_SetTimerType(port, 2), 0);
        EXPECT_EQ(ORVANE_SetRefValue(port, nullptr, 0), 0);
        EXPECT_EQ(ORVANE_GetH265(port), 0);
        EXPECT_EQ(ORVANE_SetStreamOpenMode(port, 1), 0);
        EXPECT_EQ(ORVANE_GetStreamOpenMode(port), 0u);
    }
}

// Checks made before the port's objects are looked at: Pause above 1 and display-buffer counts
// outside 6..50 give 0 without an error and without creating anything.
TEST_F(ControlExports, ArgumentChecksComeFirst) {
    const int32_t port = 102;
    EXPECT_EQ(ORVANE_Pause(port, 2), 0);
    EXPECT_EQ(ORVANE_GetLastError(port), 0u);
    for (uint32_t count : {0u, 5u, 51u, 0xFFFFFFFFu}) {
        EXPECT_EQ(ORVANE_SetDisplayBuf(port, count), 0) << count;
        EXPECT_EQ(g_portManager.m_pPlayer[port], nullptr);
    }
    for (uint32_t count : {6u, 50u}) {
        EXPECT_EQ(ORVANE_SetDisplayBuf(port, count), 1) << count;
        EXPECT_EQ(ORVANE_GetDisplayBuf(port), count);
    }
    EXPECT_EQ(ORVANE_Pause(port, 2), 0);
    EXPECT_EQ(ORVANE_Pause(port, 1), 1);
    EXPECT_EQ(ORVANE_Pause(port, 0), 1);
    EXPECT_EQ(ORVANE_Back(port), 1);
}

// Fluency: the objects are made first, then levels outside 1..7 are refused; level L stores 8 - L.
TEST_F(ControlExports, FluencyLevels) {
    const int32_t port = 103;
    const uint32_t before = g_portManager.m_nFluency[port];
    EXPECT_EQ(ORVANE_AdjustFluency(port, 0), 0);
    EXPECT_NE(g_portManager.m_pPlayer[port], nullptr) << "created before the level is checked";
    EXPECT_EQ(ORVANE_AdjustFluency(port, 8), 0);
    EXPECT_EQ(g_portManager.m_nFluency[port], before);
    struct {
        int32_t level;
        uint32_t stored;
    } cases[] = {{1, 7}, {4, 4}, {7, 1}};
    for (auto c : cases) {
        EXPECT_EQ(ORVANE_AdjustFluency(port, c.level), 1);
        EXPECT_EQ(g_portManager.m_nFluency[port], c.stored);
    }
    g_portManager.m_nFluency[port] = before;
}

// The query commands: the needed length is always reported; a buffer too small is untouched; an
// unknown command changes nothing and still answers 1; null pointers give 0.
TEST_F(ControlExports, QueryInfoBufferRules) {
    const int32_t port = 104;
    EXPECT_EQ(ORVANE_SetStreamOpenMode(port, 0), 1); // the port's objects
    struct Case {
        int32_t command;
        int32_t length;
        uint32_t returned; // 0x55 left untouched
        bool written;
    } cases[] = {{1, 16, 24, false}, {1, 24, 24, true}, {2, 3, 4, false}, {2, 4, 4, true},
                 {3, 64, 0x55555555u, false}, {-1, 64, 0x55555555u, false}, {1, -5, 24, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.command << " " << c.length);
        uint8_t buffer[64];
        std::memset(buffer, 0xAA, sizeof(buffer));
        uint32_t returned = 0x55555555u;
        EXPECT_EQ(ORVANE_QueryInfo(port, c.command, buffer, c.length, &returned), 1);
        EXPECT_EQ(returned, c.returned);
        const size_t changed = std::count_if(buffer, buffer + sizeof(buffer), [](uint8_t b) { return b != 0xAA; });
        if (c.written)
            EXPECT_LE(changed, static_cast<size_t>(c.returned));
        else
            EXPECT_EQ(changed, 0u);
        if (c.command == 2 && c.written) {
            EXPECT_EQ(buffer[0], 25); // the frame rate of a player that has not played: 25
            EXPECT_EQ(buffer[4], 0xAA);
        }
        if (c.command == 1 && c.written) {
            for (int i = 0; i < 24; ++i)
                EXPECT_EQ(buffer[i], 0) << "no current frame";
            EXPECT_EQ(buffer[24], 0xAA);
        }
    }
    uint32_t returned = 0;
    uint8_t buffer[24];
    EXPECT_EQ(ORVANE_QueryInfo(port, 1, nullptr, 24, &returned), 0);
    EXPECT_EQ(ORVANE_QueryInfo(port, 1, buffer, 24, nullptr), 0);
}

// The stream open mode needs no object to be read; setting it makes the port's objects.
TEST_F(ControlExports, StreamOpenMode) {
    const int32_t port = 105;
    EXPECT_EQ(ORVANE_GetStreamOpenMode(port), 0u);
    EXPECT_EQ(g_portManager.m_pPlayer[port], nullptr);
    EXPECT_EQ(ORVANE_SetStreamOpenMode(port, 7), 1);
    EXPECT_NE(g_portManager.m_pPlayer[port], nullptr);
    EXPECT_EQ(ORVANE_GetStreamOpenMode(port), 7u);
    EXPECT_EQ(ORVANE_SetStreamOpenMode(port, 0), 1);
}

// The index import makes the port's objects first; the export of a port without a data manager
// stores error 2; bad blocks and null pointers give 0.
TEST_F(ControlExports, IndexBlockExportAndImportChecks) {
    const int32_t port = 106;
    uint32_t length = 0;
    EXPECT_EQ(ORVANE_GetRefValue(port, nullptr, &length), 0);
    EXPECT_EQ(ORVANE_GetLastError(port), 2u);
    uint8_t block[40] = {};
    EXPECT_EQ(ORVANE_SetRefValue(port, block, 39), 0);
    EXPECT_NE(g_portManager.m_pDataManager[port], nullptr) << "made before the block is looked at";
    EXPECT_EQ(ORVANE_SetRefValue(port, nullptr, 40), 0);
    EXPECT_EQ(ORVANE_SetRefValue(port, block, 40), 1);
    EXPECT_EQ(ORVANE_SetRefValue(port, block, 40), 0) << "an index is there already";
    EXPECT_EQ(ORVANE_GetKeyFramePos(port, 0, 1, nullptr), 0);
    ASSERT_EQ(ORVANE_OpenStream(107, nullptr, 0, 51200), 1);
    int64_t start = -1, end = -1;
    EXPECT_EQ(ORVANE_GetFileStartTime(107, &start, &end), 0) << "a stream has no file times";
    EXPECT_EQ(ORVANE_GetFileStartTime(107, nullptr, nullptr), 0);
    EXPECT_EQ(ORVANE_GetFileTime(107), 0u);
}

// Controls of a player that does not play: refused or harmless, and bad values do nothing.
TEST_F(ControlExports, ControlsOfAPlayerThatDoesNotPlay) {
    const int32_t port = 108;
    ASSERT_EQ(ORVANE_OpenStream(port, nullptr, 0, 51200), 1);
    EXPECT_EQ(ORVANE_SetCurrentFrameNum(port, 0), 0);
    EXPECT_EQ(ORVANE_SetCurrentFrameNum(port, 0xFFFFFFFFu), 0);
    EXPECT_EQ(ORVANE_PrevFrame(port), 0);
    EXPECT_EQ(ORVANE_SetPlayedTimeEx(port, 5000), 0);
    EXPECT_EQ(ORVANE_RefreshPlay(port), 0);
    EXPECT_EQ(ORVANE_SetPlayFPS(port, 251), 0);
    EXPECT_EQ(ORVANE_SetPlayFPS(port, 0xFFFFFFFFu), 0);
    EXPECT_EQ(ORVANE_SetPlayFPS(port, 30), 1);
    EXPECT_EQ(ORVANE_GetPlayFPS(port), 30u);
    EXPECT_EQ(ORVANE_SetPlayFPS(port, 0), 1);
    EXPECT_EQ(ORVANE_GetPlayFPS(port), 25u);
    // Speed levels 0..8 from 4: four steps each way, the fifth refused; the rate follows them.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(ORVANE_Slow(port), 1);
    EXPECT_EQ(ORVANE_Slow(port), 0);
    EXPECT_EQ(ORVANE_GetPlayFPS(port), 1u); // 25 frames per second at step 1
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(ORVANE_Fast(port), 1);
    EXPECT_EQ(ORVANE_Fast(port), 0);
    EXPECT_EQ(ORVANE_GetPlayFPS(port), 200u);
    EXPECT_EQ(g_portManager.m_pPlayer[port]->GetGraph()->m_bFast.load(), 1);
    EXPECT_EQ(ORVANE_GetBufferValue(port, 1), 51200u);
    EXPECT_EQ(ORVANE_GetBufferValue(port, 9), 0u);
    EXPECT_EQ(ORVANE_ResetBuffer(port, 9), 1);
    EXPECT_EQ(ORVANE_ResetBuffer(port, 2), 0);
    EXPECT_EQ(ORVANE_GetH265(port), 0);
    EXPECT_EQ(ORVANE_GetCurTimeStamp(port), 0u);
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity(), -0.5f})
        EXPECT_EQ(ORVANE_SetPlayPos(port, bad), 1) << "a stream takes any position, and ignores this one";
    // Played time: the data manager closed under an existing player is error 2 for the time seek.
    ASSERT_EQ(ORVANE_CloseStream(port), 1);
    ASSERT_NE(g_portManager.m_pPlayer[port], nullptr);
    g_portManager.m_nLastError[port] = 0;
    EXPECT_EQ(ORVANE_SetPlayedTimeEx(port, 0), 0);
    EXPECT_EQ(ORVANE_GetLastError(port), 2u);
    g_portManager.m_nLastError[port] = 0;
    EXPECT_EQ(ORVANE_GetCurTimeStamp(port), 0u);
    EXPECT_EQ(ORVANE_GetLastError(port), 2u);
    EXPECT_EQ(ORVANE_GetPlayedTime(port), 0xFFFFFFFFu) << "-1 without a data manager";
}

namespace {

// A fresh copy of the module in a temporary folder, for the process-wide timer-type count.
struct FreshModule {
    FreshModule() {
        char pattern[] = "/tmp/orvane_timer_XXXXXX";
        dir = mkdtemp(pattern);
        const fs::path path = dir / "libOrvaneModule.so";
        fs::copy_file(ORVANE_MODULE_FILE, path);
        handle = dlopen(path.c_str(), RTLD_LOCAL | RTLD_NOW);
        if (handle == nullptr) return;
        set = reinterpret_cast<int32_t (*)(int32_t, uint32_t)>(dlsym(handle, "ORVANE_SetTimerType"));
        get = reinterpret_cast<int32_t (*)(int32_t, uint32_t*)>(dlsym(handle, "ORVANE_GetTimerType"));
        make = reinterpret_cast<uint32_t (*)(int32_t)>(dlsym(handle, "ORVANE_GetDisplayBuf"));
    }
    ~FreshModule() {
        if (handle != nullptr) dlclose(handle);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    uint32_t TypeOf(int32_t port) {
        uint32_t type = 0;
        return get(port, &type) == 1 ? type : 0xFFFFFFFFu;
    }
    fs::path dir;
    void* handle = nullptr;
    int32_t (*set)(int32_t, uint32_t) = nullptr;
    int32_t (*get)(int32_t, uint32_t*) = nullptr;
    uint32_t (*make)(int32_t) = nullptr; // makes the port's objects and changes nothing else
};

} // namespace

// At most 16 ports hold timer type 1; ports 0..15 start with it, the count starts at 16.
TEST(TimerType, RuleOnAFreshLibrary) {
    FreshModule m;
    ASSERT_NE(m.handle, nullptr) << dlerror();
    ASSERT_TRUE(m.set && m.get && m.make);
    uint32_t type = 0;
    EXPECT_EQ(m.get(30, &type), 0) << "no player yet";
    EXPECT_EQ(m.set(20, 1), 0) << "16 ports hold type 1 already";
    EXPECT_EQ(m.TypeOf(20), 2u);
    ASSERT_EQ(m.make(16), 3u);
    EXPECT_EQ(m.TypeOf(16), 2u);
    EXPECT_EQ(m.set(15, 1), 1); // makes port 15's objects; it holds type 1 already
    EXPECT_EQ(m.TypeOf(15), 1u);
    EXPECT_EQ(m.get(15, nullptr), 0);
    EXPECT_EQ(m.set(3, 2), 1);
    EXPECT_EQ(m.set(20, 1), 1);
    EXPECT_EQ(m.TypeOf(20), 1u);
    EXPECT_EQ(m.set(21, 1), 0);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(m.set(4, 1), 1) << "port 4 holds type 1: nothing changes";
    EXPECT_EQ(m.set(21, 1), 0);
    EXPECT_EQ(m.set(20, 0), 1) << "any other type is taken";
    EXPECT_EQ(m.TypeOf(20), 0u);
    EXPECT_EQ(m.set(21, 1), 1);
}

// Racing callers never let more than 16 ports hold type 1, and the count stays true: afterwards
// exactly 16 ports can take type 1 again.
TEST(TimerType, RacingCallersKeepTheCountTrue) {
    FreshModule m;
    ASSERT_NE(m.handle, nullptr) << dlerror();
    for (int32_t port = 0; port < 16; ++port)
        ASSERT_EQ(m.set(port, 2), 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 4000; ++i) {
                const int32_t port = 16 + (t * 7 + i) % 64;
                m.set(port, (i & 1) != 0 ? 1 : 2);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    int holders = 0;
    for (int32_t port = 0; port < 80; ++port)
        holders += m.TypeOf(port) == 1;
    EXPECT_LE(holders, 16);
    for (int32_t port = 0; port < 80; ++port)
        ASSERT_EQ(m.set(port, 2), 1);
    int taken = 0;
    for (int32_t port = 80; port < 120; ++port)
        taken += m.set(port, 1);
    EXPECT_EQ(taken, 16);
}

// A pooled graph carries no speed of its last port: port 109 plays at the top speed with a fixed
// rate and paused, stops and closes; port 110's new player, on the same graph, plays at normal
// speed at the stream's rate, and asking for the stream's rate keeps it.
TEST_F(ControlExports, APooledGraphGivesNoSpeedOrPauseToTheNextPort) {
    const int32_t first = 109, next = 110;
    ASSERT_EQ(ORVANE_OpenStream(first, nullptr, 0, 51200), 1);
    ASSERT_EQ(ORVANE_Play(first, nullptr), 1);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(ORVANE_Fast(first), 1);
    ASSERT_EQ(ORVANE_GetPlayFPS(first), 200u);
    ASSERT_EQ(ORVANE_SetPlayFPS(first, 40), 1);
    ASSERT_EQ(ORVANE_Pause(first, 1), 1);
    CPlayGraph* graph = g_portManager.m_pPlayer[first]->GetGraph();
    ASSERT_EQ(ORVANE_Stop(first), 1);
    ASSERT_EQ(ORVANE_CloseStream(first), 1);

    ASSERT_EQ(ORVANE_OpenStream(next, nullptr, 0, 51200), 1);
    CPlayer* player = g_portManager.m_pPlayer[next];
    ASSERT_EQ(player->GetGraph(), graph) << "the last graph given back is taken next";
    EXPECT_EQ(ORVANE_GetPlayFPS(next), 25u);
    EXPECT_EQ(ORVANE_SetPlayFPS(next, 0), 1);
    EXPECT_EQ(ORVANE_GetPlayFPS(next), 25u);
    EXPECT_FALSE(graph->IsPaused());
    EXPECT_EQ(graph->m_bFast.load(), 0);
    ASSERT_EQ(ORVANE_Play(next, nullptr), 1);
    EXPECT_EQ(ORVANE_GetPlayFPS(next), 25u);
    EXPECT_FALSE(graph->IsPaused());
    ASSERT_EQ(ORVANE_Stop(next), 1);
    ASSERT_EQ(ORVANE_CloseStream(next), 1);
}

// The played time of a file whose imported index names frames at the top of the 32-bit range:
// the frame after the one on screen is counted in 64 bits (no overflow), and the time stays
// within the file.
TEST_F(ControlExports, PlayedTimeAtTheTopOfTheFrameRange) {
    const int32_t port = 111;
    const uint32_t t0 = orvfix::PackTime(2021, 3, 4, 10, 0, 0);
    const uint32_t t1 = orvfix::PackTime(2021, 3, 4, 10, 1, 0);
    const uint32_t block[] = {t0,  t1, 0xFFFFFFF0u, 0, 1, // head: start, end, frames, data start, type
                              0,   100, 0,          25, t0, // the first key frame
                              900, 100, 0xFFFFFF00u, 25, t1};
    ASSERT_EQ(ORVANE_SetRefValue(port, reinterpret_cast<const uint8_t*>(block), sizeof(block)), 1);
    char pattern[] = "/tmp/orvane_top_XXXXXX";
    const fs::path dir = mkdtemp(pattern);
    const fs::path file = dir / "top.bin";
    orvfix::SaveFile(file.string(), orvfix::Bytes(4000, 0x55));
    ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
    ASSERT_EQ(ORVANE_GetFileTotalFrames(port), 0xFFFFFFF0u);
    for (int32_t shown : {0, 0x7FFFFFF0, std::numeric_limits<int32_t>::max()}) {
        g_portManager.m_pDisplay[port]->SetPlayedFrames(shown);
        const int32_t seconds = static_cast<int32_t>(ORVANE_GetPlayedTime(port));
        EXPECT_GE(seconds, 0) << shown;
        EXPECT_LE(seconds, 60) << shown;
    }
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
    std::error_code ec;
    fs::remove_all(dir, ec);
}
