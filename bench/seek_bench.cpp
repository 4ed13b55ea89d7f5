// Frame seeks of a paused port beside plain libavcodec, in the same run.
//
// The 250-frame 1080p H.264 and H.265 start-code recordings (a key frame every 25 frames) play
// paused into a 1920x1080 window. For the targets key + 0, + 1, + 12, + 13 and + 24 of several
// groups, the time from ORVANE_SetCurrentFrameNum to the draw callback of the target's picture,
// beside a plain avcodec_send_packet / avcodec_receive_frame loop (one decoding thread, as the
// engine's decoder) that flushes and decodes the same packets from the key frame through the
// target; and what 12 more frames cost (key + 13 against key + 1) on both sides. Also one
// ORVANE_PrevFrame from key + 24, and 24 PrevFrames walking a group down to its key frame, on the
// same scale. Each figure is the median of the passes; the ratio is taken pass by pass. Last, the
// MP4 seeks of the same H.264 stream beside its start-code seeks.
//
// Usage: seek_bench [--passes N] [--mp4]   (--mp4: only the MP4 part; media are generated in the
// build tree on first use)
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "OrvaneModule.h"
#include "common/SiblingLibrary.h"
#include "fixture_writers.h"
#include "orvane_platform.h"

using Clock = std::chrono::steady_clock;
using orvfix::Bytes;

