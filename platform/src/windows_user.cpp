// Windows as in-memory surfaces, their posted messages and invalidation count, and the monitor
// layout the user functions answer from.
//
// A window has no frame: its window rectangle is the client area placed on the screen. As on
// Windows, a minimised window reports an empty client rectangle and sits at (-32000, -32000)
// with the size of a minimised caption; its surface and normal placement are kept for restoring.
#include "internal.h"
#include "orvane_platform.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

namespace orvane_platform {
namespace {

// Bounds each side so a surface holds at most 16384 * 16384 = 268435456 pixels, which is 1 GiB at
// four bytes per pixel.
constexpr int kMaxWindowSide = 16384;
constexpr size_t kMaxPostedMessages = 10000; // the Windows per-queue limit
constexpr LONG kIconicPosition = -32000;
constexpr LONG kIconicWidth = 160;
constexpr LONG kIconicHeight = 28;

struct Window : Object {
    Window() : Object(Kind::Window) {}
    std::mutex mutex;
    std::condition_variable unlocked;
    int x = 0, y = 0, width = 0, height = 0;
    bool visible = false;
    bool minimized = false;
    bool destroyed = false;
    std::vector<uint32_t> pixels;
    std::deque<OrvPostedMessage> messages;
    int invalidations = 0;
    bool surfaceLocked = false;
    std::thread::id lockOwner;
    std::vector<std::shared_ptr<PixelWatch>> watches;

