// WGL on EGL: the pixel format rules, contexts and their threads, the framebuffer at the window's
// size and SwapBuffers into the window's pixels.
#include "orvane_platform.h"
#include "windows.h"

#include <GL/gl.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <thread>
#include <vector>

namespace {

// Owns a window and one DC of it. The handle is declared before the DC because members are
// initialised in that order and the DC is taken from the handle; the destructor goes the other way
// round.
struct GlWindow {
    HWND handle;
    HDC dc;
    GlWindow(int w, int h) : handle(OrvPlatform_CreateWindow(0, 0, w, h, TRUE)), dc(GetDC(handle)) {}
    ~GlWindow() {
        ReleaseDC(handle, dc);
        OrvPlatform_DestroyWindow(handle);
    }
    // Returns a copy of the client area as it is now, so it has to be called again after a swap.
    // Pixels are 0x00RRGGBB with the top row first: the pixel at x, y is at y * width + x.
    std::vector<uint32_t> pixels() const {
        RECT r{};
        GetClientRect(handle, &r);
        std::vector<uint32_t> px(size_t(r.right) * r.bottom);
        OrvPlatform_ReadClientPixels(handle, px.data(), px.size());
        return px;
    }
};

// A request that the chooser accepts. The tests start from it and change one field at a time.
PIXELFORMATDESCRIPTOR Descriptor() {
    PIXELFORMATDESCRIPTOR pfd{};
    pfd.nSize = sizeof(pfd);
    pfd.nVersion = 1;
    pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
    pfd.iPixelType = PFD_TYPE_RGBA;
    pfd.cColorBits = 24;
    pfd.cDepthBits = 16;
    pfd.iLayerType = PFD_MAIN_PLANE;
    return pfd;
}

// The order is fixed: a context can be created once the window has a pixel format. Null stands for
// a failure of any of the three steps.
HGLRC MakeContext(const GlWindow& w) {
    const PIXELFORMATDESCRIPTOR pfd = Descriptor();
    const int format = ChoosePixelFormat(w.dc, &pfd);
    if (format == 0 || !SetPixelFormat(w.dc, format, &pfd)) return nullptr;
    return wglCreateContext(w.dc);
}

// A snapshot. The tests compare it with an earlier one instead of with fixed numbers, so contexts
// that already exist do not matter.
OrvGlCounters Counters() {
    OrvGlCounters c{};
    OrvPlatform_GetGlCounters(&c);
    return c;
}

TEST(Wgl, PixelFormatDescriptorHasTheWindowsLayout) {
    EXPECT_EQ(sizeof(PIXELFORMATDESCRIPTOR), 40u);
    EXPECT_EQ(offsetof(PIXELFORMATDESCRIPTOR, dwFlags), 4u);
    EXPECT_EQ(offsetof(PIXELFORMATDESCRIPTOR, iPixelType), 8u);
    // The single-byte fields run from offset 8 to 27, so the masks start at 28 without padding.
    EXPECT_EQ(offsetof(PIXELFORMATDESCRIPTOR, cDepthBits), 23u);
    EXPECT_EQ(offsetof(PIXELFORMATDESCRIPTOR, iLayerType), 26u);
    EXPECT_EQ(offsetof(PIXELFORMATDESCRIPTOR, dwLayerMask), 28u);
    EXPECT_EQ(offsetof(PIXELFORMATDESCRIPTOR, dwDamageMask), 36u);
    // 0x04, 0x20 and 0x01 together.
    EXPECT_EQ(PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER, 0x25u);
}

TEST(Wgl, ChooseAndSetPixelFormat) {
    GlWindow w(8, 8);
    // A case changes a fresh descriptor through its function and names the expected format: 1 for
    // a match, 0 for none. Lack of double buffering is tolerated; the other changes are not.
    struct Case {
        const char* what;
        void (*change)(PIXELFORMATDESCRIPTOR&);
        int format;
    } cases[] = {
        {"window, OpenGL, RGBA, version 1", [](PIXELFORMATDESCRIPTOR&) {}, 1},
        {"without double buffering", [](PIXELFORMATDESCRIPTOR& p) { p.dwFlags &= ~PFD_DOUBLEBUFFER; }, 1},
        {"version 2", [](PIXELFORMATDESCRIPTOR& p) { p.nVersion = 2; }, 0},
        {"colour-index type", [](PIXELFORMATDESCRIPTOR& p) { p.iPixelType = 1; }, 0},
        {"no OpenGL", [](PIXELFORMATDESCRIPTOR& p) { p.dwFlags &= ~PFD_SUPPORT_OPENGL; }, 0},
        {"not for a window", [](PIXELFORMATDESCRIPTOR& p) { p.dwFlags &= ~PFD_DRAW_TO_WINDOW; }, 0},
    };
    for (const Case& c : cases) {
        PIXELFORMATDESCRIPTOR pfd = Descriptor();
        c.change(pfd);
        EXPECT_EQ(ChoosePixelFormat(w.dc, &pfd), c.format) << c.what;
    }
    const PIXELFORMATDESCRIPTOR pfd = Descriptor();
    EXPECT_EQ(ChoosePixelFormat(w.dc, nullptr), 0);
    EXPECT_EQ(ChoosePixelFormat(nullptr, &pfd), 0);
    // A memory DC has no window behind it to carry a format.
    HDC memory = CreateCompatibleDC(nullptr);
    EXPECT_EQ(ChoosePixelFormat(memory, &pfd), 0); // windows only
    DeleteDC(memory);

    // Choosing merely answers a number: after the calls above the window still has no format.
    EXPECT_EQ(GetPixelFormat(w.dc), 0);
    EXPECT_FALSE(SetPixelFormat(w.dc, 2, &pfd)); // there is one format
    EXPECT_TRUE(SetPixelFormat(w.dc, 1, &pfd));
    EXPECT_TRUE(SetPixelFormat(w.dc, 1, &pfd)); // the same again
    // Recorded on the window: another DC of it sees it.
    HDC other = GetDC(w.handle);
    // The format was set through the first DC and is read through a second.
    EXPECT_EQ(GetPixelFormat(other), 1);
    ReleaseDC(w.handle, other);
}

TEST(Wgl, InjectedFailures) {
    GlWindow w(8, 8);
    const PIXELFORMATDESCRIPTOR pfd = Descriptor();
    OrvPlatform_FailNextWgl(ORV_WGL_CHOOSE_PIXEL_FORMAT);
    EXPECT_EQ(ChoosePixelFormat(w.dc, &pfd), 0);
    EXPECT_EQ(ChoosePixelFormat(w.dc, &pfd), 1); // once
    OrvPlatform_FailNextWgl(ORV_WGL_SET_PIXEL_FORMAT);
    EXPECT_FALSE(SetPixelFormat(w.dc, 1, &pfd));
    // The failed call recorded nothing, so creating a context is refused as well until the format
    // is set for real.
    EXPECT_EQ(GetPixelFormat(w.dc), 0);
    EXPECT_EQ(wglCreateContext(w.dc), nullptr); // no format yet
    EXPECT_TRUE(SetPixelFormat(w.dc, 1, &pfd));
    // The baseline for the checks below: a failed creation must leave the count alone, a
    // successful one adds 1 and the deletion takes it away again.
    const int live = Counters().liveContexts;
    OrvPlatform_FailNextWgl(ORV_WGL_CREATE_CONTEXT);
    EXPECT_EQ(wglCreateContext(w.dc), nullptr);
    EXPECT_EQ(Counters().liveContexts, live);
    HGLRC rc = wglCreateContext(w.dc);
    ASSERT_NE(rc, nullptr);
    EXPECT_EQ(Counters().liveContexts, live + 1);
    EXPECT_TRUE(wglDeleteContext(rc));
    EXPECT_EQ(Counters().liveContexts, live);
    EXPECT_FALSE(wglDeleteContext(rc)); // stale
}

TEST(Wgl, DrawAndSwapIntoTheWindow) {
    GlWindow w(16, 10);
    HGLRC rc = MakeContext(w);
    ASSERT_NE(rc, nullptr);
    const OrvGlCounters before = Counters();
    EXPECT_FALSE(SwapBuffers(w.dc)); // nothing current
    ASSERT_TRUE(wglMakeCurrent(w.dc, rc));
    EXPECT_EQ(wglGetCurrentContext(), rc);
    EXPECT_EQ(Counters().currentContexts, before.currentContexts + 1);
    EXPECT_EQ(Counters().makeCurrents, before.makeCurrents + 1);
    // The first make-current sets the viewport to the window's size.
    GLint viewport[4] = {};
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[2], 16);
    EXPECT_EQ(viewport[3], 10);

