// Play graph throughput and pacing.
//
// 1. Unpaced decode: the 1080p H.264 and H.265 streams (250 frames each) fed to CPlayGraph in
//    64 KB chunks the way the play thread feeds them (play mode 2, decode-only, every picture
//    handed out through the frame output), beside a plain libavcodec send/receive loop over the
//    same access units with one copy of each picture, in the same run. Best of several passes.
// 2. Paced play: a 25 fps start-code recording played in play mode 0 with the real tick clock;
//    the time between consecutive pictures, median and 99th percentile of |interval - 40 ms|.
//
// Usage: play_graph_bench [--passes N]
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/PlayGraph.h"
#include "fixture_writers.h"

using namespace orvfix;
using Clock = std::chrono::steady_clock;

namespace {

// Reading a byte of each picture into a volatile gives the copied data a visible use, so the
// compiler cannot drop the work being timed.
volatile uint64_t g_sink;
// Reset at the start of each GraphPass and copied by Throughput right after it, so it holds the
// count of the latest pass only.
uint64_t g_pictures = 0;
std::vector<Clock::time_point> g_stamps;

void CountOutput(uint32_t, const uint8_t* data, uint32_t size, uint32_t kind, uint32_t, uint32_t, uint32_t) {
    if (kind != 1 || data == nullptr) return;
    ++g_pictures;
    g_sink = g_sink + data[size / 2];
}

void StampOutput(uint32_t, const uint8_t* data, uint32_t, uint32_t kind, uint32_t, uint32_t, uint32_t) {
    if (kind == 1 && data != nullptr) g_stamps.push_back(Clock::now());
}

double GraphPass(const Bytes& stream) {
    g_pictures = 0;
    CPlayGraph graph;
    // The fourth value is the play mode: 2 here for unpaced decoding, 0 in Pacing.
    PlayGraphParams p{5, &CountOutput, 3, 2, 1, nullptr, 1};
    graph.Open(p);
    graph.Start();
    // The clock starts after Open and Start, so setup is not charged to the graph, just as
    // PlainPass starts its clock after opening the decoder.
    auto t0 = Clock::now();
    for (size_t off = 0; off < stream.size(); off += 65536) {
        size_t n = std::min<size_t>(65536, stream.size() - off);
        graph.InputData(stream.data() + off, static_cast<uint32_t>(n));
    }
    // Inside the timed span, since ending the input belongs to the work; Stop and Close come after
    // the time is taken.
    graph.EndOfStream();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    graph.Stop();
    graph.Close();
    return g_pictures / s;
}

double PlainPass(const std::vector<Bytes>& units, bool hevc, uint64_t* pictures) {
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // Must be set before avcodec_open2, which reads it; one thread keeps the baseline free of
    // frame and slice threading.
    ctx->thread_count = 1;
    avcodec_open2(ctx, codec, nullptr);
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    // Room for one packed 4:2:0 picture of up to 1920x1088, 3133440 bytes; a larger picture would
    // overrun it, as take does not check.
    std::vector<uint8_t> out(1920 * 1088 * 3 / 2);
    *pictures = 0;
    // Empties the decoder until it wants more input or reaches its end, so the next send is not
    // refused for pending output.
    auto take = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            int w = frame->width, h = frame->height;
            // Copied row by row because linesize may exceed the width; the output is packed
            // without padding.
            for (int r = 0; r < h; ++r) std::memcpy(out.data() + size_t(r) * w, frame->data[0] + r * frame->linesize[0], w);
            for (int r = 0; r < h / 2; ++r) {
                // The chroma planes follow the luma: at 1920x1080 the first starts at byte 2073600
                // and the second at 2592000.
                std::memcpy(out.data() + size_t(w) * h + size_t(r) * (w / 2), frame->data[1] + r * frame->linesize[1], w / 2);
                std::memcpy(out.data() + size_t(w) * h * 5 / 4 + size_t(r) * (w / 2), frame->data[2] + r * frame->linesize[2],
                            w / 2);
            }
            ++*pictures;
            g_sink = g_sink + out[out.size() / 2];
        }
    };
    auto t0 = Clock::now();
    for (const Bytes& u : units) {
        // The packet only borrows the unit's bytes, so av_packet_free releases the packet and
        // never the vector's memory.
        pkt->data = const_cast<uint8_t*>(u.data());
        pkt->size = int(u.size());
        avcodec_send_packet(ctx, pkt);
        take();
    }
    // A null packet starts draining; without it, pictures held back for reordering would never
    // come out or be counted.
    avcodec_send_packet(ctx, nullptr);
    take();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return *pictures / s;
}