    // Waits until no other thread holds the surface; false when this thread holds it.
    bool waitSurface(std::unique_lock<std::mutex>& lock) {
        if (surfaceLocked && lockOwner == std::this_thread::get_id()) return false;
        unlocked.wait(lock, [&] { return !surfaceLocked; });
        return true;
    }
    // Runs the watches once, before the pixels change: with the surface held (by this thread,
    // or marked held here for the time), and `lock` released while they run.
    void runWatches(std::unique_lock<std::mutex>& lock) {
        if (watches.empty()) return;
        std::vector<std::shared_ptr<PixelWatch>> due;
        due.swap(watches);
        const bool mark = !surfaceLocked;
        if (mark) {
            surfaceLocked = true;
            lockOwner = std::this_thread::get_id();
        }
        lock.unlock();
        for (const std::shared_ptr<PixelWatch>& w : due)
            w->Save(pixels.data(), width, height, width);
        lock.lock();
        if (mark) {
            surfaceLocked = false;
            lockOwner = std::thread::id();
            unlocked.notify_all();
        }
    }
};

// The returned reference keeps the window alive for the caller even when another thread destroys
// the handle in the meantime.
std::shared_ptr<Window> findWindow(HWND handle) { return HandleTable::instance().find<Window>(handle, Kind::Window); }

} // namespace

bool watchWindowPixels(HWND handle, std::shared_ptr<PixelWatch> watch) {
    std::shared_ptr<Window> window = findWindow(handle);
    if (!window || !watch) return false;
    std::lock_guard<std::mutex> lock(window->mutex);
    if (window->destroyed) return false;
    try {
        window->watches.push_back(std::move(watch));
    } catch (...) {
        return false;
    }
    return true;
}

void cancelPixelWatch(HWND handle, const PixelWatch* watch) {
    std::shared_ptr<Window> window = findWindow(handle);
    if (!window) return;
    std::lock_guard<std::mutex> lock(window->mutex);
    auto& w = window->watches;
    w.erase(std::remove_if(w.begin(), w.end(), [&](const std::shared_ptr<PixelWatch>& p) { return p.get() == watch; }),
            w.end());
}

namespace {

// Zero is accepted for either side and gives a window without pixels.
bool validSize(int width, int height) { return width >= 0 && height >= 0 && width <= kMaxWindowSide && height <= kMaxWindowSide; }

// Surfaces locked by renderers, kept alive here until unlocked even when the window is destroyed.
// Never destroyed, like the handle table: renderers may unlock from static destructors at exit.
struct LockedSurfaces {
    // May be taken while a window mutex is held, as locking a surface does. Code holding this one
    // must therefore not go on to take a window mutex, or two threads could block each other.
    std::mutex mutex;
    std::map<HWND, std::shared_ptr<Window>> windows;
};
LockedSurfaces& lockedSurfaces() {
    static LockedSurfaces* locked = new LockedSurfaces();
    return *locked;
}

// ---- monitors ----
constexpr int kMaxMonitors = 64;
// Marks the top byte of a monitor handle. Below it, bits 8 to 39 hold the layout generation and
// the low byte holds the index plus one, which has room for the 64 monitors allowed.
constexpr uint64_t kMonitorTag = 0x4Dull << 56;

struct MonitorLayout {
    std::mutex mutex;
    // Never empty, and the first entry is the primary monitor. Code here takes entry 0 without
    // checking, so a new layout must have at least one rectangle.
    std::vector<RECT> rects{RECT{0, 0, 1920, 1080}};
    // Compared with the number inside a handle to tell whether the handle belongs to the current
    // layout.
    uint32_t generation = 1;
};
MonitorLayout& layout() {
    static MonitorLayout* l = new MonitorLayout();
    return *l;
}

// Generation 1 with index 0 gives 0x4D00000000000101, and index 1 gives 0x4D00000000000102. The
// index is stored plus one so that a low byte of zero can be refused. Generation and index must
// come from the same layout, read under one lock.
HMONITOR encodeMonitor(uint32_t generation, size_t index) {
    return reinterpret_cast<HMONITOR>(kMonitorTag | (uint64_t(generation) << 8) | uint64_t(index + 1));
}

// Leaves rect and primary untouched when it returns false.
bool decodeMonitor(HMONITOR monitor, RECT& rect, bool& primary) {
    uint64_t value = reinterpret_cast<uintptr_t>(monitor);
    if ((value & (0xFFull << 56)) != kMonitorTag) return false;
    size_t low = size_t(value & 0xFF);
    // The cast keeps 32 bits, which drops the tag byte from the shifted value.
    uint32_t generation = uint32_t(value >> 8);
    MonitorLayout& l = layout();
    std::lock_guard<std::mutex> lock(l.mutex);
    // The zero test must hold before low - 1 is used as an index. The generation test refuses
    // handles from a replaced layout even if the index still exists.
    if (low == 0 || low > l.rects.size() || generation != l.generation) return false;
    rect = l.rects[low - 1];
    primary = low == 1;
    return true;
}

// Works in 64 bits because the difference of two LONG edges may not fit in a LONG. For {1800, 0,
// 2200, 100} on a 1920 x 1080 monitor at the origin, w is 120 and h is 100, so the area is 12000.
// Rectangles that merely touch give 0.
LONGLONG overlapArea(const RECT& a, const RECT& b) {
    LONGLONG w = LONGLONG(std::min(a.right, b.right)) - std::max(a.left, b.left);
    LONGLONG h = LONGLONG(std::min(a.bottom, b.bottom)) - std::max(a.top, b.top);
    return (w > 0 && h > 0) ? w * h : 0;
}

// Each axis contributes the gap between the two ranges, or 0 where they meet. A point at (2000,
// 1100) and a monitor {0, 0, 1920, 1080} give dx 80 and dy 20, so 6800. Squares keep the same
// order as distances, so no root is needed.
LONGLONG distanceSquared(const RECT& r, const RECT& m) {
    LONGLONG dx = std::max<LONGLONG>({0, LONGLONG(m.left) - r.right, LONGLONG(r.left) - m.right});
    LONGLONG dy = std::max<LONGLONG>({0, LONGLONG(m.top) - r.bottom, LONGLONG(r.top) - m.bottom});
    return dx * dx + dy * dy;
}

// Right and bottom edges are excluded, so with two monitors side by side, x = 1920 belongs to the
// one that starts there and not to the one that ends there.
bool containsPoint(const RECT& m, LONG x, LONG y) { return x >= m.left && x < m.right && y >= m.top && y < m.bottom; }

// The monitor with the largest overlap (a rectangle) or containing the point (an empty
// rectangle); otherwise the flags decide: none, the primary, or the nearest.
HMONITOR monitorFor(const RECT& r, DWORD flags) {
    MonitorLayout& l = layout();
    std::lock_guard<std::mutex> lock(l.mutex);
    // Either side being zero or inverted makes the rectangle count as its top left point, since it
    // could never have an overlap area.
    const bool empty = r.right <= r.left || r.bottom <= r.top;
    long best = -1;
    LONGLONG bestArea = 0;
    for (size_t i = 0; i < l.rects.size(); ++i) {
        if (empty) {
            if (containsPoint(l.rects[i], r.left, r.top)) {
                best = long(i);
                break;
            }
            continue;
        }
        LONGLONG area = overlapArea(r, l.rects[i]);
        // The strict comparison lets the earlier monitor win a tie and keeps a monitor with no
        // overlap from being chosen.
        if (area > bestArea) {
            bestArea = area;
            best = long(i);
        }
    }
    if (best < 0) {
        if (flags == MONITOR_DEFAULTTOPRIMARY) best = 0;
        else if (flags == MONITOR_DEFAULTTONEAREST) {
            // A negative value means that no monitor has been measured yet. Equal distances keep
            // the lower index.
            LONGLONG bestDistance = -1;
            for (size_t i = 0; i < l.rects.size(); ++i) {
                LONGLONG d = distanceSquared(r, l.rects[i]);
                if (bestDistance < 0 || d < bestDistance) {
                    bestDistance = d;
                    best = long(i);
                }
            }
        } else {
            return nullptr;
        }
    }
    // Still under the layout lock, so the generation belongs to the rectangles that were searched.
    return encodeMonitor(l.generation, size_t(best));
}

} // namespace

// Moves just the right and bottom edges; the neighbours stay where they are. Resizing {1920, 0,
// 3840, 1080} to 1280 x 720 gives {1920, 0, 3200, 720}. A bad size or index changes nothing.
bool resizeMonitor(int index, int width, int height) {
    if (width <= 0 || height <= 0) return false;
    MonitorLayout& l = layout();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (index < 0 || size_t(index) >= l.rects.size()) return false;
    // A display-mode change keeps the monitor's handle and origin: no new generation.
    RECT& r = l.rects[size_t(index)];
    r.right = r.left + width;
    r.bottom = r.top + height;
    return true;
}

} // namespace orvane_platform

