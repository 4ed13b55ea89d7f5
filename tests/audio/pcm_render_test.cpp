// CPcmRender on the test backend (ring of 16 blocks, waits, failures, close), CRenderManager
// (open, play, reopen on a format change) and the volume functions and wave gain.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "AudioTestUtil.h"
#include "audio/AudioRender.h"
#include "video/DDrawDevices.h"
#include "video/DisplayManager.h"
#include "video/RenderManager.h"

namespace {

using audiotest::ReadWaveLog;
using audiotest::TestBackendScope;

class PcmRender : public ::testing::Test {
protected:
    TestBackendScope backend_;
};

TEST_F(PcmRender, ClosedPlayerAndEmptyWrites) {
    CPcmRender r;
    uint8_t data[4] = {1, 2, 3, 4};
    // The two calls report a closed player differently: Write gives -1, Close gives -2. An empty
    // write on an open player is no error and queues nothing.
    EXPECT_EQ(r.Write(data, 4), -1);
    EXPECT_EQ(r.Close(), -2);
    ASSERT_EQ(r.Open(1, 8000, 16, 0), 0);
    EXPECT_EQ(r.Write(data, 0), 0);
    EXPECT_EQ(ReadWaveLog().Count(ORV_WAVE_EVENT_WRITE), 0);
    // A second open with another format keeps the first.
    EXPECT_EQ(r.Open(2, 48000, 16, 0), 0);
    EXPECT_EQ(r.m_nChannels, 1u);
    EXPECT_EQ(r.m_nSampleRate, 8000u);
    // The second Open returned 0 without touching the device, so the log holds a single open.
    EXPECT_EQ(ReadWaveLog().Count(ORV_WAVE_EVENT_OPEN), 1);
    EXPECT_EQ(r.Close(), 0);
}

TEST_F(PcmRender, OpenRefusedAndFormatFields) {
    CPcmRender r;
    // This refusal lasts until it is switched off, while FailNext below spends itself on one open.
    // That is why the third Open succeeds with the same arguments.
    OrvWaveTest_RefuseFormats(TRUE);
    EXPECT_EQ(r.Open(2, 44100, 16, 0), -1);
    EXPECT_FALSE(r.IsOpen());
    EXPECT_EQ(r.m_nSampleRate, 44100u); // the fields keep the new values
    OrvWaveTest_RefuseFormats(FALSE);
    OrvWaveTest_FailNext(ORV_WAVE_FAIL_OPEN, 1);
    EXPECT_EQ(r.Open(2, 44100, 16, 0), -1);
    ASSERT_EQ(r.Open(2, 44100, 16, 0), 0);
    audiotest::WaveLog log = ReadWaveLog();
    // The last event in the log belongs to the open that succeeded, so its serial picks the right
    // device.
    const OrvWaveEvent* open = log.OpenOf(log.events.back().serial);
    ASSERT_NE(open, nullptr);
    // Derived from the arguments: 2 channels x 16 bits / 8 = 4 bytes per sample frame, and 44100 x
    // 4 = 176400 bytes per second. The 18 is the size of WAVEFORMATEX itself.
    EXPECT_EQ(open->format.nBlockAlign, 4);
    EXPECT_EQ(open->format.nAvgBytesPerSec, 176400u);
    EXPECT_EQ(open->format.cbSize, 18);
    EXPECT_EQ(r.Close(), 0);
}

TEST_F(PcmRender, SeventeenthWriteWaitsForTheOldestBlock) {
    // With automatic completion off, blocks stay queued until the test completes them, so the ring
    // can really fill up.
    OrvWaveTest_SetAutoComplete(FALSE);
    CPcmRender r;
    ASSERT_EQ(r.Open(1, 8000, 16, 0), 0);
    std::vector<uint8_t> block(320);
    for (int i = 0; i < 16; ++i) {
        // The first byte numbers the block, which lets the log show later whose data was written.
        block[0] = static_cast<uint8_t>(i);
        ASSERT_EQ(r.Write(block.data(), 320), 0);
    }
    EXPECT_EQ(r.GetCurBlock(), 0); // back at the start of the ring
    EXPECT_EQ(OrvWaveTest_Queued(nullptr), 16);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        block[0] = 16;
        r.Write(block.data(), 320);
        written.store(true);
    });
    // Gives the writer time to reach the full ring. If it did not wait there, the flag would be
    // set by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(written.load());
    EXPECT_EQ(OrvWaveTest_Complete(nullptr, 1), 1); // the oldest block has played
    // Returns only because completing one block gave the writer room; the join is part of what is
    // tested.
    writer.join();
    EXPECT_TRUE(written.load());
    audiotest::WaveLog log = ReadWaveLog();
    ASSERT_EQ(log.writes.size(), 17u);
    EXPECT_EQ(log.writes[16].data[0], 16);
    OrvWaveTest_SetAutoComplete(TRUE);
    // The count is far above the 16 blocks still queued, so this drains them all before Close.
    OrvWaveTest_Complete(nullptr, 100);
    EXPECT_EQ(r.Close(), 0);
}

