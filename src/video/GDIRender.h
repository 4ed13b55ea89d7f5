// The GDI renderer: converts the picture to 32-bit RGB with libyuv (box-scaling it first when the
// client is narrower than the picture) and stretches it onto the window's whole client area with
// StretchDIBits; then the draw hook paints on top.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/Lock.h"
#include "video/VideoRender.h"

// A growable block of 32-bit pixel rows in blue, green, red, unused byte order (the layout of a
// 32-bit DIB; rows of 4-byte pixels are always 4-byte aligned, so any width can be handed to
// StretchDIBits as it is). Never shrinks.
struct RgbBuffer {
    uint8_t* data = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;   // bytes per row
    uint32_t capacity = 0; // bytes of the block

    static constexpr uint32_t kBytesPerPixel = 4;
    static uint32_t StrideFor(uint32_t width) { return width * kBytesPerPixel; }
    // Nothing when the size is unchanged; otherwise grows the block to at least stride x height
    // bytes and zeroes them. False when the size is too large or the allocation fails (the
    // buffer is then empty).
    bool Resize(uint32_t newWidth, uint32_t newHeight);
    // Like Resize, without zeroing: for a buffer about to be written whole.
    bool Hold(uint32_t newWidth, uint32_t newHeight);
    uint8_t* Row(uint32_t y) const { return data + static_cast<size_t>(y) * stride; }
    void Free();

private:
    bool Grow(uint32_t newWidth, uint32_t newHeight, bool zero);
};

class GDIRender : public VideoRender {
public:
    GDIRender();
    ~GDIRender() override;

    int32_t Init(uint32_t port, HWND window, int32_t width, int32_t height, DrawCallback callback) override;
    int32_t Release() override;
    int32_t Render(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width, int32_t height,
                   int32_t stride, const RECT* sourceRect) override;
    void UpdateWindowRect() override;
    int32_t ChangeWnd(HWND window) override;
    void SetMontion(uint8_t enable, uint32_t rows, uint32_t columns, const void* cells,
                    uint32_t length) override;
    void GetPictureSize(int32_t* width, int32_t* height) override;
    void RectangleRegion(const RECT* rect) override;

    HWND GetWindow() const { return m_hWnd.load(); }

private:
    void DrawRegionFrame(HDC dc, const RECT& region);
    // Scales/converts the picture into m_rgb; gives the converted size. False when a buffer
    // cannot be had.
    bool Convert(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width, int32_t height,
                 int32_t stride, int32_t clientWidth, int32_t clientHeight, int32_t* convertedWidth,
                 int32_t* convertedHeight);

    // A picture as large as the client, uncropped: converted and drawn in bands of rows, each
    // band converted into a small DIB that stays in the cache and put onto the window 1:1. False
    // when nothing was drawn.
    bool DrawOneToOne(HDC windowDc, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width,
                      int32_t height, int32_t stride);

    uint32_t m_nPort = 0;
    std::atomic<HWND> m_hWnd{nullptr};
    CLock m_lock;
    DrawCallback m_pDrawCallback = nullptr;
    RgbBuffer m_rgb;
    RgbBuffer m_work;
    int32_t m_nBitmapWidth = 0;
    int32_t m_nBitmapHeight = 0;
    int32_t m_nPictureWidth = 355;
    int32_t m_nPictureHeight = 288;
    uint32_t m_nMotionFlag = 0;
    uint32_t m_nMotionRows = 0;
    uint32_t m_nMotionColumns = 0;
    uint32_t m_nMotionWord = 0;
    int32_t m_nClientWidth = 0;
    int32_t m_nClientHeight = 0;
};
