// Two client threads on one playing port: one calls an export that takes no port lock in a loop,
// the other stops and plays the port every few milliseconds (for the inputs also closes and
// reopens the stream), for a given time per export; then five threads call exports of one port in
// tight loops while the port is stopped and played (threads and resident size must stay level).
// Meant to run under AddressSanitizer and ThreadSanitizer.
//
//   unlocked_stress [--seconds N] [--races 0]
//                                   seconds per export (default 60; --races 0 runs only the tight
//                                   loops, for N seconds); exit 1 on a bad result,
//                                   an export left counted in, a stop that hung (> 5 s), or
//                                   threads or resident size that grew in the tight loops
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>
#include <cstdio>
#include <random>
#include <thread>

#include "OrvaneModule.h"
#include "StressUtil.h"
#include "UnlockedCalls.h"
#include "api/PortManager.h"
#include "orvane_platform.h"

using namespace stress;

namespace {

// Five client threads call exports of one port in tight loops (one of them snapshots, whose wait
// holds its use of the port for up to seconds) while this thread stops and plays the port: the
// stopped players keep no thread and no large buffer, and are freed once the calls that may have
// found them have returned, so threads and resident size stay level. 1 when they grew.
int TightLoops(long seconds, const Bytes& stream, HWND window) {
    const int32_t port = 51;
    char pattern[] = "/tmp/orvane_loops_XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string snap = dir + "/snap.jpg";
    ORVANE_OpenStream(port, nullptr, 0, 1 << 20);
    ORVANE_Play(port, window);
    std::atomic<bool> done{false};
    std::vector<std::thread> callers;
    callers.emplace_back([&] {
        while (!done.load())
            ORVANE_CatchPic(port, snap.c_str(), 0);
    });
    callers.emplace_back([&] {
        for (uint32_t i = 0; !done.load(); ++i)
            ORVANE_Pause(port, i & 1);
    });
    callers.emplace_back([&] {
        for (uint32_t i = 0; !done.load(); ++i)
            ORVANE_SetPlayPos(port, static_cast<float>(i % 10) / 10.0f);
    });
    callers.emplace_back([&] {
        while (!done.load()) {
            ORVANE_GetPlayedTime(port);
            ORVANE_GetPlayFPS(port);
        }
    });
    callers.emplace_back([&] {
        for (size_t i = 0; !done.load(); ++i) {
            const size_t at = (i * 4099) % (stream.size() - 4096);
            if (ORVANE_InputVideoData(port, stream.data() + at, 4096) != 1) std::this_thread::yield();
        }
    });
    // Warm up first: the figures compare the level reached with the end.
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(std::max<long>(seconds, 4));
    long cycles = 0;
    double settledMb = 0, maxMb = 0;
    long settledThreads = 0, maxThreads = 0;
    bool settled = false;
    size_t maxRetired = 0;
    while (Clock::now() < end) {
        ORVANE_Stop(port);
        ORVANE_Play(port, window);
        ORVANE_InputData(port, stream.data() + (cycles * 4099) % (stream.size() - 65536), 65536);
        ++cycles;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (!settled && Clock::now() > start + (end - start) / 4) {
            settled = true;
            settledMb = ResidentMb();
            settledThreads = ThreadCount();
        }
        maxRetired = std::max(maxRetired, g_portManager.RetiredPlayers(port));
        if (settled) {
            maxMb = std::max(maxMb, ResidentMb());
            maxThreads = std::max(maxThreads, ThreadCount());
        }
    }
    done = true;
    for (std::thread& t : callers)
        t.join();
    ORVANE_Stop(port);
    ORVANE_CloseStream(port);
    std::remove(snap.c_str());
    rmdir(dir.c_str());
    // Growth allowed past the first quarter: a few threads (a play thread between Play and Stop)
    // and some resident size (allocator caches, a picture more or less).
    const bool level = maxThreads <= settledThreads + 8 && maxMb <= settledMb + 64;
    std::printf("tight loops: %ld stop/play cycles, at most %zu stopped players waiting; after a quarter %ld "
                "threads, %.1f MB resident; most since %ld threads, %.1f MB%s\n",
                cycles, maxRetired, settledThreads, settledMb, maxThreads, maxMb, level ? "" : "  GREW");
    return level ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    const long seconds = Arg(argc, argv, "--seconds", 60);
    const Bytes stream = Recording();
    if (stream.size() < 65536) {
        std::printf("unlocked_stress: no media (ffmpeg missing)\n");
        return 0;
    }
    HWND a = OrvPlatform_CreateWindow(0, 0, 352, 288, TRUE);
    HWND b = OrvPlatform_CreateWindow(0, 0, 176, 144, TRUE);
    const int32_t port = 50;
    int failures = 0;
    std::mt19937 rng(1234);
    const bool races = Arg(argc, argv, "--races", 1) != 0; // 0: the tight loops only
    for (const unlocked::UnlockedCall& c : unlocked::UnlockedCalls()) {
        if (!races) break;
        ORVANE_OpenStream(port, nullptr, 0, 1 << 20);
        // A draw callback on the play thread calls an unlocked export, during the stops too.
        ORVANE_RigisterDrawFun(
            port, [](int32_t p, ORVANE_HDC, void*) { ORVANE_InputVideoData(p, nullptr, 0); }, nullptr);
        ORVANE_Play(port, a);
        ORVANE_InputData(port, stream.data(), 65536);
        std::atomic<bool> done{false};
        std::atomic<long> calls{0}, bad{0};
        std::thread caller([&] {
            for (int i = 0; !done.load(); ++i) {
                const int32_t r = c.call(port, i, stream, a, b);
                if (r != 0 && r != 1) bad++;
                calls++;
            }
        });
        long cycles = 0;
        double maxStop = 0;
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < end) {
            const auto t0 = Clock::now();
            ORVANE_Stop(port);
            maxStop = std::max(maxStop, Ms(Clock::now() - t0));
            if (c.input && cycles % 8 == 0) {
                ORVANE_CloseStream(port);
                ORVANE_OpenStream(port, nullptr, 0, 1 << 20);
            }
            ORVANE_Play(port, a);
            ORVANE_InputData(port, stream.data() + (cycles * 4099) % (stream.size() - 65536), 65536);
            ++cycles;
            std::this_thread::sleep_for(std::chrono::microseconds(1000 + rng() % 4000));
        }
        done = true;
        caller.join();
        // The play thread counts itself in while it hands a picture out: look once it is stopped.
        ORVANE_Stop(port);
        const int32_t users = g_portManager.GetPortUsers(port);
        std::printf("%-22s %8ld calls %6ld stop/play cycles, longest stop %7.1f ms, bad results %ld, "
                    "exports counted in after %d\n",
                    c.name, calls.load(), cycles, maxStop, bad.load(), users);
        if (bad.load() != 0 || users != 0 || maxStop > 5000) ++failures;
        ORVANE_RigisterDrawFun(port, nullptr, nullptr);
        ORVANE_SetDecCallBack(port, nullptr);
        ORVANE_SetDisplayCallBack(port, nullptr, nullptr);
        ORVANE_Stop(port);
        ORVANE_CloseStream(port);
    }
    failures += TightLoops(seconds, stream, a);
    OrvPlatform_DestroyWindow(a);
    OrvPlatform_DestroyWindow(b);
    std::printf("unlocked_stress: %s\n", failures == 0 ? "clean" : "FAILED");
    return failures == 0 ? 0 : 1;
}
