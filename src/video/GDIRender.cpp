#include "video/GDIRender.h"

#include <libyuv.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/DebugPrint.h"
#include "video/RenderScope.h"

namespace {

constexpr uint32_t kFrameColor = 0x00FF00; // green, COLORREF

// A converted side: the client side rounded down to a multiple of 4, but never below 4, so that a
// client 2 or 3 pixels across still gets a picture to stretch.
int32_t RoundedSide(int32_t side) {
    return std::max<int32_t>(side - side % 4, 4);
}

} // namespace

bool RgbBuffer::Grow(uint32_t newWidth, uint32_t newHeight, bool zero) {
    if (data != nullptr && width == newWidth && height == newHeight) return true;
    if (newWidth > 0x3FFFFFFFu) return false;
    const uint64_t rowBytes = static_cast<uint64_t>(newWidth) * kBytesPerPixel;
    const uint64_t bytes = rowBytes * newHeight;
    if (bytes > 0x7FFFFFFFu) return false;
    if (data == nullptr || capacity < bytes) {
        std::free(data);
        data = static_cast<uint8_t*>(std::malloc(bytes == 0 ? 1 : bytes));
        if (data == nullptr) {
            width = height = stride = capacity = 0;
            return false;
        }
        capacity = static_cast<uint32_t>(bytes);
    }
    if (zero) std::memset(data, 0, bytes);
    width = newWidth;
    height = newHeight;
    stride = static_cast<uint32_t>(rowBytes);
    return true;
}

bool RgbBuffer::Resize(uint32_t newWidth, uint32_t newHeight) {
    return Grow(newWidth, newHeight, true);
}

bool RgbBuffer::Hold(uint32_t newWidth, uint32_t newHeight) {
    return Grow(newWidth, newHeight, false);
}

