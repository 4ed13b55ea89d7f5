// libFuzzer target: arbitrary bytes as one MJPEG picture through the MJPEG decoder library, with
// every plane byte of a picture it gives read back (a plane shorter than it claims shows).
#include <cstddef>
#include <cstdint>

#include "orvane_mjpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static void* decoder = [] {
        MJPEGDecCreateParam params{};
        params.width = 352;
        params.height = 288;
        return MJPEGDecCreate(&params);
    }();
    if (decoder == nullptr || size > (1u << 22)) return 0;
    MJPEGDecPicture pic{};
    if (MJPEGDecFrame(decoder, data, static_cast<uint32_t>(size), 0, &pic, 0) != 0) return 0;
    uint32_t sum = 0;
    for (int32_t r = 0; r < pic.height; ++r)
        for (uint32_t x = 0; x < pic.width; ++x)
            sum += pic.y[static_cast<size_t>(r) * pic.yStride + x];
    for (int32_t r = 0; r < (pic.height + 1) / 2; ++r)
        for (uint32_t x = 0; x < (pic.width + 1) / 2; ++x)
            sum += pic.u[static_cast<size_t>(r) * pic.uvStride + x] +
                   pic.v[static_cast<size_t>(r) * pic.uvStride + x];
    return sum == 0xFFFFFFFFu ? 1 : 0;
}
