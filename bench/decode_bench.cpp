// Decoding throughput of the FFmpeg decoder classes beside a plain libavcodec loop, in one run.
//
// Streams: the 250-frame 1080p H.264 and H.265 streams of the test media, without and with
// B-frames, cut into access units. For each stream, single-threaded:
//   plain    : avcodec_send_packet / avcodec_receive_frame over the same packets (one decoding
//              thread), drained at the end; no copy
//   copy-out : FfmpegH264VideoDecoder / FfmpegH265VideoDecoder, each picture copied out to a
//              1920x1080 buffer, the held pictures taken at the end
//   draw     : the decoder classes drawing each picture with the GDI renderer into a 1920x1080 and
//              into a 960x540 window
// The plain loop and the copy-out decoder run side by side, packet by packet in turn, each call
// timed on its own in CPU time; each figure is the best of several passes.
// Then, for one decoded 1080p picture: one GDI draw into a 1920x1080 window beside one libyuv
// I420ToARGB of the same picture.
//
// Goals: copy-out at least 0.97x the plain loop's frames per second; one GDI draw at 1920x1080 at
// most 3x one I420ToARGB.
//
// Usage: decode_bench [--passes N]
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decode/FfmpegVideoDecoder.h"
#include "fixture_writers.h"
#include "orvane_platform.h"
#include "video/GDIRender.h"

extern "C" {
#include <libavcodec/avcodec.h>
}
#include <libyuv/convert_argb.h>

