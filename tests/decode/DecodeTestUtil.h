// Shared helpers of the decoder tests: the media's access units, ffmpeg's own decode of the same
// stream as the reference, a decode loop that also takes the held pictures at the end, and a
// renderer that records what it is given.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "decode/FfmpegVideoDecoder.h"
#include "fixture_writers.h"
#include "orvane_platform.h"
#include "trace_capture.h"
#include "video/VideoRender.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}
#include <libyuv/convert.h>

namespace dectest {

using orvfix::Bytes;

inline bool IsHevc(const std::string& name) {
    return name.rfind("h265", 0) == 0;
}

// Access units of a generated stream; empty (and the test skipped by the caller) without ffmpeg.
inline std::vector<Bytes> Units(const std::string& name) {
    const std::string path = orvfix::MediaPath(name);
    if (path.empty()) return {};
    return orvfix::SplitAccessUnits(orvfix::LoadFile(path), IsHevc(name));
}

// ffmpeg's decode of a generated stream as raw frames of one pixel format, read frame by frame.
class Reference {
public:
    Reference(const std::string& name, const std::string& pixFmt, size_t frameBytes)
        : m_frameBytes(frameBytes) {
        const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -i '" +
                                orvfix::MediaPath(name) + "' -fps_mode passthrough -f rawvideo -pix_fmt " +
                                pixFmt + " - 2>/dev/null";
        m_pipe = ::popen(cmd.c_str(), "r");
    }
    ~Reference() {
        if (m_pipe != nullptr) ::pclose(m_pipe);
    }
    Reference(const Reference&) = delete;
    Reference& operator=(const Reference&) = delete;
    // The next frame; false at the end of ffmpeg's output.
    bool Next(Bytes* frame) {
        if (m_pipe == nullptr) return false;
        frame->resize(m_frameBytes);
        return std::fread(frame->data(), 1, m_frameBytes, m_pipe) == m_frameBytes;
    }

private:
    FILE* m_pipe = nullptr;
    size_t m_frameBytes;
};

// Decodes every unit, then takes the held pictures with end-of-stream calls. For each picture
// copied out: onPicture(buffer, width, height, cameFromDrain). Returns the number of pictures.
inline int DecodeAll(IDecode& decoder, const std::vector<Bytes>& units, int32_t bufferWidth,
                     int32_t bufferHeight,
                     const std::function<void(const uint8_t*, int32_t, int32_t, bool)>& onPicture) {
    std::vector<uint8_t> buffer(size_t(bufferWidth) * bufferHeight * 3 / 2);
    int pictures = 0;
    auto one = [&](const uint8_t* data, uint32_t length, bool drain) {
        int32_t w = bufferWidth, h = bufferHeight;
        const int32_t r = decoder.DecodeVideo(data, length, buffer.data(), &w, &h);
        if (r > 0) {
            ++pictures;
            onPicture(buffer.data(), w, h, drain);
        }
        return r;
    };
    for (const Bytes& unit : units) {
        const int32_t r = one(unit.data(), uint32_t(unit.size()), false);
        EXPECT_TRUE(r >= 0 || r == -11) << "decode result " << r;
    }
    for (int i = 0; i < 64 && one(nullptr, 0, true) > 0; ++i) {
    }
    return pictures;
}

// A renderer that records its calls and, on request, a packed copy of the last picture.
class FakeRender : public VideoRender {
public:
    static std::atomic<int> s_alive;
    explicit FakeRender(bool keepPicture = false) : m_keep(keepPicture) { ++s_alive; }
    ~FakeRender() override { --s_alive; }

    int32_t Init(uint32_t, HWND window, int32_t, int32_t, DrawCallback) override {
        m_hWnd = window;
        return 0;
    }
    int32_t Release() override { return 0; }
    int32_t Render(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width, int32_t height,
                   int32_t stride, const RECT* sourceRect) override {
        ++m_renders;
        m_width = width;
        m_height = height;
        m_hadRect = sourceRect != nullptr;
        if (sourceRect != nullptr) m_rect = *sourceRect;
        if (m_keep) {
            // Packed 4:2:0 the way the copy-out lays it down.
            const size_t w = size_t(width), h = size_t(height), cw = w / 2, ch = h / 2;
            m_picture.assign(w * h * 3 / 2, 0);
            for (size_t r = 0; r < h; ++r)
                std::copy_n(y + r * stride, w, m_picture.data() + r * w);
            for (size_t r = 0; r < ch; ++r) {
                std::copy_n(u + r * (stride / 2), cw, m_picture.data() + w * h + r * cw);
                std::copy_n(v + r * (stride / 2), cw, m_picture.data() + w * h * 5 / 4 + r * cw);
            }
        } else {
            // Touch the picture's first and last luma bytes (a stale pointer shows under ASan).
            m_sum += y[0] + y[size_t(height - 1) * stride + width - 1];
        }
        return 0;
    }
    void UpdateWindowRect() override {}
    int32_t ChangeWnd(HWND window) override {
        ++m_changes;
        m_hWnd = window;
        return 0;
    }

