// DirectDraw 7 software devices, one per monitor of the platform's layout.
//
// Surfaces are blocks of memory. The primary surface has no pixels of its own on screen: a blit
// to it is placed on the desktop through its monitor's origin, clipped to the monitor and to the
// client area of the window bound to its clipper, and written into that window's pixels under the
// window's surface lock (no clipper: nothing lands). Only Lock and GetDC of the primary use a
// monitor-sized block of its own, made when first needed. A shown overlay is drawn into the
// window of the primary's clipper, keyed to a destination colour when asked to, when it is shown
// and at every Flip.
//
// A whole YV12 surface blitted 1:1 onto a whole RGB32 surface is not converted at once: the RGB32
// surface keeps the conversion in hand (sharing the YV12 block, which copies itself before it is
// next written) until something reads it, draws on part of it through its device context, or
// blits it: a 1:1 unclipped blit onto the window converts straight into the window's pixels
// (one pass instead of a conversion and a copy), after which the surface's pixels are those in
// the window, saved back by a one-time watch on the window before the window's pixels change.
//
// Locks: a surface's mutex serialises the calls on it; a blit between two surfaces holds both
// (std::scoped_lock); then a clipper's mutex; then a window's surface lock; then the mutex of a
// surface's kept content. Nothing takes them in another order, and none is held while a client
// draws through a surface's device context (whose first primitive takes only the last).
#include "ddraw_internal.h"
#include "gdi_internal.h"
#include "internal.h"
#include "orvane_platform.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvane_platform::ddraw {
namespace {

// Fallback for row alignment in bytes, used at start, after a reset and when
// OrvPlatform_DDrawSetPitchAlignment gets a value outside 1 to 4096.
constexpr int kDefaultPitchAlignment = 64;
// Bounds the sides of surfaces that are created with a size, and the sides of the destination
// rectangles of a blit to the primary and of a shown overlay.
constexpr int kMaxSide = 16384;
// Limits the temporary image of a stretched and clipped blit to 67,108,864 pixels, which is 256
// MiB at four bytes each. A 16384 x 4096 destination just fits; one more row is refused with
// DDERR_OUTOFMEMORY.
constexpr int64_t kMaxScratchPixels = int64_t(8192) * 8192;

// These bits are what GetCaps reports. Of them only DDCAPS_OVERLAY changes behaviour here: without
// it CreateSurface refuses overlays and GetCaps reports no visible overlay. The effect and colour
// key bits below are reported and not consulted by any blit.
constexpr DWORD kDefaultCaps = DDCAPS_BLT | DDCAPS_BLTFOURCC | DDCAPS_BLTSTRETCH | DDCAPS_OVERLAY |
                               DDCAPS_OVERLAYFOURCC | DDCAPS_OVERLAYSTRETCH | DDCAPS_COLORKEY;
constexpr DWORD kDefaultFxCaps = DDFXCAPS_BLTSHRINKX | DDFXCAPS_BLTSHRINKXN | DDFXCAPS_BLTSHRINKY |
                                 DDFXCAPS_BLTSHRINKYN | DDFXCAPS_BLTSTRETCHX | DDFXCAPS_BLTSTRETCHXN |
                                 DDFXCAPS_BLTSTRETCHY | DDFXCAPS_BLTSTRETCHYN;
constexpr DWORD kDefaultColorKeyCaps = DDCKEYCAPS_DESTBLT | DDCKEYCAPS_DESTOVERLAY;

class Surface;

// One queued result for the methods that ask Injected by name. With call "Blt" and skip 2, the
// first two Blt calls go on as usual, the third returns the result and removes the entry, and the
// fourth goes on again.
struct Failure {
    std::string call;
    HRESULT result;
    int skip;
};

// Settings and bookkeeping shared by the devices of the whole process. The mutex guards the plain
// fields; the three counters are atomic because clippers, DirectDraw objects and
// OrvPlatform_DDrawGetCounts touch them without it.
struct State {
    std::mutex mutex;
    DWORD caps = kDefaultCaps;
    DWORD fxCaps = kDefaultFxCaps;
    DWORD colorKeyCaps = kDefaultColorKeyCaps;
    std::vector<DWORD> overlayFourCCs{kFourCCUyvy, kFourCCYuy2, kFourCCYv12};
    int pitchAlignment = kDefaultPitchAlignment;
    std::vector<Failure> failures;
    OrvDDrawEnumerateHook enumerateHook = nullptr;
    void* enumerateUser = nullptr;
    OrvDDrawCallHook callHook = nullptr;
    void* callUser = nullptr;
    // These pointers hold no reference. A surface adds itself in its constructor and removes
    // itself at the start of its destructor, both under the mutex, so a walk under the mutex meets
    // no surface whose members are already gone.
    std::vector<Surface*> surfaces; // every live surface, for losing them
    std::atomic<int> objects{0};
    std::atomic<int> surfaceCount{0};
    std::atomic<int> clippers{0};
};

State& state() {
    static State* s = new State(); // never destroyed: objects may be released at exit
    return *s;
}

// The injected result of the call, or DD_OK. The test's call hook runs first, outside the lock.
HRESULT Injected(const char* call) {
    State& s = state();
    OrvDDrawCallHook hook;
    void* user;
    {
        // Hook and argument are copied in one go so that they belong together. The hook runs after
        // the unlock because it may call the test functions that take this same mutex, such as
        // OrvPlatform_DDrawLoseSurfaces; the mutex is not recursive.
        std::lock_guard<std::mutex> guard(s.mutex);
        hook = s.callHook;
        user = s.callUser;
    }
    if (hook != nullptr) hook(call, user);
    std::lock_guard<std::mutex> guard(s.mutex);
    for (auto it = s.failures.begin(); it != s.failures.end(); ++it) {
        if (it->call != call) continue;
        // One call looks at the first entry of its name and no further. With an entry for Lock
        // that skips 1 and a second that skips 0, the first Lock passes, the second gets the first
        // result and the third gets the second result.
        if (it->skip > 0) {
            --it->skip;
            return DD_OK;
        }
        // Copied out first, because erase invalidates the iterator. A queued DD_OK is used up here
        // without effect, since the callers return early only on a nonzero result.
        const HRESULT result = it->result;
        s.failures.erase(it);
        return result;
    }
    return DD_OK;
}

// ---- monitors and devices ----

struct MonitorEntry {
    HMONITOR monitor;
    RECT rect;
};

// EnumDisplayMonitors calls this once per monitor. An exception must not travel through that C
// interface, so running out of memory ends the enumeration instead, and the list keeps the
// monitors gathered up to then.
BOOL CollectMonitor(HMONITOR monitor, HDC, LPRECT rect, LPARAM data) {
    try {
        reinterpret_cast<std::vector<MonitorEntry>*>(data)->push_back(MonitorEntry{monitor, *rect});
    } catch (...) {
        return FALSE;
    }
    return TRUE;
}

// A new snapshot of the layout at each call. The position in this list is the device index used by
// DeviceGuid, DeviceIndex and MonitorRect, so the order of the enumeration matters.
std::vector<MonitorEntry> Monitors() {
    std::vector<MonitorEntry> monitors;
    EnumDisplayMonitors(nullptr, nullptr, &CollectMonitor, reinterpret_cast<LPARAM>(&monitors));
    return monitors;
}

// The first 14 bytes are the same for each device and the last two hold the index, high byte
// first: index 258 ends in the bytes 1 and 2, and DeviceIndex gets 1 * 256 + 2 back.
GUID DeviceGuid(int index) {
    return GUID{0x4F52564Du, 0xDD07, 0x0001, {0x8A, 0x11, 0x4F, 0x52, 0x56, 0x44, BYTE(index >> 8), BYTE(index)}};
}

// The monitor index a guid names: 0 for a null or all-zero guid, -1 for a guid not ours.
int DeviceIndex(const GUID* guid) {
    static const GUID zero{};
    if (guid == nullptr || std::memcmp(guid, &zero, sizeof(GUID)) == 0) return 0;
    const GUID first = DeviceGuid(0);
    // Fourteen bytes cover Data1 to Data3 and the first six bytes of Data4, which is all but the
    // index. Whether the index still names a monitor is left to the caller to check.
    if (std::memcmp(guid, &first, 14) != 0) return -1;
    return (int(guid->Data4[6]) << 8) | guid->Data4[7];
}

// Shared, unchanging, between a DirectDraw object and its surfaces through a shared_ptr, so a
// surface can still find its monitor after the DirectDraw object has been released.
struct Device {
    int index = 0;
    HMONITOR monitor = nullptr;
    RECT createdRect{};
};

// The device's monitor as the layout has it now (its creation rectangle when it is gone).
RECT MonitorRect(const Device& device) {
    std::vector<MonitorEntry> monitors = Monitors();
    if (size_t(device.index) < monitors.size()) return monitors[size_t(device.index)].rect;
    return device.createdRect;
}

// Inverted rectangles count as empty too. The results of Intersect rely on this.
bool Empty(const RECT& r) {
    return r.right <= r.left || r.bottom <= r.top;
}

// Rectangles that do not meet give an inverted result, not a zero one: {0,0,10,10} and
// {20,0,30,10} give {20,0,10,10}. Test the result with Empty before using its width or height.
RECT Intersect(const RECT& a, const RECT& b) {
    return RECT{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                std::min(a.bottom, b.bottom)};
}

// Also false for an empty rectangle, so a caller that passes this test has at least one pixel to
// work on.
bool Inside(const RECT& r, int width, int height) {
    return r.left >= 0 && r.top >= 0 && r.right <= width && r.bottom <= height && !Empty(r);
}

bool SameRect(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Writes the same flags, masks and codes that FormatOf accepts, so the format reported for a
// surface is turned back into the same Format. The two functions have to change together.
void FillPixelFormat(Format format, DDPIXELFORMAT* pf) {
    std::memset(pf, 0, sizeof(*pf));
    pf->dwSize = sizeof(DDPIXELFORMAT);
    switch (format) {
    case Format::Rgb32:
        pf->dwFlags = DDPF_RGB;
        pf->dwRGBBitCount = 32;
        pf->dwRBitMask = 0x00FF0000u;
        pf->dwGBitMask = 0x0000FF00u;
        pf->dwBBitMask = 0x000000FFu;
        break;
    case Format::Yv12:
        pf->dwFlags = DDPF_FOURCC;
        pf->dwFourCC = kFourCCYv12;
        // Four pixels share two chroma bytes in YV12, so they take 4 + 2 bytes, or 48 bits, which
        // is 12 per pixel. The packed formats below store two pixels in four bytes, hence 16.
        pf->dwYUVBitCount = 12;
        break;
    case Format::Uyvy:
    case Format::Yuy2:
        pf->dwFlags = DDPF_FOURCC;
        pf->dwFourCC = format == Format::Uyvy ? kFourCCUyvy : kFourCCYuy2;
        pf->dwYUVBitCount = 16;
        break;
    }
}

// The window surface of a clipper's window, locked for one blit.
class WindowPixels {
public:
    // A null window, a window that is gone or one without a surface leaves m_pixels null. Callers
    // must test valid() before using rect() or at(), and must not keep a pointer from at() beyond
    // this object's life.
    explicit WindowPixels(HWND window) : m_window(window) {
        if (window == nullptr || !GetWindowRect(window, &m_rect)) return;
        int width = 0, height = 0, stride = 0;
        m_pixels = OrvPlatform_LockSurface(window, &width, &height, &stride);
        if (m_pixels == nullptr) return;
        m_stride = stride;
        // The surface's own size decides what can be written.
        m_rect.right = m_rect.left + width;
        m_rect.bottom = m_rect.top + height;
    }
    ~WindowPixels() {
        // Unlocks only what the constructor locked, on whichever path the blit returns.
        if (m_pixels != nullptr) OrvPlatform_UnlockSurface(m_window);
    }
    WindowPixels(const WindowPixels&) = delete;
    WindowPixels& operator=(const WindowPixels&) = delete;

    bool valid() const { return m_pixels != nullptr; }
    const RECT& rect() const { return m_rect; } // desktop coordinates
    // There is no bounds check: the point must lie inside rect(), which the blits ensure by
    // clipping first. With rect() starting at (100, 50) and a stride of 640, the point (103, 52)
    // is pixel 2 * 640 + 3 = 1283.
    uint32_t* at(LONG desktopX, LONG desktopY) const {
        return m_pixels + ptrdiff_t(desktopY - m_rect.top) * m_stride + (desktopX - m_rect.left);
    }
    ptrdiff_t stride() const { return m_stride; }

private:
    HWND m_window;
    RECT m_rect{};
    uint32_t* m_pixels = nullptr;
    ptrdiff_t m_stride = 0;
};

// Reference counting for the three COM-style classes. An object starts with one reference, which
// belongs to whoever created it, and deletes itself when the last one goes, so it must be made
// with new.
template <class Base>
class RefCounted : public Base {
public:
    DWORD AddRef() override { return ++m_refs; }
    DWORD Release() override {
        // The new count is kept in a local because the member is gone after delete. The atomic
        // decrement lets exactly one thread see zero.
        const DWORD left = --m_refs;
        if (left == 0) delete this;
        return left;
    }

private:
    std::atomic<DWORD> m_refs{1};
};

// ---- clipper ----

class Clipper final : public RefCounted<IDirectDrawClipper> {
public:
    Clipper() { ++state().clippers; }
    ~Clipper() override { --state().clippers; }

    HRESULT SetHWnd(DWORD, HWND window) override {
        if (HRESULT hr = Injected("SetHWnd")) return hr;
        // Null is accepted and unbinds the window, after which blits to a primary with this
        // clipper succeed but draw nothing.
        if (window != nullptr && !IsWindow(window)) return DDERR_INVALIDPARAMS;
        std::lock_guard<std::mutex> guard(m_mutex);
        // Only the handle is kept. If the window is destroyed later, GetWindowRect fails in
        // WindowPixels at the next blit and nothing is drawn.
        m_window = window;
        return DD_OK;
    }
    HRESULT GetHWnd(HWND* window) override {
        if (window == nullptr) return DDERR_INVALIDPARAMS;
        std::lock_guard<std::mutex> guard(m_mutex);
        *window = m_window;
        return DD_OK;
    }
    HWND Window() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_window;
    }

private:
    std::mutex m_mutex;
    HWND m_window = nullptr;
};

// ---- surfaces ----

// What an RGB32 surface holds when its pixels are not written yet: the 1:1 conversion of a
// whole YV12 blit onto it (the source block shared until then), or, once that conversion went
// straight into a window, the part of the window's pixels it wrote (saved back by the window's
// watch before they change). Guarded by its mutex, taken after a surface's mutex and after a
// window's surface lock; never held while a window's surface is locked or a GDI lock is taken.
class PendingPixels final : public PixelWatch {
public:
    enum class Kind { None, Yv12, Window };

