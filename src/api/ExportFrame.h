// Helpers shared by the export functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "api/PortManager.h"
#include "engine/Player.h"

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

// The port lock of a lifecycle export. A client thread waits for it. An engine thread of the
// same port (a client callback on the play thread, for one) must not wait while another thread
// stops the port, since that thread holds the lock and waits for the engine thread: it is
// refused at once then (Held() false, the export returns its failure value).
class CPortLockGuard {
public:
    explicit CPortLockGuard(int32_t port) : m_pLock(&g_portManager.m_portLock[port]) {
        if (CurrentEnginePort() != port) {
            m_pLock->Lock();
            m_bHeld = true;
            return;
        }
        for (;;) {
            if (m_pLock->TryLock()) {
                m_bHeld = true;
                return;
            }
            if (g_portManager.m_nStopping[port].load() > 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~CPortLockGuard() {
        if (m_bHeld) m_pLock->Unlock();
    }
    CPortLockGuard(const CPortLockGuard&) = delete;
    CPortLockGuard& operator=(const CPortLockGuard&) = delete;
    bool Held() const { return m_bHeld; }

private:
    CLock* m_pLock;
    bool m_bHeld = false;
};

// Marks the port as being stopped for the scope (set before the port lock is taken).
class CStoppingScope {
public:
    explicit CStoppingScope(int32_t port) : m_nPort(port) { g_portManager.m_nStopping[port].fetch_add(1); }
    ~CStoppingScope() { g_portManager.m_nStopping[m_nPort].fetch_sub(1); }
    CStoppingScope(const CStoppingScope&) = delete;
    CStoppingScope& operator=(const CStoppingScope&) = delete;

private:
    int32_t m_nPort;
};
