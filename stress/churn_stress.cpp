// Many client threads churning ports of one process: each takes a port, opens a recording (valid,
// truncated or random bytes) or a stream fed from another thread (real bytes in random chunks,
// now and then with a flipped byte, video and audio inputs apart), plays it into a window or with
// a decode callback only, stops it (from the client thread; callbacks try to stop it from inside
// too), closes it and frees the port. Meant to run under AddressSanitizer and LeakSanitizer.
//
//   churn_stress [--threads N] [--seconds S]   defaults 16 and 300
// Prints the resident size over the run, the number of stops and the longest one. Exit 1 when a
// port is still taken at the end or a stop hung (> 5 s).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "OrvaneModule.h"
#include "StressUtil.h"
#include "api/PortManager.h"
#include "orvane_platform.h"

using namespace stress;

namespace {

std::atomic<long> g_stops{0}, g_slowStops{0}, g_callbackStops{0}, g_pictures{0};
std::atomic<double> g_maxStopMs{0};

void NoteStop(double ms) {
    g_stops++;
    if (ms > 1000) g_slowStops++;
    double seen = g_maxStopMs.load();
    while (ms > seen && !g_maxStopMs.compare_exchange_weak(seen, ms)) {
    }
}

// A stop asked for from the play thread is refused at once; from the file-end thread it stops.
void DecodeCb(int32_t port, const uint8_t*, uint32_t, const DecodeFrameInfo*, uint32_t frames) {
    g_pictures++;
    if (frames % 97 == 13 && ORVANE_Stop(port) == 0) g_callbackStops++;
}
void FileEndCb(int32_t port, void*) {
    const auto t0 = Clock::now();
    ORVANE_Stop(port);
    NoteStop(Ms(Clock::now() - t0));
}

struct Sources {
    std::string valid, truncated, random;
    Bytes stream;
};

void Worker(int index, const Sources& src, Clock::time_point end) {
    std::mt19937 rng(977 * index + 5);
    HWND window = OrvPlatform_CreateWindow(0, 0, 352, 288, TRUE);
    while (Clock::now() < end) {
        uint32_t port = 0;
        if (ORVANE_GetPort(&port) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        const int32_t p = static_cast<int32_t>(port);
        const int kind = static_cast<int>(rng() % 4); // 0 valid, 1 truncated, 2 random, 3 stream
        const bool stream = kind == 3;
        bool opened = false;
        if (stream)
            opened = ORVANE_OpenStream(p, nullptr, 0, 1 << 20) == 1;
        else
            opened = ORVANE_OpenFile(p, (kind == 0   ? src.valid
                                         : kind == 1 ? src.truncated
                                                     : src.random)
                                            .c_str()) == 1;
        if (opened) {
            const bool decodeOnly = rng() % 2 == 0;
            if (decodeOnly || rng() % 3 == 0) {
                ORVANE_SetDecCallBack(p, &DecodeCb);
                ORVANE_SetDecCBStream(p, decodeOnly ? 3 : 1);
            }
            if (rng() % 3 == 0) ORVANE_SetFileEndCallBack(p, &FileEndCb, nullptr);
            ORVANE_Play(p, decodeOnly ? nullptr : window);
            std::atomic<bool> feeding{stream};
            std::thread feeder;
            if (stream) {
                feeder = std::thread([&, seed = rng()] {
                    std::mt19937 r(seed);
                    Bytes chunk;
                    size_t at = 0;
                    while (feeding.load()) {
                        const size_t n = std::min<size_t>(src.stream.size() - at, 1 + r() % 9000);
                        chunk.assign(src.stream.begin() + at, src.stream.begin() + at + n);
                        if (r() % 16 == 0) chunk[r() % n] ^= 0xFF;
                        const int how = static_cast<int>(r() % 3);
                        const int32_t ok = how == 0   ? ORVANE_InputVideoData(p, chunk.data(), n)
                                           : how == 1 ? ORVANE_InputAudioData(p, chunk.data(), n)
                                                      : ORVANE_InputData(p, chunk.data(), n);
                        if (ok == 1)
                            at = (at + n) % src.stream.size();
                        else
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                });
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 300));
            const auto t0 = Clock::now();
            ORVANE_Stop(p);
            NoteStop(Ms(Clock::now() - t0));
            // Sometimes the source goes while the feeder still feeds.
            if (rng() % 2 == 0) {
                stream ? ORVANE_CloseStream(p) : ORVANE_CloseFile(p);
                feeding = false;
            } else {
                feeding = false;
                if (feeder.joinable()) feeder.join();
                stream ? ORVANE_CloseStream(p) : ORVANE_CloseFile(p);
            }
            if (feeder.joinable()) feeder.join();
            ORVANE_SetDecCallBack(p, nullptr);
            ORVANE_SetFileEndCallBack(p, nullptr, nullptr);
        }
        ORVANE_FreePort(p);
    }
    OrvPlatform_DestroyWindow(window);
}

} // namespace

int main(int argc, char** argv) {
    const long threads = Arg(argc, argv, "--threads", 16);
    const long seconds = Arg(argc, argv, "--seconds", 300);
    Sources src;
    src.stream = Recording();
    if (src.stream.size() < 65536) {
        std::printf("churn_stress: no media (ffmpeg missing)\n");
        return 0;
    }
    char pattern[] = "/tmp/orvane_churn_XXXXXX";
    const std::string dir = mkdtemp(pattern);
    src.valid = dir + "/valid.h264";
    src.truncated = dir + "/truncated.h264";
    src.random = dir + "/random.h264";
    Bytes random(200000);
    std::mt19937 rng(42);
    for (uint8_t& b : random)
        b = static_cast<uint8_t>(rng());
    orvfix::SaveFile(src.valid, src.stream);
    orvfix::SaveFile(src.truncated, Bytes(src.stream.begin(), src.stream.begin() + src.stream.size() / 2));
    orvfix::SaveFile(src.random, random);

    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    std::vector<std::thread> workers;
    for (long i = 0; i < threads; ++i)
        workers.emplace_back(Worker, static_cast<int>(i), std::cref(src), end);
    std::printf("churn_stress: %ld threads, %ld s; resident MB at start %.1f\n", threads, seconds,
                ResidentMb());
    const long step = std::max<long>(1, seconds / 10);
    for (long t = step; t <= seconds; t += step) {
        std::this_thread::sleep_until(start + std::chrono::seconds(t));
        std::printf("  %5ld s: resident %.1f MB, %ld stops, %ld pictures\n", t, ResidentMb(), g_stops.load(),
                    g_pictures.load());
        std::fflush(stdout);
    }
    for (std::thread& w : workers)
        w.join();
    int taken = 0;
    for (int32_t p = 0; p < ORVANE_MAX_PORT; ++p)
        taken += g_bPortInUse[p] != 0;
    std::printf("churn_stress: %ld stops (%ld over 1 s, longest %.1f ms), %ld refused inside callbacks, "
                "%d ports still taken, resident %.1f MB\n",
                g_stops.load(), g_slowStops.load(), g_maxStopMs.load(), g_callbackStops.load(), taken,
                ResidentMb());
    for (const std::string& f : {src.valid, src.truncated, src.random})
        std::remove(f.c_str());
    rmdir(dir.c_str());
    const bool ok = taken == 0 && g_maxStopMs.load() <= 5000;
    std::printf("churn_stress: %s\n", ok ? "clean" : "FAILED");
    return ok ? 0 : 1;
}
