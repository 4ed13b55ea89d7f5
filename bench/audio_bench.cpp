// The sound path, beside plain loops in the same run (passes interleaved, ratios as medians).
//
//  a. AAC (48 kHz stereo, 16 kHz mono; the generated streams repeated to 3000 frames) through
//     AudioDecoder beside a plain NeAACDecDecode loop that copies its output: throughput ratio.
//  b. A-law and mu-law frames of 4000 bytes through AudioDecoder beside a plain 256-entry table loop.
//  c. 1080p H.264 with A-law, then with 48 kHz stereo AAC, as a live stream (open mode 0) into a
//     960x540 window with ORVANE_PlaySound, blocks completed at once: the time to play the stream
//     beside the sound-off run plus the plain decode time of its audio frames.
//  d. Port 100 fed 40 ms PCM chunks in real time: from ORVANE_InputData to the waveOutWrite of the
//     chunk's block, median and 99th percentile.
//  e. A paced 25 fps file with A-law on the null device: the 99th percentile of the deviation of
//     the picture interval from 40 ms, with sound and without.
//
// Usage: audio_bench [--passes N]      (media are generated in the build tree on first use)
#include <neaacdec.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OrvaneModule.h"
#include "api/PortManager.h"
#include "audio/AudioRender.h"
#include "decode/AudioDecoder.h"
#include "engine/Player.h"
#include "fixture_writers.h"
#include "orvane_platform.h"

using Clock = std::chrono::steady_clock;
using orvfix::Bytes;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Works on its own copy, so sorting leaves the caller's pass order alone. An even count gives the
// upper of the two middle values, not their mean: {1, 2, 3, 4} gives v[2] = 3. No values give 0.
double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Nearest-rank percentile: the rank ceil(p * n) counts from one and is turned into an index. For
// 250 values and p = 0.99, ceil(247.5) = 248, so v[247] is returned. The clamps keep p = 0 and p
// above 1 inside the vector.
double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(std::ceil(p * v.size()));
    return v[std::min(i == 0 ? 0 : i - 1, v.size() - 1)];
}

// Empty bytes stand for a medium that could not be found; main tests for them before any section
// runs.
Bytes Load(const char* name) {
    const std::string path = orvfix::MediaPath(name);
    return path.empty() ? Bytes{} : orvfix::LoadFile(path);
}

// Cycles through the frames until count is reached, so the last round may be cut short: 3 frames
// to a count of 5 gives 0, 1, 2, 0, 1. Empty input gives an empty result, which also keeps the
// modulo from dividing by zero.
std::vector<Bytes> Repeat(const std::vector<Bytes>& frames, size_t count) {
    std::vector<Bytes> out;
    for (size_t i = 0; !frames.empty() && out.size() < count; ++i) out.push_back(frames[i % frames.size()]);
    return out;
}

// Both sides of sections a and b write their samples here, so they pay for the same output memory.
// PlainTable needs two bytes of it for each input byte, 8000 for a 4000-byte frame.
std::vector<uint8_t> g_sink(AUDIO_DECODER_OUT_SIZE);
// Collects a little of each result so that the compiler cannot drop the decoding as unused.
std::atomic<uint32_t> g_keep{0};

// Needs at least one frame, because the first one also sets up the decoder and is then decoded
// again in the loop. Opening the decoder is timed here, as its construction is in OurDecode.
double PlainAac(const std::vector<Bytes>& frames) {
    auto t0 = Clock::now();
    NeAACDecHandle h = NeAACDecOpen();
    unsigned long rate = 0;
    unsigned char ch = 0;
    NeAACDecInit(h, const_cast<unsigned char*>(frames[0].data()), frames[0].size(), &rate, &ch);
    for (const Bytes& f : frames) {
        NeAACDecFrameInfo info{};
        void* s = NeAACDecDecode(h, &info, const_cast<unsigned char*>(f.data()), f.size());
        // info.samples counts all channels together: a stereo frame of 1024 samples a channel
        // reports 2048, which is 4096 bytes of 16-bit sound. Frames that give an error or no
        // output are passed over.
        if (info.error == 0 && s != nullptr && info.samples * 2 <= g_sink.size()) {
            std::memcpy(g_sink.data(), s, info.samples * 2);
            g_keep += g_sink[0];
        }
    }
    NeAACDecClose(h);
    return Seconds(t0, Clock::now());
}