    std::mutex mutex;
    Kind kind = Kind::None;
    // Kind::Yv12: the source's pixels and the part that is converted.
    std::shared_ptr<const std::vector<uint8_t>> block;
    PixelBlock source;
    RECT from{};
    // Kind::Window: the window and where in its pixels the surface's content lies.
    HWND window = nullptr;
    int left = 0, top = 0;
    // The surface's own pixels (an unshared block that lives as long as the surface); null once
    // the surface is gone.
    uint32_t* pixels = nullptr;
    int width = 0, height = 0;
    ptrdiff_t stride = 0; // in pixels

    // Writes a Kind::Yv12 content into the surface's pixels (held by the caller).
    void WriteConversion() {
        ConvertToArgb(source, from, pixels, stride, width, height);
        block.reset();
        kind = Kind::None;
    }

    void Save(const uint32_t* from, int w, int h, int windowStride) override {
        std::lock_guard<std::mutex> guard(mutex);
        if (kind != Kind::Window || pixels == nullptr) return;
        kind = Kind::None;
        window = nullptr;
        if (left < 0 || top < 0 || left + width > w || top + height > h) return;
        for (int y = 0; y < height; ++y)
            std::memcpy(pixels + ptrdiff_t(y) * stride, from + ptrdiff_t(top + y) * windowStride + left,
                        size_t(width) * 4);
    }
};

class Surface final : public RefCounted<IDirectDrawSurface7> {
public:
    // The kind decides what a surface may do. Primary has no block of memory until Lock or GetDC
    // asks for one; the other kinds get theirs in Make. Only OverlayFront has a back buffer and
    // can be flipped or shown.
    enum class Kind { Primary, Offscreen, OverlayFront, OverlayBack };

