// Live-stream ring buffer throughput: a client thread pushes blocks with CDataManager::InputData
// while a play thread drains the ring with CDataManager::ReadData(65,536) as the player does, beside
// memcpy of the same bytes in the same run (one copy in, one copy out, on one thread).
//
// Rings of 51,200 bytes (the smallest allowed), 1 MiB and 8 MiB; input blocks of 1,316 bytes (a
// transport-stream packet burst), 16 KB and 64 KB. Each figure is the best of several passes over
// at least 512 MB.
//
// Usage: ringbuffer_bench [--min-mb N] [--passes N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "source/DataManager.h"

using Clock = std::chrono::steady_clock;

namespace {

volatile uint64_t g_sink; // keeps the measured work observable
constexpr uint32_t kReadWant = 65536;

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// One pass of the two threads; MB/s of payload moved, 0 on a mismatch.
double RingPass(uint32_t ringLen, uint32_t block, uint64_t total) {
    CDataManager dm;
    if (dm.OpenStream(nullptr, 0, ringLen) != 1) return 0;
    std::vector<uint8_t> in(block);
    for (uint32_t i = 0; i < block; ++i)
        in[i] = static_cast<uint8_t>(i * 13 + 1);
    std::atomic<bool> go{false};
    std::thread writer([&] {
        while (!go.load())
            std::this_thread::yield();
        uint64_t sent = 0;
        while (sent < total) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(block, total - sent));
            while (dm.InputData(in.data(), n) == 0)
                std::this_thread::yield();
            sent += n;
        }
    });
    std::vector<uint8_t> out(kReadWant);
    uint64_t got = 0;
    uint64_t check = 0;
    const Clock::time_point t0 = Clock::now();
    go = true;
    while (got < total) {
        const int32_t n = dm.ReadData(out.data(), kReadWant);
        if (n < 0) break;
        if (n == 0) {
            std::this_thread::yield();
            continue;
        }
        check += out[0];
        got += static_cast<uint64_t>(n);
    }
    const Clock::time_point t1 = Clock::now();
    writer.join();
    g_sink = g_sink + check;
    if (got != total) return 0;
    return static_cast<double>(total) / 1e6 / Seconds(t0, t1);
}

// memcpy of the same bytes: each block copied into a buffer of the ring's size and 64 KB pieces
// copied out again, on one thread.
double MemcpyPass(uint32_t ringLen, uint32_t block, uint64_t total) {
    std::vector<uint8_t> in(block, 7), ring(ringLen), out(kReadWant);
    uint64_t moved = 0;
    uint32_t w = 0;
    const Clock::time_point t0 = Clock::now();
    while (moved < total) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(block, total - moved));
        if (w + n > ringLen) w = 0;
        std::memcpy(ring.data() + w, in.data(), n);
        const uint32_t r = std::min<uint32_t>(n, kReadWant);
        std::memcpy(out.data(), ring.data() + w, r);
        g_sink = g_sink + out[0];
        w += n;
        moved += n;
    }
    const Clock::time_point t1 = Clock::now();
    return static_cast<double>(total) / 1e6 / Seconds(t0, t1);
}

} // namespace

int main(int argc, char** argv) {
    uint64_t minMb = 512;
    int passes = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--min-mb")
            minMb = std::strtoull(argv[i + 1], nullptr, 10);
        else if (a == "--passes")
            passes = std::atoi(argv[i + 1]);
    }
    const uint64_t total = minMb * 1000000ull;
    std::printf("ring buffer InputData + ReadData(65536), two threads, %llu MB per pass, best of %d\n",
                static_cast<unsigned long long>(minMb), passes);
    std::printf("%10s %8s %14s %14s %8s\n", "ring", "block", "ring MB/s", "memcpy MB/s", "ratio");
    for (uint32_t ring : {51200u, 1u << 20, 8u << 20}) {
        for (uint32_t block : {1316u, 16384u, 65536u}) {
            if (block > ring) continue;
            double best = 0, bestCopy = 0;
            for (int p = 0; p < passes; ++p) {
                best = std::max(best, RingPass(ring, block, total));
                bestCopy = std::max(bestCopy, MemcpyPass(ring, block, total));
            }
            std::printf("%10u %8u %14.0f %14.0f %8.2f\n", ring, block, best, bestCopy,
                        bestCopy > 0 ? best / bestCopy : 0.0);
        }
    }
    return 0;
}
