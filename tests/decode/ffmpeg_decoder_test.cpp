// The FFmpeg decoders against ffmpeg's own decode of the same streams, and their result convention.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "DecodeTestUtil.h"
#include "common/GlobalLocks.h"
#include "orvane_platform.h"

using namespace dectest;

namespace {

struct Media {
    const char* name;
    const char* pixFmt; // the stream's own pixel format; not yuv420p: the decoder converts it
};

class DecoderMatchesFfmpeg : public ::testing::TestWithParam<Media> {};

// Every picture the decoder copies out equals ffmpeg's decode of the stream (byte for byte for
// 4:2:0 streams, within 1 after the same 8-bit 4:2:0 conversion for the others), every frame comes
// out, in order, and all but the few the codec holds for reordering come out before the end.
TEST_P(DecoderMatchesFfmpeg, EveryPictureInOrder) {
    const Media m = GetParam();
    const std::vector<Bytes> units = Units(m.name);
    SKIP_WITHOUT_MEDIA(units);
    int w = 0, h = 0;
    SizeFromName(m.name, &w, &h);
    ASSERT_GT(w, 0);
    const AVPixelFormat fmt = av_get_pix_fmt(m.pixFmt);
    const bool converted = fmt != AV_PIX_FMT_YUV420P;
    Reference ref(m.name, m.pixFmt, size_t(av_image_get_buffer_size(fmt, w, h, 1)));

    std::unique_ptr<IDecode> decoder(MakeDecoder(IsHevc(m.name)));
    ASSERT_EQ(decoder->Init(0, nullptr, nullptr, RENDER_MODE_GDI), 0);
    int index = 0, fromDrain = 0, mismatches = 0;
    Bytes raw;
    const int pictures =
        DecodeAll(*decoder, units, w, h, [&](const uint8_t* pic, int32_t pw, int32_t ph, bool drain) {
            fromDrain += drain;
            ASSERT_EQ(pw, w);
            ASSERT_EQ(ph, h);
            ASSERT_TRUE(ref.Next(&raw)) << "more pictures than ffmpeg gives, at " << index;
            const Bytes expect = converted ? ConvertReference(raw, fmt, w, h) : raw;
            ASSERT_EQ(expect.size(), size_t(w) * h * 3 / 2);
            int worst = 0;
            size_t at = 0;
            for (size_t i = 0; i < expect.size(); ++i) {
                const int d = std::abs(int(expect[i]) - int(pic[i]));
                if (d > worst) worst = d, at = i;
            }
            if (worst > (converted ? 1 : 0) && mismatches++ < 3)
                ADD_FAILURE() << "picture " << index << " differs by " << worst << " at byte " << at;
            ++index;
        });
    EXPECT_FALSE(ref.Next(&raw)) << "ffmpeg gives more pictures than the decoder's " << pictures;
    EXPECT_EQ(pictures, int(units.size()));
    EXPECT_EQ(mismatches, 0);
    EXPECT_LE(fromDrain, 4) << "pictures must come out in mid-stream, not only at the end";
}

INSTANTIATE_TEST_SUITE_P(
    Media, DecoderMatchesFfmpeg,
    ::testing::Values(
        Media{"h264_352x288_25.h264", "yuv420p"}, Media{"h264_352x288_25_bf.h264", "yuv420p"},
        Media{"h265_352x288_25.h265", "yuv420p"}, Media{"h265_352x288_25_bf.h265", "yuv420p"},
        Media{"h264_1920x1080_25_long.h264", "yuv420p"}, Media{"h264_1920x1080_25_long_bf.h264", "yuv420p"},
        Media{"h265_1920x1080_25_long.h265", "yuv420p"}, Media{"h265_1920x1080_25_long_bf.h265", "yuv420p"},
        Media{"h264_352x288_25_yuv422p.h264", "yuv422p"}, Media{"h264_352x288_25_yuv444p.h264", "yuv444p"},
        Media{"h264_352x288_25_yuv420p10le.h264", "yuv420p10le"},
        Media{"h265_352x288_25_yuv422p.h265", "yuv422p"}, Media{"h265_352x288_25_yuv444p.h265", "yuv444p"},
        Media{"h265_352x288_25_yuv420p10le.h265", "yuv420p10le"}, Media{"h264_350x286_25.h264", "yuv420p"},
        Media{"h264_351x287_25_yuv444p.h264", "yuv444p"}),
    [](const ::testing::TestParamInfo<Media>& info) {
        std::string n = info.param.name;
        for (char& c : n)
            if (c == '.') c = '_';
        return n;
    });

// The first picture of a stream decoded into a buffer of the given size: result, sizes reported
// and whether the buffer was written.
struct FitCase {
    const char* media;
    int32_t bufferWidth, bufferHeight;
    bool copied;
};

class DecoderBufferFit : public ::testing::TestWithParam<FitCase> {};

TEST_P(DecoderBufferFit, CopiesOnlyWhatFits) {
    const FitCase c = GetParam();
    const std::vector<Bytes> units = Units(c.media);
    SKIP_WITHOUT_MEDIA(units);
    int w = 0, h = 0;
    SizeFromName(c.media, &w, &h);
    std::unique_ptr<IDecode> decoder(MakeDecoder(IsHevc(c.media)));
    decoder->Init(0, nullptr, nullptr, RENDER_MODE_GDI);
    Bytes buffer(size_t(c.bufferWidth) * c.bufferHeight * 3 / 2 + 64, 0xA5);
    int32_t bw = c.bufferWidth, bh = c.bufferHeight;
    const int32_t r =
        decoder->DecodeVideo(units[0].data(), uint32_t(units[0].size()), buffer.data(), &bw, &bh);
    EXPECT_GT(r, 0);
    EXPECT_EQ(bw, w);
    EXPECT_EQ(bh, h);
    size_t written = 0;
    for (uint8_t b : buffer)
        written += b != 0xA5;
    if (c.copied) {
        EXPECT_GT(written, size_t(w) * h / 2);
    } else {
        EXPECT_EQ(written, 0u);
    }
    // Nothing beyond the picture's own bytes is written, whatever the buffer.
    for (size_t i = size_t(c.bufferWidth) * c.bufferHeight * 3 / 2; i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], 0xA5);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DecoderBufferFit,
                         ::testing::Values(FitCase{"h264_1920x1080_25_long.h264", 352, 288, false},
                                           FitCase{"h265_1920x1080_25_long.h265", 352, 288, false},
                                           FitCase{"h264_352x288_25.h264", 352, 200, false}, // taller
                                           FitCase{"h264_352x288_25.h264", 300, 288, false}, // wider
                                           FitCase{"h265_352x288_25.h265", 352, 288, true},
                                           FitCase{"h264_352x288_25.h264", 704, 576, true}));

