// Playing through the exports in the default render mode (OpenGL): the windows show the last
// picture in the shader's colours, and a window change asked for from the draw callback moves the
// drawing to the new window.
#include <GL/gl.h>

#include <algorithm>
#include <cmath>

#include "PlaybackTestUtil.h"

using namespace playtest;

namespace {

std::atomic<int> g_viewportWidth{0};
std::atomic<int> g_glDraws{0};
std::atomic<HWND> g_glChangeTo{nullptr};
std::atomic<int32_t> g_glChangeResult{-1};

void RecordViewport(int32_t, ORVANE_HDC, void*) {
    GLint viewport[4] = {};
    glGetIntegerv(GL_VIEWPORT, viewport); // the renderer's context is current inside the hook
    g_viewportWidth = viewport[2];
}

void ChangeWindowFromTheCallback(int32_t port, ORVANE_HDC dc, void* user) {
    RecordViewport(port, dc, user);
    if (++g_glDraws == 5) g_glChangeResult = ORVANE_ChangeWnd(port, g_glChangeTo.load());
}

// The shader on a packed 4:2:0 picture sampled bilinearly where the viewport puts window pixel
// (x, y): texel positions (x + 0.5) * stride / vw and (y + 0.5) * h / ch, the edge texels clamped.
double Bilinear(const uint8_t* plane, int w, int h, double sx, double sy) {
    sx = std::clamp(sx - 0.5, 0.0, double(w - 1));
    sy = std::clamp(sy - 0.5, 0.0, double(h - 1));
    const int x0 = int(sx), y0 = int(sy), x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
    const double fx = sx - x0, fy = sy - y0;
    auto at = [&](int x, int y) { return double(plane[size_t(y) * w + x]); };
    return ((at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) +
            (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy) /
           255.0;
}

// Largest channel difference over the window but its last column (the texels past the width are
// the decoder's padding, which the reference does not have).
int LargestGlDifference(HWND window, const Bytes& yuv, int w, int h, int stride, int cw, int ch) {
    std::vector<uint32_t> px(size_t(cw) * ch);
    OrvPlatform_ReadClientPixels(window, px.data(), px.size());
    const int vw = cw + (stride - w) * cw / w + 1;
    const uint8_t* yp = yuv.data();
    const uint8_t* up = yp + size_t(w) * h;
    const uint8_t* vp = up + size_t(w / 2) * (h / 2);
    int worst = 0;
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw - 1; ++x) {
            const double sx = (x + 0.5) * stride / vw, sy = (y + 0.5) * h / ch;
            const double Y = Bilinear(yp, w, h, sx, sy);
            const double U = Bilinear(up, w / 2, h / 2, sx / 2, sy / 2) - 0.5;
            const double V = Bilinear(vp, w / 2, h / 2, sx / 2, sy / 2) - 0.5;
            const double scale = (x == 0 || y == ch - 1) ? 175.0 / 255.0 : 1.0;
            const double rgb[3] = {Y + 2.03211 * U, Y - 0.39465 * U - 0.58060 * V,
                                   Y + 1.13983 * V}; // B, G, R
            for (int c = 0; c < 3; ++c) {
                const int want = int(std::lround(std::clamp(rgb[c] * scale, 0.0, 1.0) * 255.0));
                const int got = int((px[size_t(y) * cw + x] >> (8 * c)) & 0xFF);
                worst = std::max(worst, std::abs(want - got));
            }
        }
    return worst;
}

struct GlPlayback : PlaybackTest {};

TEST_F(GlPlayback, WindowsShowTheLastPictureInTheShadersColours) {
    struct Case {
        const char* media;
        int w, h, cw, ch;
    } cases[] = {
        {"h264_352x288_25.h264", 352, 288, 352, 288},
        {"h265_352x288_25.h265", 352, 288, 704, 576},
        {"h264_1920x1080_25_long.h264", 1920, 1080, 960, 540},
        {"h265_1920x1080_25_long.h265", 1920, 1080, 960, 540},
    };
    int32_t port = 90;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.media);
        if (ReferenceHashes(c.media).empty()) GTEST_SKIP() << "no ffmpeg media";
        HWND window = Window(c.cw, c.ch);
        ASSERT_EQ(ORVANE_OpenFile(port, WriteRecording(dir, c.media, Format::StartCode).c_str()), 1);
        ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
        ASSERT_EQ(ORVANE_RigisterDrawFun(port, &RecordViewport, nullptr), 1);
        g_viewportWidth = 0;
        ASSERT_EQ(ORVANE_Play(port, window), 1);
        PlayFast(port);
        ASSERT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() == 1; }));
        // The decoder's stride, from the viewport: vw = cw + (stride - w) * cw / w + 1.
        const int vw = g_viewportWidth.load();
        ASSERT_GT(vw, c.cw);
        const int stride = c.w + (vw - 1 - c.cw) * c.w / c.cw;
        EXPECT_EQ(c.cw + (stride - c.w) * c.cw / c.w + 1, vw);
        EXPECT_LE(LargestGlDifference(window, ReferenceLastFrame(c.media), c.w, c.h, stride, c.cw, c.ch), 3);
        EXPECT_EQ(ORVANE_Stop(port), 1);
        EXPECT_EQ(ORVANE_CloseFile(port), 1);
        ORVANE_RigisterDrawFun(port, nullptr, nullptr);
        ++port;
    }
}

// The draw callback changes the window on the play thread inside Render: the change waits until
// the Render ends, and the next pictures land in the new window.
TEST_F(GlPlayback, ChangeWndFromTheDrawCallback) {
    const std::string media = "h264_352x288_25.h264";
    if (ReferenceHashes(media).empty()) GTEST_SKIP() << "no ffmpeg media";
    const int32_t port = 95;
    HWND first = Window(352, 288), second = Window(352, 288);
    g_glDraws = 0;
    g_glChangeResult = -1;
    g_glChangeTo = second;
    ASSERT_EQ(ORVANE_OpenFile(port, WriteRecording(dir, media, Format::StartCode).c_str()), 1);
    ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
    ASSERT_EQ(ORVANE_RigisterDrawFun(port, &ChangeWindowFromTheCallback, nullptr), 1);
    ASSERT_EQ(ORVANE_Play(port, first), 1);
    PlayFast(port);
    ASSERT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() == 1; }));
    EXPECT_EQ(g_glChangeResult.load(), 1);
    const Bytes& last = ReferenceLastFrame(media);
    const int stride = 352 + (g_viewportWidth.load() - 353);
    EXPECT_LE(LargestGlDifference(second, last, 352, 288, stride, 352, 288), 3)
        << "the new window shows the last picture";
    EXPECT_GT(LargestGlDifference(first, last, 352, 288, stride, 352, 288), 3); // stayed at an early picture
    OrvGlCounters gl{};
    OrvPlatform_GetGlCounters(&gl);
    EXPECT_EQ(gl.currentContexts, 0);
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
    ORVANE_RigisterDrawFun(port, nullptr, nullptr);
}

} // namespace
