// Wave-in: formats and devices by backend, buffers filled in order from the test's samples,
// re-queued from the callback, reset returning every queued buffer before it returns, the
// still-queued refusals, and ALSA capture on its "null" PCM.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "orvane_platform.h"

namespace {

// Derives the dependent fields so that they agree: one channel at 8000 Hz and 16 bits gives blocks
// of 2 bytes and 16000 bytes per second. The remaining field stays zero.
WAVEFORMATEX Pcm(WORD channels, DWORD rate, WORD bits) {
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    f.wBitsPerSample = bits;
    return f;
}

// What the callback function saw, in order.
struct Seen {
    // Guards the vectors, which the callback fills while the test may be reading them. The two
    // flags are atomic and need no lock.
    std::mutex lock;
    // Holds the open and close messages too, so its indexes do not match those of the three
    // vectors below, which grow together by one entry per WIM_DATA.
    std::vector<UINT> messages;
    std::vector<WAVEHDR*> headers;
    std::vector<DWORD> bytes;
    // The bytes are copied during the callback, because a re-queued buffer is filled again with
    // later samples.
    std::vector<std::vector<uint8_t>> data;
    // When set, the callback puts each filled buffer back into the queue, which keeps capture
    // running.
    std::atomic<bool> requeue{false};
    // True while the callback runs; after a reset it must read false.
    std::atomic<bool> inside{false};
};

// Receives the Seen object through the instance value given to waveInOpen, and the buffer header
// through param1. It records first and re-queues afterwards, outside the lock, so no wave-in call
// is made while the test's mutex is held.
void Proc(HWAVEIN device, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR) {
    Seen* seen = reinterpret_cast<Seen*>(instance);
    seen->inside = true;
    WAVEHDR* h = reinterpret_cast<WAVEHDR*>(param1);
    {
        std::lock_guard<std::mutex> guard(seen->lock);
        seen->messages.push_back(message);
        if (message == WIM_DATA) {
            seen->headers.push_back(h);
            seen->bytes.push_back(h->dwBytesRecorded);
            seen->data.emplace_back(reinterpret_cast<uint8_t*>(h->lpData),
                                    reinterpret_cast<uint8_t*>(h->lpData) + h->dwBytesRecorded);
        }
    }
    // Buffers handed back by a reset carry zero bytes and must stay out of the queue. Re-queuing
    // them would give the reset new buffers to return while it is emptying the queue.
    if (message == WIM_DATA && seen->requeue && h->dwBytesRecorded > 0) {
        EXPECT_EQ(waveInPrepareHeader(device, h, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        EXPECT_EQ(waveInAddBuffer(device, h, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    seen->inside = false;
}

// Selects the test backend and gives each test four headers over its own buffers. The device keeps
// pointers to the headers and to seen_, so a test must reset and close its device before the
// fixture is destroyed.
class WaveIn : public ::testing::Test {
protected:
    void SetUp() override {
        OrvPlatform_SetSoundBackend(ORV_SOUND_TEST);
        OrvWaveInTest_Reset();
        for (int i = 0; i < 4; ++i) {
            headers_[i] = WAVEHDR{};
            headers_[i].lpData = reinterpret_cast<LPSTR>(buffers_[i]);
            // 800 bytes are 400 mono 16-bit samples, or 50 ms at 8000 Hz. The timing checks below
            // rest on this size.
            headers_[i].dwBufferLength = 800;
        }
    }
    void TearDown() override {
        // Clears what a test injected, such as refused formats or a device count of 0, before the
        // automatic backend is selected again.
        OrvWaveInTest_Reset();
        OrvPlatform_SetSoundBackend(ORV_SOUND_AUTO);
    }
    // A failed open is recorded without stopping the test, so the handle returned may then be
    // null.
    HWAVEIN Open(WAVEFORMATEX f) {
        HWAVEIN h = nullptr;
        EXPECT_EQ(waveInOpen(&h, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(&Proc),
                             reinterpret_cast<DWORD_PTR>(&seen_), CALLBACK_FUNCTION),
                  MMSYSERR_NOERROR);
        return h;
    }
    // Each header has to be prepared before it is added. A failed assertion leaves only this
    // helper, and the calling test carries on.
    void Queue(HWAVEIN h, int count) {
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(waveInPrepareHeader(h, &headers_[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
            ASSERT_EQ(waveInAddBuffer(h, &headers_[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        }
    }
    Seen seen_;
    WAVEHDR headers_[4];
    uint8_t buffers_[4][800];
};

} // namespace

TEST(WaveInLayout, CapsRecordIsWindowsSized) {
    // The name starts at 8 and takes 32 bytes, so dwFormats lies at 40, wChannels at 44, and two
    // reserved bytes complete the 48.
    EXPECT_EQ(sizeof(WAVEINCAPSA), 48u);
    EXPECT_EQ(offsetof(WAVEINCAPSA, szPname), 8u);
    EXPECT_EQ(offsetof(WAVEINCAPSA, dwFormats), 40u);
    EXPECT_EQ(offsetof(WAVEINCAPSA, wChannels), 44u);
}

TEST_F(WaveIn, DevicesAndFormatsByBackend) {
    EXPECT_EQ(waveInGetNumDevs(), 1u);
    WAVEINCAPSA caps{};
    EXPECT_EQ(waveInGetDevCapsA(0, &caps, sizeof(caps)), MMSYSERR_NOERROR);
    EXPECT_STRNE(caps.szPname, "");
    WAVEFORMATEX f = Pcm(1, 8000, 16);
    // A query only asks whether the format would be accepted. It opens nothing, which is why a
    // null handle pointer is allowed.
    EXPECT_EQ(waveInOpen(nullptr, WAVE_MAPPER, &f, 0, 0, WAVE_FORMAT_QUERY), MMSYSERR_NOERROR);
    WAVEFORMATEX bad = Pcm(1, 8000, 24);
    EXPECT_EQ(waveInOpen(nullptr, WAVE_MAPPER, &bad, 0, 0, WAVE_FORMAT_QUERY), WAVERR_BADFORMAT);
    // The same format that was just accepted is now refused, so the answer comes from the device
    // and not from the format's fields.
    OrvWaveInTest_RefuseFormats(TRUE);
    EXPECT_EQ(waveInOpen(nullptr, WAVE_MAPPER, &f, 0, 0, WAVE_FORMAT_QUERY), WAVERR_BADFORMAT);
    OrvWaveInTest_RefuseFormats(FALSE);
    HWAVEIN h = nullptr;
    // With one device the only valid number is 0, so 3 names none.
    EXPECT_EQ(waveInOpen(&h, 3, &f, 0, 0, 0), MMSYSERR_BADDEVICEID);

    OrvWaveInTest_SetDeviceCount(0);
    EXPECT_EQ(waveInGetNumDevs(), 0u);
    // With no device present, the mapper has nothing to choose from and fails with the same error
    // as a wrong number.
    EXPECT_EQ(waveInOpen(&h, WAVE_MAPPER, &f, 0, 0, 0), MMSYSERR_BADDEVICEID);
    OrvPlatform_SetSoundBackend(ORV_SOUND_NULL);
    EXPECT_EQ(waveInGetNumDevs(), 0u);
    EXPECT_EQ(waveInGetDevCapsA(0, &caps, sizeof(caps)), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(waveInOpen(&h, WAVE_MAPPER, &f, 0, 0, 0), MMSYSERR_BADDEVICEID);
}

// Buffers fill in queue order with the supplied samples; the callback function gets WIM_OPEN,
// each WIM_DATA and WIM_CLOSE; 8-bit formats take the high byte + 128.
TEST_F(WaveIn, BuffersFillInOrderFromTheSamples) {
    std::vector<int16_t> samples(800);
    // The step of 7 gives each sample its own value, so a swapped or shifted buffer is noticed.
    // The largest, 799 * 7 = 5593, fits in 16 bits.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 7);
    OrvWaveInTest_Supply(samples.data(), samples.size());
    HWAVEIN h = Open(Pcm(1, 8000, 16));
    Queue(h, 2);
    ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
    ASSERT_EQ(OrvWaveInTest_Pump(2), 2);
    {
        std::lock_guard<std::mutex> guard(seen_.lock);
        ASSERT_EQ(seen_.headers.size(), 2u);
        EXPECT_EQ(seen_.headers[0], &headers_[0]);
        EXPECT_EQ(seen_.headers[1], &headers_[1]);
        EXPECT_EQ(seen_.bytes[0], 800u);
        int16_t s = 0;
        // Two bytes into the second buffer is its sample 1. The first buffer took samples 0 to
        // 399, so this is sample 401, with the value 2807.
        std::memcpy(&s, seen_.data[1].data() + 2, 2);
        EXPECT_EQ(s, static_cast<int16_t>(401 * 7));
    }
    // Masking both flags and comparing with one checks two things at once: done is set and
    // in-queue is cleared.
    EXPECT_EQ(headers_[0].dwFlags & (WHDR_DONE | WHDR_INQUEUE), WHDR_DONE);
    // The order matters: reset empties the queue, unprepare then releases the headers, and only
    // then is close allowed.
    EXPECT_EQ(waveInReset(h), MMSYSERR_NOERROR);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(waveInUnprepareHeader(h, &headers_[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
    // This lock is held to the end of the test, so nothing after it may cause a callback into
    // Proc, which would wait for the same mutex.
    std::lock_guard<std::mutex> guard(seen_.lock);
    EXPECT_EQ(seen_.messages.front(), static_cast<UINT>(WIM_OPEN));
    EXPECT_EQ(seen_.messages.back(), static_cast<UINT>(WIM_CLOSE));

    // 8 bits.
    const int16_t edge[] = {0x7FFF, static_cast<int16_t>(0x8000), -1, 0};
    OrvWaveInTest_Supply(edge, 4);
    WAVEFORMATEX f8 = Pcm(1, 8000, 8);
    HWAVEIN h8 = nullptr;
    // Opened without a callback, so the lock held above is not needed by this device and
    // completion shows only in the header's flags.
    ASSERT_EQ(waveInOpen(&h8, WAVE_MAPPER, &f8, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    // One byte per sample in this format, so four bytes hold exactly the four edge values.
    headers_[3].dwBufferLength = 4;
    ASSERT_EQ(waveInPrepareHeader(h8, &headers_[3], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInAddBuffer(h8, &headers_[3], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInStart(h8), MMSYSERR_NOERROR);
    // Pumps until the buffer is marked done. The limit of 200 rounds ends the loop if that never
    // happens, and the comparison below then decides.
    for (int i = 0; i < 200 && !(headers_[3].dwFlags & WHDR_DONE); ++i) {
        OrvWaveInTest_Pump(1);
    }
    // The high bytes 0x7F, 0x80, 0xFF and 0x00 plus 0x80, kept to eight bits, give 0xFF, 0x00,
    // 0x7F and 0x80. Silence thus lies at 0x80, as unsigned 8-bit audio expects.
    const uint8_t expected[] = {0xFF, 0x00, 0x7F, 0x80};
    EXPECT_EQ(std::memcmp(buffers_[3], expected, 4), 0);
    EXPECT_EQ(waveInReset(h8), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(h8), MMSYSERR_NOERROR);
}

// Queued buffers keep their header and the device open; reset hands every one back through the
// callback before it returns, and after it no callback comes.
TEST_F(WaveIn, ResetReturnsEveryQueuedBufferAndEndsTheCallbacks) {
    HWAVEIN h = Open(Pcm(1, 8000, 16));
    Queue(h, 3);
    // Both refusals must leave the device and its queue as they were, since the same handle and
    // headers are used for the capture below.
    EXPECT_EQ(waveInUnprepareHeader(h, &headers_[1], sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
    EXPECT_EQ(waveInClose(h), WAVERR_STILLPLAYING);
    WAVEHDR unprepared{};
    unprepared.lpData = reinterpret_cast<LPSTR>(buffers_[3]);
    unprepared.dwBufferLength = 800;
    // This header has valid data and length; the missing prepare call is the only reason for the
    // refusal.
    EXPECT_EQ(waveInAddBuffer(h, &unprepared, sizeof(WAVEHDR)), WAVERR_UNPREPARED);

    // Each filled buffer goes straight back into the queue, so all three are queued again whenever
    // the reset comes.
    seen_.requeue = true;
    OrvWaveInTest_SetRealTime(TRUE); // 800 bytes at 16000 bytes/s: a buffer every 50 ms
    ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
    // Time for about three buffers at 50 ms each; only one is required below, which leaves room
    // for a slow machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(180));
    ASSERT_EQ(waveInReset(h), MMSYSERR_NOERROR);
    // Had the reset returned during a callback, the flag could still be set here.
    EXPECT_FALSE(seen_.inside.load());
    size_t returned = 0, after = 0;
    {
        std::lock_guard<std::mutex> guard(seen_.lock);
        EXPECT_GE(seen_.headers.size(), 3u + 1u) << "some filled, then the three returned";
        // Counts the empty buffers among the last three callbacks. All three must be empty, which
        // shows that the reset returned each queued buffer and that no filled one came after them.
        for (size_t i = seen_.bytes.size() - 3; i < seen_.bytes.size(); ++i) returned += seen_.bytes[i] == 0;
        after = seen_.headers.size();
    }
    EXPECT_EQ(returned, 3u);
    for (WAVEHDR& hd : headers_) {
        // The fourth header was never prepared or queued, so it is not expected to be marked done.
        if (hd.dwFlags & WHDR_PREPARED) {
            EXPECT_TRUE(hd.dwFlags & WHDR_DONE);
        }
        EXPECT_FALSE(hd.dwFlags & WHDR_INQUEUE);
    }
    // More than two buffer times, so a device still capturing would have called back by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    {
        std::lock_guard<std::mutex> guard(seen_.lock);
        EXPECT_EQ(seen_.headers.size(), after);
    }
    for (WAVEHDR& hd : headers_) {
        if (hd.dwFlags & WHDR_PREPARED) {
            EXPECT_EQ(waveInUnprepareHeader(h, &hd, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        }
    }
    EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
    // Asks the test backend itself, which confirms that the close also released the underlying
    // device.
    EXPECT_EQ(OrvWaveInTest_OpenDevices(), 0);
}

TEST_F(WaveIn, InjectedFailuresAndStaleHandles) {
    HWAVEIN h = Open(Pcm(1, 8000, 16));
    // The count of 1 makes just the next call of that kind fail. The second reset below succeeds
    // on the same handle, so an injected failure does not spoil the device.
    OrvWaveInTest_FailNext(ORV_WAVEIN_FAIL_START, 1);
    EXPECT_EQ(waveInStart(h), MMSYSERR_ERROR);
    OrvWaveInTest_FailNext(ORV_WAVEIN_FAIL_RESET, 1);
    EXPECT_EQ(waveInReset(h), MMSYSERR_ERROR);
    EXPECT_EQ(waveInReset(h), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
    // After a successful close the handle is stale, and both a second close and a start must
    // report that.
    EXPECT_EQ(waveInClose(h), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(waveInStart(h), MMSYSERR_INVALHANDLE);
    OrvWaveInTest_FailNext(ORV_WAVEIN_FAIL_OPEN, 1);
    WAVEFORMATEX f = Pcm(1, 8000, 16);
    HWAVEIN h2 = nullptr;
    EXPECT_EQ(waveInOpen(&h2, WAVE_MAPPER, &f, 0, 0, 0), MMSYSERR_ERROR);
}

// The pointer serves only to tell whether the variable existed. The text comes from the saved
// copy, because changing the environment may invalidate what getenv returned.
void RestoreEnv(const char* previous, const std::string& saved) {
    if (previous != nullptr) {
        setenv("ORVANE_ALSA_DEVICE", saved.c_str(), 1);
    } else {
        unsetenv("ORVANE_ALSA_DEVICE");
    }
}

// ALSA capture on ALSA's "null" PCM (no card needed): buffers come at the format's rate.
TEST_F(WaveIn, AlsaCaptureOnTheNullPcm) {
    const char* previous = std::getenv("ORVANE_ALSA_DEVICE");
    // Copied before setenv below replaces the value.
    const std::string saved = previous != nullptr ? previous : "";
    // Set before the backend is selected and asked for devices, so the null PCM is the one tried.
    setenv("ORVANE_ALSA_DEVICE", "null", 1);
    OrvPlatform_SetSoundBackend(ORV_SOUND_ALSA);
    // Some systems cannot open this PCM for capture. The environment is restored on this path too,
    // because skipping leaves the test at once.
    if (waveInGetNumDevs() == 0) {
        RestoreEnv(previous, saved);
        GTEST_SKIP() << "ALSA's null PCM does not open for capture here";
    }
    HWAVEIN h = Open(Pcm(1, 8000, 16));
    ASSERT_NE(h, nullptr);
    // Two buffers would be used up after 100 ms; re-queuing them keeps capture going for the whole
    // wait.
    seen_.requeue = true;
    Queue(h, 2);
    ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
    // At 50 ms a buffer, 300 ms gives about six. The bounds of 2 and 12 below leave room for
    // scheduling while still catching a device that runs unpaced.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(waveInReset(h), MMSYSERR_NOERROR);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(waveInUnprepareHeader(h, &headers_[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
    std::lock_guard<std::mutex> guard(seen_.lock);
    size_t filled = 0;
    // Counts only completely filled buffers, so those the reset handed back empty are left out.
    for (DWORD b : seen_.bytes) filled += b == 800;
    EXPECT_GE(filled, 2u);
    EXPECT_LE(filled, 12u) << "paced by the byte rate, not as fast as the PCM answers";
    RestoreEnv(previous, saved);
}