using namespace orvane_platform;

extern "C" {

// ---- client API ----

WINAPI_EXPORT HWND OrvPlatform_CreateWindow(int x, int y, int width, int height, BOOL visible) {
    if (!validSize(width, height)) return fail(ERROR_INVALID_PARAMETER, static_cast<HWND>(nullptr));
    try {
        // The fields are filled without the mutex because no other thread can reach the window
        // until it is inserted into the handle table below.
        auto window = std::make_shared<Window>();
        window->x = x;
        window->y = y;
        window->width = width;
        window->height = height;
        window->visible = visible != FALSE;
        window->pixels.assign(size_t(width) * size_t(height), 0u);
        HWND handle = static_cast<HWND>(HandleTable::instance().insert(window));
        if (!handle) return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HWND>(nullptr));
        return handle;
    } catch (...) {
        // An allocation failure becomes an error code here, so that no exception leaves a function
        // with C linkage.
        return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HWND>(nullptr));
    }
}

WINAPI_EXPORT BOOL OrvPlatform_DestroyWindow(HWND handle) {
    std::shared_ptr<Window> window = findWindow(handle);
    if (!window || !HandleTable::instance().remove(handle)) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    {
        std::unique_lock<std::mutex> lock(window->mutex);
        if (!window->watches.empty()) {
            window->waitSurface(lock);
            window->runWatches(lock);
        }
        window->destroyed = true;
    }
    window->unlocked.notify_all();
    return TRUE;
}

