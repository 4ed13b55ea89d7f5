// The callback registry: setters, invokers and their arguments, the source-buffer arming rule,
// the water-info setter, and the pairing of each function with its user value.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "ApiTestUtil.h"
#include "OrvaneModule.h"
#include "api/CallBackManager.h"
#include "api/PortManager.h"
#include "engine/PlayGraph.h"
#include "engine/Player.h"
#include "orvane_platform.h"
#include "video/DisplayManager.h"

using namespace std::chrono_literals;

namespace {

// Exercises the callback code from two sides: through the exported functions, which take a port
// number and work on the registries in g_portManager, and directly on CCallBackManager objects
// built inside a test. The handlers below copy what they receive into g_seen, or into atomic
// counters where another thread makes the call, and the tests compare those records with what was
// registered. The fixture clears g_seen before each test, while the atomic counters are reset by
// the tests that use them. Tests that go through a port use different port numbers, so one test's
// registry or player does not serve another.
struct Seen {
    int32_t port = -1;
    uint32_t calls = 0;
    void* user = nullptr;
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    DecodeFrameInfo info{};
    int32_t size = 0, width = 0, height = 0;
    uint32_t type = 0, remaining = 0;
};
Seen g_seen;

// Copies the structure behind info instead of keeping the pointer, so a test can read the fields
// after the invoker has returned.
void OnDec(int32_t port, const uint8_t* data, uint32_t length, const DecodeFrameInfo* info, uint32_t) {
    g_seen.port = port;
    g_seen.calls++;
    g_seen.data = data;
    g_seen.length = length;
    g_seen.info = *info;
}
void OnDisplay(int32_t port, const uint8_t* picture, int32_t size, int32_t width, int32_t height, uint32_t,
               uint32_t type, void* user) {
    // The values follow the declaration order of Seen, so a field added or moved there must be
    // matched here. The old call count is read before the assignment replaces the whole record,
    // which keeps the count running while length and info go back to zero.
    g_seen = Seen{port, g_seen.calls + 1, user, picture, 0, {}, size, width, height, type, 0};
}
void OnDraw(int32_t port, ORVANE_HDC dc, void* user) {
    g_seen.port = port;
    g_seen.calls++;
    g_seen.user = user;
    // The device context is kept only as an address in the data field, to be compared and not read
    // through.
    g_seen.data = static_cast<const uint8_t*>(dc);
}
void OnPortUser(int32_t port, void* user) {
    g_seen.port = port;
    g_seen.calls++;
    g_seen.user = user;
}
void OnAudio(int32_t port, const uint8_t* data, uint32_t length, uint32_t, uint32_t type, void* user) {
    g_seen.port = port;
    g_seen.calls++;
    g_seen.data = data;
    g_seen.length = length;
    g_seen.type = type;
    g_seen.user = user;
}
// Atomic because the play thread runs OnSource while the test thread polls these values.
std::atomic<int> g_sourceCalls{0};
std::atomic<uint32_t> g_sourceRemaining{0xFFFFFFFF};
void OnSource(int32_t, uint32_t remaining, void*) {
    // Stored before the count goes up, so a test that has seen the new count also sees the
    // remaining value of that call.
    g_sourceRemaining = remaining;
    g_sourceCalls++;
}
void OnDemux(int32_t port, const struct FrameInfo* frame, void* user) {
    g_seen.port = port;
    g_seen.calls++;
    g_seen.data = reinterpret_cast<const uint8_t*>(frame);
    g_seen.user = user;
}
int32_t OnWater(uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, void*) {
    return 0;
}

struct CallbackTest : CleanPortsTest {
    void SetUp() override {
        g_seen = Seen{};
        CleanPortsTest::SetUp();
    }
};

// Polls up to 400 times with 5 ms between, so it gives up after about two seconds. The condition
// is tested once more at the end, so one that turns true during the last sleep still counts.
bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 400 && !done(); ++i)
        std::this_thread::sleep_for(5ms);
    return done();
}

} // namespace

