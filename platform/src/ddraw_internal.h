// Internals of the DirectDraw software devices shared by the object code (ddraw.cpp) and the
// pixel conversions (ddraw_pixels.cpp).
#pragma once

#include "ddraw.h"

#include <cstddef>
#include <cstdint>

namespace orvane_platform::ddraw {

enum class Format { Rgb32, Yv12, Uyvy, Yuy2 };

constexpr DWORD kFourCCYv12 = MAKEFOURCC('Y', 'V', '1', '2');
constexpr DWORD kFourCCUyvy = MAKEFOURCC('U', 'Y', 'V', 'Y');
constexpr DWORD kFourCCYuy2 = MAKEFOURCC('Y', 'U', 'Y', '2');

// A surface's pixels as the conversions see them.
struct PixelBlock {
    Format format = Format::Rgb32;
    uint8_t* memory = nullptr;
    int width = 0;
    int height = 0;
    int pitch = 0; // bytes per row of the first plane; the YV12 chroma planes use pitch / 2
};

// Byte offsets of the YV12 chroma planes: V right after the luma plane, U a quarter plane later.
inline size_t Yv12VOffset(const PixelBlock& b) {
    return size_t(b.pitch) * size_t(b.height);
}
inline size_t Yv12UOffset(const PixelBlock& b) {
    return size_t(b.pitch) * size_t(b.height) * 5 / 4;
}
// Bytes a surface of that format and size needs.
size_t BlockBytes(Format format, int width, int height, int pitch);

// Converts the part `from` of src to 32-bit pixels of width x height (stretching bilinearly when
// the sizes differ) at dst, rows dstStride pixels apart. False when a scratch buffer cannot be had.
bool ConvertToArgb(const PixelBlock& src, const RECT& from, uint32_t* dst, ptrdiff_t dstStride, int width,
                   int height);

} // namespace orvane_platform::ddraw
