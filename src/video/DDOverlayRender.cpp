/*
 * Shows pictures on a hardware overlay that lies over the window. Render copies the planes into
 * the overlay's back buffer, flips it to the front, and positions the overlay only while m_bShown
 * is 0; UpdateWindowRect, RestoreSurfaces and Release clear that flag when the position is no
 * longer valid. Init builds the device, the flip chain, the colour key and the clipper, and Render
 * repeats it when the picture size changes. Render, ChangeWnd and GetState hold one global lock,
 * so renderers of this class take turns. The draw callback paints straight onto the window's
 * device context.
 */
#include "video/DDOverlayRender.h"

#include <cstring>

#include "common/DebugPrint.h"
#include "common/GlobalLocks.h"
#include "video/RenderScope.h"

namespace {

// Lowest right edge, in picture pixels, that clipping leaves to the source rectangle.
constexpr int32_t kMinSourceRight = 30;

// The first 32-bit word of a locked surface, masked to its bit depth.
uint32_t FirstWord(const DDSURFACEDESC2& d) {
    uint32_t value = 0;
    std::memcpy(&value, d.lpSurface, sizeof(value));
    const DWORD bits = d.ddpfPixelFormat.dwRGBBitCount;
    // A word can hold more than one pixel: at 16 bits the mask is 0xFFFF and drops the neighbour.
    // 32 is left out because shifting a 32-bit value by 32 is undefined.
    if (bits > 0 && bits < 32) value &= (1u << bits) - 1;
    return value;
}

// The surface's own value of a colour: the colour is set at pixel (0, 0) through a DC, the
// first word read back through a lock, and the pixel put back. 0 without a surface, 0xFFFFFFFF
// when the lock fails; `retryWhileDrawing` locks again while the surface is still drawing.
uint32_t ReadColourKey(IDirectDrawSurface7* surface, COLORREF colour, bool retryWhileDrawing) {
    if (surface == nullptr) return 0;
    uint32_t value = 0xFFFFFFFFu;
    COLORREF remembered = CLR_INVALID;
    HDC dc = nullptr;
    // CLR_INVALID as the colour means that nothing is painted and the pixel is read as it stands.
    if (colour != CLR_INVALID && SUCCEEDED(surface->GetDC(&dc))) {
        remembered = GetPixel(dc, 0, 0);
        SetPixel(dc, 0, 0, colour);
        surface->ReleaseDC(dc);
    }
    DDSURFACEDESC2 d = EmptyDDSurfaceDesc();
    HRESULT hr = surface->Lock(nullptr, &d, DDLOCK_WAIT, nullptr);
    while (retryWhileDrawing && hr == DDERR_WASSTILLDRAWING)
        hr = surface->Lock(nullptr, &d, DDLOCK_WAIT, nullptr);
    if (SUCCEEDED(hr)) {
        if (d.lpSurface != nullptr) value = FirstWord(d);
        surface->Unlock(nullptr);
    }
    // The pixel is put back only if its old colour was really read.
    if (colour != CLR_INVALID && remembered != CLR_INVALID && SUCCEEDED(surface->GetDC(&dc))) {
        SetPixel(dc, 0, 0, remembered);
        surface->ReleaseDC(dc);
    }
    return value;
}

} // namespace

// DirectDraw tells the version of a structure by its dwSize, so both must be set before use, and
// again after each clearing.
DDOverlayRender::DDOverlayRender(uint32_t colourKey) : m_colourKey(colourKey) {
    m_overlayFx.dwSize = sizeof(DDOVERLAYFX);
    m_caps.dwSize = sizeof(DDCAPS);
}

DDOverlayRender::~DDOverlayRender() {
    Release();
}