TEST_F(CallbackTest, SettersCreateTheRegistryAndNullSwitchesOff) {
    const int32_t port = 50;
    EXPECT_EQ(g_portManager.m_pCallBack[port], nullptr);
    EXPECT_EQ(ORVANE_ResetSourceBufFlag(port), 0); // no registry: not created by this call
    EXPECT_EQ(g_portManager.m_pCallBack[port], nullptr);

    int user = 0;
    // Ties each callback index to the export that sets it, so one loop can check that a setter
    // changes the flag of its own index.
    const struct {
        int32_t index;
        std::function<int32_t(bool on)> set;
    } setters[] = {
        {CB_DECODE, [&](bool on) { return ORVANE_SetDecCallBack(port, on ? &OnDec : nullptr); }},
        {CB_DISPLAY,
         [&](bool on) { return ORVANE_SetDisplayCallBack(port, on ? &OnDisplay : nullptr, &user); }},
        {CB_DRAW, [&](bool on) { return ORVANE_RigisterDrawFun(port, on ? &OnDraw : nullptr, &user); }},
        {CB_FILE_REF,
         [&](bool on) { return ORVANE_SetFileRefCallBack(port, on ? &OnPortUser : nullptr, &user); }},
        {CB_SOURCE_BUF,
         [&](bool on) { return ORVANE_SetSourceBufCallBack(port, 10, on ? &OnSource : nullptr, &user); }},
        {CB_AUDIO, [&](bool on) { return ORVANE_SetAudioCallBack(port, on ? &OnAudio : nullptr, &user); }},
        {CB_VERIFY,
         [&](bool on) { return ORVANE_SetVerifyCallBack(port, 1, 2, on ? &OnPortUser : nullptr, &user); }},
        {CB_IMAGE_SIZE,
         [&](bool on) { return ORVANE_SetImageSizeChangeCallBack(port, on ? &OnPortUser : nullptr, &user); }},
        {CB_FILE_END,
         [&](bool on) { return ORVANE_SetFileEndCallBack(port, on ? &OnPortUser : nullptr, &user); }},
        {CB_DEMUX, [&](bool on) { return ORVANE_SetDemuxCallBack(port, on ? &OnDemux : nullptr, &user); }},
    };
    for (const auto& s : setters) {
        SCOPED_TRACE(s.index);
        EXPECT_EQ(s.set(true), 1);
        CCallBackManager* r = g_portManager.m_pCallBack[port];
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->IsSet(s.index), 1);
        EXPECT_EQ(s.set(false), 1); // a null function returns 1 and switches the callback off
        EXPECT_EQ(r->IsSet(s.index), 0);
        // Switched on again so that all ten callbacks are set when the loop ends, which the index
        // checks below rely on.
        EXPECT_EQ(s.set(true), 1);
    }
    CCallBackManager* r = g_portManager.m_pCallBack[port];
    // With every callback in the table on, a 0 here can only come from the index being out of
    // range.
    EXPECT_EQ(r->IsSet(-1), 0);
    EXPECT_EQ(r->IsSet(10), 0);
    uint32_t begin = 0, end = 0;
    r->GetVerifyRange(&begin, &end);
    EXPECT_EQ(begin, 1u);
    EXPECT_EQ(end, 2u);
    EXPECT_EQ(r->GetSourceBufThreshold(), 10u);
    // No other port got a registry.
    EXPECT_EQ(g_portManager.m_pCallBack[port + 1], nullptr);
}

