// Internals of the GDI layer shared by its object code (gdi.cpp) and its pixel loops
// (gdi_pixels.cpp): the colour conversion, pixel views and the stretch-copy engine.
#pragma once

#include "windows.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane_platform::gdi {

// The one conversion between a COLORREF (0x00BBGGRR) and a surface pixel (bytes B, G, R, X:
// the value 0x00RRGGBB). Everything that writes or reads a colour goes through these two.
inline uint32_t PixelFromColor(COLORREF color) {
    return ((color & 0xFFu) << 16) | (color & 0xFF00u) | ((color >> 16) & 0xFFu);
}
inline COLORREF ColorFromPixel(uint32_t pixel) {
    return ((pixel >> 16) & 0xFFu) | (pixel & 0xFF00u) | ((pixel & 0xFFu) << 16);
}

// 32-bit pixels seen top row first; stride in pixels (negative for a bottom-up block).
struct PixelView {
    uint32_t* top = nullptr;
    int width = 0;
    int height = 0;
    ptrdiff_t stride = 0;
    uint32_t* row(int y) const { return top + static_cast<ptrdiff_t>(y) * stride; }
};

// A source image for the stretch engine: 24-bit (B, G, R) or 32-bit pixels covering the source
// coordinates [originX, originX + width) x [originY, originY + height), its first row at `top`,
// stride in bytes (negative for a bottom-up block).
struct SourceImage {
    const uint8_t* top = nullptr;
    int originX = 0;
    int originY = 0;
    int width = 0;
    int height = 0;
    ptrdiff_t strideBytes = 0;
    int bitsPerPixel = 32;
};

// A rectangle as origin and positive extents; flipX / flipY: its content is mirrored (a blit
// through a mirroring world transform).
struct Extent {
    int x, y, width, height;
    bool flipX = false;
    bool flipY = false;
};

// What a stretch copy writes: destination columns [c0, c1) and rows [r0, r1), and for each of
// them the byte offset of its source pixel within a source row and the source row index
// (both relative to the source image's origin).
struct StretchPlan {
    int c0 = 0, c1 = 0, r0 = 0, r1 = 0;
    std::vector<int32_t> xOffsets;
    std::vector<int32_t> rows;
    bool identityX = false; // source columns follow one another: a straight row copy
    bool covers = false;    // every pixel of the destination is written
};

// Plans copying the source part `from` of src onto the destination part `to` of a
// dstWidth x dstHeight surface, picking for every destination pixel the source pixel under its
// centre. Clipped to the destination and to the source image: destination pixels whose source
// falls outside are not written. False when nothing is written. Extents must be positive. When
// the two parts' flips differ on an axis, the copy is mirrored on it.
bool PlanStretch(int dstWidth, int dstHeight, const Extent& to, const SourceImage& src, const Extent& from,
                 StretchPlan* plan);
// Runs a plan. src and dst must not share memory.
void RunStretch(const StretchPlan& plan, const PixelView& dst, const SourceImage& src);

// Pixel primitives, clipped to the view.
void FillSpan(const PixelView& view, int left, int top, int right, int bottom, uint32_t pixel);
// The line from (x0, y0) to (x1, y1), the end point excluded; pens wider than 1 put a
// width x width square centred on every point.
void DrawLine(const PixelView& view, int x0, int y0, int x1, int y1, uint32_t pixel, int width);

// Hatch fill of [left, right) x [top, bottom) (clipped): the style's pattern pixels in fg, the
// others in bg when opaque, untouched otherwise; the 8 x 8 tile is anchored at (0, 0).
bool HatchPatternAt(int style, int64_t x, int64_t y);
void FillHatch(const PixelView& view, int left, int top, int right, int bottom, int style, uint32_t fg,
               uint32_t bg, bool opaque);

// Source-over blending of the source part `from` of a 32-bit image onto the destination part
// `to` of view (nearest-pixel stretching, clipped to the view; `from` lies inside the image).
// perPixel: the source's fourth byte is its premultiplied alpha; both are scaled by constAlpha.
void BlendImage(const PixelView& view, const Extent& to, const SourceImage& src, const Extent& from,
                int constAlpha, bool perPixel);

// A BMP file decoded into 32-bit pixels (B, G, R, A), rows in the file's order. pixels is a
// malloc'd block the caller frees with std::free.
struct BmpImage {
    int width = 0;
    int height = 0; // rows
    int bitCount = 0;
    bool bottomUp = true;
    uint32_t* pixels = nullptr;
};
// False for a file that is missing, not a BMP of the kinds described in windows.h, or whose
// fields do not fit its size.
bool LoadBmpFile(const char* path, BmpImage* out);
// The same from bytes in memory (the file's whole content).
bool DecodeBmp(const uint8_t* data, size_t size, BmpImage* out);

// A memory DC that draws straight onto external 32-bit pixels (top row first, rows stridePixels
// apart), for the device context of a DirectDraw surface. The pixels must outlive the DC; it is
// freed with DeleteExternalDc. Null on bad arguments or when out of memory.
// prepare, when given, is called once before the first primitive that reads the pixels or draws
// on part of them (keep true), or before one blit that covers them whole (keep false), with the
// DC's locks held; it must take no GDI lock itself.
using ExternalPrepare = void (*)(void* context, bool keep);
HDC CreateExternalDc(uint32_t* pixels, int width, int height, int stridePixels, ExternalPrepare prepare = nullptr,
                     void* context = nullptr);
BOOL DeleteExternalDc(HDC dc);

// The window a GetDC/GetWindowDC device context draws on; null for a memory DC or a bad handle.
HWND WindowOfDc(HDC dc);

} // namespace orvane_platform::gdi
