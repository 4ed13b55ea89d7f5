// Microphone capture through ORVANE_StartAudioCapture / ORVANE_StopAudioCapture on the scripted
// wave-in backend (and ALSA's "null" PCM): formats, buffer lengths, the 8-bit conversion, start
// and stop rules, no callback after a stop, a failed device start, and calls made from the
// capture callback while a stop waits for it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "ApiTestUtil.h"
#include "OrvaneModule.h"
#include "api/PortManager.h"
#include "audio/AudioCapture.h"
#include "orvane_platform.h"

using namespace std::chrono_literals;

namespace {

template <class P> bool WaitUntil(P pred, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

struct Delivered {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<uint32_t> headerLengths;
    std::atomic<int> count{0};
    std::function<void()> inside; // runs in the callback (on the driver's thread)
};

void OnCapture(const uint8_t* data, uint32_t bytes, void* user, const ORVANE_WAVEHDR* header) {
    auto* d = static_cast<Delivered*>(user);
    {
        std::lock_guard<std::mutex> guard(d->lock);
        d->buffers.emplace_back(data, data + bytes);
        d->headerLengths.push_back(header->dwBufferLength);
    }
    d->count++;
    if (d->inside) d->inside();
}

// Every test starts without a capture object and on the scripted backend.
struct CaptureTest : ::testing::Test {
    void SetUp() override {
        ORVANE_StopAudioCapture();
        delete g_portManager.m_pAudioCapture;
        g_portManager.m_pAudioCapture = nullptr;
        OrvPlatform_SetSoundBackend(ORV_SOUND_TEST);
        OrvWaveInTest_Reset();
    }
    void TearDown() override {
        ORVANE_StopAudioCapture();
        delete g_portManager.m_pAudioCapture;
        g_portManager.m_pAudioCapture = nullptr;
        OrvWaveInTest_Reset();
        OrvPlatform_SetSoundBackend(ORV_SOUND_AUTO);
        EXPECT_EQ(OrvWaveInTest_OpenDevices(), 0);
    }
    Delivered delivered;
};

} // namespace

// 8 bits at 8000 Hz: the device records 16-bit samples and each callback gets half the bytes as
// unsigned 8-bit samples (high byte + 128); silence arrives as 128.
TEST_F(CaptureTest, EightBitCaptureHalvesTheBytes) {
    std::vector<int16_t> samples(800, 0);
    samples[0] = 0x7FFF;
    samples[1] = static_cast<int16_t>(0x8000);
    samples[2] = -1; // 0xFFFF
    OrvWaveInTest_Supply(samples.data(), samples.size());
    ASSERT_EQ(ORVANE_StartAudioCapture(&OnCapture, 8, 8000, 1600, &delivered), 1);
    ASSERT_EQ(OrvWaveInTest_Pump(2), 2);
    ASSERT_TRUE(WaitUntil([&] { return delivered.count.load() >= 2; }));
    std::lock_guard<std::mutex> guard(delivered.lock);
    ASSERT_EQ(delivered.buffers[0].size(), 800u);
    EXPECT_EQ(delivered.buffers[0][0], 255);
    EXPECT_EQ(delivered.buffers[0][1], 0);
    EXPECT_EQ(delivered.buffers[0][2], 127);
    EXPECT_EQ(delivered.buffers[0][3], 128);
    EXPECT_EQ(delivered.buffers[1].size(), 800u);
    EXPECT_EQ(delivered.buffers[1][799], 128);
    EXPECT_EQ(delivered.headerLengths[0], 1600u);
}

// Buffer lengths outside 320..4096 become 4096; 16-bit buffers arrive whole.
TEST_F(CaptureTest, BufferLengths) {
    const struct {
        int32_t asked;
        uint32_t used;
    } cases[] = {{100, 4096}, {320, 320}, {-1, 4096}, {5000, 4096}, {1000, 1000}};
    for (const auto& c : cases) {
        Delivered d;
        ASSERT_EQ(ORVANE_StartAudioCapture(&OnCapture, 16, 16000, c.asked, &d), 1) << c.asked;
        ASSERT_EQ(OrvWaveInTest_Pump(1), 1) << c.asked;
        ASSERT_TRUE(WaitUntil([&] { return d.count.load() >= 1; }));
        {
            std::lock_guard<std::mutex> guard(d.lock);
            EXPECT_EQ(d.headerLengths[0], c.used) << c.asked;
            EXPECT_EQ(d.buffers[0].size(), c.used) << c.asked;
        }
        EXPECT_EQ(ORVANE_StopAudioCapture(), 1);
    }
}

// A second start is refused and the first capture keeps its callback and format; stop before any
// start gives 0, after a stop 1; a new start after the stop takes its new settings.
TEST_F(CaptureTest, StartAndStopRules) {
    EXPECT_EQ(ORVANE_StopAudioCapture(), 0);
    ASSERT_EQ(ORVANE_StartAudioCapture(&OnCapture, 16, 8000, 640, &delivered), 1);
    Delivered other;
    EXPECT_EQ(ORVANE_StartAudioCapture(&OnCapture, 8, 16000, 2000, &other), 0);
    ASSERT_EQ(OrvWaveInTest_Pump(1), 1);
    ASSERT_TRUE(WaitUntil([&] { return delivered.count.load() >= 1; }));
    EXPECT_EQ(other.count.load(), 0);
    {
        std::lock_guard<std::mutex> guard(delivered.lock);
        EXPECT_EQ(delivered.buffers[0].size(), 640u);
    }
    EXPECT_EQ(ORVANE_StopAudioCapture(), 1);
    EXPECT_EQ(ORVANE_StopAudioCapture(), 1);

    ASSERT_EQ(ORVANE_StartAudioCapture(&OnCapture, 8, 16000, 2000, &other), 1);
    ASSERT_EQ(OrvWaveInTest_Pump(1), 1);
    ASSERT_TRUE(WaitUntil([&] { return other.count.load() >= 1; }));
    std::lock_guard<std::mutex> guard(other.lock);
    EXPECT_EQ(other.buffers[0].size(), 1000u);
}

// No device, or a format the device refuses: 0 and nothing stays open.
TEST_F(CaptureTest, NoDeviceOrRefusedFormat) {
    OrvWaveInTest_SetDeviceCount(0);
    EXPECT_EQ(ORVANE_StartAudioCapture(&OnCapture, 16, 8000, 1600, &delivered), 0);
    OrvWaveInTest_SetDeviceCount(1);
    OrvWaveInTest_RefuseFormats(TRUE);
    EXPECT_EQ(ORVANE_StartAudioCapture(&OnCapture, 16, 8000, 1600, &delivered), 0);
    OrvWaveInTest_RefuseFormats(FALSE);
    EXPECT_EQ(ORVANE_StartAudioCapture(&OnCapture, 12, 8000, 1600, &delivered), 0);
    EXPECT_EQ(OrvWaveInTest_OpenDevices(), 0);
    OrvPlatform_SetSoundBackend(ORV_SOUND_NULL);
    EXPECT_EQ(ORVANE_StartAudioCapture(&OnCapture, 16, 8000, 1600, &delivered), 0);
}

// The device refusing to start: the queued buffers are taken back, the device closes, and the
// next start works.
TEST_F(CaptureTest, AFailedDeviceStartLeavesNothingOpen) {
    OrvWaveInTest_FailNext(ORV_WAVEIN_FAIL_START, 1);
    EXPECT_EQ(ORVANE_StartAudioCapture(&OnCapture, 16, 8000, 1600, &delivered), 0);
    EXPECT_EQ(OrvWaveInTest_OpenDevices(), 0);
    ASSERT_EQ(ORVANE_StartAudioCapture(&OnCapture, 16, 8000, 1600, &delivered), 1);
    ASSERT_EQ(OrvWaveInTest_Pump(1), 1);
    EXPECT_TRUE(WaitUntil([&] { return delivered.count.load() >= 1; }));
    EXPECT_EQ(ORVANE_StopAudioCapture(), 1);
}

// Once the stop has returned no callback runs, also while buffers come in real time.
TEST_F(CaptureTest, NoCallbackAfterStopReturns) {
    OrvWaveInTest_SetRealTime(TRUE);
    ASSERT_EQ(ORVANE_StartAudioCapture(&OnCapture, 16, 8000, 320, &delivered), 1); // 20 ms buffers
    ASSERT_TRUE(WaitUntil([&] { return delivered.count.load() >= 3; }));
    EXPECT_EQ(ORVANE_StopAudioCapture(), 1);
    const int atStop = delivered.count.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(delivered.count.load(), atStop);
}

// From the capture callback, the stop returns 0 at once and stops nothing; while another thread's
// stop waits for the running callback, a locked export of port 0 called from it returns instead
// of waiting for that thread.
TEST_F(CaptureTest, CallsFromTheCallbackDoNotDeadlock) {
    std::atomic<int> stopFromCallback{-1};
    std::atomic<bool> entered{false};
    std::atomic<int> lockedExport{-1};
    delivered.inside = [&] {
        if (stopFromCallback.load() == -1) {
            stopFromCallback = ORVANE_StopAudioCapture();
            return;
        }
        if (entered.exchange(true)) return;
        std::this_thread::sleep_for(150ms); // the other thread's stop is waiting now
        lockedExport = ORVANE_CloseFile(0);
    };
    ASSERT_EQ(ORVANE_StartAudioCapture(&OnCapture, 16, 8000, 320, &delivered), 1);
    ASSERT_EQ(OrvWaveInTest_Pump(1), 1);
    ASSERT_TRUE(WaitUntil([&] { return stopFromCallback.load() != -1; }));
    EXPECT_EQ(stopFromCallback.load(), 0);
    ASSERT_NE(g_portManager.m_pAudioCapture, nullptr);
    EXPECT_EQ(g_portManager.m_pAudioCapture->IsOpened(), 1u);

    std::thread pump([] { OrvWaveInTest_Pump(1); });
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
    auto stop = std::async(std::launch::async, [] { return ORVANE_StopAudioCapture(); });
    ASSERT_EQ(stop.wait_for(10s), std::future_status::ready) << "the stop and the callback wait for each other";
    EXPECT_EQ(stop.get(), 1);
    EXPECT_EQ(lockedExport.load(), 0);
    pump.join();
}

// ALSA capture on ALSA's "null" PCM: buffers arrive through the exports.
TEST_F(CaptureTest, AlsaCaptureOnTheNullPcm) {
    const char* previous = std::getenv("ORVANE_ALSA_DEVICE");
    const std::string saved = previous != nullptr ? previous : "";
    setenv("ORVANE_ALSA_DEVICE", "null", 1);
    OrvPlatform_SetSoundBackend(ORV_SOUND_ALSA);
    const bool device = waveInGetNumDevs() > 0;
    if (device) {
        ASSERT_EQ(ORVANE_StartAudioCapture(&OnCapture, 16, 8000, 1600, &delivered), 1);
        EXPECT_TRUE(WaitUntil([&] { return delivered.count.load() >= 2; }));
        EXPECT_EQ(ORVANE_StopAudioCapture(), 1);
    }
    if (previous != nullptr) {
        setenv("ORVANE_ALSA_DEVICE", saved.c_str(), 1);
    } else {
        unsetenv("ORVANE_ALSA_DEVICE");
    }
    if (!device) GTEST_SKIP() << "ALSA's null PCM does not open for capture here";
}
