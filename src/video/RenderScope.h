// Marks the calling thread as being inside a renderer's Render. Work that must not run while a
// renderer is in the middle of a picture — a window change asked for by the draw callback, which
// runs on the drawing thread with the renderer's lock held and would free the surfaces, contexts
// or device context the renderer is still drawing with — is deferred to the end of the outermost
// Render on that thread. Every renderer's Render opens one scope before it takes its own lock, so
// the deferred work runs after that lock is left.
#pragma once

#include <functional>

class CRenderScope {
public:
    CRenderScope();
    ~CRenderScope();
    CRenderScope(const CRenderScope&) = delete;
    CRenderScope& operator=(const CRenderScope&) = delete;

    // True while the calling thread is inside a renderer's Render.
    static bool Inside();
    // Queues work for the end of the calling thread's outermost Render (in the order queued).
    // False, and the work is not taken, when the thread is not inside a Render.
    static bool Defer(std::function<void()> work);
};