// Changes the normal placement, which a minimised window reports again once restored. The pixels
// are not touched, so a locked surface does not delay the move.
WINAPI_EXPORT BOOL OrvPlatform_MoveWindow(HWND handle, int x, int y) {
    std::shared_ptr<Window> window = findWindow(handle);
    if (!window) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    std::lock_guard<std::mutex> lock(window->mutex);
    window->x = x;
    window->y = y;
    return TRUE;
}

WINAPI_EXPORT BOOL OrvPlatform_ResizeWindow(HWND handle, int width, int height) {
    std::shared_ptr<Window> window = findWindow(handle);
    if (!window) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    if (!validSize(width, height)) return fail(ERROR_INVALID_PARAMETER, FALSE);
    std::unique_lock<std::mutex> lock(window->mutex);
    if (!window->waitSurface(lock)) return fail(ERROR_ACCESS_DENIED, FALSE); // this thread holds the surface
    if (window->destroyed) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    window->runWatches(lock);
    if (!window->waitSurface(lock)) return fail(ERROR_ACCESS_DENIED, FALSE);
    if (window->destroyed) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    try {
        std::vector<uint32_t> pixels(size_t(width) * size_t(height), 0u);
        window->pixels.swap(pixels);
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    }
    window->width = width;
    window->height = height;
    return TRUE;
}

WINAPI_EXPORT BOOL OrvPlatform_ShowWindow(HWND handle, BOOL visible) {
    std::shared_ptr<Window> window = findWindow(handle);
    if (!window) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    std::lock_guard<std::mutex> lock(window->mutex);
    // Independent of the minimised state: a window that is shown and minimised reports both.
    window->visible = visible != FALSE;
    return TRUE;
}

WINAPI_EXPORT BOOL OrvPlatform_MinimizeWindow(HWND handle, BOOL minimized) {
    std::shared_ptr<Window> window = findWindow(handle);
    if (!window) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    std::lock_guard<std::mutex> lock(window->mutex);
    window->minimized = minimized != FALSE;
    return TRUE;
}

// The buffer size is given in pixels but the result is in bytes: an 800 x 600 window needs room
// for 480000 pixels and returns 1920000. Zero is also the result for a window without pixels. A
// minimised window still yields its kept surface.
WINAPI_EXPORT size_t OrvPlatform_ReadClientPixels(HWND handle, uint32_t* buffer, size_t bufferPixels) {
    std::shared_ptr<Window> window = findWindow(handle);
    if (!window) return fail(ERROR_INVALID_WINDOW_HANDLE, size_t(0));
    std::unique_lock<std::mutex> lock(window->mutex);
    window->waitSurface(lock); // this thread's own lock: read what it drew so far
    size_t count = window->pixels.size();
    if (!buffer || bufferPixels < count) return fail(ERROR_INSUFFICIENT_BUFFER, size_t(0));
    // An empty vector may give a null data pointer, which memcpy must not receive even for zero
    // bytes.
    if (count) std::memcpy(buffer, window->pixels.data(), count * sizeof(uint32_t));
    return count * sizeof(uint32_t);
}

WINAPI_EXPORT int OrvPlatform_GetInvalidateCount(HWND handle) {
    std::shared_ptr<Window> window = findWindow(handle);
    if (!window) return fail(ERROR_INVALID_WINDOW_HANDLE, 0);
    std::lock_guard<std::mutex> lock(window->mutex);
    // Reading does not reset the count, so callers compare two readings to see what happened
    // between them.
    return window->invalidations;
}