double OurDecode(const std::vector<Bytes>& frames, uint32_t code, uint32_t rate) {
    auto t0 = Clock::now();
    AudioDecoder d;
    for (const Bytes& f : frames) {
        // The code and rate go in by pointer, so each frame gets fresh copies and nothing written
        // through them can reach the next call.
        uint32_t c = code, r = rate;
        g_keep += static_cast<uint32_t>(d.DecodeAudio(f.data(), static_cast<uint32_t>(f.size()), g_sink.data(), &c, &r));
    }
    return Seconds(t0, Clock::now());
}

// All zero until main fills them from AudioDecoder's sample functions, which must happen before
// the first PlainTable call.
int16_t g_alaw[256], g_mulaw[256];

double PlainTable(const std::vector<Bytes>& frames, const int16_t* table) {
    auto t0 = Clock::now();
    int16_t* out = reinterpret_cast<int16_t*>(g_sink.data());
    for (const Bytes& f : frames) {
        for (size_t i = 0; i < f.size(); ++i) out[i] = table[f[i]];
        g_keep += static_cast<uint32_t>(out[0]);
    }
    return Seconds(t0, Clock::now());
}


// ---- c: live 1080p with sound ----------------------------------------------------------------

struct Live {
    Bytes recording;
    // The same frames that are muxed into the recording, kept apart so that PlainAudio can time
    // their decoding alone.
    std::vector<Bytes> audio;
    uint32_t code = 14, rate = 8000;
    int pictures = 0;
};

bool MakeLive(Live* l, const std::vector<Bytes>& video, const std::vector<Bytes>& audio, uint8_t code,
              uint32_t rate, uint8_t channels) {
    orvfix::RecordingOptions o;
    o.codec = 2;
    o.width = 1920;
    o.height = 1080;
    o.fps = 25;
    o.audio = audio;
    o.audioCodec = code;
    o.sampleRate = rate;
    o.channels = channels;
    l->recording = orvfix::MakeQmavFile(video, o);
    l->audio = audio;
    l->code = code;
    l->rate = rate;
    l->pictures = static_cast<int>(video.size());
    return !l->recording.empty();
}

