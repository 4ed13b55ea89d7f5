// MJPEG decoding through the adapter beside a plain TurboJPEG loop, in one run.
//
// Stream: the 250-frame 1080p 4:2:0 MJPEG stream of the test media, cut into pictures.
//   plain     : tjDecompressToYUVPlanes of each picture straight into a packed 4:2:0 buffer
//   copy-out  : ChipMJpegDecoder (over libOrvaneMjpeg) copying each picture into the same kind of
//               buffer
//   no buffer : ChipMJpegDecoder with no buffer and no window (the picture is only decoded)
// Passes are interleaved (plain, copy-out, no buffer, plain, ...), each timed in the thread's CPU
// time; the figures are the medians of the per-pass ratios.
//
// Goals: copy-out at least 0.90x the plain loop's pictures per second; no buffer at least 0.97x.
//
// Usage: mjpeg_bench [--passes N]
#include <time.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decode/ChipMJpegDecoder.h"
#include "fixture_writers.h"

using namespace orvfix;

namespace {

double CpuNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double PlainPass(const std::vector<Bytes>& frames, std::vector<uint8_t>& buffer, int w, int h) {
    tjhandle tj = tjInitDecompress();
    const double t0 = CpuNow();
    for (const Bytes& f : frames) {
        unsigned char* planes[3] = {buffer.data(), buffer.data() + size_t(w) * h,
                                    buffer.data() + size_t(w) * h * 5 / 4};
        int strides[3] = {w, w / 2, w / 2};
        tjDecompressToYUVPlanes(tj, f.data(), (unsigned long)f.size(), planes, w, strides, h, 0);
    }
    const double t = CpuNow() - t0;
    tjDestroy(tj);
    return t;
}

double AdapterPass(const std::vector<Bytes>& frames, std::vector<uint8_t>* buffer, int w, int h) {
    ChipMJpegDecoder decoder;
    if (decoder.Init(0, nullptr, nullptr, 2) != 0) return -1;
    const double t0 = CpuNow();
    for (const Bytes& f : frames) {
        int32_t bw = w, bh = h;
        decoder.DecodeVideo(f.data(), uint32_t(f.size()), buffer != nullptr ? buffer->data() : nullptr, &bw,
                            &bh);
    }
    return CpuNow() - t0;
}

} // namespace

int main(int argc, char** argv) {
    int passes = 7;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--passes") == 0) passes = std::max(1, std::atoi(argv[i + 1]));
    const std::string media = MediaPath("mjpeg_1920x1080_25.mjpeg");
    if (media.empty()) {
        std::fprintf(stderr, "mjpeg_bench: no media (ffmpeg missing?)\n");
        return 1;
    }
    const std::vector<Bytes> frames = SplitJpegFrames(LoadFile(media));
    const int w = 1920, h = 1080;
    // The built module's folder holds libOrvaneMjpeg.so.
    SetModulePathForTest(ORVANE_BINARY_DIR "/lib/libOrvaneModule.so");
    std::vector<uint8_t> buffer(size_t(w) * h * 3 / 2);
    std::vector<double> copyRatio, bareRatio;
    double plainBest = 1e9;
    for (int p = 0; p < passes; ++p) {
        const double plain = PlainPass(frames, buffer, w, h);
        const double copy = AdapterPass(frames, &buffer, w, h);
        const double bare = AdapterPass(frames, nullptr, w, h);
        if (copy < 0 || bare < 0) {
            std::fprintf(stderr, "mjpeg_bench: the MJPEG library did not load\n");
            return 1;
        }
        plainBest = std::min(plainBest, plain);
        copyRatio.push_back(plain / copy);
        bareRatio.push_back(plain / bare);
    }
    std::printf("frames %zu, plain TurboJPEG %.2f ms per picture (best pass)\n", frames.size(),
                plainBest * 1000 / double(frames.size()));
    std::printf("copy-out  : %.3fx the plain loop's pictures per second (goal >= 0.90)\n", Median(copyRatio));
    std::printf("no buffer : %.3fx the plain loop's pictures per second (goal >= 0.97)\n", Median(bareRatio));
    return 0;
}