// The result convention of each codec: H.264 gives the bytes consumed, H.265 1; a packet whose
// picture is still held back gives 0 (H.264, with its trace on standard output) or -11 (H.265).
TEST(FfmpegDecoder, ResultConvention) {
    for (const char* name : {"h264_352x288_25_bf.h264", "h265_352x288_25_bf.h265"}) {
        SCOPED_TRACE(name);
        const std::vector<Bytes> units = Units(name);
        SKIP_WITHOUT_MEDIA(units);
        const bool hevc = IsHevc(name);
        std::unique_ptr<IDecode> decoder(MakeDecoder(hevc));
        decoder->Init(0, nullptr, nullptr, RENDER_MODE_GDI);
        Bytes buffer(352 * 288 * 3 / 2);
        std::vector<int32_t> results;
        ::testing::internal::CaptureStdout();
        std::string out;
        {
            TraceCapture trace;
            for (size_t i = 0; i < 6; ++i) {
                int32_t w = 352, h = 288;
                results.push_back(
                    decoder->DecodeVideo(units[i].data(), uint32_t(units[i].size()), buffer.data(), &w, &h));
            }
            for (const std::string& line : trace.Lines()) out += line;
        }
        // The held picture's text goes to the debug trace, never to the client's standard output.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        // The key frame is followed by B-frames: the first packets give no picture yet.
        EXPECT_LE(results[0], 0);
        const int32_t none = hevc ? -11 : 0;
        int held = 0;
        for (size_t i = 0; i < results.size(); ++i) {
            if (results[i] > 0) {
                EXPECT_EQ(results[i], hevc ? 1 : int32_t(units[i].size())) << "packet " << i;
            } else {
                EXPECT_EQ(results[i], none) << "packet " << i;
                ++held;
            }
        }
        EXPECT_GE(held, 1);
        EXPECT_LE(held, 3);
        if (!hevc) {
            EXPECT_NE(out.find(" got_picture fail\n"), std::string::npos) << out;
        }
    }
}

