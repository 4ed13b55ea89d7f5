// Many client threads churning ports of one process: each takes a port, opens a recording (valid,
// truncated, random bytes, or one with sound) or a stream fed from another thread (real bytes in
// random chunks, now and then with a flipped byte, video and audio inputs apart), plays it into a
// window or with a decode callback only, stops it (from the client thread; callbacks try to stop
// it from inside too), closes it and frees the port. While a port plays, a second thread of its
// client calls every group of exports on it: controls (pause, speeds, steps, playing rate), seeks
// (position, frame, time), snapshots, recordings, display type 2 with a display callback and
// refreshes, sound, colours and queries. Foreign threads meanwhile stop, close, free, pause and
// play ports that other threads use. Meant to run under AddressSanitizer and ThreadSanitizer.
//
//   churn_stress [--threads N] [--seconds S] [--foreign F]   defaults 16, 300 and 4
// Prints the resident size, the address space and the threads over the run, the number of stops
// and the longest one. Exit 1 when a port is still taken at the end or a stop hung (> 5 s).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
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

std::atomic<long> g_stops{0}, g_slowStops{0}, g_callbackStops{0}, g_pictures{0}, g_calls{0}, g_foreign{0};
std::atomic<long> g_snapshots{0}, g_records{0}, g_displays{0};
std::atomic<double> g_maxStopMs{0};

void NoteStop(double ms) {
    g_stops++;
    if (ms > 1000) g_slowStops++;
    double seen = g_maxStopMs.load();
    while (ms > seen && !g_maxStopMs.compare_exchange_weak(seen, ms)) {
    }
}

// A stop asked for from the play thread is refused at once; from the file-end thread it stops.
// Controls from the play thread (a client pausing in its callback) must not hold a stop.
void DecodeCb(int32_t port, const uint8_t*, uint32_t, const DecodeFrameInfo*, uint32_t frames) {
    g_pictures++;
    if (frames % 97 == 13 && ORVANE_Stop(port) == 0) g_callbackStops++;
    if (frames % 31 == 7) {
        ORVANE_Pause(port, 0);
        ORVANE_Pause(port, 1);
        ORVANE_Pause(port, 0);
    }
}
void FileEndCb(int32_t port, void*) {
    const auto t0 = Clock::now();
    ORVANE_Stop(port);
    NoteStop(Ms(Clock::now() - t0));
}
void DisplayCb(int32_t, const uint8_t*, int32_t, int32_t, int32_t, uint32_t, uint32_t, void*) {
    g_displays++;
}
void DrawCb(int32_t port, ORVANE_HDC, void*) {
    if (g_pictures.load() % 53 == 0) ORVANE_NextFrame(port);
}

struct Sources {
    std::string valid, truncated, random, sound;
    Bytes stream, soundStream;
};