    bool m_keep;
    HWND m_hWnd = nullptr;
    int m_renders = 0;
    int m_changes = 0;
    int32_t m_width = 0, m_height = 0;
    bool m_hadRect = false;
    RECT m_rect{};
    uint64_t m_sum = 0;
    std::vector<uint8_t> m_picture;
};
inline std::atomic<int> FakeRender::s_alive{0};

inline void SizeFromName(const std::string& name, int* w, int* h) {
    *w = *h = 0;
    const size_t at = name.find('_');
    std::sscanf(name.c_str() + at + 1, "%dx%d", w, h);
}

// Packs I420 planes (strides s, cs) into the copy-out layout: w x h, then (w/2) x (h/2) of U at
// w*h and of V at w*h*5/4.
inline Bytes Pack(const uint8_t* y, int s, const uint8_t* u, const uint8_t* v, int cs, int w, int h) {
    Bytes out(size_t(w) * h * 3 / 2, 0);
    for (int r = 0; r < h; ++r)
        std::memcpy(&out[size_t(r) * w], y + size_t(r) * s, w);
    for (int r = 0; r < h / 2; ++r) {
        std::memcpy(&out[size_t(w) * h + size_t(r) * (w / 2)], u + size_t(r) * cs, w / 2);
        std::memcpy(&out[size_t(w) * h * 5 / 4 + size_t(r) * (w / 2)], v + size_t(r) * cs, w / 2);
    }
    return out;
}

// ffmpeg's raw frame of a native pixel format, brought to 8-bit 4:2:0 with libyuv and packed.
inline Bytes ConvertReference(const Bytes& raw, AVPixelFormat fmt, int w, int h) {
    uint8_t* src[4];
    int lines[4];
    av_image_fill_arrays(src, lines, raw.data(), fmt, w, h, 1);
    const int cs = (w + 1) / 2;
    Bytes i420(size_t(w) * h + 2 * size_t(cs) * ((h + 1) / 2));
    uint8_t* y = i420.data();
    uint8_t* u = y + size_t(w) * h;
    uint8_t* v = u + size_t(cs) * ((h + 1) / 2);
    int r = -1;
    switch (fmt) {
    case AV_PIX_FMT_YUV420P:
        return Pack(src[0], lines[0], src[1], src[2], lines[1], w, h);
    case AV_PIX_FMT_YUV422P:
        r = libyuv::I422ToI420(src[0], lines[0], src[1], lines[1], src[2], lines[2], y, w, u, cs, v, cs, w,
                               h);
        break;
    case AV_PIX_FMT_YUV444P:
        r = libyuv::I444ToI420(src[0], lines[0], src[1], lines[1], src[2], lines[2], y, w, u, cs, v, cs, w,
                               h);
        break;
    case AV_PIX_FMT_YUV420P10LE:
        r = libyuv::I010ToI420(reinterpret_cast<const uint16_t*>(src[0]), lines[0] / 2,
                               reinterpret_cast<const uint16_t*>(src[1]), lines[1] / 2,
                               reinterpret_cast<const uint16_t*>(src[2]), lines[2] / 2, y, w, u, cs, v, cs, w,
                               h);
        break;
    default:
        break;
    }
    EXPECT_EQ(r, 0);
    return Pack(y, w, u, v, cs, w, h);
}

using ::TraceCapture;

inline IDecode* MakeDecoder(bool hevc) {
    if (hevc) return new FfmpegH265VideoDecoder();
    return new FfmpegH264VideoDecoder();
}

} // namespace dectest

#define SKIP_WITHOUT_MEDIA(units)                                                                            \
    if ((units).empty()) GTEST_SKIP() << "ffmpeg media not available"