// A decoder whose codec is not open (never initialised, or closed) fails without calling FFmpeg,
// and a decoder that was fed garbage goes on decoding after the caller's Reset.
TEST(FfmpegDecoder, FailuresLeaveItUsable) {
    for (bool hevc : {false, true}) {
        SCOPED_TRACE(hevc ? "H.265" : "H.264");
        const std::vector<Bytes> units = Units(hevc ? "h265_352x288_25.h265" : "h264_352x288_25.h264");
        SKIP_WITHOUT_MEDIA(units);
        std::unique_ptr<FfmpegVideoDecoder> decoder(static_cast<FfmpegVideoDecoder*>(MakeDecoder(hevc)));
        Bytes buffer(352 * 288 * 3 / 2);
        int32_t w = 352, h = 288;
        EXPECT_FALSE(decoder->IsOpen());
        EXPECT_EQ(decoder->DecodeVideo(units[0].data(), uint32_t(units[0].size()), buffer.data(), &w, &h),
                  -1);
        EXPECT_EQ(decoder->DecodeVideo(nullptr, 0, buffer.data(), &w, &h), -1);

        decoder->Init(0, nullptr, nullptr, RENDER_MODE_GDI);
        EXPECT_TRUE(decoder->IsOpen());
        // Garbage, an empty packet, null size pointers: no crash, no picture.
        Bytes junk(5000);
        for (size_t i = 0; i < junk.size(); ++i)
            junk[i] = uint8_t(i * 131 + 7);
        junk[0] = junk[1] = junk[2] = 0, junk[3] = 1;
        ::testing::internal::CaptureStdout();
        EXPECT_LE(decoder->DecodeVideo(junk.data(), uint32_t(junk.size()), buffer.data(), &w, &h), 0);
        EXPECT_EQ(decoder->DecodeVideo(nullptr, 0, buffer.data(), &w, &h), 0);
        EXPECT_GT(
            decoder->DecodeVideo(units[0].data(), uint32_t(units[0].size()), buffer.data(), nullptr, nullptr),
            0);
        ::testing::internal::GetCapturedStdout();

        EXPECT_EQ(decoder->Reset(), 0);
        EXPECT_TRUE(decoder->IsOpen());
        w = 352, h = 288;
        EXPECT_GT(decoder->DecodeVideo(units[0].data(), uint32_t(units[0].size()), buffer.data(), &w, &h), 0);
        EXPECT_EQ(w, 352);
        EXPECT_EQ(h, 288);
    }
}

// After the end-of-stream calls have taken the held pictures the decoder takes a new stream, and
// it gives the whole of it again.
TEST(FfmpegDecoder, SecondStreamAfterDrain) {
    const std::vector<Bytes> units = Units("h264_352x288_25_bf.h264");
    SKIP_WITHOUT_MEDIA(units);
    std::unique_ptr<IDecode> decoder(MakeDecoder(false));
    decoder->Init(0, nullptr, nullptr, RENDER_MODE_GDI);
    ::testing::internal::CaptureStdout();
    auto ignore = [](const uint8_t*, int32_t, int32_t, bool) {};
    EXPECT_EQ(DecodeAll(*decoder, units, 352, 288, ignore), int(units.size()));
    EXPECT_EQ(DecodeAll(*decoder, units, 352, 288, ignore), int(units.size()));
    ::testing::internal::GetCapturedStdout();
}

} // namespace