    Surface(std::shared_ptr<const Device> device, Kind kind, Format format, int width, int height, int pitch)
        : m_device(std::move(device)), m_kind(kind), m_format(format), m_width(width), m_height(height),
          m_pitch(pitch) {
        State& s = state();
        std::lock_guard<std::mutex> guard(s.mutex);
        s.surfaces.push_back(this); // reserved by the creator, cannot throw
        ++s.surfaceCount;
    }
    ~Surface() override {
        {
            State& s = state();
            std::lock_guard<std::mutex> guard(s.mutex);
            s.surfaces.erase(std::remove(s.surfaces.begin(), s.surfaces.end(), this), s.surfaces.end());
            --s.surfaceCount;
        }
        if (m_dc != nullptr) gdi::DeleteExternalDc(m_dc);
        if (m_clipper != nullptr) m_clipper->Release();
        if (m_back != nullptr) m_back->Release();
        HWND watched = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_pending->mutex);
            if (m_pending->kind == PendingPixels::Kind::Window) watched = m_pending->window;
            m_pending->kind = PendingPixels::Kind::None;
            m_pending->block.reset();
            m_pending->pixels = nullptr;
        }
        if (watched != nullptr) cancelPixelWatch(watched, m_pending.get());
        if (m_overlayDest != nullptr) m_overlayDest->Release();
    }

    // Allocates the pixel block (zeroed); false when out of memory.
    bool Allocate() {
        try {
            m_memory = std::make_shared<Memory>(BlockBytes(m_format, m_width, m_height, m_pitch), 0);
            return true;
        } catch (...) {
            return false;
        }
    }
    void SetBack(Surface* back) { m_back = back; }
    void SetMode(int width, int height) {
        m_modeWidth = width;
        m_modeHeight = height;
    }
    void Lose() { m_lost.store(true); }
    const Device& device() const { return *m_device; }

    HRESULT Blt(RECT* destRect, IDirectDrawSurface7* source, RECT* sourceRect, DWORD, DDBLTFX* fx) override {
        if (HRESULT hr = Injected("Blt")) return hr;
        if (source == nullptr || fx != nullptr) return DDERR_UNSUPPORTED; // no fills, no effects
        Surface* src = static_cast<Surface*>(source);
        if (src == this) return DDERR_UNSUPPORTED;
        std::scoped_lock guard(m_mutex, src->m_mutex);
        if (m_lost.load() || src->m_lost.load()) return DDERR_SURFACELOST;
        if (m_locked || m_dc != nullptr || src->m_locked || src->m_dc != nullptr) return DDERR_SURFACEBUSY;
        if (src->m_kind == Kind::Primary || (src->m_format != Format::Rgb32 && src->m_format != Format::Yv12))
            return DDERR_UNSUPPORTED;
        const RECT from = sourceRect != nullptr ? *sourceRect : RECT{0, 0, src->m_width, src->m_height};
        if (!Inside(from, src->m_width, src->m_height)) return DDERR_INVALIDRECT;
        if (m_kind == Kind::Primary) {
            const RECT to = destRect != nullptr ? *destRect : RECT{0, 0, m_modeWidth, m_modeHeight};
            if (Empty(to) || int64_t(to.right) - to.left > kMaxSide || int64_t(to.bottom) - to.top > kMaxSide ||
                std::abs(to.left) > 4 * kMaxSide || std::abs(to.top) > 4 * kMaxSide)
                return DDERR_INVALIDRECT;
            return BltToWindow(to, *src, from);
        }
        if (m_format != Format::Rgb32) return DDERR_UNSUPPORTED;
        const RECT to = destRect != nullptr ? *destRect : RECT{0, 0, m_width, m_height};
        if (!Inside(to, m_width, m_height)) return DDERR_INVALIDRECT;
        src->WritePending(); // the source's own unwritten content is read here
        const bool whole = to.left == 0 && to.top == 0 && to.right == m_width && to.bottom == m_height;
        if (whole && m_kind == Kind::Offscreen && src->m_format == Format::Yv12 &&
            from.right - from.left == m_width && from.bottom - from.top == m_height) {
            // A YV12 picture at 1:1 onto the whole surface: the conversion is kept in hand for a
            // blit of this surface onto a window, which converts straight into the window's
            // pixels; whatever reads or draws on this surface first writes it (WritePending).
            // The source block is shared until then; the source copies it before it is written.
            SetPending(PendingPixels::Kind::Yv12, [&](PendingPixels& p) {
                p.block = src->m_memory;
                p.source = src->Block();
                p.from = from;
            });
            return DD_OK;
        }
        if (whole)
            SetPending(PendingPixels::Kind::None, [](PendingPixels&) {});
        else
            WritePending();
        if (!Unshare()) return DDERR_OUTOFMEMORY;
        uint32_t* out = reinterpret_cast<uint32_t*>(Data() + size_t(to.top) * m_pitch) + to.left;
        if (!ConvertToArgb(src->Block(), from, out, m_pitch / 4, to.right - to.left, to.bottom - to.top))
            return DDERR_OUTOFMEMORY;
        return DD_OK;
    }

    HRESULT Flip(IDirectDrawSurface7*, DWORD) override {
        if (HRESULT hr = Injected("Flip")) return hr;
        // Can be tested without the lock: the kind is constant and the back buffer is attached
        // before the client gets the surface.
        if (m_kind != Kind::OverlayFront || m_back == nullptr) return DDERR_NOTFLIPPABLE;
        std::scoped_lock guard(m_mutex, m_back->m_mutex);
        if (m_lost.load() || m_back->m_lost.load()) return DDERR_SURFACELOST;
        // The swap below moves the blocks to the other surface, so a pointer handed out by Lock
        // would then point into the wrong one.
        if (m_locked || m_back->m_locked) return DDERR_SURFACEBUSY;
        // Exchanges the two blocks without copying pixels. Both surfaces were made with the same
        // format and size, and the back buffer holds the previous front image afterwards.
        m_memory.swap(m_back->m_memory);
        if (m_shown) return DrawOverlay();
        return DD_OK;
    }

    HRESULT GetAttachedSurface(DDSCAPS2* caps, IDirectDrawSurface7** surface) override {
        if (caps == nullptr || surface == nullptr) return DDERR_INVALIDPARAMS;
        *surface = nullptr;
        // A back buffer has no attached surface itself, so asking one for the next in the chain
        // ends here with DDERR_NOTFOUND.
        if ((caps->dwCaps & DDSCAPS_BACKBUFFER) == 0 || m_back == nullptr) return DDERR_NOTFOUND;
        // The caller gets a reference of its own and must release it.
        m_back->AddRef();
        *surface = m_back;
        return DD_OK;
    }

    HRESULT GetDC(HDC* dc) override {
        if (dc == nullptr) return DDERR_INVALIDPARAMS;
        *dc = nullptr;
        if (HRESULT hr = Injected("GetDC")) return hr;
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_lost.load()) return DDERR_SURFACELOST;
        if (m_format != Format::Rgb32) return DDERR_UNSUPPORTED;
        if (m_dc != nullptr) return DDERR_DCALREADYCREATED;
        if (m_locked) return DDERR_SURFACEBUSY;
        if (!EnsureMemory() || !Unshare()) return DDERR_OUTOFMEMORY;
        // A kept conversion is written when the first primitive reads or draws on part of the
        // surface: a client that draws nothing leaves it for the blit onto the window.
        bool converting;
        {
            std::lock_guard<std::mutex> guard(m_pending->mutex);
            converting = m_pending->kind == PendingPixels::Kind::Yv12;
        }
        if (!converting) WritePending();
        m_dc = gdi::CreateExternalDc(reinterpret_cast<uint32_t*>(Data()), m_width, m_height, m_pitch / 4,
                                     converting ? &Surface::PrepareDc : nullptr, m_pending.get());
        if (m_dc == nullptr) return DDERR_OUTOFMEMORY;
        *dc = m_dc;
        return DD_OK;
    }

    HRESULT ReleaseDC(HDC dc) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Only the context this surface gave out is accepted. There is no test for a lost surface,
        // so a client can hand its context back after a loss as well.
        if (dc == nullptr || dc != m_dc) return DDERR_INVALIDPARAMS;
        gdi::DeleteExternalDc(m_dc);
        m_dc = nullptr;
        return DD_OK;
    }

    HRESULT GetSurfaceDesc(DDSURFACEDESC2* desc) override {
        if (desc == nullptr || desc->dwSize != sizeof(DDSURFACEDESC2)) return DDERR_INVALIDPARAMS;
        std::lock_guard<std::mutex> guard(m_mutex);
        Describe(desc);
        return DD_OK;
    }

    HRESULT IsLost() override { return m_lost.load() ? DDERR_SURFACELOST : DD_OK; }

    HRESULT Lock(RECT* rect, DDSURFACEDESC2* desc, DWORD, HANDLE) override {
        if (desc == nullptr || desc->dwSize != sizeof(DDSURFACEDESC2)) return DDERR_INVALIDPARAMS;
        if (rect != nullptr) return DDERR_UNSUPPORTED; // whole surfaces only
        if (HRESULT hr = Injected("Lock")) return hr;
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_lost.load()) return DDERR_SURFACELOST;
        if (m_locked || m_dc != nullptr) return DDERR_SURFACEBUSY;
        if (!EnsureMemory()) return DDERR_OUTOFMEMORY;
        WritePending();
        // The caller may write: a block another surface's kept conversion still reads is copied.
        if (!Unshare()) return DDERR_OUTOFMEMORY;
        Describe(desc);
        desc->dwFlags |= DDSD_LPSURFACE;
        desc->lpSurface = Data();
        m_locked = true;
        return DD_OK;
    }

    HRESULT Restore() override {
        if (HRESULT hr = Injected("Restore")) return hr;
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_kind == Kind::Primary) {
            // A primary has the size of the mode it was made in. If the monitor's size has changed
            // since, it stays lost and the client has to create a new one; the other kinds can be
            // restored after any change.
            const RECT now = MonitorRect(*m_device);
            if (now.right - now.left != m_modeWidth || now.bottom - now.top != m_modeHeight) return DDERR_WRONGMODE;
        }
        // Only the flag is cleared. The block was not freed by the loss, so its old pixels are
        // still there.
        m_lost.store(false);
        return DD_OK;
    }

    HRESULT SetClipper(IDirectDrawClipper* clipper) override {
        if (HRESULT hr = Injected("SetClipper")) return hr;
        std::lock_guard<std::mutex> guard(m_mutex);
        // The new clipper is referenced before the old one is released, so setting the same
        // clipper again cannot destroy it in between.
        if (clipper != nullptr) clipper->AddRef();
        if (m_clipper != nullptr) m_clipper->Release();
        m_clipper = static_cast<Clipper*>(clipper);
        return DD_OK;
    }

    HRESULT Unlock(RECT*) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Works on a lost surface too, so a client that loses it between Lock and Unlock can still
        // end its hold.
        if (!m_locked) return DDERR_NOTLOCKED;
        m_locked = false;
        return DD_OK;
    }

    HRESULT UpdateOverlay(RECT* sourceRect, IDirectDrawSurface7* dest, RECT* destRect, DWORD flags,
                          DDOVERLAYFX* fx) override {
        if (HRESULT hr = Injected("UpdateOverlay")) return hr;
        if (m_kind != Kind::OverlayFront) return DDERR_NOTAOVERLAYSURFACE;
        Surface* primary = static_cast<Surface*>(dest);
        if (primary == nullptr || primary->m_kind != Kind::Primary) return DDERR_INVALIDPARAMS;
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_lost.load() || primary->m_lost.load()) return DDERR_SURFACELOST;
        // Hiding wins when both flags are given. It only stops later flips from drawing: the
        // pixels already in the window stay, and so does the reference to the primary.
        if (flags & DDOVER_HIDE) {
            m_shown = false;
            return DD_OK;
        }
        if ((flags & DDOVER_SHOW) == 0) return DD_OK;
        const RECT from = sourceRect != nullptr ? *sourceRect : RECT{0, 0, m_width, m_height};
        if (!Inside(from, m_width, m_height)) return DDERR_INVALIDRECT;
        if (destRect == nullptr || Empty(*destRect) || int64_t(destRect->right) - destRect->left > kMaxSide ||
            int64_t(destRect->bottom) - destRect->top > kMaxSide)
            return DDERR_INVALIDRECT;
        const bool keyed = (flags & DDOVER_KEYDESTOVERRIDE) != 0;
        // fx is read only for a keyed overlay, so without DDOVER_KEYDESTOVERRIDE it may be null.
        if (keyed && (fx == nullptr || fx->dwSize != sizeof(DDOVERLAYFX))) return DDERR_INVALIDPARAMS;
        // Referenced before the old one is released, in case both are the same primary. The
        // overlay holds this reference until it gets another primary or is destroyed, so a flip
        // cannot meet a deleted one.
        primary->AddRef();
        if (m_overlayDest != nullptr) m_overlayDest->Release();
        m_overlayDest = primary;
        // Rectangles and key are copied, because later flips draw with them long after the
        // caller's own structures are gone. The destination stays relative to the monitor.
        m_overlaySource = from;
        m_overlayDestRect = *destRect;
        m_bKeyed = keyed;
        m_key = keyed ? fx->dckDestColorkey.dwColorSpaceLowValue : 0;
        m_shown = true;
        return DrawOverlay();
    }