// Takes the oldest message. A null out still removes it, and an empty queue returns FALSE without
// reporting an error.
WINAPI_EXPORT BOOL OrvPlatform_TakeMessage(HWND handle, OrvPostedMessage* out) {
    std::shared_ptr<Window> window = findWindow(handle);
    if (!window) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    std::lock_guard<std::mutex> lock(window->mutex);
    if (window->messages.empty()) return FALSE;
    if (out) *out = window->messages.front();
    window->messages.pop_front();
    return TRUE;
}

WINAPI_EXPORT uint32_t* OrvPlatform_LockSurface(HWND handle, int* width, int* height, int* stride) {
    std::shared_ptr<Window> window = findWindow(handle);
    if (!window) return fail(ERROR_INVALID_WINDOW_HANDLE, static_cast<uint32_t*>(nullptr));
    std::unique_lock<std::mutex> lock(window->mutex);
    if (!window->waitSurface(lock)) return fail(ERROR_ACCESS_DENIED, static_cast<uint32_t*>(nullptr));
    if (window->destroyed) return fail(ERROR_INVALID_WINDOW_HANDLE, static_cast<uint32_t*>(nullptr));
    try {
        LockedSurfaces& locked = lockedSurfaces();
        std::lock_guard<std::mutex> guard(locked.mutex);
        locked.windows[handle] = window;
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<uint32_t*>(nullptr));
    }
    window->surfaceLocked = true;
    window->lockOwner = std::this_thread::get_id();
    window->runWatches(lock); // the caller may write
    if (width) *width = window->width;
    if (height) *height = window->height;
    if (stride) *stride = window->width;
    return window->pixels.data();
}

// Finds the window through the map of locked surfaces and not the handle table, because the handle
// may have been destroyed since the lock was taken.
WINAPI_EXPORT BOOL OrvPlatform_UnlockSurface(HWND handle) {
    std::shared_ptr<Window> window;
    {
        LockedSurfaces& locked = lockedSurfaces();
        std::lock_guard<std::mutex> guard(locked.mutex);
        auto it = locked.windows.find(handle);
        if (it == locked.windows.end()) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
        // Moved out so that the reference outlives both locked blocks. For a destroyed window it
        // may be the last one, and the window must not be freed while its mutex is held.
        window = std::move(it->second);
        locked.windows.erase(it);
    }
    {
        std::lock_guard<std::mutex> lock(window->mutex);
        window->surfaceLocked = false;
        // A default id equals that of no running thread, so the owner test cannot match by
        // accident.
        window->lockOwner = std::thread::id();
    }
    // Wakes every waiter; the first to get the mutex may lock the surface again, and the others
    // then go back to sleep.
    window->unlocked.notify_all();
    return TRUE;
}

// ---- user functions ----

WINAPI_EXPORT BOOL IsWindow(HWND handle) { return findWindow(handle) ? TRUE : FALSE; }

WINAPI_EXPORT BOOL IsWindowVisible(HWND handle) {
    std::shared_ptr<Window> window = findWindow(handle);
    if (!window) return FALSE;
    std::lock_guard<std::mutex> lock(window->mutex);
    return window->visible ? TRUE : FALSE;
}

WINAPI_EXPORT BOOL IsIconic(HWND handle) {
    std::shared_ptr<Window> window = findWindow(handle);
    if (!window) return FALSE;
    std::lock_guard<std::mutex> lock(window->mutex);
    return window->minimized ? TRUE : FALSE;
}

WINAPI_EXPORT BOOL GetClientRect(HWND handle, LPRECT rect) {
    std::shared_ptr<Window> window = findWindow(handle);
    if (!window) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    if (!rect) return fail(ERROR_INVALID_PARAMETER, FALSE);
    std::lock_guard<std::mutex> lock(window->mutex);
    *rect = RECT{0, 0, window->minimized ? 0 : window->width, window->minimized ? 0 : window->height};
    return TRUE;
}

