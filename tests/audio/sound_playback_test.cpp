// Sound through the exports and the wave-out test backend: recordings and live streams of every
// codec and container, callbacks, speeds, the sound exports' modes and volume, the wave gain, and
// the faults that hung or slowed the play thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "../playback/PlaybackTestUtil.h"
#include "AudioTestUtil.h"
#include "api/PortManager.h"
#include "audio/AudioRender.h"
#include "decode/AudioDecoder.h"
#include "engine/PlayGraph.h"
#include "video/DisplayManager.h"

namespace {

using namespace playtest;
using audiotest::ReadWaveLog;
using audiotest::WaveLog;

constexpr const char* kVideo = "h264_352x288_25.h264"; // 75 frames, 3 s

void NoPacing(uint32_t, uint32_t) {}

// The sound of one recording: its frames, codec, rate and channels, and the PCM each frame
// decodes to.
struct Sound {
    std::string name;
    std::vector<Bytes> frames;
    uint8_t codec = 12;
    uint32_t rate = 8000;
    uint8_t channels = 1;
    uint32_t outChannels = 1; // what the device is opened with
    std::vector<Bytes> pcm;
    // The PCM from the n-th block with sound on (0 is the first; AAC's first frame gives none).
    Bytes Expected(size_t from) const {
        size_t i = 0;
        for (size_t seen = 0; i < pcm.size(); ++i) {
            if (pcm[i].empty()) continue;
            if (seen++ == from) break;
        }
        return audiotest::Join(pcm, i);
    }
};

// The ADPCM of the decoder's rules, written out here on its own: sample and step from the head,
// nibbles low first, sign-and-magnitude with the step factors 230, 230, 230, 230, 307, 409, 512, 614.
Bytes AdpcmReference(const Bytes& f) {
    static const int kFactor[8] = {230, 230, 230, 230, 307, 409, 512, 614};
    Bytes out;
    int32_t sample = int16_t(f[0] | (f[1] << 8));
    int32_t step = int16_t(f[2] | (f[3] << 8));
    for (size_t i = 4; i < f.size(); ++i) {
        for (int half = 0; half < 2; ++half) {
            const int n = half == 0 ? (f[i] & 15) : (f[i] >> 4);
            const int m = n & 7;
            sample += (n & 8) ? -m * step : m * step;
            sample = std::clamp(sample, -32768, 32767);
            int16_t next = int16_t((kFactor[m] * step) >> 8);
            step = next < 16 ? 16 : next;
            out.push_back(uint8_t(sample & 0xFF));
            out.push_back(uint8_t((sample >> 8) & 0xFF));
        }
    }
    return out;
}

Bytes G711Reference(const Bytes& f, bool alaw) {
    Bytes out;
    for (uint8_t c : f) {
        int16_t s = alaw ? AudioDecoder::ALawSample(c) : AudioDecoder::MuLawSample(c);
        out.push_back(uint8_t(s & 0xFF));
        out.push_back(uint8_t((s >> 8) & 0xFF));
    }
    return out;
}

// Frames of the generated media for one codec; empty without ffmpeg.
Sound MakeSound(const std::string& kind) {
    Sound s;
    s.name = kind;
    auto load = [](const char* media) {
        const std::string path = orvfix::MediaPath(media);
        return path.empty() ? Bytes{} : orvfix::LoadFile(path);
    };
    if (kind == "pcm") {
        s.frames = orvfix::ChunkBytes(load("pcm_8000_mono.s16le"), 640);
        s.pcm = s.frames;
    } else if (kind == "pcm_stereo") {
        Bytes all = load("pcm_48000_stereo.s16le");
        s.frames = orvfix::ChunkBytes(all, 3840); // 20 ms
        s.codec = 12;
        s.rate = 48000;
        s.channels = 2;
        s.outChannels = 2;
        s.pcm = s.frames;
    } else if (kind == "alaw" || kind == "mulaw") {
        s.frames = orvfix::ChunkBytes(load(kind == "alaw" ? "alaw_8000_mono.alaw" : "mulaw_8000_mono.mulaw"), 320);
        s.codec = kind == "alaw" ? 14 : 22;
        for (const Bytes& f : s.frames) s.pcm.push_back(G711Reference(f, kind == "alaw"));
    } else if (kind == "adpcm") {
        uint32_t state = 12345;
        for (int i = 0; i < 75; ++i) {
            Bytes f = {uint8_t(i * 3), 0, 100, 0};
            for (int j = 0; j < 80; ++j) {
                state = state * 1664525u + 1013904223u;
                f.push_back(uint8_t(state >> 24));
            }
            s.frames.push_back(f);
            s.pcm.push_back(AdpcmReference(f));
        }
        s.codec = 13;
    } else {
        const char* media = kind == "aac16" ? "aac_16000_mono.aac" : kind == "aac48" ? "aac_48000_stereo.aac"
                                                                                    : "aac_48000_51.aac";
        s.frames = orvfix::SplitAdts(load(media));
        s.codec = 16;
        s.rate = kind == "aac16" ? 16000 : 48000;
        s.channels = kind == "aac16" ? 1 : kind == "aac48" ? 2 : 6;
        audiotest::AacReference ref = audiotest::DecodeAacReference(s.frames, s.rate);
        s.pcm = ref.frames;
        s.outChannels = ref.channels;
    }
    return s;
}

// A recording of the 3-second video with the sound; AVI keeps AAC as raw frames with the config
// in strf, as ffmpeg writes it.
Bytes MakeSoundRecording(const Sound& s, Format f) {
    std::vector<Bytes> video = MediaFrames(kVideo);
    orvfix::RecordingOptions o = OptionsFor(kVideo);
    o.audio = s.frames;
    if (f == Format::Avi && s.codec == 16)
        for (Bytes& a : o.audio) a.erase(a.begin(), a.begin() + 7);
    o.audioCodec = s.codec;
    o.sampleRate = s.rate;
    o.channels = s.channels;
    return MakeRecording(video, f, o);
}

struct SoundTest : PlaybackTest {
    void SetUp() override {
        PlaybackTest::SetUp();
        OrvPlatform_SetSoundBackend(ORV_SOUND_TEST);
        OrvWaveTest_Reset();
        g_pPlayGraphPaceHook.store(&NoPacing);
        // Display managers live as long as the library: each test starts without a format.
        for (int32_t p = 0; p < ORVANE_MAX_PORT; ++p)
            if (CDisplayManager* d = g_portManager.m_pDisplay[p].load()) d->ClearAudioFormat();
    }
    void TearDown() override {
        PlaybackTest::TearDown(); // stops every port first
        g_pPlayGraphPaceHook.store(nullptr);
        OrvWaveTest_Reset();
        OrvPlatform_SetSoundBackend(ORV_SOUND_AUTO);
        OrvPlatform_SetWaveVolume(0xFFFFFFFFu);
    }
    // Opens the recording on the port, switches its sound on, plays it to its end.
    void PlayFile(int32_t port, const Bytes& recording, const char* ext, bool sound = true) {
        const std::string path = dir.path + "/sound_" + std::to_string(port) + "." + ext;
        ASSERT_TRUE(orvfix::SaveFile(path, recording));
        ASSERT_EQ(ORVANE_OpenFile(port, path.c_str()), 1);
        ASSERT_EQ(ORVANE_SetFileEndCallBack(port, FileEndCb, nullptr), 1);
        if (sound) {
            ASSERT_EQ(ORVANE_PlaySound(port), 1);
        }
        ASSERT_EQ(ORVANE_Play(port, Window()), 1);
        ASSERT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() > 0; }));
    }
};

