// WGL over EGL: OpenGL contexts for platform windows.
//
// Every context is a Mesa desktop-GL context (4.5 compatibility, no EGL config) on one
// process-wide surfaceless EGL display, made on first use and never terminated (contexts may
// outlive static destructors). A context has no window surface: wglMakeCurrent binds a
// framebuffer object of its own (RGBA8 colour, 16-bit depth) the size of the window's client
// area, and SwapBuffers reads it back into the window's pixels in one pass (rows top-down
// through GL_MESA_pack_invert). The GL calls made here go
// through entry points looked up with eglGetProcAddress, so the library links EGL only.
#include "gdi_internal.h"
#include "internal.h"
#include "orvane_platform.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane_platform {
namespace {

// Keeps a pixel format per window, creates contexts behind HGLRC handles, and turns what a thread
// has drawn into window pixels. An application sets a format on the window, creates a context,
// makes it current and then swaps; wglCreateContext and wglMakeCurrent refuse a window without a
// format, and SwapBuffers refuses a window other than the one last made current. The handle table
// and the thread-local t_current share ownership of a GlContext, whose mutex guards the record of
// the thread that has it. The framebuffer takes a new size only in wglMakeCurrent, so SwapBuffers
// copies the overlap of framebuffer and window.
static_assert(sizeof(PIXELFORMATDESCRIPTOR) == 40, "PIXELFORMATDESCRIPTOR has the Windows layout");

// The one format number handed out and accepted. 0 is kept to mean that no format is set, see
// formatOf.
constexpr int kPixelFormat = 1;

// The GL entry points the presentation needs.
struct GlCalls {
    PFNGLGENFRAMEBUFFERSPROC GenFramebuffers = nullptr;
    PFNGLDELETEFRAMEBUFFERSPROC DeleteFramebuffers = nullptr;
    PFNGLBINDFRAMEBUFFERPROC BindFramebuffer = nullptr;
    PFNGLFRAMEBUFFERRENDERBUFFERPROC FramebufferRenderbuffer = nullptr;
    PFNGLGENRENDERBUFFERSPROC GenRenderbuffers = nullptr;
    PFNGLDELETERENDERBUFFERSPROC DeleteRenderbuffers = nullptr;
    PFNGLBINDRENDERBUFFERPROC BindRenderbuffer = nullptr;
    PFNGLRENDERBUFFERSTORAGEPROC RenderbufferStorage = nullptr;
    PFNGLCHECKFRAMEBUFFERSTATUSPROC CheckFramebufferStatus = nullptr;
    void (*Viewport)(GLint, GLint, GLsizei, GLsizei) = nullptr;
    void (*ReadPixels)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*) = nullptr;
    void (*PixelStorei)(GLenum, GLint) = nullptr;
    void (*GetIntegerv)(GLenum, GLint*) = nullptr;
    void (*GetFloatv)(GLenum, GLfloat*) = nullptr;
    void (*ClearColor)(GLfloat, GLfloat, GLfloat, GLfloat) = nullptr;
    void (*Clear)(GLbitfield) = nullptr;
    void (*ColorMask)(GLboolean, GLboolean, GLboolean, GLboolean) = nullptr;
    GLenum (*GetError)() = nullptr;
    // Tests the pointers for null only. eglGetProcAddress may return a pointer for a function the
    // driver lacks, so this does not prove that a call will work.
    bool complete() const {
        return GenFramebuffers && DeleteFramebuffers && BindFramebuffer && FramebufferRenderbuffer &&
               GenRenderbuffers && DeleteRenderbuffers && BindRenderbuffer && RenderbufferStorage &&
               CheckFramebufferStatus && Viewport && ReadPixels && PixelStorei && GetIntegerv && GetFloatv &&
               ClearColor && Clear && ColorMask && GetError;
    }
};

// The display and the GL calls, made once.
struct Egl {
    EGLDisplay display = EGL_NO_DISPLAY;
    GlCalls gl;
    bool ready = false;
};

template <typename T> void load(T& slot, const char* name) {
    slot = reinterpret_cast<T>(eglGetProcAddress(name));
}