void RgbBuffer::Free() {
    std::free(data);
    data = nullptr;
    width = height = stride = capacity = 0;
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

bool GDIRender::Convert(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width, int32_t height,
                        int32_t stride, int32_t cw, int32_t ch, int32_t* convertedWidth,
                        int32_t* convertedHeight) {
    const int32_t chromaStride = stride / 2;
    if (cw < width) {
        // A client narrower than the picture: box-scale to about the client size first.
        const int32_t sw = RoundedSide(cw), sh = RoundedSide(ch);
        // The work buffer is written whole by the scaler: no need to zero it.
        if (!m_rgb.Resize(sw, sh) || !m_work.Hold(sw, sh)) return false;
        uint8_t* wy = m_work.data;
        uint8_t* wu = wy + static_cast<size_t>(sw) * sh;
        uint8_t* wv = wy + static_cast<size_t>(sw) * sh * 5 / 4;
        libyuv::I420Scale(y, stride, u, chromaStride, v, chromaStride, width, height, wy, sw, wu, sw / 2, wv,
                          sw / 2, sw, sh, libyuv::kFilterBox);
        libyuv::I420ToARGB(wy, sw, wu, sw / 2, wv, sw / 2, m_rgb.data, static_cast<int>(m_rgb.stride), sw, -sh);
        *convertedWidth = sw;
        *convertedHeight = sh;
        return true;
    }
    if (!m_rgb.Resize(width, height)) return false;
    // One pass to 32-bit pixels (libyuv's "ARGB" is B, G, R, A in memory, the 32-bit DIB order;
    // the platform ignores the fourth byte). The negative height writes the bottom row first: the
    // row order of a bottom-up DIB.
    libyuv::I420ToARGB(y, stride, u, chromaStride, v, chromaStride, m_rgb.data, static_cast<int>(m_rgb.stride),
                       width, -height);
    *convertedWidth = width;
    *convertedHeight = height;
    return true;
}

int32_t GDIRender::Render(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width, int32_t height,
                          int32_t stride, const RECT* sourceRect) {
    CRenderScope scope; // before the lock: work deferred by the draw hook runs after it is left
    CAutoLock guard(&m_lock);
    // A picture without planes, or with rows shorter than its width, cannot be read safely.
    if (y == nullptr || u == nullptr || v == nullptr || width <= 0 || height <= 0 || stride < width)
        return -1;
    m_nPictureWidth = width;
    m_nPictureHeight = height;

    const HWND window = m_hWnd.load();
    RECT client{};
    if (!GetClientRect(window, &client)) return -1;
    const int32_t cw = client.right - client.left, ch = client.bottom - client.top;
    if (cw < 2 || ch < 2 || !IsWindowVisible(window)) return 0;
    m_nClientWidth = cw;
    m_nClientHeight = ch;

    // The part of the picture to show: a source rectangle is clipped to the picture first (one
    // outside it, or empty, shows the whole picture).
    RECT part{};
    const bool crop = sourceRect != nullptr && ClipSourceRect(*sourceRect, width, height, &part);

    if (!crop && cw == width && ch == height) {
        // The common case of a window made for the picture: no scaling, no crop.
        HDC windowDc = GetWindowDC(window);
        if (windowDc == nullptr) return -1;
        const bool drawn = DrawOneToOne(windowDc, y, u, v, width, height, stride);
        if (drawn) {
            if (m_pDrawCallback != nullptr)
                m_pDrawCallback(m_nPort, windowDc, cw, ch, m_nPictureWidth, m_nPictureHeight);
            RECT region;
            if (RegionFrame(&region)) DrawRegionFrame(windowDc, region);
        }
        ReleaseDC(window, windowDc);
        return drawn ? 0 : -1;
    }

    int32_t sw = 0, sh = 0;
    if (!Convert(y, u, v, width, height, stride, cw, ch, &sw, &sh)) return -1;

    // The picture goes straight onto the window's device context: a memory-DC copy in between
    // would only add a pass over the client area.
    HDC windowDc = GetWindowDC(window);
    if (windowDc == nullptr) return -1;

    // A crop is mapped into the converted size, rounded down to multiples of 4 but keeping at
    // least one pixel.
    int32_t left = 0, top = 0;
    if (crop) {
        left = static_cast<int32_t>(int64_t(part.left) * sw / width);
        const int32_t right = static_cast<int32_t>(int64_t(part.right) * sw / width);
        top = static_cast<int32_t>(int64_t(part.top) * sh / height);
        const int32_t bottom = static_cast<int32_t>(int64_t(part.bottom) * sh / height);
        int32_t bw = right - left, bh = bottom - top;
        bw = bw - bw % 4 > 0 ? bw - bw % 4 : std::max(bw, 1);
        bh = bh - bh % 4 > 0 ? bh - bh % 4 : std::max(bh, 1);
        left = std::min(left, sw - bw);
        top = std::min(top, sh - bh);
        m_nBitmapWidth = bw;
        m_nBitmapHeight = bh;
    } else {
        m_nBitmapWidth = sw;
        m_nBitmapHeight = sh;
    }

    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = m_nBitmapWidth;
    info.bmiHeader.biHeight = m_nBitmapHeight; // positive: bottom-up
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    info.bmiHeader.biSizeImage = RgbBuffer::StrideFor(m_nBitmapWidth) * m_nBitmapHeight;

    const int previousMode = SetStretchBltMode(windowDc, COLORONCOLOR);
    bool drawn = true;
    if (!crop) {
        drawn = StretchDIBits(windowDc, 0, 0, cw, ch, 0, 0, sw, sh, m_rgb.data, &info, DIB_RGB_COLORS, SRCCOPY) != 0;
    } else if (m_work.Hold(m_nBitmapWidth, m_nBitmapHeight)) {
        // The RGB buffer holds the picture bottom row first, so the region's bottom row is
        // copied first as well.
        const size_t rowBytes = static_cast<size_t>(m_nBitmapWidth) * RgbBuffer::kBytesPerPixel;
        for (int32_t i = 0; i < m_nBitmapHeight; ++i) {
            const uint8_t* from =
                m_rgb.Row(sh - top - m_nBitmapHeight + i) + static_cast<size_t>(left) * RgbBuffer::kBytesPerPixel;
            std::memcpy(m_work.Row(i), from, rowBytes);
        }
        drawn = StretchDIBits(windowDc, 0, 0, cw, ch, 0, 0, m_nBitmapWidth, m_nBitmapHeight, m_work.data, &info,
                              DIB_RGB_COLORS, SRCCOPY) != 0;
    } else {
        drawn = false;
    }
    if (previousMode != 0) SetStretchBltMode(windowDc, previousMode);

    if (drawn) {
        if (m_pDrawCallback != nullptr)
            m_pDrawCallback(m_nPort, windowDc, cw, ch, m_nPictureWidth, m_nPictureHeight);
        RECT region;
        if (RegionFrame(&region)) DrawRegionFrame(windowDc, region);
    }

    ReleaseDC(window, windowDc);
    return drawn ? 0 : -1;
}

bool GDIRender::DrawOneToOne(HDC windowDc, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width,
                             int32_t height, int32_t stride) {
    // A band of 64 rows of a 1920-wide picture is 480 KB: written by the conversion and read by
    // the blit while it is still in the cache, instead of a whole 32-bit picture going out to
    // memory and back. Bands start on even rows, where the chroma rows begin.
    constexpr int32_t kBandRows = 64;
    const int32_t bandRows = std::min(kBandRows, height);
    if (!m_rgb.Hold(width, bandRows)) return false;
    m_nBitmapWidth = width;
    m_nBitmapHeight = height;
    const int32_t chromaStride = stride / 2;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    const int previousMode = SetStretchBltMode(windowDc, COLORONCOLOR);
    bool drawn = true;
    for (int32_t top = 0; top < height && drawn; top += bandRows) {
        const int32_t rows = std::min(bandRows, height - top);
        const size_t chromaRow = static_cast<size_t>(top / 2) * chromaStride;
        libyuv::I420ToARGB(y + static_cast<size_t>(top) * stride, stride, u + chromaRow, chromaStride,
                           v + chromaRow, chromaStride, m_rgb.data, static_cast<int>(m_rgb.stride), width, rows);
        info.bmiHeader.biHeight = -rows; // top-down: the band's rows as they were converted
        info.bmiHeader.biSizeImage = RgbBuffer::StrideFor(width) * rows;
        drawn = StretchDIBits(windowDc, 0, top, width, rows, 0, 0, width, rows, m_rgb.data, &info, DIB_RGB_COLORS,
                              SRCCOPY) != 0;
    }
    if (previousMode != 0) SetStretchBltMode(windowDc, previousMode);
    return drawn;
}

void GDIRender::UpdateWindowRect() {}

int32_t GDIRender::ChangeWnd(HWND window) {
    if (window == nullptr) return -1;
    CAutoLock guard(&m_lock);
    if (window == m_hWnd.load()) return 0;
    Init(m_nPort, window, 0, 0, m_pDrawCallback);
    return 0;
}

void GDIRender::SetMontion(uint8_t enable, uint32_t rows, uint32_t columns, const void* cells,
                           uint32_t length) {
    DebugPrint("GDIRender SetMontion");
    m_nMotionFlag = enable;
    m_nMotionRows = rows;
    m_nMotionColumns = columns;
    if (cells != nullptr && length >= sizeof(m_nMotionWord))
        std::memcpy(&m_nMotionWord, cells, sizeof(m_nMotionWord));
}

void GDIRender::GetPictureSize(int32_t* width, int32_t* height) {
    CAutoLock guard(&m_lock); // Render sets the size on the play thread
    if (width != nullptr) *width = m_nPictureWidth;
    if (height != nullptr) *height = m_nPictureHeight;
}

void GDIRender::RectangleRegion(const RECT* rect) {
    ApplyRectangleRegion(rect);
}

// Four lines through the corners of the region, in window pixels, each with its own move-to.
void GDIRender::DrawRegionFrame(HDC dc, const RECT& r) {
    HPEN pen = CreatePen(PS_SOLID, 1, kFrameColor);
    if (pen == nullptr) return;
    HGDIOBJ previous = SelectObject(dc, pen);
    MoveToEx(dc, r.left, r.top, nullptr);
    LineTo(dc, r.left, r.bottom);
    MoveToEx(dc, r.left, r.bottom, nullptr);
    LineTo(dc, r.right, r.bottom);
    MoveToEx(dc, r.right, r.bottom, nullptr);
    LineTo(dc, r.right, r.top);
    MoveToEx(dc, r.right, r.top, nullptr);
    LineTo(dc, r.left, r.top);
    SelectObject(dc, previous);
    DeleteObject(pen);
}
