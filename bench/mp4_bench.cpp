// MP4 files: opening through the exports (sniffing and the index through libTollan) beside
// libavformat's own open with stream-info probing, and every frame through CDataManager::ReadData
// in 64 KiB reads beside a plain av_read_frame loop; and what an open port costs in memory.
//
//   mp4_bench [passes] [directory]      (default 5 passes; media in <build>/bench-media)
//
// Media (made with ffmpeg on first use): a one-hour 352x288 H.264 + AAC file (90,000 video samples,
// moov at the end, a -stream_loop copy of a 60 s file) and a 60 s 1080p H.264 file. Every pass
// times both sides back to back (warm cache), so the machine's drift hits both; the figures are
// the medians of the passes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "OrvaneModule.h"
#include "api/PortManager.h"
#include "common/SiblingLibrary.h"
#include "source/DataManager.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

bool Exists(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && st.st_size > 0;
}

bool Make(const std::string& dir, std::string* hour, std::string* hd) {
    *hour = dir + "/mp4_352x288_1h.mp4";
    *hd = dir + "/mp4_1920x1080_60s.mp4";
    ::mkdir(dir.c_str(), 0755);
    const std::string ff = "ffmpeg -hide_banner -loglevel error -nostdin -y ";
    const std::string base = dir + "/mp4_352x288_60s.mp4";
    if (!Exists(*hour)) {
        std::printf("making %s ...\n", hour->c_str());
        std::fflush(stdout);
        if (std::system((ff + "-f lavfi -i testsrc=size=352x288:rate=25:duration=60 -f lavfi -i "
                              "sine=sample_rate=8000:duration=60 -pix_fmt yuv420p -c:v libx264 -preset ultrafast "
                              "-g 25 -bf 0 -c:a aac -ac 1 -b:a 24k '" + base + "'")
                             .c_str()) != 0 ||
            std::system((ff + "-stream_loop 59 -i '" + base + "' -c copy '" + *hour + "'").c_str()) != 0)
            return false;
    }
    if (!Exists(*hd)) {
        std::printf("making %s ...\n", hd->c_str());
        std::fflush(stdout);
        if (std::system((ff + "-f lavfi -i testsrc2=size=1920x1080:rate=25:duration=60 -pix_fmt yuv420p -c:v "
                              "libx264 -preset ultrafast -b:v 6M -g 25 -bf 0 '" + *hd + "'")
                             .c_str()) != 0)
            return false;
    }
    return Exists(*hour) && Exists(*hd);
}

// avformat_open_input + avformat_find_stream_info, closed again.
double PlainOpen(const std::string& path) {
    const auto a = Clock::now();
    AVFormatContext* f = nullptr;
    if (avformat_open_input(&f, path.c_str(), nullptr, nullptr) < 0) return -1;
    avformat_find_stream_info(f, nullptr);
    const auto b = Clock::now();
    avformat_close_input(&f);
    return Seconds(a, b);
}

double ExportOpen(const std::string& path, int32_t port, uint32_t* frames) {
    const auto a = Clock::now();
    if (ORVANE_OpenFile(port, path.c_str()) != 1) return -1;
    const auto b = Clock::now();
    CDataManager* dm = g_portManager.m_pDataManager[port].load();
    *frames = dm != nullptr ? dm->GetFileTotalFrames() : 0;
    ORVANE_CloseFile(port);
    return Seconds(a, b);
}

// Every packet's bytes through av_read_frame.
double PlainRead(const std::string& path, uint64_t* bytes) {
    AVFormatContext* f = nullptr;
    if (avformat_open_input(&f, path.c_str(), nullptr, nullptr) < 0) return -1;
    AVPacket* pkt = av_packet_alloc();
    *bytes = 0;
    const auto a = Clock::now();
    while (av_read_frame(f, pkt) >= 0) {
        *bytes += static_cast<uint64_t>(pkt->size);
        av_packet_unref(pkt);
    }
    const auto b = Clock::now();
    av_packet_free(&pkt);
    avformat_close_input(&f);
    return Seconds(a, b);
}

// Every frame through the data manager, as the play thread reads it.
double ManagerRead(const std::string& path, uint64_t* bytes) {
    CDataManager dm;
    if (dm.OpenFile(1, path.c_str()) != 3 || dm.IsIndexReady() == 0) return -1;
    std::vector<uint8_t> buf(65536);
    *bytes = 0;
    const auto a = Clock::now();
    for (;;) {
        const int32_t n = dm.ReadData(buf.data(), 65536);
        if (n <= 0) break;
        *bytes += static_cast<uint64_t>(n);
    }
    return Seconds(a, Clock::now());
}

long RssKb() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof(line), f))
        if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::atol(line + 6);
    std::fclose(f);
    return kb;
}

} // namespace

int main(int argc, char** argv) {
    const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string dir = argc > 2 ? argv[2] : std::string(ORVANE_BINARY_DIR) + "/bench-media";
    av_log_set_level(AV_LOG_ERROR);
    SetModulePathForTest(ORVANE_MODULE_FILE); // libTollan beside the built module
    std::string hour, hd;
    if (!Make(dir, &hour, &hd)) {
        std::printf("mp4_bench: could not make the media (ffmpeg missing?)\n");
        return 1;
    }

    // Memory first, before the passes raise the process's peak.
    {
        const long before = RssKb();
        const int32_t port = 3;
        if (ORVANE_OpenFile(port, hour.c_str()) != 1) return 1;
        const long open = RssKb();
        ORVANE_CloseFile(port);
        std::printf("open port on the one-hour file: RSS +%ld KiB (%.1f MiB)\n", open - before, (open - before) / 1024.0);
    }

    for (const std::string& path : {hour, hd}) {
        // Warm the cache.
        uint64_t plainBytes = 0, ourBytes = 0;
        uint32_t frames = 0;
        PlainOpen(path);
        ExportOpen(path, 2, &frames);
        std::vector<double> openRatio, ours, theirs, readRatio, ourRead, theirRead;
        for (int p = 0; p < passes; ++p) {
            const double t = PlainOpen(path);
            const double o = ExportOpen(path, 2, &frames);
            theirs.push_back(t);
            ours.push_back(o);
            openRatio.push_back(o / t);
            const double rt = PlainRead(path, &plainBytes);
            const double ro = ManagerRead(path, &ourBytes);
            theirRead.push_back(rt);
            ourRead.push_back(ro);
            readRatio.push_back((ourBytes / ro) / (plainBytes / rt));
        }
        std::printf("\n%s: %u video frames\n", path.c_str(), frames);
        std::printf("  open:  ORVANE_OpenFile %.2f ms, avformat_open_input + find_stream_info %.2f ms, ratio %.3f "
                    "(goal <= 1.1)\n",
                    Median(ours) * 1e3, Median(theirs) * 1e3, Median(openRatio));
        std::printf("  read:  CDataManager::ReadData %.0f MB/s (%llu bytes), av_read_frame %.0f MB/s (%llu bytes), "
                    "ratio %.3f (goal >= 0.7)\n",
                    ourBytes / Median(ourRead) / 1e6, static_cast<unsigned long long>(ourBytes),
                    plainBytes / Median(theirRead) / 1e6, static_cast<unsigned long long>(plainBytes),
                    Median(readRatio));
    }
    return 0;
}
