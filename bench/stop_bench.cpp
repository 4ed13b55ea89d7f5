// How long ORVANE_Stop takes on ports that play with sound: one playing port (AAC, and A-law) on
// the null sound device, which plays blocks at the card's pace so that blocks are queued when the
// Stop comes; the same port with its sound going to the decode callback only; four such ports
// stopped one after another; a Stop while another thread waits in ORVANE_CatchPic on the port
// (a stream that has shown no picture yet: with one shown, the snapshot takes it at once).
// Goal: a Stop of a playing port, with or without sound, under 50 ms when nothing is queued.
//
// Usage: stop_bench [--rounds N (default 5)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "OrvaneModule.h"
#include "fixture_writers.h"
#include "orvane_platform.h"

using Clock = std::chrono::steady_clock;
using orvfix::Bytes;

namespace {

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

double Max(const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
}

void DecodeToNowhere(int32_t, const uint8_t*, uint32_t, const DecodeFrameInfo*, uint32_t) {}

// A 352x288 H.264 recording of the given sound (codec code 16 AAC, 14 A-law).
std::string MakeFile(const std::string& dir, const char* name, const std::vector<Bytes>& audio, uint8_t codec,
                     uint32_t rate, uint8_t channels) {
    std::vector<Bytes> video = orvfix::VideoFrames(orvfix::LoadFile(orvfix::MediaPath("h264_352x288_25.h264")), 2);
    // Several copies of the clip, so that a port still plays when it is stopped.
    std::vector<Bytes> frames;
    for (int i = 0; i < 8; ++i)
        frames.insert(frames.end(), video.begin(), video.end());
    orvfix::RecordingOptions o;
    o.audioCodec = codec;
    o.sampleRate = rate;
    o.channels = channels;
    while (o.audio.size() < frames.size() * 2)
        o.audio.insert(o.audio.end(), audio.begin(), audio.end());
    const std::string path = dir + "/" + name;
    orvfix::SaveFile(path, orvfix::MakeStartCodeFile(frames, o));
    return path;
}

// Opens and plays the file on the port with its sound on (to the device, or with decodeCallback
// to the decode callback only), for about 0.6 s.
bool Start(int32_t port, const std::string& file, HWND window, bool decodeCallback) {
    if (ORVANE_OpenFile(port, file.c_str()) != 1) return false;
    if (decodeCallback) {
        ORVANE_SetDecCallBack(port, &DecodeToNowhere);
        ORVANE_SetDecCBStream(port, 2); // the sound goes to the callback, not to the device
    }
    if (ORVANE_PlaySoundShare(port) != 1) return false;
    return ORVANE_Play(port, window) == 1;
}

double TimedStop(int32_t port) {
    const auto t0 = Clock::now();
    ORVANE_Stop(port);
    const double ms = Ms(Clock::now() - t0);
    ORVANE_StopSoundShare(port);
    ORVANE_CloseFile(port);
    return ms;
}

} // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (orvfix::MediaPath("h264_352x288_25.h264").empty()) {
        std::printf("no ffmpeg media\n");
        return 0;
    }
    char pattern[] = "/tmp/orvane_stop_bench_XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string aac = MakeFile(dir, "aac.rec", orvfix::SplitAdts(orvfix::LoadFile(orvfix::MediaPath("aac_8000_mono.aac"))),
                                     16, 8000, 1);
    const std::string alaw =
        MakeFile(dir, "alaw.rec", orvfix::ChunkBytes(orvfix::LoadFile(orvfix::MediaPath("alaw_8000_mono.alaw")), 320),
                 14, 8000, 1);
    OrvPlatform_SetSoundBackend(ORV_SOUND_NULL);
    HWND window = OrvPlatform_CreateWindow(0, 0, 352, 288, TRUE);

    struct Case {
        const char* name;
        const std::string* file;
        bool decodeCallback;
    } cases[] = {{"AAC to the device", &aac, false},
                 {"A-law to the device", &alaw, false},
                 {"AAC to the decode callback only", &aac, true}};
    for (const Case& c : cases) {
        std::vector<double> one;
        for (int r = 0; r < rounds; ++r) {
            if (!Start(5, *c.file, window, c.decodeCallback)) continue;
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            one.push_back(TimedStop(5));
        }
        std::printf("a. one playing port, %s: Stop median %.1f ms, max %.1f ms (goal < 50 ms)\n", c.name,
                    Median(one), Max(one));
    }

    std::vector<double> each, totals;
    for (int r = 0; r < rounds; ++r) {
        for (int32_t port = 10; port < 14; ++port)
            Start(port, aac, window, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        const auto t0 = Clock::now();
        for (int32_t port = 10; port < 14; ++port)
            each.push_back(TimedStop(port));
        totals.push_back(Ms(Clock::now() - t0));
    }
    std::printf("b. four ports with AAC stopped one after another: %.1f ms in all (median), each median %.1f ms, "
                "max %.1f ms\n",
                Median(totals), Median(each), Max(each));

    // c. A snapshot waits for a picture that does not come (a stream port fed nothing); the port is
    // stopped 200 ms into the wait.
    std::vector<double> stops, snapshots;
    for (int r = 0; r < rounds; ++r) {
        const int32_t port = 20;
        ORVANE_OpenStream(port, nullptr, 0, 1 << 20);
        ORVANE_PlaySoundShare(port);
        ORVANE_Play(port, window);
        const std::string shot = dir + "/shot.bmp";
        const auto t0 = Clock::now();
        auto snapshot = std::async(std::launch::async, [&] {
            ORVANE_CatchPic(port, shot.c_str(), 0);
            return Clock::now();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto s0 = Clock::now();
        ORVANE_Stop(port);
        stops.push_back(Ms(Clock::now() - s0));
        snapshots.push_back(Ms(snapshot.get() - t0));
        ORVANE_StopSoundShare(port);
        ORVANE_CloseStream(port);
    }
    std::printf("c. Stop 200 ms into a snapshot wait (stream, no picture yet): Stop median %.1f ms, max %.1f ms; the "
                "snapshot returned after %.0f ms (median)\n",
                Median(stops), Max(stops), Median(snapshots));

    OrvPlatform_DestroyWindow(window);
    OrvPlatform_SetSoundBackend(ORV_SOUND_AUTO);
    std::filesystem::remove_all(dir);
    return 0;
}