// UpdateWindowRect comes after initDirectDraw here, because it subtracts the monitor origin that
// initDirectDraw reads. The width and height are the picture's and become the size of the overlay
// surface.
int32_t DDOverlayRender::Init(uint32_t port, HWND window, int32_t width, int32_t height, DrawCallback callback) {
    m_nPort = port;
    m_hWnd = window;
    m_nWidth = width;
    m_nHeight = height;
    m_pDrawCallback = callback;
    int32_t result = -1;
    try {
        result = initDirectDraw();
    } catch (...) {
        OutputDebugStringA("Exception: initDirectDraw unknown exception!\n");
        result = -1;
    }
    UpdateWindowRect();
    return result;
}

int32_t DDOverlayRender::Release() {
    int32_t result = 0;
    try {
        result = destroyDDObjects();
    } catch (...) {
        OutputDebugStringA("Exception: destroyDDObjects unknown exception!\n");
        result = -1;
    }
    // A new overlay starts hidden, so the next picture has to position it again.
    m_bShown = 0;
    return result;
}

// Releases from the back buffer up to the DirectDraw object; GetAttachedSurface gave the back
// buffer a reference of its own. The copy function and format number are cleared too, as they
// describe the surface that has gone; -1 stands for no format.
int32_t DDOverlayRender::destroyDDObjects() {
    ReleaseDDObject(m_pBack);
    ReleaseDDObject(m_pOverlay);
    ReleaseDDObject(m_pPrimary);
    m_copy = nullptr;
    m_nFormat = -1;
    if (m_pDD != nullptr) {
        m_pDD->SetCooperativeLevel(m_hWnd, DDSCL_NORMAL);
        ReleaseDDObject(m_pDD);
    }
    return 0;
}

// Returns 0, the code of CreateDDrawWithPrimary unchanged, or -4 for any failure in
// CreateOverlaySurface.
int32_t DDOverlayRender::initDirectDraw() {
    destroyDDObjects();
    DDrawMonitorOrigin(m_hWnd, &m_nMonitorX, &m_nMonitorY);
    GUID guid{};
    int32_t count = 0;
    const int32_t entry = FindDDrawDevice(DDrawMonitorOfWindow(m_hWnd), &guid, &count);
    // The default display driver for the first entry or an empty table; a later entry's guid;
    // the all-zero guid for a monitor a non-empty table does not hold.
    GUID* device = nullptr;
    if (count > 0 && entry != 0) {
        if (entry < 0) guid = GUID{};
        device = &guid;
    }
    if (const int32_t made = CreateDDrawWithPrimary(device, m_hWnd, &m_pDD, &m_pPrimary); made != 0) return made;
    ReadDDrawDisplayMode(m_pDD, &m_nModeWidth, &m_nModeHeight);
    // Stored only: whether an overlay can be shown is decided by creating one.
    m_bOverlayCapable = HasOverlayCaps() ? 1 : 0;
    if (CreateOverlaySurface() < 0) return -4;
    return 0;
}

// Also fills m_caps, from which CreateOverlaySurface reads the colour-key support, so it has to
// run first even though its result decides nothing. True needs both bits, overlay and overlay
// stretching.
bool DDOverlayRender::HasOverlayCaps() {
    std::memset(&m_caps, 0, sizeof(m_caps));
    m_caps.dwSize = sizeof(DDCAPS);
    if (m_pDD == nullptr || FAILED(m_pDD->GetCaps(&m_caps, nullptr))) return false;
    return (m_caps.dwCaps & (DDCAPS_OVERLAY | DDCAPS_OVERLAYSTRETCH)) == (DDCAPS_OVERLAY | DDCAPS_OVERLAYSTRETCH);
}

