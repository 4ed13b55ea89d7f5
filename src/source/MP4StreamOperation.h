// Reader of MP4 files. It does not parse MP4 itself: the MP4 library (libTollan, loaded at run
// time from the module's folder) opens the file, reports its duration and frame count, hands out
// its samples as start-code packets and seeks. The reader builds no index entries; it serves the
// library's packets to the play thread through ReadData and carries out the data manager's seeks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "source/IFileOperator.h"
#include "tollan.h"

// The five reading functions of the MP4 library, looked up once per process, and the two of its
// frame-exact seek, which a library may lack (null then: frame seeks are not made).
struct TollanReadFunctions {
    TollanOpenMp4Fn OpenMp4;
    TollanReadInfoFn ReadInfo;
    TollanSeekFrameFn SeekFrame;
    TollanReadFrameFn ReadFrame;
    TollanCloseMp4ToOpenFn CloseMP4toOpen;
    TollanSeekKeyFrameFn SeekKeyFrame = nullptr;
    TollanFrameAtTimeFn FrameAtTime = nullptr;
};

class MP4StreamOperation : public IFileOperator {
public:
    static constexpr uint32_t kFrameBufSize = 1048576;
    static constexpr int32_t kHeadSize = 16;

    // Allocates the frame buffer (std::bad_alloc when that fails).
    MP4StreamOperation();
    // Closes the open handle; the library stays loaded.
    ~MP4StreamOperation() override;
    MP4StreamOperation(const MP4StreamOperation&) = delete;
    MP4StreamOperation& operator=(const MP4StreamOperation&) = delete;

    // Loads the library when needed, closes the handle of an earlier build, opens the file and
    // reports its frame count and, in *dataEnd, its duration in seconds; no index entries. 0 / -1.
    ORVANE_FILE_OPERATOR_MEMBERS

    // The play thread's read: the head and bytes of at most one frame, 0 when none (the end).
    int32_t ReadData(uint8_t* out, uint32_t want);
    // The library's seek to position seconds: above 0 when it succeeded, 0 without a handle.
    int32_t SeekFrame(int32_t position);
    // The play thread's seek to a frame: the next bytes are those of the sync sample at or before
    // it, whose frame number goes to *keyFrame; what was left of the last frame is dropped. 1, or 0
    // when the library cannot seek by frame or the seek failed (nothing dropped then).
    int32_t SeekKeyFrame(uint32_t frame, uint32_t* keyFrame);
    // The frame shown at a time (ms) of the file: 1, or 0 when the library cannot tell.
    int32_t FrameAtTime(uint32_t milliseconds, uint32_t* frame) const;
    // The frame number reported by the last ReadFrame.
    uint32_t CurrentFrame() const { return m_nCurFrame.load(); }
    int64_t Handle() const { return m_hMp4; }

    // The process-wide library: true once the five functions were found. Loading runs under one
    // mutex, so concurrent first opens load once; a failed load is tried again by the next call.
    static bool LoadLibraryOnce();
    // Tests: use these functions as if the library had been loaded (null: not loaded, so the next
    // open loads again; nothing is freed), and how often the library file was loaded.
    static void SetFunctionsForTest(const TollanReadFunctions* functions);
    static uint32_t LibraryLoadCount();

private:
    int64_t m_hMp4;
    HMODULE m_hModule;
    std::unique_ptr<uint8_t[]> m_frameBuf;
    int32_t m_nFrameLen;
    int32_t m_nFramePos;
    std::atomic<uint32_t> m_nCurFrame;
    // The head of the frame in m_frameBuf and how much of it was handed out.
    uint8_t m_head[kHeadSize];
    int32_t m_nHeadLen;
    int32_t m_nHeadPos;
};
