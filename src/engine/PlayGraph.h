// The per-port play graph: stream parser, frame dispatch, pacing, decoders and recorder.
// The player drives it through the operations below; the play thread is the only caller of
// InputData and Close.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "OrvaneModule.h"
#include "windows.h"

// The play graph's output path for sound and picture notices:
// (port, data, size, kind 1 video / 2 audio, a, b, c). Kind 1: data is a planar YUV 4:2:0 picture
// of a x b pixels (size bytes), or null with size 0 for a frame that gave no picture. Kind 2: PCM,
// a bits per sample, b sample rate, c channels.
typedef void (*FrameOutputCallback)(uint32_t port, const uint8_t* data, uint32_t size, uint32_t kind,
                                    uint32_t a, uint32_t b, uint32_t c);

// What the player passes when it opens its play graph.
struct PlayGraphParams {
    uint32_t port;
    FrameOutputCallback frameOutput;
    uint32_t displayBufCount;
    uint32_t playMode; // 0 file; 1 stream with a non-zero stream open mode; 2 other stream
    uint8_t decodeOnly;
    HWND window;
    // The client wants every decoded picture (a display callback, or a decode callback whose mode
    // includes video): pictures are handed to frameOutput as kind 1 with their data.
    uint8_t wantPictures;
};

class CPlayGraph {
public:
    CPlayGraph();
    virtual ~CPlayGraph();
    CPlayGraph(const CPlayGraph&) = delete;
    CPlayGraph& operator=(const CPlayGraph&) = delete;

    // Lifecycle (player).
    int32_t Open(const PlayGraphParams& params);
    int32_t Start();
    int32_t Pause();
    int32_t NextFrame(); // 0, or -1 when decode-only
    int32_t Stop();
    // Modes 0..3. From a client thread only the running flag and the queues are touched; the
    // parser itself is reset on the play thread before its next input.
    int32_t Reset(int32_t mode);
    int32_t Close(); // play thread, when its loop ends

    // The play thread's entry: the bytes read from the port's source. Always 0.
    int32_t InputData(const uint8_t* data, uint32_t length);

    // Settings.
    int32_t SetSpeed(uint32_t step);
    bool SetPlayFPS(int32_t fps);
    int32_t SetSoundInput(uint32_t on);
    int32_t SetVideoInput(uint32_t on);

    // Queries.
    int32_t GetBufferedCount(uint32_t* count);
    uint64_t GetPlayedTime() const;
    uint64_t GetCurTimeStamp() const;
    uint32_t GetPlayFPS() const;
    uint32_t GetFileFrameRate() const;
    int32_t GetPictureWidth() const;
    int32_t GetPictureHeight() const;
    uint32_t GetCodecFlag() const;
    void GetCurrentTime(uint8_t* out) const; // six u32: year, month, day, hour, minute, second

    // Recording (types 0 raw, 2 AVI, 4 MP4). 1 recording, 0 not.
    int32_t StartRecord(const char* path, uint32_t type);
    int32_t StopRecord();

    // Waits up to timeoutMs for the next decoded picture and copies it, with its real size, into
    // out. 1 with a picture, 0 without (decode-only use, time-out, stop).
    int32_t RequestPicture(std::vector<uint8_t>* out, int32_t* width, int32_t* height, uint32_t timeoutMs);

    // Display controls of the current video decoder.
    uint32_t SetRenderMode(uint32_t mode);
    // Moves renderer 0 of the current decoder to another window: 1 done, 0 not.
    uint32_t ChangeWnd(HWND window);

    // The client's analysis callback and its user value, stored and read as one pair.
    void SetWaterInfoCallBack(ORVANE_WaterInfoCallBack callback, void* user);
    void GetWaterInfoCallBack(ORVANE_WaterInfoCallBack* callback, void** user) const;
    // The graph goes back to the pool: forget the previous port's water-info callback and any
    // pending picture request.
    void OnReturnToPool();

    // Set by the player at the top speed level: predicted video frames are dropped.
    std::atomic<uint8_t> m_bFast{0};

private:
    mutable std::mutex m_waterInfoLock;
    ORVANE_WaterInfoCallBack m_pWaterInfoCallBack = nullptr;
    void* m_pWaterInfoUser = nullptr;
};