// The static initializer runs once even when several threads come first together, and its result
// is kept, failure included: after a failed start there is no second try, and callers must look at
// ready.
Egl& egl() {
    static Egl* made = [] {
        auto* e = new Egl(); // never destroyed, like the display
        auto getPlatformDisplay =
            reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        // Without the extension function the display stays EGL_NO_DISPLAY, and the next check
        // takes the failure path.
        if (getPlatformDisplay)
            e->display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        EGLint major = 0, minor = 0;
        if (e->display == EGL_NO_DISPLAY || !eglInitialize(e->display, &major, &minor)) {
            OutputDebugStringA("wgl: no surfaceless EGL display\n");
            e->display = EGL_NO_DISPLAY;
            return e;
        }
        GlCalls& g = e->gl;
        // Looked up with no context current: under EGL the pointers do not belong to one context,
        // so a single table serves all of them.
        load(g.GenFramebuffers, "glGenFramebuffers");
        load(g.DeleteFramebuffers, "glDeleteFramebuffers");
        load(g.BindFramebuffer, "glBindFramebuffer");
        load(g.FramebufferRenderbuffer, "glFramebufferRenderbuffer");
        load(g.GenRenderbuffers, "glGenRenderbuffers");
        load(g.DeleteRenderbuffers, "glDeleteRenderbuffers");
        load(g.BindRenderbuffer, "glBindRenderbuffer");
        load(g.RenderbufferStorage, "glRenderbufferStorage");
        load(g.CheckFramebufferStatus, "glCheckFramebufferStatus");
        load(g.Viewport, "glViewport");
        load(g.ReadPixels, "glReadPixels");
        load(g.PixelStorei, "glPixelStorei");
        load(g.GetIntegerv, "glGetIntegerv");
        load(g.GetFloatv, "glGetFloatv");
        load(g.ClearColor, "glClearColor");
        load(g.Clear, "glClear");
        load(g.ColorMask, "glColorMask");
        load(g.GetError, "glGetError");
        e->ready = g.complete();
        if (!e->ready) OutputDebugStringA("wgl: GL entry points missing\n");
        return e;
    }();
    return *made;
}

// Has no destructor that frees the EGL context. wglDeleteContext does that, or wglCreateContext if
// the handle cannot be made.
struct GlContext : Object {
    GlContext() : Object(Kind::GlContext) {}
    EGLContext context = EGL_NO_CONTEXT;
    // Under mutex: which thread has it current, and for which window.
    std::mutex mutex;
    // owner and window mean something only while this is true.
    bool current = false;
    std::thread::id owner;
    // Replaced by each successful binding in wglMakeCurrent, so one context can move between
    // windows; SwapBuffers compares its DC's window with this.
    HWND window = nullptr;
    // Touched only by the thread that has the context current.
    GLuint framebuffer = 0, color = 0, depth = 0;
    // Size of the renderbuffer storage, 0 until the first wglMakeCurrent.
    int width = 0, height = 0;
    bool viewportSet = false;
    // GL_MESA_pack_invert: -1 not known yet, 0 missing, 1 there.
    int packInvert = -1;
};

#ifndef GL_PACK_INVERT_MESA
#define GL_PACK_INVERT_MESA 0x8758
#endif

// Hands back shared ownership, so the object outlives a removal of its handle by another thread
// while the caller still works with it.
std::shared_ptr<GlContext> findContext(HGLRC handle) {
    return HandleTable::instance().find<GlContext>(handle, Kind::GlContext);
}

// The calling thread's current context and the DC it was made current with.
thread_local std::shared_ptr<GlContext> t_current;

// These counters only feed OrvPlatform_GetGlCounters; no decision here depends on them.
std::atomic<int> g_liveContexts{0};
std::atomic<int> g_currentContexts{0};
std::atomic<long long> g_makeCurrents{0};
std::atomic<long long> g_swaps{0};
// Indexed by the ORV_WGL_ call constants; 1 means that the next such call fails.
std::atomic<int> g_failNext[4] = {};

// Swaps 1 for 0 in one atomic step, so a request fails exactly one call even when several threads
// arrive together.
bool failInjected(int call) {
    int expected = 1;
    return g_failNext[call].compare_exchange_strong(expected, 0);
}

// Pixel formats set on windows (a window keeps its format for its life).
struct Formats {
    std::mutex mutex;
    std::map<HWND, int> byWindow;
};
// Allocated once and never freed, so the map stays usable while static objects are being
// destroyed.
Formats& formats() {
    static Formats* f = new Formats();
    return *f;
}
// Gives 0 for a window whose format was never set, which callers use as the test for that.
int formatOf(HWND window) {
    Formats& f = formats();
    std::lock_guard<std::mutex> guard(f.mutex);
    auto it = f.byWindow.find(window);
    return it == f.byWindow.end() ? 0 : it->second;
}

