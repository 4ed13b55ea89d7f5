// Index build speed of the start-code and QMAV readers beside a plain sequential read of the same file.
//
//   index_bench [megabytes] [directory]     (default 512 MB in $TMPDIR or /tmp)
//
// Each file is generated, read once to warm the page cache, then read sequentially and indexed a few
// times in turn; the best run of each is reported in MB/s. The files are removed at the end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "fixture_writers.h"
#include "source/NewStreamFileOpr.h"
#include "source/StdStreamFileOpr.h"
#include "windows.h"

namespace {

using orvfix::Bytes;
using Clock = std::chrono::steady_clock;

// The fastest of the five runs is kept, so a run slowed by other work on the machine does not move
// the figure.
constexpr int kRuns = 5;

// The generator comes in by reference, so each call continues its sequence. With the fixed seeds
// of the two file writers, the same target size gives the same file bytes every time.
Bytes Payload(std::mt19937& rng, size_t n) {
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<uint8_t>(rng() | 0x80); // never 00 00 01 in a payload
    return b;
}

// A recording at 25 fps: a key frame of ~60 KB every 50 frames with its motion grid, other frames of
// 4..16 KB, an audio packet per frame.
uint64_t WriteStartCodeFile(const std::string& path, uint64_t target) {
    std::mt19937 rng(1);
    const Bytes key = Payload(rng, 60000), grid(44 * 36, 3), audio = Payload(rng, 320);
    // Sixteen ready-made pictures of 4000 to 15999 bytes are reused at random, which keeps
    // generation quick while the frame sizes still vary.
    std::vector<Bytes> others;
    for (int i = 0; i < 16; ++i)
        others.push_back(Payload(rng, 4000 + (rng() % 12000)));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    uint64_t written = 0;
    uint32_t second = 0;
    // Each pass writes one whole group: a key frame and 49 others, 50 frames in all. The size is
    // checked only between groups, so the file can run past the target; callers must use the
    // returned size, not the target.
    for (bool first = true; written < target; first = false) {
        // Only the first writer gets 128, the same number main passes as the start of the data;
        // later groups are appended straight after it.
        orvfix::StartCodeWriter w(first ? 128 : 0);
        // The running second is split into a date and time. For example, 90000 gives day 1 + 1 =
        // 2, hour 25 % 24 = 1, minute 0, second 0. The % 28 keeps the day within 1..28, so a very
        // long file wraps back to day 1.
        const uint32_t t = orvfix::PackTime(2024, 5, 1 + (second / 86400) % 28, (second / 3600) % 24,
                                            (second / 60) % 60, second % 60);
        // 50 frames at 25 fps last 2 seconds.
        second += 2;
        w.Key(key, 2, 25, 704, 576, t);
        w.Motion(36, 44, grid);
        for (int i = 0; i < 49; ++i) {
            w.Pred(others[rng() % others.size()]);
            w.Audio(audio, 7, 1);
        }
        out.write(reinterpret_cast<const char*>(w.Data().data()),
                  static_cast<std::streamsize>(w.Data().size()));
        written += w.Data().size();
    }
    // The stream is closed as the function returns, which flushes its buffer, so the whole file is
    // there before the timing starts.
    return written;
}

uint64_t WriteQmavFile(const std::string& path, uint64_t target) {
    std::mt19937 rng(2);
    const Bytes key = Payload(rng, 60000), audio = Payload(rng, 320);
    std::vector<Bytes> others;
    for (int i = 0; i < 16; ++i)
        others.push_back(Payload(rng, 4000 + (rng() % 12000)));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    uint64_t written = 0;
    // The sequence number runs on across groups, although each group has a new writer. A group
    // uses 99 numbers: one for the key frame and two for each of the 49 frame and audio pairs.
    uint32_t seq = 0, second = 0;
    for (bool first = true; written < target; first = false) {
        orvfix::QmavWriter w(first);
        const uint32_t t = orvfix::PackTime(2024, 5, 1 + (second / 86400) % 28, (second / 3600) % 24,
                                            (second / 60) % 60, second % 60);
        second += 2;
        w.Key(key, 2, 25, 704, 576, t, seq++);
        for (int i = 0; i < 49; ++i) {
            w.Pred(others[rng() % others.size()], 2, t, seq++);
            w.Audio(audio, 7, 1, 1, t, seq++);
        }
        out.write(reinterpret_cast<const char*>(w.Data().data()),
                  static_cast<std::streamsize>(w.Data().size()));
        written += w.Data().size();
    }
    return written;
}

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Plain sequential read with 1 MiB reads; returns the seconds taken, negative on failure.
double SequentialRead(const std::string& path, uint64_t size) {
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return -1;
    std::vector<uint8_t> buf(1 << 20);
    uint64_t total = 0;
    // The volatile sum uses a byte of each block, so the compiler cannot treat the data as
    // unneeded.
    volatile uint8_t sink = 0;
    const auto t0 = Clock::now();
    for (;;) {
        DWORD got = 0;
        // A failed read and the end of the file both leave the loop here; the byte total checked
        // at the end tells them apart.
        if (!ReadFile(f, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr) || got == 0) break;
        sink = sink + buf[got - 1];
        total += got;
    }
    const auto t1 = Clock::now();
    CloseHandle(f);
    return total == size ? Seconds(t0, t1) : -1;
}

// Reader must be default constructible, and its BuildIndex must return 0 on success. Opening by
// path happens inside the call, so whatever it costs is part of the time.
template <class Reader>
double IndexBuild(const std::string& path, uint32_t dataStart, uint64_t size, size_t* entries,
                  uint32_t* frames) {
    Reader reader;
    FrameIndexVector index;
    PackedDateTime start = 0, end = 0;
    int64_t dataEnd = static_cast<int64_t>(size);
    const auto t0 = Clock::now();
    const int32_t rc = reader.BuildIndex(path.c_str(), dataStart, index, frames, &start, &end, &dataEnd);
    const auto t1 = Clock::now();
    *entries = index.size();
    // The entries are raw pointers that the caller must delete. This is done after the second
    // clock reading, so the clean-up is not counted.
    for (FrameIndexEntry* e : index)
        delete e;
    return rc == 0 ? Seconds(t0, t1) : -1;
}

template <class Reader>
bool Measure(const char* name, const std::string& path, uint32_t dataStart, uint64_t size) {
    SequentialRead(path, size); // warm the page cache
    double bestRead = 1e30, bestIndex = 1e30;
    size_t entries = 0;
    uint32_t frames = 0;
    for (int run = 0; run < kRuns; ++run) {
        // Both kinds of run alternate, so a slow drift in machine speed touches both sides of the
        // ratio.
        const double r = SequentialRead(path, size);
        const double x = IndexBuild<Reader>(path, dataStart, size, &entries, &frames);
        if (r < 0 || x < 0) {
            std::printf("%s: run failed\n", name);
            return false;
        }
        bestRead = std::min(bestRead, r);
        bestIndex = std::min(bestIndex, x);
    }
    // These are decimal megabytes, while the target is in units of 1024 * 1024; the default 512
    // therefore prints as at least 536.9 MB.
    const double mb = static_cast<double>(size) / 1e6;
    // The ratio is index speed over read speed: a best read of 0.10 s and a best index build of
    // 0.20 s give 0.50.
    std::printf("%-11s %8.1f MB  sequential read %9.1f MB/s  index build %9.1f MB/s  ratio %5.2f  "
                "(%zu entries, %u frames)\n",
                name, mb, mb / bestRead, mb / bestIndex, bestRead / bestIndex, entries, frames);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
    const char* tmp = std::getenv("TMPDIR");
    // The second argument wins, then a non-empty TMPDIR, then /tmp.
    const std::string dir = argc > 2 ? argv[2] : (tmp && *tmp ? tmp : "/tmp");
    const uint64_t target = megabytes * 1024 * 1024;
    // The process id keeps the files of two benches running at once apart.
    const std::string base = dir + "/orvane_index_bench_" + std::to_string(::getpid());
    bool ok = true;

    const std::string sc = base + ".startcode";
    const uint64_t scSize = WriteStartCodeFile(sc, target);
    ok = Measure<NewStreamFileOpr>("start-code", sc, 128, scSize) && ok;
    // Removing this file before the next is written means that only one of them takes up disk
    // space at a time.
    std::remove(sc.c_str());

    const std::string qm = base + ".qmav";
    const uint64_t qmSize = WriteQmavFile(qm, target);
    // Measure stands left of &&, so this file is measured even if the first one failed, and the
    // earlier failure still reaches the exit code.
    ok = Measure<StdStreamFileOpr>("QMAV", qm, 0, qmSize) && ok;
    std::remove(qm.c_str());
    return ok ? 0 : 1;
}
