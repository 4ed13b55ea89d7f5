#include "video/DisplayManager.h"

CDisplayManager::CDisplayManager(int32_t port) : m_nPort(port) {}

CDisplayManager::~CDisplayManager() = default;

int32_t CDisplayManager::Init(HWND window) {
    if (window == nullptr) return 1;
    m_hWnd = window;
    m_bInit = 1;
    return 0;
}

int32_t CDisplayManager::Reset() {
    m_bInit = 0;
    return 0;
}

int32_t CDisplayManager::SetDecCallBackMode(uint32_t mode) {
    m_nDecCBMode = mode;
    return 1;
}

void CDisplayManager::DrawHook(uint32_t, HDC, int32_t, int32_t, int32_t, int32_t) {}
