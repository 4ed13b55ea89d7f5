// The BMP snapshot writer's conversion: planar YUV 4:2:0 to 24-bit BGR rows with the BT.601
// limited-range tables (13-bit fixed point), and the nearest-neighbour rescale of a BMP file.
// CPortManager::ConvertToBmpFile (defined with them) writes the file.
#pragma once

#include <cstdint>

// Builds the five conversion tables (once per process; ConvertYUV420ToBGR24 calls it too).
void InitYUVTables();
// out: rows of width x 3 bytes, outStride pixels apart. A negative height reads the source from
// its last row up. Every 2 x 2 block shares one chroma sample; an odd last column or row uses the
// last chroma sample there is (neutral grey when the picture has no chroma rows or columns).
// The rows come out reversed: bottom row first for a positive height.
void ConvertYUV420ToBGR24(uint8_t* out, int32_t outStride, const uint8_t* y, const uint8_t* u,
                          const uint8_t* v, int32_t yStride, int32_t uvStride, uint32_t width,
                          int32_t height);
// Rewrites a 24-bit BMP file at another size (nearest neighbour, rows kept in their order).
// 0 done, -1 when the file cannot be read or opened for writing (it stays as it was), -2 when
// writing it failed (what is left is not a whole picture).
int32_t RescaleBmpFile(const char* path, uint32_t newWidth, uint32_t newHeight);

// Sides above this are refused by the BMP writer (a 32768 x 32768 picture is 3 GB of pixels).
constexpr uint32_t BMP_MAX_SIDE = 32768;
