// OpenGL drawing cost on the platform's software GL (Mesa llvmpipe on surfaceless EGL):
//   (a) one openglRender::Render of a 1920x1080 picture into a 1920x1080 window, with the
//       display manager's draw hook and SwapBuffers into the window;
//   (b) one GDIRender::Render of the same picture into the same window;
//   (c) the floor on a context of the same layer: one glTexSubImage2D per plane and one
//       glReadPixels of 1920x1080.
// Each figure is the median of the passes (each pass times `calls` calls and takes their mean).
// Goal: (a) <= 8 x (c); (a) / (b) is reported.
// Then many ports: 16 threads, each with its own renderer and 352x288 window, draw 352x288
// pictures for the given seconds (goal: >= 400 pictures/s in total, slowest port >= 0.5 x the
// fastest), beside one port alone; and 16 x 1080p pictures into 480x270 windows.
//
// Usage: gl_bench [--passes N] [--calls N] [--seconds S]
#include <GL/gl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "orvane_platform.h"
#include "video/DisplayManager.h"
#include "video/GDIRender.h"
#include "video/openglRender.h"

using Clock = std::chrono::steady_clock;

namespace {

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Picture {
    int w, h;
    std::vector<uint8_t> y, u, v;
    Picture(int width, int height) : w(width), h(height) {
        y.resize(size_t(w) * h);
        u.resize(size_t(w / 2) * (h / 2));
        v.resize(size_t(w / 2) * (h / 2));
        for (int row = 0; row < h; ++row)
            for (int x = 0; x < w; ++x)
                y[size_t(row) * w + x] = uint8_t(16 + (x * 7 + row * 3) % 220);
        for (size_t i = 0; i < u.size(); ++i) {
            u[i] = uint8_t(40 + i % 170);
            v[i] = uint8_t(200 - i % 150);
        }
    }
    int32_t Draw(VideoRender& r) const { return r.Render(y.data(), u.data(), v.data(), w, h, w, nullptr); }
};

template <typename Fn> double TimePasses(int passes, int calls, Fn fn) {
    for (int i = 0; i < 3; ++i)
        fn(); // warm-up: textures, overlay DIB, caches
    std::vector<double> perCall;
    for (int p = 0; p < passes; ++p) {
        const auto t0 = Clock::now();
        for (int i = 0; i < calls; ++i)
            fn();
        perCall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / calls);
    }
    return Median(perCall);
}

// The floor: the same layer's context, the three plane uploads and one read-back per call.
double FloorMs(const Picture& pic, int passes, int calls) {
    HWND window = OrvPlatform_CreateWindow(0, 0, pic.w, pic.h, TRUE);
    HDC dc = GetDC(window);
    PIXELFORMATDESCRIPTOR pfd{};
    pfd.nSize = sizeof(pfd);
    pfd.nVersion = 1;
    pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
    pfd.iPixelType = PFD_TYPE_RGBA;
    SetPixelFormat(dc, ChoosePixelFormat(dc, &pfd), &pfd);
    HGLRC rc = wglCreateContext(dc);
    wglMakeCurrent(dc, rc);
    GLuint tex[3];
    glGenTextures(3, tex);
    const int widths[3] = {pic.w, pic.w / 2, pic.w / 2}, heights[3] = {pic.h, pic.h / 2, pic.h / 2};
    const uint8_t* planes[3] = {pic.y.data(), pic.u.data(), pic.v.data()};
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (int i = 0; i < 3; ++i) {
        glBindTexture(GL_TEXTURE_2D, tex[i]);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RED, widths[i], heights[i], 0, GL_RED, GL_UNSIGNED_BYTE, planes[i]);
    }
    std::vector<uint32_t> out(size_t(pic.w) * pic.h);
    const double ms = TimePasses(passes, calls, [&] {
        for (int i = 0; i < 3; ++i) {
            glBindTexture(GL_TEXTURE_2D, tex[i]);
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, widths[i], heights[i], GL_RED, GL_UNSIGNED_BYTE,
                            planes[i]);
        }
        glReadPixels(0, 0, pic.w, pic.h, GL_BGRA, GL_UNSIGNED_BYTE, out.data());
    });
    glDeleteTextures(3, tex);
    wglMakeCurrent(nullptr, nullptr);
    wglDeleteContext(rc);
    ReleaseDC(window, dc);
    OrvPlatform_DestroyWindow(window);
    return ms;
}