// One call of some export group on the port, chosen by the round.
void CallSomeExport(int32_t port, std::mt19937& r, const std::string& dir, HWND window) {
    g_calls++;
    switch (r() % 9) {
    case 0: // controls
        switch (r() % 7) {
        case 0:
            ORVANE_Pause(port, r() % 2);
            break;
        case 1:
            ORVANE_Fast(port);
            break;
        case 2:
            ORVANE_Slow(port);
            break;
        case 3:
            ORVANE_NextFrame(port);
            break;
        case 4:
            ORVANE_PrevFrame(port);
            break;
        case 5:
            ORVANE_SetPlayFPS(port, r() % 4 * 20);
            break;
        default:
            ORVANE_Back(port);
            break;
        }
        break;
    case 1: // seeks
        switch (r() % 3) {
        case 0:
            ORVANE_SetPlayPos(port, static_cast<float>(r() % 110) / 100.0f);
            break;
        case 1:
            ORVANE_SetCurrentFrameNum(port, r() % 120);
            break;
        default:
            ORVANE_SetPlayedTimeEx(port, r() % 6000);
            break;
        }
        break;
    case 2: { // snapshots
        if (r() % 4 != 0) break; // a snapshot may wait for a picture: not every round
        const std::string path = dir + (r() % 2 ? "/snap.bmp" : "/snap.jpg");
        if (ORVANE_CatchPic(port, path.c_str(), r() % 2) == 1) g_snapshots++;
        break;
    }
    case 3: { // recording
        static const uint32_t kTypes[] = {0, 2, 4};
        const uint32_t type = kTypes[r() % 3];
        const std::string path = dir + (type == 0 ? "/rec.h264" : type == 2 ? "/rec.avi" : "/rec.mp4");
        if (r() % 2 == 0) {
            if (ORVANE_StartDataRecord(port, path.c_str(), type) == 1) g_records++;
        } else {
            ORVANE_StopDataRecord(port);
        }
        break;
    }
    case 4: // display type 2 with the display callback and refreshes
        switch (r() % 5) {
        case 0:
            ORVANE_SetDisplayType(port, 1 + r() % 2);
            break;
        case 1:
            ORVANE_SetDisplayCallBack(port, r() % 3 ? &DisplayCb : nullptr, nullptr);
            break;
        case 2:
            ORVANE_RefreshPlay(port);
            break;
        case 3:
            ORVANE_RefreshPlayEx(port, r() % 16);
            break;
        default: {
            const ORVANE_RECT rect{0, 0, 176, 144};
            ORVANE_SetDisplayRegion(port, 1 + r() % 2, &rect, r() % 2 ? window : nullptr, 1);
            break;
        }
        }
        break;
    case 5: // sound
        switch (r() % 5) {
        case 0:
            ORVANE_PlaySound(port);
            break;
        case 1:
            ORVANE_StopSound();
            break;
        case 2:
            ORVANE_PlaySoundShare(port);
            break;
        case 3:
            ORVANE_StopSoundShare(port);
            break;
        default:
            ORVANE_SetVolume(port, static_cast<uint16_t>(r()));
            break;
        }
        break;
    case 6: { // colours and the decode-callback stream
        ORVANE_SetColor(port, r() % 16, r() % 129, r() % 129, r() % 129, r() % 129);
        uint32_t b, c, s, h;
        ORVANE_GetColor(port, r() % 16, &b, &c, &s, &h);
        ORVANE_SetDecCBStream(port, 1 + r() % 3);
        break;
    }
    default: { // queries
        uint32_t w = 0, h = 0;
        ORVANE_GetPictureSize(port, &w, &h);
        ORVANE_GetPlayedTime(port);
        ORVANE_GetPlayedTimeEx(port);
        ORVANE_GetPlayPos(port);
        ORVANE_GetCurrentFrameNum(port);
        ORVANE_GetPlayFPS(port);
        uint8_t info[64];
        uint32_t got = 0;
        ORVANE_QueryInfo(port, 1, info, sizeof(info), &got);
        break;
    }
    }
}

void RemoveFiles(const std::string& dir) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        std::filesystem::remove(entry.path(), ec);
}

