// The trace sink (OutputDebugStringA), the tick clocks, Sleep, the local time and thread priority.
#include "internal.h"
#include "orvane_platform.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace orvane_platform {
namespace {

// ---- trace sink ----
// A hook call in progress counts against the hook's generation; OrvPlatform_SetTraceHook waits
// until the calls of the hook it replaces have returned, so a test may free what the old hook
// used as soon as the set returns. A hook that traces or sets the hook itself does not wait
// for itself (and its own traces do not re-enter it).
struct TraceSink {
    std::mutex mutex;
    std::condition_variable idle;
    std::mutex setMutex; // one replacement at a time
    OrvTraceHook hook = nullptr;
    void* user = nullptr;
    uint64_t generation = 0;
    int active[2] = {0, 0};
};
TraceSink& sink() {
    static TraceSink* s = new TraceSink(); // never destroyed: traces may come from other unloading code
    return *s;
}
thread_local int t_inHook = 0;

bool traceToStderr() {
    static const bool enabled = [] {
        const char* value = std::getenv("ORVANE_TRACE");
        return value && std::strcmp(value, "1") == 0;
    }();
    return enabled;
}

// ---- ticks ----
std::atomic<uint64_t> g_tickOffset{0};

uint64_t monotonicMs() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

} // namespace
} // namespace orvane_platform

using namespace orvane_platform;

extern "C" {

WINAPI_EXPORT void OrvPlatform_SetTraceHook(OrvTraceHook hook, void* user) {
    TraceSink& s = sink();
    if (t_inHook) {
        // From inside a hook: replace without waiting (the caller's own call is still running).
        std::lock_guard<std::mutex> lock(s.mutex);
        s.hook = hook;
        s.user = user;
        ++s.generation;
        return;
    }
    std::lock_guard<std::mutex> serial(s.setMutex);
    std::unique_lock<std::mutex> lock(s.mutex);
    uint64_t old = s.generation;
    s.hook = hook;
    s.user = user;
    ++s.generation;
    s.idle.wait(lock, [&] { return s.active[old & 1] == 0; });
}

WINAPI_EXPORT void OutputDebugStringA(LPCSTR text) {
    if (!text) return;
    if (traceToStderr()) {
        std::fwrite(text, 1, std::strlen(text), stderr);
        std::fflush(stderr);
    }
    if (t_inHook) return;
    TraceSink& s = sink();
    OrvTraceHook hook;
    void* user;
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        hook = s.hook;
        user = s.user;
        generation = s.generation;
        if (!hook) return;
        ++s.active[generation & 1];
    }
    ++t_inHook;
    try {
        hook(text, user);
    } catch (...) {
        // A throwing hook must not unwind through the caller's trace line.
    }
    --t_inHook;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        --s.active[generation & 1];
    }
    s.idle.notify_all();
}

WINAPI_EXPORT void OrvPlatform_SetTickOffset(ULONGLONG offset) { g_tickOffset.store(offset); }

WINAPI_EXPORT ULONGLONG GetTickCount64() { return monotonicMs() + g_tickOffset.load(std::memory_order_relaxed); }
WINAPI_EXPORT DWORD GetTickCount() { return DWORD(GetTickCount64() & 0xFFFFFFFFu); }
WINAPI_EXPORT DWORD timeGetTime() { return GetTickCount(); }

WINAPI_EXPORT void Sleep(DWORD ms) {
    if (ms == 0) {
        std::this_thread::yield();
        return;
    }
    if (ms == INFINITE) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

WINAPI_EXPORT void GetLocalTime(LPSYSTEMTIME out) {
    if (!out) return;
    timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    time_t seconds = ts.tv_sec;
    struct tm local;
    if (!::localtime_r(&seconds, &local)) {
        std::memset(out, 0, sizeof *out);
        return;
    }
    out->wYear = WORD(local.tm_year + 1900);
    out->wMonth = WORD(local.tm_mon + 1);
    out->wDayOfWeek = WORD(local.tm_wday);
    out->wDay = WORD(local.tm_mday);
    out->wHour = WORD(local.tm_hour);
    out->wMinute = WORD(local.tm_min);
    out->wSecond = WORD(local.tm_sec > 59 ? 59 : local.tm_sec);
    out->wMilliseconds = WORD(ts.tv_nsec / 1000000);
}

WINAPI_EXPORT HANDLE GetCurrentThread() { return kCurrentThreadPseudoHandle; }

WINAPI_EXPORT BOOL SetThreadPriority(HANDLE thread, int priority) {
    if (thread != kCurrentThreadPseudoHandle && !HandleTable::instance().find<Object>(thread, Kind::Thread))
        return fail(ERROR_INVALID_HANDLE, FALSE);
    if (thread != kCurrentThreadPseudoHandle) return TRUE; // other threads: accepted, left as they are
    // Best effort through the thread's nice value; raising it usually needs a privilege the
    // process lacks (EPERM), and the request then quietly stays unfulfilled.
    int nice = 0;
    if (priority >= THREAD_PRIORITY_TIME_CRITICAL) nice = -10;
    else if (priority >= THREAD_PRIORITY_HIGHEST) nice = -5;
    else if (priority >= THREAD_PRIORITY_ABOVE_NORMAL) nice = -2;
    else if (priority == THREAD_PRIORITY_NORMAL) nice = 0;
    else if (priority >= THREAD_PRIORITY_BELOW_NORMAL) nice = 2;
    else nice = 5;
    pid_t tid = pid_t(::syscall(SYS_gettid));
    int saved = errno;
    (void)::setpriority(PRIO_PROCESS, id_t(tid), nice);
    errno = saved;
    return TRUE;
}

} // extern "C"