private:
    using Memory = std::vector<uint8_t>;

    uint8_t* Data() const { return m_memory != nullptr ? m_memory->data() : nullptr; }
    PixelBlock Block() const { return PixelBlock{m_format, Data(), m_width, m_height, m_pitch}; }

    // The primary's own block is made when first locked or drawn on.
    bool EnsureMemory() {
        if (m_memory != nullptr) return true;
        return Allocate();
    }

    // Before the block is written: when another surface's kept conversion still reads it, this
    // surface takes a copy (into the block the last copy left behind, once that one is free).
    bool Unshare() {
        if (m_memory == nullptr || m_memory.use_count() == 1) return true;
        try {
            if (m_spare != nullptr && m_spare.use_count() == 1 && m_spare->size() == m_memory->size()) {
                std::memcpy(m_spare->data(), m_memory->data(), m_memory->size());
                m_spare.swap(m_memory);
            } else {
                std::shared_ptr<Memory> copy = std::make_shared<Memory>(*m_memory);
                m_spare = std::move(m_memory);
                m_memory = std::move(copy);
            }
        } catch (...) {
            return false;
        }
        return true;
    }

    // Replaces what the surface holds unwritten (`fill` sets the new content's fields).
    template <typename Fill> void SetPending(PendingPixels::Kind kind, Fill fill) {
        HWND watched = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_pending->mutex);
            PendingPixels& p = *m_pending;
            if (p.kind == PendingPixels::Kind::Window) watched = p.window;
            p.block.reset();
            p.window = nullptr;
            p.pixels = reinterpret_cast<uint32_t*>(Data());
            p.width = m_width;
            p.height = m_height;
            p.stride = m_pitch / 4;
            p.kind = kind;
            fill(p);
        }
        if (watched != nullptr) cancelPixelWatch(watched, m_pending.get());
    }

    // Writes what the surface holds unwritten into its pixels. A kept conversion is 1:1 and
    // cannot fail; pixels left in a window are saved by the window's watch, which any lock of
    // the window's surface runs.
    void WritePending() {
        HWND window = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_pending->mutex);
            if (m_pending->kind == PendingPixels::Kind::Yv12) m_pending->WriteConversion();
            if (m_pending->kind == PendingPixels::Kind::Window) window = m_pending->window;
        }
        if (window == nullptr) return;
        int w = 0, h = 0, stride = 0;
        if (OrvPlatform_LockSurface(window, &w, &h, &stride) != nullptr) OrvPlatform_UnlockSurface(window);
        // A window that could not be locked (gone) ran its watches when it went.
        std::lock_guard<std::mutex> guard(m_pending->mutex);
        if (m_pending->kind == PendingPixels::Kind::Window && m_pending->window == window) {
            m_pending->kind = PendingPixels::Kind::None;
            m_pending->window = nullptr;
        }
    }
    // The first primitive on the surface's device context.
    static void PrepareDc(void* context, bool keep) {
        PendingPixels* p = static_cast<PendingPixels*>(context);
        std::lock_guard<std::mutex> guard(p->mutex);
        if (p->kind != PendingPixels::Kind::Yv12) return;
        if (keep) {
            p->WriteConversion();
        } else {
            p->block.reset();
            p->kind = PendingPixels::Kind::None;
        }
    }

    // Clears the client's whole structure, so callers check dwSize first, and Lock adds the
    // pointer and its flag after this call. The caller holds the mutex.
    void Describe(DDSURFACEDESC2* desc) const {
        std::memset(desc, 0, sizeof(*desc));
        desc->dwSize = sizeof(DDSURFACEDESC2);
        desc->dwFlags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH | DDSD_PITCH | DDSD_PIXELFORMAT;
        desc->dwWidth = DWORD(m_width);
        desc->dwHeight = DWORD(m_height);
        desc->lPitch = m_pitch;
        FillPixelFormat(m_format, &desc->ddpfPixelFormat);
        switch (m_kind) {
        case Kind::Primary: desc->ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE | DDSCAPS_VISIBLE; break;
        case Kind::Offscreen: desc->ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN | DDSCAPS_VIDEOMEMORY; break;
        case Kind::OverlayFront:
            desc->ddsCaps.dwCaps =
                DDSCAPS_OVERLAY | DDSCAPS_FLIP | DDSCAPS_COMPLEX | DDSCAPS_FRONTBUFFER | DDSCAPS_VIDEOMEMORY;
            desc->dwFlags |= DDSD_BACKBUFFERCOUNT;
            desc->dwBackBufferCount = 1;
            break;
        case Kind::OverlayBack:
            desc->ddsCaps.dwCaps = DDSCAPS_OVERLAY | DDSCAPS_FLIP | DDSCAPS_BACKBUFFER | DDSCAPS_VIDEOMEMORY;
            break;
        }
    }

    // The caller must hold this surface's mutex, since SetClipper may release the clipper. The
    // clipper's own mutex is taken inside, which gives the order surface, then clipper.
    HWND ClipperWindow() {
        return m_clipper != nullptr ? m_clipper->Window() : nullptr;
    }

    // A blit onto this primary surface (held by the caller): `to` in monitor coordinates.
    HRESULT BltToWindow(const RECT& to, Surface& source, const RECT& from) {
        // Content the source left in a window is saved back before any window is locked here.
        bool converting;
        {
            std::lock_guard<std::mutex> guard(source.m_pending->mutex);
            converting = source.m_pending->kind == PendingPixels::Kind::Yv12;
        }
        if (!converting) source.WritePending();
        const HWND target = ClipperWindow();
        WindowPixels window(target);
        if (!window.valid()) return DD_OK; // no window to draw in: nothing lands
        const RECT monitor = MonitorRect(*m_device);
        const RECT dest{to.left + monitor.left, to.top + monitor.top, to.right + monitor.left,
                        to.bottom + monitor.top};
        const RECT clip = Intersect(Intersect(dest, monitor), window.rect());
        if (Empty(clip)) return DD_OK;
        const int dw = dest.right - dest.left, dh = dest.bottom - dest.top;
        const int sw = from.right - from.left, sh = from.bottom - from.top;
        if (converting && SameRect(clip, dest) && sw == source.m_width && sh == source.m_height && dw == sw &&
            dh == sh) {
            // The whole source at 1:1 and unclipped: its kept conversion goes straight into the
            // window, the very pixels it would have written into the source, which from now on
            // holds them there (the window's watch saves them back before they change).
            std::shared_ptr<PendingPixels> pending = source.m_pending;
            std::lock_guard<std::mutex> guard(pending->mutex);
            if (pending->kind == PendingPixels::Kind::Yv12) {
                ConvertToArgb(pending->source, pending->from, window.at(dest.left, dest.top), window.stride(), dw,
                              dh);
                if (watchWindowPixels(target, pending)) {
                    pending->kind = PendingPixels::Kind::Window;
                    pending->block.reset();
                    pending->window = target;
                    pending->left = dest.left - window.rect().left;
                    pending->top = dest.top - window.rect().top;
                } else {
                    pending->WriteConversion();
                }
                return DD_OK;
            }
        }
        source.WritePending();
        const PixelBlock src = source.Block();
        if (SameRect(clip, dest)) {
            if (!ConvertToArgb(src, from, window.at(dest.left, dest.top), window.stride(), dw, dh))
                return DDERR_OUTOFMEMORY;
            return DD_OK;
        }
        if (sw == dw && sh == dh) {
            // 1:1: the clipped part of the source lands directly.
            const RECT part{from.left + (clip.left - dest.left), from.top + (clip.top - dest.top),
                            from.left + (clip.right - dest.left), from.top + (clip.bottom - dest.top)};
            if (!ConvertToArgb(src, part, window.at(clip.left, clip.top), window.stride(), clip.right - clip.left,
                               clip.bottom - clip.top))
                return DDERR_OUTOFMEMORY;
            return DD_OK;
        }
        // Stretched and clipped: the whole stretch is made, and its visible part copied.
        if (int64_t(dw) * dh > kMaxScratchPixels) return DDERR_OUTOFMEMORY;
        std::vector<uint32_t> scratch;
        try {
            scratch.resize(size_t(dw) * dh);
        } catch (...) {
            return DDERR_OUTOFMEMORY;
        }
        if (!ConvertToArgb(src, from, scratch.data(), dw, dw, dh)) return DDERR_OUTOFMEMORY;
        for (LONG y = clip.top; y < clip.bottom; ++y)
            std::memcpy(window.at(clip.left, y), &scratch[size_t(y - dest.top) * dw + (clip.left - dest.left)],
                        size_t(clip.right - clip.left) * 4);
        return DD_OK;
    }

    // Draws this shown overlay (held by the caller) into the window of its primary's clipper.
    HRESULT DrawOverlay() {
        Surface* primary = m_overlayDest;
        if (primary == nullptr) return DD_OK;
        HWND target = nullptr;
        {
            // The primary is locked only to read its state and its window, and is let go before
            // the window surface is locked. The overlay's own mutex is already held by the caller,
            // so the order here is overlay, then primary.
            std::lock_guard<std::mutex> guard(primary->m_mutex);
            if (primary->m_lost.load()) return DDERR_SURFACELOST;
            target = primary->ClipperWindow();
        }
        WindowPixels window(target);
        if (!window.valid()) return DD_OK;
        const RECT monitor = MonitorRect(*m_device);
        const RECT& to = m_overlayDestRect;
        const RECT dest{to.left + monitor.left, to.top + monitor.top, to.right + monitor.left,
                        to.bottom + monitor.top};
        const RECT clip = Intersect(Intersect(dest, monitor), window.rect());
        if (Empty(clip)) return DD_OK;
        const int dw = dest.right - dest.left, dh = dest.bottom - dest.top;
        std::vector<uint32_t> scratch;
        try {
            scratch.resize(size_t(dw) * dh);
        } catch (...) {
            return DDERR_OUTOFMEMORY;
        }
        // Converts the whole overlay at its destination size first, so the key can then be tested
        // pixel by pixel against the window.
        if (!ConvertToArgb(Block(), m_overlaySource, scratch.data(), dw, dw, dh)) return DDERR_OUTOFMEMORY;
        // The top byte is masked off here and in the comparison, so only the colour counts and
        // whatever the window keeps in that byte does not prevent a match.
        const uint32_t key = m_key & 0x00FFFFFFu;
        for (LONG y = clip.top; y < clip.bottom; ++y) {
            uint32_t* row = window.at(clip.left, y);
            const uint32_t* from = &scratch[size_t(y - dest.top) * dw + (clip.left - dest.left)];
            const LONG n = clip.right - clip.left;
            // Without a key the visible rows replace the window's pixels as they are; with one,
            // only pixels that have the key colour are replaced and anything else in the window
            // stays visible over the overlay.
            if (!m_bKeyed) {
                std::memcpy(row, from, size_t(n) * 4);
                continue;
            }
            for (LONG x = 0; x < n; ++x)
                if ((row[x] & 0x00FFFFFFu) == key) row[x] = from[x];
        }
        return DD_OK;
    }

    std::shared_ptr<const Device> m_device;
    const Kind m_kind;
    const Format m_format;
    const int m_width;
    const int m_height;
    const int m_pitch;
    std::mutex m_mutex;
    std::shared_ptr<Memory> m_memory; // shared while another surface's kept conversion reads it
    std::shared_ptr<Memory> m_spare;  // the block the last copy left behind, for the next one
    std::shared_ptr<PendingPixels> m_pending = std::make_shared<PendingPixels>();
    std::atomic<bool> m_lost{false};
    bool m_locked = false;
    HDC m_dc = nullptr;
    Clipper* m_clipper = nullptr;
    Surface* m_back = nullptr; // the back buffer of a flip chain (one reference)
    int m_modeWidth = 0;       // the display mode a primary surface was made in
    int m_modeHeight = 0;
    // A shown overlay: where it goes and how.
    bool m_shown = false;
    Surface* m_overlayDest = nullptr;
    RECT m_overlaySource{};
    RECT m_overlayDestRect{};
    bool m_bKeyed = false;
    DWORD m_key = 0;
};

