// Real streams through the play graph: bytes fed as the play thread feeds them, decoded by the
// FFmpeg decoders in decode-only use, every picture compared with ffmpeg's own decode.
#include <gtest/gtest.h>

#include <mutex>

#include "../decode/DecodeTestUtil.h"
#include "GraphTestUtil.h"
#include "engine/PlayGraph.h"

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

class PlayGraphMedia : public ::testing::TestWithParam<const char*> {};

TEST_P(PlayGraphMedia, DecodeOnlyPicturesEqualFfmpegsDecode) {
    const std::string name = GetParam();
    const std::string path = orvfix::MediaPath(name);
    if (path.empty()) GTEST_SKIP() << "no ffmpeg";
    orvfix::Bytes bytes = orvfix::LoadFile(path);
    ASSERT_FALSE(bytes.empty());
    g_pictures.clear();
    g_empty = 0;
    g_pPlayGraphPaceHook.store(&graphtest::PaceHook);
    {
        CPlayGraph graph;
        PlayGraphParams p{3, &Collect, 3, 0, 1, nullptr, 1};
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
                         ::testing::Values("h264_352x288_25.h264", "h265_352x288_25.h265",
                                           "h264_352x288_25_bf.h264", "h265_352x288_25_bf.h265"));

} // namespace