TEST_F(CallbackTest, InvokersPassTheirArguments) {
    // Stands alone, outside g_portManager; the port number 7 given here is what the handlers must
    // receive.
    CCallBackManager r(7);
    int user = 0;
    uint8_t picture[8] = {};
    // Nothing stored: every invoker returns 0 and calls nothing.
    EXPECT_EQ(r.OnDecode(1, picture, 8, 2, 2), 0);
    EXPECT_EQ(r.OnDisplay(picture, 352, 288), 0);
    EXPECT_EQ(r.OnDraw(nullptr), 0);
    EXPECT_EQ(r.OnFileRef(), 0);
    EXPECT_EQ(r.OnAudio(picture, 8, 101, 16), 0);
    EXPECT_EQ(r.OnImageSizeChange(), 0);
    EXPECT_EQ(r.OnFileEnd(), 0);
    EXPECT_EQ(r.OnDemux(nullptr), 0);
    EXPECT_EQ(g_seen.calls, 0u);

    r.SetDisplayCallBack(&OnDisplay, &user);
    EXPECT_EQ(r.OnDisplay(picture, 352, 288), 1);
    EXPECT_EQ(g_seen.port, 7);
    // 352 * 288 * 3 / 2 = 152064.
    EXPECT_EQ(g_seen.size, 152064);
    EXPECT_EQ(g_seen.width, 352);
    EXPECT_EQ(g_seen.height, 288);
    EXPECT_EQ(g_seen.type, 3u);
    EXPECT_EQ(g_seen.user, &user);
    EXPECT_EQ(g_seen.data, picture);
    // The size is computed in signed 32-bit arithmetic, as the client's i32 would hold it.
    EXPECT_EQ(r.OnDisplay(picture, 30000, 30000), 1);
    // 30000 * 30000 * 3 is 2700000000, which wraps to -1594967296 and is then halved to
    // -797483648. Halving before multiplying by 3 would give 1350000000, which fits, so the order
    // of the operations is part of the result.
    EXPECT_EQ(g_seen.size, -797483648);

    r.SetDecCallBack(&OnDec, 1);
    // The first argument decides what the last two mean: with 2 they are bits per sample and rate,
    // with 1 they are width and height. For audio, 16 bits gives type 101 and 8 bits gives type
    // 100, and the picture dimensions are reported as 0.
    EXPECT_EQ(r.OnDecode(2, picture, 320, 16, 8000), 1); // 16-bit audio at 8000 Hz
    EXPECT_EQ(g_seen.info.type, 101);
    EXPECT_EQ(g_seen.info.rate, 8000);
    EXPECT_EQ(g_seen.info.width, 0);
    EXPECT_EQ(g_seen.info.height, 0);
    EXPECT_EQ(g_seen.length, 320u);
    EXPECT_EQ(r.OnDecode(2, picture, 160, 8, 11025), 1);
    EXPECT_EQ(g_seen.info.type, 100);
    EXPECT_EQ(r.OnDecode(1, picture, 152064, 352, 288), 1);
    EXPECT_EQ(g_seen.info.type, 3);
    EXPECT_EQ(g_seen.info.width, 352);
    EXPECT_EQ(g_seen.info.height, 288);
    EXPECT_EQ(g_seen.port, 7);

    r.SetAudioCallBack(&OnAudio, &user);
    EXPECT_EQ(r.OnAudio(picture, 4, 101, 16), 1);
    EXPECT_EQ(g_seen.type, 101u);
    EXPECT_EQ(g_seen.length, 4u);
    EXPECT_EQ(r.OnAudio(picture, 4, 100, 8), 1);
    EXPECT_EQ(g_seen.type, 100u);

    int dc = 0;
    r.SetDrawCallBack(&OnDraw, &user);
    EXPECT_EQ(r.OnDraw(&dc), 1);
    EXPECT_EQ(g_seen.data, reinterpret_cast<const uint8_t*>(&dc));

    // Each setter is paired with the invoker that must reach it. All three share one handler, so
    // g_seen is cleared in every round; otherwise the port and user value left by the previous
    // round would satisfy the checks.
    for (auto [set, invoke] : std::vector<std::pair<std::function<void()>, std::function<int32_t()>>>{
             {[&] { r.SetFileRefCallBack(&OnPortUser, &user); }, [&] { return r.OnFileRef(); }},
             {[&] { r.SetImageSizeChangeCallBack(&OnPortUser, &user); },
              [&] { return r.OnImageSizeChange(); }},
             {[&] { r.SetFileEndCallBack(&OnPortUser, &user); }, [&] { return r.OnFileEnd(); }},
         }) {
        g_seen = Seen{};
        set();
        EXPECT_EQ(invoke(), 1);
        EXPECT_EQ(g_seen.port, 7);
        EXPECT_EQ(g_seen.user, &user);
    }
    r.SetDemuxCallBack(&OnDemux, &user);
    // The picture bytes only lend an address; the handler does not look inside the frame.
    const auto* frame = reinterpret_cast<const struct FrameInfo*>(picture);
    EXPECT_EQ(r.OnDemux(frame), 1);
    EXPECT_EQ(g_seen.data, picture);

    // The decode callback's enable argument is kept as its flag, forced to 0 without a function.
    r.SetDecCallBack(&OnDec, 0);
    EXPECT_EQ(r.IsSet(CB_DECODE), 0);
    r.SetDecCallBack(nullptr, 1);
    EXPECT_EQ(r.IsSet(CB_DECODE), 0);
}

