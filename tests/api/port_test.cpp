// Port hand-out, range checks and failure values, last errors, capabilities, configuration and
// the create-on-demand check of the port manager.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "ApiTestUtil.h"
#include "OrvaneModule.h"
#include "api/CallBackManager.h"
#include "api/PortManager.h"
#include "engine/Player.h"

namespace fs = std::filesystem;

namespace {

using PortTest = CleanPortsTest;

// Adds the stored errors of ports 0 to ORVANE_MAX_PORT - 1 into one number, so a test can take it
// before and after a batch of calls and see whether a slot changed.
uint32_t ErrorsSum() {
    uint32_t sum = 0;
    for (int32_t p = 0; p < ORVANE_MAX_PORT; ++p)
        sum += ORVANE_GetLastError(p);
    return sum;
}

} // namespace

// The steps build on each other: ports taken early stay taken, which is why the loop can expect
// exactly 4 as its first value and why the table is full after it.
TEST_F(PortTest, GetPortHandsOutLowestFreePortAndNeverPortZero) {
    uint32_t port = 999;
    // A null pointer has to fail without using up a port, since the next line still expects 1 as
    // the first number.
    EXPECT_EQ(ORVANE_GetPort(nullptr), 0);
    ExpectPortsHandedOut(ORVANE_GetPort, {1, 2, 3});
    // With 1 and 3 still taken, freeing 2 leaves a gap. The search has to return the gap and not
    // go on to 4.
    EXPECT_EQ(ORVANE_FreePort(2), 1);
    ExpectPortsHandedOut(ORVANE_GetPort, {2});

    // Take the rest: 4..159, then the table is full and the variable stays unchanged.
    for (uint32_t expected = 4; expected < 160; ++expected) {
        // ASSERT ends the test at the first failed hand-out, because the later checks rely on a
        // full table.
        ASSERT_EQ(ORVANE_GetPort(&port), 1);
        EXPECT_EQ(port, expected);
    }
    // 777 is outside 0..159, so a failed call that wrote any port number to the variable would be
    // noticed.
    port = 777;
    EXPECT_EQ(ORVANE_GetPort(&port), 0);
    EXPECT_EQ(port, 777u);

    // Freeing port 0 is allowed but never makes it available; freeing 159 does.
    EXPECT_EQ(ORVANE_FreePort(0), 1);
    EXPECT_EQ(ORVANE_GetPort(&port), 0);
    EXPECT_EQ(ORVANE_FreePort(159), 1);
    EXPECT_EQ(ORVANE_GetPort(&port), 1);
    EXPECT_EQ(port, 159u);
    // 160 and -1 are the nearest values outside the valid range and give 0, while port 0 above
    // gives 1 although it is never handed out.
    EXPECT_EQ(ORVANE_FreePort(160), 0);
    EXPECT_EQ(ORVANE_FreePort(-1), 0);
}

TEST_F(PortTest, FreePortReleasesNoObject) {
    // Port 9 was not taken with ORVANE_GetPort: a creating export works on a port in range whether
    // or not it was handed out. The call makes the objects checked below.
    ASSERT_EQ(ORVANE_SetFileEndMsg(9, nullptr, 0x500), 1);
    EXPECT_EQ(ORVANE_FreePort(9), 1);
    EXPECT_NE(g_portManager.m_pPlayer[9], nullptr);
    EXPECT_NE(g_portManager.m_pDataManager[9], nullptr);
}