// From the second block on (the first block of a format is not heard) the device gets exactly
// the stream's PCM, at the stream's format, as long as its sound (AAC: within a frame or two).
void ExpectHeard(const WaveLog& log, const Sound& s, const std::string& what) {
    std::vector<uint32_t> devices = log.WrittenDevices();
    ASSERT_EQ(devices.size(), 1u) << what;
    const OrvWaveEvent* open = log.OpenOf(devices[0]);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->format.nSamplesPerSec, s.rate) << what;
    EXPECT_EQ(open->format.nChannels, s.outChannels) << what;
    EXPECT_EQ(open->format.wBitsPerSample, 16) << what;
    Bytes written = log.Bytes(devices[0]);
    const Bytes second = s.Expected(1);
    if (s.codec != 16) {
        EXPECT_TRUE(written == second) << what << ": " << written.size() << " bytes written, " << second.size()
                                       << " expected";
    } else {
        // A pooled graph's AAC decoder goes on from its last stream (same rate: no new init, or a
        // new one a frame later), so its first frames differ from a fresh decode, and FAAD2's
        // output keeps a trace of where it started (a few steps; tens where the pooled decoder
        // had another channel layout): from the fourth frame on the samples agree within 64.
        const Bytes tail = audiotest::Join(s.pcm, 3);
        ASSERT_GE(written.size(), tail.size()) << what;
        const uint8_t* w = written.data() + (written.size() - tail.size());
        int worst = 0;
        for (size_t i = 0; i + 1 < tail.size(); i += 2)
            worst = std::max(worst, std::abs(int16_t(tail[i] | tail[i + 1] << 8) - int16_t(w[i] | w[i + 1] << 8)));
        EXPECT_LE(worst, 64) << what;
    }
    size_t largest = 0;
    for (const Bytes& f : s.pcm) largest = std::max(largest, f.size());
    const double perSecond = s.rate * s.outChannels * 2.0;
    EXPECT_NEAR(written.size() / perSecond, audiotest::Join(s.pcm).size() / perSecond, 2 * largest / perSecond + 0.001)
        << what;
}

