// DirectDraw (render mode 0) and GDI (render mode 2) drawing cost at 1080p.
//
// (1) Against ffmpeg's floor: the 250-frame 1080p H.264 stream of the test media decoded by
//     FfmpegH264VideoDecoder drawing each picture into a 1920x1080 window in mode 0 and in mode 2
//     (with the display manager's draw hook, as in the system), beside a plain libavcodec loop
//     that converts each picture to BGRA with sws_scale (what a program built on ffmpeg alone
//     would do). The three run side by side, packet by packet in turn, each call timed on its own
//     in CPU time of the thread (one decoding thread each); each figure is the best of the passes.
//     Goal: mode 0 and mode 2 each at most 1.05x the floor.
// (2) The drawing step alone, one 1920x1080 picture into a 1920x1080 window: one
//     DDOffscreenRender::Render and one GDIRender::Render (both with the draw hook), one sws_scale
//     to BGRA and one libyuv I420ToARGB of the same picture, timed in turn in each pass. Goal: one
//     DirectDraw draw at most 2.5x one I420ToARGB. Also the 704x576 picture in a 704x576 window
//     (the direct-copy fill).
//
// Usage: ddraw_bench [--passes N] [--calls M]   (section 2: the median over N passes of the
// per-pass median of M calls; defaults 7 and 40; section 1 runs max(2, N / 2) passes)
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <libyuv.h>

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
#include "video/DDOffscreenRender.h"
#include "video/DisplayManager.h"
#include "video/GDIRender.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

namespace {

// CPU time of the calling thread: on a shared machine, time spent waiting for a core would
// otherwise count as drawing time.
double Now() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double Ms(double a, double b) {
    return (b - a) * 1e3;
}

volatile uint32_t g_sink;

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// BGRA in memory (FFmpeg's AV_PIX_FMT_BGRA: the 32-bit DIB order) from planar 4:2:0, at 1:1.
class SwsToBgra {
public:
    SwsToBgra(int w, int h) : m_w(w), m_h(h), m_out(size_t(w) * h * 4) {
        m_ctx = sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr,
                               nullptr);
    }
    ~SwsToBgra() { sws_freeContext(m_ctx); }
    bool valid() const { return m_ctx != nullptr; }
    void Convert(const uint8_t* const planes[3], const int strides[3]) {
        uint8_t* dst[4] = {m_out.data(), nullptr, nullptr, nullptr};
        int dstStride[4] = {m_w * 4, 0, 0, 0};
        sws_scale(m_ctx, planes, strides, 0, m_h, dst, dstStride);
        g_sink = g_sink + m_out[m_out.size() / 2];
    }

private:
    int m_w, m_h;
    SwsContext* m_ctx = nullptr;
    std::vector<uint8_t> m_out;
};

// The floor: libavcodec's send / receive loop, each picture converted to BGRA.
class PlainDecoder {
public:
    explicit PlainDecoder(SwsToBgra& sws) : m_sws(sws) {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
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
            const double t0 = Now();
            m_sws.Convert(m_frame->data, m_frame->linesize);
            m_convertSeconds += Now() - t0;
        }
        return n;
    }
    double convertSeconds() const { return m_convertSeconds; }

private:
    SwsToBgra& m_sws;
    AVCodecContext* m_ctx = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    double m_convertSeconds = 0;
};

struct StreamFigures {
    double plain = 1e9, ddraw = 1e9, gdi = 1e9; // seconds for the whole stream
    double sws = 1e9;                           // the sws_scale calls within `plain`
    int plainFrames = 0, ddrawFrames = 0, gdiFrames = 0;
};

// One pass over the stream: the floor, mode 0 and mode 2 in turn for every packet.
StreamFigures StreamPass(const std::vector<orvfix::Bytes>& units, HWND ddWindow, HWND gdiWindow) {
    StreamFigures f{0, 0, 0, 0, 0, 0, 0};
    SwsToBgra sws(1920, 1080);
    PlainDecoder plain(sws);
    FfmpegH264VideoDecoder dd, gdi;
    dd.Init(0, ddWindow, &CDisplayManager::DrawHook, RENDER_MODE_DDRAW_OFFSCREEN);
    gdi.Init(1, gdiWindow, &CDisplayManager::DrawHook, RENDER_MODE_GDI);
    for (size_t i = 0; i <= units.size(); ++i) {
        const bool end = i == units.size();
        double t0 = Now();
        f.plainFrames += end ? plain.Decode(nullptr, 0) : plain.Decode(units[i].data(), units[i].size());
        f.plain += Now() - t0;
        for (int which = 0; which < 2; ++which) {
            FfmpegH264VideoDecoder& d = which == 0 ? dd : gdi;
            int& frames = which == 0 ? f.ddrawFrames : f.gdiFrames;
            t0 = Now();
            int32_t w = 1920, h = 1080;
            if (!end) {
                frames += d.DecodeVideo(units[i].data(), uint32_t(units[i].size()), nullptr, &w, &h) > 0;
            } else {
                while (d.DecodeVideo(nullptr, 0, nullptr, &w, &h) > 0)
                    ++frames;
            }
            (which == 0 ? f.ddraw : f.gdi) += Now() - t0;
        }
    }
    f.sws = plain.convertSeconds();
    return f;
}

