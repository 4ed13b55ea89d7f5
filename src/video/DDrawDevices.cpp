/*
 * Keeps a process-wide map from monitors to DirectDraw devices and supplies the setup, query and
 * copy steps a DirectDraw renderer is built from. The enumeration callback appends entries under
 * g_ddrawDeviceLock, and lookups by monitor copy a guid out under the same lock, ready to be
 * passed to CreateDDrawWithPrimary. The monitor functions are resolved again by name on each
 * lookup, so their users test the pointers for null first. The search for a monitor's origin also
 * depends on the table: it is (0, 0) until the monitor has an entry.
 */
#include "video/DDrawDevices.h"

#include <algorithm>
#include <cstring>
#include <mutex>

CLock g_ddrawDeviceLock;
DDrawDeviceTable g_ddrawDeviceTable{};
uint32_t g_bDDrawEnumerated = 0;
uint32_t g_bDDrawReenumerated = 0;

namespace {
// The monitor functions as last looked up (under g_ddrawDeviceLock).
MonitorFromWindowFunc g_pMonitorFromWindow = nullptr;
MonitorFromPointFunc g_pMonitorFromPoint = nullptr;
GetSystemMetricsFunc g_pGetSystemMetrics = nullptr;

constexpr DDPIXELFORMAT FourCC(DWORD code) {
    DDPIXELFORMAT f{};
    f.dwSize = sizeof(DDPIXELFORMAT);
    f.dwFlags = DDPF_FOURCC;
    f.dwFourCC = code;
    return f;
}

constexpr DDPIXELFORMAT Rgb32() {
    DDPIXELFORMAT f{};
    f.dwSize = sizeof(DDPIXELFORMAT);
    f.dwFlags = DDPF_RGB;
    f.dwRGBBitCount = 32;
    f.dwRBitMask = 0x00FF0000u;
    f.dwGBitMask = 0x0000FF00u;
    f.dwBBitMask = 0x000000FFu;
    return f;
}
} // namespace

// The order must match the SURFACE_FORMAT_ indices in the header. A null copy and SkipFrameCopy
// differ for a caller that tests the pointer: the packed formats have a function that can be
// called, the null ones do not.
const SurfaceFormat SurfaceFormatTable[SURFACE_FORMAT_COUNT] = {
    {FourCC(MAKEFOURCC('U', 'Y', 'V', 'Y')), &SkipFrameCopy},
    {FourCC(MAKEFOURCC('Y', 'U', 'Y', '2')), &SkipFrameCopy},
    {FourCC(MAKEFOURCC('Y', 'V', '1', '2')), &CopyI420ToYV12},
    {FourCC(MAKEFOURCC('Y', 'V', 'U', '9')), nullptr},
    {FourCC(MAKEFOURCC('I', 'F', '0', '9')), nullptr},
    {Rgb32(), nullptr},
};

BOOL EnumDDrawDeviceCallback(GUID* guid, LPSTR, LPSTR, LPVOID, HMONITOR monitor) {
    if (guid == nullptr) return 1; // the primary display driver: its device follows by its own guid
    CAutoLock guard(&g_ddrawDeviceLock);
    DDrawDeviceTable& t = g_ddrawDeviceTable;
    if (t.m_nCount >= DDRAW_MAX_DEVICES) return 0;
    std::memcpy(&t.m_entries[t.m_nCount].guid, guid, sizeof(GUID));
    t.m_entries[t.m_nCount].monitor = monitor;
    ++t.m_nCount;
    return 1;
}

int32_t EnumerateDDrawDevices() {
    int32_t context[2] = {1, 0};
    // Held for the whole enumeration: a reader never sees a table half refilled.
    CAutoLock guard(&g_ddrawDeviceLock);
    // The callback does not read the context. The count is not reset here, so a second run without
    // emptying the table would store each device again; FindDDrawDevice would still return the
    // first match.
    const HRESULT result =
        DirectDrawEnumerateExA(&EnumDDrawDeviceCallback, context, DDENUM_ATTACHEDSECONDARYDEVICES);
    return result < 0 ? result : 0;
}

void EnumerateDDrawDevicesOnce() {
    static std::once_flag once;
    // Threads that arrive during the first run wait in call_once, so they too return only after
    // the enumeration has ended.
    std::call_once(once, [] {
        EnumerateDDrawDevices();
        CAutoLock guard(&g_ddrawDeviceLock);
        g_bDDrawEnumerated = 1;
    });
}