// Bytes per row, rounded up to the current alignment. With the default of 64, an Rgb32 row of 100
// pixels needs 400 bytes and gets 448. The state mutex is taken here, so the caller must not hold
// it.
int PitchFor(Format format, int width) {
    int alignment;
    {
        State& s = state();
        std::lock_guard<std::mutex> guard(s.mutex);
        alignment = s.pitchAlignment;
    }
    int rowBytes = width * 4;
    if (format == Format::Yv12) rowBytes = width;
    // Packed formats store pixels in pairs of four bytes, so an odd width is rounded up to a full
    // pair: 101 pixels make 51 pairs, or 204 bytes, which become 256 at an alignment of 64.
    if (format == Format::Uyvy || format == Format::Yuy2) rowBytes = ((width + 1) / 2) * 4;
    // The result is odd only for an odd alignment, and adding that alignment once makes it even
    // and keeps it a multiple. A YV12 width of 7 with alignment 3 gives 9, then 12.
    int pitch = (rowBytes + alignment - 1) / alignment * alignment;
    // The chroma rows of a YV12 surface are pitch / 2 long: the pitch must be even.
    if (format == Format::Yv12 && pitch % 2 != 0) pitch += alignment;
    return pitch;
}

// The format a description asks for, or false when this device cannot make it.
bool FormatOf(const DDPIXELFORMAT& pf, Format* format) {
    // The FOURCC flag decides first: a description that carries it is judged by its code alone,
    // and its RGB fields are not looked at.
    if (pf.dwFlags & DDPF_FOURCC) {
        switch (pf.dwFourCC) {
        case kFourCCYv12: *format = Format::Yv12; return true;
        case kFourCCUyvy: *format = Format::Uyvy; return true;
        case kFourCCYuy2: *format = Format::Yuy2; return true;
        default: return false;
        }
    }
    // The masks must match exactly, since the pixels are handled as 32-bit words with red in bits
    // 16 to 23. Other channel orders and depths are refused.
    if ((pf.dwFlags & DDPF_RGB) && pf.dwRGBBitCount == 32 && pf.dwRBitMask == 0x00FF0000u &&
        pf.dwGBitMask == 0x0000FF00u && pf.dwBBitMask == 0x000000FFu) {
        *format = Format::Rgb32;
        return true;
    }
    return false;
}