void Throughput(const char* name, bool hevc, int passes) {
    std::string path = MediaPath(name);
    if (path.empty()) {
        std::printf("%s: no media (ffmpeg missing)\n", name);
        return;
    }
    Bytes stream = LoadFile(path);
    // Split before any timing, so the plain loop gets ready-made access units while the graph must
    // find them in the raw stream.
    std::vector<Bytes> units = SplitAccessUnits(stream, hevc);
    double bestGraph = 0, bestPlain = 0;
    uint64_t plainPictures = 0, graphPictures = 0;
    for (int i = 0; i < passes; ++i) {
        // Each side keeps its own highest rate, so the two bests, and the printed ratio, may come
        // from different passes.
        bestPlain = std::max(bestPlain, PlainPass(units, hevc, &plainPictures));
        bestGraph = std::max(bestGraph, GraphPass(stream));
        graphPictures = g_pictures;
    }
    // A ratio above 1 means the graph was faster; 95 against 100 pictures/s prints 0.950.
    std::printf("%-28s play graph %7.1f pictures/s (%llu)  plain loop %7.1f pictures/s (%llu)  ratio %.3f\n", name,
                bestGraph, static_cast<unsigned long long>(graphPictures), bestPlain,
                static_cast<unsigned long long>(plainPictures), bestGraph / bestPlain);
}

void Pacing() {
    std::string path = MediaPath("h264_352x288_25.h264");
    if (path.empty()) return;
    RecordingOptions o;
    o.fps = 25;
    Bytes file = MakeStartCodeFile(VideoFrames(LoadFile(path), 2), o);
    g_stamps.clear();
    CPlayGraph graph;
    PlayGraphParams p{6, &StampOutput, 3, 0, 1, nullptr, 1};
    graph.Open(p);
    graph.Start();
    auto t0 = Clock::now();
    for (size_t off = 0; off < file.size(); off += 65536) {
        size_t n = std::min<size_t>(65536, file.size() - off);
        graph.InputData(file.data() + off, static_cast<uint32_t>(n));
    }
    graph.EndOfStream();
    double total = std::chrono::duration<double>(Clock::now() - t0).count();
    graph.Stop();
    graph.Close();
    std::vector<double> dev;
    // N stamps give N - 1 intervals; starting at 1 leaves dev empty for zero or one picture.
    for (size_t i = 1; i < g_stamps.size(); ++i)
        dev.push_back(std::fabs(std::chrono::duration<double, std::milli>(g_stamps[i] - g_stamps[i - 1]).count() - 40.0));
    // Also guards the indexing and the size() - 1 below, which would wrap around with no stamps.
    if (dev.empty()) return;
    std::sort(dev.begin(), dev.end());
    // With 250 pictures there are 249 deviations: the median is index 124, the 99th percentile
    // index 246, and the expected time 249 * 0.040 = 9.960 s.
    std::printf("paced 25 fps: %zu pictures in %.3f s (expected %.3f s); |interval - 40 ms| median %.3f ms, p99 %.3f ms\n",
                g_stamps.size(), total, (g_stamps.size() - 1) * 0.040, dev[dev.size() / 2],
                dev[std::min(dev.size() - 1, dev.size() * 99 / 100)]);
}

} // namespace

int main(int argc, char** argv) {
    int passes = 3;
    // Stops one short of the end so a value always follows; a trailing --passes is ignored, and
    // zero or non-numeric text becomes 1 pass.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--passes") == 0) passes = std::max(1, std::atoi(argv[i + 1]));
    Throughput("h264_1920x1080_25_long.h264", false, passes);
    Throughput("h265_1920x1080_25_long.h265", true, passes);
    Throughput("h264_1920x1080_25_long_bf.h264", false, passes);
    Throughput("h265_1920x1080_25_long_bf.h265", true, passes);
    Pacing();
    return 0;
}
