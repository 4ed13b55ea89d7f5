// Reader of QMAV framed files: records that each begin with a 24-byte "QMAV" header.
#pragma once

#include "source/IFileOperator.h"

class StdStreamFileOpr : public IFileOperator {
public:
    StdStreamFileOpr() = default;
    ~StdStreamFileOpr() override = default;

    int32_t BuildIndex(const char* fileName, uint32_t dataStart, FrameIndexVector& index,
                       uint32_t* totalFrames, PackedDateTime* start, PackedDateTime* end,
                       int64_t* dataEnd) override;
    uint64_t FrameOffset(HANDLE file, uint32_t firstFrame, uint64_t startOffset,
                         uint32_t wantedFrame) override;
    void GetTimeRange(HANDLE file, uint32_t* frames, PackedDateTime* start, PackedDateTime* end,
                      int32_t startOffset) override;
};
