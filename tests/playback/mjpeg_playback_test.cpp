// MJPEG recordings played end to end through the exports: the module loads its MJPEG library from
// its own folder, the pictures reach the decode callback as ffmpeg decodes them (within 1), the
// window shows them, every play of a port's graph has its adapter, and MJPEG and H.264 key frames
// switch decoders.
#include "../decode/DecodeTestUtil.h"
#include "PlaybackTestUtil.h"
#include "decode/ChipMJpegDecoder.h"

using namespace playtest;

namespace {

// The pictures one port's decode callback received, whole (the MJPEG tests compare pixels).
struct Collected {
    std::mutex lock;
    std::vector<Bytes> pictures;
    std::vector<std::pair<int32_t, int32_t>> sizes;
};
Collected g_collected[ORVANE_MAX_PORT];

void CollectCb(int32_t port, const uint8_t* data, uint32_t length, const DecodeFrameInfo* info, uint32_t) {
    if (info == nullptr || info->type != ORVANE_FRAME_TYPE_YV12) return;
    Collected& c = g_collected[port];
    {
        std::lock_guard<std::mutex> guard(c.lock);
        c.pictures.emplace_back(data, data + length);
        c.sizes.emplace_back(info->width, info->height);
    }
    Pictures(port).count++;
}

int LargestDifference(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size()) return 999;
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

std::vector<Bytes> JpegFrames(const std::string& media, size_t most) {
    const std::string path = orvfix::MediaPath(media);
    if (path.empty()) return {};
    std::vector<Bytes> frames = orvfix::SplitJpegFrames(orvfix::LoadFile(path));
    if (frames.size() > most) frames.resize(most);
    return frames;
}

// ffmpeg's decode of the first `count` pictures, brought to packed 4:2:0 as the decoders give it.
std::vector<Bytes> ReferencePictures(const std::string& media, AVPixelFormat native, size_t count) {
    int w = 0, h = 0;
    MediaSize(media, &w, &h);
    const size_t bytes = native == AV_PIX_FMT_YUV444P   ? size_t(w) * h * 3
                         : native == AV_PIX_FMT_YUV422P ? size_t(w) * h * 2
                                                        : size_t(w) * h * 3 / 2;
    const char* name = native == AV_PIX_FMT_YUV444P   ? "yuvj444p"
                       : native == AV_PIX_FMT_YUV422P ? "yuvj422p"
                                                      : "yuvj420p";
    dectest::Reference reference(media, name, bytes);
    std::vector<Bytes> out;
    Bytes raw;
    while (out.size() < count && reference.Next(&raw))
        out.push_back(dectest::ConvertReference(raw, native, w, h));
    return out;
}

struct MjpegPlayback : PlaybackTest {
    void SetUp() override {
        PlaybackTest::SetUp();
        // The tests link the module's code statically: point its library lookup at the built
        // module's folder, where libOrvaneMjpeg.so lies.
        ResetMjpegLibLookupForTest();
        SetModulePathForTest(ORVANE_MODULE_FILE);
        for (Collected& c : g_collected) {
            std::lock_guard<std::mutex> guard(c.lock);
            c.pictures.clear();
            c.sizes.clear();
        }
    }
    void TearDown() override {
        PlaybackTest::TearDown();
        SetModulePathForTest(nullptr);
        ResetMjpegLibLookupForTest();
    }
    orvfix::RecordingOptions Options(const std::string& media) {
        orvfix::RecordingOptions o = OptionsFor(media);
        o.codec = 5;
        return o;
    }
    // Plays a file to its end with the collecting decode callback in the given mode.
    void PlayToEnd(int32_t port, const std::string& file, uint32_t decodeMode, HWND window) {
        ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
        ASSERT_EQ(ORVANE_SetDecCallBack(port, &CollectCb), 1);
        ASSERT_EQ(ORVANE_SetDecCBStream(port, decodeMode), 1);
        ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
        Pictures(port).fileEnds = 0;
        ASSERT_EQ(ORVANE_Play(port, window), 1);
        PlayFast(port);
        ASSERT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() >= 1; }))
            << Pictures(port).count.load();
    }
};

struct MjpegCase {
    const char* media;
    AVPixelFormat native;
    Format format;
    uint32_t decodeMode; // 3 decode-only; 1 window and callback
    size_t frames;
};

std::ostream& operator<<(std::ostream& out, const MjpegCase& c) {
    return out << c.media << " " << FormatName(c.format) << " mode " << c.decodeMode;
}

struct MjpegRecordings : MjpegPlayback, ::testing::WithParamInterface<MjpegCase> {};

} // namespace

