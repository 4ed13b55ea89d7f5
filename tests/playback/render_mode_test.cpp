// The render mode a client chooses for a port, through the exports only: it holds for every
// later play of the port, over Stop and Play.
#include "PlaybackTestUtil.h"
#include "engine/PlayGraph.h"

using namespace playtest;

namespace {

// The draw callback paints a square of one colour over the picture. The GDI renderer hands it
// the window's own device context, so the square shows exactly that colour; the OpenGL renderer
// multiplies an overlay with the picture, which changes it.
constexpr COLORREF kMark = RGB(0x20, 0xC0, 0x60);
constexpr uint32_t kMarkPixel = 0x20C060;
constexpr int kMarkSide = 20;

void PaintMark(int32_t, ORVANE_HDC dc, void*) {
    HBRUSH brush = CreateSolidBrush(kMark);
    RECT square{4, 4, 4 + kMarkSide, 4 + kMarkSide};
    FillRect(static_cast<HDC>(dc), &square, brush);
    DeleteObject(brush);
}

void PaintFlat(HWND window) {
    HDC dc = GetDC(window);
    HBRUSH brush = CreateSolidBrush(RGB(0, 0, 0x80));
    RECT all{0, 0, 352, 288};
    FillRect(dc, &all, brush);
    DeleteObject(brush);
    ReleaseDC(window, dc);
}

bool MarkShown(HWND window) {
    std::vector<uint32_t> pixels(352 * 288);
    if (OrvPlatform_ReadClientPixels(window, pixels.data(), pixels.size()) == 0) return false;
    for (int y = 4; y < 4 + kMarkSide; ++y)
        for (int x = 4; x < 4 + kMarkSide; ++x)
            if ((pixels[static_cast<size_t>(y) * 352 + x] & 0xFFFFFF) != kMarkPixel) return false;
    return true;
}

} // namespace

TEST_F(PlaybackTest, RenderModeSetThroughTheExportHoldsOverStopAndPlay) {
    const std::string file = WriteRecording(dir, "h264_352x288_25.h264", Format::StartCode);
    if (file.empty()) GTEST_SKIP() << "no ffmpeg media";
    const int32_t port = 143;
    HWND window = Window();
    ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
    ASSERT_EQ(ORVANE_SetRenderMode(port, RENDER_MODE_GDI), 1);
    ASSERT_EQ(ORVANE_RigisterDrawFun(port, &PaintMark, nullptr), 1);
    for (int play = 0; play < 3; ++play) {
        PaintFlat(window); // nothing of the last play's pictures is left
        ASSERT_EQ(ORVANE_Play(port, window), 1);
        EXPECT_TRUE(WaitFor([&] { return MarkShown(window); })) << "play " << play << " draws with another renderer";
        CPlayer* player = g_portManager.m_pPlayer[port];
        ASSERT_NE(player, nullptr);
        EXPECT_EQ(player->GetGraph()->GetRenderMode(), static_cast<uint32_t>(RENDER_MODE_GDI)) << play;
        ASSERT_EQ(ORVANE_Stop(port), 1);
    }
    ASSERT_EQ(ORVANE_RigisterDrawFun(port, nullptr, nullptr), 1);
    ASSERT_EQ(ORVANE_CloseFile(port), 1);
}
