// libFuzzer target of the FFmpeg video decoders. The whole input is an elementary stream (so any
// .h264 / .h265 file is a seed as it stands), cut into packets at its access unit delimiters; its
// last byte seeds the choices: the codec, the size of the picture buffer (too small, 352x288,
// odd, 1080p) and whether each picture is also drawn. Every picture copied out must fit the
// buffer it was given; every plane a renderer gets must be readable for the picture's size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "decode/FfmpegVideoDecoder.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "decode_fuzz: %s\n", what);
    std::abort();
}

// Reads every byte a renderer may read: width x height luma in rows `stride` apart and
// ((width + 1) / 2) x ((height + 1) / 2) of each chroma plane in rows stride / 2 apart.
class ReadingRender : public VideoRender {
public:
    int32_t Init(uint32_t, HWND, int32_t, int32_t, DrawCallback) override { return 0; }
    int32_t Release() override { return 0; }
    int32_t Render(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width, int32_t height,
                   int32_t stride, const RECT*) override {
        if (width <= 0 || height <= 0 || stride < width) Fail("renderer got a bad picture size");
        uint32_t sum = 0;
        for (int32_t r = 0; r < height; ++r)
            for (int32_t c = 0; c < width; ++c)
                sum += y[size_t(r) * stride + c];
        for (int32_t r = 0; r < (height + 1) / 2; ++r)
            for (int32_t c = 0; c < (width + 1) / 2; ++c)
                sum += u[size_t(r) * (stride / 2) + c] + v[size_t(r) * (stride / 2) + c];
        m_sum += sum;
        return 0;
    }
    void UpdateWindowRect() override {}
    uint64_t m_sum = 0;
};

bool IsDelimiter(const uint8_t* p, bool hevc) {
    return hevc ? ((p[3] >> 1) & 0x3F) == 35 : (p[3] & 0x1F) == 9;
}

// Packets: from one access unit delimiter to the next (or pieces of 2048 bytes without any).
std::vector<std::pair<const uint8_t*, size_t>> Packets(const uint8_t* data, size_t size, bool hevc) {
    std::vector<size_t> cuts;
    for (size_t i = 0; i + 4 <= size; ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && IsDelimiter(data + i, hevc))
            cuts.push_back(i);
    std::vector<std::pair<const uint8_t*, size_t>> out;
    if (cuts.empty()) {
        for (size_t i = 0; i < size; i += 2048)
            out.push_back({data + i, std::min<size_t>(2048, size - i)});
        return out;
    }
    if (cuts[0] != 0) out.push_back({data, cuts[0]});
    for (size_t k = 0; k < cuts.size(); ++k) {
        const size_t end = k + 1 < cuts.size() ? cuts[k + 1] : size;
        out.push_back({data + cuts[k], end - cuts[k]});
    }
    return out;
}

} // namespace

// FFmpeg's complaints about damaged streams and the decoders' standard-output texts would bury
// libFuzzer's own output.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    av_log_set_level(AV_LOG_QUIET);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    const uint8_t choice = data[size - 1];
    // Seed files keep their codec: a stream whose first delimiter is HEVC's goes to H.265.
    bool hevc = false;
    for (size_t i = 0; i + 4 <= size && i < 64; ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            hevc = IsDelimiter(data + i, true);
            break;
        }
    if (choice & 1) hevc = !hevc;
    static const int32_t kSizes[4][2] = {{16, 16}, {352, 288}, {351, 287}, {1920, 1080}};
    const int32_t bw = kSizes[(choice >> 1) & 3][0], bh = kSizes[(choice >> 1) & 3][1];
    const bool draw = (choice & 8) != 0;

    std::unique_ptr<FfmpegVideoDecoder> decoder;
    if (hevc) {
        decoder.reset(new FfmpegH265VideoDecoder());
    } else {
        decoder.reset(new FfmpegH264VideoDecoder());
    }
    decoder->Init(0, nullptr, nullptr, RENDER_MODE_GDI);
    decoder->m_pRender[0] = new ReadingRender();
    // The buffer is exactly the size the caller says it made it for.
    std::vector<uint8_t> buffer(size_t(bw) * bh * 3 / 2);
    auto one = [&](const uint8_t* p, size_t n) {
        int32_t w = bw, h = bh;
        const int32_t r =
            decoder->DecodeVideo(p, uint32_t(n), (choice & 16) ? nullptr : buffer.data(), &w, &h, draw);
        if (r > 0 && (w <= 0 || h <= 0)) Fail("picture with a bad size");
        if (r < 0 && r != -11 && r != -12) decoder->Reset();
        return r;
    };
    for (const auto& packet : Packets(data, size - 1, hevc))
        one(packet.first, packet.second);
    for (int i = 0; i < 32 && one(nullptr, 0) > 0; ++i) {
    }
    return 0;
}
