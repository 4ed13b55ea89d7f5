// A window message the library posts for a port event (end of file, picture-size change).
#pragma once

#include <cstdint>
#include <mutex>

#include "windows.h"

// A client thread fills the record while the play thread may read it to post the message: the
// window and the message are written and read as one unit, so a post never goes to the window
// of one registration with the message number of another.
struct NotifyMessage {
    uint32_t enabled = 0;  // 1 once a setter filled it; stays enabled
    HWND window = nullptr; // window to post to
    uint32_t message = 0;  // message number

    // Replaces window and message and enables the record.
    void Set(HWND newWindow, uint32_t newMessage) {
        std::lock_guard<std::mutex> guard(m_lock);
        window = newWindow;
        message = newMessage;
        enabled = 1;
    }
    // The window and message to post to; false (nothing written) while the record is not enabled.
    bool Read(HWND* postWindow, uint32_t* postMessage) const {
        std::lock_guard<std::mutex> guard(m_lock);
        if (enabled == 0) return false;
        if (postWindow != nullptr) *postWindow = window;
        if (postMessage != nullptr) *postMessage = message;
        return true;
    }

private:
    mutable std::mutex m_lock;
};