struct PortsResult {
    double total = 0, slowest = 0, fastest = 0;
};

// threads ports, each its own window and renderer, drawing for `seconds`.
PortsResult RunPorts(int threads, int pw, int ph, int ww, int wh, double seconds) {
    const Picture pic(pw, ph);
    std::vector<long> counts(size_t(threads), 0);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            HWND window = OrvPlatform_CreateWindow(0, 0, ww, wh, TRUE);
            openglRender render;
            render.Init(uint32_t(t), window, pw, ph, &CDisplayManager::DrawHook);
            pic.Draw(render);
            ++ready;
            while (!go.load())
                std::this_thread::yield();
            const auto end = Clock::now() + std::chrono::duration<double>(seconds);
            long n = 0;
            while (Clock::now() < end) {
                pic.Draw(render);
                ++n;
            }
            counts[size_t(t)] = n;
            render.Release();
            OrvPlatform_DestroyWindow(window);
        });
    while (ready.load() < threads)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    go = true;
    for (std::thread& t : pool)
        t.join();
    PortsResult r;
    long sum = 0, lo = counts[0], hi = counts[0];
    for (long c : counts) {
        sum += c;
        lo = std::min(lo, c);
        hi = std::max(hi, c);
    }
    r.total = double(sum) / seconds;
    r.slowest = double(lo) / seconds;
    r.fastest = double(hi) / seconds;
    return r;
}

} // namespace

int main(int argc, char** argv) {
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    int passes = 7, calls = 10;
    double seconds = 3;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--passes") == 0) passes = std::max(5, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--calls") == 0) calls = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(2.0, std::atof(argv[i + 1]));
    }

    const Picture big(1920, 1080);
    HWND window = OrvPlatform_CreateWindow(0, 0, 1920, 1080, TRUE);
    double glMs = 0, gdiMs = 0;
    {
        openglRender render;
        if (render.Init(0, window, 1920, 1080, &CDisplayManager::DrawHook) != 0) {
            std::fprintf(stderr, "gl_bench: no OpenGL context\n");
            return 1;
        }
        glMs = TimePasses(passes, calls, [&] { big.Draw(render); });
    }
    {
        GDIRender render;
        render.Init(0, window, 1920, 1080, &CDisplayManager::DrawHook);
        gdiMs = TimePasses(passes, calls, [&] { big.Draw(render); });
    }
    OrvPlatform_DestroyWindow(window);
    const double floorMs = FloorMs(big, passes, calls);

    std::printf("1920x1080 picture into a 1920x1080 window, median of %d passes of %d calls\n", passes,
                calls);
    std::printf("  (a) openglRender::Render, hook and swap   %8.2f ms\n", glMs);
    std::printf("  (b) GDIRender::Render                     %8.2f ms\n", gdiMs);
    std::printf("  (c) floor: 3 x glTexSubImage2D + glReadPixels %4.2f ms\n", floorMs);
    std::printf("  (a) / (c) = %.2f (goal <= 8)   (a) / (b) = %.2f\n", glMs / floorMs, glMs / gdiMs);

    const PortsResult one = RunPorts(1, 352, 288, 352, 288, seconds);
    const PortsResult many = RunPorts(16, 352, 288, 352, 288, seconds);
    std::printf("352x288 pictures into 352x288 windows, %.1f s\n", seconds);
    std::printf("  1 port:   %8.1f pictures/s\n", one.total);
    std::printf("  16 ports: %8.1f pictures/s in total (goal >= 400), %.2f x one port; slowest %.1f/s, "
                "fastest %.1f/s, ratio %.2f (goal >= 0.5)\n",
                many.total, many.total / one.total, many.slowest, many.fastest, many.slowest / many.fastest);
    const PortsResult hd = RunPorts(16, 1920, 1080, 480, 270, seconds);
    std::printf(
        "16 ports, 1920x1080 pictures into 480x270 windows: %.1f pictures/s in total, slowest/fastest "
        "%.2f\n",
        hd.total, hd.slowest / hd.fastest);
    return 0;
}
