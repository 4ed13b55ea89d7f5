// Helpers shared by the export functions.
#pragma once

#include <cstdint>

#include "api/PortManager.h"

// Runs an export body; a failure raised inside becomes the export's failure value, so that no
// exception reaches the client.
template <class R, class F> inline R GuardExport(R failure, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

inline void SetPortError(int32_t port, uint32_t code) {
    if (IsValidPort(port)) g_portManager.m_nLastError[port] = code;
}

inline HWND ToWindow(void* window) {
    return static_cast<HWND>(window);
}
