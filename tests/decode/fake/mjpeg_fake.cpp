// A stand-in MJPEG decoder library for the adapter tests: it hands out a scripted picture and
// records how it was called. Built in two forms: complete, and without MJPEGDecDestroy.
#include <cstdint>
#include <cstring>
#include <vector>

#include "mjpeg_fake.h"

namespace {
FakeMjpegState g_state;
std::vector<uint8_t> g_planes;
int g_handle;
} // namespace

extern "C" {

__attribute__((visibility("default"))) FakeMjpegState* FakeMjpegControl() {
    return &g_state;
}

__attribute__((visibility("default"))) void* MJPEGDecCreate(const uint8_t* params) {
    ++g_state.creates;
    std::memcpy(g_state.lastParams, params, sizeof(g_state.lastParams));
    return g_state.failCreate ? nullptr : &g_handle;
}

__attribute__((visibility("default"))) int32_t MJPEGDecFrame(void* handle, const uint8_t* data,
                                                             uint32_t length, uint64_t reserved,
                                                             uint8_t* picture, uint32_t flags) {
    ++g_state.frames;
    g_state.lastLength = length;
    g_state.lastReserved = reserved;
    g_state.lastFlags = flags;
    if (handle != &g_handle || data == nullptr) return -1;
    if (g_state.frameResult != 0) return g_state.frameResult;
    // Planes: Y rows of value (row & 0xFF), U rows 100 + row, V rows 200 + row, strides as scripted.
    const uint32_t h = static_cast<uint32_t>(g_state.height > 0 ? g_state.height : 0);
    const size_t ySize = size_t(g_state.yStride) * h, cSize = size_t(g_state.uvStride) * ((h + 1) / 2);
    g_planes.assign(ySize + 2 * cSize, 0);
    for (uint32_t r = 0; r < h; ++r)
        std::memset(&g_planes[size_t(r) * g_state.yStride], int(r & 0xFF), g_state.yStride);
    for (uint32_t r = 0; r < (h + 1) / 2; ++r) {
        std::memset(&g_planes[ySize + size_t(r) * g_state.uvStride], int((100 + r) & 0xFF), g_state.uvStride);
        std::memset(&g_planes[ySize + cSize + size_t(r) * g_state.uvStride], int((200 + r) & 0xFF),
                    g_state.uvStride);
    }
    uint8_t* y = g_state.nullPlanes ? nullptr : g_planes.data();
    uint8_t* u = g_state.nullPlanes ? nullptr : g_planes.data() + ySize;
    uint8_t* v = g_state.nullPlanes ? nullptr : g_planes.data() + ySize + cSize;
    std::memcpy(picture + 0, &y, 8);
    std::memcpy(picture + 8, &u, 8);
    std::memcpy(picture + 16, &v, 8);
    std::memcpy(picture + 24, &g_state.width, 4);
    std::memcpy(picture + 28, &g_state.height, 4);
    std::memcpy(picture + 32, &g_state.yStride, 4);
    std::memcpy(picture + 36, &g_state.uvStride, 4);
    std::memcpy(picture + 40, &g_state.kind, 4);
    // The whole 164-byte record is the caller's: touch its last byte.
    picture[163] = 0;
    return 0;
}

#ifndef FAKE_NO_DESTROY
__attribute__((visibility("default"))) int32_t MJPEGDecDestroy(void* handle) {
    ++g_state.destroys;
    return handle == &g_handle ? 0 : -1;
}
#endif

} // extern "C"
