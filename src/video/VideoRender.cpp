/*
 * Supplies what the renderer classes have in common: empty defaults for operations a class does
 * not override, the lock-guarded region frame, source clipping and the factory. A client thread
 * stores the frame through ApplyRectangleRegion and the drawing side copies it out with
 * RegionFrame, so m_regionLock is held just for the copy. CreateVideoRender hands its caller an
 * object to own and delete, with GDI as the last resort.
 */
#include "video/VideoRender.h"

#include <algorithm>
#include <new>

#include "video/DDOffscreenRender.h"
#include "video/GDIRender.h"
#include "video/openglRender.h"

// Reports success though the window stays the same; a renderer that can move to another window has
// to override this.
int32_t VideoRender::ChangeWnd(HWND /*window*/) {
    return 0;
}

void VideoRender::SetMontion(uint8_t, uint32_t, uint32_t, const void*, uint32_t) {}
void VideoRender::GetMontion(void*, uint32_t) {}
void VideoRender::GetPictureSize(int32_t*, int32_t*) {}
void VideoRender::SetAdaptation(uint8_t) {}
void VideoRender::SetAnalysiLine(uint8_t, uint32_t, uint32_t, const void*, uint32_t, const void*, uint32_t) {}
void VideoRender::SetPEARule(uint8_t, const void*, uint32_t, const void*, uint32_t, const void*, uint32_t) {}
void VideoRender::RectangleRegion(const RECT* /*rect*/) {}
void VideoRender::SetDrawText(uint8_t, const void*, uint32_t, uint32_t, uint32_t) {}
void VideoRender::SetDrawTextEnable(uint8_t) {}
void VideoRender::SetHum(uint8_t, const void*, uint32_t) {}

void VideoRender::ApplyRectangleRegion(const RECT* rect) {
    if (rect == nullptr) return;
    std::lock_guard<std::mutex> guard(m_regionLock);
    m_bRegionSet = 1;
    // Both sides must be empty: {5, 5, 5, 5} switches the frame off, while {5, 5, 5, 9} is a
    // vertical line and switches it on.
    if (rect->left == rect->right && rect->top == rect->bottom) {
        m_nDrawMode = 0;
        return;
    }
    m_rcRegion = *rect;
    m_nDrawMode = 3;
}

bool VideoRender::RegionFrame(RECT* rect) const {
    std::lock_guard<std::mutex> guard(m_regionLock);
    if (m_nDrawMode != 3) return false;
    if (rect != nullptr) *rect = m_rcRegion;
    return true;
}

bool VideoRender::RegionSetFlag() const {
    std::lock_guard<std::mutex> guard(m_regionLock);
    return m_bRegionSet != 0;
}

bool ClipSourceRect(const RECT& source, int32_t width, int32_t height, RECT* clipped) {
    if (width <= 0 || height <= 0) return false;
    RECT r;
    // On a 352 x 288 picture {-10, 20, 500, 100} becomes {0, 20, 352, 100}; {400, 0, 500, 100}
    // clamps to 352 on both sides and is refused, with *clipped left as it was.
    r.left = std::clamp<int32_t>(source.left, 0, width);
    r.right = std::clamp<int32_t>(source.right, 0, width);
    r.top = std::clamp<int32_t>(source.top, 0, height);
    r.bottom = std::clamp<int32_t>(source.bottom, 0, height);
    if (r.right <= r.left || r.bottom <= r.top) return false;
    if (clipped != nullptr) *clipped = r;
    return true;
}

VideoRender* CreateVideoRender(uint32_t mode, uint32_t port, HWND window, int32_t width, int32_t height,
                               DrawCallback callback, int32_t fallbackWidth, int32_t fallbackHeight) {
    VideoRender* render = nullptr;
    switch (mode) {
    case RENDER_MODE_GDI:
        render = new (std::nothrow) GDIRender();
        if (render == nullptr) return nullptr;
        if (render->Init(port, window, width, height, callback) == 0) return render;
        delete render;
        break;
    case RENDER_MODE_DDRAW_OFFSCREEN:
        render = new (std::nothrow) DDOffscreenRender();
        if (render == nullptr) return nullptr;
        if (render->Init(port, window, width, height, callback) == 0) return render;
        delete render;
        break;
    case RENDER_MODE_OPENGL:
        render = new (std::nothrow) openglRender();
        if (render == nullptr) return nullptr;
        if (render->Init(port, window, width, height, callback) == 0) return render;
        delete render;
        break;
    default:
        // Unknown modes take the GDI fall-back at once.
        break;
    }
    // Reached after a failed Init or an unknown mode. A GDI renderer that failed above is tried
    // once more here, now at the fall-back size.
    render = new (std::nothrow) GDIRender();
    if (render != nullptr) render->Init(port, window, fallbackWidth, fallbackHeight, callback);
    return render;
}