TEST_F(PcmRender, FailedPrepareOrWriteFreesTheBlock) {
    // Without the block freed, the next Write would wait for ever for a block never queued.
    OrvWaveTest_SetAutoComplete(FALSE);
    CPcmRender r;
    ASSERT_EQ(r.Open(1, 8000, 16, 0), 0);
    std::vector<uint8_t> block(160, 1);
    OrvWaveTest_FailNext(ORV_WAVE_FAIL_WRITE, 1);
    EXPECT_EQ(r.Write(block.data(), 160), 0); // dropped, still 0
    OrvWaveTest_FailNext(ORV_WAVE_FAIL_PREPARE, 1);
    EXPECT_EQ(r.Write(block.data(), 160), 0);
    // Neither failure moved the ring on: both calls returned 0, and the current block is still the
    // first.
    EXPECT_EQ(r.GetCurBlock(), 0);
    std::atomic<int> done{0};
    std::thread writer([&] {
        // Sixteen writes need every block of the ring. If either failure had left its block marked
        // as taken, one of them would wait without end, as nothing is completed here.
        for (int i = 0; i < 16; ++i) r.Write(block.data(), 160);
        done.store(1);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls with a deadline, since a plain join would hang the whole test run if a write got
    // stuck.
    while (!done.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Must not be an ASSERT: returning with the thread still joinable would end the program
    // through std::thread's destructor.
    EXPECT_EQ(done.load(), 1) << "a write after the failure hangs";
    if (!done.load()) r.Reset(); // frees every block, so the writer ends
    writer.join();
    // The two failed calls are not logged as writes, so just the thread's 16 count.
    EXPECT_EQ(ReadWaveLog().Count(ORV_WAVE_EVENT_WRITE), 16);
    OrvWaveTest_Complete(nullptr, 100);
    EXPECT_EQ(r.Close(), 0);
}

TEST_F(PcmRender, LongBlocksGoOutAsSeveral) {
    CPcmRender r;
    ASSERT_EQ(r.Open(2, 48000, 16, 0), 0);
    // Larger than two blocks of 32768 bytes, so the data goes out as 32768, 32768 and 4464.
    std::vector<uint8_t> data(70000);
    // Neighbouring bytes differ, so a byte lost or repeated where two blocks meet shows when the
    // joined writes are compared with the source.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(r.Write(data.data(), static_cast<int32_t>(data.size())), 0);
    audiotest::WaveLog log = ReadWaveLog();
    ASSERT_EQ(log.writes.size(), 3u);
    EXPECT_EQ(log.writes[0].data.size(), 32768u);
    EXPECT_EQ(log.writes[2].data.size(), 70000u - 65536u);
    EXPECT_EQ(log.Bytes(log.writes[0].serial), data);
    EXPECT_EQ(r.Close(), 0);
}

TEST_F(PcmRender, CloseResetsClosesAndReleasesAWaitingWriter) {
    OrvWaveTest_SetAutoComplete(FALSE);
    CPcmRender r;
    ASSERT_EQ(r.Open(1, 8000, 16, 0), 0);
    std::vector<uint8_t> block(160);
    for (int i = 0; i < 16; ++i) r.Write(block.data(), 160);
    std::thread writer([&] { r.Write(block.data(), 160); }); // waits for a block
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r.Reset(); // every block free again; the writer goes on
    writer.join();
    EXPECT_EQ(OrvWaveTest_Queued(nullptr), 1);
    // Close with a block still queued: the reset takes it back (never played to the end) and
    // the device closes.
    EXPECT_EQ(r.Close(), 0);
    EXPECT_FALSE(r.IsOpen());
    EXPECT_EQ(OrvWaveTest_Queued(nullptr), 0);
    audiotest::WaveLog log = ReadWaveLog();
    ASSERT_GE(log.events.size(), 2u);
    EXPECT_EQ(log.events[log.events.size() - 2].kind, ORV_WAVE_EVENT_RESET);
    EXPECT_EQ(log.events.back().kind, ORV_WAVE_EVENT_CLOSE);
    // A closed player writes nothing and closes no more.
    EXPECT_EQ(r.Write(block.data(), 160), -1);
    EXPECT_EQ(r.Close(), -2);
}


TEST_F(PcmRender, RenderManagerOpensPlaysAndReopens) {
    CRenderManager m;
    uint8_t data[320] = {};
    // PlayAudio does not create a player by itself; OpenAudio has to come first.
    EXPECT_EQ(m.PlayAudio(data, 320, 16, 8000, 1), -1); // no player
    EXPECT_EQ(m.OpenAudio(1, 8000, 16), 0);
    EXPECT_EQ(m.OpenAudio(2, 48000, 16), 0); // open already: the format stays
    // Matches the format of the first OpenAudio, 8000 Hz mono, so it plays without a reopen. Had
    // the second OpenAudio taken effect, the log would show another open.
    EXPECT_EQ(m.PlayAudio(data, 320, 16, 8000, 1), 0);
    EXPECT_EQ(m.PlayAudio(data, 320, 16, 8000, 1), 0);
    audiotest::WaveLog log = ReadWaveLog();
    EXPECT_EQ(log.Count(ORV_WAVE_EVENT_OPEN), 1);
    EXPECT_EQ(log.Count(ORV_WAVE_EVENT_CLOSE), 0);
    // Another rate: close and reopen first, then write.
    EXPECT_EQ(m.PlayAudio(data, 320, 16, 16000, 1), 0);
    log = ReadWaveLog();
    EXPECT_EQ(log.Count(ORV_WAVE_EVENT_OPEN), 2);
    EXPECT_EQ(log.Count(ORV_WAVE_EVENT_CLOSE), 1);
    // Serials follow the order of the opens, so 2 is the device made by the reopen. It holds the
    // whole 320 bytes: the block that caused the change is not lost.
    EXPECT_EQ(log.OpenOf(2)->format.nSamplesPerSec, 16000u);
    EXPECT_EQ(log.Bytes(2).size(), 320u);
    // A reopen the device refuses: -1, the closed player stays.
    OrvWaveTest_RefuseFormats(TRUE);
    EXPECT_EQ(m.PlayAudio(data, 320, 16, 44100, 2), -1);
    // The two queries differ here: the player object still exists, but its device is not open.
    // CloseAudio then removes the object.
    EXPECT_TRUE(m.HasAudio());
    EXPECT_FALSE(m.HasOpenAudio());
    OrvWaveTest_RefuseFormats(FALSE);
    EXPECT_EQ(m.CloseAudio(), 0);
    EXPECT_FALSE(m.HasAudio());
    // A failed open deletes the new player.
    OrvWaveTest_FailNext(ORV_WAVE_FAIL_OPEN, 1);
    EXPECT_EQ(m.OpenAudio(1, 8000, 16), -1);
    EXPECT_FALSE(m.HasAudio());
    // Video side: no renderer, nothing drawn.
    EXPECT_EQ(m.OpenVideo(0, nullptr, 352, 288, nullptr, 0, 0), 0);
    EXPECT_EQ(m.RenderVideo(data, data, data, 16, 16, nullptr), -1);
    EXPECT_EQ(m.ChangeWnd(nullptr), -1);
    EXPECT_EQ(g_bDDrawEnumerated, 1u); // the first render manager filled the DirectDraw table
}

// A test-backend device whose volume word is preset.
class VolumeDevice {
public:
    // The volume word is set before the open. The format is plain 8000 Hz mono 16-bit PCM: 2 bytes
    // per sample frame, 16000 bytes per second.
    explicit VolumeDevice(DWORD word) {
        OrvPlatform_SetWaveVolume(word);
        WAVEFORMATEX f{};
        f.wFormatTag = 1;
        f.nChannels = 1;
        f.nSamplesPerSec = 8000;
        f.nBlockAlign = 2;
        f.nAvgBytesPerSec = 16000;
        f.wBitsPerSample = 16;
        EXPECT_EQ(waveOutOpen(&h, WAVE_MAPPER, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    }
    ~VolumeDevice() {
        waveOutClose(h);
        // The platform's volume word outlives the device, so it goes back to full on both
        // channels.
        OrvPlatform_SetWaveVolume(0xFFFFFFFFu);
    }
    HWAVEOUT h = nullptr;
};

TEST_F(PcmRender, SetWaveVolumeKeepsTheBalance) {
    // The low word is the left channel, the high word the right. The louder one gets the new
    // volume and the other is scaled by the old ratio: with 0x8000 left and 0x4000 right, 20000
    // gives 20000 and 16384 x 20000 / 32768 = 10000.
    struct Case {
        DWORD before;
        uint32_t volume;
        DWORD after;
    } cases[] = {
        {0x40008000u, 20000, (10000u << 16) | 20000u}, // left 0x8000, right 0x4000
        {0xFFFFFFFFu, 100, (255u << 16) | 255u},       // raised to 255
        {0x00000000u, 20000, 0x00000000u},             // muted stays muted
        {0xFFFF0000u, 20000, 20000u << 16},            // muted on the left: only the right
        {0x0000FFFFu, 20000, 20000u},
        {0x40008000u, 255, (128u << 16) | 255u},       // 127.5 rounds up
        {0x3FFF8000u, 255, (127u << 16) | 255u},       // 127.49 rounds down
        {0x80008000u, 0x8000, 0x80008000u},            // equal: the right counts as louder
    };
    for (const Case& c : cases) {
        VolumeDevice d(c.before);
        EXPECT_TRUE(SetWaveVolume(&d.h, c.volume));
        EXPECT_EQ(ReadWaveVolume(&d.h), c.after) << std::hex << c.before << " " << c.volume;
    }
    // A failing read sets both channels.
    VolumeDevice d(0x40008000u);
    // The one failure is used up by the read inside SetWaveVolume. Without the old word there is
    // no balance to keep, and the check after it can read normally.
    OrvWaveTest_FailNext(ORV_WAVE_FAIL_GETVOLUME, 1);
    EXPECT_TRUE(SetWaveVolume(&d.h, 20000));
    EXPECT_EQ(ReadWaveVolume(&d.h), (20000u << 16) | 20000u);
    OrvWaveTest_FailNext(ORV_WAVE_FAIL_GETVOLUME, 1);
    // A failed read on a valid handle gives 0, while a null handle gives 0xFFFFFFFF, so a caller
    // can tell the two apart only by these values.
    EXPECT_EQ(ReadWaveVolume(&d.h), 0u);
    HWAVEOUT none = nullptr;
    EXPECT_EQ(ReadWaveVolume(&none), 0xFFFFFFFFu);
    EXPECT_FALSE(SetWaveVolume(&none, 1000));
}

TEST_F(PcmRender, SetDeviceVolumeThroughATemporaryDevice) {
    OrvPlatform_SetWaveVolume(0xFFFFFFFFu);
    EXPECT_FALSE(SetDeviceVolume(0x8000, 0, 0)); // no format yet: nothing touched
    EXPECT_EQ(OrvPlatform_GetWaveVolume(), 0xFFFFFFFFu);
    OrvWaveTest_RefuseFormats(TRUE);
    // A refused open leaves the call without a device, so it fails; the log below does not count
    // it as an open.
    EXPECT_FALSE(SetDeviceVolume(0x8000, 16, 8000));
    OrvWaveTest_RefuseFormats(FALSE);
    EXPECT_TRUE(SetDeviceVolume(0x8000, 16, 8000));
    // The word was equal on both channels, so both halves become 0x8000.
    EXPECT_EQ(OrvPlatform_GetWaveVolume(), 0x80008000u);
    EXPECT_EQ(g_nDeviceVolume.load(), 0x8000u);
    EXPECT_EQ(GetDeviceVolume(), 0x8000u);
    audiotest::WaveLog log = ReadWaveLog();
    EXPECT_EQ(log.Count(ORV_WAVE_EVENT_OPEN), 1); // the stored volume is read without a device
    EXPECT_EQ(log.Count(ORV_WAVE_EVENT_CLOSE), 1); // the device is closed again
    EXPECT_EQ(log.Count(ORV_WAVE_EVENT_WRITE), 0);
    OrvPlatform_SetWaveVolume(0xFFFFFFFFu);
}

TEST(WaveGain, AdjustWaveVectors) {
    std::vector<int16_t> s16 = {-20000, 1000, 0, 32767, -3};
    // The extra byte makes the length odd, leaving half a sample at the end that the gain must not
    // touch.
    std::vector<uint8_t> bytes(s16.size() * 2 + 1, 0x77);
    std::memcpy(bytes.data(), s16.data(), s16.size() * 2);
    std::vector<uint8_t> same = bytes;
    // A coefficient of 0 changes nothing but still counts as success.
    EXPECT_EQ(CDisplayManager::AdjustWave(same.data(), static_cast<uint32_t>(same.size()), 16, 0), 1);
    EXPECT_EQ(same, bytes);
    // The coefficient is a percentage added to the sample: 100 doubles it. 1000 becomes 2000, and
    // -20000 would be -40000, so it is clamped to -32768.
    EXPECT_EQ(CDisplayManager::AdjustWave(bytes.data(), static_cast<uint32_t>(bytes.size()), 16, 100), 1);
    std::vector<int16_t> out(s16.size());
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    EXPECT_EQ(out, (std::vector<int16_t>{-32768, 2000, 0, 32767, -6}));
    EXPECT_EQ(bytes.back(), 0x77); // the odd last byte stays
    // 8-bit samples are unsigned around 128, so the gain works on the distance from there: 100 is
    // 28 below and becomes 72, while 200 is 72 above and would reach 272, clamped to 255.
    std::vector<uint8_t> s8 = {200, 100, 128, 0};
    EXPECT_EQ(CDisplayManager::AdjustWave(s8.data(), 4, 8, 100), 1);
    EXPECT_EQ(s8, (std::vector<uint8_t>{255, 72, 128, 0}));
    std::vector<uint8_t> half = {200, 101};
    EXPECT_EQ(CDisplayManager::AdjustWave(half.data(), 2, 8, -50), 1);
    EXPECT_EQ(half, (std::vector<uint8_t>{164, 115})); // 164, 114.5 -> 115 (halves up)
    std::vector<uint8_t> other = {1, 2, 3};
    // A width other than 8 or 16 bits is refused with 0, and the data stays as it was.
    EXPECT_EQ(CDisplayManager::AdjustWave(other.data(), 3, 24, 100), 0);
    EXPECT_EQ(other, (std::vector<uint8_t>{1, 2, 3}));
}

} // namespace