// Makes the overlay with one back buffer, works out the show flags and key, and clips the primary
// surface to the window. If a later step fails the overlay itself remains; a missing back buffer
// makes Render rebuild everything.
HRESULT DDOverlayRender::CreateOverlaySurface() {
    ReleaseDDObject(m_pBack);
    ReleaseDDObject(m_pOverlay);
    DDSURFACEDESC2 d = EmptyDDSurfaceDesc();
    d.dwFlags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH | DDSD_BACKBUFFERCOUNT | DDSD_PIXELFORMAT;
    d.ddsCaps.dwCaps = DDSCAPS_OVERLAY | DDSCAPS_FLIP | DDSCAPS_COMPLEX | DDSCAPS_VIDEOMEMORY;
    d.dwBackBufferCount = 1;
    d.dwWidth = static_cast<DWORD>(m_nWidth);
    d.dwHeight = static_cast<DWORD>(m_nHeight);
    HRESULT hr = DDERR_INVALIDPIXELFORMAT;
    // Tried in order of preference, the two packed formats before planar YV12. The first one the
    // driver accepts also sets the copy function, which must match its layout. If all are refused,
    // the last error is returned.
    for (int32_t i : {SURFACE_FORMAT_UYVY, SURFACE_FORMAT_YUY2, SURFACE_FORMAT_YV12}) {
        d.ddpfPixelFormat = SurfaceFormatTable[i].format;
        hr = m_pDD->CreateSurface(&d, &m_pOverlay, nullptr);
        if (SUCCEEDED(hr)) {
            m_copy = SurfaceFormatTable[i].copy;
            m_nFormat = i;
            break;
        }
    }
    if (m_pOverlay == nullptr) return hr;

    DDSCAPS2 caps{};
    caps.dwCaps = DDSCAPS_BACKBUFFER;
    hr = m_pOverlay->GetAttachedSurface(&caps, &m_pBack);
    if (FAILED(hr)) return hr;

    std::memset(&m_overlayFx, 0, sizeof(m_overlayFx));
    m_overlayFx.dwSize = sizeof(DDOVERLAYFX);
    m_dwOverlayFlags = DDOVER_SHOW;
    // With a destination key the overlay is visible only where the primary surface has the key
    // colour, so windows on top stay uncovered. Without driver support it is shown with no key.
    if (m_caps.dwCKeyCaps & DDCKEYCAPS_DESTOVERLAY) {
        const uint32_t key = GetColorKeyValue(m_colourKey);
        // Equal low and high values make the range a single colour.
        m_overlayFx.dckDestColorkey.dwColorSpaceLowValue = key;
        m_overlayFx.dckDestColorkey.dwColorSpaceHighValue = key;
        // The override flag makes DirectDraw take the key from m_overlayFx instead of one set on
        // the primary surface.
        m_dwOverlayFlags |= DDOVER_DDFX | DDOVER_KEYDESTOVERRIDE;
    }

    IDirectDrawClipper* clipper = nullptr;
    hr = m_pDD->CreateClipper(0, &clipper, nullptr);
    if (FAILED(hr)) return hr;
    hr = clipper->SetHWnd(0, m_hWnd);
    if (SUCCEEDED(hr)) hr = m_pPrimary->SetClipper(clipper);
    clipper->Release();
    return FAILED(hr) ? hr : 0;
}

// Measured on the primary surface, since its pixels are the ones compared with the key and the
// value depends on its pixel format.
uint32_t DDOverlayRender::GetColorKeyValue(COLORREF colour) {
    return ReadColourKey(m_pPrimary, colour, false);
}

uint32_t DDOverlayRender::GetColorKeyValue(IDirectDrawSurface7* surface, COLORREF colour) {
    return ReadColourKey(surface, colour, true);
}

bool DDOverlayRender::IsFourCCSurface(IDirectDrawSurface7* surface) {
    return IsFourCCDDSurface(surface);
}