void OnDDrawCapabilityFailure() {
    CAutoLock guard(&g_ddrawDeviceLock);
    // The count must be zeroed before the refill, because the enumeration appends.
    // g_bDDrawReenumerated is set whatever the enumeration returns, so a failed refill is not
    // tried again.
    g_ddrawDeviceTable.m_nCount = 0;
    if (g_bDDrawReenumerated == 0) {
        EnumerateDDrawDevices();
        g_bDDrawReenumerated = 1;
    }
}

MonitorFunctions LookUpMonitorFunctions() {
    HMODULE user32 = GetModuleHandleA("USER32");
    auto look = [&](const char* name) { return user32 != nullptr ? GetProcAddress(user32, name) : nullptr; };
    FARPROC fromWindow = look("MonitorFromWindow");
    FARPROC fromPoint = look("MonitorFromPoint");
    FARPROC metrics = look("GetSystemMetrics");
    // A looked-up address is the function of that name: through void* to its real type.
    auto as = [](FARPROC f, auto typed) {
        // The second argument only carries the target type; its value is never used.
        return reinterpret_cast<decltype(typed)>(reinterpret_cast<void*>(f));
    };
    CAutoLock guard(&g_ddrawDeviceLock);
    g_pMonitorFromWindow = as(fromWindow, MonitorFromWindowFunc{});
    g_pMonitorFromPoint = as(fromPoint, MonitorFromPointFunc{});
    g_pGetSystemMetrics = as(metrics, GetSystemMetricsFunc{});
    // The copy is built while the guard is still held, so the three pointers come from one lookup
    // even if another thread stores its own right after.
    return MonitorFunctions{g_pMonitorFromWindow, g_pMonitorFromPoint, g_pGetSystemMetrics};
}

int32_t FindDDrawDevice(HMONITOR monitor, GUID* guid, int32_t* count) {
    CAutoLock guard(&g_ddrawDeviceLock);
    const DDrawDeviceTable& t = g_ddrawDeviceTable;
    const int32_t n = std::clamp<int32_t>(t.m_nCount, 0, DDRAW_MAX_DEVICES);
    if (count != nullptr) *count = n;
    for (int32_t i = 0; i < n; ++i) {
        if (t.m_entries[i].monitor != monitor) continue;
        // Copied under the lock, so the caller's guid stays valid when the table is emptied later.
        // On a miss *guid is left untouched.
        if (guid != nullptr) *guid = t.m_entries[i].guid;
        return i;
    }
    return -1;
}

HMONITOR DDrawMonitorOfWindow(HWND window) {
    const MonitorFunctions f = LookUpMonitorFunctions();
    return f.fromWindow != nullptr ? f.fromWindow(window, MONITOR_DEFAULTTONEAREST) : nullptr;
}

namespace {
constexpr int32_t kWalkRight = 14080; // how far the monitor-origin walk goes right
constexpr int32_t kWalkDown = 11264;  // and down
} // namespace

// Example with a 1920-wide primary screen: on a monitor that starts at 1920, a window at left 2000
// walks down to 1919, the first point outside, giving x = 1920. On a monitor covering -1920 to -1,
// a window at left -500 walks up to 0, giving 0 - 1920 = -1920. Every step is one MonitorFromPoint
// call, so the cost grows with the distance walked.
void DDrawMonitorOrigin(HWND window, int32_t* x, int32_t* y) {
    const MonitorFunctions f = LookUpMonitorFunctions();
    HMONITOR monitor = f.fromWindow != nullptr ? f.fromWindow(window, MONITOR_DEFAULTTONEAREST) : nullptr;
    RECT r{};
    GetWindowRect(window, &r);
    const int32_t sw = f.systemMetrics != nullptr ? f.systemMetrics(SM_CXSCREEN) : 0;
    const int32_t sh = f.systemMetrics != nullptr ? f.systemMetrics(SM_CYSCREEN) : 0;
    *x = 0;
    *y = 0;
    if (f.fromPoint == nullptr || FindDDrawDevice(monitor, nullptr, nullptr) < 0) return;
    auto outside = [&](int32_t px, int32_t py) { return f.fromPoint(POINT{px, py}, MONITOR_DEFAULTTONEAREST) != monitor; };
    if (r.left < 0) {
        for (int32_t px = r.left; px <= kWalkRight; ++px)
            if (outside(px, r.top)) {
                *x = px - sw;
                break;
            }
    } else {
        // The walk ends at 1 without testing 0, so a monitor that starts at 0 keeps the preset x =
        // 0.
        for (int32_t px = r.left; px >= 1; --px)
            if (outside(px, r.top)) {
                *x = px + 1;
                break;
            }
    }
    if (r.top < 0) {
        for (int32_t py = r.top; py <= kWalkDown; ++py)
            if (outside(r.left, py)) {
                *y = py - sh;
                break;
            }
    } else {
        for (int32_t py = r.top; py >= 1; --py)
            if (outside(r.left, py)) {
                *y = py + 1;
                break;
            }
    }
}

