// Render mode 0 end to end: recordings played through the exports into windows drawn by the
// DirectDraw offscreen renderer, the client's draw callback on its picture, the GDI fall-back when
// DirectDraw cannot be opened, sixteen ports at once, a window change asked for from the draw
// callback, and no DirectDraw object left behind.
#include <dlfcn.h>

#include "PlaybackTestUtil.h"
#include "ddraw.h"
#include "engine/PlayGraph.h"
#include "video/VideoRender.h"

using namespace playtest;

namespace {

OrvDDrawCounts Counts() {
    OrvDDrawCounts c{};
    OrvPlatform_DDrawGetCounts(&c);
    return c;
}

struct DDrawPlayback : PlaybackTest {
    void SetUp() override {
        PlaybackTest::SetUp();
        OrvPlatform_DDrawReset();
    }
    void TearDown() override {
        PlaybackTest::TearDown();
        OrvPlatform_DDrawReset();
        EXPECT_EQ(Counts().objects, 0);
        EXPECT_EQ(Counts().surfaces, 0);
    }
    // Opens the file on the port and selects render mode 0 before the decoder makes its renderer.
    void Open(int32_t port, const std::string& file) {
        ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
        ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
        CPlayer* player = g_portManager.m_pPlayer[port];
        ASSERT_NE(player, nullptr);
        ASSERT_NE(player->GetGraph(), nullptr);
        player->GetGraph()->SetRenderMode(RENDER_MODE_DDRAW_OFFSCREEN);
    }
};

std::atomic<int> g_draws{0};
std::atomic<int> g_liveObjectsWhileDrawing{0};
// The client's drawing: a white 8 x 8 square at (0, 0) on the picture.
void PaintSquare(int32_t, ORVANE_HDC dc, void*) {
    RECT r{0, 0, 8, 8};
    FillRect(static_cast<HDC>(dc), &r, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    g_liveObjectsWhileDrawing = Counts().objects;
    ++g_draws;
}

uint32_t PixelAt(HWND window, int w, int x, int y) {
    std::vector<uint32_t> pixels(size_t(w) * 1088);
    OrvPlatform_ReadClientPixels(window, pixels.data(), pixels.size());
    return pixels[size_t(y) * w + x] & 0xFFFFFF;
}

} // namespace

TEST_F(DDrawPlayback, RecordingsPlayInModeZeroAndShowTheLastPicture) {
    for (const char* media : {"h264_352x288_25.h264", "h265_352x288_25.h265", "h264_1920x1080_25_long.h264",
                              "h265_1920x1080_25_long.h265"}) {
        SCOPED_TRACE(media);
        if (ReferenceHashes(media).empty()) GTEST_SKIP() << "no ffmpeg media";
        int w = 0, h = 0;
        MediaSize(media, &w, &h);
        const int32_t port = 30;
        HWND window = Window(w, h);
        Open(port, WriteRecording(dir, media, Format::StartCode));
        ASSERT_EQ(ORVANE_Play(port, window), 1);
        PlayFast(port);
        ASSERT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() == 1; }));
        EXPECT_GT(Counts().objects, 0); // drawn through DirectDraw
        EXPECT_LE(LargestDifference(window, ReferenceLastFrame(media), w, h), 2);
        EXPECT_EQ(ORVANE_Stop(port), 1);
        EXPECT_EQ(Counts().objects, 0); // the stop deleted the renderer
        EXPECT_EQ(Counts().surfaces, 0);
        EXPECT_EQ(ORVANE_CloseFile(port), 1);
        Pictures(port).Clear();
    }
}

TEST_F(DDrawPlayback, ClientDrawingLandsOnThePictureAndAFailedOpenFallsBackToGdi) {
    const std::string media = "h264_352x288_25.h264";
    if (ReferenceHashes(media).empty()) GTEST_SKIP() << "no ffmpeg media";
    const std::string file = WriteRecording(dir, media, Format::StartCode);
    for (bool failOpen : {false, true}) {
        SCOPED_TRACE(failOpen ? "DirectDrawCreateEx fails" : "DirectDraw");
        const int32_t port = 31;
        HWND window = Window(352, 288);
        g_draws = 0;
        g_liveObjectsWhileDrawing = -1;
        if (failOpen) OrvPlatform_DDrawFailCall("DirectDrawCreateEx", DDERR_GENERIC, 0);
        Open(port, file);
        ASSERT_EQ(ORVANE_RigisterDrawFun(port, &PaintSquare, nullptr), 1);
        ASSERT_EQ(ORVANE_Play(port, window), 1);
        PlayFast(port);
        ASSERT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() == 1; }));
        EXPECT_GT(g_draws.load(), 0);
        EXPECT_EQ(g_liveObjectsWhileDrawing.load() > 0, !failOpen); // GDI draws without DirectDraw
        EXPECT_EQ(PixelAt(window, 352, 4, 4), 0xFFFFFFu);
        // Away from the square the window shows the last picture.
        std::vector<uint32_t> pixels(352 * 288);
        OrvPlatform_ReadClientPixels(window, pixels.data(), pixels.size());
        const Bytes& last = ReferenceLastFrame(media);
        std::vector<uint8_t> argb(352 * 288 * 4);
        libyuv::I420ToARGB(last.data(), 352, last.data() + 352 * 288, 176, last.data() + 352 * 288 * 5 / 4, 176,
                           argb.data(), 352 * 4, 352, 288);
        int worst = 0;
        for (int y = 16; y < 288; ++y)
            for (int x = 16; x < 352; ++x)
                for (int c = 0; c < 3; ++c)
                    worst = std::max(worst, std::abs(int((pixels[size_t(y) * 352 + x] >> (8 * c)) & 0xFF) -
                                                     int(argb[(size_t(y) * 352 + x) * 4 + c])));
        EXPECT_LE(worst, 2);
        EXPECT_EQ(ORVANE_Stop(port), 1);
        EXPECT_EQ(ORVANE_CloseFile(port), 1);
        Pictures(port).Clear();
        OrvPlatform_DDrawReset();
    }
}

