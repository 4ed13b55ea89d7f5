// Failed FFmpeg allocations: this test program puts its own av_frame_alloc, avcodec_alloc_context3
// and av_packet_alloc in front of FFmpeg's (they forward to FFmpeg's unless a failure is asked
// for), so that a decoder meets each failure for real.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "DecodeTestUtil.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

std::atomic<int> g_failFrame{0}, g_failContext{0}, g_failPacket{0};

template <class F> F Next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" AVFrame* av_frame_alloc(void) {
    static auto next = Next<AVFrame* (*)(void)>("av_frame_alloc");
    if (g_failFrame.load()) return nullptr;
    return next();
}

extern "C" AVCodecContext* avcodec_alloc_context3(const AVCodec* codec) {
    static auto next = Next<AVCodecContext* (*)(const AVCodec*)>("avcodec_alloc_context3");
    if (g_failContext.load()) return nullptr;
    return next(codec);
}

extern "C" AVPacket* av_packet_alloc(void) {
    static auto next = Next<AVPacket* (*)(void)>("av_packet_alloc");
    if (g_failPacket.load()) return nullptr;
    return next();
}

namespace {

using namespace dectest;

// Each allocation failing in turn: Init still returns 0, decoding fails with -1 instead of
// crashing inside FFmpeg, and the caller's Reset after the failure gives a working decoder.
TEST(DecoderAllocation, FailedAllocationsFailCleanly) {
    for (std::atomic<int>* fail : {&g_failFrame, &g_failContext, &g_failPacket}) {
        for (bool hevc : {false, true}) {
            const std::vector<Bytes> units = Units(hevc ? "h265_352x288_25.h265" : "h264_352x288_25.h264");
            SKIP_WITHOUT_MEDIA(units);
            fail->store(1);
            std::unique_ptr<FfmpegVideoDecoder> d(static_cast<FfmpegVideoDecoder*>(MakeDecoder(hevc)));
            EXPECT_EQ(d->Init(0, nullptr, nullptr, RENDER_MODE_GDI), 0);
            EXPECT_FALSE(d->IsOpen());
            Bytes buffer(352 * 288 * 3 / 2);
            int32_t w = 352, h = 288;
            EXPECT_EQ(d->DecodeVideo(units[0].data(), uint32_t(units[0].size()), buffer.data(), &w, &h), -1);
            EXPECT_EQ(d->DecodeVideo(units[0].data(), uint32_t(units[0].size()), nullptr, &w, &h), -1);
            fail->store(0);
            EXPECT_EQ(d->Reset(), 0);
            EXPECT_TRUE(d->IsOpen());
            EXPECT_GT(d->DecodeVideo(units[0].data(), uint32_t(units[0].size()), buffer.data(), &w, &h), 0);
        }
    }
}

} // namespace