// ---- DirectDraw object ----

class DirectDraw final : public RefCounted<IDirectDraw7> {
public:
    explicit DirectDraw(std::shared_ptr<const Device> device) : m_device(std::move(device)) { ++state().objects; }
    ~DirectDraw() override { --state().objects; }

    HRESULT CreateClipper(DWORD, IDirectDrawClipper** clipper, IUnknown* outer) override {
        if (clipper == nullptr || outer != nullptr) return DDERR_INVALIDPARAMS;
        *clipper = nullptr;
        if (HRESULT hr = Injected("CreateClipper")) return hr;
        try {
            *clipper = new Clipper();
        } catch (...) {
            return DDERR_OUTOFMEMORY;
        }
        return DD_OK;
    }

    HRESULT CreateSurface(DDSURFACEDESC2* desc, IDirectDrawSurface7** surface, IUnknown* outer) override {
        if (surface == nullptr || outer != nullptr || desc == nullptr || desc->dwSize != sizeof(DDSURFACEDESC2) ||
            (desc->dwFlags & DDSD_CAPS) == 0)
            return DDERR_INVALIDPARAMS;
        *surface = nullptr;
        if (HRESULT hr = Injected("CreateSurface")) return hr;
        std::lock_guard<std::mutex> guard(m_mutex);
        // SetCooperativeLevel has to succeed once before any surface can be made. Clippers do not
        // need it.
        if (!m_bCooperative) return DDERR_NOCOOPERATIVELEVELSET;
        try {
            return Create(*desc, surface);
        } catch (...) {
            return DDERR_OUTOFMEMORY;
        }
    }

