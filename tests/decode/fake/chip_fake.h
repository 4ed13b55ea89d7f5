// What the stand-in hardware decoder libraries record and how a test scripts them.
#pragma once

#include <cstdint>

struct FakeChipState {
    int creates = 0, decodes = 0, destroys = 0;
    uint8_t lastCreate[80] = {};
    uint32_t lastLength = 0;
    const uint8_t* lastData = nullptr;
    bool failCreate = false;
    int32_t decodeResult = 0;
    uint32_t status = 0; // H.265: the decode status (0 a picture to show)
    bool nullPlanes = false;
    uint32_t width = 352, height = 288, yStride = 384, uvStride = 192;
    uint32_t cutWidth = 0, cutHeight = 0; // H.264
    bool callbacksWork = false;           // H.265: the allocation callbacks of the record answered
};

typedef FakeChipState* (*FakeChipControlFn)();
