// Shared helpers of the port API tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "OrvaneModule.h"
#include "api/PortManager.h"
#include "orvane_platform.h"

// Back to a clean table between tests of one process: players stopped and deleted, sources
// closed, last errors cleared, every port free. (Display managers, records and callback
// registries stay, as they do in the product until unload.)
inline void ResetAllPorts() {
    for (int32_t p = 0; p < ORVANE_MAX_PORT; ++p) {
        if (g_portManager.m_pPlayer[p] != nullptr) ORVANE_Stop(p);
        if (g_portManager.m_pDataManager[p] != nullptr) ORVANE_CloseStream(p);
        g_portManager.m_nLastError[p] = 0;
    }
    OrvaneProcessAttach();
}

// Captures every trace text while it exists.
class TraceCapture {
public:
    TraceCapture() { OrvPlatform_SetTraceHook(&TraceCapture::Hook, this); }
    ~TraceCapture() { OrvPlatform_SetTraceHook(nullptr, nullptr); }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }
    bool Contains(const std::string& text) {
        for (const std::string& line : Lines())
            if (line == text) return true;
        return false;
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.clear();
    }

private:
    static void Hook(const char* text, void* user) {
        auto* self = static_cast<TraceCapture*>(user);
        std::lock_guard<std::mutex> guard(self->m_lock);
        self->m_lines.emplace_back(text != nullptr ? text : "");
    }
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};