TEST_F(PortTest, EveryExportRefusesPortsOutsideTheRangeAndStoresNoError) {
    // An out-of-range port has no error slot of its own, so a stray store would have to land
    // elsewhere. Summing the whole table covers the slots of the valid ports.
    uint32_t before = ErrorsSum();
    const uint8_t bytes[4] = {1, 2, 3, 4};
    // A made-up nonzero value that is no real window, so the calls have to return on the port
    // check before they use it.
    void* window = reinterpret_cast<void*>(uintptr_t{0x1234});
    // -1 and 160 touch the valid range 0..159 on either side; 1000 and INT32_MIN lie far outside
    // it.
    for (int32_t port : {-1, 160, 1000, INT32_MIN}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(ORVANE_FreePort(port), 0);
        // The error query also answers 0 for a bad port, the same value as for no error, so a
        // caller has to go by the return value of the failed call.
        EXPECT_EQ(ORVANE_GetLastError(port), 0u);
        EXPECT_EQ(ORVANE_SetFileEndMsg(port, window, 1), 0);
        EXPECT_EQ(ORVANE_SetImageSizeChangeMsg(port, window, 1), 0);
        EXPECT_EQ(ORVANE_OpenFile(port, "/nonexistent"), 0);
        EXPECT_EQ(ORVANE_CloseFile(port), 0);
        EXPECT_EQ(ORVANE_OpenStream(port, nullptr, 0, 51200), 0);
        EXPECT_EQ(ORVANE_CloseStream(port), 0);
        EXPECT_EQ(ORVANE_Play(port, window), 0);
        EXPECT_EQ(ORVANE_Stop(port), 0);
        EXPECT_EQ(ORVANE_InputData(port, bytes, 4), 0);
        EXPECT_EQ(ORVANE_InputVideoData(port, bytes, 4), 0);
        EXPECT_EQ(ORVANE_InputAudioData(port, bytes, 4), 0);
        EXPECT_EQ(ORVANE_ResetSourceBuffer(port), 0);
        EXPECT_EQ(ORVANE_ChangeWnd(port, window), 0);
        EXPECT_EQ(ORVANE_SetDecCallBack(port, &DummyDec), 0);
        EXPECT_EQ(ORVANE_SetDecCBStream(port, 1), 0);
        EXPECT_EQ(ORVANE_SetDisplayCallBack(port, &DummyDisplay, nullptr), 0);
        EXPECT_EQ(ORVANE_RigisterDrawFun(port, &DummyDraw, nullptr), 0);
        EXPECT_EQ(ORVANE_SetFileRefCallBack(port, &DummyPortUser, nullptr), 0);
        EXPECT_EQ(ORVANE_SetSourceBufCallBack(port, 0, &DummySource, nullptr), 0);
        EXPECT_EQ(ORVANE_ResetSourceBufFlag(port), 0);
        EXPECT_EQ(ORVANE_SetAudioCallBack(port, &DummyAudio, nullptr), 0);
        EXPECT_EQ(ORVANE_SetVerifyCallBack(port, 0, 1, &DummyPortUser, nullptr), 0);
        EXPECT_EQ(ORVANE_SetImageSizeChangeCallBack(port, &DummyPortUser, nullptr), 0);
        EXPECT_EQ(ORVANE_SetFileEndCallBack(port, &DummyPortUser, nullptr), 0);
        EXPECT_EQ(ORVANE_SetDemuxCallBack(port, &DummyDemux, nullptr), 0);
        EXPECT_EQ(OrVANE_SetWaterInfoCallBack(port, &DummyWater, nullptr), 0);
    }
    // Some of these calls also return 0 on a valid port whose objects are missing, but then they
    // store 2. The unchanged sum shows that a refused port stores nothing.
    EXPECT_EQ(ErrorsSum(), before);
    // CheckPort has the opposite sense to the exports: 1 means the port is out of range.
    EXPECT_EQ(g_portManager.CheckPort(-1), 1);
    EXPECT_EQ(g_portManager.CheckPort(160), 1);
}

TEST_F(PortTest, ProcessWideValues) {
    // 127 is 0x7F, the seven lowest bits set.
    EXPECT_EQ(ORVANE_GetCaps(), 127u);
    // One value written in hexadecimal and then in decimal: 3 * 65536 + 0x1801 (6145) = 202753.
    EXPECT_EQ(ORVANE_GetSdkVersion(), 0x31801u);
    EXPECT_EQ(ORVANE_GetSdkVersion(), 202753u);
    EXPECT_EQ(ORVANE_GetFileHeadLength(), 128u);
}