    HRESULT GetCaps(DDCAPS* driverCaps, DDCAPS* emulationCaps) override {
        if (driverCaps == nullptr && emulationCaps == nullptr) return DDERR_INVALIDPARAMS;
        // Both structures are checked before either is written, so a failing call leaves them
        // untouched.
        if ((driverCaps != nullptr && driverCaps->dwSize != sizeof(DDCAPS)) ||
            (emulationCaps != nullptr && emulationCaps->dwSize != sizeof(DDCAPS)))
            return DDERR_INVALIDPARAMS;
        if (HRESULT hr = Injected("GetCaps")) return hr;
        DWORD caps, fxCaps, colorKeyCaps, fourccs;
        {
            State& s = state();
            std::lock_guard<std::mutex> guard(s.mutex);
            caps = s.caps;
            fxCaps = s.fxCaps;
            colorKeyCaps = s.colorKeyCaps;
            fourccs = DWORD(s.overlayFourCCs.size());
        }
        if (driverCaps != nullptr) {
            std::memset(driverCaps, 0, sizeof(*driverCaps));
            driverCaps->dwSize = sizeof(DDCAPS);
            driverCaps->dwCaps = caps;
            driverCaps->dwFXCaps = fxCaps;
            driverCaps->dwCKeyCaps = colorKeyCaps;
            driverCaps->dwMaxVisibleOverlays = (caps & DDCAPS_OVERLAY) ? 1 : 0;
            driverCaps->dwNumFourCCCodes = fourccs;
            driverCaps->dwVidMemTotal = driverCaps->dwVidMemFree = 256u << 20;
        }
        // The emulation side reports nothing but its size: all capability bits are zero.
        if (emulationCaps != nullptr) {
            std::memset(emulationCaps, 0, sizeof(*emulationCaps));
            emulationCaps->dwSize = sizeof(DDCAPS);
        }
        return DD_OK;
    }

    HRESULT GetDisplayMode(DDSURFACEDESC2* desc) override {
        if (desc == nullptr || desc->dwSize != sizeof(DDSURFACEDESC2)) return DDERR_INVALIDPARAMS;
        if (HRESULT hr = Injected("GetDisplayMode")) return hr;
        // Read from the layout at each call, so a changed display mode shows up here without a new
        // DirectDraw object.
        const RECT r = MonitorRect(*m_device);
        std::memset(desc, 0, sizeof(*desc));
        desc->dwSize = sizeof(DDSURFACEDESC2);
        desc->dwFlags = DDSD_HEIGHT | DDSD_WIDTH | DDSD_PITCH | DDSD_PIXELFORMAT;
        desc->dwWidth = DWORD(r.right - r.left);
        desc->dwHeight = DWORD(r.bottom - r.top);
        desc->lPitch = LONG(desc->dwWidth * 4);
        desc->dwRefreshRate = 60;
        FillPixelFormat(Format::Rgb32, &desc->ddpfPixelFormat);
        return DD_OK;
    }

    HRESULT SetCooperativeLevel(HWND window, DWORD flags) override {
        if (HRESULT hr = Injected("SetCooperativeLevel")) return hr;
        if ((flags & DDSCL_NORMAL) == 0 || (flags & (DDSCL_FULLSCREEN | DDSCL_EXCLUSIVE)) != 0)
            return DDERR_UNSUPPORTED; // windowed use only
        if (window != nullptr && !IsWindow(window)) return DDERR_INVALIDPARAMS;
        std::lock_guard<std::mutex> guard(m_mutex);
        m_bCooperative = true;
        return DD_OK;
    }

private:
    Surface* Make(Surface::Kind kind, Format format, int width, int height) {
        {
            State& s = state();
            std::lock_guard<std::mutex> guard(s.mutex);
            s.surfaces.reserve(s.surfaces.size() + 1);
        }
        // PitchFor and the constructor both lock the state mutex, so the block above has to end
        // before this line. The pitch is fixed now; a later change of the alignment affects new
        // surfaces only.
        auto* surface = new Surface(m_device, kind, format, width, height, PitchFor(format, width));
        if (kind != Surface::Kind::Primary && !surface->Allocate()) {
            // This is the only reference, so releasing it destroys the surface, which also takes
            // it off the list and out of the count.
            surface->Release();
            return nullptr;
        }
        return surface;
    }

    HRESULT Create(const DDSURFACEDESC2& desc, IDirectDrawSurface7** out) {
        const DWORD caps = desc.ddsCaps.dwCaps;
        // Both flags are needed: a width without a height does not count as a size.
        const bool sized = (desc.dwFlags & (DDSD_WIDTH | DDSD_HEIGHT)) == (DDSD_WIDTH | DDSD_HEIGHT);
        if (caps & DDSCAPS_PRIMARYSURFACE) {
            // The primary takes its size and format from the monitor, so a description that sets
            // them itself is refused.
            if (desc.dwFlags & (DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT)) return DDERR_INVALIDPARAMS;
            const RECT r = MonitorRect(*m_device);
            Surface* primary = Make(Surface::Kind::Primary, Format::Rgb32, r.right - r.left, r.bottom - r.top);
            if (primary == nullptr) return DDERR_OUTOFMEMORY;
            // Recorded as the mode the surface belongs to. Restore compares the monitor with it
            // after a loss.
            primary->SetMode(r.right - r.left, r.bottom - r.top);
            *out = primary;
            return DD_OK;
        }
        if (!sized || desc.dwWidth < 1 || desc.dwHeight < 1 || desc.dwWidth > DWORD(kMaxSide) ||
            desc.dwHeight > DWORD(kMaxSide))
            return DDERR_INVALIDPARAMS;
        const int width = int(desc.dwWidth), height = int(desc.dwHeight);
        // A description without a pixel format means Rgb32. For an overlay that default is refused
        // further down, so an overlay must name its format.
        Format format = Format::Rgb32;
        if ((desc.dwFlags & DDSD_PIXELFORMAT) && !FormatOf(desc.ddpfPixelFormat, &format))
            return DDERR_INVALIDPIXELFORMAT;
        if (caps & DDSCAPS_OVERLAY) {
            DWORD deviceCaps;
            std::vector<DWORD> taken;
            {
                State& s = state();
                std::lock_guard<std::mutex> guard(s.mutex);
                deviceCaps = s.caps;
                // Copied so that the state mutex is free again before Make, which takes it itself.
                taken = s.overlayFourCCs;
            }
            if ((deviceCaps & DDCAPS_OVERLAY) == 0) return DDERR_NOOVERLAYHW;
            // The code has to pass twice: FormatOf must know it and the configured list must
            // contain it. Taking YUY2 off the list refuses YUY2 overlays even though the format
            // itself is supported.
            if (format == Format::Rgb32 ||
                std::find(taken.begin(), taken.end(), desc.ddpfPixelFormat.dwFourCC) == taken.end())
                return DDERR_INVALIDPIXELFORMAT;
            const bool chain = (caps & (DDSCAPS_FLIP | DDSCAPS_COMPLEX)) == (DDSCAPS_FLIP | DDSCAPS_COMPLEX);
            if (!chain || (desc.dwFlags & DDSD_BACKBUFFERCOUNT) == 0 || desc.dwBackBufferCount != 1)
                return DDERR_INVALIDCAPS; // a flip chain with one back buffer only
            Surface* front = Make(Surface::Kind::OverlayFront, format, width, height);
            if (front == nullptr) return DDERR_OUTOFMEMORY;
            Surface* back = Make(Surface::Kind::OverlayBack, format, width, height);
            if (back == nullptr) {
                // The back buffer could not be allocated, so the front is given up as well and the
                // client gets no half of a chain.
                front->Release();
                return DDERR_OUTOFMEMORY;
            }
            front->SetBack(back);
            *out = front;
            return DD_OK;
        }
        if ((caps & DDSCAPS_OFFSCREENPLAIN) == 0) return DDERR_INVALIDCAPS;
        if (format != Format::Rgb32 && format != Format::Yv12) return DDERR_INVALIDPIXELFORMAT;
        Surface* surface = Make(Surface::Kind::Offscreen, format, width, height);
        if (surface == nullptr) return DDERR_OUTOFMEMORY;
        *out = surface;
        return DD_OK;
    }

