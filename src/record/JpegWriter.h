// The JPEG snapshot writer: a planar YUV 4:2:0 picture into a baseline JPEG file (TurboJPEG,
// 4:2:0 sampling, quality 75). The port manager holds one (m_jpegWriter); it keeps no state.
#pragma once

#include <cstdint>

class JpegWriter {
public:
    // picture: width x height of Y, then (width / 2) x (height / 2) of U and of V. Makes the
    // path's folders first. 1 written, 0 not (the file may stay empty when compression failed).
    int32_t ConvertToJpgFile(const uint8_t* picture, uint32_t width, uint32_t height, const char* path);
};
