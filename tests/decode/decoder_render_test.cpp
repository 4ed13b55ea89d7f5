// What the decoders do with their renderers: the slots a new decoder has, drawing through every
// present renderer with its region rectangle, renderer 0 by render mode, the no-play switch, the
// release of every slot, and slots replaced by another thread while pictures are drawn.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "DecodeTestUtil.h"
#include "common/GlobalLocks.h"
#include "orvane_platform.h"
#include "video/DDOffscreenRender.h"
#include "video/GDIRender.h"
#include "video/openglRender.h"

#include <libyuv/convert_argb.h>

using namespace dectest;

namespace {

// Sets the process-wide no-play switch for one scope.
class NoPlayScope {
public:
    explicit NoPlayScope(uint32_t value) { g_bNoPlay = value; }
    ~NoPlayScope() { g_bNoPlay = 0; }
};

class WindowScope {
public:
    WindowScope(int w, int h) : m_hWnd(OrvPlatform_CreateWindow(0, 0, w, h, TRUE)) {}
    ~WindowScope() { OrvPlatform_DestroyWindow(m_hWnd); }
    HWND get() const { return m_hWnd; }

private:
    HWND m_hWnd;
};

TEST(DecoderRenderers, NewDecoderIsEmpty) {
    for (bool hevc : {false, true}) {
        std::unique_ptr<IDecode> d(MakeDecoder(hevc));
        for (int i = 0; i < DECODE_REGION_COUNT; ++i) {
            EXPECT_EQ(d->m_pRender[i], nullptr);
            EXPECT_EQ(d->m_rcRegion[i].left | d->m_rcRegion[i].top | d->m_rcRegion[i].right |
                          d->m_rcRegion[i].bottom,
                      0);
            EXPECT_EQ(d->m_color[i].brightness, 0);
            EXPECT_EQ(d->m_color[i].contrast, 128);
            EXPECT_EQ(d->m_color[i].saturation, 64);
            EXPECT_EQ(d->m_color[i].hue, 0);
        }
        EXPECT_EQ(d->m_nRenderMode, 4u);
        EXPECT_EQ(d->m_hWnd, nullptr);
        EXPECT_EQ(d->m_pDrawCallback, nullptr);
    }
}

TEST(DecoderRenderers, DeletingADecoderReleasesEverySlot) {
    const int before = FakeRender::s_alive;
    for (bool hevc : {false, true}) {
        IDecode* d = MakeDecoder(hevc);
        d->Init(0, nullptr, nullptr, RENDER_MODE_GDI);
        for (int slot : {0, 3, 15})
            d->m_pRender[slot] = new FakeRender();
        EXPECT_EQ(FakeRender::s_alive, before + 3);
        delete d;
        EXPECT_EQ(FakeRender::s_alive, before);
    }
}

// Every present renderer gets the picture (FFmpeg's planes, or the decoder's converted copy)
// with its region rectangle when right and bottom are set, none otherwise.
struct DrawCase {
    const char* media;
    const char* pixFmt;
};
class DecoderDraws : public ::testing::TestWithParam<DrawCase> {};

TEST_P(DecoderDraws, EveryRendererGetsThePicture) {
    const DrawCase c = GetParam();
    const std::vector<Bytes> units = Units(c.media);
    SKIP_WITHOUT_MEDIA(units);
    int w = 0, h = 0;
    SizeFromName(c.media, &w, &h);
    const AVPixelFormat fmt = av_get_pix_fmt(c.pixFmt);
    Reference ref(c.media, c.pixFmt, size_t(av_image_get_buffer_size(fmt, w, h, 1)));

    std::unique_ptr<IDecode> d(MakeDecoder(IsHevc(c.media)));
    d->Init(0, nullptr, nullptr, RENDER_MODE_GDI);
    auto* main = new FakeRender(true);
    auto* region = new FakeRender();
    auto* whole = new FakeRender();
    d->m_pRender[0] = main;
    d->m_pRender[5] = region;
    d->m_pRender[9] = whole;
    d->m_rcRegion[5] = RECT{10, 20, 100, 120};
    d->m_rcRegion[9] = RECT{10, 20, 0, 120}; // right 0: the whole picture
    d->m_rcRegion[0] = RECT{10, 20, 100, 0}; // bottom 0: the whole picture

    ::testing::internal::CaptureStdout();
    int drawn = 0;
    Bytes raw;
    Bytes copy(size_t(w) * h * 3 / 2);
    for (size_t i = 0; i < units.size(); ++i) {
        int32_t bw = w, bh = h;
        // Every third picture is copied out and drawn as well (the play graph's alsoDraw).
        const bool both = i % 3 == 2;
        const int32_t r = d->DecodeVideo(units[i].data(), uint32_t(units[i].size()),
                                         both ? copy.data() : nullptr, &bw, &bh, both);
        if (r <= 0) continue;
        ++drawn;
        ASSERT_EQ(main->m_renders, drawn);
        ASSERT_TRUE(ref.Next(&raw));
        const Bytes expect = fmt == AV_PIX_FMT_YUV420P ? raw : ConvertReference(raw, fmt, w, h);
        ASSERT_EQ(main->m_picture.size(), expect.size());
        int worst = 0;
        for (size_t k = 0; k < expect.size(); ++k)
            worst = std::max(worst, std::abs(int(expect[k]) - int(main->m_picture[k])));
        ASSERT_LE(worst, fmt == AV_PIX_FMT_YUV420P ? 0 : 1) << "picture " << drawn - 1;
        if (both) {
            ASSERT_EQ(copy, main->m_picture) << "picture " << drawn - 1;
        }
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_GT(drawn, int(units.size()) - 4);
    EXPECT_EQ(region->m_renders, drawn);
    EXPECT_EQ(whole->m_renders, drawn);
    EXPECT_EQ(main->m_width, w);
    EXPECT_EQ(main->m_height, h);
    EXPECT_FALSE(main->m_hadRect);
    EXPECT_FALSE(whole->m_hadRect);
    ASSERT_TRUE(region->m_hadRect);
    EXPECT_EQ(region->m_rect.left, 10);
    EXPECT_EQ(region->m_rect.top, 20);
    EXPECT_EQ(region->m_rect.right, 100);
    EXPECT_EQ(region->m_rect.bottom, 120);
}

INSTANTIATE_TEST_SUITE_P(Media, DecoderDraws,
                         ::testing::Values(DrawCase{"h264_352x288_25_bf.h264", "yuv420p"},
                                           DrawCase{"h265_352x288_25_bf.h265", "yuv420p"},
                                           DrawCase{"h264_350x286_25.h264", "yuv420p"},
                                           DrawCase{"h265_352x288_25_yuv420p10le.h265", "yuv420p10le"},
                                           DrawCase{"h264_351x287_25_yuv444p.h264", "yuv444p"}));

// Renderer 0 by render mode: the OpenGL renderer for 4 (the default), GDI for 2, and the GDI
// fall-back for the modes without a renderer of their own in this build and for unknown modes;
// Reset keeps the object; no window, no renderer.
TEST(DecoderRenderers, RenderModeTable) {
    WindowScope window(352, 288);
    ASSERT_NE(window.get(), nullptr);
    for (bool hevc : {false, true}) {
        for (uint32_t mode : {2u, 4u, 1u, 77u}) {
            SCOPED_TRACE(testing::Message() << (hevc ? "H.265" : "H.264") << " mode " << mode);
            std::unique_ptr<IDecode> d(MakeDecoder(hevc));
            EXPECT_EQ(d->Init(7, window.get(), nullptr, mode), 0);
            EXPECT_EQ(d->m_nRenderMode, mode);
            EXPECT_EQ(d->m_nPort, 7u);
            if (mode == RENDER_MODE_OPENGL) {
                auto* gl = dynamic_cast<openglRender*>(d->m_pRender[0]);
                ASSERT_NE(gl, nullptr);
                EXPECT_EQ(gl->GetWindow(), window.get());
                EXPECT_EQ(d->Reset(), 0);
                EXPECT_EQ(d->m_pRender[0], gl);
                EXPECT_NE(gl->GetContext(), nullptr);
                const std::vector<Bytes> units = Units(hevc ? "h265_352x288_25.h265" : "h264_352x288_25.h264");
                if (!units.empty()) {
                    OrvGlCounters before{}, after{};
                    OrvPlatform_GetGlCounters(&before);
                    int32_t w = 352, h = 288;
                    EXPECT_GT(d->DecodeVideo(units[0].data(), uint32_t(units[0].size()), nullptr, &w, &h), 0);
                    OrvPlatform_GetGlCounters(&after);
                    EXPECT_EQ(after.swaps, before.swaps + 1);
                }
                EXPECT_EQ(d->Init(7, nullptr, nullptr, mode), 0);
                EXPECT_EQ(d->m_pRender[0], nullptr);
                continue;
            }
            auto* gdi = dynamic_cast<GDIRender*>(d->m_pRender[0]);
            ASSERT_NE(gdi, nullptr);
            EXPECT_EQ(gdi->GetWindow(), window.get());
            int32_t pw = 0, ph = 0;
            gdi->GetPictureSize(&pw, &ph);
            EXPECT_EQ(pw, 352);
            EXPECT_EQ(ph, 288);

            EXPECT_EQ(d->Reset(), 0);
            EXPECT_EQ(d->m_pRender[0], gdi);
            EXPECT_EQ(gdi->GetWindow(), window.get());

            // Decoding draws through it (the picture lands in the window once GDI draws).
            const std::vector<Bytes> units = Units(hevc ? "h265_352x288_25.h265" : "h264_352x288_25.h264");
            if (!units.empty()) {
                int32_t w = 352, h = 288;
                EXPECT_GT(d->DecodeVideo(units[0].data(), uint32_t(units[0].size()), nullptr, &w, &h), 0);
                gdi->GetPictureSize(&pw, &ph);
                EXPECT_EQ(pw, 352);
                EXPECT_EQ(ph, 288);
            }

            EXPECT_EQ(d->Init(7, nullptr, nullptr, mode), 0);
            EXPECT_EQ(d->m_pRender[0], nullptr);
        }
    }
}

// Mode 0 makes the DirectDraw renderer, which draws the decoded picture into the window.
TEST(DecoderRenderers, RenderModeZeroDrawsWithDirectDraw) {
    WindowScope window(352, 288);
    ASSERT_NE(window.get(), nullptr);
    for (bool hevc : {false, true}) {
        SCOPED_TRACE(hevc ? "H.265" : "H.264");
        std::unique_ptr<IDecode> d(MakeDecoder(hevc));
        EXPECT_EQ(d->Init(7, window.get(), nullptr, RENDER_MODE_DDRAW_OFFSCREEN), 0);
        ASSERT_NE(dynamic_cast<DDOffscreenRender*>(d->m_pRender[0]), nullptr);
        const std::vector<Bytes> units = Units(hevc ? "h265_352x288_25.h265" : "h264_352x288_25.h264");
        if (units.empty()) continue;
        int32_t w = 352, h = 288;
        EXPECT_GT(d->DecodeVideo(units[0].data(), uint32_t(units[0].size()), nullptr, &w, &h), 0);
        std::vector<uint32_t> pixels(352 * 288);
        ASSERT_GT(OrvPlatform_ReadClientPixels(window.get(), pixels.data(), pixels.size()), 0u);
        size_t lit = 0;
        for (uint32_t p : pixels) lit += (p & 0xFFFFFF) != 0;
        EXPECT_GT(lit, pixels.size() / 2);
    }
}

// A renderer 0 that already exists (made by the display controls) is moved to the window, not replaced.
TEST(DecoderRenderers, InitMovesAnExistingRenderer) {
    WindowScope window(64, 64);
    std::unique_ptr<IDecode> d(MakeDecoder(false));
    auto* fake = new FakeRender();
    d->m_pRender[0] = fake;
    d->Init(1, window.get(), nullptr, RENDER_MODE_GDI);
    EXPECT_EQ(d->m_pRender[0], fake);
    EXPECT_EQ(fake->m_changes, 1);
    EXPECT_EQ(fake->m_hWnd, window.get());
}

// H.265 with the no-play switch: a picture to draw releases every renderer instead (also one set
// later), a picture buffer is still filled; H.264 draws whatever the switch holds.
TEST(DecoderRenderers, NoPlaySwitch) {
    const std::vector<Bytes> h265 = Units("h265_352x288_25.h265");
    const std::vector<Bytes> h264 = Units("h264_352x288_25.h264");
    SKIP_WITHOUT_MEDIA(h265);
    const int before = FakeRender::s_alive;
    NoPlayScope noPlay(1);
    Bytes buffer(352 * 288 * 3 / 2, 0);
    int32_t w = 352, h = 288;

    std::unique_ptr<IDecode> d(MakeDecoder(true));
    d->Init(0, nullptr, nullptr, RENDER_MODE_GDI);
    auto* kept = new FakeRender();
    d->m_pRender[0] = kept;
    d->m_pRender[4] = new FakeRender();
    // Copy-out only: nothing is drawn and the renderers stay.
    EXPECT_EQ(d->DecodeVideo(h265[0].data(), uint32_t(h265[0].size()), buffer.data(), &w, &h), 1);
    EXPECT_NE(std::count(buffer.begin(), buffer.end(), 0), long(buffer.size()));
    EXPECT_EQ(kept->m_renders, 0);
    EXPECT_EQ(FakeRender::s_alive, before + 2);
    // A picture to draw: every renderer is released.
    EXPECT_EQ(d->DecodeVideo(h265[1].data(), uint32_t(h265[1].size()), nullptr, &w, &h), 1);
    EXPECT_EQ(FakeRender::s_alive, before);
    for (VideoRender* r : d->m_pRender)
        EXPECT_EQ(r, nullptr);
    // A region renderer set later goes with the next picture.
    d->m_pRender[9] = new FakeRender();
    std::fill(buffer.begin(), buffer.end(), 0);
    EXPECT_EQ(d->DecodeVideo(h265[2].data(), uint32_t(h265[2].size()), buffer.data(), &w, &h, true), 1);
    EXPECT_NE(std::count(buffer.begin(), buffer.end(), 0), long(buffer.size()));
    EXPECT_EQ(d->m_pRender[9], nullptr);
    EXPECT_EQ(FakeRender::s_alive, before);

    std::unique_ptr<IDecode> d264(MakeDecoder(false));
    d264->Init(0, nullptr, nullptr, RENDER_MODE_GDI);
    auto* drawn = new FakeRender();
    d264->m_pRender[0] = drawn;
    EXPECT_GT(d264->DecodeVideo(h264[0].data(), uint32_t(h264[0].size()), nullptr, &w, &h), 0);
    EXPECT_EQ(drawn->m_renders, 1);
}

// One thread decodes and draws while another replaces, removes and re-adds renderers and region
// rectangles through the decoder's render lock; a renderer used after its deletion shows under ASan.
TEST(DecoderRenderers, SlotsReplacedWhileDrawing) {
    for (bool hevc : {false, true}) {
        const std::vector<Bytes> units = Units(hevc ? "h265_352x288_25.h265" : "h264_352x288_25.h264");
        SKIP_WITHOUT_MEDIA(units);
        const int before = FakeRender::s_alive;
        {
            std::unique_ptr<IDecode> d(MakeDecoder(hevc));
            d->Init(0, nullptr, nullptr, RENDER_MODE_GDI);
            d->m_pRender[0] = new FakeRender();
            std::atomic<bool> done{false};
            std::atomic<int> changes{0};
            std::thread changer([&] {
                unsigned k = 0;
                while (!done.load()) {
                    ++k;
                    CAutoLock guard(&d->RenderLock());
                    const int slot = int(k % DECODE_REGION_COUNT);
                    delete d->m_pRender[slot];
                    d->m_pRender[slot] = (k & 4) ? nullptr : new FakeRender();
                    d->m_rcRegion[slot] = RECT{0, 0, LONG(k % 200), LONG(k % 100)};
                    if (k % 97 == 0) d->ReleaseRenderers();
                    changes.fetch_add(1);
                }
            });
            ::testing::internal::CaptureStdout();
            int drawn = 0;
            for (int pass = 0; pass < 3; ++pass) {
                for (const Bytes& unit : units) {
                    int32_t w = 352, h = 288;
                    drawn += d->DecodeVideo(unit.data(), uint32_t(unit.size()), nullptr, &w, &h) > 0;
                }
                d->Reset();
            }
            ::testing::internal::GetCapturedStdout();
            done = true;
            changer.join();
            EXPECT_GT(drawn, 0);
            EXPECT_GT(changes.load(), 0);
        }
        EXPECT_EQ(FakeRender::s_alive, before);
    }
}

// SetPictureSize: a new size is stored and followed by a Reset (a fresh codec, the same window
// renderer); the same size changes nothing.
TEST(DecoderRenderers, SetPictureSizeResetsOnChange) {
    const std::vector<Bytes> units = Units("h264_352x288_25_bf.h264");
    SKIP_WITHOUT_MEDIA(units);
    WindowScope window(64, 64);
    std::unique_ptr<FfmpegVideoDecoder> d(new FfmpegH264VideoDecoder());
    d->Init(0, window.get(), nullptr, RENDER_MODE_GDI);
    VideoRender* render = d->m_pRender[0];
    ::testing::internal::CaptureStdout();
    int32_t w = 352, h = 288;
    // The key frame is held back for reordering; a Reset drops it, the same size keeps it.
    EXPECT_EQ(d->DecodeVideo(units[0].data(), uint32_t(units[0].size()), nullptr, &w, &h), 0);
    EXPECT_EQ(d->SetPictureSize(352, 288), 0);
    EXPECT_GT(d->DecodeVideo(nullptr, 0, nullptr, &w, &h), 0);
    EXPECT_EQ(d->DecodeVideo(units[0].data(), uint32_t(units[0].size()), nullptr, &w, &h), 0);
    EXPECT_EQ(d->SetPictureSize(704, 576), 0);
    EXPECT_EQ(d->m_nWidth, 704u);
    EXPECT_EQ(d->m_nHeight, 576u);
    EXPECT_TRUE(d->IsOpen());
    EXPECT_EQ(d->m_pRender[0], render);
    EXPECT_EQ(d->DecodeVideo(nullptr, 0, nullptr, &w, &h), 0);
    ::testing::internal::GetCapturedStdout();
}

// The window shows the decoded picture: after a decode that copies out and draws, the client
// pixels equal the BT.601 conversion of the copied picture (the window is the picture's size, so
// the GDI renderer draws it 1:1), also for a width whose 24-bit rows are not 4-byte multiples
// and for a picture the decoder converted from 4:4:4.
TEST(DecoderRenderers, WindowShowsThePicture) {
    for (const char* name :
         {"h264_352x288_25.h264", "h264_350x286_25.h264", "h265_352x288_25_yuv444p.h265"}) {
        SCOPED_TRACE(name);
        const std::vector<Bytes> units = Units(name);
        SKIP_WITHOUT_MEDIA(units);
        int w = 0, h = 0;
        SizeFromName(name, &w, &h);
        WindowScope window(w, h);
        std::unique_ptr<IDecode> d(MakeDecoder(IsHevc(name)));
        d->Init(0, window.get(), nullptr, RENDER_MODE_GDI);
        Bytes picture(size_t(w) * h * 3 / 2);
        int32_t bw = w, bh = h;
        ASSERT_GT(d->DecodeVideo(units[0].data(), uint32_t(units[0].size()), picture.data(), &bw, &bh, true),
                  0);

        std::vector<uint32_t> expect(size_t(w) * h), shown(size_t(w) * h);
        const uint8_t* y = picture.data();
        const uint8_t* u = y + size_t(w) * h;
        const uint8_t* v = y + size_t(w) * h * 5 / 4;
        ASSERT_EQ(libyuv::I420ToARGB(y, w, u, w / 2, v, w / 2, reinterpret_cast<uint8_t*>(expect.data()),
                                     w * 4, w, h),
                  0);
        ASSERT_GT(OrvPlatform_ReadClientPixels(window.get(), shown.data(), shown.size()), 0u);
        int worst = 0;
        for (size_t i = 0; i < expect.size(); ++i)
            for (int c = 0; c < 3; ++c)
                worst = std::max(
                    worst, std::abs(int((expect[i] >> (8 * c)) & 0xFF) - int((shown[i] >> (8 * c)) & 0xFF)));
        EXPECT_LE(worst, 2);
    }
}

} // namespace