// Every picture reaches the decode callback whole, with its size, within 1 of ffmpeg's decode
// (TurboJPEG and ffmpeg round differently); 704x576 and 1080p pictures are not cut at 288 rows.
TEST_P(MjpegRecordings, PicturesReachTheCallbackAsFfmpegDecodesThem) {
    const MjpegCase c = GetParam();
    const std::vector<Bytes> frames = JpegFrames(c.media, c.frames);
    if (frames.empty()) GTEST_SKIP() << "no ffmpeg media";
    const std::vector<Bytes> reference = ReferencePictures(c.media, c.native, frames.size());
    ASSERT_EQ(reference.size(), frames.size());
    const std::string file = dir.path + "/" + c.media + "." + FormatName(c.format);
    ASSERT_TRUE(orvfix::SaveFile(file, MakeRecording(frames, c.format, Options(c.media))));
    int w = 0, h = 0;
    MediaSize(c.media, &w, &h);

    const int32_t port = 121;
    PlayToEnd(port, file, c.decodeMode, Window(w, h));
    std::lock_guard<std::mutex> guard(g_collected[port].lock);
    const std::vector<Bytes>& got = g_collected[port].pictures;
    ASSERT_EQ(got.size(), frames.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(g_collected[port].sizes[i], std::make_pair(w, h)) << i;
        ASSERT_LE(LargestDifference(got[i], reference[i]), 1) << "picture " << i;
    }
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Files, MjpegRecordings,
    ::testing::Values(MjpegCase{"mjpeg_352x288_25.mjpeg", AV_PIX_FMT_YUV420P, Format::StartCode, 3, 50},
                      MjpegCase{"mjpeg_352x288_25_yuvj422p.mjpeg", AV_PIX_FMT_YUV422P, Format::Avi, 1, 25},
                      MjpegCase{"mjpeg_352x288_25_yuvj444p.mjpeg", AV_PIX_FMT_YUV444P, Format::StartCode, 3,
                                25},
                      MjpegCase{"mjpeg_704x576_25.mjpeg", AV_PIX_FMT_YUV420P, Format::Avi, 3, 25},
                      MjpegCase{"mjpeg_1920x1080_25.mjpeg", AV_PIX_FMT_YUV420P, Format::StartCode, 1, 30}));

// The window shows the last picture (the GDI renderer's BT.601 colours, within 2).
TEST_F(MjpegPlayback, TheWindowShowsThePicture) {
    const std::vector<Bytes> frames = JpegFrames("mjpeg_352x288_25.mjpeg", 10);
    if (frames.empty()) GTEST_SKIP() << "no ffmpeg media";
    const std::string file = dir.path + "/window.startcode";
    ASSERT_TRUE(
        orvfix::SaveFile(file, MakeRecording(frames, Format::StartCode, Options("mjpeg_352x288_25.mjpeg"))));
    const int32_t port = 122;
    HWND window = Window(352, 288);
    UseGdi(port);
    PlayToEnd(port, file, 1, window);
    Bytes last;
    {
        std::lock_guard<std::mutex> guard(g_collected[port].lock);
        ASSERT_EQ(g_collected[port].pictures.size(), frames.size());
        last = g_collected[port].pictures.back();
    }
    std::vector<uint32_t> pixels(352 * 288);
    ASSERT_NE(OrvPlatform_ReadClientPixels(window, pixels.data(), pixels.size()), 0u);
    std::vector<uint8_t> argb(352 * 288 * 4);
    libyuv::I420ToARGB(last.data(), 352, last.data() + 352 * 288, 176, last.data() + 352 * 288 * 5 / 4, 176,
                       argb.data(), 352 * 4, 352, 288);
    int worst = 0;
    for (size_t i = 0; i < pixels.size(); ++i)
        for (int ch = 0; ch < 3; ++ch)
            worst = std::max(worst, std::abs(int((pixels[i] >> (8 * ch)) & 0xFF) - int(argb[i * 4 + ch])));
    EXPECT_LE(worst, 2);
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
}

// The play graph deletes its adapter at Close; the next play of the graph makes a new one, so an
// MJPEG file plays every time, not only the first.
TEST_F(MjpegPlayback, PlayStopPlayShowsPicturesBothTimes) {
    const std::vector<Bytes> frames = JpegFrames("mjpeg_352x288_25.mjpeg", 12);
    if (frames.empty()) GTEST_SKIP() << "no ffmpeg media";
    const std::string file = dir.path + "/twice.startcode";
    ASSERT_TRUE(
        orvfix::SaveFile(file, MakeRecording(frames, Format::StartCode, Options("mjpeg_352x288_25.mjpeg"))));
    const int32_t port = 123;
    for (int pass = 0; pass < 2; ++pass) {
        {
            std::lock_guard<std::mutex> guard(g_collected[port].lock);
            g_collected[port].pictures.clear();
        }
        PlayToEnd(port, file, 3, nullptr);
        {
            std::lock_guard<std::mutex> guard(g_collected[port].lock);
            EXPECT_EQ(g_collected[port].pictures.size(), frames.size()) << "pass " << pass;
        }
        EXPECT_EQ(ORVANE_Stop(port), 1);
        EXPECT_EQ(ORVANE_CloseFile(port), 1);
    }
}

// Key frames of MJPEG and H.264 taking turns switch decoders: every picture of both comes out.
TEST_F(MjpegPlayback, MjpegAndH264KeyFramesSwitchDecoders) {
    const std::vector<Bytes> jpeg = JpegFrames("mjpeg_352x288_25.mjpeg", 10);
    const std::vector<Bytes> h264 = MediaFrames("h264_352x288_25.h264");
    if (jpeg.empty() || h264.size() < 50) GTEST_SKIP() << "no ffmpeg media";
    orvfix::StartCodeWriter writer;
    const uint32_t time = orvfix::PackTime(2024, 5, 6, 7, 8, 9);
    size_t expected = 0;
    auto gop = [&](size_t from) {
        for (size_t i = from; i < from + 25; ++i) {
            if (orvfix::IsKeyFrame(h264[i], 2))
                writer.Key(h264[i], 2, 25, 352, 288, time);
            else
                writer.Pred(h264[i]);
            ++expected;
        }
    };
    auto pictures = [&] {
        for (const Bytes& j : jpeg) {
            writer.Key(j, 5, 25, 352, 288, time);
            ++expected;
        }
    };
    gop(0);
    pictures();
    gop(25);
    pictures();
    const std::string file = dir.path + "/mixed.startcode";
    ASSERT_TRUE(orvfix::SaveFile(file, writer.Data()));
    const int32_t port = 124;
    PlayToEnd(port, file, 3, nullptr);
    std::lock_guard<std::mutex> guard(g_collected[port].lock);
    EXPECT_EQ(g_collected[port].pictures.size(), expected);
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
}
