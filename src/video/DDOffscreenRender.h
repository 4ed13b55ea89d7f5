// The DirectDraw offscreen renderer (render mode 0): each picture is copied or scaled into a YV12
// offscreen surface of the client size; the device converts and stretches it into an RGB32
// surface of the window's size, on whose device context the draw callback paints, and that
// surface is blitted onto the primary surface inside the window (clipper). Without a callback the
// YV12 surface goes straight onto the primary surface. Lost surfaces, display-mode changes,
// client-size changes and moves to another monitor are repaired while drawing.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/Lock.h"
#include "ddraw.h"
#include "video/DDrawDevices.h"
#include "video/VideoRender.h"

// How the last Render filled the YV12 surface (kept for tests and diagnostics).
enum DDOffscreenFill : int32_t {
    DDOFFSCREEN_FILL_NONE = 0,  // nothing filled yet
    DDOFFSCREEN_FILL_COPY = 1,  // the surface format's copy function, row by row
    DDOFFSCREEN_FILL_SCALE = 2, // libyuv ScalePlane per plane, with m_nLastFilter
};

class DDOffscreenRender : public VideoRender {
public:
    DDOffscreenRender();
    ~DDOffscreenRender() override;

    int32_t Init(uint32_t port, HWND window, int32_t width, int32_t height, DrawCallback callback) override;
    int32_t Release() override;
    int32_t Render(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width, int32_t height,
                   int32_t stride, const RECT* sourceRect) override;
    void UpdateWindowRect() override;
    int32_t ChangeWnd(HWND window) override;
    void SetAdaptation(uint8_t keepAspect) override;
    void RectangleRegion(const RECT* rect) override;
    void SetDrawTextEnable(uint8_t enable) override;

    // True when the surface's pixel-format flags are DDPF_FOURCC alone. Nothing calls it.
    bool IsFourCCSurface(IDirectDrawSurface7* surface);

    // A snapshot of the renderer's state, for tests and diagnostics.
    struct State {
        int32_t width, height;               // m_nWidth, m_nHeight
        int32_t surfaceWidth, surfaceHeight; // the YV12 surface
        int32_t modeWidth, modeHeight;
        int32_t monitorX, monitorY;
        RECT window;     // m_rcWindow
        bool hasDevice;  // DirectDraw object, primary and YV12 surface exist
        bool hasRgbSurface;
        int32_t fill;    // DDOffscreenFill of the last picture
        int32_t filter;  // libyuv filter mode of the last scaled picture
    };
    State GetState();

private:
    int32_t initDirectDraw();
    int32_t destroyDDObjects();
    HRESULT CreateSurfaces();
    bool GetMonitorOrigin(int32_t* x, int32_t* y);
    void DrawRegionFrame(HDC dc);
    // Releases the RGB32 surface and makes one of width x height.
    HRESULT CreateRgbSurface(int32_t width, int32_t height);
    void ReleaseRgbSurface();
    void RestoreSurfaces(HRESULT* primaryResult);
    // Blt of the YV12 part onto the RGB32 surface, the device context handed to `paint`, then
    // the RGB32 surface onto the window: the result of the last blit.
    template <typename Paint>
    HRESULT PresentThroughRgb(RECT* source, Paint paint);

    uint32_t m_nPort = 0xFFFFFFFFu;
    int32_t m_nWidth = 352;
    int32_t m_nHeight = 288;
    int32_t m_nSurfaceWidth = 0;
    int32_t m_nSurfaceHeight = 0;
    HWND m_hWnd = nullptr;
    CLock m_lock;
    DrawCallback m_pDrawCallback = nullptr;
    // Written by client threads while Render reads it.
    std::atomic<uint8_t> m_bKeepAspect{0};
    IDirectDraw7* m_pDD = nullptr;
    IDirectDrawSurface7* m_pPrimary = nullptr;
    IDirectDrawSurface7* m_pOffscreen = nullptr;
    IDirectDrawSurface7* m_pRgbSurface = nullptr;
    FrameCopyFunc m_colorConvert = nullptr;
    RECT m_rcWindow{};
    int32_t m_nModeWidth = 0;
    int32_t m_nModeHeight = 0;
    int32_t m_nMonitorX = 0;
    int32_t m_nMonitorY = 0;
    uint8_t m_bRgbSurfaceMade = 0;
    std::atomic<uint8_t> m_bDrawText{0};
    std::atomic<int32_t> m_nLastFill{DDOFFSCREEN_FILL_NONE};
    std::atomic<int32_t> m_nLastFilter{0};
};
