/*
 * Turns a planar YUV 4:2:0 picture into a 24-bit BMP file. ConvertToBmpFile writes a 54-byte head,
 * has ConvertYUV420ToBGR24 fill a tightly packed BGR buffer, and writes that buffer row by row
 * with padding. Two picture sizes are then read back and widened by RescaleBmpFile, which needs
 * the file closed first. The conversion tables are the only shared state: they are filled once and
 * only read afterwards.
 */
#include "record/BmpWriter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "api/PortManager.h"
#include "common/DebugPrint.h"
#include "common/PathDirectories.h"

namespace {

// Products scaled by 8192 (13 bits), so a channel costs additions and one shift: 9535 / 8192 is
// about 1.164, 13074 / 8192 about 1.596. The largest sums stay near 4.4 million, well inside
// int32_t.
int32_t g_luma[256], g_uToBlue[256], g_uToGreen[256], g_vToGreen[256], g_vToRed[256];
std::once_flag g_tablesOnce;

// Luma 255 with neutral chroma comes to 278 and is cut to 255; luma 0 comes to -19 and becomes 0.
inline uint8_t Clamp(int32_t v) {
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// memcpy, because head fields sit at offsets such as 18 that are not aligned for a 32-bit access.
// The bytes keep the machine's order, little-endian on Windows as BMP requires.
void Put16(uint8_t* p, uint16_t v) {
    std::memcpy(p, &v, 2);
}
void Put32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}
uint32_t Get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

} // namespace

void InitYUVTables() {
    std::call_once(g_tablesOnce, [] {
        for (int32_t i = 0; i < 256; ++i) {
            g_luma[i] = (i - 16) * 9535;
            g_uToBlue[i] = (i - 128) * 16531;
            g_uToGreen[i] = (i - 128) * 3203;
            g_vToGreen[i] = (i - 128) * 6660;
            g_vToRed[i] = (i - 128) * 13074;
        }
    });
}

void ConvertYUV420ToBGR24(uint8_t* out, int32_t outStride, const uint8_t* y, const uint8_t* u,
                          const uint8_t* v, int32_t yStride, int32_t uvStride, uint32_t width,
                          int32_t height) {
    InitYUVTables();
    if (out == nullptr || y == nullptr || width == 0 || height == 0) return;
    const int64_t rows = height < 0 ? -static_cast<int64_t>(height) : height;
    const int64_t chromaRows = rows / 2, chromaCols = width / 2;
    if (height < 0) {
        // Read from the last row up.
        y += (rows - 1) * yStride;
        if (chromaRows > 0) {
            u += (chromaRows - 1) * uvStride;
            v += (chromaRows - 1) * uvStride;
        }
        // With negated strides the loop below still counts r upwards while the source rows run
        // backwards.
        yStride = -yStride;
        uvStride = -uvStride;
    }
    // Without chroma both samples are 128, whose table entries are 0, so blue, green and red all
    // equal the scaled luma.
    const bool chroma = chromaRows > 0 && chromaCols > 0 && u != nullptr && v != nullptr;
    const size_t rowBytes = static_cast<size_t>(width) * 3;
    for (int64_t r = 0; r < rows; ++r) {
        const uint8_t* yRow = y + r * yStride;
        // Five rows have two chroma rows: r = 4 gives 4 / 2 = 2, which is held to 1.
        const int64_t cr = std::min<int64_t>(r / 2, chromaRows - 1);
        const uint8_t* uRow = chroma ? u + cr * uvStride : nullptr;
        const uint8_t* vRow = chroma ? v + cr * uvStride : nullptr;
        uint8_t* o = out + static_cast<size_t>(r) * static_cast<size_t>(outStride) * 3;
        for (uint32_t x = 0; x < width; ++x) {
            const int64_t cc = std::min<int64_t>(x / 2, chromaCols - 1);
            const uint8_t cu = chroma ? uRow[cc] : 128, cv = chroma ? vRow[cc] : 128;
            const int32_t l = g_luma[yRow[x]];
            // Y 235 with U and V at 128 gives 219 * 9535 = 2088165, and the shift by 13 makes that
            // 254 in all three channels.
            o[x * 3 + 0] = Clamp((l + g_uToBlue[cu]) >> 13);
            o[x * 3 + 1] = Clamp((l - g_uToGreen[cu] - g_vToGreen[cv]) >> 13);
            o[x * 3 + 2] = Clamp((l + g_vToRed[cv]) >> 13);
        }
    }
    // Reverse the rows: a BMP with a positive height stores its bottom row first.
    std::vector<uint8_t> tmp(rowBytes);
    // Swaps row pairs from both ends inwards; the middle row of an odd count stays put. This runs
    // for a negative height too, so that output ends up top row first.
    for (int64_t i = 0, j = rows - 1; i < j; ++i, --j) {
        uint8_t* a = out + static_cast<size_t>(i) * static_cast<size_t>(outStride) * 3;
        uint8_t* b = out + static_cast<size_t>(j) * static_cast<size_t>(outStride) * 3;
        std::memcpy(tmp.data(), a, rowBytes);
        std::memcpy(a, b, rowBytes);
        std::memcpy(b, tmp.data(), rowBytes);
    }
}