// An overlay must lie inside the screen, so the destination is cut to the display mode and the
// source by the same share, which keeps the scale. Sizes are taken before any cutting, so each
// side is reckoned with the original ratio.
void DDOverlayRender::ClipOverlayRect(RECT* source, RECT* destination) {
    if (source == nullptr || destination == nullptr) return;
    RECT& s = *source;
    RECT& d = *destination;
    const int64_t srcW = int64_t(s.right) - s.left, srcH = int64_t(s.bottom) - s.top;
    const int64_t dstW = int64_t(d.right) - d.left, dstH = int64_t(d.bottom) - d.top;
    // A window resized between the reads can have no width or height: nothing to divide by.
    if (dstW <= 0 || dstH <= 0) return;
    if (d.left < 0) {
        // A source 704 wide on a window from -100 to 300 loses 100 * 704 / 400 = 176 columns on
        // the left. The value is assigned, not added, which relies on a source that starts at 0,
        // as Render passes it.
        s.left = static_cast<LONG>(-int64_t(d.left) * srcW / dstW);
        d.left = 0;
    }
    if (d.top < 0) {
        s.top = static_cast<LONG>(-int64_t(d.top) * srcH / dstH);
        d.top = 0;
    }
    if (d.right > m_nModeWidth) {
        // With a mode 1920 wide and a window from 1720 to 2120, 200 of 400 pixels are outside, so
        // a right edge of 704 becomes 352. For a window from 1910 to 2310 the result would be 18,
        // and the limit raises it to 30.
        s.right = static_cast<LONG>(s.right - (int64_t(d.right) - m_nModeWidth) * srcW / dstW);
        if (s.right < kMinSourceRight) s.right = kMinSourceRight;
        d.right = m_nModeWidth;
    }
    if (d.bottom > m_nModeHeight) {
        s.bottom = static_cast<LONG>(s.bottom - (int64_t(d.bottom) - m_nModeHeight) * srcH / dstH);
        d.bottom = m_nModeHeight;
    }
}

// Render cuts m_rcWindow in place, so a window that hangs over the screen edge differs from the
// stored rectangle here each time and is positioned anew with every picture.
void DDOverlayRender::UpdateWindowRect() {
    RECT r{};
    GetWindowRect(m_hWnd, &r);
    r.left -= m_nMonitorX;
    r.right -= m_nMonitorX;
    r.top -= m_nMonitorY;
    r.bottom -= m_nMonitorY;
    if (r.left == m_rcWindow.left && r.top == m_rcWindow.top && r.right == m_rcWindow.right &&
        r.bottom == m_rcWindow.bottom)
        return;
    m_rcWindow = r;
    m_bShown = 0;
}

void DDOverlayRender::RestoreSurfaces(HRESULT* primaryResult) {
    const HRESULT p = m_pPrimary != nullptr ? m_pPrimary->Restore() : DD_OK;
    if (m_pOverlay != nullptr) m_pOverlay->Restore();
    if (m_pBack != nullptr) m_pBack->Restore();
    // Restoring does not show the overlay again; the next picture must do it through
    // UpdateOverlay.
    m_bShown = 0;
    if (primaryResult != nullptr) *primaryResult = p;
}

