// What the stand-in MJPEG library records and how a test scripts it.
#pragma once

#include <cstdint>

struct FakeMjpegState {
    int creates = 0, frames = 0, destroys = 0;
    uint8_t lastParams[40] = {};
    uint32_t lastLength = 0;
    uint64_t lastReserved = 0;
    uint32_t lastFlags = 0;
    bool failCreate = false;
    int32_t frameResult = 0;
    bool nullPlanes = false;
    uint32_t width = 352;
    int32_t height = 288;
    uint32_t yStride = 352;
    uint32_t uvStride = 176;
    int32_t kind = 0;
};

typedef FakeMjpegState* (*FakeMjpegControlFn)();