void Worker(int index, const Sources& src, const std::string& root, Clock::time_point end) {
    std::mt19937 rng(977 * index + 5);
    HWND window = OrvPlatform_CreateWindow(0, 0, 352, 288, TRUE);
    HWND region = OrvPlatform_CreateWindow(0, 0, 176, 144, TRUE);
    const std::string dir = root + "/w" + std::to_string(index);
    std::filesystem::create_directories(dir);
    while (Clock::now() < end) {
        uint32_t port = 0;
        if (ORVANE_GetPort(&port) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        const int32_t p = static_cast<int32_t>(port);
        // 0 valid, 1 truncated, 2 random, 3 with sound, 4 stream, 5 stream with sound
        const int kind = static_cast<int>(rng() % 6);
        const bool stream = kind >= 4;
        const Bytes& bytes = kind == 5 ? src.soundStream : src.stream;
        bool opened = false;
        if (stream)
            opened = ORVANE_OpenStream(p, nullptr, 0, 1 << 20) == 1;
        else
            opened = ORVANE_OpenFile(p, (kind == 0   ? src.valid
                                         : kind == 1 ? src.truncated
                                         : kind == 2 ? src.random
                                                     : src.sound)
                                            .c_str()) == 1;
        if (opened) {
            const bool decodeOnly = rng() % 3 == 0;
            if (decodeOnly || rng() % 3 == 0) {
                ORVANE_SetDecCallBack(p, &DecodeCb);
                ORVANE_SetDecCBStream(p, decodeOnly ? 3 : 1);
            }
            if (rng() % 3 == 0) ORVANE_SetFileEndCallBack(p, &FileEndCb, nullptr);
            if (rng() % 3 == 0) ORVANE_RigisterDrawFun(p, &DrawCb, nullptr);
            if (rng() % 2 == 0) ORVANE_PlaySound(p);
            ORVANE_Play(p, decodeOnly ? nullptr : window);
            std::atomic<bool> feeding{stream};
            std::thread feeder;
            if (stream) {
                feeder = std::thread([&, seed = rng()] {
                    std::mt19937 r(seed);
                    Bytes chunk;
                    size_t at = 0;
                    while (feeding.load()) {
                        const size_t n = std::min<size_t>(bytes.size() - at, 1 + r() % 9000);
                        chunk.assign(bytes.begin() + at, bytes.begin() + at + n);
                        if (r() % 16 == 0) chunk[r() % n] ^= 0xFF;
                        const int how = static_cast<int>(r() % 3);
                        const int32_t ok = how == 0   ? ORVANE_InputVideoData(p, chunk.data(), n)
                                           : how == 1 ? ORVANE_InputAudioData(p, chunk.data(), n)
                                                      : ORVANE_InputData(p, chunk.data(), n);
                        if (ok == 1)
                            at = (at + n) % bytes.size();
                        else
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                });
            }
            // The client's second thread calls the other export groups on the port meanwhile.
            std::atomic<bool> calling{true};
            std::thread caller([&, seed = rng()] {
                std::mt19937 r(seed);
                while (calling.load()) {
                    CallSomeExport(p, r, dir, region);
                    if (r() % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 300));
            const auto t0 = Clock::now();
            ORVANE_Stop(p);
            NoteStop(Ms(Clock::now() - t0));
            // Sometimes the source goes while the feeder and the caller still work on the port.
            if (rng() % 2 == 0) {
                stream ? ORVANE_CloseStream(p) : ORVANE_CloseFile(p);
                feeding = false;
                calling = false;
            } else {
                feeding = false;
                calling = false;
                if (feeder.joinable()) feeder.join();
                caller.join();
                stream ? ORVANE_CloseStream(p) : ORVANE_CloseFile(p);
            }
            if (feeder.joinable()) feeder.join();
            if (caller.joinable()) caller.join();
            ORVANE_StopDataRecord(p);
            ORVANE_SetDecCallBack(p, nullptr);
            ORVANE_SetDisplayCallBack(p, nullptr, nullptr);
            ORVANE_SetFileEndCallBack(p, nullptr, nullptr);
            ORVANE_RigisterDrawFun(p, nullptr, nullptr);
            ORVANE_SetDisplayType(p, 1);
            RemoveFiles(dir);
        }
        ORVANE_FreePort(p);
    }
    OrvPlatform_DestroyWindow(window);
    OrvPlatform_DestroyWindow(region);
}

// Stops, closes, frees, pauses and plays ports that other threads use.
void Foreign(int index, Clock::time_point end) {
    std::mt19937 r(7919 * index + 3);
    HWND window = OrvPlatform_CreateWindow(0, 0, 352, 288, TRUE);
    while (Clock::now() < end) {
        // The ports the workers take: GetPort hands out the lowest free ones.
        const int32_t p = 1 + static_cast<int32_t>(r() % 24);
        g_foreign++;
        switch (r() % 6) {
        case 0: {
            const auto t0 = Clock::now();
            ORVANE_Stop(p);
            NoteStop(Ms(Clock::now() - t0));
            break;
        }
        case 1:
            ORVANE_CloseFile(p);
            break;
        case 2:
            ORVANE_CloseStream(p);
            break;
        case 3:
            // The owner frees the port again later (a double free is refused); the port may be
            // handed out meanwhile.
            if (r() % 4 == 0) ORVANE_FreePort(p);
            break;
        case 4:
            ORVANE_Pause(p, r() % 2);
            break;
        default:
            // A play the owner did not ask for: the owner's next stop ends it.
            if (ORVANE_Play(p, window) == 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(r() % 20));
                ORVANE_Stop(p);
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(r() % 5));
    }
    OrvPlatform_DestroyWindow(window);
}

} // namespace

int main(int argc, char** argv) {
    const long threads = Arg(argc, argv, "--threads", 16);
    const long seconds = Arg(argc, argv, "--seconds", 300);
    const long foreign = Arg(argc, argv, "--foreign", 4);
    Sources src;
    src.stream = Recording();
    src.soundStream = RecordingWithSound();
    if (src.stream.size() < 65536 || src.soundStream.size() < 65536) {
        std::printf("churn_stress: no media (ffmpeg missing)\n");
        return 0;
    }
    char pattern[] = "/tmp/orvane_churn_XXXXXX";
    const std::string dir = mkdtemp(pattern);
    src.valid = dir + "/valid.h264";
    src.truncated = dir + "/truncated.h264";
    src.random = dir + "/random.h264";
    src.sound = dir + "/sound.h264";
    Bytes random(200000);
    std::mt19937 rng(42);
    for (uint8_t& b : random)
        b = static_cast<uint8_t>(rng());
    orvfix::SaveFile(src.valid, src.stream);
    orvfix::SaveFile(src.truncated, Bytes(src.stream.begin(), src.stream.begin() + src.stream.size() / 2));
    orvfix::SaveFile(src.random, random);
    orvfix::SaveFile(src.sound, src.soundStream);

    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    std::printf("churn_stress: %ld threads (each with a caller thread), %ld foreign, %ld s; at start resident "
                "%.1f MB, address space %.1f MB, %ld threads\n",
                threads, foreign, seconds, ResidentMb(), VirtualMb(), ThreadCount());
    std::fflush(stdout);
    std::vector<std::thread> workers;
    for (long i = 0; i < threads; ++i)
        workers.emplace_back(Worker, static_cast<int>(i), std::cref(src), std::cref(dir), end);
    for (long i = 0; i < foreign; ++i)
        workers.emplace_back(Foreign, static_cast<int>(i), end);
    const long step = std::max<long>(1, seconds / 10);
    double firstHalfMb = 0, secondHalfMb = 0;
    for (long t = step; t <= seconds; t += step) {
        std::this_thread::sleep_until(start + std::chrono::seconds(t));
        const double rss = ResidentMb();
        (t <= seconds / 2 ? firstHalfMb : secondHalfMb) = std::max(t <= seconds / 2 ? firstHalfMb : secondHalfMb, rss);
        std::printf("  %5ld s: resident %.1f MB, address space %.1f MB, %ld threads, %ld stops, %ld pictures, "
                    "%ld calls, %ld foreign, %ld snapshots, %ld recordings\n",
                    t, rss, VirtualMb(), ThreadCount(), g_stops.load(), g_pictures.load(), g_calls.load(),
                    g_foreign.load(), g_snapshots.load(), g_records.load());
        std::fflush(stdout);
    }
    for (std::thread& w : workers)
        w.join();
    int taken = 0;
    for (int32_t p = 0; p < ORVANE_MAX_PORT; ++p)
        taken += g_bPortInUse[p] != 0;
    std::printf("churn_stress: %ld stops (%ld over 1 s, longest %.1f ms), %ld refused inside callbacks, "
                "%d ports still taken, resident %.1f MB (most in the first half %.1f, in the second %.1f)\n",
                g_stops.load(), g_slowStops.load(), g_maxStopMs.load(), g_callbackStops.load(), taken,
                ResidentMb(), firstHalfMb, secondHalfMb);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    const bool ok = taken == 0 && g_maxStopMs.load() <= 5000;
    std::printf("churn_stress: %s\n", ok ? "clean" : "FAILED");
    return ok ? 0 : 1;
}