TEST_F(CallbackTest, SourceBufferCallbackFiresOncePerArming) {
    const int32_t port = 51;
    CCallBackManager r(port);
    // A new registry starts armed, before any function has been set.
    EXPECT_EQ(r.IsSourceBufArmed(), 1u);
    // No player yet: nothing happens.
    r.SetSourceBufCallBack(&OnSource, 0, nullptr);
    EXPECT_EQ(r.OnSourceBuf(), 0);
    // The registry finds the player through its port number, so creating one for port 51 is enough
    // for r, although r is not the registry stored for that port. The refused call above did not
    // use up the arming, as the next call still fires.
    ASSERT_EQ(ORVANE_SetFileEndMsg(port, nullptr, 0), 1); // creates the player
    g_sourceCalls = 0;
    EXPECT_EQ(r.OnSourceBuf(), 1); // nothing waiting: 0 <= threshold 0
    EXPECT_EQ(g_sourceCalls, 1);
    EXPECT_EQ(g_sourceRemaining, 0u);
    // The result tells that a function is set and a player exists, not that the function ran: it
    // is 1 here while the count stays at 1.
    EXPECT_EQ(r.OnSourceBuf(), 1); // disarmed
    EXPECT_EQ(g_sourceCalls, 1);
    // Registering again does not re-arm.
    r.SetSourceBufCallBack(&OnSource, 5, nullptr);
    EXPECT_EQ(r.OnSourceBuf(), 1);
    EXPECT_EQ(g_sourceCalls, 1);
    EXPECT_EQ(r.ResetSourceBufFlag(), 1);
    EXPECT_EQ(r.OnSourceBuf(), 1);
    EXPECT_EQ(g_sourceCalls, 2);
    // Without a function the flag cannot be re-armed and the invoker reports 0.
    r.SetSourceBufCallBack(nullptr, 5, nullptr);
    EXPECT_EQ(r.ResetSourceBufFlag(), 0);
    EXPECT_EQ(r.IsSourceBufArmed(), 0u);
}