// The picture is held in memory and the file closed before it is reopened for writing, so a failed
// read or reopen leaves the contents intact. Rows are taken as width * 3 bytes without padding, so
// the old and new widths must both be multiples of 4.
int32_t RescaleBmpFile(const char* path, uint32_t newWidth, uint32_t newHeight) {
    FILE* in = OpenPathFile(path, "rb");
    if (in == nullptr) return -1;
    uint8_t head[54];
    if (std::fread(head, 1, sizeof(head), in) != sizeof(head)) {
        std::fclose(in);
        return -1;
    }
    const uint32_t oldWidth = Get32(head + 18), oldHeight = Get32(head + 22);
    // A BMP stored top row first has a negative height, which reads as a huge unsigned value here
    // and is refused.
    if (oldWidth == 0 || oldHeight == 0 || oldWidth > BMP_MAX_SIDE || oldHeight > BMP_MAX_SIDE) {
        std::fclose(in);
        return -1;
    }
    std::vector<uint8_t> pixels(static_cast<size_t>(oldWidth) * oldHeight * 3);
    const bool read = std::fread(pixels.data(), 1, pixels.size(), in) == pixels.size();
    std::fclose(in);
    if (!read) return -1;
    Put32(head + 2, newWidth * newHeight * 3 + 54);
    Put32(head + 18, newWidth);
    Put32(head + 22, newHeight);
    std::vector<uint8_t> scaled(static_cast<size_t>(newWidth) * newHeight * 3);
    for (uint32_t yy = 0; yy < newHeight; ++yy) {
        // Rounding down keeps the index below the old size. From 944 to 1920 columns, xx 0 to 2
        // take column 0, xx 3 takes 2832 / 1920 = 1 and xx 1919 takes 943.
        const size_t sy = static_cast<size_t>(yy) * oldHeight / newHeight;
        for (uint32_t xx = 0; xx < newWidth; ++xx) {
            const size_t sx = static_cast<size_t>(xx) * oldWidth / newWidth;
            std::memcpy(&scaled[(static_cast<size_t>(yy) * newWidth + xx) * 3],
                        &pixels[(sy * oldWidth + sx) * 3], 3);
        }
    }
    FILE* out = OpenPathFile(path, "wb");
    if (out == nullptr) return -1;
    const bool wrote = std::fwrite(head, 1, sizeof(head), out) == sizeof(head) &&
                       std::fwrite(scaled.data(), 1, scaled.size(), out) == scaled.size();
    // Buffered bytes may only reach the disk in fclose, so its result counts as much as the
    // writes.
    const bool closed = std::fclose(out) == 0;
    return wrote && closed ? 0 : -2;
}

uint8_t CPortManager::ConvertToBmpFile(const uint8_t* picture, uint32_t size, uint32_t width, uint32_t height,
                                       const char* path) {
    if (path == nullptr) return 0;
    DebugPrint("-------------bmpcapture:%s\n", path);
    MakePathDirectories(path);
    FILE* file = OpenPathFile(path, "wb");
    if (file == nullptr) {
        DebugPrint("-11111111111111111\n");
        return 0;
    }
    if (picture == nullptr || size == 0 || width == 0 || height == 0 || width > BMP_MAX_SIDE ||
        height > BMP_MAX_SIDE) {
        DebugPrint("-12222222222222\n");
        std::fclose(file);
        return 0;
    }
    // BMP rows are padded to a multiple of 4 bytes: width 5 gives 15 bytes, stored as 16. At the
    // largest sides the file size is 3221225526, which still fits the 32-bit field.
    const uint64_t rowSize = (static_cast<uint64_t>(width) * 3 + 3) & ~static_cast<uint64_t>(3);
    uint8_t head[54] = {};
    head[0] = 'B';
    head[1] = 'M';
    Put32(head + 2, static_cast<uint32_t>(54 + rowSize * height));
    Put32(head + 10, 54);
    Put32(head + 14, 40);
    Put32(head + 18, width);
    // A positive height declares the bottom row first, matching the order the conversion leaves in
    // the buffer.
    Put32(head + 22, height);
    Put16(head + 26, 1);
    Put16(head + 28, 24);
    std::vector<uint8_t> bgr;
    try {
        bgr.resize(static_cast<size_t>(width) * height * 3);
    } catch (...) {
        std::fclose(file);
        return 0;
    }
    bool wrote = std::fwrite(head, 1, sizeof(head), file) == sizeof(head);
    const size_t w = width, h = height;
    // The planes must lie back to back: for 1280 x 1944, U starts at 2488320 and V at 3110400.
    ConvertYUV420ToBGR24(bgr.data(), static_cast<int32_t>(width), picture, picture + w * h,
                         picture + w * h + (w / 2) * (h / 2), static_cast<int32_t>(width),
                         static_cast<int32_t>(width / 2), width, static_cast<int32_t>(height));
    const uint8_t zeros[3] = {0, 0, 0};
    const size_t pad = static_cast<size_t>(rowSize - w * 3);
    for (size_t r = 0; r < h && wrote; ++r) {
        wrote = std::fwrite(bgr.data() + r * w * 3, 1, w * 3, file) == w * 3;
        if (wrote && pad > 0) wrote = std::fwrite(zeros, 1, pad, file) == pad;
    }
    // A snapshot that did not reach the disk whole (a full disk, say) is no snapshot: its
    // partial file goes.
    const bool closed = std::fclose(file) == 0;
    int32_t rescaled = 0;
    if (wrote && closed && width == 944 && height == 1080) rescaled = RescaleBmpFile(path, 1920, 1080);
    if (wrote && closed && width == 1280 && height == 1944) rescaled = RescaleBmpFile(path, 2560, 1944);
    // A rescale result of -1 still counts as success, because the file then holds the whole
    // picture at its first size.
    if (!wrote || !closed || rescaled == -2) {
        DeleteFileA(path);
        return 0;
    }
    return 1;
}