void SkipFrameCopy(const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, uint32_t, int32_t, int32_t) {}

void CopyI420ToYV12(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* surface, uint32_t pitch,
                    int32_t stride, int32_t rows) {
    if (y == nullptr || u == nullptr || v == nullptr || surface == nullptr || stride <= 0 || rows <= 0) return;
    // The smaller row length keeps the copy inside both buffers: with stride 352 and pitch 384,
    // 352 bytes are copied and the last 32 of each surface row stay as they were.
    const size_t lumaBytes = std::min<size_t>(size_t(stride), pitch);
    for (int32_t r = 0; r < rows; ++r)
        std::memcpy(surface + size_t(r) * pitch, y + size_t(r) * size_t(stride), lumaBytes);
    const uint32_t chromaPitch = pitch / 2;
    const size_t chromaStride = size_t(stride) / 2;
    const size_t chromaBytes = std::min<size_t>(chromaStride, chromaPitch);
    const int32_t chromaRows = rows / 2;
    // Each chroma plane takes a quarter of the luma size, hence the factor 5 / 4 for the second
    // one. With pitch 384 and 288 rows, V starts at 110592 and U at 138240, which is 144 rows of
    // 192 bytes later.
    uint8_t* vPlane = surface + uint32_t(rows) * pitch;
    uint8_t* uPlane = surface + uint32_t(rows) * pitch * 5 / 4;
    for (int32_t r = 0; r < chromaRows; ++r) {
        std::memcpy(vPlane + size_t(r) * chromaPitch, v + size_t(r) * chromaStride, chromaBytes);
        std::memcpy(uPlane + size_t(r) * chromaPitch, u + size_t(r) * chromaStride, chromaBytes);
    }
}

DDSURFACEDESC2 EmptyDDSurfaceDesc() {
    DDSURFACEDESC2 d;
    std::memset(&d, 0, sizeof(d));
    // DirectDraw checks dwSize to tell which structure version it was given and rejects a
    // description without it.
    d.dwSize = sizeof(DDSURFACEDESC2);
    return d;
}

bool AllSidesNegative(const RECT& r) {
    return r.left < 0 && r.top < 0 && r.right < 0 && r.bottom < 0;
}

bool IsFourCCDDSurface(IDirectDrawSurface7* surface) {
    if (surface == nullptr) return false;
    DDSURFACEDESC2 d = EmptyDDSurfaceDesc();
    if (FAILED(surface->GetSurfaceDesc(&d))) return false;
    // An equality, not a bit test: a format that carries another flag besides DDPF_FOURCC gives
    // false.
    return d.ddpfPixelFormat.dwFlags == DDPF_FOURCC;
}

// On -1 and -2 *primary is not written, so the caller should pass pointers that start as null if
// it releases both after a failure.
int32_t CreateDDrawWithPrimary(GUID* device, HWND window, IDirectDraw7** dd, IDirectDrawSurface7** primary) {
    if (FAILED(DirectDrawCreateEx(device, reinterpret_cast<void**>(dd), IID_IDirectDraw7, nullptr)) || *dd == nullptr)
        return -1;
    // The cooperative level has to be set before CreateSurface, which DirectDraw otherwise
    // refuses.
    if (FAILED((*dd)->SetCooperativeLevel(window, DDSCL_NORMAL))) return -2;
    DDSURFACEDESC2 desc = EmptyDDSurfaceDesc();
    // Only the capabilities are given: a primary surface takes its size and pixel format from the
    // display mode.
    desc.dwFlags = DDSD_CAPS;
    desc.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
    if (FAILED((*dd)->CreateSurface(&desc, primary, nullptr))) return -3;
    return 0;
}

void ReadDDrawDisplayMode(IDirectDraw7* dd, int32_t* width, int32_t* height) {
    DDSURFACEDESC2 mode = EmptyDDSurfaceDesc();
    // The result is not looked at; the description starts zeroed, so a query that fills in nothing
    // yields 0 x 0.
    dd->GetDisplayMode(&mode);
    *width = static_cast<int32_t>(mode.dwWidth);
    *height = static_cast<int32_t>(mode.dwHeight);
}
