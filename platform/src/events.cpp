// Events and waits: auto-reset events release one waiter and clear themselves; manual-reset
// events stay set until ResetEvent.
#include "internal.h"

#include <chrono>
#include <condition_variable>

namespace orvane_platform {
namespace {

struct Event : Object {
    Event(bool manual, bool initial) : Object(Kind::Event), manualReset(manual), signaled(initial) {}
    std::mutex mutex;
    std::condition_variable cv;
    const bool manualReset;
    bool signaled;
};

std::shared_ptr<Event> findEvent(HANDLE handle) { return HandleTable::instance().find<Event>(handle, Kind::Event); }

} // namespace
} // namespace orvane_platform

using namespace orvane_platform;

extern "C" {

WINAPI_EXPORT HANDLE CreateEventA(void* /*security*/, BOOL manualReset, BOOL initialState, LPCSTR name) {
    if (name && *name) return fail(ERROR_NOT_SUPPORTED, static_cast<HANDLE>(nullptr)); // no named objects here
    std::shared_ptr<Event> event;
    try {
        event = std::make_shared<Event>(manualReset != FALSE, initialState != FALSE);
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HANDLE>(nullptr));
    }
    HANDLE handle = HandleTable::instance().insert(event);
    if (!handle) return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HANDLE>(nullptr));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

WINAPI_EXPORT BOOL SetEvent(HANDLE handle) {
    std::shared_ptr<Event> event = findEvent(handle);
    if (!event) return fail(ERROR_INVALID_HANDLE, FALSE);
    {
        std::lock_guard<std::mutex> lock(event->mutex);
        event->signaled = true;
    }
    // All waiters wake even for an auto-reset event: the first to take the lock clears it, the
    // others find it clear and wait on (a single notify could land on a waiter that timed out).
    event->cv.notify_all();
    return TRUE;
}

WINAPI_EXPORT BOOL ResetEvent(HANDLE handle) {
    std::shared_ptr<Event> event = findEvent(handle);
    if (!event) return fail(ERROR_INVALID_HANDLE, FALSE);
    std::lock_guard<std::mutex> lock(event->mutex);
    event->signaled = false;
    return TRUE;
}

WINAPI_EXPORT DWORD WaitForSingleObject(HANDLE handle, DWORD ms) {
    std::shared_ptr<Event> event = findEvent(handle);
    if (!event) return fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    std::unique_lock<std::mutex> lock(event->mutex);
    auto ready = [&] { return event->signaled; };
    if (ms == INFINITE) {
        event->cv.wait(lock, ready);
    } else if (!event->cv.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), ready)) {
        return WAIT_TIMEOUT;
    }
    if (!event->manualReset) event->signaled = false;
    return WAIT_OBJECT_0;
}

} // extern "C"
