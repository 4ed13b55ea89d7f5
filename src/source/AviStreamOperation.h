// Reader of AVI files: frame rate from the video stream header, key frames from the 'idx1' chunk.
#pragma once

#include <ctime>
#include <functional>

#include "source/IFileOperator.h"

class AviStreamOperation : public IFileOperator {
public:
    AviStreamOperation() = default;
    ~AviStreamOperation() override = default;

    int32_t BuildIndex(const char* fileName, uint32_t dataStart, FrameIndexVector& index,
                       uint32_t* totalFrames, PackedDateTime* start, PackedDateTime* end,
                       int64_t* dataEnd) override;
    uint64_t FrameOffset(HANDLE file, uint32_t firstFrame, uint64_t startOffset,
                         uint32_t wantedFrame) override;
    void GetTimeRange(HANDLE file, uint32_t* frames, PackedDateTime* start, PackedDateTime* end,
                      int32_t startOffset) override;

    // The index times of an AVI file start at the moment the index is built. Tests set a fixed clock
    // here; an empty function restores the system clock. Applies to every AVI reader of the process.
    static void SetNowSource(std::function<time_t()> now);
};