// Section 1; false when the media are missing.
bool RunStream(int passes) {
    const std::string path = orvfix::MediaPath("h264_1920x1080_25_long.h264");
    if (path.empty()) {
        std::fprintf(stderr, "ddraw_bench: media missing (h264_1920x1080_25_long.h264); ffmpeg is needed\n");
        return false;
    }
    const std::vector<orvfix::Bytes> units = orvfix::SplitAccessUnits(orvfix::LoadFile(path), false);
    HWND ddWindow = OrvPlatform_CreateWindow(0, 0, 1920, 1080, TRUE);
    HWND gdiWindow = OrvPlatform_CreateWindow(0, 0, 1920, 1080, TRUE);
    // The decoders' trace texts go to standard output; keep the table readable.
    std::fflush(stdout);
    const int savedStdout = ::dup(1);
    const int devNull = ::open("/dev/null", O_WRONLY);
    if (devNull >= 0) ::dup2(devNull, 1);
    StreamFigures best;
    double bestDdRatio = 1e9, bestGdiRatio = 1e9, bestPlain = 1e9, swsOfBest = 0;
    for (int p = 0; p < passes; ++p) {
        const StreamFigures f = StreamPass(units, ddWindow, gdiWindow);
        best.plain = std::min(best.plain, f.plain);
        best.ddraw = std::min(best.ddraw, f.ddraw);
        best.gdi = std::min(best.gdi, f.gdi);
        if (f.plain < bestPlain) {
            bestPlain = f.plain;
            swsOfBest = f.sws;
        }
        best.plainFrames = f.plainFrames;
        best.ddrawFrames = f.ddrawFrames;
        best.gdiFrames = f.gdiFrames;
        // The ratio of one pass, both sides measured under the same load.
        bestDdRatio = std::min(bestDdRatio, f.ddraw / f.plain);
        bestGdiRatio = std::min(bestGdiRatio, f.gdi / f.plain);
    }
    std::fflush(stdout);
    if (savedStdout >= 0) ::dup2(savedStdout, 1);
    if (devNull >= 0) ::close(devNull);
    auto perFrame = [](double seconds, int frames) { return frames > 0 ? seconds * 1e3 / frames : 0.0; };
    std::printf("1080p H.264 stream, %zu packets, best of %d passes, one decoding thread, CPU ms a picture:\n",
                units.size(), passes);
    std::printf("  floor: avcodec decode + sws_scale to BGRA   %7.3f ms  (%d pictures; of it sws_scale %.3f ms, "
                "decoding %.3f ms)\n",
                perFrame(best.plain, best.plainFrames), best.plainFrames, perFrame(swsOfBest, best.plainFrames),
                perFrame(bestPlain - swsOfBest, best.plainFrames));
    // The drawing share: what a mode costs beyond the floor's decoding.
    const double decoding = perFrame(bestPlain - swsOfBest, best.plainFrames);
    std::printf("  mode 0 DirectDraw decode + draw             %7.3f ms  (%d pictures; drawing %.3f ms)  %.3f x floor  "
                "(goal <= 1.05)\n",
                perFrame(best.ddraw, best.ddrawFrames), best.ddrawFrames, perFrame(best.ddraw, best.ddrawFrames) - decoding,
                bestDdRatio);
    std::printf("  mode 2 GDI decode + draw                    %7.3f ms  (%d pictures; drawing %.3f ms)  %.3f x floor  "
                "(goal <= 1.05)\n",
                perFrame(best.gdi, best.gdiFrames), best.gdiFrames, perFrame(best.gdi, best.gdiFrames) - decoding,
                bestGdiRatio);
    OrvPlatform_DestroyWindow(ddWindow);
    OrvPlatform_DestroyWindow(gdiWindow);
    return true;
}

