// The playback engine end to end, beside plain libavcodec in the same run.
//
//  1. Live play, decode-only: the 1080p H.264 and H.265 media (250 frames) wrapped into start-code
//     packets, pushed through ORVANE_OpenStream / ORVANE_InputData with stream open mode 0
//     (unpaced) and taken by a decode callback; pictures per second beside a plain
//     avcodec_send_packet / avcodec_receive_frame loop over the same access units (one decoding
//     thread, as the engine's decoder).
//  2. Memory: peak RSS growth of an opened idle port, then of a playing 1080p port.
//  3. Eight ports at once, each fed by its own thread: total pictures per second beside eight
//     plain loops in parallel.
//  4. A paced file at 25 fps: the time between consecutive pictures, median and 99th percentile
//     of its deviation from 40 ms.
//
// Usage: engine_bench [--passes N]      (media are generated in the build tree on first use)
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "OrvaneModule.h"
#include "api/PortManager.h"
#include "engine/Player.h"
#include "fixture_writers.h"
#include "orvane_platform.h"

using Clock = std::chrono::steady_clock;
using orvfix::Bytes;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Peak resident set of this process (VmHWM) in KiB.
long PeakRssKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

struct Media {
    std::string name;
    bool hevc;
    std::vector<Bytes> units; // access units
    Bytes recording;          // start-code packets
};

bool LoadMedia(const std::string& name, Media* m) {
    const std::string path = orvfix::MediaPath(name);
    if (path.empty()) return false;
    m->name = name;
    m->hevc = name.rfind("h265", 0) == 0;
    m->units = orvfix::SplitAccessUnits(orvfix::LoadFile(path), m->hevc);
    orvfix::RecordingOptions o;
    o.codec = m->hevc ? 4 : 2;
    o.width = 1920;
    o.height = 1080;
    o.fps = 25;
    m->recording = orvfix::MakeStartCodeFile(orvfix::VideoFrames(orvfix::LoadFile(path), o.codec), o);
    return !m->units.empty() && !m->recording.empty();
}

// The plain loop: every access unit sent, every frame received; frames decoded.
int PlainDecode(const Media& m) {
    const AVCodec* codec = avcodec_find_decoder(m.hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    if (avcodec_open2(ctx, codec, nullptr) < 0) return 0;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int frames = 0;
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0)
            ++frames;
    };
    for (const Bytes& unit : m.units) {
        pkt->data = const_cast<uint8_t*>(unit.data());
        pkt->size = static_cast<int>(unit.size());
        avcodec_send_packet(ctx, pkt);
        drain();
    }
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return frames;
}

std::atomic<int> g_pictures[160];
std::vector<Clock::time_point> g_stamps;
std::atomic<bool> g_stampOn{false};

void CountPicture(int32_t port, const uint8_t*, uint32_t, const DecodeFrameInfo* info, uint32_t) {
    if (info == nullptr || info->type != ORVANE_FRAME_TYPE_YV12) return;
    if (g_stampOn.load()) g_stamps.push_back(Clock::now());
    g_pictures[port]++;
}

