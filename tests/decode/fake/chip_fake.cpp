// Stand-in hardware decoder libraries for the decoder tests: built as the H.264 kit
// (FAKE_KIND_H264) and as the H.265 library (FAKE_KIND_H265). Each hands out a scripted picture
// (Y rows of value row & 0xFF, U 100 + row, V 200 + row) and records its calls.
#include <cstdint>
#include <cstring>
#include <vector>

#include "chip_fake.h"

// A test reaches the shared state through FakeChipControl, scripts size, strides and failures
// there, and reads the counters and recorded arguments back from it. Create hands out the address
// of a static int as the handle; decode refuses any other handle, then returns the scripted error
// or builds the planes and writes their addresses and geometry at fixed byte offsets in the
// caller's record. State, planes and handle are plain globals without a lock, so every decoder
// using one loaded library shares them.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
FakeChipState g_state;
// Decoded plane pointers lead into this buffer, so they hold only until the next successful decode
// refills or reallocates it.
std::vector<uint8_t> g_planes;
int g_handle;

void MakePlanes(uint8_t** y, uint8_t** u, uint8_t** v) {
    // Chroma rows round up, so height 287 gives 144. The defaults need 384 * 288 = 110592 bytes
    // for Y and 192 * 144 = 27648 for each chroma plane.
    const size_t h = g_state.height, ch = (h + 1) / 2;
    const size_t ySize = size_t(g_state.yStride) * h, cSize = size_t(g_state.uvStride) * ch;
    g_planes.assign(ySize + 2 * cSize, 0);
    for (size_t r = 0; r < h; ++r)
        std::memset(&g_planes[r * g_state.yStride], int(r & 0xFF), g_state.yStride);
    for (size_t r = 0; r < ch; ++r) {
        std::memset(&g_planes[ySize + r * g_state.uvStride], int((100 + r) & 0xFF), g_state.uvStride);
        // The mask wraps the value: V row 56 is 256 & 0xFF = 0.
        std::memset(&g_planes[ySize + cSize + r * g_state.uvStride], int((200 + r) & 0xFF), g_state.uvStride);
    }
    *y = g_state.nullPlanes ? nullptr : g_planes.data();
    *u = g_state.nullPlanes ? nullptr : g_planes.data() + ySize;
    *v = g_state.nullPlanes ? nullptr : g_planes.data() + ySize + cSize;
}

void Put(uint8_t* record, size_t offset, const void* value, size_t size) {
    std::memcpy(record + offset, value, size);
}
} // namespace

EXPORT FakeChipState* FakeChipControl() {
    return &g_state;
}

#ifdef FAKE_KIND_H264
EXPORT void* KitDecCreate(const uint8_t* params) {
    ++g_state.creates;
    std::memcpy(g_state.lastCreate, params, 40);
    return g_state.failCreate ? nullptr : &g_handle;
}
EXPORT int32_t KitDecAU(void* handle, const uint8_t* data, uint32_t length, uint64_t, uint8_t* picture,
                        uint32_t) {
    ++g_state.decodes;
    // Recorded before the handle check, so refused calls show up too. Only the address is kept,
    // not the bytes.
    g_state.lastData = data;
    g_state.lastLength = length;
    if (handle != &g_handle) return -5;
    if (g_state.decodeResult != 0) return g_state.decodeResult;
    uint8_t *y, *u, *v;
    MakePlanes(&y, &u, &v);
    Put(picture, 0, &y, 8);
    Put(picture, 8, &u, 8);
    Put(picture, 16, &v, 8);
    Put(picture, 24, &g_state.width, 4);
    Put(picture, 28, &g_state.height, 4);
    Put(picture, 32, &g_state.yStride, 4);
    Put(picture, 36, &g_state.uvStride, 4);
    // Bytes 40 to 43 and 48 to 51 are not written and keep the caller's values.
    Put(picture, 44, &g_state.cutWidth, 4);
    Put(picture, 52, &g_state.cutHeight, 4);
    return 0;
}
EXPORT int32_t KitDecFrame(void*, uint8_t*) {
    return 0;
}
EXPORT int32_t KitDecDestroy(void* handle) {
    ++g_state.destroys;
    return handle == &g_handle ? 0 : -1;
}
#endif

#ifdef FAKE_KIND_H265
typedef void* (*AllocFn)(uint32_t);
typedef void (*FreeFn)(void*);
typedef void (*LogFn)(const char*);

EXPORT int32_t IH265D_CreateDll(void** handle, const uint8_t* record) {
    ++g_state.creates;
    std::memcpy(g_state.lastCreate, record, 80);
    AllocFn alloc;
    FreeFn release;
    LogFn log;
    // The callbacks are tried before failCreate is looked at, so a scripted failure still
    // exercises them. If one is null, callbacksWork keeps its earlier value.
    std::memcpy(&alloc, record + 56, 8);
    std::memcpy(&release, record + 64, 8);
    std::memcpy(&log, record + 72, 8);
    if (alloc != nullptr && release != nullptr && log != nullptr) {
        void* p = alloc(64);
        g_state.callbacksWork = p != nullptr;
        release(p);
        log("created");
    }
    if (g_state.failCreate) return -1;
    *handle = &g_handle;
    return 0;
}
EXPORT int32_t IH265D_DeleteDll(void* handle) {
    ++g_state.destroys;
    return handle == &g_handle ? 0 : -1;
}
EXPORT int32_t IH265D_DecodeAUDll(void* handle, const uint8_t* in, uint8_t* out) {
    ++g_state.decodes;
    std::memcpy(&g_state.lastData, in, 8);
    std::memcpy(&g_state.lastLength, in + 8, 4);
    if (handle != &g_handle) return -5;
    if (g_state.decodeResult != 0) return g_state.decodeResult;
    uint8_t *y, *u, *v;
    MakePlanes(&y, &u, &v);
    // A nonzero status still comes with planes and a return of 0.
    Put(out, 20, &g_state.status, 4);
    Put(out, 24, &g_state.width, 4);
    Put(out, 28, &g_state.height, 4);
    Put(out, 32, &g_state.yStride, 4);
    Put(out, 36, &g_state.uvStride, 4);
    Put(out, 96, &y, 8);
    Put(out, 104, &u, 8);
    Put(out, 112, &v, 8);
    return 0;
}
EXPORT int32_t IH265D_DecodeFrameDll(void*, const uint8_t*, uint8_t*) {
    return 0;
}
EXPORT int32_t IH265D_GetVersionDll(void*) {
    return 0;
}
#endif
