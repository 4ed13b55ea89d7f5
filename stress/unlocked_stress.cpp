// Two client threads on one playing port: one calls an export that takes no port lock in a loop,
// the other stops and plays the port every few milliseconds (for the inputs also closes and
// reopens the stream), for a given time per export. Meant to run under AddressSanitizer and
// ThreadSanitizer.
//
//   unlocked_stress [--seconds N]   seconds per export (default 60); exit 1 on a bad result,
//                                   an export left counted in, or a stop that hung (> 5 s)
#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include "OrvaneModule.h"
#include "StressUtil.h"
#include "UnlockedCalls.h"
#include "api/PortManager.h"
#include "orvane_platform.h"

using namespace stress;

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
    for (const unlocked::UnlockedCall& c : unlocked::UnlockedCalls()) {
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
    OrvPlatform_DestroyWindow(a);
    OrvPlatform_DestroyWindow(b);
    std::printf("unlocked_stress: %s\n", failures == 0 ? "clean" : "FAILED");
    return failures == 0 ? 0 : 1;
}
