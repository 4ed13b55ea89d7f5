// The AVI recording writer: the H.264 / H.265 (or MJPEG) elementary stream of the video frames
// and the decoded sound blocks, through the AVIFile interface. Stream 0 is made by the first
// video key frame, stream 1 by the first audio block after it.
#pragma once

#include <cstdint>
#include <mutex>

#include "record/DecodeConver.h"
#include "windows.h"

class AVIConver : public DecodeConver {
public:
    AVIConver() = default;
    // Closes a file still open, so that its index and headers are written.
    ~AVIConver() override;

    // Makes the path's folders and creates a new AVI file (a file still open is finished
    // first): 1, or -1 when the file cannot be made.
    int32_t Open(const char* path) override;
    // Releases the streams and the file: 1.
    int32_t Close() override;
    // Video: the frame record's payload; audio: the decoded block (data, length), described
    // as 16-bit PCM with the record's channel count and sample rate. 0, or -1 without a file
    // and for frames before the first video key frame.
    int32_t proc(const uint8_t* data, uint32_t length, uint32_t width, uint32_t height, uint32_t frameRate,
                 const FrameInfo* frame) override;

private:
    void CloseLocked();

    std::mutex m_lock;
    PAVIFILE m_pFile = nullptr;
    PAVISTREAM m_pVideo = nullptr;
    PAVISTREAM m_pAudio = nullptr;
    uint32_t m_nVideoIndex = 0;
    uint32_t m_nAudioIndex = 0;
    uint8_t m_bKeyFrameSeen = 0;
    AVISTREAMINFOA m_info{};
};
