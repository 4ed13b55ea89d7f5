// Real streams through the play graph: bytes fed as the play thread feeds them, decoded by the
// FFmpeg decoders in decode-only use, every picture compared with ffmpeg's own decode.
#include <gtest/gtest.h>

#include <mutex>

#include "../decode/DecodeTestUtil.h"
#include "GraphTestUtil.h"
#include "engine/PlayGraph.h"
#include "orvane_platform.h"

namespace {

// Holds its own copy of the bytes, so the comparison made after the graph is closed does not
// depend on the callback's buffer.
struct Picture {
    uint32_t width, height;
    std::vector<uint8_t> data;
};
// Collect takes this lock; the tests clear and read both globals without it, between their own
// calls into the graph.
std::mutex g_lock;
std::vector<Picture> g_pictures;
int g_empty = 0;

// For kind 1, a and b are the picture's width and height. A notice without data is counted apart:
// stored as a zero-length picture, it would shift the index by which pictures are matched to the
// reference.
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
    // The globals outlive a test case, so pictures left by the previous one would be compared
    // first.
    g_pictures.clear();
    g_empty = 0;
    g_pPlayGraphPaceHook.store(&graphtest::PaceHook);
    HWND window = withWindow ? OrvPlatform_CreateWindow(0, 0, 352, 288, TRUE) : nullptr;
    {
        // The inner scope destroys the graph before the pace hook is removed and the window
        // destroyed.
        CPlayGraph graph;
        graph.SetRenderMode(2);
        // The decode-only flag is set just when there is no window; the last 1 asks for picture
        // data, which Collect needs in both cases.
        PlayGraphParams p{3, &Collect, 3, 0, static_cast<uint8_t>(withWindow ? 0 : 1), window, 1};
        graph.Open(p);
        graph.Start();
        // Chunks are cut without regard to frame borders, so a frame can span two calls; the last
        // chunk is whatever remains.
        for (size_t pos = 0; pos < bytes.size(); pos += 65536) {
            size_t n = std::min<size_t>(65536, bytes.size() - pos);
            graph.InputData(bytes.data() + pos, static_cast<uint32_t>(n));
        }
        // Hands out the pictures a decoder still holds for reordering. Without it the last ones
        // could be missing from the comparison.
        graph.EndOfStream();
        graph.Stop();
        graph.Close();
    }
    g_pPlayGraphPaceHook.store(nullptr);
    if (window != nullptr) {
        // The window shows a picture: its pixels are not all the same.
        std::vector<uint32_t> pixels(352 * 288);
        ASSERT_GT(OrvPlatform_ReadClientPixels(window, pixels.data(), pixels.size()), 0u);
        // The mask drops the top byte, leaving the colour. With 101376 pixels, more than 25344
        // must differ from the first one.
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
    // A yuv420p picture has a full luma plane and two quarter-size chroma planes: 352 * 288 * 3 /
    // 2 = 152064 bytes.
    dectest::Reference reference(name, "yuv420p", size_t(w) * h * 3 / 2);
    orvfix::Bytes expected;
    size_t frames = 0;
    while (reference.Next(&expected)) {
        // Stops the test before the index below would run past the collected pictures.
        ASSERT_LT(frames, g_pictures.size()) << "picture " << frames << " missing";
        EXPECT_TRUE(g_pictures[frames].data == expected) << "picture " << frames << " differs";
        ++frames;
    }
    // The loop ends with the reference, so surplus pictures from the graph show up here.
    EXPECT_EQ(frames, g_pictures.size());
}

TEST(PlayGraphDamage, DamagedFramesThenARealStreamStillDecodes) {
    const std::string path = orvfix::MediaPath("h264_352x288_25.h264");
    if (path.empty()) GTEST_SKIP() << "no ffmpeg";
    orvfix::RecordingOptions o;
    orvfix::Bytes good = orvfix::MakeStartCodeFile(orvfix::VideoFrames(orvfix::LoadFile(path), 2), o);
    // Packets of both codecs whose payloads are random bytes or pieces of real frames, and
    // random bytes between packets; then half of a real recording.
    uint32_t seed = 12345;
    // A linear congruential generator with a fixed start, so each run feeds the same bytes. It
    // returns the upper 16 bits, 0 to 65535; the multiplication wraps at 32 bits.
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    std::vector<orvfix::Bytes> real = orvfix::VideoFrames(orvfix::LoadFile(path), 2);
    orvfix::StartCodeWriter w;
    uint32_t t = orvfix::PackTime(2024, 5, 6, 7, 8, 9);
    for (int i = 0; i < 400; ++i) {
        orvfix::Bytes payload(1 + next() % 3000);
        for (uint8_t& b : payload)
            b = static_cast<uint8_t>(next());
        // Every third payload becomes the start of a real frame with at least its last byte
        // missing, and one byte inverted. A cut of 0 leaves it empty, and the check avoids a
        // remainder by zero.
        if (i % 3 == 0) {
            const orvfix::Bytes& r = real[next() % real.size()];
            size_t cut = next() % r.size();
            payload.assign(r.begin(), r.begin() + cut);
            if (!payload.empty()) payload[next() % payload.size()] ^= 0xFF;
        }
        // Every tenth packet is a key frame, its codec alternating: 2 at i = 0, 4 at i = 10. At i
        // = 30 a piece of an H.264 frame is thus labelled as codec 4, H.265. The frame rate byte
        // is random too.
        if (i % 10 == 0)
            w.Key(payload, (i / 10) % 2 ? 4 : 2, static_cast<uint8_t>(next()), 352, 288, t);
        else
            w.Pred(payload);
        if (i % 7 == 0) {
            orvfix::Bytes junk(next() % 64);
            for (uint8_t& b : junk)
                b = static_cast<uint8_t>(next());
            w.Raw(junk);
        }
    }
    const orvfix::Bytes& noise = w.Data();
    g_pictures.clear();
    g_empty = 0;
    CPlayGraph graph;
    PlayGraphParams p{3, &Collect, 3, 2, 1, nullptr, 1};
    graph.Open(p);
    graph.Start();
    // Runs on this thread, so feeding is finished when it returns.
    auto feed = [&](const orvfix::Bytes& bytes, size_t chunk) {
        for (size_t pos = 0; pos < bytes.size(); pos += chunk) {
            size_t n = std::min(chunk, bytes.size() - pos);
            graph.InputData(bytes.data() + pos, static_cast<uint32_t>(n));
        }
    };
    // With 4093-byte chunks the cuts fall at shifting offsets within the packets.
    feed(noise, 4093);
    feed(orvfix::Bytes(good.begin(), good.begin() + good.size() / 2), 65536);
    graph.EndOfStream();
    EXPECT_GT(g_empty, 0) << "the damaged frames reached the decoders";
    // A fresh start after the damage: every picture of the good recording comes out.
    graph.Reset(3);
    // Drops the pictures from the half recording, so the count below covers the full one alone.
    g_pictures.clear();
    feed(good, 65536);
    graph.EndOfStream();
    // One picture is expected for each video frame of the source file.
    EXPECT_EQ(g_pictures.size(), real.size());
    graph.Stop();
    graph.Close();
}

// Counts pixels that are not black, ignoring the top byte. A failed read gives 0 as well.
size_t DrawnPixels(HWND window, int w, int h) {
    std::vector<uint32_t> pixels(size_t(w) * h);
    if (OrvPlatform_ReadClientPixels(window, pixels.data(), pixels.size()) == 0) return 0;
    size_t n = 0;
    for (uint32_t px : pixels)
        n += (px & 0xFFFFFF) != 0;
    return n;
}

// The first frame goes in before the regions and the new window are set; the nine after it are fed
// once all are in place, and the pixels then show which windows were drawn to.
TEST(PlayGraphRegions, ARegionKeepsItsFirstWindowAndTheWindowChangeMovesThePicture) {
    const std::string path = orvfix::MediaPath("h264_352x288_25.h264");
    if (path.empty()) GTEST_SKIP() << "no ffmpeg";
    orvfix::RecordingOptions o;
    std::vector<orvfix::Bytes> frames = orvfix::VideoFrames(orvfix::LoadFile(path), 2);
    orvfix::Bytes first = orvfix::MakeStartCodeFile({frames.begin(), frames.begin() + 1}, o);
    // Frames 1 to 9, as the end iterator is exclusive; the source needs at least ten frames.
    orvfix::Bytes rest = orvfix::MakeStartCodeFile({frames.begin() + 1, frames.begin() + 10}, o);
    HWND main = OrvPlatform_CreateWindow(0, 0, 176, 144, TRUE);
    HWND a = OrvPlatform_CreateWindow(0, 0, 88, 72, TRUE);
    HWND b = OrvPlatform_CreateWindow(0, 0, 88, 72, TRUE);
    HWND moved = OrvPlatform_CreateWindow(0, 0, 176, 144, TRUE);
    {
        CPlayGraph graph;
        graph.SetRenderMode(2);
        PlayGraphParams p{4, nullptr, 3, 2, 0, main, 0};
        graph.Open(p);
        graph.Start();
        graph.InputData(first.data(), static_cast<uint32_t>(first.size()));
        RECT r{0, 0, 176, 144};
        ASSERT_EQ(graph.SetDisplayRegion(3, a, &r, 1), 1u);
        // The second call for region 3 also returns 1 although the region keeps window a, so the
        // return value cannot tell the two apart and the pixel counts must.
        ASSERT_EQ(graph.SetDisplayRegion(3, b, &r, 1), 1u);
        ASSERT_EQ(graph.ChangeWnd(moved), 1u);
        graph.InputData(rest.data(), static_cast<uint32_t>(rest.size()));
        // More than half of the window must be drawn: over 3168 of 6336 pixels here, over 12672 of
        // 25344 for the moved picture.
        EXPECT_GT(DrawnPixels(a, 88, 72), 88u * 72 / 2);
        EXPECT_EQ(DrawnPixels(b, 88, 72), 0u) << "the region stays on its first window";
        EXPECT_GT(DrawnPixels(moved, 176, 144), 176u * 144 / 2);
        graph.Stop();
        graph.Close();
    }
    for (HWND w : {main, a, b, moved})
        OrvPlatform_DestroyWindow(w);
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
                             // GoogleTest accepts letters, digits and underscores in parameter
                             // names, so the dot before the extension has to go.
                             for (char& ch : n)
                                 if (ch == '.') ch = '_';
                             // The suffix keeps names unique, since a file can appear both with
                             // and without a window: h264_352x288_25_h264_window and
                             // h264_352x288_25_h264_decode_only.
                             return n + (info.param.window ? "_window" : "_decode_only");
                         });

} // namespace