TEST_F(SoundTest, RecordingsOfEveryCodecAndContainerAreHeardExactly) {
    if (MediaFrames(kVideo).empty()) GTEST_SKIP() << "no ffmpeg media";
    struct Case {
        const char* sound;
        Format format;
    } cases[] = {
        {"pcm", Format::StartCode},   {"alaw", Format::StartCode},  {"mulaw", Format::StartCode},
        {"adpcm", Format::StartCode}, {"aac16", Format::StartCode}, {"aac48", Format::StartCode},
        {"aac51", Format::StartCode}, {"pcm", Format::Qmav},        {"alaw", Format::Qmav},
        {"adpcm", Format::Qmav},      {"aac48", Format::Qmav},      {"pcm_stereo", Format::Qmav},
        {"pcm", Format::Avi},         {"alaw", Format::Avi},        {"mulaw", Format::Avi},
        {"aac16", Format::Avi},       {"aac48", Format::Avi},       {"pcm_stereo", Format::Avi},
    };
    int32_t port = 1;
    for (const Case& c : cases) {
        Sound s = MakeSound(c.sound);
        ASSERT_FALSE(s.frames.empty()) << c.sound;
        OrvWaveTest_Reset();
        Pictures(port).Clear();
        ASSERT_EQ(g_portManager.CheckPort(port), 0);
        g_portManager.m_pDisplay[port].load()->ClearAudioFormat();
        PlayFile(port, MakeSoundRecording(s, c.format), FormatName(c.format));
        ASSERT_EQ(ORVANE_Stop(port), 1);
        ExpectHeard(ReadWaveLog(), s, std::string(c.sound) + " in " + FormatName(c.format));
        ORVANE_CloseFile(port);
        port = port % 8 + 1;
    }
}

TEST_F(SoundTest, LiveStreamsAreHeardExactly) {
    if (MediaFrames(kVideo).empty()) GTEST_SKIP() << "no ffmpeg media";
    // Open mode 1: the queue waits for the audio thread instead of dropping a backlog.
    for (const char* kind : {"alaw", "aac48", "pcm_stereo"}) {
        Sound s = MakeSound(kind);
        OrvWaveTest_Reset();
        const int32_t port = 5;
        ASSERT_EQ(g_portManager.CheckPort(port), 0);
        g_portManager.m_pDisplay[port].load()->ClearAudioFormat();
        g_portManager.m_nStreamOpenMode[port] = 1;
        ASSERT_EQ(ORVANE_OpenStream(port, nullptr, 0, 4 * 1024 * 1024), 1);
        ASSERT_EQ(ORVANE_PlaySound(port), 1);
        ASSERT_EQ(ORVANE_Play(port, Window()), 1);
        ASSERT_TRUE(FeedStream(port, MakeSoundRecording(s, Format::Qmav), 7, 8192));
        const size_t want = s.Expected(1).size();
        WaitFor([&] { return ReadWaveLog().Bytes(1).size() >= want; }, 10000ms);
        ASSERT_EQ(ORVANE_Stop(port), 1);
        ExpectHeard(ReadWaveLog(), s, std::string("live ") + kind);
        ORVANE_CloseStream(port);
        g_portManager.m_nStreamOpenMode[port] = 0;
    }
}