    std::shared_ptr<const Device> m_device;
    std::mutex m_mutex;
    bool m_bCooperative = false;
};

// The caller holds the state mutex. Only settings, hooks and queued failures go back to their
// defaults; live surfaces stay on the list and the counters keep counting them.
void ResetState(State& s) {
    s.caps = kDefaultCaps;
    s.fxCaps = kDefaultFxCaps;
    s.colorKeyCaps = kDefaultColorKeyCaps;
    s.overlayFourCCs = {kFourCCUyvy, kFourCCYuy2, kFourCCYv12};
    s.pitchAlignment = kDefaultPitchAlignment;
    s.failures.clear();
    s.enumerateHook = nullptr;
    s.enumerateUser = nullptr;
    s.callHook = nullptr;
    s.callUser = nullptr;
}

} // namespace
} // namespace orvane_platform::ddraw

using namespace orvane_platform;
using namespace orvane_platform::ddraw;

extern "C" {

WINAPI_EXPORT HRESULT DirectDrawEnumerateExA(LPDDENUMCALLBACKEXA callback, LPVOID context, DWORD flags) {
    if (callback == nullptr) return DDERR_INVALIDPARAMS;
    if (HRESULT hr = Injected("DirectDrawEnumerateExA")) return hr;
    char description[64] = "Primary Display Driver";
    char name[32] = "display";
    // The first entry has a null GUID and no monitor, and DirectDrawCreateEx takes that GUID as
    // device 0. A callback that returns zero here ends the enumeration, which still counts as
    // success.
    if (!callback(nullptr, description, name, context, nullptr)) return DD_OK;
    if ((flags & DDENUM_ATTACHEDSECONDARYDEVICES) == 0) return DD_OK;
    // Taken before the loop, so a layout change made by the hook does not alter this walk.
    // DirectDrawCreateEx reads the layout anew, so a device listed here may be gone by the time it
    // is asked for.
    const std::vector<MonitorEntry> monitors = Monitors();
    OrvDDrawEnumerateHook hook;
    void* user;
    {
        State& s = state();
        std::lock_guard<std::mutex> guard(s.mutex);
        hook = s.enumerateHook;
        user = s.enumerateUser;
    }
    for (size_t i = 0; i < monitors.size(); ++i) {
        if (hook != nullptr) hook(int(i), user);
        // The GUID and the two text buffers are locals that are reused or end with each round, so
        // a callback that wants to keep them has to copy them.
        GUID guid = DeviceGuid(int(i));
        std::snprintf(description, sizeof(description), "Software display device %zu", i + 1);
        std::snprintf(name, sizeof(name), "\\\\.\\DISPLAY%zu", i + 1);
        if (!callback(&guid, description, name, context, monitors[i].monitor)) break;
    }
    return DD_OK;
}

WINAPI_EXPORT HRESULT DirectDrawCreateEx(GUID* guid, LPVOID* directDraw, REFIID iid, IUnknown* outer) {
    if (directDraw == nullptr) return DDERR_INVALIDPARAMS;
    *directDraw = nullptr;
    if (outer != nullptr) return DDERR_INVALIDPARAMS;
    // The interface is compared by value, and anything but IDirectDraw7 is refused before an
    // injected failure is used up.
    if (std::memcmp(&iid, &IID_IDirectDraw7, sizeof(GUID)) != 0) return DDERR_UNSUPPORTED;
    if (HRESULT hr = Injected("DirectDrawCreateEx")) return hr;
    const int index = DeviceIndex(guid);
    const std::vector<MonitorEntry> monitors = Monitors();
    // Catches a GUID that is not ours, an index beyond the present layout and, for the default
    // device too, a layout without monitors.
    if (index < 0 || size_t(index) >= monitors.size()) return DDERR_INVALIDDIRECTDRAWGUID;
    try {
        auto device = std::make_shared<Device>();
        device->index = index;
        device->monitor = monitors[size_t(index)].monitor;
        device->createdRect = monitors[size_t(index)].rect;
        *directDraw = static_cast<IDirectDraw7*>(new DirectDraw(std::move(device)));
    } catch (...) {
        return DDERR_OUTOFMEMORY;
    }
    return DD_OK;
}

// ---- test API ----

WINAPI_EXPORT void OrvPlatform_DDrawReset() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    ResetState(s);
}

WINAPI_EXPORT void OrvPlatform_DDrawSetEnumerateHook(OrvDDrawEnumerateHook hook, void* user) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.enumerateHook = hook;
    s.enumerateUser = user;
}

WINAPI_EXPORT void OrvPlatform_DDrawSetCallHook(OrvDDrawCallHook hook, void* user) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.callHook = hook;
    s.callUser = user;
}

WINAPI_EXPORT void OrvPlatform_DDrawSetCaps(DWORD caps, DWORD fxCaps, DWORD colorKeyCaps) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.caps = caps;
    s.fxCaps = fxCaps;
    s.colorKeyCaps = colorKeyCaps;
}

WINAPI_EXPORT void OrvPlatform_DDrawSetOverlayFourCCs(const DWORD* fourccs, int count) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    // Null or a negative count brings the default list back. A valid pointer with count 0 gives an
    // empty list instead, and then overlay creation fails for any format.
    if (fourccs == nullptr || count < 0)
        s.overlayFourCCs = {kFourCCUyvy, kFourCCYuy2, kFourCCYv12};
    else
        s.overlayFourCCs.assign(fourccs, fourccs + count);
}

WINAPI_EXPORT void OrvPlatform_DDrawSetPitchAlignment(int bytes) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    // Zero, negative and values above 4096 select the default, so PitchFor never divides by zero.
    // Surfaces that already exist keep their pitch.
    s.pitchAlignment = bytes <= 0 || bytes > 4096 ? kDefaultPitchAlignment : bytes;
}

WINAPI_EXPORT void OrvPlatform_DDrawFailCall(const char* call, LONG result, int skip) {
    if (call == nullptr) return;
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    try {
        // Entries queue up in the order of the calls, and a negative skip counts as 0. The name
        // must be spelled as the method passes it to Injected, or the entry waits unused until a
        // reset. If memory runs out, the entry is dropped silently.
        s.failures.push_back(Failure{call, result, skip < 0 ? 0 : skip});
    } catch (...) {
    }
}

WINAPI_EXPORT void OrvPlatform_DDrawLoseSurfaces() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    // Marks surfaces of all kinds and devices. Only the atomic flag is set, so this does not wait
    // for a blit in progress.
    for (Surface* surface : s.surfaces) surface->Lose();
}

WINAPI_EXPORT BOOL OrvPlatform_ChangeDisplayMode(int index, int width, int height) {
    // The layout changes before any surface is marked, so a client that sees the loss and calls
    // Restore is compared with the new size. When the resize is refused, no surface is lost.
    if (!resizeMonitor(index, width, height)) return fail(ERROR_INVALID_PARAMETER, FALSE);
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    for (Surface* surface : s.surfaces)
        if (surface->device().index == index) surface->Lose();
    return TRUE;
}

WINAPI_EXPORT void OrvPlatform_DDrawGetCounts(OrvDDrawCounts* counts) {
    if (counts == nullptr) return;
    State& s = state();
    // Three separate atomic reads, so objects made or released meanwhile can leave the numbers out
    // of step with each other. An overlay chain counts as two surfaces, front and back.
    counts->objects = s.objects.load();
    counts->surfaces = s.surfaceCount.load();
    counts->clippers = s.clippers.load();
}

} // extern "C"