TEST_F(CallbackTest, SourceBufferCallbackOnAPlayingPortAndTheRearmingExports) {
    const int32_t port = 52;
    g_sourceCalls = 0;
    // Registered before Play so that the first pass of the play thread already finds it. No data
    // is ever supplied, so the threshold stays met throughout and the arming alone limits the
    // number of calls.
    ASSERT_EQ(ORVANE_SetSourceBufCallBack(port, 0, &OnSource, nullptr), 1);
    ORVANE_OpenStream(port, nullptr, 0, 51200);
    ASSERT_EQ(ORVANE_Play(port, nullptr), 1);
    // The play thread polls it on every pass; it fires once.
    ASSERT_TRUE(WaitFor([] { return g_sourceCalls.load() >= 1; }));
    // Leaves time for further passes, in which a callback that was still armed would raise the
    // count again.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(g_sourceCalls, 1);
    // Re-armed by the export: fires once more.
    EXPECT_EQ(ORVANE_ResetSourceBufFlag(port), 1);
    ASSERT_TRUE(WaitFor([] { return g_sourceCalls.load() >= 2; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(g_sourceCalls, 2);
    // Play re-arms it again after a stop.
    ASSERT_EQ(ORVANE_Stop(port), 1);
    // There is no reset call between the stop and this line, so a third call can only come from
    // Play arming the callback.
    ASSERT_EQ(ORVANE_Play(port, nullptr), 1);
    ASSERT_TRUE(WaitFor([] { return g_sourceCalls.load() >= 3; }));
    ASSERT_EQ(ORVANE_Stop(port), 1);
    // ORVANE_ResetSourceBufFlag with the callback switched off: 0.
    ORVANE_SetSourceBufCallBack(port, 0, nullptr, nullptr);
    EXPECT_EQ(ORVANE_ResetSourceBufFlag(port), 0);
}

TEST_F(CallbackTest, VerificationCallbackIsNeverCalled) {
    const int32_t port = 53;
    g_seen = Seen{};
    ASSERT_EQ(ORVANE_SetVerifyCallBack(port, 0, 100, &OnPortUser, nullptr), 1);
    ORVANE_OpenStream(port, nullptr, 0, 51200);
    ASSERT_EQ(ORVANE_Play(port, nullptr), 1);
    // Gives the play thread time to make a call if it were going to; the count is read only after
    // the stop because g_seen is not atomic.
    std::this_thread::sleep_for(30ms);
    ASSERT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(g_seen.calls, 0u);
}

TEST_F(CallbackTest, DecodeStreamModeGoesToTheDisplayManager) {
    const int32_t port = 54;
    EXPECT_EQ(ORVANE_SetDecCBStream(port, 2), 1);
    ASSERT_NE(g_portManager.m_pPlayer[port], nullptr);
    // The player and the port table share one display manager, so a mode set through the export is
    // the one the player's display holds.
    EXPECT_EQ(g_portManager.m_pPlayer[port]->GetDisplay(), g_portManager.m_pDisplay[port]);
    EXPECT_EQ(g_portManager.m_pDisplay[port]->GetDecCallBackMode(), 2u);
    EXPECT_EQ(ORVANE_SetDecCBStream(port, 77), 1); // stored without a check
    EXPECT_EQ(g_portManager.m_pDisplay[port]->GetDecCallBackMode(), 77u);
}

TEST_F(CallbackTest, WaterInfoCallbackNeedsAPlayerAndAFunction) {
    const int32_t port = 55;
    int user = 0;
    // The function is valid here, so the missing player is the sole reason for the refusal.
    EXPECT_EQ(OrVANE_SetWaterInfoCallBack(port, &OnWater, &user), 0); // no player
    ASSERT_EQ(ORVANE_SetFileEndMsg(port, nullptr, 0), 1);
    EXPECT_EQ(OrVANE_SetWaterInfoCallBack(port, nullptr, &user), 0);
    EXPECT_EQ(OrVANE_SetWaterInfoCallBack(port, &OnWater, &user), 1);
    ORVANE_WaterInfoCallBack stored = nullptr;
    void* storedUser = nullptr;
    g_portManager.m_pPlayer[port]->GetGraph()->GetWaterInfoCallBack(&stored, &storedUser);
    EXPECT_EQ(stored, &OnWater);
    EXPECT_EQ(storedUser, &user);
    // A refused null function keeps the one stored before.
    EXPECT_EQ(OrVANE_SetWaterInfoCallBack(port, nullptr, nullptr), 0);
    g_portManager.m_pPlayer[port]->GetGraph()->GetWaterInfoCallBack(&stored, &storedUser);
    EXPECT_EQ(stored, &OnWater);
}

// ---- mended fault: a function and its user value are stored and read as one unit ------------

namespace {
// Only the addresses matter: each handler accepts just its own variable as user value and counts
// anything else as mixed.
int g_userA = 0, g_userB = 0;
std::atomic<int> g_mixed{0};
std::atomic<int> g_pairCalls{0};
void EndA(int32_t, void* user) {
    g_pairCalls++;
    if (user != &g_userA) g_mixed++;
}
void EndB(int32_t, void* user) {
    g_pairCalls++;
    if (user != &g_userB) g_mixed++;
}
} // namespace

TEST_F(CallbackTest, FunctionAndUserValueNeverMixAcrossThreads) {
    g_pairCalls = 0;
    g_mixed = 0;
    CCallBackManager r(56);
    // Set before the race starts so that every invocation finds a function. Both replacements are
    // non-null too, which is why the handler count must equal the number of invocations exactly.
    r.SetFileEndCallBack(&EndA, &g_userA);
    // Invoke while the setter replaces the pair many times meanwhile.
    int calls = ReadWhileAlternating([&] { r.SetFileEndCallBack(&EndA, &g_userA); },
                                     [&] { r.SetFileEndCallBack(&EndB, &g_userB); }, [&] { r.OnFileEnd(); });
    EXPECT_EQ(g_pairCalls, calls);
    EXPECT_EQ(g_mixed, 0);
}

// A file has no bytes waiting in a ring buffer: a threshold-0 callback fires on the play
// thread's first pass, once.
TEST_F(CallbackTest, SourceBufferCallbackOnAFileFiresOnTheFirstPass) {
    const int32_t port = 57;
    // mkdtemp writes the generated name over the six X characters, so this has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/orvane_cbfile_XXXXXX";
    std::string dir = mkdtemp(pattern);
    std::string path = dir + "/plain.bin";
    {
        std::vector<uint8_t> bytes(4096, 0x5A);
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    g_sourceCalls = 0;
    // Starts at a value other than the expected 0, so the later check proves that the handler
    // stored it.
    g_sourceRemaining = 0xFFFFFFFF;
    ASSERT_EQ(ORVANE_SetSourceBufCallBack(port, 0, &OnSource, nullptr), 1);
    ASSERT_EQ(ORVANE_OpenFile(port, path.c_str()), 1);
    ASSERT_EQ(ORVANE_Play(port, nullptr), 1);
    ASSERT_TRUE(WaitFor([] { return g_sourceCalls.load() >= 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(g_sourceCalls, 1);
    EXPECT_EQ(g_sourceRemaining, 0u);
    ASSERT_EQ(ORVANE_Stop(port), 1);
    ORVANE_SetSourceBufCallBack(port, 0, nullptr, nullptr);
    ORVANE_CloseFile(port);
    // The file goes first, because a directory can be removed only when it is empty.
    std::remove(path.c_str());
    std::remove(dir.c_str());
}

// Two first setters of one port racing on two threads: each one's registration must stay.
// (The registry made by one used to be replaced by the other's, losing a callback that had
// been reported as set.)
TEST_F(CallbackTest, RacingFirstSettersKeepBothRegistrations) {
    const int32_t port = 58;
    int lost = 0;
    for (int round = 0; round < 2000; ++round) {
        // Takes the registry of the previous round out of the table and deletes it, so both
        // setters again find none and compete to create it. Both threads of that round have
        // finished by then.
        delete g_portManager.m_pCallBack[port].exchange(nullptr);
        std::atomic<int> ready{0};
        auto setter = [&](auto set) {
            ready++;
            // Spins instead of sleeping so that both threads leave the loop almost together and
            // enter their setters at nearly the same moment.
            while (ready.load() < 2) {
            }
            return set();
        };
        // The async policy is required: a deferred task would run inside a.get() and wait there
        // forever for the second thread to raise ready.
        auto a = std::async(std::launch::async, setter,
                            [&] { return ORVANE_SetFileEndCallBack(port, &DummyPortUser, nullptr); });
        auto b = std::async(std::launch::async, setter,
                            [&] { return ORVANE_SetAudioCallBack(port, &DummyAudio, nullptr); });
        ASSERT_EQ(a.get(), 1);
        ASSERT_EQ(b.get(), 1);
        CCallBackManager* r = g_portManager.m_pCallBack[port];
        ASSERT_NE(r, nullptr);
        // Read after both results are in, so a missing flag means a registration was lost and not
        // merely late. Rounds are counted and judged after the loop, so a failure shows how often
        // it happened.
        if (!r->IsSet(CB_FILE_END) || !r->IsSet(CB_AUDIO)) lost++;
    }
    EXPECT_EQ(lost, 0);
}
