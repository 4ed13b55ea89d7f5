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
//  5. Window play (GDI renderer, 1920x1080 window, no callback) against decode-only play of the
//     1080p H.264 stream, unpaced: the cost of window play as a multiple of decode-only play.
//  6. Sixteen ports playing a busy 1080p25 H.264 recording paced (testsrc2 with temporal noise at
//     6 Mbit/s, 60 s, made with ffmpeg on first use): median, 99th percentile and largest
//     deviation from 40 ms between pictures, pictures lost, and the drift of the last picture.
//  7. The resident size of one idle port (opened with an 8 MB stream buffer, playing, no data),
//     measured in a fresh process of this program (--idle-port-rss).
//
// Usage: engine_bench [--passes N] [--only SECTION] [--seconds S (section 6, default 60)]
//        (media are generated in the build tree on first use)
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
#include <mutex>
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

// A field of this process's status (VmHWM peak, VmRSS current resident set) in KiB.
long StatusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
    return -1;
}
long PeakRssKb() {
    return StatusKb("VmHWM:");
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

// Section 6: the time of every picture of each port (each port's callback runs on its own play
// thread, so each list has one writer).
std::vector<Clock::time_point> g_portStamps[160];
void StampPicture(int32_t port, const uint8_t*, uint32_t, const DecodeFrameInfo* info, uint32_t) {
    if (info == nullptr || info->type != ORVANE_FRAME_TYPE_YV12) return;
    g_portStamps[port].push_back(Clock::now());
    g_pictures[port]++;
}

// The busy recording of section 6, made once into the media folder: testsrc2 with temporal noise,
// 1080p25, 6 Mbit/s, key frame each second; start-code packets.
std::string BusyRecording(int seconds) {
    const std::string any = orvfix::MediaPath("h264_1920x1080_25_long.h264");
    if (any.empty()) return "";
    const std::string dir = any.substr(0, any.rfind('/'));
    const std::string es = dir + "/busy_1080p25_" + std::to_string(seconds) + "s.h264";
    const std::string rec = es + ".rec";
    if (!orvfix::LoadFile(rec).empty()) return rec;
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                            "'testsrc2=size=1920x1080:rate=25,noise=alls=24:allf=t' -frames:v " +
                            std::to_string(seconds * 25) +
                            " -pix_fmt yuv420p -c:v libx264 -preset ultrafast -b:v 6M -maxrate 6M -bufsize 6M "
                            "-g 25 -bf 0 -x264-params aud=1:keyint=25:min-keyint=25:scenecut=0 -f h264 '" +
                            es + ".tmp' && mv -f '" + es + ".tmp' '" + es + "'";
    if (std::system(cmd.c_str()) != 0) return "";
    orvfix::RecordingOptions o;
    o.codec = 2;
    o.width = 1920;
    o.height = 1080;
    o.fps = 25;
    const Bytes recording = orvfix::MakeStartCodeFile(orvfix::VideoFrames(orvfix::LoadFile(es), 2), o);
    if (recording.empty() || !orvfix::SaveFile(rec + ".tmp", recording)) return "";
    std::rename((rec + ".tmp").c_str(), rec.c_str());
    return rec;
}

// Section 7, in a fresh process: the resident size before and after one idle port is opened with
// an 8 MB stream buffer and plays without data.
int IdlePortRss() {
    const long before = StatusKb("VmRSS:");
    const int32_t port = 2;
    if (ORVANE_OpenStream(port, nullptr, 0, 8 * 1024 * 1024) != 1) return 1;
    ORVANE_SetDecCallBack(port, &CountPicture);
    ORVANE_Play(port, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long idle = StatusKb("VmRSS:");
    ORVANE_Stop(port);
    ORVANE_CloseStream(port);
    std::printf("idle port (fresh process, 8 MB stream buffer, playing, no data): resident size +%.2f MB "
                "(%.1f MB before, %.1f MB with the port)\n",
                (idle - before) / 1024.0, before / 1024.0, idle / 1024.0);
    return 0;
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
    int busySeconds = 60;
    std::string only; // one section by its number, or all
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--idle-port-rss") return IdlePortRss();
        if (i + 1 >= argc) break;
        if (std::string(argv[i]) == "--passes") passes = std::max(1, std::atoi(argv[++i]));
        else if (std::string(argv[i]) == "--only") only = argv[++i];
        else if (std::string(argv[i]) == "--seconds") busySeconds = std::max(2, std::atoi(argv[++i]));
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
    // 6. Sixteen ports paced on busy 1080p25 content.
    if (runs("6")) {
        const std::string file = BusyRecording(busySeconds);
        if (file.empty()) {
            std::fprintf(stderr, "engine_bench: the busy recording could not be made\n");
        } else {
            const int ports = 16, base = 40, want = busySeconds * 25;
            for (int i = 0; i < ports; ++i) {
                g_portStamps[base + i].clear();
                g_portStamps[base + i].reserve(static_cast<size_t>(want) + 16);
                g_pictures[base + i] = 0;
                ORVANE_OpenFile(base + i, file.c_str());
                ORVANE_SetDecCallBack(base + i, &StampPicture);
            }
            for (int i = 0; i < ports; ++i)
                ORVANE_Play(base + i, nullptr);
            for (int i = 0; i < ports; ++i)
                WaitPictures(base + i, want, busySeconds + 30);
            std::vector<double> deviation;
            int lost = 0;
            double worstDrift = 0;
            for (int i = 0; i < ports; ++i) {
                ORVANE_Stop(base + i);
                ORVANE_CloseFile(base + i);
                const std::vector<Clock::time_point>& t = g_portStamps[base + i];
                lost += std::max(0, want - static_cast<int>(t.size()));
                for (size_t k = 1; k < t.size(); ++k)
                    deviation.push_back(std::fabs(Seconds(t[k - 1], t[k]) * 1000.0 - 40.0));
                if (t.size() >= 500) {
                    // Each picture's lateness against the first one's time plus 40 ms a picture; the
                    // drift is the median lateness of the last 10 s less that of the first 10 s
                    // (the first pictures of 16 ports starting at once come late by themselves).
                    std::vector<double> early, late;
                    for (size_t k = 0; k < t.size(); ++k) {
                        const double lateness = Seconds(t.front(), t[k]) * 1000.0 - 40.0 * k;
                        if (k < 250) early.push_back(lateness);
                        if (k + 250 >= t.size()) late.push_back(lateness);
                    }
                    const double drift = Median(late) - Median(early);
                    if (std::fabs(drift) > std::fabs(worstDrift)) worstDrift = drift;
                }
            }
            double largest = 0;
            for (double d : deviation)
                largest = std::max(largest, d);
            if (std::getenv("ORVANE_BENCH_DETAIL") != nullptr) {
                std::vector<double> atKey, other;
                for (int i = 0; i < ports; ++i) {
                    const std::vector<Clock::time_point>& t = g_portStamps[base + i];
                    for (size_t k = 1; k < t.size(); ++k)
                        (k % 25 == 0 || k % 25 == 1 ? atKey : other)
                            .push_back(Seconds(t[k - 1], t[k]) * 1000.0 - 40.0);
                }
                const std::vector<Clock::time_point>& t = g_portStamps[base];
                std::printf("  intervals ending at a key frame or just after one: p1 %.2f ms, p99 %.2f ms; others "
                            "p1 %.2f ms, p99 %.2f ms; port %d last intervals:",
                            Percentile(atKey, 0.01), Percentile(atKey, 0.99), Percentile(other, 0.01),
                            Percentile(other, 0.99), base);
                for (size_t k = t.size() > 4 ? t.size() - 4 : 1; k < t.size(); ++k)
                    std::printf(" %.1f", Seconds(t[k - 1], t[k]) * 1000.0);
                std::printf("\n");
            }
            std::printf("16 ports paced, busy 1080p25 H.264 (%d s, 6 Mbit/s): deviation from 40 ms between "
                        "pictures median %.2f ms, 99th percentile %.2f ms, largest %.2f ms; %d pictures lost; "
                        "largest drift (last 10 s against the first 10 s) %.1f ms\n",
                        busySeconds, Median(deviation), Percentile(deviation, 0.99), largest, lost, worstDrift);
        }
    }

    // 7. An idle port's resident size, in a fresh process.
    if (runs("7")) {
        const std::string self = "'" + std::string(argv[0]) + "' --idle-port-rss";
        std::fflush(stdout);
        if (std::system(self.c_str()) != 0) std::fprintf(stderr, "engine_bench: the idle-port run failed\n");
    }
    return 0;
}