// With any plane null, the picture part is skipped and just the callback runs. Returns 0 for
// skipped pictures, -1 when the rebuild fails, otherwise the last HRESULT.
int32_t DDOverlayRender::Render(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width,
                                int32_t height, int32_t stride, const RECT*) {
    CRenderScope scope; // before the lock: a window change asked for by the callback runs after it
    CAutoLock guard(&g_ddOverlayLock);
    HRESULT hr = DD_OK;
    const bool picture = y != nullptr && u != nullptr && v != nullptr;
    if (picture) {
        if (width <= 0 || height <= 0 || stride < width) return 0; // cannot be read safely
        // The overlay has exactly the picture's size and the hardware does the stretching, so a
        // new size needs a new overlay. A missing back buffer after a failed Init leads here too.
        if (width != m_nWidth || height != m_nHeight || m_pBack == nullptr) {
            Release();
            m_nWidth = width;
            m_nHeight = height;
            if (Init(m_nPort, m_hWnd, width, height, m_pDrawCallback) < 0) return -1;
        }
        RECT windowRect{};
        if (!GetWindowRect(m_hWnd, &windowRect)) return 0;
        if (windowRect.right - windowRect.left <= 1 || windowRect.bottom - windowRect.top <= 1 ||
            !IsWindowVisible(m_hWnd) || AllSidesNegative(windowRect))
            return 0;

        DDSURFACEDESC2 d = EmptyDDSurfaceDesc();
        hr = m_pBack->Lock(nullptr, &d, DDLOCK_WAIT, nullptr);
        if (hr == DDERR_SURFACELOST) {
            HRESULT primary = DD_OK;
            RestoreSurfaces(&primary);
            // In another display mode the surfaces cannot be restored, so the device is built
            // again and drawing resumes with the next picture.
            if (primary == DDERR_WRONGMODE) {
                Release();
                return Init(m_nPort, m_hWnd, m_nWidth, m_nHeight, m_pDrawCallback) < 0 ? -1 : 0;
            }
            return 0;
        }
        if (FAILED(hr)) return 0;
        if (m_copy != nullptr && d.lpSurface != nullptr)
            m_copy(y, u, v, static_cast<uint8_t*>(d.lpSurface), static_cast<uint32_t>(d.lPitch), stride,
                   static_cast<int32_t>(d.dwHeight));
        // Flip fails on a locked surface, so the unlock comes first.
        m_pBack->Unlock(nullptr);
        // The memory of the two buffers is exchanged, not the objects: m_pBack is again the hidden
        // one for the next picture.
        hr = m_pOverlay->Flip(nullptr, DDFLIP_WAIT);

        // Set afresh for each picture because ClipOverlayRect changes it. The window must also be
        // read before clipping, which writes to m_rcWindow.
        m_rcSource = RECT{0, 0, width, height};
        UpdateWindowRect();
        if (AllSidesNegative(m_rcWindow)) return 0;
        ClipOverlayRect(&m_rcSource, &m_rcWindow);
        if (m_bShown == 0) {
            hr = m_pOverlay->UpdateOverlay(&m_rcSource, m_pPrimary, &m_rcWindow, m_dwOverlayFlags, &m_overlayFx);
            m_bShown = 1;
        }
        // hr comes from UpdateOverlay if it ran, otherwise from Flip. RestoreSurfaces clears
        // m_bShown, so the overlay is positioned again with the next picture.
        if (hr == DDERR_SURFACELOST) RestoreSurfaces(nullptr);
    }
    if (m_pDrawCallback != nullptr) {
        HDC dc = GetDC(m_hWnd);
        if (dc != nullptr) {
            // Runs with the global lock held. The size passed is that of m_rcWindow, so after
            // clipping it covers only the part of the window on the screen.
            m_pDrawCallback(m_nPort, dc, m_rcWindow.right - m_rcWindow.left, m_rcWindow.bottom - m_rcWindow.top,
                            width, height);
            ReleaseDC(m_hWnd, dc);
        }
    }
    return hr;
}

// Returns -1 for a null window and 0 otherwise, even if Init fails; Render tries again when there
// is no back buffer.
int32_t DDOverlayRender::ChangeWnd(HWND window) {
    if (window == nullptr) return -1;
    CAutoLock guard(&g_ddOverlayLock);
    if (window == m_hWnd) return 0;
    m_hWnd = window;
    Init(m_nPort, window, m_nWidth, m_nHeight, m_pDrawCallback);
    return 0;
}

DDOverlayRender::State DDOverlayRender::GetState() {
    CAutoLock guard(&g_ddOverlayLock);
    State s{};
    s.width = m_nWidth;
    s.height = m_nHeight;
    s.format = m_nFormat;
    s.shown = m_bShown != 0;
    s.overlayCapable = m_bOverlayCapable != 0;
    s.overlayFlags = m_dwOverlayFlags;
    s.key = m_overlayFx.dckDestColorkey.dwColorSpaceLowValue;
    s.window = m_rcWindow;
    s.modeWidth = m_nModeWidth;
    s.modeHeight = m_nModeHeight;
    return s;
}