namespace {

double Ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The plain loop: one open decoder, flushed before each seek like a player's.
struct Plain {
    explicit Plain(bool hevc) {
        const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
        ctx = avcodec_alloc_context3(codec);
        ctx->thread_count = 1;
        avcodec_open2(ctx, codec, nullptr);
        pkt = av_packet_alloc();
        frame = av_frame_alloc();
    }
    ~Plain() {
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
    }
    // Decodes from the key frame until the target's picture is out; milliseconds.
    double Seek(const std::vector<Bytes>& units, int key, int target) {
        const auto start = Clock::now();
        avcodec_flush_buffers(ctx);
        int out = 0;
        const int want = target - key + 1;
        for (int i = key; i < static_cast<int>(units.size()) && out < want; ++i) {
            pkt->data = const_cast<uint8_t*>(units[i].data());
            pkt->size = static_cast<int>(units[i].size());
            avcodec_send_packet(ctx, pkt);
            while (out < want && avcodec_receive_frame(ctx, frame) == 0)
                ++out;
        }
        if (out < want) {
            avcodec_send_packet(ctx, nullptr);
            while (out < want && avcodec_receive_frame(ctx, frame) == 0)
                ++out;
        }
        return Ms(start, Clock::now());
    }
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
};

std::atomic<int> g_draws{0};
void CountDraw(int32_t, ORVANE_HDC, void*) {
    g_draws++;
}

bool WaitDraw(int before, double limitMs = 10000) {
    const auto end = Clock::now() + std::chrono::duration<double, std::milli>(limitMs);
    while (g_draws.load() <= before) {
        if (Clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// One engine step (a control call) timed to the draw callback of its picture; -1 on a time-out.
template <class F> double EngineStep(F&& call) {
    const int before = g_draws.load();
    const auto start = Clock::now();
    if (call() != 1) return -1;
    if (!WaitDraw(before)) return -1;
    const double ms = Ms(start, Clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // nothing else comes
    return ms;
}

void RunMedia(const std::string& name, int passes) {
    const bool hevc = name.rfind("h265", 0) == 0;
    const std::string path = orvfix::MediaPath(name);
    if (path.empty()) {
        std::printf("%s: no media (ffmpeg missing)\n", name.c_str());
        return;
    }
    const std::vector<Bytes> units = orvfix::VideoFrames(orvfix::LoadFile(path), hevc ? 4 : 2);
    orvfix::RecordingOptions o;
    o.codec = hevc ? 4 : 2;
    o.width = 1920;
    o.height = 1080;
    o.fps = 25;
    char pattern[] = "/tmp/orvane_seek_bench_XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string file = dir + "/" + name + ".rec";
    orvfix::SaveFile(file, orvfix::MakeStartCodeFile(units, o));

    const int32_t port = 1;
    HWND window = OrvPlatform_CreateWindow(0, 0, 1920, 1080, TRUE);
    if (ORVANE_OpenFile(port, file.c_str()) != 1) return;
    ORVANE_RigisterDrawFun(port, &CountDraw, nullptr);
    g_draws = 0;
    ORVANE_Play(port, window);
    WaitDraw(0);
    ORVANE_Pause(port, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    Plain plain(hevc);
    const int groups[] = {25, 75, 125, 175, 225};
    const int offsets[] = {0, 1, 12, 13, 24};
    std::printf("%s (%zu frames)\n", name.c_str(), units.size());
    std::printf("  %-28s %10s %10s %8s\n", "seek", "engine ms", "plain ms", "ratio");
    // Per offset, the engine's and the plain loop's median; the cost of 12 more frames is the
    // difference of key + 13 and key + 1 on both sides.
    double engineAt[25] = {}, plainAt[25] = {};
    for (int off : offsets) {
        std::vector<double> engine, loop, ratio;
        for (int pass = 0; pass < passes; ++pass) {
            for (int key : groups) {
                const int target = key + off;
                const double e = EngineStep([&] { return ORVANE_SetCurrentFrameNum(port, static_cast<uint32_t>(target)); });
                if (ORVANE_GetCurrentFrameNum(port) != static_cast<uint32_t>(target + 1))
                    std::printf("  (frame %d: counter %u)\n", target, ORVANE_GetCurrentFrameNum(port));
                const double p = plain.Seek(units, key, target);
                if (e < 0) continue;
                engine.push_back(e);
                loop.push_back(p);
                ratio.push_back(e / p);
            }
        }
        char label[64];
        std::snprintf(label, sizeof(label), "SetCurrentFrameNum key + %d", off);
        std::printf("  %-28s %10.2f %10.2f %8.2f\n", label, Median(engine), Median(loop), Median(ratio));
        engineAt[off] = Median(engine);
        plainAt[off] = Median(loop);
    }
    const double extraEngine = engineAt[13] - engineAt[1], extraPlain = plainAt[13] - plainAt[1];
    std::printf("  %-28s %10.2f %10.2f %8.2f\n", "12 more frames (13 - 1)", extraEngine, extraPlain,
                extraPlain > 0 ? extraEngine / extraPlain : 0.0);
    // One PrevFrame from key + 24, and a walk of 24 PrevFrames down to the key frame.
    std::vector<double> prevE, prevP, prevR, walkE, walkP, walkR;
    for (int pass = 0; pass < passes; ++pass) {
        for (int key : groups) {
            EngineStep([&] { return ORVANE_SetCurrentFrameNum(port, static_cast<uint32_t>(key + 24)); });
            double walk = 0, walkPlain = 0;
            bool ok = true;
            for (int step = 0; step < 24; ++step) {
                const double e = EngineStep([&] { return ORVANE_PrevFrame(port); });
                const double p = plain.Seek(units, key, key + 23 - step);
                if (e < 0) {
                    ok = false;
                    break;
                }
                if (step == 0) {
                    prevE.push_back(e);
                    prevP.push_back(p);
                    prevR.push_back(e / p);
                }
                walk += e;
                walkPlain += p;
            }
            if (ORVANE_GetCurrentFrameNum(port) != static_cast<uint32_t>(key + 1))
                std::printf("  (walk from %d ends at counter %u)\n", key + 24, ORVANE_GetCurrentFrameNum(port));
            if (!ok) continue;
            walkE.push_back(walk);
            walkP.push_back(walkPlain);
            walkR.push_back(walk / walkPlain);
        }
    }
    std::printf("  %-28s %10.2f %10.2f %8.2f\n", "PrevFrame from key + 24", Median(prevE), Median(prevP),
                Median(prevR));
    std::printf("  %-28s %10.2f %10.2f %8.2f\n", "24 PrevFrames to the key", Median(walkE), Median(walkP),
                Median(walkR));
    ORVANE_Stop(port);
    ORVANE_CloseFile(port);
    ORVANE_RigisterDrawFun(port, nullptr, nullptr);
    OrvPlatform_DestroyWindow(window);
    std::remove(file.c_str());
    std::remove(dir.c_str());
}

// MP4 seeks beside start-code seeks of the same stream: the 1080p H.264 stream as an MP4 (the
// same samples) and as a start-code recording, both paused, the time from SetCurrentFrameNum to
// the draw of the target for key + 0, + 12 and + 24 of several groups. The ratio is MP4 over
// start-code, pass by pass.
std::atomic<int> g_portDraws[8];
void CountPortDraw(int32_t port, ORVANE_HDC, void*) {
    if (port >= 0 && port < 8) g_portDraws[port]++;
}

// The seek timed to the draw of its port's picture; -1 on a time-out.
double SeekToDraw(int32_t port, int target) {
    const int before = g_portDraws[port].load();
    const auto start = Clock::now();
    if (ORVANE_SetCurrentFrameNum(port, static_cast<uint32_t>(target)) != 1) return -1;
    const auto end = start + std::chrono::seconds(10);
    while (g_portDraws[port].load() <= before) {
        if (Clock::now() > end) return -1;
        std::this_thread::yield();
    }
    const double ms = Ms(start, Clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // nothing else comes
    return ms;
}

void RunMp4(int passes) {
    const std::string name = "h264_1920x1080_25_long.h264";
    const std::string es = orvfix::MediaPath(name);
    const std::string mp4 = orvfix::MediaPath("h264_1920x1080_25_long.mp4");
    if (es.empty() || mp4.empty()) {
        std::printf("MP4 seeks: no media (ffmpeg missing)\n");
        return;
    }
    const std::vector<Bytes> units = orvfix::VideoFrames(orvfix::LoadFile(es), 2);
    orvfix::RecordingOptions o;
    o.codec = 2;
    o.width = 1920;
    o.height = 1080;
    o.fps = 25;
    char pattern[] = "/tmp/orvane_seek_bench_XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string rec = dir + "/" + name + ".rec";
    orvfix::SaveFile(rec, orvfix::MakeStartCodeFile(units, o));

    HWND windows[2] = {OrvPlatform_CreateWindow(0, 0, 1920, 1080, TRUE),
                       OrvPlatform_CreateWindow(0, 0, 1920, 1080, TRUE)};
    const int32_t ports[2] = {2, 3}; // start-code, MP4
    const std::string files[2] = {rec, mp4};
    SetModulePathForTest(ORVANE_MODULE_FILE); // libTollan beside the built module
    for (int i = 0; i < 2; ++i) {
        if (ORVANE_OpenFile(ports[i], files[i].c_str()) != 1 || ORVANE_GetFileTotalFrames(ports[i]) != units.size()) {
            std::printf("MP4 seeks: %s not indexed\n", files[i].c_str());
            return;
        }
        ORVANE_RigisterDrawFun(ports[i], &CountPortDraw, nullptr);
        ORVANE_Play(ports[i], windows[i]);
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (g_portDraws[ports[i]].load() == 0 && Clock::now() < end)
            std::this_thread::yield();
        ORVANE_Pause(ports[i], 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::printf("MP4 seeks beside the start-code seeks of the same stream (%s)\n", name.c_str());
    std::printf("  %-28s %10s %10s %8s\n", "seek", "mp4 ms", "start ms", "ratio");
    const int groups[] = {25, 75, 125, 175, 225};
    for (int off : {0, 12, 24}) {
        std::vector<double> m, sc, ratio;
        for (int pass = 0; pass < passes; ++pass) {
            for (int key : groups) {
                const int target = key + off;
                const double a = SeekToDraw(ports[0], target);
                const double b = SeekToDraw(ports[1], target);
                // The counter follows the draw of the picture it names a moment later.
                for (int i = 0; i < 2; ++i) {
                    const auto until = Clock::now() + std::chrono::seconds(1);
                    while (ORVANE_GetCurrentFrameNum(ports[i]) != static_cast<uint32_t>(target + 1) && Clock::now() < until)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    if (ORVANE_GetCurrentFrameNum(ports[i]) != static_cast<uint32_t>(target + 1))
                        std::printf("  (port %d frame %d: counter %u)\n", ports[i], target,
                                    ORVANE_GetCurrentFrameNum(ports[i]));
                }
                if (a < 0 || b < 0) continue;
                sc.push_back(a);
                m.push_back(b);
                ratio.push_back(b / a);
            }
        }
        char label[64];
        std::snprintf(label, sizeof(label), "SetCurrentFrameNum key + %d", off);
        std::printf("  %-28s %10.2f %10.2f %8.2f\n", label, Median(m), Median(sc), Median(ratio));
    }
    for (int32_t port : ports) {
        ORVANE_Stop(port);
        ORVANE_CloseFile(port);
        ORVANE_RigisterDrawFun(port, nullptr, nullptr);
    }
    for (HWND w : windows)
        OrvPlatform_DestroyWindow(w);
    std::remove(rec.c_str());
    std::remove(dir.c_str());
}

} // namespace

int main(int argc, char** argv) {
    int passes = 5;
    bool mp4Only = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--passes") == 0 && i + 1 < argc) passes = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--mp4") == 0) mp4Only = true;
    }
    if (!mp4Only)
        for (const char* media : {"h264_1920x1080_25_long.h264", "h265_1920x1080_25_long.h265"})
            RunMedia(media, passes);
    RunMp4(passes);
    return 0;
}