// Seconds from the first input byte until every picture is decoded; sound on or off.
double PlayLive(const Live& l, HWND window, bool sound) {
    const int32_t port = 1;
    if (ORVANE_OpenStream(port, nullptr, 0, 64 * 1024 * 1024) != 1) return 0;
    if (sound) ORVANE_PlaySound(port);
    if (ORVANE_Play(port, window) != 1) return 0;
    CPlayer* player = g_portManager.m_pPlayer[port].load();
    auto t0 = Clock::now();
    size_t at = 0;
    while (at < l.recording.size()) {
        size_t n = std::min<size_t>(65536, l.recording.size() - at);
        // A refused piece is offered again after a short sleep, and the position moves only on
        // success, so no bytes are skipped. Time spent waiting for room therefore counts in the
        // result.
        if (ORVANE_InputData(port, l.recording.data() + at, static_cast<uint32_t>(n)) == 1)
            at += n;
        else
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // The limit starts once all input is accepted. If playback stalls, the function returns the
    // long time instead of waiting forever.
    auto end = Clock::now() + std::chrono::seconds(120);
    // The wait ends one picture short of the total, at 249 for a stream of 250.
    while (player->GetPlayedFrames() < static_cast<uint32_t>(l.pictures) - 1 && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Taken before the port is stopped and closed, so teardown is not part of the figure.
    double t = Seconds(t0, Clock::now());
    ORVANE_Stop(port);
    ORVANE_CloseStream(port);
    return t;
}

double PlainAudio(const Live& l) {
    // Every code other than 16 goes to the A-law table, which is enough for the two streams main
    // builds, with codes 14 and 16.
    if (l.code == 16) return PlainAac(l.audio);
    return PlainTable(l.audio, g_alaw);
}

// ---- d: port 100 latency ----------------------------------------------------------------------

std::mutex g_latLock;
// Send times by sequence number, shared by main's feeding loop and OnWrite under g_latLock. An
// entry is erased at its first match, so a chunk is measured once.
std::map<uint16_t, Clock::time_point> g_sent;
std::vector<double> g_latency;

// Recognises a chunk by the sequence number in its first two bytes, so the chunk has to sit
// unchanged at the start of the block. The time is read before the lock is taken, which keeps
// waiting for the lock out of the latency. Blocks with an unknown number are ignored.
void OnWrite(const OrvWaveEvent*, const uint8_t* data, void*) {
    if (data == nullptr) return;
    uint16_t seq;
    std::memcpy(&seq, data, 2);
    auto now = Clock::now();
    std::lock_guard<std::mutex> guard(g_latLock);
    auto it = g_sent.find(seq);
    if (it != g_sent.end()) {
        g_latency.push_back(Seconds(it->second, now) * 1000.0);
        g_sent.erase(it);
    }
}

// ---- e: paced file ----------------------------------------------------------------------------

std::vector<Clock::time_point> g_stamps;
std::atomic<bool> g_stampOn{false};

void Stamp(int32_t, const uint8_t*, uint32_t, const DecodeFrameInfo* info, uint32_t) {
    // Sound also may reach the callback, so only YV12 pictures are stamped; otherwise the
    // intervals would not be picture intervals.
    if (info != nullptr && info->type == ORVANE_FRAME_TYPE_YV12 && g_stampOn.load()) g_stamps.push_back(Clock::now());
}

double PacedP99(const std::string& file, bool sound, int pictures) {
    const int32_t port = 3;
    g_stamps.clear();
    g_stamps.reserve(1024);
    ORVANE_OpenFile(port, file.c_str());
    ORVANE_SetDecCallBack(port, &Stamp);
    ORVANE_SetDecCBStream(port, 1); // pictures to the callback, sound to the device
    if (sound) ORVANE_PlaySound(port);
    // Switched on before Play so that the first picture is stamped too.
    g_stampOn = true;
    ORVANE_Play(port, nullptr);
    auto end = Clock::now() + std::chrono::seconds(60);
    while (static_cast<int>(g_stamps.size()) < pictures && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    g_stampOn = false;
    ORVANE_Stop(port);
    ORVANE_CloseFile(port);
    std::vector<double> deviation;
    // n stamps give n - 1 intervals. Early and late pictures weigh the same: intervals of 38.5 ms
    // and 41.5 ms both count as 1.5 ms.
    for (size_t i = 1; i < g_stamps.size(); ++i)
        deviation.push_back(std::fabs(Seconds(g_stamps[i - 1], g_stamps[i]) * 1000.0 - 40.0));
    return Percentile(deviation, 0.99);
}

} // namespace

int main(int argc, char** argv) {
    int passes = 5;
    // A trailing --passes without a value is ignored, and a value that is not a number becomes 0
    // and is raised to one pass.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--passes") passes = std::max(1, std::atoi(argv[++i]));
    for (int c = 0; c < 256; ++c) {
        g_alaw[c] = AudioDecoder::ALawSample(static_cast<uint8_t>(c));
        g_mulaw[c] = AudioDecoder::MuLawSample(static_cast<uint8_t>(c));
    }
    const std::vector<Bytes> aac48 = orvfix::SplitAdts(Load("aac_48000_stereo.aac"));
    const std::vector<Bytes> aac16 = orvfix::SplitAdts(Load("aac_16000_mono.aac"));
    const Bytes alaw = Load("alaw_8000_mono.alaw");
    const Bytes h264 = Load("h264_1920x1080_25_long.h264");
    if (aac48.empty() || aac16.empty() || alaw.empty() || h264.empty()) {
        std::fprintf(stderr, "audio_bench: media missing (ffmpeg?)\n");
        return 1;
    }

    // a. AAC.
    for (auto [name, frames, rate] : {std::tuple<const char*, const std::vector<Bytes>*, uint32_t>{"48 kHz stereo", &aac48, 48000},
                                      {"16 kHz mono", &aac16, 16000}}) {
        std::vector<Bytes> many = Repeat(*frames, 3000);
        std::vector<double> ratios;
        for (int p = 0; p < passes; ++p) {
            double plain = PlainAac(many);
            double ours = OurDecode(many, 16, rate);
            // Time of the plain loop over ours is the throughput ratio: 1.00 s against 1.04 s
            // gives about 0.96. Each ratio comes from two neighbouring runs, so a change in
            // machine load between passes largely cancels out.
            ratios.push_back(plain / ours);
        }
        std::printf("a. AAC %s, %zu frames: AudioDecoder throughput %.3fx a plain NeAACDecDecode loop (goal >= 0.95)\n",
                    name, many.size(), Median(ratios));
    }

    // b. G.711.
    {
        std::vector<Bytes> frames = Repeat(orvfix::ChunkBytes(alaw, 4000), 3000);
        // The last chunk of the file can be shorter than 4000 bytes. It and its repeats are
        // removed so that each call handles the same size, and the second Repeat fills the list up
        // to 3000 again.
        frames.erase(std::remove_if(frames.begin(), frames.end(), [](const Bytes& f) { return f.size() != 4000; }),
                     frames.end());
        frames = Repeat(frames, 3000);
        for (auto [name, code, table] : {std::tuple<const char*, uint32_t, const int16_t*>{"A-law", 14, g_alaw},
                                         {"mu-law", 22, g_mulaw}}) {
            std::vector<double> ratios;
            for (int p = 0; p < passes; ++p) {
                double plain = PlainTable(frames, table);
                double ours = OurDecode(frames, code, 8000);
                ratios.push_back(plain / ours);
            }
            std::printf("b. %s, %zu frames of 4000 bytes: AudioDecoder throughput %.3fx a plain table loop "
                        "(goal >= 0.90)\n",
                        name, frames.size(), Median(ratios));
        }
    }

    // c. Live 1080p with sound into a window, blocks completed at once.
    OrvPlatform_SetSoundBackend(ORV_SOUND_TEST);
    OrvWaveTest_Reset();
    OrvWaveTest_KeepData(FALSE);
    {
        std::vector<Bytes> video = orvfix::VideoFrames(h264, 2);
        const double seconds = video.size() / 25.0;
        HWND window = OrvPlatform_CreateWindow(0, 0, 960, 540, TRUE);
        Live withAlaw, withAac;
        // The sound is made as long as the pictures. 250 pictures last 10 s, which takes 250 A-law
        // chunks of 320 bytes (40 ms each at 8 kHz) and, below, 468 AAC frames of 1024 samples,
        // 468.75 rounded down.
        MakeLive(&withAlaw, video, Repeat(orvfix::ChunkBytes(alaw, 320), static_cast<size_t>(seconds * 25)), 14, 8000, 1);
        MakeLive(&withAac, video, Repeat(aac48, static_cast<size_t>(seconds * 48000 / 1024)), 16, 48000, 2);
        for (auto [name, live] : {std::pair<const char*, const Live*>{"A-law", &withAlaw}, {"48 kHz stereo AAC", &withAac}}) {
            std::vector<double> ratios, on, off, audio;
            for (int p = 0; p < passes; ++p) {
                double tOff = PlayLive(*live, window, false);
                double tOn = PlayLive(*live, window, true);
                double tAudio = PlainAudio(*live);
                // The plain decoding time is added to the silent run, so the ratio shows what
                // sound costs beyond decoding it. With 2.00 s off, 0.05 s of audio and 2.10 s on,
                // it is 2.10 / 2.05, about 1.024.
                ratios.push_back(tOn / (tOff + tAudio));
                on.push_back(tOn);
                off.push_back(tOff);
                audio.push_back(tAudio);
            }
            std::printf("c. live 1080p H.264 with %s (%zu audio frames) into 960x540: sound on %.3f s, off %.3f s, "
                        "plain audio decode %.4f s (%.1f us a frame): ratio %.3f (goal <= 1.03)\n",
                        name, live->audio.size(), Median(on), Median(off), Median(audio),
                        Median(audio) * 1e6 / live->audio.size(), Median(ratios));
        }
        OrvPlatform_DestroyWindow(window);
    }

    // d. Port 100, real-time PCM chunks: input to write.
    {
        OrvWaveTest_Reset();
        OrvWaveTest_KeepData(FALSE);
        // Set before playback starts so that the first block is seen, and removed only after the
        // port is closed.
        OrvWaveTest_SetWriteHook(&OnWrite, nullptr);
        const int32_t port = 100;
        ORVANE_OpenStream(port, nullptr, 0, 1024 * 1024);
        ORVANE_PlaySound(port);
        ORVANE_Play(port, nullptr);
        // 640 bytes in 40 ms is 16000 bytes a second, the rate of 16-bit mono at 8 kHz.
        Bytes chunk(640, 0);
        auto next = Clock::now();
        const int chunks = 250;
        for (int i = 0; i < chunks; ++i) {
            // Numbers start at 1, so a block that begins with zero samples reads as 0 and matches
            // no chunk.
            const uint16_t seq = static_cast<uint16_t>(i + 1);
            std::memcpy(chunk.data(), &seq, 2);
            {
                std::lock_guard<std::mutex> guard(g_latLock);
                // The time is stored before the input call because the block may be written before
                // that call returns, and OnWrite would then find no entry. The lock is released
                // first, since OnWrite takes the same mutex and may run during the call.
                g_sent[seq] = Clock::now();
            }
            ORVANE_InputData(port, chunk.data(), static_cast<uint32_t>(chunk.size()));
            // The schedule advances from its own last value, not from the current time, so a late
            // chunk shortens the next sleep and delays do not add up.
            next += std::chrono::milliseconds(40);
            std::this_thread::sleep_until(next);
        }
        // Leaves time for the last chunks to be written. A chunk still missing afterwards shows up
        // as a written count below 250.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ORVANE_Stop(port);
        ORVANE_CloseStream(port);
        OrvWaveTest_SetWriteHook(nullptr, nullptr);
        std::lock_guard<std::mutex> guard(g_latLock);
        std::printf("d. port 100, %d chunks of 40 ms in real time: %zu written, InputData to waveOutWrite median "
                    "%.2f ms, 99th percentile %.2f ms (goal <= 25)\n",
                    chunks, g_latency.size(), Median(g_latency), Percentile(g_latency, 0.99));
    }

    // e. Paced 25 fps file with A-law on the null device.
    OrvWaveTest_Reset();
    OrvPlatform_SetSoundBackend(ORV_SOUND_NULL);
    {
        char pattern[] = "/tmp/orvane_audio_bench_XXXXXX";
        std::string dir = mkdtemp(pattern);
        const std::string file = dir + "/paced.rec";
        std::vector<Bytes> video = orvfix::VideoFrames(h264, 2);
        orvfix::RecordingOptions o;
        o.codec = 2;
        o.width = 1920;
        o.height = 1080;
        o.fps = 25;
        // One 320-byte chunk for each picture, 40 ms of sound beside 40 ms of video. Sample rate
        // and channels stay at the defaults of RecordingOptions.
        o.audio = Repeat(orvfix::ChunkBytes(alaw, 320), video.size());
        o.audioCodec = 14;
        orvfix::SaveFile(file, orvfix::MakeStartCodeFile(video, o));
        const int pictures = static_cast<int>(video.size());
        // Each variant plays once, in real time; the --passes value does not apply here or in
        // section d.
        double off = PacedP99(file, false, pictures);
        double on = PacedP99(file, true, pictures);
        std::printf("e. paced 25 fps 1080p file with A-law, null device: 99th percentile deviation from 40 ms "
                    "%.2f ms with sound, %.2f ms without (goal: within 1 ms)\n",
                    on, off);
        // The file goes first, because a directory can only be removed when it is empty.
        std::remove(file.c_str());
        std::remove(dir.c_str());
    }
    OrvPlatform_SetSoundBackend(ORV_SOUND_AUTO);
    // Reading the sum here makes the decoded results count as used. Missing a goal does not change
    // the exit code; the goals are only printed.
    return g_keep.load() == 0xFFFFFFFFu ? 1 : 0;
}