struct Picture {
    int w, h;
    std::vector<uint8_t> y, u, v;
    Picture(int width, int height) : w(width), h(height), y(size_t(w) * h), u(size_t(w / 2) * (h / 2)), v(u.size()) {
        for (int row = 0; row < h; ++row)
            for (int x = 0; x < w; ++x) y[size_t(row) * w + x] = uint8_t(16 + (x * 7 + row * 3) % 220);
        for (size_t i = 0; i < u.size(); ++i) {
            u[i] = uint8_t(40 + i % 170);
            v[i] = uint8_t(200 - i % 150);
        }
    }
};

struct Figures {
    double ddraw, gdi, sws, convert;
};

// One pass: `calls` rounds of DirectDraw, GDI, sws_scale and I420ToARGB in turn; the medians.
Figures Pass(const Picture& p, DDOffscreenRender& dd, GDIRender& gdi, SwsToBgra& sws, std::vector<uint8_t>& argb,
             int calls) {
    std::vector<double> d, g, s, c;
    const uint8_t* planes[3] = {p.y.data(), p.u.data(), p.v.data()};
    const int strides[3] = {p.w, p.w / 2, p.w / 2};
    for (int i = 0; i < calls; ++i) {
        const double t0 = Now();
        dd.Render(p.y.data(), p.u.data(), p.v.data(), p.w, p.h, p.w, nullptr);
        const double t1 = Now();
        gdi.Render(p.y.data(), p.u.data(), p.v.data(), p.w, p.h, p.w, nullptr);
        const double t2 = Now();
        sws.Convert(planes, strides);
        const double t3 = Now();
        libyuv::I420ToARGB(p.y.data(), p.w, p.u.data(), p.w / 2, p.v.data(), p.w / 2, argb.data(), p.w * 4, p.w,
                           p.h);
        const double t4 = Now();
        g_sink = g_sink + argb[size_t(i) % argb.size()];
        d.push_back(Ms(t0, t1));
        g.push_back(Ms(t1, t2));
        s.push_back(Ms(t2, t3));
        c.push_back(Ms(t3, t4));
    }
    return Figures{Median(d), Median(g), Median(s), Median(c)};
}

void Run(int w, int h, int passes, int calls) {
    const Picture pic(w, h);
    std::vector<uint8_t> argb(size_t(w) * h * 4);
    HWND ddWindow = OrvPlatform_CreateWindow(0, 0, w, h, TRUE);
    HWND gdiWindow = OrvPlatform_CreateWindow(0, 0, w, h, TRUE);
    DDOffscreenRender dd;
    GDIRender gdi;
    SwsToBgra sws(w, h);
    if (dd.Init(0, ddWindow, w, h, &CDisplayManager::DrawHook) != 0 || !sws.valid()) {
        std::printf("%dx%d: DirectDraw renderer or swscale did not initialise\n", w, h);
        return;
    }
    gdi.Init(0, gdiWindow, w, h, &CDisplayManager::DrawHook);
    Pass(pic, dd, gdi, sws, argb, 3); // warm-up
    std::vector<double> dds, gdis, swss, converts, ddRatio, gdiRatio;
    for (int i = 0; i < passes; ++i) {
        const Figures f = Pass(pic, dd, gdi, sws, argb, calls);
        dds.push_back(f.ddraw);
        gdis.push_back(f.gdi);
        swss.push_back(f.sws);
        converts.push_back(f.convert);
        ddRatio.push_back(f.ddraw / f.convert);
        gdiRatio.push_back(f.ddraw / f.gdi);
    }
    const DDOffscreenRender::State s = dd.GetState();
    std::printf("%4dx%-4d (%s fill)  DDOffscreenRender::Render %7.3f ms   GDIRender::Render %7.3f ms   "
                "sws_scale %7.3f ms   I420ToARGB %7.3f ms   DirectDraw/I420ToARGB %.2f   DirectDraw/GDI %.2f\n",
                w, h, s.fill == DDOFFSCREEN_FILL_COPY ? "direct-copy" : "ScalePlane", Median(dds), Median(gdis),
                Median(swss), Median(converts), Median(ddRatio), Median(gdiRatio));
    OrvPlatform_DestroyWindow(ddWindow);
    OrvPlatform_DestroyWindow(gdiWindow);
}

} // namespace

int main(int argc, char** argv) {
    int passes = 7, calls = 40;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--passes") == 0) passes = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--calls") == 0) calls = std::max(5, std::atoi(argv[i + 1]));
    }
    const bool streamed = RunStream(std::max(2, passes / 2));
    std::printf("drawing alone: median of %d passes, each the median of %d calls (CPU time); goal at 1920x1080: "
                "DirectDraw <= 2.5x I420ToARGB\n",
                passes, calls);
    Run(1920, 1080, passes, calls);
    Run(704, 576, passes, calls);
    return streamed ? 0 : 1;
}
