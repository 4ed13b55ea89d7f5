// The AVI recording writer: the H.264 / H.265 (or MJPEG) elementary stream of the video frames
// and the decoded sound blocks, through the AVIFile interface. Stream 0 is made by the first
// video key frame, stream 1 by the first audio block after it.
//
// The same class is the process's file converter: StartConvert runs ConvertThread, which turns a
// file of the older start-code packets (FC key video, FD other video, FA A-law sound) into the
// AVI file Open made, reporting progress after every source byte.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "record/DecodeConver.h"
#include "windows.h"

// Progress of a conversion: (bytes of the source read, its size, the client's value).
using ConvertProgressCallback = ORVANE_ConvertProgressCallBack;

// Source paths of a conversion hold at most this many bytes with their terminator.
constexpr size_t AVI_CONVERT_PATH_SIZE = 256;

class AVIConver : public DecodeConver {
public:
    AVIConver() = default;
    // Stops a running conversion (joining its thread) and closes a file still open, so that its
    // index and headers are written.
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
    // A write that failed (the disk is full, say) ends the recording's writing; a recording
    // without a video frame leaves no file.
    bool Failed() const override { return m_bFailed.load(); }

    // Starts the conversion of sourcePath into the file Open made, on the converter's thread:
    // 1 started; 0 for a null path, one of AVI_CONVERT_PATH_SIZE bytes or more, while a
    // conversion runs, or when the thread cannot be made (nothing started then).
    int32_t StartConvert(const char* sourcePath, ConvertProgressCallback callback, void* user);
    // The conversion thread's body: reads the source to its end (or until cancelled), writes its
    // frames and closes the AVI file. 1, or 0 for a null converter.
    static int32_t ConvertThread(AVIConver* converter);
    // One collected frame of the source: code 0xFC key video, 0xFD other video, 0xFA A-law sound.
    void writeFrame(uint32_t code, uint32_t width, uint32_t height, uint32_t frameRate, const uint8_t* data,
                    uint32_t length);
    // True from StartConvert until the conversion thread has closed the file.
    bool IsConverting() const { return m_bConverting.load(); }
    // Makes a running conversion stop at its next source byte (no more progress calls) and
    // waits for its thread. Must not be called on the conversion thread.
    void CancelConvert();

private:
    void CloseLocked();
    void ConvertBody();

    std::mutex m_lock;
    PAVIFILE m_pFile = nullptr;
    PAVISTREAM m_pVideo = nullptr;
    PAVISTREAM m_pAudio = nullptr;
    uint32_t m_nVideoIndex = 0;
    uint32_t m_nAudioIndex = 0;
    uint8_t m_bKeyFrameSeen = 0;
    AVISTREAMINFOA m_info{};
    std::string m_path;               // the file Open made (removed again when it holds nothing)
    std::atomic<bool> m_bFailed{false};

    // The conversion.
    char m_szSourcePath[AVI_CONVERT_PATH_SIZE] = {};
    ConvertProgressCallback m_pCallback = nullptr;
    void* m_pUser = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_bConverting{false};
    std::atomic<bool> m_bCancel{false};
    // The expanded sound of one audio block (a conversion's own, kept between conversions).
    std::vector<int16_t> m_pcm;
};