WINAPI_EXPORT BOOL GetWindowRect(HWND handle, LPRECT rect) {
    std::shared_ptr<Window> window = findWindow(handle);
    if (!window) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    if (!rect) return fail(ERROR_INVALID_PARAMETER, FALSE);
    std::lock_guard<std::mutex> lock(window->mutex);
    // The minimised rectangle comes out as (-32000, -32000, -31840, -31972), whatever the normal
    // placement is.
    if (window->minimized)
        *rect = RECT{kIconicPosition, kIconicPosition, kIconicPosition + kIconicWidth, kIconicPosition + kIconicHeight};
    else
        *rect = RECT{window->x, window->y, window->x + window->width, window->y + window->height};
    return TRUE;
}

// Adds the window origin to the point in place. With the window at (100, 50), the point (10, 20)
// becomes (110, 70).
WINAPI_EXPORT BOOL ClientToScreen(HWND handle, POINT* point) {
    std::shared_ptr<Window> window = findWindow(handle);
    if (!window) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    if (!point) return fail(ERROR_INVALID_PARAMETER, FALSE);
    std::lock_guard<std::mutex> lock(window->mutex);
    point->x += window->minimized ? kIconicPosition : window->x;
    point->y += window->minimized ? kIconicPosition : window->y;
    return TRUE;
}

WINAPI_EXPORT BOOL PostMessageA(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    // A null window would mean the thread's own queue; there are no thread queues here.
    std::shared_ptr<Window> window = findWindow(handle);
    if (!window) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    std::lock_guard<std::mutex> lock(window->mutex);
    // With 10000 messages waiting, the next one is refused until OrvPlatform_TakeMessage removes
    // one.
    if (window->messages.size() >= kMaxPostedMessages) return fail(ERROR_NOT_ENOUGH_QUOTA, FALSE);
    try {
        window->messages.push_back(OrvPostedMessage{message, wParam, lParam});
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    }
    return TRUE;
}

WINAPI_EXPORT BOOL InvalidateRect(HWND handle, const RECT* /*rect*/, BOOL /*erase*/) {
    if (!handle) return TRUE; // "all windows": nothing here repaints on its own
    std::shared_ptr<Window> window = findWindow(handle);
    if (!window) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    std::lock_guard<std::mutex> lock(window->mutex);
    // Calls are counted one by one and not merged, and neither the rectangle nor the visibility of
    // the window matters.
    ++window->invalidations;
    return TRUE;
}

// ---- monitors ----

WINAPI_EXPORT BOOL OrvPlatform_SetMonitors(const RECT* rects, int count) {
    // The new layout is built and checked here first, so one bad rectangle leaves the current
    // layout as it was.
    std::vector<RECT> next;
    // No rectangles means a return to the default single monitor, which also keeps the list from
    // becoming empty.
    if (!rects || count == 0) {
        next.push_back(RECT{0, 0, 1920, 1080});
    } else {
        if (count < 0 || count > kMaxMonitors) return fail(ERROR_INVALID_PARAMETER, FALSE);
        for (int i = 0; i < count; ++i) {
            if (rects[i].right <= rects[i].left || rects[i].bottom <= rects[i].top) return fail(ERROR_INVALID_PARAMETER, FALSE);
            next.push_back(rects[i]);
        }
    }
    MonitorLayout& l = layout();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.rects.swap(next);
    if (++l.generation == 0) l.generation = 1; // handles of the old layout become stale
    return TRUE;
}

WINAPI_EXPORT HMONITOR MonitorFromRect(const RECT* rect, DWORD flags) {
    if (!rect) return fail(ERROR_INVALID_PARAMETER, static_cast<HMONITOR>(nullptr));
    return monitorFor(*rect, flags);
}

WINAPI_EXPORT HMONITOR MonitorFromPoint(POINT point, DWORD flags) {
    // A rectangle without area makes monitorFor search by containment instead of overlap.
    return monitorFor(RECT{point.x, point.y, point.x, point.y}, flags);
}

