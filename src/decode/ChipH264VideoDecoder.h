// The video decoder over the chip vendor's H.264 decoder kit of the module's folder
// ("libH264Dec.so": KitDecCreate, KitDecAU, KitDecFrame, KitDecDestroy). The play graph never
// makes it (it decodes with FFmpeg); its Decode slot has no body and DecodeH264 is its decoding
// member. Its window renderer is the DirectDraw offscreen renderer, without a GDI fall-back.
#pragma once

#include <cstdint>
#include <vector>

#include "decode/ChipDecoderCommon.h"
#include "decode/IDecode.h"

constexpr const char* ORVANE_H264_KIT_LIBRARY_NAME = "libH264Dec.so";

// The longest stretch the H.264 access-unit splitter scans.
constexpr int32_t CHIP_H264_SPLIT_LIMIT = 524287;

// The H.264 kit's entry points, as the decoder calls them.
typedef void* (*KitDecCreateFn)(const uint8_t* params); // 40-byte parameters
typedef int32_t (*KitDecAUFn)(void* handle, const uint8_t* data, uint32_t length, uint64_t zero,
                              uint8_t* picture,
                              uint32_t flags);                    // 0: decoded into picture
typedef int32_t (*KitDecFrameFn)(void* handle, uint8_t* picture); // not used
typedef int32_t (*KitDecDestroyFn)(void* handle);

class ChipH264VideoDecoder : public ChipLibraryDecoder {
public:
    ChipH264VideoDecoder() : ChipLibraryDecoder(352, 288) {}
    ~ChipH264VideoDecoder() override;

    // Stores port, window and draw hook; for a window makes a DDOffscreenRender (the old one
    // released first); then, once per process, looks the kit up. 0 when its four entry points
    // exist, else -1.
    int32_t Init(uint32_t port, HWND window, DrawCallback drawHook, uint32_t renderMode) override;

    // One access unit. picture null: drawn through every renderer present; else copied as packed
    // planar 4:2:0 when the picture (less the cut amounts) fits bufferWidth x bufferHeight.
    // 1 decoded, 0 a picture that cannot be shown, -1 no kit, no decoder or a decode error.
    int32_t DecodeH264(const uint8_t* data, uint32_t length, uint8_t* picture, int32_t bufferWidth,
                       int32_t bufferHeight);
    // Length of the first access unit of an H.264 byte stream (the offset of the next one), or -1
    // when no end was found within CHIP_H264_SPLIT_LIMIT bytes. Nothing calls it.
    static int32_t SplitAccessUnit(const uint8_t* data, int32_t length);

    uint8_t m_createParam[40]{};

protected:
    void DestroyHandle(void* handle) override;
};

// Test hooks: forget the lookup (a loaded library stays loaded), and how often it has run.
void ResetChipH264LookupForTest();
uint32_t ChipH264LookupCountForTest();
