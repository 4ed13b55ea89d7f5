/*
 * Drives one DirectDraw device per object, with Render as the engine: it checks the window, fills
 * the YV12 surface, picks the part to show and chooses one route to the screen. Init builds the
 * device and surfaces and Release drops them; Render calls the pair again whenever client size,
 * monitor or display mode no longer fits. Render, ChangeWnd and GetState share the surfaces and
 * m_rcWindow under m_lock, while Init and Release take no lock themselves. The keep-aspect and
 * text switches are atomics, so setting them never waits for a picture being drawn.
 */
#include "video/DDOffscreenRender.h"

#include <libyuv.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "common/DebugPrint.h"
#include "common/GlobalLocks.h"
#include "video/RenderScope.h"

namespace {

constexpr COLORREF kFrameColor = 0x00FF00; // green

// The no-play switch is written by a client thread while play threads read it.
bool NoPlay() {
    // Relaxed order is enough because only the flag's own value matters; no other data is
    // published through it.
    return std::atomic_ref<uint32_t>(g_bNoPlay).load(std::memory_order_relaxed) != 0;
}

bool SameRect(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

} // namespace

DDOffscreenRender::DDOffscreenRender() = default;

DDOffscreenRender::~DDOffscreenRender() {
    Release();
}

// Returns 0 or a negative code. UpdateWindowRect must come before initDirectDraw, because
// CreateSurfaces sizes the RGB32 surface from m_rcWindow. Render and ChangeWnd call this while
// holding m_lock.
int32_t DDOffscreenRender::Init(uint32_t port, HWND window, int32_t width, int32_t height, DrawCallback callback) {
    m_nPort = port;
    m_hWnd = window;
    m_nWidth = width;
    m_nHeight = height;
    m_pDrawCallback = callback;
    m_nModeWidth = 0;
    m_nModeHeight = 0;
    if (m_nSurfaceWidth == 0) {
        // The first Init of the object takes the client size; later ones keep it (Render changes it).
        RECT client{};
        GetClientRect(window, &client);
        // Clearing the lowest bit rounds down to an even size, as the chroma planes have half the
        // width and height: a client 353 pixels wide gives a surface of 352.
        m_nSurfaceWidth = (client.right - client.left) & ~1;
        m_nSurfaceHeight = (client.bottom - client.top) & ~1;
    }
    UpdateWindowRect();
    int32_t result = -1;
    try {
        result = initDirectDraw();
        DebugPrint("init DirectDraw %d", result);
    } catch (...) {
        OutputDebugStringA("Exception: initDirectDraw unknown exception!\n");
        result = -1;
    }
    return result;
}

// Catches everything, so that the destructor, which calls it, cannot let an exception out.
int32_t DDOffscreenRender::Release() {
    try {
        return destroyDDObjects();
    } catch (...) {
        OutputDebugStringA("Exception: destroyDDObjects unknown exception!\n");
        return -1;
    }
}

// Surfaces go before the DirectDraw object that made them, and the cooperative level returns to
// normal while that object still exists. With nothing created it does nothing, so repeated calls
// are fine.
int32_t DDOffscreenRender::destroyDDObjects() {
    ReleaseDDObject(m_pRgbSurface);
    ReleaseDDObject(m_pOffscreen);
    ReleaseDDObject(m_pPrimary); // and with it the clipper
    if (m_pDD != nullptr) {
        m_pDD->SetCooperativeLevel(m_hWnd, DDSCL_NORMAL);
        ReleaseDDObject(m_pDD);
    }
    return 0;
}

bool DDOffscreenRender::GetMonitorOrigin(int32_t* x, int32_t* y) {
    DDrawMonitorOrigin(m_hWnd, x, y);
    return true;
}

// Starts from a clean slate and stops at the first failure: the code of CreateDDrawWithPrimary as
// it is, -6 when the capabilities cannot be read, -5 when one is lacking, -4 when the surfaces
// fail. Objects made before a failure stay until the next Release or Init.
int32_t DDOffscreenRender::initDirectDraw() {
    DebugPrint("-----!!!!!!!!! -------");
    int32_t result = 0;
    destroyDDObjects();
    GUID guid{};
    // A monitor that is not found leaves the all-zero guid, whatever the search may have written
    // into it.
    if (FindDDrawDevice(DDrawMonitorOfWindow(m_hWnd), &guid, nullptr) < 0) guid = GUID{};
    GetMonitorOrigin(&m_nMonitorX, &m_nMonitorY);
    do {
        result = CreateDDrawWithPrimary(&guid, m_hWnd, &m_pDD, &m_pPrimary);
        if (result != 0) break;
        DDCAPS caps;
        std::memset(&caps, 0, sizeof(caps));
        caps.dwSize = sizeof(DDCAPS);
        // The second argument would receive the software emulation's capabilities; with null, only
        // what the driver itself offers is judged.
        if (FAILED(m_pDD->GetCaps(&caps, nullptr))) {
            result = -6;
            break;
        }
        // Blits, FourCC blits, and shrinking and stretching by whole factors on both axes.
        constexpr DWORD kCaps = DDCAPS_BLT | DDCAPS_BLTFOURCC;
        constexpr DWORD kFxCaps =
            DDFXCAPS_BLTSHRINKXN | DDFXCAPS_BLTSHRINKYN | DDFXCAPS_BLTSTRETCHXN | DDFXCAPS_BLTSTRETCHYN;
        // Compared with the whole mask, not with zero: a device that has three of the four stretch
        // bits is turned down as well.
        if ((caps.dwCaps & kCaps) != kCaps || (caps.dwFXCaps & kFxCaps) != kFxCaps) {
            result = -5;
            OnDDrawCapabilityFailure();
            break;
        }
        ReadDDrawDisplayMode(m_pDD, &m_nModeWidth, &m_nModeHeight);
        if (CreateSurfaces() < 0) result = -4;
    } while (false);
    DebugPrint("---- err %d \n", result);
    return result;
}

// The old surface is gone even when this fails, so afterwards a non-null m_pRgbSurface means the
// new size. Without a device, or with a width or height of zero or less, it returns an error and
// creates nothing.
HRESULT DDOffscreenRender::CreateRgbSurface(int32_t width, int32_t height) {
    ReleaseRgbSurface();
    if (m_pDD == nullptr) return DDERR_INVALIDOBJECT;
    DDSURFACEDESC2 d = EmptyDDSurfaceDesc();
    d.dwFlags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH | DDSD_PIXELFORMAT;
    d.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN | DDSCAPS_VIDEOMEMORY;
    d.dwWidth = static_cast<DWORD>(width);
    d.dwHeight = static_cast<DWORD>(height);
    d.ddpfPixelFormat = SurfaceFormatTable[SURFACE_FORMAT_RGB32].format;
    if (width <= 0 || height <= 0) return DDERR_INVALIDPARAMS;
    return m_pDD->CreateSurface(&d, &m_pRgbSurface, nullptr);
}

void DDOffscreenRender::ReleaseRgbSurface() {
    ReleaseDDObject(m_pRgbSurface);
}

// Makes the YV12 surface, then the RGB32 surface if something may be painted, then the clipper.
// Needs m_pDD and m_pPrimary, and m_rcWindow from UpdateWindowRect. Success is always 0, failure
// the HRESULT of the step that failed.
HRESULT DDOffscreenRender::CreateSurfaces() {
    ReleaseDDObject(m_pOffscreen);
    DDSURFACEDESC2 d = EmptyDDSurfaceDesc();
    d.dwFlags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH | DDSD_PIXELFORMAT;
    d.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN | DDSCAPS_VIDEOMEMORY;
    d.dwWidth = static_cast<DWORD>(m_nSurfaceWidth);
    d.dwHeight = static_cast<DWORD>(m_nSurfaceHeight);
    d.ddpfPixelFormat = SurfaceFormatTable[SURFACE_FORMAT_YV12].format;
    HRESULT hr = m_pDD->CreateSurface(&d, &m_pOffscreen, nullptr);
    if (FAILED(hr)) {
        char text[100];
        std::snprintf(text, sizeof(text), "CreateSurface faild!\n %x %d", static_cast<unsigned>(hr),
                      static_cast<int>(GetLastError()));
        OutputDebugStringA(text);
        return hr;
    }
    // The copy function comes from the same table row as the pixel format, so the two must be
    // changed together.
    m_colorConvert = SurfaceFormatTable[SURFACE_FORMAT_YV12].copy;

    // Only a draw callback, a region or the text switch needs a device context to paint on;
    // otherwise the memory for this surface is saved.
    if (m_pDrawCallback != nullptr || RegionSetFlag() || m_bDrawText.load() != 0) {
        int32_t w = m_rcWindow.right - m_rcWindow.left, h = m_rcWindow.bottom - m_rcWindow.top;
        // A window rectangle without width gives no size to use: with a callback the client size
        // stands in, otherwise the picture size.
        if (w == 0) {
            w = m_pDrawCallback != nullptr ? m_nSurfaceWidth : m_nWidth;
            h = m_pDrawCallback != nullptr ? m_nSurfaceHeight : m_nHeight;
        }
        hr = CreateRgbSurface(w, h);
        if (FAILED(hr)) return hr;
    }

    IDirectDrawClipper* clipper = nullptr;
    hr = m_pDD->CreateClipper(0, &clipper, nullptr);
    if (FAILED(hr)) return hr;
    // Tied to the window, the clipper follows its visible area, so blits to the primary surface do
    // not paint over windows lying on top.
    hr = clipper->SetHWnd(0, m_hWnd);
    if (SUCCEEDED(hr)) hr = m_pPrimary->SetClipper(clipper);
    clipper->Release(); // the primary surface keeps it
    return FAILED(hr) ? hr : 0;
}

// Keeps m_rcWindow relative to the monitor, since the primary surface of a device starts at (0, 0)
// there: with a monitor origin of 1920, a window at x = 2000 is stored as 80. Any change of the
// rectangle, a mere move included, also rebuilds the RGB32 surface if one is in use.
void DDOffscreenRender::UpdateWindowRect() {
    const bool regionSet = RegionSetFlag();
    const bool drawText = m_bDrawText.load() != 0;
    // Serves a region or text switched on after Init, when the window may not have moved and the
    // code below would return early. It runs once per object; within a first Init there is no
    // device yet, and CreateSurfaces makes the surface a little later.
    if (m_bRgbSurfaceMade == 0 && (regionSet || drawText)) {
        m_bRgbSurfaceMade = 1;
        if (m_pDD != nullptr) {
            int32_t w = m_rcWindow.right - m_rcWindow.left, h = m_rcWindow.bottom - m_rcWindow.top;
            if (w == 0) {
                w = m_nWidth;
                h = m_nHeight;
            }
            CreateRgbSurface(w, h);
        } else {
            DebugPrint("CreateSurface Error");
        }
    }
    RECT r{};
    GetWindowRect(m_hWnd, &r);
    r.left -= m_nMonitorX;
    r.right -= m_nMonitorX;
    r.top -= m_nMonitorY;
    r.bottom -= m_nMonitorY;
    if (SameRect(r, m_rcWindow)) return;
    // Stored even for a minimised window, so that coming back counts as a change and gets a
    // surface of the right size.
    m_rcWindow = r;
    if (AllSidesNegative(r)) return; // minimised
    if (m_pPrimary == nullptr) return;
    if (m_pDrawCallback != nullptr || regionSet || drawText) {
        // A failure leaves the surface missing; Render makes one more attempt.
        CreateRgbSurface(r.right - r.left, r.bottom - r.top);
    }
}

// Restore returns the memory but not the contents; the next picture fills them again. The primary
// surface's result is handed out because DDERR_WRONGMODE means that restoring cannot help and the
// device must be rebuilt.
void DDOffscreenRender::RestoreSurfaces(HRESULT* primaryResult) {
    HRESULT p = m_pPrimary != nullptr ? m_pPrimary->Restore() : DD_OK;
    if (m_pOffscreen != nullptr) m_pOffscreen->Restore();
    if (m_pRgbSurface != nullptr) m_pRgbSurface->Restore();
    if (primaryResult != nullptr) *primaryResult = p;
}

// The caller must make sure that m_pRgbSurface and m_pOffscreen exist. If no device context can be
// had, painting is skipped and the surface is still shown.
template <typename Paint>
HRESULT DDOffscreenRender::PresentThroughRgb(RECT* source, Paint paint) {
    HRESULT hr = m_pRgbSurface->Blt(nullptr, m_pOffscreen, source, 0, nullptr);
    HDC dc = nullptr;
    if (SUCCEEDED(m_pRgbSurface->GetDC(&dc)) && dc != nullptr) {
        paint(dc);
        // Must come before the next blit: a surface stays locked while its device context is held.
        m_pRgbSurface->ReleaseDC(dc);
    }
    hr = m_pPrimary->Blt(&m_rcWindow, m_pRgbSurface, nullptr, 0, nullptr);
    return hr;
}

// Returns 0 for a picture that was skipped as well as for one drawn, -1 when the device could not
// be rebuilt, otherwise the HRESULT of the last step. Skipping is the normal answer to bad planes,
// a hidden or tiny window, or a surface that has just been restored.
int32_t DDOffscreenRender::Render(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width,
                                  int32_t height, int32_t stride, const RECT* sourceRect) {
    CRenderScope scope; // before the lock: a window change asked for by the callback runs after it
    if (NoPlay()) {
        // Under the lock: a client thread's ChangeWnd may be inside Init on these objects.
        CAutoLock guard(&m_lock);
        Release();
        return 0;
    }
    // Rows shorter than the width cannot be read safely either.
    if (y == nullptr || u == nullptr || v == nullptr || width <= 0 || height <= 0 || stride < width) return 0;
    CAutoLock guard(&m_lock);

    RECT client{};
    GetClientRect(m_hWnd, &client);
    const int32_t cw = (client.right - client.left) & ~1, ch = (client.bottom - client.top) & ~1;
    // The client size is rounded as in Init, so growing from 352 to 353 pixels rebuilds nothing.
    // Missing surfaces lead here too, which makes each new picture another attempt after a failed
    // Init.
    if (cw != m_nSurfaceWidth || ch != m_nSurfaceHeight || m_pOffscreen == nullptr || m_pPrimary == nullptr) {
        // A minimised window has no client area; the existing objects are kept for its return.
        if (cw <= 0 || ch <= 0) return 0;
        Release();
        m_nWidth = width;
        m_nHeight = height;
        // Set before Init, which reads the client size itself only while the stored width is 0.
        m_nSurfaceWidth = cw;
        m_nSurfaceHeight = ch;
        if (Init(m_nPort, m_hWnd, width, height, m_pDrawCallback) < 0) return -1;
    }

    RECT windowRect{};
    if (!GetWindowRect(m_hWnd, &windowRect)) return 0;
    if (windowRect.right - windowRect.left <= 1 || windowRect.bottom - windowRect.top <= 1 ||
        !IsWindowVisible(m_hWnd) || AllSidesNegative(windowRect))
        return 0;

    UpdateWindowRect();
    if (m_rcWindow.left <= 0 && m_rcWindow.top <= 0 && m_rcWindow.right <= 0 && m_rcWindow.bottom <= 0) return 0;

    // m_rcWindow and the mode size are both relative to this monitor: in a mode 1920 wide, a left
    // edge of 1930 means the window has gone, one of 1900 that it is still partly here.
    if (m_rcWindow.right < 0 || m_rcWindow.left > m_nModeWidth || m_rcWindow.bottom < 0 ||
        m_rcWindow.top > m_nModeHeight + 50) {
        // The window has left this device's screen: open the device of its monitor now and draw
        // from the next picture on.
        Release();
        return Init(m_nPort, m_hWnd, m_nWidth, m_nHeight, m_pDrawCallback) < 0 ? -1 : 0;
    }

    DDSURFACEDESC2 desc = EmptyDDSurfaceDesc();
    HRESULT hr = m_pOffscreen->Lock(nullptr, &desc, DDLOCK_WAIT, nullptr);
    if (hr == DDERR_SURFACELOST) {
        HRESULT primary = DD_OK;
        RestoreSurfaces(&primary);
        // Surfaces made for another display mode cannot be restored, only created anew. This
        // picture is dropped either way.
        if (primary == DDERR_WRONGMODE) {
            Release();
            return Init(m_nPort, m_hWnd, m_nWidth, m_nHeight, m_pDrawCallback) < 0 ? -1 : 0;
        }
        return 0;
    }
    if (desc.dwWidth == 0) DebugPrint("-----width:%d height:%d\n", int(desc.dwWidth), int(desc.dwHeight));
    if (desc.dwWidth == 0 || desc.dwHeight == 0 || desc.lpSurface == nullptr) {
        // Unlock only what was locked: the branch is also reached when Lock failed.
        if (SUCCEEDED(hr)) m_pOffscreen->Unlock(nullptr);
        return 0;
    }

    try {
        uint8_t* memory = static_cast<uint8_t*>(desc.lpSurface);
        const uint32_t pitch = static_cast<uint32_t>(desc.lPitch);
        const uint32_t rows = static_cast<uint32_t>(m_nSurfaceHeight);
        // The plain copy needs equal sizes and a width of at most 1080. A 1280x720 picture in a
        // 1280x720 client area therefore still goes through ScalePlane.
        if (width <= 1080 && cw == width && ch == height) {
            // Thrown only to reach the handler below, which unlocks the surface.
            if (m_colorConvert == nullptr) throw 0;
            m_colorConvert(y, u, v, memory, pitch, stride, m_nSurfaceHeight);
            m_nLastFill.store(DDOFFSCREEN_FILL_COPY);
        } else {
            // Filtering gets cheaper as pictures grow: 1920 wide uses the box filter, 3840
            // bilinear, 4096 none.
            const libyuv::FilterMode filter = width <= 2000   ? libyuv::kFilterBox
                                              : width <= 4000 ? libyuv::kFilterBilinear
                                                              : libyuv::kFilterNone;
            // Rounded up so that an odd picture keeps its last chroma column and row: 353 wide has
            // 177 chroma samples.
            const int32_t chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
            const int32_t chromaPitch = static_cast<int32_t>(pitch / 2);
            libyuv::ScalePlane(y, stride, width, height, memory, static_cast<int>(pitch), cw, ch, filter);
            // YV12 stores V before U. With a pitch of 640 and 480 rows, Y takes 307200 bytes, V
            // starts there and takes 320 x 240 = 76800, and U starts at 384000, which is 307200 *
            // 5 / 4. Swapping the two would swap the colours.
            libyuv::ScalePlane(v, stride / 2, chromaWidth, chromaHeight, memory + pitch * rows, chromaPitch, cw / 2,
                               ch / 2, filter);
            libyuv::ScalePlane(u, stride / 2, chromaWidth, chromaHeight, memory + pitch * rows * 5 / 4, chromaPitch,
                               cw / 2, ch / 2, filter);
            m_nLastFill.store(DDOFFSCREEN_FILL_SCALE);
            m_nLastFilter.store(static_cast<int32_t>(filter));
        }
    } catch (...) {
        OutputDebugStringA("Exception: m_colorConvert unknown exception!\n");
        m_pOffscreen->Unlock(nullptr);
        return 0;
    }
    // The surface must be unlocked before it can be the source of a blit.
    hr = m_pOffscreen->Unlock(nullptr);

    // The part of the surface to show: a source rectangle is clipped to the picture first (one
    // outside it shows the whole picture), then mapped to surface pixels in 64 bits.
    RECT source{0, 0, m_nSurfaceWidth, m_nSurfaceHeight};
    RECT part{};
    if (sourceRect != nullptr && sourceRect->right != 0 && sourceRect->bottom != 0 &&
        ClipSourceRect(*sourceRect, width, height, &part)) {
        // With a picture 1920 wide on a surface 960 wide, a left edge of 480 becomes 240.
        RECT mapped{static_cast<LONG>(int64_t(part.left) * m_nSurfaceWidth / width),
                    static_cast<LONG>(int64_t(part.top) * m_nSurfaceHeight / height),
                    static_cast<LONG>(int64_t(part.right) * m_nSurfaceWidth / width),
                    static_cast<LONG>(int64_t(part.bottom) * m_nSurfaceHeight / height)};
        // A very narrow part can shrink to nothing: columns 100 to 101 of that picture both map to
        // 50. The whole surface is shown then.
        if (mapped.right > mapped.left && mapped.bottom > mapped.top) source = mapped;
    }

    const DrawCallback callback = m_pDrawCallback;
    const bool regionSet = RegionSetFlag();
    const int32_t ww = m_rcWindow.right - m_rcWindow.left, wh = m_rcWindow.bottom - m_rcWindow.top;
    bool plain = false;
    // The order sets the priority: a callback wins over keep-aspect, which wins over the region
    // frame, which wins over text. With keep-aspect on, no frame is drawn.
    if (callback != nullptr) {
        if (m_pRgbSurface == nullptr && FAILED(CreateRgbSurface(ww, wh))) {
            // No surface to paint on: the picture without the callback beats a blank window.
            DebugPrint("CreateSurface Error");
            plain = true;
        } else {
            hr = PresentThroughRgb(&source, [&](HDC dc) { callback(m_nPort, dc, ww, wh, m_nWidth, m_nHeight); });
        }
    } else if (m_bKeepAspect.load() != 0) {
        const RECT& w = m_rcWindow;
        RECT dest = w;
        if (m_nWidth != 0 && m_nHeight != 0) {
            // A portrait picture keeps the window's width and gets its height from the ratio;
            // others keep the height and get the width, centred both ways. For 1920x1080 in an
            // 800x600 window at x = 0, w2 is 1066, so dest runs from -133 to 933 and the clipper
            // cuts what lies outside.
            if (m_nHeight > m_nWidth) {
                const int64_t h2 = int64_t(ww) * m_nHeight / m_nWidth;
                dest.top = static_cast<LONG>((int64_t(w.top) + w.bottom - h2) / 2);
                dest.bottom = static_cast<LONG>((int64_t(w.top) + w.bottom + h2) / 2);
            } else {
                const int64_t w2 = int64_t(wh) * m_nWidth / m_nHeight;
                dest.left = static_cast<LONG>((int64_t(w.left) + w.right - w2) / 2);
                dest.right = static_cast<LONG>((int64_t(w.left) + w.right + w2) / 2);
            }
        }
        hr = m_pPrimary->Blt(&dest, m_pOffscreen, &source, DDBLT_ASYNC, nullptr);
    } else if (regionSet && m_pRgbSurface != nullptr) {
        hr = PresentThroughRgb(&source, [&](HDC dc) { DrawRegionFrame(dc); });
    } else if (m_bDrawText.load() != 0) {
        if (m_pRgbSurface != nullptr) hr = PresentThroughRgb(&source, [](HDC) {});
    } else {
        plain = true;
    }
    if (plain) hr = m_pPrimary->Blt(&m_rcWindow, m_pOffscreen, &source, DDBLT_ASYNC, nullptr);

    // The picture is not drawn again; the restored surfaces serve the next one, and the caller
    // still gets the error.
    if (hr == DDERR_SURFACELOST) RestoreSurfaces(nullptr);
    return hr;
}

// Returns -1 for a null window and 0 otherwise. The result of Init is not passed on: Render finds
// a missing surface or another client size and rebuilds.
int32_t DDOffscreenRender::ChangeWnd(HWND window) {
    if (window == nullptr) return -1;
    CAutoLock guard(&m_lock);
    if (window == m_hWnd) return 0;
    m_hWnd = window;
    Init(m_nPort, window, m_nWidth, m_nHeight, m_pDrawCallback);
    return 0;
}

void DDOffscreenRender::SetAdaptation(uint8_t keepAspect) {
    m_bKeepAspect.store(keepAspect);
}

void DDOffscreenRender::RectangleRegion(const RECT* rect) {
    ApplyRectangleRegion(rect);
}

void DDOffscreenRender::SetDrawTextEnable(uint8_t enable) {
    m_bDrawText.store(enable);
}

bool DDOffscreenRender::IsFourCCSurface(IDirectDrawSurface7* surface) {
    return IsFourCCDDSurface(surface);
}

// Four lines through the corners of the region (window coordinates: the RGB32 surface has the
// window's size), each with its own move-to.
void DDOffscreenRender::DrawRegionFrame(HDC dc) {
    RECT r;
    // The region can be cleared between Render's test and this call; nothing is drawn then.
    if (!RegionFrame(&r)) return;
    HPEN pen = CreatePen(PS_SOLID, 1, kFrameColor);
    if (pen == nullptr) return;
    HGDIOBJ previous = SelectObject(dc, pen);
    // LineTo leaves out its end point, but each line starts where the one before ended, so all
    // four corners are painted.
    MoveToEx(dc, r.left, r.top, nullptr);
    LineTo(dc, r.left, r.bottom);
    MoveToEx(dc, r.left, r.bottom, nullptr);
    LineTo(dc, r.right, r.bottom);
    MoveToEx(dc, r.right, r.bottom, nullptr);
    LineTo(dc, r.right, r.top);
    MoveToEx(dc, r.right, r.top, nullptr);
    LineTo(dc, r.left, r.top);
    // A pen cannot be deleted while it is selected, so the previous one goes back first.
    SelectObject(dc, previous);
    DeleteObject(pen);
}

// Taken under the lock, so sizes, rectangle and surface flags belong to the same moment and not to
// a half-finished Init.
DDOffscreenRender::State DDOffscreenRender::GetState() {
    CAutoLock guard(&m_lock);
    State s{};
    s.width = m_nWidth;
    s.height = m_nHeight;
    s.surfaceWidth = m_nSurfaceWidth;
    s.surfaceHeight = m_nSurfaceHeight;
    s.modeWidth = m_nModeWidth;
    s.modeHeight = m_nModeHeight;
    s.monitorX = m_nMonitorX;
    s.monitorY = m_nMonitorY;
    s.window = m_rcWindow;
    s.hasDevice = m_pDD != nullptr && m_pPrimary != nullptr && m_pOffscreen != nullptr;
    s.hasRgbSurface = m_pRgbSurface != nullptr;
    s.fill = m_nLastFill.load();
    s.filter = m_nLastFilter.load();
    return s;
}