TEST_F(DDrawPlayback, SixteenPortsAtOnce) {
    const std::string media = "h264_352x288_25.h264";
    if (ReferenceHashes(media).empty()) GTEST_SKIP() << "no ffmpeg media";
    const std::string file = WriteRecording(dir, media, Format::StartCode);
    std::vector<std::pair<int32_t, HWND>> ports;
    for (int i = 0; i < 16; ++i) ports.emplace_back(60 + i, Window(352, 288));
    for (auto& [port, window] : ports) {
        Open(port, file);
        ASSERT_EQ(ORVANE_Play(port, window), 1);
    }
    for (auto& [port, window] : ports) PlayFast(port);
    for (auto& [port, window] : ports) {
        SCOPED_TRACE(port);
        ASSERT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() == 1; }));
        EXPECT_LE(LargestDifference(window, ReferenceLastFrame(media), 352, 288), 2);
    }
    EXPECT_GE(Counts().objects, 16);
    for (auto& [port, window] : ports) {
        EXPECT_EQ(ORVANE_Stop(port), 1);
        EXPECT_EQ(ORVANE_CloseFile(port), 1);
    }
    EXPECT_EQ(Counts().objects, 0);
}

namespace {
std::atomic<HWND> g_changeTo{nullptr};
std::atomic<int32_t> g_changeResult{-1};
std::atomic<int32_t> g_drawAfterChange{-1};
// On its tenth picture the client moves the port to another window from inside its draw callback,
// then goes on drawing on the device context it was given.
void ChangeWindowWhileDrawing(int32_t port, ORVANE_HDC dc, void*) {
    if (++g_draws != 10) return;
    g_changeResult = ORVANE_ChangeWnd(port, g_changeTo.load());
    RECT r{0, 0, 8, 8};
    g_drawAfterChange = FillRect(static_cast<HDC>(dc), &r, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
}
} // namespace

// The window change ran inside the renderer's Render and freed the RGB32 surface whose device
// context the callback still held and drew on. The change now waits until the Render ends.
TEST_F(DDrawPlayback, ChangeWndFromTheDrawCallback) {
    const std::string media = "h264_352x288_25.h264";
    if (ReferenceHashes(media).empty()) GTEST_SKIP() << "no ffmpeg media";
    const int32_t port = 32;
    HWND first = Window(352, 288), second = Window(352, 288);
    g_draws = 0;
    g_changeResult = -1;
    g_changeTo = second;
    Open(port, WriteRecording(dir, media, Format::StartCode));
    ASSERT_EQ(ORVANE_RigisterDrawFun(port, &ChangeWindowWhileDrawing, nullptr), 1);
    ASSERT_EQ(ORVANE_Play(port, first), 1);
    PlayFast(port);
    ASSERT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() == 1; }));
    EXPECT_EQ(g_changeResult.load(), 1);
    EXPECT_NE(g_drawAfterChange.load(), 0); // the device context outlived the window change
    const Bytes& last = ReferenceLastFrame(media);
    EXPECT_LE(LargestDifference(second, last, 352, 288), 2);
    EXPECT_GT(LargestDifference(first, last, 352, 288), 2); // stayed at an early picture
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
}

// A copy of the module loaded and unloaded with a port drawing in mode 0 leaves no DirectDraw
// object behind (the mode is chosen through ORVANE_SetRenderMode where the copy has it).
TEST_F(DDrawPlayback, NoDirectDrawObjectAfterUnloadingACopy) {
    const std::string media = "h264_352x288_25.h264";
    if (ReferenceHashes(media).empty()) GTEST_SKIP() << "no ffmpeg media";
    TempDir copyDir;
    const std::string path = copyDir.path + "/libOrvaneModule.so";
    fs::copy_file(ORVANE_MODULE_FILE, path);
    void* handle = dlopen(path.c_str(), RTLD_LOCAL | RTLD_NOW);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto setMode = reinterpret_cast<int32_t (*)(int32_t, uint32_t)>(dlsym(handle, "ORVANE_SetRenderMode"));
    if (setMode == nullptr) {
        dlclose(handle);
        GTEST_SKIP() << "no ORVANE_SetRenderMode in this build";
    }
    auto openFile = reinterpret_cast<int32_t (*)(int32_t, const char*)>(dlsym(handle, "ORVANE_OpenFile"));
    auto play = reinterpret_cast<int32_t (*)(int32_t, void*)>(dlsym(handle, "ORVANE_Play"));
    ASSERT_TRUE(openFile && play);
    HWND window = Window(352, 288);
    ASSERT_EQ(openFile(5, WriteRecording(dir, media, Format::StartCode).c_str()), 1);
    ASSERT_EQ(setMode(5, RENDER_MODE_DDRAW_OFFSCREEN), 1);
    ASSERT_EQ(play(5, window), 1);
    EXPECT_TRUE(WaitFor([&] { return Counts().objects > 0; }));
    dlclose(handle); // still playing
    EXPECT_EQ(Counts().objects, 0);
    EXPECT_EQ(Counts().surfaces, 0);
}
