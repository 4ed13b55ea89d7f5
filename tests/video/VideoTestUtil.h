// Helpers of the renderer tests: planar YUV 4:2:0 pictures of flat colour blocks, the BT.601
// limited-range colours they should show, and window pixel reads.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "orvane_platform.h"
#include "windows.h"

namespace video_test {

struct Yuv {
    uint8_t y, u, v;
};

// BT.601, limited range (what libyuv's I420ToRGB24 and I420ToARGB compute), as 0x00RRGGBB.
inline uint32_t ExpectedPixel(Yuv c) {
    const double y = 1.164 * (c.y - 16), u = c.u - 128.0, v = c.v - 128.0;
    auto clamp = [](double x) { return static_cast<uint32_t>(std::clamp(std::lround(x), 0L, 255L)); };
    const uint32_t r = clamp(y + 1.596 * v), g = clamp(y - 0.813 * v - 0.391 * u), b = clamp(y + 2.018 * u);
    return (r << 16) | (g << 8) | b;
}

inline bool Near(uint32_t a, uint32_t b, int tolerance) {
    for (int shift = 0; shift <= 16; shift += 8) {
        const int x = int((a >> shift) & 0xFF), y = int((b >> shift) & 0xFF);
        if (std::abs(x - y) > tolerance) return false;
    }
    return true;
}

// Colours that differ in every channel from each other.
inline const std::vector<Yuv>& Palette() {
    static const std::vector<Yuv> colours = {
        {82, 90, 240},   // red
        {145, 54, 34},   // green
        {41, 240, 110},  // blue
        {180, 128, 128}, // light grey
        {210, 16, 146},  // yellow
        {107, 202, 222}, // magenta
        {60, 128, 128},  // dark grey
    };
    return colours;
}

// A picture of blocks blockW x blockH, block (bx, by) in palette colour (bx + 3 by) % 7.
// Rows are `stride` bytes apart; the bytes past the width are filled with a value no block has.
struct Picture {
    int width, height, stride, blockW, blockH;
    std::vector<uint8_t> y, u, v;

    Picture(int w, int h, int s, int bw, int bh) : width(w), height(h), stride(s), blockW(bw), blockH(bh) {
        y.assign(size_t(stride) * height, 255);
        u.assign(size_t(stride / 2) * ((height + 1) / 2), 0);
        v.assign(size_t(stride / 2) * ((height + 1) / 2), 255);
        for (int row = 0; row < height; ++row)
            for (int x = 0; x < width; ++x)
                y[size_t(row) * stride + x] = ColourAt(x, row).y;
        for (int row = 0; row < (height + 1) / 2; ++row)
            for (int x = 0; x < (width + 1) / 2; ++x) {
                const Yuv c = ColourAt(2 * x, 2 * row);
                u[size_t(row) * (stride / 2) + x] = c.u;
                v[size_t(row) * (stride / 2) + x] = c.v;
            }
    }
    Yuv ColourAt(int x, int row) const { return Palette()[size_t((x / blockW + 3 * (row / blockH)) % 7)]; }
    // True when (x, row) is at least `margin` pixels from every block edge.
    bool Inside(double x, double row, double margin) const {
        const double fx = std::fmod(x, blockW), fy = std::fmod(row, blockH);
        return fx >= margin && fx <= blockW - margin && fy >= margin && fy <= blockH - margin;
    }
};

inline std::vector<uint32_t> ReadPixels(HWND window) {
    RECT r{};
    GetClientRect(window, &r);
    std::vector<uint32_t> pixels(size_t(r.right) * size_t(r.bottom) + 1);
    OrvPlatform_ReadClientPixels(window, pixels.data(), pixels.size());
    pixels.pop_back();
    return pixels;
}

// Checks that the client shows the picture part (l, t, r, b) stretched over the whole client:
// every sampled pixel well inside a block has that block's colour within +-2. A picture wider
// than the client passes libyuv's box scaler first, whose fixed-point average of a flat area
// may come out one code value low in each plane; that colour is accepted as well.
inline void ExpectShows(HWND window, const Picture& pic, double l, double t, double r, double b, double margin,
                 bool boxScaled = false) {
    RECT client{};
    ASSERT_TRUE(GetClientRect(window, &client));
    const int cw = client.right, ch = client.bottom;
    const std::vector<uint32_t> pixels = ReadPixels(window);
    int checked = 0;
    for (int cy = 0; cy < ch; cy += 3) {
        for (int cx = 0; cx < cw; cx += 3) {
            const double px = l + (cx + 0.5) * (r - l) / cw, py = t + (cy + 0.5) * (b - t) / ch;
            if (!pic.Inside(px, py, margin)) continue;
            const Yuv colour = pic.ColourAt(int(px), int(py));
            const uint32_t want = ExpectedPixel(colour);
            const uint32_t low =
                ExpectedPixel(Yuv{uint8_t(colour.y - 1), uint8_t(colour.u - 1), uint8_t(colour.v - 1)});
            const uint32_t got = pixels[size_t(cy) * cw + cx] & 0xFFFFFF;
            ASSERT_TRUE(Near(got, want, 2) || (boxScaled && Near(got, low, 2)))
                << "client (" << cx << ", " << cy << ") picture (" << px << ", " << py << "): got "
                << std::hex << got << " want " << want;
            ++checked;
        }
    }
    EXPECT_GT(checked, cw * ch / 9 / 4) << "too few pixels away from block edges";
}

} // namespace video_test