using namespace orvfix;
// Figures are in CPU time of the decoding thread: on a shared machine, time the thread waited for
// a core would otherwise count as decoding time.
struct Clock {
    using time_point = double;
    static double now() {
        timespec ts{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
    }
};

namespace {

volatile uint64_t g_sink;

double Seconds(Clock::time_point t0) {
    return Clock::now() - t0;
}

// The plain loop: what a program using libavcodec directly would do, one packet at a time.
class PlainDecoder {
public:
    explicit PlainDecoder(bool hevc) {
        const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
        m_ctx = avcodec_alloc_context3(codec);
        m_ctx->thread_count = 1;
        avcodec_open2(m_ctx, codec, nullptr);
        m_frame = av_frame_alloc();
        m_packet = av_packet_alloc();
    }
    ~PlainDecoder() {
        av_packet_free(&m_packet);
        av_frame_free(&m_frame);
        avcodec_free_context(&m_ctx);
    }
    // Pictures that came out; null data: the end of the stream.
    int Decode(const uint8_t* data, size_t size) {
        m_packet->data = const_cast<uint8_t*>(data);
        m_packet->size = int(size);
        avcodec_send_packet(m_ctx, data != nullptr ? m_packet : nullptr);
        m_packet->data = nullptr;
        m_packet->size = 0;
        int n = 0;
        while (avcodec_receive_frame(m_ctx, m_frame) >= 0) {
            ++n;
            g_sink = g_sink + m_frame->data[0][0];
        }
        return n;
    }

private:
    AVCodecContext* m_ctx = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
};

IDecode* MakeDecoder(bool hevc) {
    if (hevc) return new FfmpegH265VideoDecoder();
    return new FfmpegH264VideoDecoder();
}

// The plain loop and the decoder class over the same stream, packet by packet in turn, each call
// timed on its own (so that a busy machine slows both alike). buffer null: the class draws into
// window instead of copying out. Returns {plain seconds, class seconds}; frame counts in *frames.
struct Pair {
    double plain = 0, decoder = 0;
    int plainFrames = 0, decoderFrames = 0;
};
Pair Interleaved(bool hevc, const std::vector<Bytes>& units, uint8_t* buffer, HWND window, bool withPlain) {
    Pair p;
    std::unique_ptr<PlainDecoder> plain(withPlain ? new PlainDecoder(hevc) : nullptr);
    std::unique_ptr<IDecode> d(MakeDecoder(hevc));
    d->Init(0, window, nullptr, RENDER_MODE_GDI);
    for (size_t i = 0; i <= units.size(); ++i) {
        const bool end = i == units.size();
        if (plain) {
            const double t0 = Clock::now();
            p.plainFrames +=
                end ? plain->Decode(nullptr, 0) : plain->Decode(units[i].data(), units[i].size());
            p.plain += Seconds(t0);
        }
        const double t0 = Clock::now();
        int32_t w = 1920, h = 1080;
        if (!end) {
            p.decoderFrames += d->DecodeVideo(units[i].data(), uint32_t(units[i].size()), buffer, &w, &h) > 0;
        } else {
            while (d->DecodeVideo(nullptr, 0, buffer, &w, &h) > 0)
                ++p.decoderFrames;
        }
        p.decoder += Seconds(t0);
    }
    if (buffer != nullptr) g_sink = g_sink + buffer[0];
    return p;
}

struct Stream {
    const char* name;
    bool hevc;
    std::vector<Bytes> units;
};

} // namespace

int main(int argc, char** argv) {
    int passes = 3;
    for (int i = 1; i + 1 < argc; i += 2)
        if (!std::strcmp(argv[i], "--passes")) passes = std::max(1, std::atoi(argv[i + 1]));

    std::vector<Stream> streams = {{"h264_1920x1080_25_long.h264", false, {}},
                                   {"h264_1920x1080_25_long_bf.h264", false, {}},
                                   {"h265_1920x1080_25_long.h265", true, {}},
                                   {"h265_1920x1080_25_long_bf.h265", true, {}}};
    for (Stream& s : streams) {
        const std::string path = MediaPath(s.name);
        if (path.empty()) {
            std::fprintf(stderr, "decode_bench: media missing (%s); ffmpeg is needed\n", s.name);
            return 1;
        }
        s.units = SplitAccessUnits(LoadFile(path), s.hevc);
    }
    // The decoders' trace texts go to standard output; keep the table readable.
    std::fflush(stdout);
    const int savedStdout = ::dup(1);
    const int devNull = ::open("/dev/null", O_WRONLY);
    if (devNull >= 0) ::dup2(devNull, 1);

    std::vector<uint8_t> buffer(size_t(1920) * 1080 * 3 / 2);
    HWND big = OrvPlatform_CreateWindow(0, 0, 1920, 1080, TRUE);
    HWND half = OrvPlatform_CreateWindow(0, 0, 960, 540, TRUE);

    struct Row {
        const char* name;
        int frames;
        double plain, copy, big, half;
    };
    std::vector<Row> rows;
    int failures = 0;
    for (const Stream& s : streams) {
        Row r{s.name, 0, 0, 0, 0, 0};
        for (int p = 0; p < passes; ++p) {
            const Pair c = Interleaved(s.hevc, s.units, buffer.data(), nullptr, true);
            r.plain = std::max(r.plain, c.plainFrames / c.plain);
            r.copy = std::max(r.copy, c.decoderFrames / c.decoder);
            if (c.plainFrames != c.decoderFrames || c.plainFrames != int(s.units.size())) {
                std::fprintf(stderr, "%s: plain %d, copy-out %d pictures of %zu\n", s.name, c.plainFrames,
                             c.decoderFrames, s.units.size());
                ++failures;
            }
            r.frames = c.decoderFrames;
        }
        for (int p = 0; p < std::max(1, passes / 2); ++p) {
            const Pair b = Interleaved(s.hevc, s.units, nullptr, big, false);
            r.big = std::max(r.big, b.decoderFrames / b.decoder);
            const Pair h = Interleaved(s.hevc, s.units, nullptr, half, false);
            r.half = std::max(r.half, h.decoderFrames / h.decoder);
        }
        rows.push_back(r);
    }

    // One GDI draw of a 1080p picture beside one I420ToARGB of it.
    std::vector<uint8_t> argb(size_t(1920) * 1080 * 4);
    double drawMs = 0, argbMs = 0;
    {
        std::unique_ptr<IDecode> d(MakeDecoder(false));
        d->Init(0, nullptr, nullptr, RENDER_MODE_GDI);
        int32_t w = 1920, h = 1080;
        for (const Bytes& u : streams[0].units)
            if (d->DecodeVideo(u.data(), uint32_t(u.size()), buffer.data(), &w, &h) > 0) break;
        const uint8_t* y = buffer.data();
        const uint8_t* u = y + 1920 * 1080;
        const uint8_t* v = u + 960 * 540;
        GDIRender gdi;
        gdi.Init(0, big, 1920, 1080, nullptr);
        const int reps = 50;
        double bestDraw = 1e9, bestArgb = 1e9;
        for (int p = 0; p < passes; ++p) {
            auto t0 = Clock::now();
            for (int i = 0; i < reps; ++i)
                gdi.Render(y, u, v, 1920, 1080, 1920, nullptr);
            bestDraw = std::min(bestDraw, Seconds(t0) / reps);
            t0 = Clock::now();
            for (int i = 0; i < reps; ++i)
                libyuv::I420ToARGB(y, 1920, u, 960, v, 960, argb.data(), 1920 * 4, 1920, 1080);
            bestArgb = std::min(bestArgb, Seconds(t0) / reps);
        }
        drawMs = bestDraw * 1e3;
        argbMs = bestArgb * 1e3;
    }
    std::fflush(stdout);
    if (savedStdout >= 0) ::dup2(savedStdout, 1);
    if (devNull >= 0) ::close(devNull);

    // The copy-out's own cost: one packed 1080p picture copied with memcpy (best of many).
    double copyMs = 1e9;
    {
        std::vector<uint8_t> src(buffer.size(), 1);
        for (int i = 0; i < 200; ++i) {
            const double t0 = Clock::now();
            std::memcpy(buffer.data(), src.data(), src.size());
            asm volatile("" : : "r"(buffer.data()) : "memory");
            copyMs = std::min(copyMs, Seconds(t0) * 1e3);
        }
    }

    std::printf("decode_bench: 1080p streams, %d passes, best pass, single decoding thread\n", passes);
    std::printf("%-32s %6s %10s %10s %7s %7s %11s %11s\n", "stream", "frames", "plain fps", "copy fps",
                "ratio", "floor", "draw 1080p", "draw 540p");
    for (const Row& r : rows) {
        // The best ratio one memcpy of each picture allows over the plain loop's decoding time.
        const double floor = 1.0 / (1.0 + copyMs * r.plain / 1e3);
        std::printf("%-32s %6d %10.1f %10.1f %7.3f %7.3f %11.1f %11.1f\n", r.name, r.frames, r.plain, r.copy,
                    r.copy / r.plain, floor, r.big, r.half);
    }
    std::printf("one memcpy of a packed 1080p picture: %.3f ms\n", copyMs);
    std::printf("GDI draw 1920x1080: %.2f ms, I420ToARGB: %.2f ms, ratio %.2f\n", drawMs, argbMs,
                drawMs / argbMs);
    std::printf("goals: copy-out ratio >= 0.97; GDI draw ratio <= 3\n");
    OrvPlatform_DestroyWindow(big);
    OrvPlatform_DestroyWindow(half);
    return failures ? 1 : 0;
}