WINAPI_EXPORT HMONITOR MonitorFromWindow(HWND handle, DWORD flags) {
    std::shared_ptr<Window> window = findWindow(handle);
    if (!window) return fail(ERROR_INVALID_WINDOW_HANDLE, static_cast<HMONITOR>(nullptr));
    RECT r;
    {
        // A minimised window belongs to the monitor of its normal placement.
        std::lock_guard<std::mutex> lock(window->mutex);
        // Copied out so that the window mutex is released before monitorFor takes the layout lock.
        r = RECT{window->x, window->y, window->x + window->width, window->y + window->height};
    }
    return monitorFor(r, flags);
}

WINAPI_EXPORT BOOL GetMonitorInfoA(HMONITOR monitor, LPMONITORINFO info) {
    // A larger cbSize is accepted, as from a caller passing MONITORINFOEXA, but just the
    // MONITORINFO fields are filled in.
    if (!info || info->cbSize < sizeof(MONITORINFO)) return fail(ERROR_INVALID_PARAMETER, FALSE);
    RECT rect;
    bool primary = false;
    if (!decodeMonitor(monitor, rect, primary)) return fail(ERROR_INVALID_MONITOR_HANDLE, FALSE);
    info->rcMonitor = rect;
    info->rcWork = rect; // no task bar takes space here
    info->dwFlags = primary ? MONITORINFOF_PRIMARY : 0;
    return TRUE;
}

WINAPI_EXPORT BOOL EnumDisplayMonitors(HDC dc, const RECT* clip, MONITORENUMPROC proc, LPARAM data) {
    if (!proc) return fail(ERROR_INVALID_PARAMETER, FALSE);
    if (dc) return fail(ERROR_INVALID_HANDLE, FALSE); // no device contexts yet
    std::vector<RECT> rects;
    uint32_t generation;
    {
        MonitorLayout& l = layout();
        std::lock_guard<std::mutex> lock(l.mutex);
        // Works on a copy so that the callback runs without the layout lock and may itself call
        // the monitor functions. If it replaces the layout, the handles still to be passed are
        // already stale.
        rects = l.rects;
        generation = l.generation;
    }
    for (size_t i = 0; i < rects.size(); ++i) {
        RECT r = rects[i];
        if (clip) {
            // The callback receives the part inside the clip. A clip of {1000, 0, 3000, 500} turns
            // the default monitor into {1000, 0, 1920, 500}; a monitor wholly outside is skipped.
            r = RECT{std::max(r.left, clip->left), std::max(r.top, clip->top), std::min(r.right, clip->right),
                     std::min(r.bottom, clip->bottom)};
            if (r.right <= r.left || r.bottom <= r.top) continue;
        }
        if (!proc(encodeMonitor(generation, i), nullptr, &r, data)) break;
    }
    return TRUE;
}

WINAPI_EXPORT int GetSystemMetrics(int index) {
    MonitorLayout& l = layout();
    std::lock_guard<std::mutex> lock(l.mutex);
    const RECT& primary = l.rects.front();
    // Grows into the bounding box of all monitors. A primary {0, 0, 1920, 1080} with {-1280, 0, 0,
    // 1024} to its left gives a virtual screen that starts at x = -1280 and is 3200 wide, while
    // SM_CXSCREEN stays 1920.
    RECT all = primary;
    for (const RECT& r : l.rects) {
        all.left = std::min(all.left, r.left);
        all.top = std::min(all.top, r.top);
        all.right = std::max(all.right, r.right);
        all.bottom = std::max(all.bottom, r.bottom);
    }
    switch (index) {
    case SM_CXSCREEN: return primary.right - primary.left;
    case SM_CYSCREEN: return primary.bottom - primary.top;
    case SM_XVIRTUALSCREEN: return all.left;
    case SM_YVIRTUALSCREEN: return all.top;
    case SM_CXVIRTUALSCREEN: return all.right - all.left;
    case SM_CYVIRTUALSCREEN: return all.bottom - all.top;
    case SM_CMONITORS: return int(l.rects.size());
    default: return 0;
    }
}

} // extern "C"