std::atomic<int> g_audioCalls{0};
std::atomic<uint32_t> g_audioType{0};
std::atomic<int> g_decodeAudio{0};

void AudioCb(int32_t, const uint8_t*, uint32_t, uint32_t, uint32_t type, void*) {
    g_audioCalls++;
    g_audioType.store(type);
}

void DecCb(int32_t, const uint8_t*, uint32_t, const DecodeFrameInfo* info, uint32_t) {
    if (info != nullptr && (info->type == ORVANE_FRAME_TYPE_AUDIO16 || info->type == ORVANE_FRAME_TYPE_AUDIO8))
        g_decodeAudio++;
}

TEST_F(SoundTest, CallbacksAndDecodeCallbackModes) {
    Sound s = MakeSound("alaw");
    if (s.frames.empty() || MediaFrames(kVideo).empty()) GTEST_SKIP() << "no ffmpeg media";
    const Bytes rec = MakeSoundRecording(s, Format::StartCode);
    struct Case {
        uint32_t mode; // 0: no decode callback
        bool heard;
    } cases[] = {{0, true}, {1, true}, {2, false}, {3, false}};
    for (const Case& c : cases) {
        OrvWaveTest_Reset();
        g_audioCalls = 0;
        g_decodeAudio = 0;
        Pictures(2).Clear();
        ASSERT_EQ(g_portManager.CheckPort(2), 0);
        g_portManager.m_pDisplay[2].load()->ClearAudioFormat();
        ASSERT_EQ(ORVANE_SetAudioCallBack(2, AudioCb, nullptr), 1);
        if (c.mode != 0) {
            ASSERT_EQ(ORVANE_SetDecCallBack(2, DecCb), 1);
            ASSERT_EQ(ORVANE_SetDecCBStream(2, c.mode), 1);
        }
        PlayFile(2, rec, "mpg");
        ASSERT_EQ(ORVANE_Stop(2), 1);
        EXPECT_EQ(g_audioCalls.load(), int(s.frames.size())) << c.mode;
        EXPECT_EQ(g_audioType.load(), 101u);
        EXPECT_EQ(g_decodeAudio.load(), c.mode >= 2 ? int(s.frames.size()) : 0) << c.mode;
        WaveLog log = ReadWaveLog();
        if (c.heard)
            ExpectHeard(log, s, "mode " + std::to_string(c.mode));
        else
            EXPECT_EQ(log.Count(ORV_WAVE_EVENT_WRITE), 0) << c.mode;
        ORVANE_SetAudioCallBack(2, nullptr, nullptr);
        ORVANE_CloseFile(2);
    }
}

TEST_F(SoundTest, NoSoundAwayFromNormalSpeed) {
    Sound s = MakeSound("pcm");
    if (s.frames.empty() || MediaFrames(kVideo).empty()) GTEST_SKIP() << "no ffmpeg media";
    for (int level : {3, 5}) {
        OrvWaveTest_Reset();
        Pictures(3).Clear();
        const std::string path = dir.path + "/speed.mpg";
        ASSERT_TRUE(orvfix::SaveFile(path, MakeSoundRecording(s, Format::StartCode)));
        ASSERT_EQ(ORVANE_OpenFile(3, path.c_str()), 1);
        ASSERT_EQ(ORVANE_SetFileEndCallBack(3, FileEndCb, nullptr), 1);
        ASSERT_EQ(ORVANE_PlaySound(3), 1);
        CPlayer* player = g_portManager.m_pPlayer[3].load();
        ASSERT_NE(player, nullptr);
        // Set before the play: the level stays through the start (the graph paces nothing here).
        ASSERT_EQ(level == 3 ? player->Slow() : player->Fast(), 1u);
        ASSERT_EQ(ORVANE_Play(3, Window()), 1);
        EXPECT_EQ(player->GetSpeedLevel(), level);
        ASSERT_TRUE(WaitFor([&] { return Pictures(3).fileEnds.load() > 0; }));
        ASSERT_EQ(ORVANE_Stop(3), 1);
        EXPECT_EQ(ReadWaveLog().Count(ORV_WAVE_EVENT_WRITE), 0) << level;
        ORVANE_CloseFile(3);
    }
}

