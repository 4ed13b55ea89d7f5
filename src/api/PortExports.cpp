// Port hand-out, last errors, capabilities and the notification-message exports.
#include "OrvaneModule.h"
#include "api/ExportFrame.h"
#include "api/PortManager.h"

// Hands out the lowest free number from 1 up: with 1 and 3 taken it gives 2. Port 0 is never
// handed out, though IsValidPort accepts it. When all are taken the result is 0 and *port is not
// written.
int32_t ORVANE_GetPort(uint32_t* port) {
    if (port == nullptr) return 0;
    return GuardExport<int32_t>(0, [&] {
        CAutoLock guard(&g_portLock);
        for (uint32_t p = 1; p < ORVANE_MAX_PORT; ++p) {
            if (g_bPortInUse[p] == 0) {
                // Marked under the same lock as the test, or two threads could get the same port.
                g_bPortInUse[p] = 1;
                *port = p;
                return 1;
            }
        }
        return 0;
    });
}

// Clears only the in-use mark; the port's objects stay in the table, so stop and close come first.
// Freeing a free port also gives 1.
int32_t ORVANE_FreePort(int32_t port) {
    return GuardExport<int32_t>(0, [&] {
        CAutoLock guard(&g_portLock);
        if (!IsValidPort(port)) return 0;
        g_bPortInUse[port] = 0;
        return 1;
    });
}

uint32_t ORVANE_GetLastError(int32_t port) {
    return g_portManager.GetLastError(port);
}

uint32_t ORVANE_GetCaps(void) {
    return g_portManager.GetCaps();
}

uint32_t ORVANE_GetSdkVersion(void) {
    return g_portManager.GetSdkVersion();
}

uint32_t ORVANE_GetFileHeadLength(void) {
    return 128;
}

namespace {

int32_t SetNotify(int32_t port, bool fileEnd, void* window, uint32_t message) {
    return GuardExport<int32_t>(0, [&] {
        // Makes the port's missing objects, both message records included, so a window can be set
        // before anything is opened.
        if (g_portManager.CheckPort(port) != 0) return 0;
        NotifyMessage* record =
            fileEnd ? g_portManager.m_pFileEndMsg[port] : g_portManager.m_pImageSizeMsg[port];
        record->Set(ToWindow(window), message);
        return 1;
    });
}

} // namespace

int32_t ORVANE_SetFileEndMsg(int32_t port, ORVANE_HWND window, uint32_t message) {
    return SetNotify(port, true, window, message);
}

int32_t ORVANE_SetImageSizeChangeMsg(int32_t port, ORVANE_HWND window, uint32_t message) {
    return SetNotify(port, false, window, message);
}
