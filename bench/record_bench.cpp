// Recording and snapshot writers, each beside its own baseline in the same run.
//
//  1. Recording: the 250-frame 1080p H.264 start-code stream with A-law sound (one 320-byte
//     frame of 40 ms per video frame, the 3 s tone of the test media repeated), fed through
//     ORVANE_OpenStream (stream open mode 0, unpaced) / ORVANE_InputData and played decode-only
//     to its last picture, without a recording and with a raw (type 0), AVI (type 2) and MP4
//     (type 4) recording made by ORVANE_StartDataRecord. A recording pass is timed from
//     StartDataRecord to the return of StopDataRecord (the file finished); a play without one
//     from the first byte fed to the last picture; wall time and the process's CPU time. Passes
//     are interleaved (each pass plays all four, starting at another each time); each ratio is
//     the median of the passes' own ratios against the play without a recording in the same
//     pass. Goal: every wall-time ratio at most 1.05. On a loaded machine a play's time varies by
//     a quarter or more from pass to pass (plain ffmpeg decoding of the stream too), so each
//     writer is also timed alone: the frames of one play as the parser gives them (collected through
//     the demux callback, sound decoded with the module's A-law decoder) handed straight to the
//     writer CreateDecodeConver makes, Open to Close, in every pass; its time added to the play
//     without a recording estimates the ratio with much less noise.
//  2. Snapshots of one 1080p 4:2:0 picture (the first picture of the 1080p MJPEG test media):
//     ORVANE_ConvertToJpgFile writing a new file (as a client's snapshots go to new names) beside
//     one plain tjCompress2 of the same picture as RGB (quality 75, TJSAMP_420, into a buffer made
//     beforehand) and one tjCompressFromYUVPlanes of its planes; also the export overwriting one
//     file again and again (the truncation waits for the old data's write-back on ext4). Each
//     pass times every call several times, interleaved; a pass gives the median of its calls, the
//     figures are the medians of the passes. Goal: the export at most 1.0x tjCompress2. Then
//     ORVANE_ConvertToBmpFile's time in passes of its own (its 6 MB of write-back would slow the
//     JPEG files' disk writes if interleaved with them).
//
// The machine's load average is printed before and after: the goals are meant for a quiet machine.
//
// Usage: record_bench [--passes N (default 9, at least 5)] [--calls N (section 2, per pass)] [--only 1|2] [--dir D] [--keep]
//        [--verbose (each recording pass's times)] [--record TYPE (only that recording type beside
//        none; -1 none alone)] [--silent (the stream without sound)]
//        [--alone TYPE (plays only that type, -1 no recording, for a profile)]
//        (media are generated in the build tree on first use; the written files go to a temporary
//        folder made in D, default /tmp, removed at the end unless --keep)
#include <turbojpeg.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OrvaneModule.h"
#include "common/SiblingLibrary.h"
#include "decode/AudioDecoder.h"
#include "fixture_writers.h"
#include "record/DecodeConver.h"

using Clock = std::chrono::steady_clock;
using orvfix::Bytes;
namespace fs = std::filesystem;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string LoadAverage() {
    double one = 0, five = 0, fifteen = 0;
    FILE* f = std::fopen("/proc/loadavg", "r");
    if (f == nullptr) return "unknown";
    if (std::fscanf(f, "%lf %lf %lf", &one, &five, &fifteen) != 3) one = five = fifteen = -1;
    std::fclose(f);
    char text[96];
    std::snprintf(text, sizeof(text), "%.2f %.2f %.2f (%u cores)", one, five, fifteen,
                  std::thread::hardware_concurrency());
    return text;
}

// ---- 1. recording -----------------------------------------------------------------------------

constexpr int32_t kPort = 7;
bool g_verbose = false;
int g_onlyType = -2; // -2: every kind
bool g_silent = false; // the stream without its sound
int g_aloneType = -2;   // -2: with the play without a recording
std::atomic<int> g_pictures{0};

