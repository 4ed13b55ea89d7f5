// The library's debug trace: one formatted line to the debugger output.
#pragma once

#include <cstdint>

// A trace format that does not fit its arguments is a build error in every file that traces:
// a window handle passed to "%d" must go through TraceHandle.
#pragma GCC diagnostic error "-Wformat"

// Formats with printf rules into a 256-byte buffer (at most 255 characters, longer output is
// cut) and writes it with OutputDebugStringA. Always returns 0; safe on any thread.
int32_t DebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Window handles are traced with "%d": the low 32 bits of the handle as an int.
template <class H> inline int TraceHandle(H handle) {
    return static_cast<int>(reinterpret_cast<intptr_t>(handle));
}