// Leaves the thread's context (EGL and the bookkeeping).
void releaseCurrent() {
    if (!t_current) return;
    // EGL lets go before the bookkeeping does. Were current cleared first, another thread could
    // pass the busy check while the context was still bound here, and its eglMakeCurrent would
    // fail.
    eglMakeCurrent(egl().display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    {
        std::lock_guard<std::mutex> guard(t_current->mutex);
        t_current->current = false;
        t_current->owner = std::thread::id();
        t_current->window = nullptr;
    }
    --g_currentContexts;
    // Comes last because the lines above reach the mutex through this pointer, and it may hold the
    // last reference.
    t_current.reset();
}

// (Re)makes the context's framebuffer at width x height and binds it.
bool bindFramebuffer(GlContext& c, int width, int height) {
    const GlCalls& gl = egl().gl;
    if (c.framebuffer == 0 || c.width != width || c.height != height) {
        if (c.framebuffer == 0) {
            gl.GenFramebuffers(1, &c.framebuffer);
            gl.GenRenderbuffers(1, &c.color);
            gl.GenRenderbuffers(1, &c.depth);
        }
        gl.BindRenderbuffer(GL_RENDERBUFFER, c.color);
        gl.RenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
        gl.BindRenderbuffer(GL_RENDERBUFFER, c.depth);
        gl.RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT16, width, height);
        gl.BindRenderbuffer(GL_RENDERBUFFER, 0);
        gl.BindFramebuffer(GL_FRAMEBUFFER, c.framebuffer);
        gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, c.color);
        gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, c.depth);
        c.width = width;
        c.height = height;
        // The colour buffer starts black with alpha 0, so what is never drawn reads back as the
        // window's BGRX black. The caller's clear colour and mask stay as they were.
        if (gl.CheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
            GLfloat clear[4] = {0, 0, 0, 0};
            GLint mask[4] = {1, 1, 1, 1};
            gl.GetFloatv(GL_COLOR_CLEAR_VALUE, clear);
            gl.GetIntegerv(GL_COLOR_WRITEMASK, mask);
            // glClear obeys the colour mask, so a channel the caller had switched off would keep
            // undefined contents in the new storage.
            gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
            gl.ClearColor(0, 0, 0, 0);
            gl.Clear(GL_COLOR_BUFFER_BIT);
            gl.ClearColor(clear[0], clear[1], clear[2], clear[3]);
            gl.ColorMask(GLboolean(mask[0]), GLboolean(mask[1]), GLboolean(mask[2]), GLboolean(mask[3]));
        }
    } else {
        // Needed even at an unchanged size, because the application may have bound a framebuffer
        // of its own since.
        gl.BindFramebuffer(GL_FRAMEBUFFER, c.framebuffer);
    }
    return gl.CheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
}

} // namespace
} // namespace orvane_platform

using namespace orvane_platform;