void CountPicture(int32_t, const uint8_t*, uint32_t, const DecodeFrameInfo* info, uint32_t) {
    if (info != nullptr && info->type == ORVANE_FRAME_TYPE_YV12) g_pictures.fetch_add(1);
}

void Feed(const Bytes& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t n = std::min<size_t>(65536, bytes.size() - at);
        if (ORVANE_InputData(kPort, bytes.data() + at, static_cast<uint32_t>(n)) == 1)
            at += n;
        else
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

bool WaitPictures(int want, double limitSeconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(limitSeconds);
    while (g_pictures.load() < want) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

double CpuNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct PlayTime {
    double wall = -1, cpu = -1; // seconds; negative on a failure
    double stop = 0;            // of the wall time: StopDataRecord (the file finished)
};

// The frames of one play as the parser hands them on (the demux callback), each a copy with its
// pointers moved into the copy; audio frames also carry their decoded 16-bit block.
struct CopiedFrame {
    FrameInfo info{};
    Bytes bytes;
    std::vector<int16_t> pcm;
};
std::vector<CopiedFrame> g_frames;
std::mutex g_framesLock;

void CollectFrame(int32_t, const FrameInfo* frame, void*) {
    if (frame == nullptr || frame->pFrame == nullptr) return;
    CopiedFrame c;
    c.info = *frame;
    c.bytes.assign(frame->pFrame, frame->pFrame + frame->nFrameLen);
    c.info.pFrame = c.bytes.data();
    if (frame->pPayload != nullptr)
        c.info.pPayload = c.bytes.data() + (frame->pPayload - frame->pFrame);
    if (frame->nType == 2 && frame->pPayload != nullptr) {
        c.pcm.resize(frame->nPayloadLen);
        uint32_t bytes = 0;
        AudioDecoder::DecodeG711A(frame->pPayload, c.pcm.data(), frame->nPayloadLen, &bytes);
    }
    std::lock_guard<std::mutex> lock(g_framesLock);
    g_frames.push_back(std::move(c));
}

// The writer of a record type alone, given the collected frames as the play graph gives them:
// video with the picture (raw, AVI) or without (MP4), sound as the decoded block described as
// 16-bit (AVI) or the parser's frame (raw, MP4). Seconds from Open to the return of Close.
double WriterAlone(int type, const std::string& path, const std::vector<uint8_t>& picture) {
    std::error_code ec;
    fs::remove(path, ec);
    const auto start = Clock::now();
    DecodeConver* writer = CreateDecodeConver(static_cast<uint32_t>(type));
    if (writer == nullptr || writer->Open(path.c_str()) < 1) {
        delete writer;
        return -1;
    }
    for (const CopiedFrame& c : g_frames) {
        if (c.info.nType == 1) {
            if (type == 4)
                writer->proc(nullptr, 0, 1920, 1080, 25, &c.info);
            else
                writer->proc(picture.data(), static_cast<uint32_t>(picture.size()), 1920, 1080, 25, &c.info);
        } else if (c.info.nType == 2) {
            FrameInfo block = c.info;
            if (type == 2) {
                block.nChannels = 1;
                block.nBits = 16;
            }
            writer->proc(reinterpret_cast<const uint8_t*>(c.pcm.data()), static_cast<uint32_t>(c.pcm.size() * 2),
                         1920, 1080, 25, &block);
        }
    }
    const bool ok = writer->Close() >= 0;
    delete writer;
    const double took = Seconds(start, Clock::now());
    return ok ? took : -1;
}

// One play of the stream; type -1 without a recording.
PlayTime PlayOnce(const Bytes& stream, int want, int type, const std::string& path, bool collect = false) {
    PlayTime t;
    g_pictures = 0;
    if (ORVANE_OpenStream(kPort, nullptr, 0, 64 * 1024 * 1024) != 1) return t;
    ORVANE_SetStreamOpenMode(kPort, 0);
    ORVANE_SetDecCallBack(kPort, &CountPicture);
    ORVANE_SetDemuxCallBack(kPort, collect ? &CollectFrame : nullptr, nullptr);
    if (ORVANE_Play(kPort, nullptr) == 1) {
        std::error_code ec;
        fs::remove(path, ec);
        const auto start = Clock::now();
        const double cpu = CpuNow();
        bool ok = type < 0 || ORVANE_StartDataRecord(kPort, path.c_str(), static_cast<uint32_t>(type)) == 1;
        if (ok) {
            Feed(stream);
            ok = WaitPictures(want, 120);
            if (type >= 0) {
                const auto stop = Clock::now();
                ok = ORVANE_StopDataRecord(kPort) == 1 && ok;
                t.stop = Seconds(stop, Clock::now());
            }
        }
        if (ok) {
            t.wall = Seconds(start, Clock::now());
            t.cpu = CpuNow() - cpu;
        }
    }
    ORVANE_Stop(kPort);
    ORVANE_CloseStream(kPort);
    return t;
}

int RecordingSection(int passes, const std::string& dir) {
    const std::string video = orvfix::MediaPath("h264_1920x1080_25_long.h264");
    const std::string alaw = orvfix::MediaPath("alaw_8000_mono.alaw");
    if (video.empty() || alaw.empty()) {
        std::fprintf(stderr, "record_bench: the test media could not be made (ffmpeg missing?)\n");
        return 1;
    }
    const std::vector<Bytes> frames = orvfix::VideoFrames(orvfix::LoadFile(video), 2);
    const Bytes tone = orvfix::LoadFile(alaw);
    if (frames.empty() || tone.empty()) return 1;
    // 40 ms of A-law per video frame: the tone repeated to the stream's length.
    Bytes sound(frames.size() * 320);
    for (size_t i = 0; i < sound.size(); ++i)
        sound[i] = tone[i % tone.size()];
    orvfix::RecordingOptions o;
    o.codec = 2;
    o.width = 1920;
    o.height = 1080;
    o.fps = 25;
    o.audioCodec = 14;
    o.sampleRate = 8000;
    if (!g_silent) o.audio = orvfix::ChunkBytes(sound, 320);
    const Bytes stream = orvfix::MakeStartCodeFile(frames, o);
    const int want = static_cast<int>(frames.size());

    struct Kind {
        const char* name = "";
        int type = -1;
        std::string path;
        PlayTime last;
        std::vector<double> wall, cpu, stop, wallRatios, cpuRatios, alone, aloneRatios;
        uintmax_t bytes = 0;
    };
    std::vector<Kind> kinds(4);
    const char* names[4] = {"no recording", "raw (type 0)", "AVI (type 2)", "MP4 (type 4)"};
    const int types[4] = {-1, 0, 2, 4};
    const char* files[4] = {"/none", "/record.raw", "/record.avi", "/record.mp4"};
    for (int i = 0; i < 4; ++i) {
        kinds[size_t(i)].name = names[i];
        kinds[size_t(i)].type = types[i];
        kinds[size_t(i)].path = dir + files[i];
    }
    // --record N keeps the play without a recording and the one of type N (-1: none alone).
    if (g_onlyType != -2)
        kinds.erase(std::remove_if(kinds.begin() + 1, kinds.end(), [](const Kind& k) { return k.type != g_onlyType; }),
                    kinds.end());
    // --alone N plays only the kind of type N (to profile one writer; no ratios).
    if (g_aloneType != -2) {
        kinds.erase(std::remove_if(kinds.begin(), kinds.end(), [](const Kind& k) { return k.type != g_aloneType; }),
                    kinds.end());
        if (kinds.empty()) return 1;
    }
    std::printf("recording: 1080p H.264 start-code stream, %d frames %s (%zu bytes), decode-only, unpaced\n", want,
                g_silent ? "without sound" : "with A-law sound", stream.size());
    std::fflush(stdout);
    // One untimed play of each: the decoder, the MP4 library and the page cache warm up.
    // The first also collects the parser's frames for the writers alone.
    for (Kind& k : kinds)
        if (PlayOnce(stream, want, k.type, k.path, &k == &kinds[0]).wall < 0) {
            std::fprintf(stderr, "record_bench: the %s play failed\n", k.name);
            return 1;
        }
    ORVANE_SetDemuxCallBack(kPort, nullptr, nullptr);
    size_t videoFrames = 0, soundFrames = 0;
    for (const CopiedFrame& c : g_frames)
        (c.info.nType == 1 ? videoFrames : soundFrames) += c.info.nType <= 2 ? 1 : 0;
    const std::vector<uint8_t> picture(size_t(1920) * 1080 * 3 / 2, 128);
    for (int p = 0; p < passes; ++p) {
        // Each pass starts at another kind, so none always follows the same one.
        for (size_t i = 0; i < kinds.size(); ++i) {
            Kind& k = kinds[(i + size_t(p)) % kinds.size()];
            k.last = PlayOnce(stream, want, k.type, k.path);
            if (k.last.wall <= 0) {
                std::fprintf(stderr, "record_bench: the %s play failed\n", k.name);
                return 1;
            }
            std::error_code ec;
            if (k.type >= 0) k.bytes = fs::file_size(k.path, ec);
        }
        // Each writer alone over the same frames, as the play graph would hand them on.
        for (Kind& k : kinds) {
            if (k.type < 0) continue;
            const double alone = WriterAlone(k.type, k.path + ".alone", picture);
            if (alone < 0) {
                std::fprintf(stderr, "record_bench: the %s writer alone failed\n", k.name);
                return 1;
            }
            k.alone.push_back(alone);
            if (kinds[0].type < 0) k.aloneRatios.push_back((kinds[0].last.wall + alone) / kinds[0].last.wall);
        }
        if (g_verbose) {
            std::printf("  pass %d:", p + 1);
            for (const Kind& k : kinds)
                std::printf(" %s %.1f ms (CPU %.1f)", k.name, k.last.wall * 1e3, k.last.cpu * 1e3);
            std::printf("\n");
        }
        for (Kind& k : kinds) {
            k.wall.push_back(k.last.wall);
            k.cpu.push_back(k.last.cpu);
            k.stop.push_back(k.last.stop);
            if (kinds[0].type < 0) {
                k.wallRatios.push_back(k.last.wall / kinds[0].last.wall);
                k.cpuRatios.push_back(k.last.cpu / kinds[0].last.cpu);
            }
        }
    }
    std::printf("  (the parser gave %zu video and %zu sound frames to the writers alone)\n", videoFrames, soundFrames);
    for (const Kind& k : kinds) {
        if (k.type < 0 || kinds[0].type >= 0) {
            std::printf("  %-13s %7.1f ms (%.1f pictures/s), CPU %7.1f ms\n", k.name, Median(k.wall) * 1e3,
                        want / Median(k.wall), Median(k.cpu) * 1e3);
            continue;
        }
        const double ratio = Median(k.wallRatios);
        std::printf("  %-13s %7.1f ms (StopDataRecord %.1f ms), CPU %7.1f ms, file %.2f MB: ratio %.3f against no "
                    "recording (goal <= 1.05: %s), CPU ratio %.3f\n",
                    k.name, Median(k.wall) * 1e3, Median(k.stop) * 1e3, Median(k.cpu) * 1e3, k.bytes / 1e6, ratio,
                    ratio <= 1.05 ? "met" : "MISSED", Median(k.cpuRatios));
        const double aloneRatio = Median(k.aloneRatios);
        std::printf("  %-13s writer alone %.1f ms: (no recording + writer alone) / no recording %.3f (%s)\n", "",
                    Median(k.alone) * 1e3, aloneRatio, aloneRatio <= 1.05 ? "within 1.05" : "above 1.05");
    }
    std::printf("  (medians of %d interleaved passes; the ratios are medians of each pass's own ratios; CPU is the "
                "process's)\n",
                passes);
    return 0;
}

// ---- 2. snapshots -----------------------------------------------------------------------------

int SnapshotSection(int passes, int calls, const std::string& dir) {
    const std::string mjpeg = orvfix::MediaPath("mjpeg_1920x1080_25.mjpeg");
    if (mjpeg.empty()) {
        std::fprintf(stderr, "record_bench: the test media could not be made (ffmpeg missing?)\n");
        return 1;
    }
    const std::vector<Bytes> jpegs = orvfix::SplitJpegFrames(orvfix::LoadFile(mjpeg));
    if (jpegs.empty()) return 1;
    const int w = 1920, h = 1080;
    const size_t ySize = size_t(w) * h, cSize = ySize / 4;
    // The first picture as packed planar 4:2:0 (the exports' layout) and as RGB made from those planes.
    std::vector<uint8_t> yuv(ySize * 3 / 2), rgb(ySize * 3);
    tjhandle dec = tjInitDecompress();
    int jw = 0, jh = 0, sub = -1, space = -1;
    unsigned char* planes[3] = {yuv.data(), yuv.data() + ySize, yuv.data() + ySize + cSize};
    int strides[3] = {w, w / 2, w / 2};
    if (tjDecompressHeader3(dec, jpegs[0].data(), jpegs[0].size(), &jw, &jh, &sub, &space) != 0 || jw != w ||
        jh != h || sub != TJSAMP_420 ||
        tjDecompressToYUVPlanes(dec, jpegs[0].data(), jpegs[0].size(), planes, w, strides, h, 0) != 0 ||
        tjDecodeYUVPlanes(dec, const_cast<const unsigned char**>(planes), strides, TJSAMP_420, rgb.data(), w, w * 3,
                          h, TJPF_RGB, 0) != 0) {
        std::fprintf(stderr, "record_bench: the 1080p picture could not be made\n");
        tjDestroy(dec);
        return 1;
    }
    tjDestroy(dec);

    tjhandle tj = tjInitCompress();
    const unsigned long bound = tjBufSize(w, h, TJSAMP_420);
    unsigned char* out = tjAlloc(static_cast<int>(bound));
    const std::string shots = dir + "/shots";
    const std::string samePath = shots + "/same.jpg", bmpPath = shots + "/picture.bmp";
    const uint32_t size = static_cast<uint32_t>(yuv.size());
    const unsigned char* cplanes[3] = {planes[0], planes[1], planes[2]};
    unsigned long plainBytes = 0, yuvBytes = 0;
    int fileNumber = 0;

    enum { kExport, kRgb, kPlanes, kOverwrite, kJpegKinds, kBmp = kJpegKinds, kKinds };
    auto once = [&](int kind) -> double {
        const std::string newPath = shots + "/" + std::to_string(fileNumber++) + ".jpg";
        const auto a = Clock::now();
        bool ok = false;
        unsigned long n = bound;
        switch (kind) {
        case kExport:
            ok = ORVANE_ConvertToJpgFile(yuv.data(), static_cast<int32_t>(size), w, h, newPath.c_str()) == 1;
            break;
        case kRgb:
            ok = tjCompress2(tj, rgb.data(), w, w * 3, h, TJPF_RGB, &out, &n, TJSAMP_420, 75, 0) == 0;
            plainBytes = n;
            break;
        case kPlanes:
            ok = tjCompressFromYUVPlanes(tj, cplanes, w, strides, h, TJSAMP_420, &out, &n, 75, 0) == 0;
            yuvBytes = n;
            break;
        case kOverwrite:
            ok = ORVANE_ConvertToJpgFile(yuv.data(), static_cast<int32_t>(size), w, h, samePath.c_str()) == 1;
            break;
        case kBmp:
            ok = ORVANE_ConvertToBmpFile(yuv.data(), size, w, h, bmpPath.c_str()) == 1;
            break;
        }
        const double s = Seconds(a, Clock::now());
        return ok ? s : -1;
    };
    std::error_code ec;
    auto clearNewFiles = [&] {
        for (int i = 0; i < fileNumber; ++i)
            fs::remove(shots + "/" + std::to_string(i) + ".jpg", ec);
        fileNumber = 0;
    };
    for (int kind = 0; kind < kKinds; ++kind)
        if (once(kind) < 0) {
            std::fprintf(stderr, "record_bench: snapshot call %d failed\n", kind);
            return 1;
        }
    const uintmax_t jpgBytes = fs::file_size(shots + "/0.jpg", ec);
    clearNewFiles();
    std::vector<double> median[kKinds], ratioRgb, ratioPlanes;
    auto timePass = [&](int first, int last) {
        std::vector<double> times[kKinds];
        for (int c = 0; c < calls; ++c)
            for (int kind = first; kind < last; ++kind) {
                const double s = once(kind);
                if (s < 0) {
                    std::fprintf(stderr, "record_bench: snapshot call %d failed\n", kind);
                    return false;
                }
                times[kind].push_back(s);
            }
        for (int kind = first; kind < last; ++kind)
            median[kind].push_back(Median(times[kind]));
        clearNewFiles();
        return true;
    };
    for (int p = 0; p < passes; ++p) {
        if (!timePass(0, kJpegKinds)) return 1;
        ratioRgb.push_back(median[kExport].back() / median[kRgb].back());
        ratioPlanes.push_back(median[kExport].back() / median[kPlanes].back());
    }
    for (int p = 0; p < passes; ++p)
        if (!timePass(kBmp, kBmp + 1)) return 1;
    tjFree(out);
    tjDestroy(tj);
    const uintmax_t bmpBytes = fs::file_size(bmpPath, ec);
    const double rgbRatio = Median(ratioRgb);
    std::printf("snapshots of one 1920x1080 4:2:0 picture (quality 75, 4:2:0), files in %s:\n", dir.c_str());
    std::printf("  ORVANE_ConvertToJpgFile, new file (%ju bytes)     %7.2f ms\n", jpgBytes,
                Median(median[kExport]) * 1e3);
    std::printf("  tjCompress2 of the picture as RGB (%lu bytes)     %7.2f ms: export ratio %.3f (goal <= 1.0: %s)\n",
                plainBytes, Median(median[kRgb]) * 1e3, rgbRatio, rgbRatio <= 1.0 ? "met" : "MISSED");
    std::printf("  tjCompressFromYUVPlanes (%lu bytes)               %7.2f ms: export ratio %.3f\n", yuvBytes,
                Median(median[kPlanes]) * 1e3, Median(ratioPlanes));
    std::printf("  ORVANE_ConvertToJpgFile over the same file         %7.2f ms\n", Median(median[kOverwrite]) * 1e3);
    std::printf("  (medians of %d interleaved passes of %d calls each)\n", passes, calls);
    std::printf("  ORVANE_ConvertToBmpFile (file written, %ju bytes) %7.2f ms (median of %d passes of %d calls)\n",
                bmpBytes, Median(median[kBmp]) * 1e3, passes, calls);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    int passes = 9, calls = 10;
    bool keep = false;
    std::string only, parent = "/tmp";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--keep") keep = true;
        else if (arg == "--verbose") g_verbose = true;
        else if (arg == "--silent") g_silent = true;
        else if (i + 1 >= argc) break;
        else if (arg == "--passes") passes = std::max(5, std::atoi(argv[++i]));
        else if (arg == "--calls") calls = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--only") only = argv[++i];
        else if (arg == "--dir") parent = argv[++i];
        else if (arg == "--record") g_onlyType = std::atoi(argv[++i]);
        else if (arg == "--alone") g_aloneType = std::atoi(argv[++i]);
    }
    SetModulePathForTest(ORVANE_MODULE_FILE); // libTollan beside the built module
    std::string pattern = parent + "/record_bench.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "record_bench: no folder could be made in %s\n", parent.c_str());
        return 1;
    }
    const std::string dir = pattern;
    std::printf("load average at the start: %s\n", LoadAverage().c_str());
    std::fflush(stdout);
    int rc = 0;
    if (only.empty() || only == "1") rc |= RecordingSection(passes, dir);
    if (only.empty() || only == "2") rc |= SnapshotSection(passes, calls, dir);
    std::printf("load average at the end: %s\n", LoadAverage().c_str());
    if (keep)
        std::printf("files kept in %s\n", dir.c_str());
    else
        fs::remove_all(dir);
    return rc;
}
