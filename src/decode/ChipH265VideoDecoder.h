// The video decoder over the H.265 library of the module's folder ("libH265Dec.so": the
// IH265D_* functions). The play graph never makes it; its Decode slot has no body and DecodeH265
// is its decoding member. Its window renderer is the DirectDraw offscreen renderer.
#pragma once

#include <cstdint>
#include <vector>

#include "decode/ChipDecoderCommon.h"
#include "decode/IDecode.h"

constexpr const char* ORVANE_H265_LIBRARY_NAME = "libH265Dec.so";

// The H.265 library's entry points, as the decoder calls them.
typedef int32_t (*IH265DCreateFn)(void** handle, const uint8_t* createRecord); // 0: made
typedef int32_t (*IH265DDeleteFn)(void* handle);
typedef int32_t (*IH265DDecodeAUFn)(void* handle, const uint8_t* in, uint8_t* out);    // 0: decoded
typedef int32_t (*IH265DDecodeFrameFn)(void* handle, const uint8_t* in, uint8_t* out); // not used
typedef int32_t (*IH265DGetVersionFn)(void* version);                                  // not used

// The callbacks the H.265 library is given at creation.
typedef void* (*IH265DAllocFn)(uint32_t size);
typedef void (*IH265DFreeFn)(void* memory);
typedef void (*IH265DLogFn)(const char* text);

class ChipH265VideoDecoder : public ChipLibraryDecoder {
public:
    ChipH265VideoDecoder() : ChipLibraryDecoder(1920, 1080) {}
    ~ChipH265VideoDecoder() override;

    // Stores the four values; window renderer as for H.264; then, once per process, loads
    // "libH265Dec.so" from the module's folder. 0 when its first four functions exist, else -1.
    int32_t Init(uint32_t port, HWND window, DrawCallback drawHook, uint32_t renderMode) override;

    // One access unit, as DecodeH264 (no cut amounts). A decode that gives no picture to show
    // answers 1 too.
    int32_t DecodeH265(const uint8_t* data, uint32_t length, uint8_t* picture, int32_t bufferWidth,
                       int32_t bufferHeight);

    uint8_t m_createParam[80]{};

protected:
    void DestroyHandle(void* handle) override;
};

// Test hooks: forget the lookup (a loaded library stays loaded), and how often it has run.
void ResetChipH265LookupForTest();
uint32_t ChipH265LookupCountForTest();
