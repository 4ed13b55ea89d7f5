// Stream parser throughput, beside memcpy of the same bytes in the same run.
//
// Streams: a 1080p H.264 start-code recording (ffmpeg's 1080p stream wrapped by the fixture
// writers, with 8 kHz PCM audio packets between the frames), the same frames as a QMAV recording
// (with CRC tags) and as an AVI file. Each is fed to QuorrelParser in 64 KB chunks the way the play
// thread feeds it: one InputData per chunk, then GetNextFrame until null. The reference is memcpy
// of every 64 KB chunk into a 64 KB buffer. Each figure is the best of several passes over
// at least 256 MB. Without ffmpeg, synthetic 1080p-sized frames stand in.
//
// Usage: parser_bench [--min-mb N] [--passes N]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/QuorrelParser.h"
#include "fixture_writers.h"
#include "synthetic_fixtures.h"

using namespace orvfix;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kChunk = 64 * 1024;
volatile uint64_t g_sink; // keeps the measured work observable

struct Stream {
    const char* name;
    Bytes bytes;
    uint32_t kind;
};

struct Count {
    uint64_t frames = 0, video = 0, payload = 0;
};

Count ParseOnce(QuorrelParser& parser, const Bytes& s) {
    Count c;
    parser.Reset(0, 0);
    for (size_t off = 0; off < s.size(); off += kChunk) {
        const uint32_t n = uint32_t(std::min(kChunk, s.size() - off));
        parser.InputData(s.data() + off, n);
        while (FrameInfo* f = parser.GetNextFrame()) {
            ++c.frames;
            c.video += f->nType == 1;
            c.payload += f->nPayloadLen;
        }
    }
    return c;
}

uint64_t CopyOnce(const Bytes& s, uint8_t* dst) {
    uint64_t sum = 0;
    for (size_t off = 0; off < s.size(); off += kChunk) {
        const size_t n = std::min(kChunk, s.size() - off);
        std::memcpy(dst, s.data() + off, n);
        // Touch the copy so the compiler keeps it.
        sum += dst[n - 1];
        asm volatile("" : : "r"(dst) : "memory");
    }
    return sum;
}

template <class F>
double BestMBps(size_t bytesPerRun, int runsPerPass, int passes, F run) {
    double best = 0;
    for (int p = 0; p < passes; ++p) {
        const auto t0 = Clock::now();
        for (int r = 0; r < runsPerPass; ++r) run();
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        best = std::max(best, double(bytesPerRun) * runsPerPass / s / 1e6);
    }
    return best;
}

std::vector<Bytes> Frames1080p(bool& real) {
    const std::string path = MediaPath("h264_1920x1080_25.h264");
    real = !path.empty();
    if (real) return VideoFrames(LoadFile(path), 2);
    std::vector<Bytes> frames;
    for (int i = 0; i < 100; ++i) frames.push_back(SyntheticH264(i % 25 == 0, i % 25 == 0 ? 200000 : 50000, uint8_t(i)));
    return frames;
}

} // namespace

int main(int argc, char** argv) {
    double minMb = 256;
    int passes = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--min-mb")) minMb = std::atof(argv[i + 1]);
        if (!std::strcmp(argv[i], "--passes")) passes = std::max(1, std::atoi(argv[i + 1]));
    }

    bool real = false;
    const std::vector<Bytes> frames = Frames1080p(real);
    RecordingOptions o;
    o.codec = 2;
    o.width = 1920;
    o.height = 1080;
    o.audio = ChunkBytes(Bytes(size_t(8000) * 2 * 4, 0x11), 640); // 4 s of 8 kHz PCM, 40 ms packets
    std::vector<Stream> streams;
    streams.push_back({"start-code 1080p H.264", MakeStartCodeFile(frames, o), 5});
    streams.push_back({"QMAV 1080p H.264", MakeQmavFile(frames, o), 8});
    streams.push_back({"AVI 1080p H.264", MakeAviFile(frames, o), 6});

    std::printf("parser_bench: %s 1080p H.264, %zu video frames, chunks of %zu bytes, best of %d passes\n",
                real ? "ffmpeg" : "synthetic (ffmpeg missing)", frames.size(), kChunk, passes);
    std::printf("%-24s %10s %8s %12s %12s %8s\n", "stream", "bytes", "frames", "parser MB/s", "memcpy MB/s",
                "ratio");
    QuorrelParser parser;
    if (parser.Create() != 0) {
        std::fprintf(stderr, "parser_bench: parser could not be created\n");
        return 1;
    }
    std::vector<uint8_t> dst(kChunk);
    int failures = 0;
    for (const Stream& s : streams) {
        const Count c = ParseOnce(parser, s.bytes);
        const int32_t kind = parser.GetStreamKind();
        if (c.video != frames.size() || kind != int32_t(s.kind)) {
            std::printf("%-24s parse check failed: %llu video frames of %zu, stream kind %d\n", s.name,
                        (unsigned long long)c.video, frames.size(), kind);
            ++failures;
        }
        const int runs = std::max(1, int(minMb * 1e6 / double(s.bytes.size()) / passes));
        uint64_t sink = 0;
        const double copy = BestMBps(s.bytes.size(), runs, passes, [&] { sink += CopyOnce(s.bytes, dst.data()); });
        const double parse = BestMBps(s.bytes.size(), runs, passes, [&] { sink += ParseOnce(parser, s.bytes).payload; });
        g_sink = sink;
        std::printf("%-24s %10zu %8llu %12.0f %12.0f %8.2f\n", s.name, s.bytes.size(),
                    (unsigned long long)c.frames, parse, copy, parse / copy);
    }
    std::printf("goal: parser at least 1/3 of memcpy (ratio >= 0.33)\n");
    return failures ? 1 : 0;
}