extern "C" {

// Looks only at the version, the pixel type and two flags; requested colour or depth bits do not
// affect the answer.
WINAPI_EXPORT int ChoosePixelFormat(HDC dc, const PIXELFORMATDESCRIPTOR* d) {
    if (!gdi::WindowOfDc(dc)) return fail(ERROR_INVALID_HANDLE, 0);
    if (failInjected(ORV_WGL_CHOOSE_PIXEL_FORMAT)) return fail(ERROR_INVALID_PIXEL_FORMAT, 0);
    const DWORD needed = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL;
    // Both flags must be there: a descriptor with PFD_SUPPORT_OPENGL alone leaves one bit of
    // needed unset and is refused.
    if (!d || d->nVersion != 1 || d->iPixelType != PFD_TYPE_RGBA || (d->dwFlags & needed) != needed)
        return fail(ERROR_INVALID_PIXEL_FORMAT, 0);
    return kPixelFormat;
}

WINAPI_EXPORT BOOL SetPixelFormat(HDC dc, int format, const PIXELFORMATDESCRIPTOR* /*descriptor*/) {
    HWND window = gdi::WindowOfDc(dc);
    if (!window) return fail(ERROR_INVALID_HANDLE, FALSE);
    if (failInjected(ORV_WGL_SET_PIXEL_FORMAT)) return fail(ERROR_INVALID_PIXEL_FORMAT, FALSE);
    if (format != kPixelFormat) return fail(ERROR_INVALID_PIXEL_FORMAT, FALSE);
    try {
        Formats& f = formats();
        std::lock_guard<std::mutex> guard(f.mutex);
        // Entries of windows that are gone are dropped on the way.
        for (auto it = f.byWindow.begin(); it != f.byWindow.end();)
            it = IsWindow(it->first) ? std::next(it) : f.byWindow.erase(it);
        // emplace leaves an existing entry alone, so setting format 1 a second time finds 1 stored
        // and still succeeds.
        auto [it, inserted] = f.byWindow.emplace(window, format);
        if (!inserted && it->second != format) return fail(ERROR_INVALID_PIXEL_FORMAT, FALSE);
    } catch (...) {
        // Inserting may throw when memory runs out, and the exception must not leave an extern "C"
        // function.
        return fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    }
    return TRUE;
}

WINAPI_EXPORT int GetPixelFormat(HDC dc) {
    HWND window = gdi::WindowOfDc(dc);
    if (!window) return fail(ERROR_INVALID_HANDLE, 0);
    // A result of 0 here means no format yet and sets no error, unlike the 0 for a bad DC.
    return formatOf(window);
}

WINAPI_EXPORT HGLRC wglCreateContext(HDC dc) {
    HWND window = gdi::WindowOfDc(dc);
    if (!window) return fail(ERROR_INVALID_HANDLE, static_cast<HGLRC>(nullptr));
    if (formatOf(window) == 0) return fail(ERROR_INVALID_PIXEL_FORMAT, static_cast<HGLRC>(nullptr));
    if (failInjected(ORV_WGL_CREATE_CONTEXT))
        return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HGLRC>(nullptr));
    Egl& e = egl();
    if (!e.ready) return fail(ERROR_NOT_SUPPORTED, static_cast<HGLRC>(nullptr));
    // The bound API is per-thread state in EGL and starts as OpenGL ES, so it is chosen before
    // each creation; otherwise the desktop profile attributes would not apply.
    if (!eglBindAPI(EGL_OPENGL_API)) return fail(ERROR_NOT_SUPPORTED, static_cast<HGLRC>(nullptr));
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                                 4,
                                 EGL_CONTEXT_MINOR_VERSION,
                                 5,
                                 EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                 EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT,
                                 EGL_NONE};
    EGLContext context = eglCreateContext(e.display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    if (context == EGL_NO_CONTEXT) {
        // A driver without 4.5: whatever compatibility context it gives.
        context = eglCreateContext(e.display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, nullptr);
    }
    if (context == EGL_NO_CONTEXT) return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HGLRC>(nullptr));
    try {
        auto made = std::make_shared<GlContext>();
        made->context = context;
        // From here the table shares ownership; made goes away at return and the object lives on
        // through its handle.
        HGLRC handle = static_cast<HGLRC>(HandleTable::instance().insert(made));
        // Thrown only to reach the handler below, so a failed insert and a failed allocation free
        // the EGL context in the same way.
        if (!handle) throw std::bad_alloc();
        ++g_liveContexts;
        return handle;
    } catch (...) {
        eglDestroyContext(e.display, context);
        return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HGLRC>(nullptr));
    }
}

WINAPI_EXPORT BOOL wglDeleteContext(HGLRC handle) {
    std::shared_ptr<GlContext> c = findContext(handle);
    if (!c) return fail(ERROR_INVALID_HANDLE, FALSE);
    {
        std::lock_guard<std::mutex> guard(c->mutex);
        // A context in use by another thread cannot be released from here, so deletion is refused;
        // one current on this thread is released just below.
        if (c->current && c->owner != std::this_thread::get_id()) return fail(ERROR_BUSY, FALSE);
    }
    if (t_current == c) releaseCurrent();
    // If the handle is already gone, for instance because another thread removed it after the
    // lookup, this returns before the EGL context could be destroyed a second time.
    if (!HandleTable::instance().remove(handle)) return fail(ERROR_INVALID_HANDLE, FALSE);
    // Its framebuffer and renderbuffers belong to it alone and go with it.
    eglDestroyContext(egl().display, c->context);
    --g_liveContexts;
    return TRUE;
}

