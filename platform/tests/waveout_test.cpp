// Wave-out: layouts, formats, the block states, reset and close, the volume word, the backends
// (test, null pacing, ALSA on its "null" PCM) and their choice.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "orvane_platform.h"

namespace {

// Block align and byte rate are derived here so that they match the other fields: 1 channel of 16
// bits at 8000 Hz gives 2 bytes per frame and 16000 bytes per second, the figure the pacing test
// counts on.
WAVEFORMATEX Pcm(WORD channels, DWORD rate, WORD bits) {
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    f.wBitsPerSample = bits;
    f.cbSize = 18;
    return f;
}

// Starts a test on the test backend with an empty log, since one test compares the whole log
// exactly, and hands over the event that Open registers.
class WaveOut : public ::testing::Test {
protected:
    void SetUp() override {
        OrvPlatform_SetSoundBackend(ORV_SOUND_TEST);
        OrvWaveTest_Reset();
        // An auto-reset event, not signalled at first: a successful wait uses the signal up, so a
        // later wait needs a new one.
        event_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    }
    void TearDown() override {
        // Undoes what a test leaves behind: the format test ends with refusal still switched on,
        // and the block test with automatic completion off. Neither switches it back itself.
        OrvWaveTest_Reset();
        OrvPlatform_SetSoundBackend(ORV_SOUND_AUTO);
        CloseHandle(event_);
    }
    // Takes the format by value so that a temporary from Pcm can be passed on by address. A failed
    // open is recorded but does not stop the test, so callers check the handle for null before
    // using it.
    HWAVEOUT Open(WAVEFORMATEX f) {
        HWAVEOUT h = nullptr;
        EXPECT_EQ(waveOutOpen(&h, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(event_), 0, CALLBACK_EVENT),
                  MMSYSERR_NOERROR);
        return h;
    }
    HANDLE event_ = nullptr;
};

TEST(WaveOutLayout, WindowsX64Sizes) {
    // The structure is packed: its fields add up to 18 bytes, while natural 4-byte alignment would
    // pad it to 20.
    EXPECT_EQ(sizeof(WAVEFORMATEX), 18u);
    EXPECT_EQ(sizeof(WAVEHDR), 48u);
    EXPECT_EQ(offsetof(WAVEHDR, dwUser), 16u);
    EXPECT_EQ(offsetof(WAVEHDR, dwFlags), 24u);
}

TEST_F(WaveOut, QueryAcceptsOnlyPlayableFormats) {
    // The accepted rows touch the limits: 1 and 8 channels, 1000 and 192000 Hz. A refused row
    // breaks a single rule, such as 9 channels or 999 Hz, so a wrong answer points at that rule.
    struct Case {
        WORD tag, channels, bits;
        DWORD rate;
        MMRESULT result;
    } cases[] = {
        {1, 1, 16, 8000, MMSYSERR_NOERROR},   {1, 2, 8, 44100, MMSYSERR_NOERROR},
        {1, 8, 16, 192000, MMSYSERR_NOERROR}, {1, 1, 16, 1000, MMSYSERR_NOERROR},
        {2, 1, 16, 8000, WAVERR_BADFORMAT},   {1, 0, 16, 8000, WAVERR_BADFORMAT},
        {1, 9, 16, 8000, WAVERR_BADFORMAT},   {1, 1, 24, 8000, WAVERR_BADFORMAT},
        {1, 1, 16, 999, WAVERR_BADFORMAT},    {1, 1, 16, 192001, WAVERR_BADFORMAT},
    };
    for (const Case& c : cases) {
        WAVEFORMATEX f = Pcm(c.channels, c.rate, c.bits);
        // Pcm writes the PCM tag itself, so the tag of the case has to be set after it.
        f.wFormatTag = c.tag;
        // A query opens nothing, which is why a null handle pointer is accepted and there is
        // nothing to close.
        EXPECT_EQ(waveOutOpen(nullptr, WAVE_MAPPER, &f, 0, 0, WAVE_FORMAT_QUERY), c.result)
            << c.tag << " " << c.channels << " " << c.bits << " " << c.rate;
    }
    // Only the 18 bytes are read: a cbSize announcing more changes nothing.
    WAVEFORMATEX f = Pcm(1, 8000, 16);
    f.cbSize = 1000;
    EXPECT_EQ(waveOutOpen(nullptr, WAVE_MAPPER, &f, 0, 0, WAVE_FORMAT_QUERY), MMSYSERR_NOERROR);
    // The same format passed a moment ago, so the refusal can come from this switch alone.
    OrvWaveTest_RefuseFormats(TRUE);
    EXPECT_EQ(waveOutOpen(nullptr, WAVE_MAPPER, &f, 0, 0, WAVE_FORMAT_QUERY), WAVERR_BADFORMAT);
}

TEST_F(WaveOut, BlockStatesResetAndClose) {
    // With completion by hand the blocks stay queued until the test completes or resets them, so
    // the states in between can be checked.
    OrvWaveTest_SetAutoComplete(FALSE);
    HWAVEOUT h = Open(Pcm(1, 8000, 16));
    ASSERT_NE(h, nullptr);
    // This wait also takes the signal of the open. Left pending, it would satisfy the wait after
    // the first completed block.
    EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_OBJECT_0); // set after the open
    // The three headers share one buffer, as the state is kept in the headers. The value 7 lets
    // the log check show that the bytes were copied.
    std::vector<uint8_t> data(320, 7);
    WAVEHDR hdr[3]{};
    for (auto& w : hdr) {
        w.lpData = reinterpret_cast<LPSTR>(data.data());
        w.dwBufferLength = 320;
    }
    EXPECT_EQ(waveOutWrite(h, &hdr[0], sizeof(WAVEHDR)), WAVERR_UNPREPARED);
    for (auto& w : hdr) {
        ASSERT_EQ(waveOutPrepareHeader(h, &w, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        // Imitates a block being reused after it was played. The write has to clear the old done
        // flag, or a caller polling for it would take the block as finished at once.
        w.dwFlags |= WHDR_DONE;
        ASSERT_EQ(waveOutWrite(h, &w, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        EXPECT_EQ(w.dwFlags & (WHDR_DONE | WHDR_INQUEUE), WHDR_INQUEUE);
    }
    // While blocks are queued, both calls are refused and change nothing, so the steps below go on
    // with the same queue.
    EXPECT_EQ(waveOutUnprepareHeader(h, &hdr[0], sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
    EXPECT_EQ(waveOutClose(h), WAVERR_STILLPLAYING);
    // Blocks complete in write order, each signalling the event.
    EXPECT_EQ(OrvWaveTest_Complete(h, 1), 1);
    EXPECT_NE(hdr[0].dwFlags & WHDR_DONE, 0u);
    EXPECT_EQ(hdr[1].dwFlags & WHDR_DONE, 0u);
    EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_OBJECT_0);
    EXPECT_EQ(waveOutUnprepareHeader(h, &hdr[0], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(hdr[0].dwFlags & WHDR_PREPARED, 0u);
    // Reset returns with every queued block done.
    EXPECT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
    // The first header is no longer prepared but is included: unpreparing cleared its prepared
    // flag and kept the done flag from its completion.
    for (auto& w : hdr) EXPECT_EQ(w.dwFlags & (WHDR_DONE | WHDR_INQUEUE), WHDR_DONE);
    EXPECT_EQ(OrvWaveTest_Queued(h), 0);
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
    EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_OBJECT_0); // set at the close
    // A closed handle is reported as invalid, and these two calls add nothing to the log.
    EXPECT_EQ(waveOutClose(h), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(waveOutWrite(h, &hdr[0], sizeof(WAVEHDR)), MMSYSERR_INVALHANDLE);

    // The log: open, three writes with their bytes, reset, close.
    std::vector<int> kinds;
    for (int i = 0; i < OrvWaveTest_EventCount(); ++i) {
        OrvWaveEvent ev{};
        uint8_t bytes[320] = {};
        ASSERT_TRUE(OrvWaveTest_GetEvent(i, &ev, bytes, sizeof(bytes)));
        kinds.push_back(ev.kind);
        if (ev.kind == ORV_WAVE_EVENT_WRITE) {
            EXPECT_EQ(ev.bytes, 320u);
            // The buffer is zeroed for each event, so a 7 in the last of 320 bytes shows that the
            // block was copied to its end.
            EXPECT_EQ(bytes[319], 7);
        }
    }
    // The calls that were refused (the write of an unprepared block, the early close, the two on
    // the closed handle) are absent, as are preparing and completing.
    EXPECT_EQ(kinds, (std::vector<int>{ORV_WAVE_EVENT_OPEN, ORV_WAVE_EVENT_WRITE, ORV_WAVE_EVENT_WRITE,
                                       ORV_WAVE_EVENT_WRITE, ORV_WAVE_EVENT_RESET, ORV_WAVE_EVENT_CLOSE}));
}

TEST_F(WaveOut, VolumeWordIsProcessWide) {
    HWAVEOUT a = Open(Pcm(1, 8000, 16));
    // A second device with another format: what is set through one handle must be read back
    // through the other.
    HWAVEOUT b = Open(Pcm(2, 44100, 16));
    ASSERT_TRUE(a && b);
    // The low word is the left channel (0x5678) and the high word the right (0x1234). Differing
    // halves would show a swap.
    EXPECT_EQ(waveOutSetVolume(a, 0x12345678u), MMSYSERR_NOERROR);
    DWORD v = 0;
    EXPECT_EQ(waveOutGetVolume(b, &v), MMSYSERR_NOERROR);
    EXPECT_EQ(v, 0x12345678u);
    EXPECT_EQ(waveOutClose(a), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(b), MMSYSERR_NOERROR);
    EXPECT_EQ(OrvPlatform_GetWaveVolume(), 0x12345678u); // kept after the close
    EXPECT_EQ(waveOutSetVolume(a, 1), MMSYSERR_INVALHANDLE);
    // The volume outlives the handles, so full volume on both channels is put back for the tests
    // that follow.
    OrvPlatform_SetWaveVolume(0xFFFFFFFFu);
}

TEST_F(WaveOut, InjectedFailures) {
    WAVEFORMATEX f = Pcm(1, 8000, 16);
    // A count of 1 makes one call fail. The open, prepare and volume steps then repeat the call
    // and expect success, which shows that the failure left nothing behind.
    OrvWaveTest_FailNext(ORV_WAVE_FAIL_OPEN, 1);
    HWAVEOUT h = nullptr;
    EXPECT_EQ(waveOutOpen(&h, WAVE_MAPPER, &f, 0, 0, CALLBACK_NULL), MMSYSERR_ERROR);
    h = Open(f);
    ASSERT_NE(h, nullptr);
    uint8_t data[16] = {};
    WAVEHDR w{};
    w.lpData = reinterpret_cast<LPSTR>(data);
    w.dwBufferLength = sizeof(data);
    OrvWaveTest_FailNext(ORV_WAVE_FAIL_PREPARE, 1);
    EXPECT_EQ(waveOutPrepareHeader(h, &w, sizeof(w)), MMSYSERR_ERROR);
    EXPECT_EQ(waveOutPrepareHeader(h, &w, sizeof(w)), MMSYSERR_NOERROR);
    OrvWaveTest_FailNext(ORV_WAVE_FAIL_WRITE, 1);
    EXPECT_EQ(waveOutWrite(h, &w, sizeof(w)), MMSYSERR_ERROR);
    // A failed write must not mark the block as queued, or its owner would wait for a completion
    // that cannot come. The close below also relies on an empty queue.
    EXPECT_EQ(w.dwFlags & WHDR_INQUEUE, 0u);
    OrvWaveTest_FailNext(ORV_WAVE_FAIL_GETVOLUME, 1);
    DWORD v = 0;
    EXPECT_EQ(waveOutGetVolume(h, &v), MMSYSERR_ERROR);
    EXPECT_EQ(waveOutGetVolume(h, &v), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

// Writes n blocks of len bytes and waits until all are done; the elapsed milliseconds.
double PlayBlocks(HWAVEOUT h, HANDLE event, int n, DWORD len) {
    std::vector<uint8_t> data(len, 0);
    // Sized once and not resized afterwards: the device holds pointers to these headers and sets
    // their flags while it plays.
    std::vector<WAVEHDR> hdr(n);
    auto t0 = std::chrono::steady_clock::now();
    for (auto& w : hdr) {
        w.lpData = reinterpret_cast<LPSTR>(data.data());
        w.dwBufferLength = len;
        EXPECT_EQ(waveOutPrepareHeader(h, &w, sizeof(w)), MMSYSERR_NOERROR);
        EXPECT_EQ(waveOutWrite(h, &w, sizeof(w)), MMSYSERR_NOERROR);
    }
    for (;;) {
        bool all = true;
        // Looks at the flags instead of counting signals, because several completions may merge
        // into one signal of an auto-reset event. A signal still pending from the open costs one
        // extra round.
        for (auto& w : hdr) all = all && (w.dwFlags & WHDR_DONE) != 0;
        if (all) break;
        WaitForSingleObject(event, 200);
    }
    // Headers and data are local, so they must leave the device before the function returns.
    for (auto& w : hdr) EXPECT_EQ(waveOutUnprepareHeader(h, &w, sizeof(w)), MMSYSERR_NOERROR);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(WaveOut, NullDevicePacesLikeACard) {
    OrvPlatform_SetSoundBackend(ORV_SOUND_NULL);
    HWAVEOUT h = Open(Pcm(1, 8000, 16));
    ASSERT_NE(h, nullptr);
    // Three blocks of 100 ms each: the last is done no sooner than 300 ms after the first write.
    EXPECT_GE(PlayBlocks(h, event_, 3, 1600), 290.0);
    // A reset does not wait for the sound.
    std::vector<uint8_t> data(16000, 0);
    // 16000 bytes last a full second at this format, so the block cannot be done right after the
    // write and the reset has to cut it short.
    WAVEHDR w{};
    w.lpData = reinterpret_cast<LPSTR>(data.data());
    w.dwBufferLength = 16000;
    ASSERT_EQ(waveOutPrepareHeader(h, &w, sizeof(w)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(h, &w, sizeof(w)), MMSYSERR_NOERROR);
    EXPECT_EQ(w.dwFlags & WHDR_DONE, 0u);
    EXPECT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
    EXPECT_NE(w.dwFlags & WHDR_DONE, 0u);
    EXPECT_EQ(waveOutUnprepareHeader(h, &w, sizeof(w)), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

TEST_F(WaveOut, AlsaOnItsNullDevice) {
    setenv("ORVANE_ALSA_DEVICE", "null", 1);
    OrvPlatform_SetSoundBackend(ORV_SOUND_ALSA);
    // Covers mono and stereo, 16 and 8 bits. The elapsed time is ignored here; the test asks that
    // the blocks complete.
    for (WAVEFORMATEX f : {Pcm(1, 8000, 16), Pcm(2, 48000, 16), Pcm(1, 22050, 8)}) {
        HWAVEOUT h = Open(f);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(waveOutSetVolume(h, 0x80008000u), MMSYSERR_NOERROR); // applied to the samples
        PlayBlocks(h, event_, 20, 4096);
        EXPECT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
        EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
    }
    OrvPlatform_SetWaveVolume(0xFFFFFFFFu);
    unsetenv("ORVANE_ALSA_DEVICE");
}

TEST_F(WaveOut, AlsaDeviceThatDoesNotOpenStillCompletesBlocks) {
    setenv("ORVANE_ALSA_DEVICE", "orvane_no_such_device", 1);
    OrvPlatform_SetSoundBackend(ORV_SOUND_ALSA);
    std::vector<std::string> trace;
    // The hook is a plain function pointer, so the lambda captures nothing and gets the vector
    // through the user pointer. The hook is removed before the vector goes out of scope.
    OrvPlatform_SetTraceHook([](const char* text, void* user) { static_cast<std::vector<std::string>*>(user)->push_back(text); },
                             &trace);
    HWAVEOUT h = Open(Pcm(1, 8000, 16)); // opened at the first write: the open succeeds
    ASSERT_NE(h, nullptr);
    // Even without a device the blocks must become done, as PlayBlocks loops until they are.
    PlayBlocks(h, event_, 2, 160);
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
    OrvPlatform_SetTraceHook(nullptr, nullptr);
    bool alsaLine = false;
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    for (auto& t : trace) alsaLine = alsaLine || t.rfind("ALSA: ", 0) == 0;
    EXPECT_TRUE(alsaLine); // ALSA's complaint went to the trace sink
    unsetenv("ORVANE_ALSA_DEVICE");
}

TEST_F(WaveOut, BackendChoice) {
    // The fixture has chosen the test backend, and an explicit choice outranks the variable, so it
    // is withdrawn first.
    OrvPlatform_SetSoundBackend(ORV_SOUND_AUTO);
    setenv("ORVANE_SOUND", "null", 1);
    EXPECT_EQ(OrvPlatform_GetSoundBackend(), ORV_SOUND_NULL);
    // Upper case on purpose: the name is matched whatever its case.
    setenv("ORVANE_SOUND", "TEST", 1);
    EXPECT_EQ(OrvPlatform_GetSoundBackend(), ORV_SOUND_TEST);
    setenv("ORVANE_SOUND", "alsa", 1);
    EXPECT_EQ(OrvPlatform_GetSoundBackend(), ORV_SOUND_ALSA);
    OrvPlatform_SetSoundBackend(ORV_SOUND_NULL); // the client's choice first
    EXPECT_EQ(OrvPlatform_GetSoundBackend(), ORV_SOUND_NULL);
    OrvPlatform_SetSoundBackend(ORV_SOUND_AUTO);
    unsetenv("ORVANE_SOUND");
    // Without a choice: ALSA when its device opens, else null; never the test backend.
    int chosen = OrvPlatform_GetSoundBackend();
    // Either answer passes, so the result does not depend on the machine having a sound device.
    EXPECT_TRUE(chosen == ORV_SOUND_ALSA || chosen == ORV_SOUND_NULL);
}

} // namespace
