// A client thread changes the window while the play thread's FFmpeg decoder resets after damaged
// frames: the reset reads the window under the lock the change writes it under, so it never
// moves the picture back to a window given up (ThreadSanitizer reported the unguarded read).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "GraphTestUtil.h"
#include "engine/PlayGraph.h"
#include "orvane_platform.h"

namespace {

void Ignore(uint32_t, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}

// H.264 packets cut from real frames with a byte spoiled: the decoder fails on many and resets.
orvfix::Bytes DamagedStream(const std::vector<orvfix::Bytes>& real, uint32_t seed) {
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    orvfix::StartCodeWriter w;
    const uint32_t t = orvfix::PackTime(2024, 5, 6, 7, 8, 9);
    for (int i = 0; i < 60; ++i) {
        const orvfix::Bytes& r = real[next() % real.size()];
        orvfix::Bytes payload(r.begin(), r.begin() + 1 + next() % r.size());
        payload[next() % payload.size()] ^= 0xFF;
        if (i % 10 == 0)
            w.Key(payload, 2, 25, 352, 288, t);
        else
            w.Pred(payload);
    }
    return w.Data();
}

size_t Differing(HWND window) {
    std::vector<uint32_t> pixels(352 * 288);
    if (OrvPlatform_ReadClientPixels(window, pixels.data(), pixels.size()) == 0) return 0;
    size_t n = 0;
    for (uint32_t px : pixels)
        n += (px & 0xFFFFFF) != (pixels[0] & 0xFFFFFF);
    return n;
}

void PaintFlat(HWND window) {
    HDC dc = GetDC(window);
    HBRUSH brush = CreateSolidBrush(RGB(0x40, 0x40, 0x40));
    RECT all{0, 0, 352, 288};
    FillRect(dc, &all, brush);
    DeleteObject(brush);
    ReleaseDC(window, dc);
}

} // namespace

TEST(PlayGraphWindow, ChangesDuringDecoderResetsKeepTheLastWindow) {
    const std::string path = orvfix::MediaPath("h264_352x288_25.h264");
    if (path.empty()) GTEST_SKIP() << "no ffmpeg";
    const std::vector<orvfix::Bytes> real = orvfix::VideoFrames(orvfix::LoadFile(path), 2);
    orvfix::RecordingOptions o;
    const orvfix::Bytes good = orvfix::MakeStartCodeFile(real, o);
    HWND a = OrvPlatform_CreateWindow(0, 0, 352, 288, TRUE);
    HWND b = OrvPlatform_CreateWindow(0, 0, 352, 288, TRUE);
    g_pPlayGraphPaceHook.store(&graphtest::PaceHook);
    {
        CPlayGraph graph;
        graph.SetRenderMode(2);
        PlayGraphParams p{5, &Ignore, 3, 2, 0, a, 1};
        graph.Open(p);
        graph.Start();
        std::atomic<bool> done{false};
        std::thread client([&] {
            for (int i = 0; !done.load(); ++i) {
                graph.ChangeWnd(i % 2 ? a : b);
                std::this_thread::yield();
            }
        });
        for (uint32_t round = 0; round < 4; ++round) {
            const orvfix::Bytes noise = DamagedStream(real, 77 + round);
            graph.InputData(noise.data(), static_cast<uint32_t>(noise.size()));
            graph.InputData(good.data(), static_cast<uint32_t>(good.size()));
        }
        done = true;
        client.join();
        // The last change stands through the resets that follow: b shows the pictures, a stays
        // as it was painted.
        ASSERT_EQ(graph.ChangeWnd(b), 1u);
        PaintFlat(a);
        PaintFlat(b);
        const orvfix::Bytes noise = DamagedStream(real, 5);
        graph.InputData(noise.data(), static_cast<uint32_t>(noise.size()));
        graph.InputData(good.data(), static_cast<uint32_t>(good.size()));
        graph.EndOfStream();
        EXPECT_GT(Differing(b), size_t(352) * 288 / 4);
        EXPECT_EQ(Differing(a), 0u);
        graph.Stop();
        graph.Close();
    }
    g_pPlayGraphPaceHook.store(nullptr);
    OrvPlatform_DestroyWindow(a);
    OrvPlatform_DestroyWindow(b);
}