// A null handle releases whatever the thread has and succeeds, even with nothing current; dc is
// not looked at then. The checks up to the busy test leave the thread's present context in place
// when they fail, while later failures leave the thread with none.
WINAPI_EXPORT BOOL wglMakeCurrent(HDC dc, HGLRC handle) {
    if (!handle) {
        releaseCurrent();
        return TRUE;
    }
    std::shared_ptr<GlContext> c = findContext(handle);
    if (!c) return fail(ERROR_INVALID_HANDLE, FALSE);
    HWND window = gdi::WindowOfDc(dc);
    if (!window) return fail(ERROR_INVALID_HANDLE, FALSE);
    if (formatOf(window) == 0) return fail(ERROR_INVALID_PIXEL_FORMAT, FALSE);
    RECT client{};
    if (!GetClientRect(window, &client)) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    // A client area of zero size becomes 1 x 1, since a renderbuffer with a zero dimension cannot
    // make a complete framebuffer.
    const int width = std::max<int>(client.right - client.left, 1);
    const int height = std::max<int>(client.bottom - client.top, 1);
    {
        std::lock_guard<std::mutex> guard(c->mutex);
        if (c->current && c->owner != std::this_thread::get_id()) return fail(ERROR_BUSY, FALSE);
    }
    // Clears t_current when switching, so below it is either null or already c.
    if (t_current && t_current != c) releaseCurrent();
    Egl& e = egl();
    eglBindAPI(EGL_OPENGL_API);
    if (!eglMakeCurrent(e.display, EGL_NO_SURFACE, EGL_NO_SURFACE, c->context)) {
        releaseCurrent();
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    // Skipped when c was already current on this thread, so a repeated call neither takes
    // ownership nor raises g_currentContexts again.
    if (!t_current) {
        std::lock_guard<std::mutex> guard(c->mutex);
        // The first check dropped the lock before eglMakeCurrent, so ownership is tested again
        // here, where it is also taken.
        if (c->current) { // taken by another thread meanwhile
            eglMakeCurrent(e.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            return fail(ERROR_BUSY, FALSE);
        }
        c->current = true;
        c->owner = std::this_thread::get_id();
        ++g_currentContexts;
        t_current = c;
    }
    {
        std::lock_guard<std::mutex> guard(c->mutex);
        c->window = window;
    }
    if (!bindFramebuffer(*c, width, height)) {
        releaseCurrent();
        return fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    }
    // Without a surface GL has no window size to start its viewport from, so the first binding
    // supplies it. Later bindings, also after a resize, leave the viewport the application chose.
    if (!c->viewportSet) {
        e.gl.Viewport(0, 0, width, height);
        c->viewportSet = true;
    }
    ++g_makeCurrents;
    return TRUE;
}

WINAPI_EXPORT HGLRC wglGetCurrentContext() {
    if (!t_current) return nullptr;
    // t_current holds the object and not its handle, so the table is searched for the entry with
    // the same address.
    return static_cast<HGLRC>(HandleTable::instance().findIf(
        Kind::GlContext, [&](const Object& o) { return &o == t_current.get(); }));
}

// Must run on the thread that has the context current. It saves the pack state, locks the window's
// surface, reads the framebuffer into it and puts the pack state back; once the lock is held, each
// way out must unlock.
WINAPI_EXPORT BOOL SwapBuffers(HDC dc) {
    HWND window = gdi::WindowOfDc(dc);
    if (!window) return fail(ERROR_INVALID_HANDLE, FALSE);
    GlContext* c = t_current.get();
    if (!c) return fail(ERROR_INVALID_HANDLE, FALSE);
    {
        std::lock_guard<std::mutex> guard(c->mutex);
        if (c->window != window) return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    const GlCalls& gl = egl().gl;
    const int fw = c->width, fh = c->height;
    GLint packAlignment = 4, packRowLength = 0, packInvert = 0;
    gl.GetIntegerv(GL_PACK_ALIGNMENT, &packAlignment);
    gl.GetIntegerv(GL_PACK_ROW_LENGTH, &packRowLength);
    if (c->packInvert < 0) {
        // Whether the driver reads rows top-down (GL_MESA_pack_invert): asked once per context.
        for (int i = 0; i < 16 && gl.GetError() != GL_NO_ERROR; ++i) {
        }
        // A driver without the extension answers this query with an error. Older errors are
        // drained first so that they are not taken for that answer, and the limit of 16 ends the
        // loop if glGetError keeps reporting one.
        gl.GetIntegerv(GL_PACK_INVERT_MESA, &packInvert);
        c->packInvert = gl.GetError() == GL_NO_ERROR ? 1 : 0;
    } else if (c->packInvert > 0) {
        gl.GetIntegerv(GL_PACK_INVERT_MESA, &packInvert);
    }
    // glReadPixels reads from the read binding, which the application may have pointed at another
    // framebuffer.
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, c->framebuffer);
    // The pack settings belong to the application's context too; left changed, they would alter
    // the layout of its own glReadPixels calls.
    auto restore = [&] {
        gl.PixelStorei(GL_PACK_ALIGNMENT, packAlignment);
        gl.PixelStorei(GL_PACK_ROW_LENGTH, packRowLength);
        if (c->packInvert > 0) gl.PixelStorei(GL_PACK_INVERT_MESA, packInvert);
    };

    // GL's first row is the bottom one: the window gets them top-down.
    SetLastError(ERROR_SUCCESS);
    int width = 0, height = 0, stride = 0;
    uint32_t* pixels = OrvPlatform_LockSurface(window, &width, &height, &stride);
    if (!pixels) {
        // A null pointer has two meanings, told apart by the last error, which is why it was
        // cleared before the lock. The pack state is still untouched here, so neither return needs
        // restore().
        if (GetLastError() != ERROR_SUCCESS) return FALSE;
        OrvPlatform_UnlockSurface(window); // a window of zero size: locked, nothing to copy
        ++g_swaps;
        return TRUE;
    }
    // The window may have been resized since wglMakeCurrent. With an 800 x 600 framebuffer and a
    // 1000 x 500 window, w is 800 and h is 500; window pixels outside that area are not written.
    const int w = std::min(width, fw), h = std::min(height, fh);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    if (c->packInvert > 0) {
        // One pass: the driver writes the top h rows straight into the window, top row first;
        // the fourth byte is the framebuffer's alpha.
        gl.PixelStorei(GL_PACK_ROW_LENGTH, stride);
        gl.PixelStorei(GL_PACK_INVERT_MESA, GL_TRUE);
        // GL counts rows from the bottom, so the top h rows start at fh - h: with fh 600 and h 500
        // this reads rows 100 to 599, and row 599 becomes the window's first.
        gl.ReadPixels(0, fh - h, w, h, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
        OrvPlatform_UnlockSurface(window);
        restore();
        ++g_swaps;
        return TRUE;
    }
    // Without it: the rows into a buffer, then copied bottom-up.
    thread_local std::vector<uint32_t> rows;
    try {
        // Sized for the whole framebuffer, since the read below fetches all of it. The vector is
        // kept per thread, so later swaps of the same size allocate nothing.
        rows.resize(size_t(fw) * size_t(fh));
    } catch (...) {
        OrvPlatform_UnlockSurface(window);
        restore();
        return fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    }
    // A row length of 0 packs rows at the width being read, fw, which the index arithmetic below
    // relies on.
    gl.PixelStorei(GL_PACK_ROW_LENGTH, 0);
    gl.ReadPixels(0, 0, fw, fh, GL_BGRA, GL_UNSIGNED_BYTE, rows.data());
    restore();
    for (int y = 0; y < h; ++y) {
        // For 800 x 600, y = 0 starts at 599 * 800 = 479200, the last row read and so the top of
        // the image.
        const uint32_t* from = rows.data() + size_t(fh - 1 - y) * size_t(fw);
        uint32_t* to = pixels + size_t(y) * size_t(stride);
        // The mask clears the alpha byte: 0xFF336699 is stored as 0x00336699.
        for (int x = 0; x < w; ++x)
            to[x] = from[x] & 0x00FFFFFFu;
    }
    OrvPlatform_UnlockSurface(window);
    ++g_swaps;
    return TRUE;
}

WINAPI_EXPORT void OrvPlatform_FailNextWgl(int call) {
    // The range check keeps the index inside g_failNext; other values are ignored. Asking twice
    // before the call happens still fails it only once.
    if (call >= ORV_WGL_CHOOSE_PIXEL_FORMAT && call <= ORV_WGL_CREATE_CONTEXT) g_failNext[call] = 1;
}

WINAPI_EXPORT void OrvPlatform_GetGlCounters(OrvGlCounters* out) {
    if (!out) return;
    // Each counter is loaded on its own, so the four values need not belong to the same instant
    // while other threads are working.
    out->liveContexts = g_liveContexts.load();
    out->currentContexts = g_currentContexts.load();
    out->makeCurrents = g_makeCurrents.load();
    out->swaps = g_swaps.load();
}

} // extern "C"