    // Green everywhere, red on GL's bottom 3 rows: the window's bottom 3 rows after the flip.
    // Alpha 0 gives the fourth byte 0.
    glClearColor(0, 1, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    glEnable(GL_SCISSOR_TEST);
    glScissor(0, 0, 16, 3);
    glClearColor(1, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
    ASSERT_TRUE(SwapBuffers(w.dc));
    EXPECT_EQ(Counters().swaps, before.swaps + 1);
    std::vector<uint32_t> px = w.pixels();
    EXPECT_EQ(px[0], 0x0000FF00u); // X = 0
    EXPECT_EQ(px[6 * 16 + 15], 0x0000FF00u);
    EXPECT_EQ(px[7 * 16], 0x00FF0000u);
    EXPECT_EQ(px[9 * 16 + 15], 0x00FF0000u);

    // Another window's DC: the context is not current for it.
    GlWindow other(4, 4);
    EXPECT_FALSE(SwapBuffers(other.dc));

    // A resized window: the next make-current makes the framebuffer anew at the new size (the
    // viewport stays the application's).
    OrvPlatform_ResizeWindow(w.handle, 20, 12);
    ASSERT_TRUE(wglMakeCurrent(w.dc, rc));
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[2], 16);
    glViewport(0, 0, 20, 12);
    glClearColor(0, 0, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ASSERT_TRUE(SwapBuffers(w.dc));
    px = w.pixels();
    ASSERT_EQ(px.size(), 240u);
    // The fourth byte is the framebuffer's alpha (the window's pixels come straight from it).
    EXPECT_EQ(px[0], 0xFF0000FFu);
    EXPECT_EQ(px[239], 0xFF0000FFu);

    EXPECT_TRUE(wglMakeCurrent(nullptr, nullptr));
    EXPECT_EQ(wglGetCurrentContext(), nullptr);
    EXPECT_EQ(Counters().currentContexts, before.currentContexts);
    EXPECT_FALSE(SwapBuffers(w.dc));
    EXPECT_TRUE(wglDeleteContext(rc));
    EXPECT_EQ(Counters().liveContexts, before.liveContexts - 1);
}

TEST(Wgl, AContextIsCurrentOnOneThreadAtATime) {
    GlWindow w(8, 8);
    HGLRC rc = MakeContext(w);
    ASSERT_NE(rc, nullptr);
    ASSERT_TRUE(wglMakeCurrent(w.dc, rc));
    BOOL elsewhere = TRUE, deleted = TRUE;
    std::thread([&] {
        elsewhere = wglMakeCurrent(w.dc, rc);
        deleted = wglDeleteContext(rc);
    }).join();
    EXPECT_FALSE(elsewhere);
    EXPECT_FALSE(deleted);
    ASSERT_TRUE(wglMakeCurrent(nullptr, nullptr));
    // Released here: another thread may take it, draw and give it back.
    BOOL taken = FALSE, swapped = FALSE;
    std::thread([&] {
        taken = wglMakeCurrent(w.dc, rc);
        glClearColor(1, 1, 1, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        swapped = SwapBuffers(w.dc);
        wglMakeCurrent(nullptr, nullptr);
    }).join();
    EXPECT_TRUE(taken);
    EXPECT_TRUE(swapped);
    EXPECT_EQ(w.pixels()[0], 0x00FFFFFFu);
    // Deleting the context current on this thread releases it first.
    ASSERT_TRUE(wglMakeCurrent(w.dc, rc));
    const int current = Counters().currentContexts;
    EXPECT_TRUE(wglDeleteContext(rc));
    EXPECT_EQ(Counters().currentContexts, current - 1);
    EXPECT_EQ(wglGetCurrentContext(), nullptr);
}

TEST(Wgl, ContextsOfSeveralThreadsAtOnce) {
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    std::vector<int> ok(kThreads, 0);
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&ok, i] {
            GlWindow w(32, 24);
            HGLRC rc = MakeContext(w);
            if (rc == nullptr) return;
            const float shade = float(i + 1) / kThreads;
            int good = 0;
            for (int round = 0; round < 20; ++round) {
                if (!wglMakeCurrent(w.dc, rc)) break;
                glClearColor(shade, 0, 0, 0);
                glClear(GL_COLOR_BUFFER_BIT);
                SwapBuffers(w.dc);
                wglMakeCurrent(nullptr, nullptr);
                const uint32_t red = (w.pixels()[100] >> 16) & 0xFF;
                good += int(red) == int(shade * 255.0f + 0.5f) ? 1 : 0;
            }
            wglDeleteContext(rc);
            ok[size_t(i)] = good;
        });
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(ok[size_t(i)], 20) << "thread " << i;
}

} // namespace
