// What the two DirectDraw renderers share: the process-wide table of DirectDraw devices (one per
// monitor, filled by the enumeration), the monitor functions looked up at run time, and the
// surface-format table with its frame copy functions.
#pragma once

#include <cstdint>

#include "common/Lock.h"
#include "ddraw.h"
#include "windows.h"

constexpr int32_t DDRAW_MAX_DEVICES = 10;

struct DDrawDeviceEntry {
    GUID guid;
    HMONITOR monitor;
};

// Only the first m_nCount entries are ever read. The table, its count, both flags and the
// monitor-function pointers are read and written by client and play threads: all of them only
// under g_ddrawDeviceLock (re-entrant, so the enumeration callback can take it inside the
// enumeration). Readers copy what they need under it.
struct DDrawDeviceTable {
    DDrawDeviceEntry m_entries[DDRAW_MAX_DEVICES];
    int32_t m_nCount;
};

extern CLock g_ddrawDeviceLock;
extern DDrawDeviceTable g_ddrawDeviceTable;
extern uint32_t g_bDDrawEnumerated;   // the first render manager has filled the table
extern uint32_t g_bDDrawReenumerated; // refilled after a capability failure; never cleared

// Fills the table (appending to the entries present) through EnumDDrawDeviceCallback, with an
// 8-byte context {1, 0} and DDENUM_ATTACHEDSECONDARYDEVICES. The enumeration's error when it is
// negative, else 0.
int32_t EnumerateDDrawDevices();
// One display device: the null guid (the primary display driver) is skipped; a full table stops
// the enumeration; otherwise the guid and monitor are stored. 1 go on, 0 stop.
BOOL EnumDDrawDeviceCallback(GUID* guid, LPSTR description, LPSTR driverName, LPVOID context, HMONITOR monitor);
// The first render manager's enumeration: runs EnumerateDDrawDevices once per process and then
// sets g_bDDrawEnumerated.
void EnumerateDDrawDevicesOnce();
// A missing blit capability: the table is emptied; the first time in the process it is refilled
// (and g_bDDrawReenumerated set), later it stays empty.
void OnDDrawCapabilityFailure();

// The monitor functions, looked up by name in the loaded "USER32" module and kept in
// process-wide pointers; a copy of the three pointers (null when a lookup failed).
typedef HMONITOR (*MonitorFromWindowFunc)(HWND window, DWORD flags);
typedef HMONITOR (*MonitorFromPointFunc)(POINT point, DWORD flags);
typedef int (*GetSystemMetricsFunc)(int index);
struct MonitorFunctions {
    MonitorFromWindowFunc fromWindow;
    MonitorFromPointFunc fromPoint;
    GetSystemMetricsFunc systemMetrics;
};
MonitorFunctions LookUpMonitorFunctions();

// The device of a monitor, copied out of the table: its entry index and guid; -1 when no entry
// holds it. *count gets the number of entries in use.
int32_t FindDDrawDevice(HMONITOR monitor, GUID* guid, int32_t* count);
// The monitor of a window: MonitorFromWindow (window, MONITOR_DEFAULTTONEAREST); null when the
// function cannot be found.
HMONITOR DDrawMonitorOfWindow(HWND window);

// The origin of the window's monitor in desktop coordinates, found by walking from the window's
// top-left corner with MonitorFromPoint until the monitor changes: leftwards (upwards) to the
// first point outside, plus one; for a window left of (above) the primary screen rightwards
// (downwards) up to 14080 (11264) to the first point outside, minus the primary screen's width
// (height). (0, 0) for a monitor without a table entry, or when a walk never leaves the monitor.
void DDrawMonitorOrigin(HWND window, int32_t* x, int32_t* y);

// ---- surface formats ----

// Fills a locked surface with a planar YUV 4:2:0 picture: source rows stride bytes apart
// (chroma stride / 2), surface rows pitch bytes apart (chroma pitch / 2), `rows` luma rows.
typedef void (*FrameCopyFunc)(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* surface,
                              uint32_t pitch, int32_t stride, int32_t rows);
// Copies nothing (the packed overlay formats).
void SkipFrameCopy(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* surface, uint32_t pitch,
                   int32_t stride, int32_t rows);
// YV12 order: Y, then V at rows x pitch, then U at rows x pitch x 5 / 4; each row copy limited
// to the surface's row length (pitch, pitch / 2 for chroma).
void CopyI420ToYV12(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* surface, uint32_t pitch,
                    int32_t stride, int32_t rows);

struct SurfaceFormat {
    DDPIXELFORMAT format;
    FrameCopyFunc copy; // null for the formats no renderer fills
};
// UYVY, YUY2, YV12, YVU9, IF09, then RGB32. Shared by both DirectDraw renderers.
constexpr int32_t SURFACE_FORMAT_UYVY = 0;
constexpr int32_t SURFACE_FORMAT_YUY2 = 1;
constexpr int32_t SURFACE_FORMAT_YV12 = 2;
constexpr int32_t SURFACE_FORMAT_RGB32 = 5;
constexpr int32_t SURFACE_FORMAT_COUNT = 6;
extern const SurfaceFormat SurfaceFormatTable[SURFACE_FORMAT_COUNT];

// ---- steps both renderers take ---------------------------------------------------------------

// An all-zero surface description with its size set.
DDSURFACEDESC2 EmptyDDSurfaceDesc();
// Releases a DirectDraw object once: the pointer is cleared before the release.
template <typename T> void ReleaseDDObject(T*& object) {
    if (object == nullptr) return;
    T* o = object;
    object = nullptr;
    o->Release();
}
// A rectangle whose four sides are all negative: no region.
bool AllSidesNegative(const RECT& r);
// Whether the surface's pixel format is a FourCC one (false for none or a failed query).
bool IsFourCCDDSurface(IDirectDrawSurface7* surface);
// The DirectDraw object of `device` (null: the default driver) at normal cooperation with
// `window`, and its primary surface: 0, or -1 (no object), -2 (cooperative level), -3 (primary
// surface). What was made stays in *dd / *primary for the caller to release.
int32_t CreateDDrawWithPrimary(GUID* device, HWND window, IDirectDraw7** dd, IDirectDrawSurface7** primary);
// The display mode's width and height.
void ReadDDrawDisplayMode(IDirectDraw7* dd, int32_t* width, int32_t* height);
