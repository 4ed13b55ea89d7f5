// DirectDraw drawing cost: one DDOffscreenRender::Render of a 1920x1080 picture into a 1920x1080
// window through the display manager's draw hook (the path every renderer takes in this system:
// fill the YV12 surface, convert it into the window-sized RGB32 surface, hand its device context to
// the hook, blit it onto the window), beside one GDIRender::Render and one libyuv I420ToARGB of the
// same picture, timed in turn in each pass. Goal: at 1920x1080 one DirectDraw draw costs at most
// 2.5x one I420ToARGB. Also the 704x576 picture in a 704x576 window (the direct-copy fill).
//
// Usage: ddraw_bench [--passes N] [--calls M]   (each figure is the median over N passes of the
// per-pass median of M calls; defaults 7 and 40)
#include <libyuv.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "orvane_platform.h"
#include "video/DDOffscreenRender.h"
#include "video/DisplayManager.h"
#include "video/GDIRender.h"

using Clock = std::chrono::steady_clock;

namespace {

volatile uint32_t g_sink;

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double Ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Picture {
    int w, h;
    std::vector<uint8_t> y, u, v;
    Picture(int width, int height) : w(width), h(height), y(size_t(w) * h), u(size_t(w / 2) * (h / 2)), v(u.size()) {
        for (int row = 0; row < h; ++row)
            for (int x = 0; x < w; ++x) y[size_t(row) * w + x] = uint8_t(16 + (x * 7 + row * 3) % 220);
        for (size_t i = 0; i < u.size(); ++i) {
            u[i] = uint8_t(40 + i % 170);
            v[i] = uint8_t(200 - i % 150);
        }
    }
};

struct Figures {
    double ddraw, gdi, convert;
};

// One pass: `calls` rounds of DirectDraw, GDI and I420ToARGB in turn; the medians of the pass.
Figures Pass(const Picture& p, DDOffscreenRender& dd, GDIRender& gdi, std::vector<uint8_t>& argb, int calls) {
    std::vector<double> d, g, c;
    for (int i = 0; i < calls; ++i) {
        const Clock::time_point t0 = Clock::now();
        dd.Render(p.y.data(), p.u.data(), p.v.data(), p.w, p.h, p.w, nullptr);
        const Clock::time_point t1 = Clock::now();
        gdi.Render(p.y.data(), p.u.data(), p.v.data(), p.w, p.h, p.w, nullptr);
        const Clock::time_point t2 = Clock::now();
        libyuv::I420ToARGB(p.y.data(), p.w, p.u.data(), p.w / 2, p.v.data(), p.w / 2, argb.data(), p.w * 4, p.w,
                           p.h);
        const Clock::time_point t3 = Clock::now();
        g_sink = g_sink + argb[size_t(i) % argb.size()];
        d.push_back(Ms(t0, t1));
        g.push_back(Ms(t1, t2));
        c.push_back(Ms(t2, t3));
    }
    return Figures{Median(d), Median(g), Median(c)};
}

void Run(int w, int h, int passes, int calls) {
    const Picture pic(w, h);
    std::vector<uint8_t> argb(size_t(w) * h * 4);
    HWND ddWindow = OrvPlatform_CreateWindow(0, 0, w, h, TRUE);
    HWND gdiWindow = OrvPlatform_CreateWindow(0, 0, w, h, TRUE);
    DDOffscreenRender dd;
    GDIRender gdi;
    if (dd.Init(0, ddWindow, w, h, &CDisplayManager::DrawHook) != 0) {
        std::printf("%dx%d: DirectDraw renderer did not initialise\n", w, h);
        return;
    }
    gdi.Init(0, gdiWindow, w, h, &CDisplayManager::DrawHook);
    Pass(pic, dd, gdi, argb, 3); // warm-up
    std::vector<double> dds, gdis, converts, ddRatio, gdiRatio;
    for (int i = 0; i < passes; ++i) {
        const Figures f = Pass(pic, dd, gdi, argb, calls);
        dds.push_back(f.ddraw);
        gdis.push_back(f.gdi);
        converts.push_back(f.convert);
        ddRatio.push_back(f.ddraw / f.convert);
        gdiRatio.push_back(f.ddraw / f.gdi);
    }
    const DDOffscreenRender::State s = dd.GetState();
    std::printf("%4dx%-4d (%s fill)  DDOffscreenRender::Render %7.3f ms   GDIRender::Render %7.3f ms   "
                "I420ToARGB %7.3f ms   DirectDraw/I420ToARGB %.2f   DirectDraw/GDI %.2f\n",
                w, h, s.fill == DDOFFSCREEN_FILL_COPY ? "direct-copy" : "ScalePlane", Median(dds), Median(gdis),
                Median(converts), Median(ddRatio), Median(gdiRatio));
    OrvPlatform_DestroyWindow(ddWindow);
    OrvPlatform_DestroyWindow(gdiWindow);
}

} // namespace

int main(int argc, char** argv) {
    int passes = 7, calls = 40;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--passes") == 0) passes = std::max(5, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--calls") == 0) calls = std::max(5, std::atoi(argv[i + 1]));
    }
    std::printf("median of %d passes, each the median of %d calls; goal at 1920x1080: DirectDraw <= 2.5x "
                "I420ToARGB\n",
                passes, calls);
    Run(1920, 1080, passes, calls);
    Run(704, 576, passes, calls);
    return 0;
}