namespace {

// A decoder over a codec FFmpeg does not have: the open fails, Init still returns 0, and decoding
// fails cleanly instead of handing FFmpeg a missing context.
class MissingCodecDecoder : public FfmpegVideoDecoder {
public:
    MissingCodecDecoder() : FfmpegVideoDecoder(0 /* AV_CODEC_ID_NONE */, g_ffmpegH264Lock, false) {}
};

TEST(FfmpegDecoder, CodecThatCannotOpen) {
    TraceCapture trace;
    MissingCodecDecoder d;
    EXPECT_EQ(d.Init(0, nullptr, nullptr, RENDER_MODE_GDI), 0);
    EXPECT_FALSE(d.IsOpen());
    EXPECT_TRUE(trace.Contains("FfmpegVideoDecoder: no decoder for codec 0\n"));
    const uint8_t bytes[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
    Bytes buffer(352 * 288 * 3 / 2);
    int32_t w = 352, h = 288;
    EXPECT_EQ(d.DecodeVideo(bytes, sizeof bytes, buffer.data(), &w, &h), -1);
    EXPECT_EQ(d.DecodeVideo(bytes, sizeof bytes, nullptr, &w, &h), -1);
    EXPECT_EQ(d.Reset(), 0);
    EXPECT_EQ(d.DecodeVideo(bytes, sizeof bytes, nullptr, &w, &h), -1);
}

// A pixel format the decoder cannot bring to 4:2:0 gives no picture (nothing copied, nothing
// drawn) and one trace line, not a garbled picture.
TEST(FfmpegDecoder, UnsupportedPixelFormatGivesNoPicture) {
    const std::vector<Bytes> units = Units("h264_352x288_25_yuv422p10le.h264");
    SKIP_WITHOUT_MEDIA(units);
    TraceCapture trace;
    std::unique_ptr<IDecode> d(MakeDecoder(false));
    d->Init(0, nullptr, nullptr, RENDER_MODE_GDI);
    auto* render = new FakeRender();
    d->m_pRender[0] = render;
    Bytes buffer(352 * 288 * 3 / 2, 0xA5);
    for (const Bytes& u : units) {
        int32_t w = 352, h = 288;
        EXPECT_EQ(d->DecodeVideo(u.data(), uint32_t(u.size()), buffer.data(), &w, &h, true), 0);
        EXPECT_EQ(d->DecodeVideo(u.data(), uint32_t(u.size()), nullptr, &w, &h), 0);
    }
    EXPECT_EQ(render->m_renders, 0);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xA5), long(buffer.size()));
    int traced = 0;
    for (const std::string& line : trace.Lines())
        traced += line.find("pixel format yuv422p10le") != std::string::npos;
    EXPECT_EQ(traced, 1);
}

// A renderer that throws while drawing: the decode call reports a failure and nothing escapes it.
class ThrowingRender : public FakeRender {
public:
    int32_t Render(const uint8_t*, const uint8_t*, const uint8_t*, int32_t, int32_t, int32_t,
                   const RECT*) override {
        throw std::runtime_error("draw failed");
    }
};

TEST(FfmpegDecoder, FailureWhileDrawingStaysInside) {
    for (bool hevc : {false, true}) {
        const std::vector<Bytes> units = Units(hevc ? "h265_352x288_25.h265" : "h264_352x288_25.h264");
        SKIP_WITHOUT_MEDIA(units);
        std::unique_ptr<IDecode> d(MakeDecoder(hevc));
        d->Init(0, nullptr, nullptr, RENDER_MODE_GDI);
        d->m_pRender[2] = new ThrowingRender();
        int32_t w = 352, h = 288;
        EXPECT_EQ(d->DecodeVideo(units[0].data(), uint32_t(units[0].size()), nullptr, &w, &h), -1);
        // The render lock was left: another thread can change the slots.
        std::thread other([&] {
            CAutoLock guard(&d->RenderLock());
            delete d->m_pRender[2];
            d->m_pRender[2] = nullptr;
        });
        other.join();
        EXPECT_GT(d->DecodeVideo(units[1].data(), uint32_t(units[1].size()), nullptr, &w, &h), 0);
    }
}

} // namespace