TEST_F(SoundTest, SoundExportModes) {
    for (int32_t p : {1, 2, 3}) ASSERT_EQ(g_portManager.CheckPort(p), 0);
    auto sound = [](int32_t p) { return g_portManager.m_pPlayer[p].load()->GetSound(); };
    EXPECT_EQ(ORVANE_StopSound(), 1); // no exclusive port
    ASSERT_EQ(ORVANE_PlaySound(1), 1);
    ASSERT_EQ(ORVANE_PlaySound(2), 1);
    EXPECT_EQ(sound(1), 0);
    EXPECT_EQ(sound(2), 1);
    EXPECT_EQ(g_portManager.m_nSoundPort, 2);
    EXPECT_EQ(ORVANE_PlaySoundShare(3), 0); // exclusive sound is on
    EXPECT_EQ(ORVANE_StopSound(), 1);
    EXPECT_EQ(sound(2), 0);
    EXPECT_EQ(g_portManager.m_nSoundPort, -1);

    EXPECT_EQ(ORVANE_PlaySoundShare(1), 1);
    EXPECT_EQ(ORVANE_PlaySoundShare(2), 1);
    EXPECT_EQ(ORVANE_PlaySoundShare(2), 1);
    EXPECT_EQ(g_portManager.m_soundSharePorts, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(ORVANE_PlaySound(3), 0); // shared sound is on; port 3's objects exist anyway
    EXPECT_NE(g_portManager.m_pPlayer[3].load(), nullptr);
    EXPECT_EQ(ORVANE_StopSound(), 0);
    EXPECT_EQ(ORVANE_StopSoundShare(3), 1); // not in the list: switched off, 1
    EXPECT_EQ(ORVANE_StopSoundShare(1), 1);
    EXPECT_EQ(sound(1), 0);
    EXPECT_EQ(g_portManager.m_soundSharePorts, (std::vector<uint32_t>{2}));
    ASSERT_EQ(ORVANE_Stop(2), 1); // the stop leaves shared sound
    EXPECT_TRUE(g_portManager.m_soundSharePorts.empty());
    ASSERT_EQ(ORVANE_PlaySound(1), 1);
    ASSERT_EQ(ORVANE_Stop(1), 1); // and exclusive sound
    EXPECT_EQ(g_portManager.m_nSoundPort, -1);

    // Ports outside 0..159 and ports without a player.
    EXPECT_EQ(ORVANE_PlaySound(160), 0);
    EXPECT_EQ(ORVANE_PlaySoundShare(-1), 0);
    EXPECT_EQ(ORVANE_StopSoundShare(160), 0);
    EXPECT_EQ(ORVANE_PlaySoundShare(7), 0);
    EXPECT_EQ(ORVANE_GetLastError(7), 2u);
    EXPECT_EQ(ORVANE_AdjustWaveAudio(8, 10), 0);
    EXPECT_EQ(ORVANE_GetLastError(8), 2u);
    ASSERT_EQ(g_portManager.CheckPort(8), 0);
    EXPECT_EQ(ORVANE_AdjustWaveAudio(8, 101), 0);
    EXPECT_EQ(ORVANE_AdjustWaveAudio(8, -101), 0);
    EXPECT_EQ(ORVANE_AdjustWaveAudio(8, 100), 1);
    EXPECT_EQ(ORVANE_AdjustWaveAudio(8, -100), 1);
    EXPECT_EQ(g_portManager.m_pDisplay[8].load()->GetWaveCoef(), -100);
    ORVANE_AdjustWaveAudio(8, 0);
    EXPECT_EQ(ORVANE_SetVolume(200, 1), 0);
    EXPECT_EQ(ORVANE_GetVolume(-1), 0u);
}

TEST_F(SoundTest, ExclusiveSoundMovesBetweenPortsAndSharedPlaysTwoDevices) {
    Sound s = MakeSound("pcm");
    if (s.frames.empty() || MediaFrames(kVideo).empty()) GTEST_SKIP() << "no ffmpeg media";
    OrvWaveTest_SetAutoComplete(TRUE);
    const Bytes rec = MakeSoundRecording(s, Format::StartCode);
    // Shared: both ports play, each on its own device.
    PlayFile(1, rec, "mpg", false);
    PlayFile(2, rec, "mpg", false);
    ORVANE_Stop(1);
    ORVANE_Stop(2);
    OrvWaveTest_Reset();
    for (int32_t p : {1, 2}) g_portManager.m_pDisplay[p].load()->ClearAudioFormat();
    for (int32_t p : {1, 2}) {
        Pictures(p).Clear();
        ASSERT_EQ(g_portManager.CheckPort(p), 0);
        ASSERT_EQ(ORVANE_PlaySoundShare(p), 1);
        ASSERT_EQ(ORVANE_Play(p, Window()), 1);
    }
    ASSERT_TRUE(WaitFor([&] { return Pictures(1).fileEnds.load() > 0 && Pictures(2).fileEnds.load() > 0; }));
    WaveLog shared = ReadWaveLog();
    EXPECT_EQ(shared.WrittenDevices().size(), 2u);
    for (uint32_t d : shared.WrittenDevices()) EXPECT_EQ(shared.Bytes(d), s.Expected(1));
    ORVANE_Stop(1);
    ORVANE_Stop(2);
    EXPECT_TRUE(g_portManager.m_soundSharePorts.empty());

    // Exclusive: port 1 first, then port 2 takes the sound; port 1's player is closed then.
    OrvWaveTest_Reset();
    for (int32_t p : {1, 2}) g_portManager.m_pDisplay[p].load()->ClearAudioFormat();
    for (int32_t p : {1, 2}) Pictures(p).Clear();
    ASSERT_EQ(ORVANE_PlaySound(1), 1);
    ASSERT_EQ(ORVANE_Play(1, Window()), 1);
    ASSERT_TRUE(WaitFor([&] { return Pictures(1).fileEnds.load() > 0; }));
    ASSERT_EQ(ORVANE_PlaySound(2), 1);
    ASSERT_EQ(ORVANE_Play(2, Window()), 1);
    ASSERT_TRUE(WaitFor([&] { return Pictures(2).fileEnds.load() > 0; }));
    WaveLog moved = ReadWaveLog();
    ASSERT_EQ(moved.WrittenDevices().size(), 2u);
    EXPECT_EQ(moved.Bytes(moved.WrittenDevices()[0]), s.Expected(1));
    EXPECT_EQ(moved.Bytes(moved.WrittenDevices()[1]), s.Expected(1));
    int closes = moved.Count(ORV_WAVE_EVENT_CLOSE);
    EXPECT_GE(closes, 1); // port 1's device closed when port 2 took the sound
    EXPECT_EQ(g_portManager.m_pDisplay[1].load()->GetRender().HasAudio(), false);
    EXPECT_EQ(g_portManager.m_pDisplay[2].load()->GetRender().HasAudio(), true);
    ORVANE_Stop(2);
    EXPECT_EQ(g_portManager.m_nSoundPort, -1);
    EXPECT_EQ(g_portManager.m_pDisplay[2].load()->GetRender().HasAudio(), false);
}

TEST_F(SoundTest, VolumeAndWaveGain) {
    Sound s = MakeSound("pcm");
    if (s.frames.empty() || MediaFrames(kVideo).empty()) GTEST_SKIP() << "no ffmpeg media";
    ASSERT_EQ(g_portManager.CheckPort(4), 0);
    CDisplayManager* display = g_portManager.m_pDisplay[4].load();
    display->SetVolume(0x7FFF); // what a fresh port has (display managers live on between tests)
    EXPECT_EQ(ORVANE_GetVolume(4), 0x7FFFu);
    EXPECT_EQ(display->GetVolumeWord(), 0x7FFF7FFFu);
    EXPECT_EQ(ORVANE_SetVolume(4, 0x8000), 1);
    EXPECT_EQ(ORVANE_GetVolume(4), 0x8000u);
    EXPECT_EQ(display->GetVolumeWord(), 0x80008000u);
    // Doubled samples with a coefficient of 100; the device gets the port's volume.
    OrvPlatform_SetWaveVolume(0xFFFFFFFFu);
    ASSERT_EQ(ORVANE_AdjustWaveAudio(4, 100), 1);
    PlayFile(4, MakeSoundRecording(s, Format::StartCode), "mpg");
    EXPECT_EQ(OrvPlatform_GetWaveVolume(), 0x80008000u);
    ORVANE_Stop(4);
    ORVANE_AdjustWaveAudio(4, 0);
    WaveLog log = ReadWaveLog();
    Bytes expected = s.Expected(1);
    CDisplayManager::AdjustWave(expected.data(), uint32_t(expected.size()), 16, 100);
    EXPECT_TRUE(log.Bytes(log.WrittenDevices().at(0)) == expected);
    int16_t first;
    std::memcpy(&first, s.Expected(1).data() + 20, 2);
    int16_t doubled;
    std::memcpy(&doubled, log.Bytes(log.WrittenDevices().at(0)).data() + 20, 2);
    EXPECT_EQ(doubled, std::clamp(first * 2, -32768, 32767));
    display->SetVolume(0x7FFF);
}

TEST_F(SoundTest, RefusedFormatDoesNotSlowThePlayThread) {
    // With every block dropped at once the unpaced file ends in well under a second; a 100 ms
    // wait per audio block (75 here) would add seven seconds and more.
    Sound s = MakeSound("alaw");
    if (s.frames.empty() || MediaFrames(kVideo).empty()) GTEST_SKIP() << "no ffmpeg media";
    OrvWaveTest_RefuseFormats(TRUE);
    const auto t0 = std::chrono::steady_clock::now();
    PlayFile(6, MakeSoundRecording(s, Format::StartCode), "mpg");
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(elapsed, std::chrono::milliseconds(4000));
    EXPECT_EQ(ReadWaveLog().Count(ORV_WAVE_EVENT_WRITE), 0);
    ORVANE_Stop(6);
}

TEST_F(SoundTest, InjectedWriteFailureDoesNotHangThePlayThread) {
    Sound s = MakeSound("pcm");
    if (s.frames.empty() || MediaFrames(kVideo).empty()) GTEST_SKIP() << "no ffmpeg media";
    // Blocks complete only when told: after the failed write the ring still has room, and every
    // later block is written.
    OrvWaveTest_SetAutoComplete(FALSE);
    OrvWaveTest_FailNext(ORV_WAVE_FAIL_WRITE, 1);
    std::atomic<bool> run{true};
    std::thread completer([&] {
        while (run.load()) {
            OrvWaveTest_Complete(nullptr, 4);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    PlayFile(7, MakeSoundRecording(s, Format::StartCode), "mpg");
    ORVANE_Stop(7);
    run = false;
    completer.join();
    WaveLog log = ReadWaveLog();
    // The first block of the format is not heard, the second failed: the rest is written.
    Bytes expected = s.Expected(2);
    EXPECT_TRUE(log.Bytes(log.WrittenDevices().at(0)) == expected);
}

TEST_F(SoundTest, PlaySoundAndStopOfTwoPortsFromTwoThreads) {
    Sound s = MakeSound("pcm");
    if (s.frames.empty() || MediaFrames(kVideo).empty()) GTEST_SKIP() << "no ffmpeg media";
    const Bytes rec = MakeSoundRecording(s, Format::StartCode);
    for (int32_t p : {1, 2}) {
        const std::string path = dir.path + "/race" + std::to_string(p) + ".mpg";
        ASSERT_TRUE(orvfix::SaveFile(path, rec));
        ASSERT_EQ(ORVANE_OpenFile(p, path.c_str()), 1);
    }
    HWND w1 = Window(), w2 = Window();
    auto worker = [&](int32_t mine, HWND w) {
        for (int i = 0; i < 25; ++i) {
            ORVANE_Play(mine, w);
            ORVANE_PlaySound(mine);
            ORVANE_PlaySoundShare(mine);
            ORVANE_AdjustWaveAudio(mine, i % 3);
            ORVANE_StopSound();
            ORVANE_PlaySound(mine);
            ORVANE_Stop(mine);
        }
    };
    std::thread a(worker, 1, w1), b(worker, 2, w2);
    a.join();
    b.join();
    EXPECT_EQ(g_portManager.m_nSoundPort, -1);
    EXPECT_TRUE(g_portManager.m_soundSharePorts.empty());
}

TEST_F(SoundTest, DamagedSoundLeavesTheVideoPlaying) {
    std::vector<Bytes> video = MediaFrames(kVideo);
    Sound aac = MakeSound("aac48");
    if (video.empty() || aac.frames.empty()) GTEST_SKIP() << "no ffmpeg media";
    uint32_t state = 99;
    auto rnd = [&] { return state = state * 1664525u + 1013904223u; };
    int32_t port = 2;
    for (uint8_t code : {12, 13, 14, 16, 22, 9, 30, 77}) {
        std::vector<Bytes> audio;
        for (size_t i = 0; i < 80; ++i) {
            Bytes f;
            if (code == 16 && i % 2 == 0) {
                const Bytes& real = aac.frames[i % aac.frames.size()];
                f.assign(real.begin(), real.begin() + std::min<size_t>(real.size(), 1 + rnd() % 40)); // cut ADTS
            } else {
                f.resize(2 + rnd() % 4200); // past 4096 too: dropped
                for (auto& b : f) b = uint8_t(rnd() >> 24);
                if (code == 16) f[0] = 0xFF, f[1] = 0xF1; // an ADTS-looking head on garbage
            }
            audio.push_back(std::move(f));
        }
        orvfix::RecordingOptions o = OptionsFor(kVideo);
        o.audio = audio;
        o.audioCodec = code;
        o.sampleRate = code == 16 ? 48000 : 8000;
        OrvWaveTest_Reset();
        Pictures(port).Clear();
        PlayFile(port, MakeRecording(video, Format::StartCode, o), "mpg");
        CPlayer* player = g_portManager.m_pPlayer[port].load();
        ASSERT_NE(player, nullptr);
        EXPECT_EQ(player->GetPlayedFrames(), video.size()) << int(code);
        ASSERT_EQ(ORVANE_Stop(port), 1);
        ORVANE_CloseFile(port);
        port = port == 2 ? 3 : 2;
    }
}

} // namespace

// The device plays nothing (its blocks never complete): the play thread fills the sixteen blocks
// and waits in the player's Write for the oldest. ORVANE_Stop makes it give up at once instead of
// waiting for a block the device may take its time (or for ever) to play; the port plays again.
TEST_F(SoundTest, StopReleasesAPlayThreadWaitingForTheDevice) {
    const Sound s = MakeSound("pcm");
    if (s.frames.empty()) GTEST_SKIP() << "no ffmpeg media";
    const int32_t port = 9;
    const std::string path = dir.path + "/stuck_sound.mpg";
    ASSERT_TRUE(orvfix::SaveFile(path, MakeSoundRecording(s, Format::StartCode)));
    OrvWaveTest_SetAutoComplete(FALSE);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(ORVANE_OpenFile(port, path.c_str()), 1);
        ASSERT_EQ(ORVANE_PlaySound(port), 1);
        ASSERT_EQ(ORVANE_Play(port, Window()), 1);
        ASSERT_TRUE(WaitFor([] { return OrvWaveTest_Queued(nullptr) >= 16; })) << "the ring never filled";
        auto stop = std::async(std::launch::async, [&] { return ORVANE_Stop(port); });
        const bool stopped = stop.wait_for(10s) == std::future_status::ready;
        EXPECT_TRUE(stopped) << "Stop waits for the device to play a block";
        if (!stopped) OrvWaveTest_Complete(nullptr, 1 << 20); // let the stuck writer go
        EXPECT_EQ(stop.get(), 1);
        EXPECT_EQ(OrvWaveTest_Queued(nullptr), 0) << "the device was not reset and closed";
        EXPECT_EQ(ORVANE_CloseFile(port), 1);
    }
    OrvWaveTest_SetAutoComplete(TRUE);
}