TEST_F(PortTest, LastErrorTwoForMissingObjectsStaysAfterSuccess) {
    const int32_t port = 11;
    EXPECT_EQ(ORVANE_GetLastError(port), 0u);
    EXPECT_EQ(ORVANE_Stop(port), 0); // no player
    EXPECT_EQ(ORVANE_GetLastError(port), 2u);
    EXPECT_EQ(ORVANE_GetLastError(port + 1), 0u); // other ports untouched
    // This call succeeds and creates the player, yet the 2 from the failed Stop remains. The last
    // error therefore means something only right after a call that failed.
    ASSERT_EQ(ORVANE_SetFileEndMsg(port, nullptr, 1), 1);
    EXPECT_EQ(ORVANE_GetLastError(port), 2u);

    // Each export that needs a missing object stores 2.
    const int32_t other = 12;
    // The calls are wrapped in lambdas so that building the table runs nothing; each one runs in
    // the loop after the error slot has been cleared.
    const std::pair<const char*, std::function<int32_t()>> calls[] = {
        {"Play", [&] { return ORVANE_Play(other, nullptr); }},
        {"CloseFile", [&] { return ORVANE_CloseFile(other); }},
        {"CloseStream", [&] { return ORVANE_CloseStream(other); }},
        {"Stop", [&] { return ORVANE_Stop(other); }},
        {"InputData", [&] { return ORVANE_InputData(other, nullptr, 0); }},
        {"InputVideoData", [&] { return ORVANE_InputVideoData(other, nullptr, 0); }},
        {"InputAudioData", [&] { return ORVANE_InputAudioData(other, nullptr, 0); }},
        {"ResetSourceBuffer", [&] { return ORVANE_ResetSourceBuffer(other); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        // Without this reset, the 2 left by the previous entry would let the next one pass even if
        // it stored nothing.
        g_portManager.m_nLastError[other] = 0;
        EXPECT_EQ(call(), 0);
        EXPECT_EQ(ORVANE_GetLastError(other), 2u);
    }
    // The water-info setter fails without a player but stores nothing.
    g_portManager.m_nLastError[other] = 0;
    EXPECT_EQ(OrVANE_SetWaterInfoCallBack(other, &DummyWater, nullptr), 0);
    EXPECT_EQ(ORVANE_GetLastError(other), 0u);
}

TEST_F(PortTest, NotificationMessagesCreateThePortObjectsAndAreStored) {
    const int32_t port = 5;
    void* window = reinterpret_cast<void*>(uintptr_t{0xABCD0});
    // One call on an unused port makes five objects: data manager, display, player and both
    // notification records, including the image-size record that it does not fill.
    ASSERT_EQ(ORVANE_SetFileEndMsg(port, window, 0x401), 1);
    EXPECT_NE(g_portManager.m_pDataManager[port], nullptr);
    EXPECT_NE(g_portManager.m_pDisplay[port], nullptr);
    EXPECT_NE(g_portManager.m_pPlayer[port], nullptr);
    // The two records are dereferenced below, so the test has to stop here if either is null.
    ASSERT_NE(g_portManager.m_pFileEndMsg[port], nullptr);
    ASSERT_NE(g_portManager.m_pImageSizeMsg[port], nullptr);
    EXPECT_EQ(g_portManager.m_pFileEndMsg[port]->enabled, 1u);
    EXPECT_EQ(g_portManager.m_pFileEndMsg[port]->window, static_cast<HWND>(window));
    EXPECT_EQ(g_portManager.m_pFileEndMsg[port]->message, 0x401u);
    EXPECT_EQ(g_portManager.m_pImageSizeMsg[port]->enabled, 0u); // made, not filled

    // Objects that exist stay untouched by the next creating call.
    CPlayer* player = g_portManager.m_pPlayer[port];
    // The pointers are kept from before the next creating call, so comparing them afterwards shows
    // that the objects were reused and not replaced.
    CDataManager* data = g_portManager.m_pDataManager[port];
    NotifyMessage* endMsg = g_portManager.m_pFileEndMsg[port];
    ASSERT_EQ(ORVANE_SetImageSizeChangeMsg(port, window, 0x402), 1);
    EXPECT_EQ(g_portManager.m_pPlayer[port], player);
    EXPECT_EQ(g_portManager.m_pDataManager[port], data);
    EXPECT_EQ(g_portManager.m_pFileEndMsg[port], endMsg);
    // The player refers to the same data manager and display as the port table. Replacing one of
    // them in the table alone would leave the player with the old object.
    EXPECT_EQ(player->GetDataManager(), data);
    EXPECT_EQ(player->GetDisplay(), g_portManager.m_pDisplay[port]);
    EXPECT_EQ(g_portManager.m_pImageSizeMsg[port]->enabled, 1u);
    EXPECT_EQ(g_portManager.m_pImageSizeMsg[port]->message, 0x402u);

    // A second call replaces window and message; the record stays enabled.
    ASSERT_EQ(ORVANE_SetFileEndMsg(port, nullptr, 0x403), 1);
    // A null window does not switch the record off: whether a message is registered is told by
    // enabled, not by the window value.
    EXPECT_EQ(g_portManager.m_pFileEndMsg[port]->enabled, 1u);
    EXPECT_EQ(g_portManager.m_pFileEndMsg[port]->window, nullptr);
    EXPECT_EQ(g_portManager.m_pFileEndMsg[port]->message, 0x403u);
    EXPECT_EQ(ORVANE_GetLastError(port), 0u);
}

// The play thread reads a record while a client thread may fill it again: window and message
// used to be written one by one, so a post could pair one registration's window with another's
// message.
TEST_F(PortTest, NotificationWindowAndMessageAreReadAsOneUnit) {
    const int32_t port = 6;
    void* windowA = reinterpret_cast<void*>(uintptr_t{0xA0});
    void* windowB = reinterpret_cast<void*>(uintptr_t{0xB0});
    ASSERT_EQ(ORVANE_SetFileEndMsg(port, windowA, 0x4A), 1);
    // The pointer can be fetched once and kept, because later registrations refill the existing
    // record instead of making a new one.
    NotifyMessage* record = g_portManager.m_pFileEndMsg[port];
    int mixed = 0;
    // The two setters switch the record between the pairs 0xA0 with 0x4A and 0xB0 with 0x4B, and
    // the last lambda checks that it reads one whole pair.
    ReadWhileAlternating([&] { ORVANE_SetFileEndMsg(port, windowA, 0x4A); },
                         [&] { ORVANE_SetFileEndMsg(port, windowB, 0x4B); },
                         [&] {
                             HWND window = nullptr;
                             uint32_t message = 0;
                             // Inside a lambda a failed ASSERT leaves only the lambda, not the
                             // test.
                             ASSERT_TRUE(record->Read(&window, &message));
                             // Each window must come with its own message. For 0xA0 with 0x4B the
                             // first comparison is true against false, so the read counts as
                             // mixed; for 0xA0 with 0x4A both comparisons agree and nothing is
                             // counted.
                             if ((window == windowA) != (message == 0x4A) ||
                                 (window == windowB) != (message == 0x4B))
                                 mixed++;
                         });
    EXPECT_EQ(mixed, 0);
    // A record that was never filled gives nothing to post.
    HWND window = static_cast<HWND>(windowA);
    // The variable holds windowA beforehand, so the next line can show that a refused Read leaves
    // the output alone.
    EXPECT_FALSE(g_portManager.m_pImageSizeMsg[port]->Read(&window, nullptr));
    EXPECT_EQ(window, windowA);
}

TEST_F(PortTest, AllocationFailureGivesErrorSixAndEveryCreatingExportFails) {
    const int32_t port = 20;
    // These exports create the port objects on demand. Opening "/nonexistent" is not expected to
    // work anyway, so for that entry the return value proves little and error 6 is what shows that
    // it stopped at the allocation.
    const std::pair<const char*, std::function<int32_t()>> calls[] = {
        {"SetFileEndMsg", [&] { return ORVANE_SetFileEndMsg(port, nullptr, 1); }},
        {"SetImageSizeChangeMsg", [&] { return ORVANE_SetImageSizeChangeMsg(port, nullptr, 1); }},
        {"OpenFile", [&] { return ORVANE_OpenFile(port, "/nonexistent"); }},
        {"OpenStream", [&] { return ORVANE_OpenStream(port, nullptr, 0, 51200); }},
        {"SetDecCBStream", [&] { return ORVANE_SetDecCBStream(port, 1); }},
        {"ChangeWnd", [&] { return ORVANE_ChangeWnd(port, reinterpret_cast<void*>(uintptr_t{0x10})); }},
    };
    // Fail each of the five allocations in turn.
    for (int32_t which = 0; which < 5; ++which) {
        for (const auto& [name, call] : calls) {
            SCOPED_TRACE(std::string(name) + " failing allocation " + std::to_string(which));
            g_portManager.m_nLastError[port] = 0;
            // The first `which` allocations succeed and the next one fails. With 2, two objects
            // already exist when the third fails, and those two have to be gone again afterwards.
            g_nPortAllocSkip = which;
            g_nPortAllocFail = 1;
            EXPECT_EQ(call(), 0);
            EXPECT_EQ(ORVANE_GetLastError(port), 6u);
            // Nothing made by the failed call is left behind.
            EXPECT_EQ(PortObjectsOf(port), PortObjects{});
            // Both counters are cleared so that no pending failure reaches the next export or a
            // later test.
            g_nPortAllocSkip = 0;
            g_nPortAllocFail = 0;
        }
    }
    // Once allocations work again the port is usable.
    EXPECT_EQ(ORVANE_SetFileEndMsg(port, nullptr, 1), 1);
    EXPECT_NE(g_portManager.m_pPlayer[port], nullptr);
}

// The callback registry is a separate object, made by the first callback setter and not by the
// calls that create the player.
TEST_F(PortTest, CallbackRegistryAllocationFailureGivesZero) {
    const int32_t port = 21;
    g_nPortAllocFail = 1;
    EXPECT_EQ(ORVANE_SetFileEndCallBack(port, &DummyPortUser, nullptr), 0);
    EXPECT_EQ(g_portManager.m_pCallBack[port], nullptr);
    // The counter is not reset in between: the one failure was used up by the first call, so the
    // same setter now succeeds and makes the registry.
    EXPECT_EQ(ORVANE_SetFileEndCallBack(port, &DummyPortUser, nullptr), 1);
    EXPECT_NE(g_portManager.m_pCallBack[port], nullptr);
}

// ---- configuration ----------------------------------------------------------------------------

namespace {

// Owns a fresh directory for one scope, so each case sees only the files it wrote itself.
struct TempDir {
    TempDir() {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/orvane_cfg_XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() {
        // With an error code, remove_all reports a failed removal there instead of throwing a
        // filesystem error out of the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before a port manager reads it.
    void Write(const std::string& name, const std::string& text) { std::ofstream(path / name) << text; }
    fs::path path;
};

} // namespace

TEST(PortConfig, ValuesFromTheConfigurationBesideTheModule) {
    struct Case {
        const char* ini;
        // The expected values are unsigned, so "-1" in the file is expected as 4294967295 and is
        // not clamped to 0.
        uint32_t quality;
        uint32_t fluency;
    };
    const Case cases[] = {
        {"[String]\nPicQuality=5\nFluency=6\n", 5, 6},
        {"[string]\npicquality=  7\n", 7, 4},             // case-insensitive; blanks; Fluency default 4
        {"[String]\nPicQuality=abc\nFluency=2x\n", 0, 2}, // not a number: 0; stops at non-digit
        {"[Other]\nPicQuality=9\n", 0, 4},                // section missing: defaults "0" and "4"
        {"[String]\nPicQuality=-1\n", 0xFFFFFFFFu, 4},    // a sign is allowed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        TempDir dir;
        dir.Write("playConfig.ini", c.ini);
        // No module file is created at this path: the manager works from the text of the path
        // alone.
        std::string modulePath = (dir.path / "libOrvaneModule.so").string();
        auto pm = std::make_unique<CPortManager>(modulePath.c_str());
        // One pair of values from the file applies to all ports; the first, the last and two
        // between them are sampled.
        for (int32_t port : {0, 1, 80, 159}) {
            EXPECT_EQ(pm->m_nPicQuality[port], c.quality);
            EXPECT_EQ(pm->m_nFluency[port], c.fluency);
            EXPECT_EQ(pm->m_nStreamOpenMode[port], 0u);
            EXPECT_EQ(pm->m_nLastError[port], 0u);
        }
        // The path is cut where the module name starts, so the slash before it stays:
        // "/tmp/x/libOrvaneModule.so" becomes "/tmp/x/".
        EXPECT_EQ(std::string(pm->m_szModulePath), dir.path.string() + "/");
        // The configuration path is a global that each manager built here sets anew, so it follows
        // the directory of the current case.
        EXPECT_EQ(std::string(g_szConfigPath), (dir.path / "playConfig.ini").string());
        EXPECT_EQ(pm->GetCaps(), 127u);
        EXPECT_EQ(pm->m_nSoundPort, -1);
        EXPECT_EQ(pm->m_nTimerType1Count, 16);
    }
}

TEST(PortConfig, NoConfigurationFileGivesQualityZeroFluencyFour) {
    TempDir dir;
    std::string modulePath = (dir.path / "libOrvaneModule.so").string();
    auto pm = std::make_unique<CPortManager>(modulePath.c_str());
    // A missing file gives the same values as a file without the section: 0 and 4.
    EXPECT_EQ(pm->m_nPicQuality[3], 0u);
    EXPECT_EQ(pm->m_nFluency[3], 4u);
}

TEST(PortConfig, ModuleWithAnotherNameReadsNoConfiguration) {
    TempDir dir;
    dir.Write("playConfig.ini", "[String]\nPicQuality=5\nFluency=6\n");
    for (const char* name : {"libOrvaneModuleCopy.so.1", "LIBORVANEMODULE.SO", "libOrvane.so"}) {
        SCOPED_TRACE(name);
        std::string modulePath = (dir.path / name).string();
        // "libOrvaneModuleCopy.so.1" does not contain the name; the others differ in case or are shorter.
        auto pm = std::make_unique<CPortManager>(modulePath.c_str());
        EXPECT_EQ(pm->m_nPicQuality[0], 0u);
        // 3 rather than 4 shows that the configuration was not consulted at all; 4 is the default
        // of a lookup that finds no Fluency value.
        EXPECT_EQ(pm->m_nFluency[0], 3u);
        EXPECT_EQ(std::string(pm->m_szModulePath), modulePath); // nothing cleared
    }
}

TEST(PortConfig, FindModuleNameLooksOnlyAtTheFirst1024Positions) {
    // The result is the index where the name starts, here after the five characters of "/a/b/". 0
    // is a valid hit, as the next line shows, so a caller has to compare with -1.
    EXPECT_EQ(CPortManager::FindModuleName("/a/b/libOrvaneModule.so"), 5);
    EXPECT_EQ(CPortManager::FindModuleName("libOrvaneModule.so"), 0);
    // The name has to be complete: one missing letter at the end is no match.
    EXPECT_EQ(CPortManager::FindModuleName("/x/libOrvaneModule.s"), -1);
    EXPECT_EQ(CPortManager::FindModuleName(""), -1);
    EXPECT_EQ(CPortManager::FindModuleName(nullptr), -1);
    char path[ORVANE_MODULE_PATH_SIZE] = {};
    std::memset(path, 'd', 1023);
    // The name is 18 characters long and is copied without its terminator; the zero-filled array
    // supplies it.
    std::memcpy(path + 1023, "libOrvaneModule.so", 18);
    // The limit applies to where the name starts, not where it ends: this match begins at the last
    // permitted index, 1023, and runs on to 1040.
    EXPECT_EQ(CPortManager::FindModuleName(path), 1023);
    std::memset(path, 0, sizeof(path));
    std::memset(path, 'd', 1024);
    std::memcpy(path + 1024, "libOrvaneModule.so", 18);
    // The whole name is present, but it starts at 1024, one position past the limit.
    EXPECT_EQ(CPortManager::FindModuleName(path), -1);
}
