// The DirectDraw overlay renderer: each picture is copied into the back buffer of a flippable
// overlay surface of the picture's size and flipped; the device shows the overlay over the
// window's rectangle, keyed to a destination colour on the primary surface when it can. No
// render mode selects it. Render and ChangeWnd of every instance hold g_ddOverlayLock.
#pragma once

#include <cstdint>

#include "ddraw.h"
#include "video/DDrawDevices.h"
#include "video/VideoRender.h"

class DDOverlayRender : public VideoRender {
public:
    explicit DDOverlayRender(uint32_t colourKey);
    ~DDOverlayRender() override;

    int32_t Init(uint32_t port, HWND window, int32_t width, int32_t height, DrawCallback callback) override;
    int32_t Release() override;
    int32_t Render(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width, int32_t height,
                   int32_t stride, const RECT* sourceRect) override;
    void UpdateWindowRect() override;
    int32_t ChangeWnd(HWND window) override;

    // The pixel value the colour has on the primary surface: poked at (0, 0) through its device
    // context and read back through Lock, the old pixel put back. CLR_INVALID reads (0, 0) as it is.
    uint32_t GetColorKeyValue(COLORREF colour);
    // The same on a given surface, locking again while the device is still drawing. Nothing calls it.
    uint32_t GetColorKeyValue(IDirectDrawSurface7* surface, COLORREF colour);
    // True when the surface's pixel-format flags are DDPF_FOURCC alone. Nothing calls it.
    bool IsFourCCSurface(IDirectDrawSurface7* surface);
    // Clips the destination to the display mode, moving the source edges by the same share.
    // A destination without width or height is left alone.
    void ClipOverlayRect(RECT* source, RECT* destination);

    // A snapshot for tests and diagnostics.
    struct State {
        int32_t width, height;
        int32_t format; // index into SurfaceFormatTable of the overlay, -1 without one
        bool shown;
        bool overlayCapable;
        DWORD overlayFlags;
        DWORD key; // the destination colour key of the overlay effects
        RECT window;
        int32_t modeWidth, modeHeight;
    };
    State GetState();

private:
    int32_t initDirectDraw();
    int32_t destroyDDObjects();
    HRESULT CreateOverlaySurface();
    bool HasOverlayCaps();
    void RestoreSurfaces(HRESULT* primaryResult);

    uint32_t m_nPort = 0xFFFFFFFFu;
    uint32_t m_colourKey;
    HWND m_hWnd = nullptr;
    int32_t m_nWidth = 352;
    int32_t m_nHeight = 288;
    DrawCallback m_pDrawCallback = nullptr;
    IDirectDraw7* m_pDD = nullptr;
    IDirectDrawSurface7* m_pPrimary = nullptr;
    IDirectDrawSurface7* m_pOverlay = nullptr;
    IDirectDrawSurface7* m_pBack = nullptr;
    DDOVERLAYFX m_overlayFx{};
    DWORD m_dwOverlayFlags = 0;
    DDCAPS m_caps{};
    uint32_t m_bOverlayCapable = 0;
    FrameCopyFunc m_copy = nullptr;
    int32_t m_nFormat = -1;
    RECT m_rcWindow{};
    RECT m_rcSource{};
    int32_t m_nModeWidth = 0;
    int32_t m_nModeHeight = 0;
    uint8_t m_bShown = 0;
    int32_t m_nMonitorX = 0;
    int32_t m_nMonitorY = 0;
};
