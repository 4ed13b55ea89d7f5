// The file reader interface: one reader per container kind turns a recording file into a frame index.
#pragma once

#include <atomic>
#include <cstdint>

#include "windows.h"
#include "source/IndexRecords.h"

class IFileOperator {
public:
    IFileOperator() : m_bRun(1) {}
    virtual ~IFileOperator() = default;

    // 0 success, non-zero failure. *dataEnd holds the file size on entry and the end of the usable
    // data on return. The reader opens fileName itself and closes it before returning.
    virtual int32_t BuildIndex(const char* fileName, uint32_t dataStart, FrameIndexVector& index,
                               uint32_t* totalFrames, PackedDateTime* start, PackedDateTime* end,
                               int64_t* dataEnd) = 0;
    // The file offset just after wantedFrame, walking from the key frame (firstFrame, startOffset).
    virtual uint64_t FrameOffset(HANDLE file, uint32_t firstFrame, uint64_t startOffset,
                                 uint32_t wantedFrame) = 0;
    virtual void Stop() { m_bRun = 0; }
    virtual void GetTimeRange(HANDLE file, uint32_t* frames, PackedDateTime* start, PackedDateTime* end,
                              int32_t startOffset) = 0;

protected:
    std::atomic<uint32_t> m_bRun;
};

// The members every reader defines, declared once for all of them.
#define ORVANE_FILE_OPERATOR_MEMBERS                                                                         \
    int32_t BuildIndex(const char* fileName, uint32_t dataStart, FrameIndexVector& index,                    \
                       uint32_t* totalFrames, PackedDateTime* start, PackedDateTime* end, int64_t* dataEnd)  \
        override;                                                                                            \
    uint64_t FrameOffset(HANDLE file, uint32_t firstFrame, uint64_t startOffset, uint32_t wantedFrame)       \
        override;                                                                                            \
    void GetTimeRange(HANDLE file, uint32_t* frames, PackedDateTime* start, PackedDateTime* end,             \
                      int32_t startOffset) override;
