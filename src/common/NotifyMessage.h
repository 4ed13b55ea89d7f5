// A window message the library posts for a port event (end of file, picture-size change).
#pragma once

#include <cstdint>

#include "windows.h"

struct NotifyMessage {
    uint32_t enabled; // 1 once a setter filled it; stays enabled
    HWND window;      // window to post to
    uint32_t message; // message number
};
