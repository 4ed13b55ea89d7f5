// Reader of start-code packet files (00 00 01 FD key frames, FC other frames, F0 audio, F1 motion grids).
#pragma once

#include "source/IFileOperator.h"

class NewStreamFileOpr : public IFileOperator {
public:
    NewStreamFileOpr() = default;
    ~NewStreamFileOpr() override = default;

    int32_t BuildIndex(const char* fileName, uint32_t dataStart, FrameIndexVector& index,
                       uint32_t* totalFrames, PackedDateTime* start, PackedDateTime* end,
                       int64_t* dataEnd) override;
    uint64_t FrameOffset(HANDLE file, uint32_t firstFrame, uint64_t startOffset,
                         uint32_t wantedFrame) override;
    void GetTimeRange(HANDLE file, uint32_t* frames, PackedDateTime* start, PackedDateTime* end,
                      int32_t startOffset) override;

    // Seconds from start to end, 0 when end is not later.
    static uint32_t SecondsBetween(PackedDateTime end, PackedDateTime start) {
        return PackedSecondsBetween(end, start);
    }
};
