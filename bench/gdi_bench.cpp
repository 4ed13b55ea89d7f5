// GDI drawing cost: one GDIRender::Render of a 1920x1080 picture into a 1920x1080 window and into
// a 960x540 window, beside one libyuv I420ToARGB of the same picture (the cost of a single pass
// that converts every pixel once), timed alternately in the same run. Goal: at 1920x1080 one GDI
// draw costs at most 3x one I420ToARGB. (Decoding and drawing a 1080p stream in mode 2 beside
// avcodec decoding with sws_scale to BGRA is in ddraw_bench, with mode 0.)
//
// Usage: gdi_bench [--rounds N]   (each figure is the median of N timed calls, default 200)
#include <libyuv.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "orvane_platform.h"
#include "video/GDIRender.h"

using Clock = std::chrono::steady_clock;

namespace {

// Receives a byte of each converted picture; being volatile, its writes can't be optimised away,
// so the conversion results stay in use.
volatile uint32_t g_sink;

// Takes its own copy, so sorting leaves the caller's samples in order. The list must not be empty.
// An even count gives the upper middle value: with 200 samples, index 100, the 101st smallest.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    int rounds = 200;
    // Stopping one short of argc guarantees that a value follows the flag, so a trailing --rounds
    // is ignored. Text that isn't a number parses as 0 and is raised to 5.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(5, std::atoi(argv[i + 1]));

    const int w = 1920, h = 1080;
    std::vector<uint8_t> y(size_t(w) * h), u(size_t(w / 2) * (h / 2)), v(size_t(w / 2) * (h / 2));
    // The luma pattern runs from 16 to 235, since the remainder is at most 219, and varies along
    // both rows and columns.
    for (int row = 0; row < h; ++row)
        for (int x = 0; x < w; ++x)
            y[size_t(row) * w + x] = uint8_t(16 + (x * 7 + row * 3) % 220);
    for (size_t i = 0; i < u.size(); ++i) {
        u[i] = uint8_t(40 + i % 170);
        v[i] = uint8_t(200 - i % 150);
    }
    std::vector<uint8_t> argb(size_t(w) * h * 4);

    // Only the window size differs between targets. The conversion beside it stays 1920x1080, so
    // the 960x540 ratio is still against a full-size pass.
    struct Target {
        const char* name;
        int width, height;
    } targets[] = {{"1920x1080 window", 1920, 1080}, {"960x540 window", 960, 540}};

    std::printf("1920x1080 picture, median of %d calls each\n", rounds);
    for (const Target& t : targets) {
        HWND window = OrvPlatform_CreateWindow(0, 0, t.width, t.height, TRUE);
        GDIRender render;
        render.Init(0, window, w, h, nullptr);
        std::vector<double> gdi, convert;
        // Both calls share one iteration, so a change in machine speed falls on both medians. The
        // five extra rounds are run but not recorded, leaving exactly `rounds` samples.
        for (int i = 0; i < rounds + 5; ++i) {
            const Clock::time_point a = Clock::now();
            render.Render(y.data(), u.data(), v.data(), w, h, w, nullptr);
            const Clock::time_point b = Clock::now();
            libyuv::I420ToARGB(y.data(), w, u.data(), w / 2, v.data(), w / 2, argb.data(), w * 4, w, h);
            const Clock::time_point c = Clock::now();
            g_sink = g_sink + argb[size_t(i) % argb.size()];
            if (i < 5) continue; // warm-up
            gdi.push_back(std::chrono::duration<double, std::milli>(b - a).count());
            convert.push_back(std::chrono::duration<double, std::milli>(c - b).count());
        }
        const double g = Median(gdi), c = Median(convert);
        std::printf("%-17s GDIRender::Render %7.3f ms   I420ToARGB %7.3f ms   ratio %.2f\n", t.name, g, c,
                    g / c);
        OrvPlatform_DestroyWindow(window);
    }

    // Where a full-size draw goes: its two passes timed alone, beside I420ToARGB.
    {
        HWND window = OrvPlatform_CreateWindow(0, 0, w, h, TRUE);
        std::vector<uint8_t> rgb(size_t(RgbBuffer::StrideFor(w)) * h);
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = w;
        // A positive height declares a bottom-up DIB, whose first row in memory is the lowest on
        // screen; the conversion below must write rows in that order.
        info.bmiHeader.biHeight = h;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        std::vector<double> toRgb, dib, convert;
        for (int i = 0; i < rounds + 5; ++i) {
            // The DC is fetched before the first timestamp and released after the last, so neither
            // cost enters a pass.
            HDC windowDc = GetWindowDC(window);
            const Clock::time_point a = Clock::now();
            // The negative height makes libyuv write the rows in reverse, matching the bottom-up
            // header; with a positive one the picture would be drawn upside down.
            libyuv::I420ToARGB(y.data(), w, u.data(), w / 2, v.data(), w / 2, rgb.data(),
                               int(RgbBuffer::StrideFor(w)), w, -h);
            const Clock::time_point b = Clock::now();
            StretchDIBits(windowDc, 0, 0, w, h, 0, 0, w, h, rgb.data(), &info, DIB_RGB_COLORS, SRCCOPY);
            const Clock::time_point c = Clock::now();
            // The reference conversion writes top-down into a separate buffer, leaving the DIB
            // untouched.
            libyuv::I420ToARGB(y.data(), w, u.data(), w / 2, v.data(), w / 2, argb.data(), w * 4, w, h);
            const Clock::time_point d = Clock::now();
            ReleaseDC(window, windowDc);
            if (i < 5) continue;
            auto ms = [](Clock::time_point p, Clock::time_point q) {
                return std::chrono::duration<double, std::milli>(q - p).count();
            };
            toRgb.push_back(ms(a, b));
            dib.push_back(ms(b, c));
            convert.push_back(ms(c, d));
        }
        const double c = Median(convert);
        std::printf("passes of a 1920x1080 draw (x I420ToARGB %.3f ms): conversion into the DIB %.3f ms (%.2f)   "
                    "StretchDIBits 32-bit 1:1 onto the window %.3f ms (%.2f)\n",
                    c, Median(toRgb), Median(toRgb) / c, Median(dib), Median(dib) / c);
        OrvPlatform_DestroyWindow(window);
    }
    return 0;
}
