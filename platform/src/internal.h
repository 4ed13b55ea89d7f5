// Shared internals of libOrvanePlatform: the one handle table behind every HANDLE, HWND and
// HMODULE, and the mapping of system error numbers to the Windows codes callers test.
#pragma once

#include "windows.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvane_platform {

enum class Kind { File, Event, Module, Thread, Window, DeviceContext, GdiObject, WaveOut, WaveIn, GlContext };

// Every object a handle can name derives from this; the table keeps a shared reference, and
// each call holds its own reference while it works, so a handle closed by another thread
// never frees an object under a running call.
struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    const Kind kind;
};

// Handle values carry a tag, the slot index and the slot's generation. A closed handle's slot
// gets a new generation when reused, so a stale value never reaches the new object; a value
// that was never ours (a pointer, a small integer, -1) fails the tag or range check.
class HandleTable {
public:
    static HandleTable& instance();

    void* insert(std::shared_ptr<Object> object);
    std::shared_ptr<Object> find(const void* handle) const;
    template <typename T>
    std::shared_ptr<T> find(const void* handle, Kind kind) const {
        std::shared_ptr<Object> object = find(handle);
        if (!object || object->kind != kind) return nullptr;
        return std::static_pointer_cast<T>(object);
    }
    // Removes the handle; returns the object it named (null when the handle was not valid).
    std::shared_ptr<Object> remove(const void* handle);
    // Calls fn for every live object of the kind, under the table lock; fn must not call back
    // into the table. Stops when fn returns a non-null handle, which is returned.
    template <typename Fn>
    void* findIf(Kind kind, Fn fn) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < slots_.size(); ++i) {
            const Slot& slot = slots_[i];
            if (slot.object && slot.object->kind == kind && fn(*slot.object)) return encode(i, slot.generation);
        }
        return nullptr;
    }

private:
    struct Slot {
        std::shared_ptr<Object> object;
        uint32_t generation = 0;
    };
    static void* encode(size_t index, uint32_t generation);
    bool decode(const void* handle, size_t& index, uint32_t& generation) const;

    mutable std::mutex mutex_;
    std::vector<Slot> slots_;
    std::vector<size_t> free_;
};

// GetCurrentThread's value: always means the calling thread.
inline HANDLE const kCurrentThreadPseudoHandle = reinterpret_cast<HANDLE>(intptr_t(-2));

// A file name as the product writes it, for the system calls: '\\' separates folders as '/' does
// (as on the original platform), so every backslash becomes a slash. Every function here that
// takes a file or folder name passes it through this first.
inline std::string nativePath(const char* path) {
    std::string native(path != nullptr ? path : "");
    for (char& c : native)
        if (c == '\\') c = '/';
    return native;
}

// Windows code for a system errno value.
DWORD errorFromErrno(int error);
// SetLastError(code) and return value, for the one-line failure paths.
template <typename T>
T fail(DWORD code, T value) {
    SetLastError(code);
    return value;
}

// Gives monitor `index` of the layout a new size, keeping its origin and handle (a display-mode
// change); false for a bad index or size.
bool resizeMonitor(int index, int width, int height);

// An object whose content is, for now, a part of a window's pixels (a DirectDraw surface whose
// last blit went straight into the window): Save gets the window's pixels once, with the
// window's surface held and no platform lock, before they next change or go: at the window's
// next surface lock, resize or destruction.
struct PixelWatch {
    virtual ~PixelWatch() = default;
    virtual void Save(const uint32_t* pixels, int width, int height, int stride) = 0;
};
// False for a bad or destroyed window (nothing is watched then).
bool watchWindowPixels(HWND window, std::shared_ptr<PixelWatch> watch);
// Forgets a watch that has not run; harmless when it ran or the window is gone.
void cancelPixelWatch(HWND window, const PixelWatch* watch);

} // namespace orvane_platform
