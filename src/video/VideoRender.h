// The interface of every video renderer: an object bound to one window that draws planar
// YUV 4:2:0 pictures into it and then hands a device context on the drawn picture to the draw hook.
#pragma once

#include <cstdint>
#include <mutex>

#include "windows.h"

// Called by every renderer after each picture:
// (port, device context showing the picture, drawn width, drawn height, picture width, picture height).
typedef void (*DrawCallback)(uint32_t port, HDC dc, int32_t drawWidth, int32_t drawHeight,
                             int32_t pictureWidth, int32_t pictureHeight);

// Render modes: which renderer class is made for a window.
enum RenderMode : uint32_t {
    RENDER_MODE_DDRAW_OFFSCREEN = 0,
    RENDER_MODE_GDI = 2,
    RENDER_MODE_OPENGL = 4,
};

class VideoRender {
public:
    VideoRender() = default;
    VideoRender(const VideoRender&) = delete;
    VideoRender& operator=(const VideoRender&) = delete;

    // The operations in their slot order (the order is part of the interface).
    virtual int32_t Init(uint32_t port, HWND window, int32_t width, int32_t height,
                         DrawCallback callback) = 0;
    virtual int32_t Release() = 0;
    // y: width x height luma bytes in rows `stride` apart; u, v: half width and half height in
    // rows stride / 2 apart. sourceRect: null, or the part of the picture (picture pixels) to show.
    virtual int32_t Render(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width,
                           int32_t height, int32_t stride, const RECT* sourceRect) = 0;
    virtual void UpdateWindowRect() = 0;
    virtual int32_t ChangeWnd(HWND window);
    virtual void SetMontion(uint8_t enable, uint32_t rows, uint32_t columns, const void* cells,
                            uint32_t length);
    virtual void GetMontion(void* out, uint32_t length);
    virtual void GetPictureSize(int32_t* width, int32_t* height);
    virtual void SetAdaptation(uint8_t keepAspect);
    virtual void SetAnalysiLine(uint8_t enable, uint32_t a, uint32_t b, const void* data, uint32_t length,
                                const void* data2, uint32_t length2);
    virtual void SetPEARule(uint8_t enable, const void* rule, uint32_t ruleLength, const void* data,
                            uint32_t length, const void* data2, uint32_t length2);
    // Region frame on (any rectangle but a point) or off (left == right and top == bottom).
    virtual void RectangleRegion(const RECT* rect);
    virtual void SetDrawText(uint8_t enable, const void* text, uint32_t a, uint32_t b, uint32_t c);
    virtual void SetDrawTextEnable(uint8_t enable);
    virtual void SetHum(uint8_t enable, const void* data, uint32_t length);
    virtual ~VideoRender() = default;

    // The three region fields are written by RectangleRegion on a client thread while Render
    // reads them on the play thread: both go through m_regionLock (never held while drawing).
    uint32_t m_nDrawMode = 0; // 0 no region frame, 3 frame after each picture
    uint8_t m_bRegionSet = 0; // set by the first RectangleRegion call
    RECT m_rcRegion{};        // the region frame, window pixels

protected:
    // The region-frame rule of the live renderers: a rectangle whose left equals its right and
    // whose top equals its bottom switches the frame off (the old rectangle is kept); any other
    // switches it on at that rectangle. Both mark the region as set. A null rectangle is ignored.
    void ApplyRectangleRegion(const RECT* rect);
    // True, with the rectangle, when the frame is to be drawn after the picture.
    bool RegionFrame(RECT* rect) const;
    // m_bRegionSet, read under the region lock.
    bool RegionSetFlag() const;

private:
    mutable std::mutex m_regionLock;
};

// Clips a source rectangle to a width x height picture. Returns false when nothing of it is
// left (outside the picture, right <= left or bottom <= top): the caller then shows the whole
// picture. On true, *clipped satisfies 0 <= left < right <= width, 0 <= top < bottom <= height.
bool ClipSourceRect(const RECT& source, int32_t width, int32_t height, RECT* clipped);

// Makes and initialises the renderer of `mode` for a window, with the GDI renderer as the
// fall-back for a mode without a class of its own and for a renderer whose Init fails (the
// fall-back is initialised with fallbackWidth x fallbackHeight; its result is not examined).
// Null only when an allocation fails.
VideoRender* CreateVideoRender(uint32_t mode, uint32_t port, HWND window, int32_t width, int32_t height,
                               DrawCallback callback, int32_t fallbackWidth, int32_t fallbackHeight);
