#include "video/GDIRender.h"

#include <cstdlib>
#include <cstring>

bool RgbBuffer::Resize(uint32_t newWidth, uint32_t newHeight) {
    if (data != nullptr && width == newWidth && height == newHeight) return true;
    const uint64_t bytes = static_cast<uint64_t>(newWidth) * newHeight * 3;
    if (bytes > 0xFFFFFFFFu) return false;
    if (data == nullptr || capacity < bytes) {
        std::free(data);
        data = static_cast<uint8_t*>(std::malloc(bytes == 0 ? 1 : bytes));
        capacity = data != nullptr ? static_cast<uint32_t>(bytes) : 0;
        if (data == nullptr) {
            width = height = 0;
            return false;
        }
    }
    std::memset(data, 0, bytes);
    width = newWidth;
    height = newHeight;
    return true;
}

void RgbBuffer::Free() {
    std::free(data);
    data = nullptr;
    width = height = 0;
}

GDIRender::GDIRender() = default;

GDIRender::~GDIRender() {
    m_work.Free();
    m_rgb.Free();
}

int32_t GDIRender::Init(uint32_t port, HWND window, int32_t width, int32_t height, DrawCallback callback) {
    m_nPort = port;
    m_hWnd = window;
    m_nPictureWidth = width;
    m_nPictureHeight = height;
    m_pDrawCallback = callback;
    return 0;
}

int32_t GDIRender::Release() {
    return 0;
}

// Placeholder until the GDI drawing path exists: records the picture size only.
int32_t GDIRender::Render(const uint8_t*, const uint8_t*, const uint8_t*, int32_t width, int32_t height, int32_t,
                          const RECT*) {
    CAutoLock guard(&m_lock);
    m_nPictureWidth = width;
    m_nPictureHeight = height;
    return 0;
}

void GDIRender::UpdateWindowRect() {}

int32_t GDIRender::ChangeWnd(HWND window) {
    if (window == nullptr) return -1;
    if (window == m_hWnd) return 0;
    CAutoLock guard(&m_lock);
    m_hWnd = window;
    Init(m_nPort, window, 0, 0, m_pDrawCallback);
    return 0;
}

void GDIRender::SetMontion(uint8_t enable, uint32_t rows, uint32_t columns, const void* cells, uint32_t) {
    m_nMotionFlag = enable;
    m_nMotionRows = rows;
    m_nMotionColumns = columns;
    if (cells != nullptr) std::memcpy(&m_nMotionWord, cells, sizeof(m_nMotionWord));
}

void GDIRender::GetPictureSize(int32_t* width, int32_t* height) {
    if (width != nullptr) *width = m_nPictureWidth;
    if (height != nullptr) *height = m_nPictureHeight;
}

void GDIRender::RectangleRegion(const RECT* rect) {
    if (rect == nullptr) return;
    m_bRegionSet = 1;
    if (rect->left == rect->right && rect->top == rect->bottom) {
        m_nDrawMode = 0;
        return;
    }
    m_rcRegion = *rect;
    m_nDrawMode = 3;
}

void GDIRender::DrawRegionFrame(HDC) {}
