// Pixel work of the DirectDraw software devices, done by libyuv: YV12, UYVY and YUY2 to 32-bit
// pixels (BT.601 limited range, the colours of the GDI renderer's conversion), bilinear stretching.
#include "ddraw_internal.h"

#include <libyuv.h>

#include <cstring>
#include <new>
#include <vector>

namespace orvane_platform::ddraw {
namespace {

// Scratch blocks of the calling thread, reused from blit to blit.
std::vector<uint8_t>& Scratch(int which) {
    thread_local std::vector<uint8_t> blocks[2];
    return blocks[which];
}

bool Hold(std::vector<uint8_t>& block, size_t bytes) {
    try {
        if (block.size() < bytes) block.resize(bytes);
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

size_t BlockBytes(Format format, int width, int height, int pitch) {
    const size_t rows = size_t(height);
    switch (format) {
    case Format::Yv12:
        // U starts pitch x height x 5 / 4 in and has (height + 1) / 2 rows of pitch / 2.
        return size_t(pitch) * rows * 5 / 4 + size_t(pitch / 2) * ((rows + 1) / 2);
    default:
        (void)width;
        return size_t(pitch) * rows;
    }
}

bool ConvertToArgb(const PixelBlock& src, const RECT& from, uint32_t* dst, ptrdiff_t dstStride, int width,
                   int height) {
    const int sw = from.right - from.left, sh = from.bottom - from.top;
    if (sw <= 0 || sh <= 0 || width <= 0 || height <= 0) return true;
    uint8_t* out = reinterpret_cast<uint8_t*>(dst);
    const int outStride = int(dstStride * 4);
    const bool same = sw == width && sh == height;
    switch (src.format) {
    case Format::Rgb32: {
        const uint8_t* in = src.memory + size_t(from.top) * src.pitch + size_t(from.left) * 4;
        if (same) {
            // Contiguous rows on both sides (the usual window-sized surface): one block copy, which
            // the C library streams past the cache for large blocks.
            const size_t rowBytes = size_t(width) * 4;
            if (size_t(src.pitch) == rowBytes && size_t(outStride) == rowBytes) {
                std::memcpy(out, in, rowBytes * size_t(height));
            } else {
                for (int row = 0; row < height; ++row)
                    std::memcpy(out + size_t(row) * outStride, in + size_t(row) * src.pitch, rowBytes);
            }
        } else
            libyuv::ARGBScale(in, src.pitch, sw, sh, out, outStride, width, height, libyuv::kFilterBilinear);
        return true;
    }
    case Format::Yv12: {
        const int cp = src.pitch / 2;
        const size_t coff = size_t(from.top / 2) * cp + size_t(from.left / 2);
        const uint8_t* y = src.memory + size_t(from.top) * src.pitch + size_t(from.left);
        const uint8_t* v = src.memory + Yv12VOffset(src) + coff;
        const uint8_t* u = src.memory + Yv12UOffset(src) + coff;
        if (same) {
            libyuv::I420ToARGB(y, src.pitch, u, cp, v, cp, out, outStride, width, height);
            return true;
        }
        // Stretch the planes to the destination size, then convert once.
        const int tw = width, th = height, tcw = (width + 1) / 2, tch = (height + 1) / 2;
        std::vector<uint8_t>& scratch = Scratch(0);
        const size_t bytes = size_t(tw) * th + 2 * size_t(tcw) * tch;
        if (!Hold(scratch, bytes)) return false;
        uint8_t* ty = scratch.data();
        uint8_t* tu = ty + size_t(tw) * th;
        uint8_t* tv = tu + size_t(tcw) * tch;
        libyuv::I420Scale(y, src.pitch, u, cp, v, cp, sw, sh, ty, tw, tu, tcw, tv, tcw, tw, th,
                          libyuv::kFilterBilinear);
        libyuv::I420ToARGB(ty, tw, tu, tcw, tv, tcw, out, outStride, width, height);
        return true;
    }
    case Format::Uyvy:
    case Format::Yuy2: {
        const uint8_t* in = src.memory + size_t(from.top) * src.pitch + size_t(from.left / 2) * 4;
        auto convert = [&](uint8_t* to, int toStride) {
            if (src.format == Format::Uyvy)
                libyuv::UYVYToARGB(in, src.pitch, to, toStride, sw, sh);
            else
                libyuv::YUY2ToARGB(in, src.pitch, to, toStride, sw, sh);
        };
        if (same) {
            convert(out, outStride);
            return true;
        }
        std::vector<uint8_t>& scratch = Scratch(1);
        if (!Hold(scratch, size_t(sw) * sh * 4)) return false;
        convert(scratch.data(), sw * 4);
        libyuv::ARGBScale(scratch.data(), sw * 4, sw, sh, out, outStride, width, height, libyuv::kFilterBilinear);
        return true;
    }
    }
    return false;
}

} // namespace orvane_platform::ddraw
