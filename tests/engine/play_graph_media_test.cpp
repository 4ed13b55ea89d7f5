// Real streams through the play graph: bytes fed as the play thread feeds them, decoded by the
// FFmpeg decoders in decode-only use, every picture compared with ffmpeg's own decode.
#include <gtest/gtest.h>

#include <mutex>

#include "../decode/DecodeTestUtil.h"
#include "GraphTestUtil.h"
#include "engine/PlayGraph.h"
#include "orvane_platform.h"

namespace {

struct Picture {
    uint32_t width, height;
    std::vector<uint8_t> data;
};
std::mutex g_lock;
std::vector<Picture> g_pictures;
int g_empty = 0;

void Collect(uint32_t, const uint8_t* data, uint32_t size, uint32_t kind, uint32_t a, uint32_t b, uint32_t) {
    if (kind != 1) return;
    std::lock_guard<std::mutex> guard(g_lock);
    if (data == nullptr) {
        ++g_empty;
        return;
    }
    g_pictures.push_back({a, b, std::vector<uint8_t>(data, data + size)});
}

struct MediaCase {
    const char* name;
    bool window; // a GDI window as well: the pictures are drawn and handed out
};

class PlayGraphMedia : public ::testing::TestWithParam<MediaCase> {};

TEST_P(PlayGraphMedia, PicturesEqualFfmpegsDecode) {
    const std::string name = GetParam().name;
    const bool withWindow = GetParam().window;
    const std::string path = orvfix::MediaPath(name);
    if (path.empty()) GTEST_SKIP() << "no ffmpeg";
    orvfix::Bytes bytes = orvfix::LoadFile(path);
    ASSERT_FALSE(bytes.empty());
    g_pictures.clear();
    g_empty = 0;
    g_pPlayGraphPaceHook.store(&graphtest::PaceHook);
    HWND window = withWindow ? OrvPlatform_CreateWindow(0, 0, 352, 288, TRUE) : nullptr;
    {
        CPlayGraph graph;
        graph.SetRenderMode(2);
        PlayGraphParams p{3, &Collect, 3, 0, static_cast<uint8_t>(withWindow ? 0 : 1), window, 1};
        graph.Open(p);
        graph.Start();
        for (size_t pos = 0; pos < bytes.size(); pos += 65536) {
            size_t n = std::min<size_t>(65536, bytes.size() - pos);
            graph.InputData(bytes.data() + pos, static_cast<uint32_t>(n));
        }
        graph.EndOfStream();
        graph.Stop();
        graph.Close();
    }
    g_pPlayGraphPaceHook.store(nullptr);
    if (window != nullptr) {
        // The window shows a picture: its pixels are not all the same.
        std::vector<uint32_t> pixels(352 * 288);
        ASSERT_GT(OrvPlatform_ReadClientPixels(window, pixels.data(), pixels.size()), 0u);
        size_t differing = 0;
        for (uint32_t px : pixels)
            differing += (px & 0xFFFFFF) != (pixels[0] & 0xFFFFFF);
        EXPECT_GT(differing, pixels.size() / 4);
        OrvPlatform_DestroyWindow(window);
    }
    ASSERT_FALSE(g_pictures.empty());
    const uint32_t w = g_pictures[0].width, h = g_pictures[0].height;
    EXPECT_EQ(w, 352u);
    EXPECT_EQ(h, 288u);
    dectest::Reference reference(name, "yuv420p", size_t(w) * h * 3 / 2);
    orvfix::Bytes expected;
    size_t frames = 0;
    while (reference.Next(&expected)) {
        ASSERT_LT(frames, g_pictures.size()) << "picture " << frames << " missing";
        EXPECT_TRUE(g_pictures[frames].data == expected) << "picture " << frames << " differs";
        ++frames;
    }
    EXPECT_EQ(frames, g_pictures.size());
}

INSTANTIATE_TEST_SUITE_P(Streams, PlayGraphMedia,
                         ::testing::Values(MediaCase{"h264_352x288_25.h264", false},
                                           MediaCase{"h265_352x288_25.h265", false},
                                           MediaCase{"h264_352x288_25_bf.h264", false},
                                           MediaCase{"h265_352x288_25_bf.h265", false},
                                           MediaCase{"h264_352x288_25.h264", true},
                                           MediaCase{"h265_352x288_25_bf.h265", true}),
                         [](const ::testing::TestParamInfo<MediaCase>& info) {
                             std::string n = info.param.name;
                             for (char& ch : n)
                                 if (ch == '.') ch = '_';
                             return n + (info.param.window ? "_window" : "_decode_only");
                         });

} // namespace