void Feed(int32_t port, const Bytes& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        size_t n = std::min<size_t>(65536, bytes.size() - at);
        if (ORVANE_InputData(port, bytes.data() + at, static_cast<uint32_t>(n)) == 1)
            at += n;
        else
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

bool WaitPictures(int32_t port, int want, double limitSeconds) {
    auto end = Clock::now() + std::chrono::duration<double>(limitSeconds);
    while (g_pictures[port].load() < want) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

bool OpenLivePort(int32_t port) {
    g_pictures[port] = 0;
    if (ORVANE_OpenStream(port, nullptr, 0, 64 * 1024 * 1024) != 1) return false;
    ORVANE_SetDecCallBack(port, &CountPicture);
    return ORVANE_Play(port, nullptr) == 1;
}

void ClosePort(int32_t port) {
    ORVANE_Stop(port);
    ORVANE_CloseStream(port);
}

// Pictures per second of one live decode-only port playing the recording; 0 on a failure.
double EngineLive(const Media& m, int want) {
    const int32_t port = 1;
    if (!OpenLivePort(port)) return 0;
    auto start = Clock::now();
    Feed(port, m.recording);
    bool ok = WaitPictures(port, want, 120);
    double rate = ok ? want / Seconds(start, Clock::now()) : 0;
    ClosePort(port);
    return rate;
}

// Seconds for one live port to play the recording unpaced into a window with the GDI renderer
// and no callback (pictures counted by the player); 0 on a failure.
double EngineWindowSeconds(const Media& m, int want, HWND window) {
    const int32_t port = 4;
    if (ORVANE_OpenStream(port, nullptr, 0, 64 * 1024 * 1024) != 1) return 0;
    if (ORVANE_Play(port, window) != 1) return 0;
    auto start = Clock::now();
    Feed(port, m.recording);
    CPlayer* player = g_portManager.m_pPlayer[port];
    auto end = Clock::now() + std::chrono::seconds(120);
    bool ok = player != nullptr;
    while (ok && static_cast<int>(player->GetPlayedFrames()) < want) {
        if (Clock::now() > end) ok = false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double took = Seconds(start, Clock::now());
    ClosePort(port);
    return ok ? took : 0;
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(std::ceil(p * v.size())) - 1;
    return v[std::min(i, v.size() - 1)];
}

} // namespace

int main(int argc, char** argv) {
    int passes = 5;
    std::string only; // one section by its number, or all
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--passes") passes = std::max(1, std::atoi(argv[++i]));
        else if (std::string(argv[i]) == "--only") only = argv[++i];
    }
    auto runs = [&](const char* section) { return only.empty() || only == section; };

    Media h264, h265;
    if (!LoadMedia("h264_1920x1080_25_long.h264", &h264) ||
        !LoadMedia("h265_1920x1080_25_long.h265", &h265)) {
        std::fprintf(stderr, "engine_bench: the 1080p media could not be made (ffmpeg missing?)\n");
        return 1;
    }

    // 2. Memory first, while the process has not decoded anything yet.
    if (runs("2")) {
        const long base = PeakRssKb();
        const int32_t port = 2;
        g_pictures[port] = 0;
        ORVANE_OpenStream(port, nullptr, 0, 8 * 1024 * 1024);
        ORVANE_SetDecCallBack(port, &CountPicture);
        ORVANE_Play(port, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const long idle = PeakRssKb();
        Feed(port, h264.recording);
        WaitPictures(port, static_cast<int>(h264.units.size()), 120);
        const long playing = PeakRssKb();
        ClosePort(port);
        std::printf("memory: opened idle port (8 MB stream buffer, playing, no data) +%.1f MB peak RSS; "
                    "playing 1080p H.264 +%.1f MB more\n",
                    (idle - base) / 1024.0, (playing - idle) / 1024.0);
    }

    // 1. One port against the plain loop.
    for (const Media* m : {&h264, &h265}) {
        if (!runs("1")) break;
        const int want = static_cast<int>(m->units.size());
        // The machine's speed drifts between runs: each pass times the plain loop and the engine
        // back to back, and the ratio reported is the median of the passes' own ratios.
        double plain = 0, engine = 0;
        std::vector<double> ratios;
        for (int p = 0; p < passes; ++p) {
            auto start = Clock::now();
            int frames = PlainDecode(*m);
            const double plainRate = frames / Seconds(start, Clock::now());
            const double engineRate = EngineLive(*m, want);
            plain = std::max(plain, plainRate);
            engine = std::max(engine, engineRate);
            if (plainRate > 0) ratios.push_back(engineRate / plainRate);
        }
        std::printf(
            "%s live decode-only, %d frames: engine %.1f pictures/s, plain libavcodec %.1f pictures/s (best "
            "of %d), ratio %.3f (median of the passes)\n",
            m->hevc ? "H.265 1080p" : "H.264 1080p", want, engine, plain, passes, Median(ratios));
    }

    // 5. Window play against decode-only play of the same 1080p H.264 stream, unpaced: the GDI
    //    renderer into a 1920 x 1080 window (no callback) beside a decode callback without a window.
    if (runs("5")) {
        const int want = static_cast<int>(h264.units.size());
        HWND window = OrvPlatform_CreateWindow(0, 0, 1920, 1080, TRUE);
        std::vector<double> ratios, windowTimes, decodeTimes;
        for (int p = 0; p < passes; ++p) {
            const double decodeRate = EngineLive(h264, want);
            const double windowSeconds = EngineWindowSeconds(h264, want, window);
            if (decodeRate <= 0 || windowSeconds <= 0) continue;
            const double decodeSeconds = want / decodeRate;
            decodeTimes.push_back(decodeSeconds);
            windowTimes.push_back(windowSeconds);
            ratios.push_back(windowSeconds / decodeSeconds);
        }
        std::printf("H.264 1080p unpaced, %d frames: window play (GDI, 1920x1080) %.1f pictures/s, decode-only "
                    "%.1f pictures/s (medians of %d), window play costs %.3fx decode-only (median of the passes)\n",
                    want, want / Median(windowTimes), want / Median(decodeTimes), passes, Median(ratios));
        OrvPlatform_DestroyWindow(window);
    }

    // 3. Eight ports at once, each with its own feeding thread, beside eight plain loops.
    for (const Media* m : {&h264, &h265}) {
        if (!runs("3")) break;
        const int want = static_cast<int>(m->units.size());
        const int ports = 8;
        double engineBest = 0, plainBest = 0;
        std::vector<double> ratios;
        for (int p = 0; p < passes; ++p) {
            for (int i = 0; i < ports; ++i)
                OpenLivePort(10 + i);
            auto start = Clock::now();
            std::vector<std::thread> feeders;
            for (int i = 0; i < ports; ++i)
                feeders.emplace_back([&, i] {
                    Feed(10 + i, m->recording);
                    WaitPictures(10 + i, want, 300);
                });
            for (auto& t : feeders)
                t.join();
            double took = Seconds(start, Clock::now());
            int total = 0;
            for (int i = 0; i < ports; ++i) {
                total += g_pictures[10 + i].load();
                ClosePort(10 + i);
            }
            const double engineRate = total / took;
            engineBest = std::max(engineBest, engineRate);

            std::atomic<int> plainTotal{0};
            start = Clock::now();
            std::vector<std::thread> loops;
            for (int i = 0; i < ports; ++i)
                loops.emplace_back([&] { plainTotal += PlainDecode(*m); });
            for (auto& t : loops)
                t.join();
            const double plainRate = plainTotal.load() / Seconds(start, Clock::now());
            plainBest = std::max(plainBest, plainRate);
            if (plainRate > 0) ratios.push_back(engineRate / plainRate);
        }
        std::printf("%s, 8 ports at once: engine %.1f pictures/s in total, 8 plain loops %.1f pictures/s "
                    "(best of %d), ratio %.3f (median of the passes)\n",
                    m->hevc ? "H.265 1080p" : "H.264 1080p", engineBest, plainBest, passes, Median(ratios));
    }

    // 4. A paced 25 fps file (decode-only callback on the play thread).
    if (runs("4")) {
        char pattern[] = "/tmp/orvane_bench_XXXXXX";
        std::string dir = mkdtemp(pattern);
        const std::string file = dir + "/paced.rec";
        orvfix::SaveFile(file, h264.recording);
        const int32_t port = 3;
        g_pictures[port] = 0;
        g_stamps.clear();
        g_stamps.reserve(1024);
        g_stampOn = true;
        ORVANE_OpenFile(port, file.c_str());
        ORVANE_SetDecCallBack(port, &CountPicture);
        ORVANE_Play(port, nullptr);
        WaitPictures(port, static_cast<int>(h264.units.size()), 60);
        g_stampOn = false;
        ORVANE_Stop(port);
        ORVANE_CloseFile(port);
        std::remove(file.c_str());
        std::remove(dir.c_str());
        std::vector<double> deviation;
        for (size_t i = 1; i < g_stamps.size(); ++i)
            deviation.push_back(std::fabs(Seconds(g_stamps[i - 1], g_stamps[i]) * 1000.0 - 40.0));
        std::printf("paced 25 fps file, %zu pictures: deviation from 40 ms between pictures median %.2f ms, "
                    "99th percentile %.2f ms\n",
                    g_stamps.size(), Median(deviation), Percentile(deviation, 0.99));
    }
    return 0;
}
