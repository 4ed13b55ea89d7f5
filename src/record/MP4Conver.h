// The MP4 recording writer: every frame record handed on goes to the MP4 library's writing
// functions (libTollan.so beside the module, loaded once per process).
#pragma once

#include <cstdint>
#include <mutex>

#include "record/DecodeConver.h"

class CMP4Conver : public DecodeConver {
public:
    CMP4Conver() = default;
    ~CMP4Conver() override;

    // Loads the library when needed (StartMP4, WriteMP4 and CloseMP4 are required), then
    // StartMP4(path): 1, or 0 when the library or the file cannot be had.
    int32_t Open(const char* path) override;
    // CloseMP4's result; -1 without an open file.
    int32_t Close() override;
    // WriteFrame(handle, frame)'s result; -1 without an open file or without WriteFrame.
    int32_t proc(const uint8_t* data, uint32_t length, uint32_t width, uint32_t height, uint32_t frameRate,
                 const FrameInfo* frame) override;

    // Position of the module's file name in a path (below 1024), or -1.
    static int32_t FindModuleName(const char* path);
    // CloseMP4 did not finish a file whole: the library met a write error (and finished the
    // file over the frames before it) or got no video to record (and left no file).
    bool Failed() const override { return m_bFailed; }

private:
    std::mutex m_lock;
    int64_t m_hWriter = 0;
    bool m_bFailed = false;
};

// Tests: forget the loaded library's functions, so that the next Open loads again.
void ResetMp4WriterLibraryForTest();
