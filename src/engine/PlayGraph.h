// The per-port play graph: stream parser, frame dispatch, pacing, decoders and recorder.
// (The lifecycle operations the player drives are here as the frame of the class; the
// parsing, decoding and display work fills them in.)
#pragma once

#include <cstdint>
#include <mutex>

#include "OrvaneModule.h"
#include "windows.h"

// The play graph's output path for sound and no-picture notices:
// (port, data, size, kind 1 video / 2 audio, a, b, c).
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
};

class CPlayGraph {
public:
    CPlayGraph();
    virtual ~CPlayGraph();
    CPlayGraph(const CPlayGraph&) = delete;
    CPlayGraph& operator=(const CPlayGraph&) = delete;

    int32_t Open(const PlayGraphParams& params);
    int32_t Start();
    int32_t Stop();
    int32_t Close();
    int32_t Reset(int32_t mode);
    int32_t SetSoundInput(uint32_t on);
    int32_t SetVideoInput(uint32_t on);
    // The play thread's entry: the bytes read from the port's source. Always 0.
    int32_t InputData(const uint8_t* data, uint32_t length);
    // Moves renderer 0 to another window: 1 done, 0 not (no renderer exists yet).
    uint32_t ChangeWnd(HWND window);
    int32_t StopRecord();

    // The client's analysis callback and its user value, stored and read as one pair.
    void SetWaterInfoCallBack(ORVANE_WaterInfoCallBack callback, void* user);
    void GetWaterInfoCallBack(ORVANE_WaterInfoCallBack* callback, void** user) const;

    uint32_t m_nPort = 0;
    HWND m_hWnd = nullptr;
    uint32_t m_nPlayMode = 0;
    uint32_t m_bDecodeOnly = 0;
    uint32_t m_bRunning = 0;
    uint32_t m_bVideoInput = 1;
    uint32_t m_bSound = 0;
    FrameOutputCallback m_pFrameOutput = nullptr;

private:
    mutable std::mutex m_waterInfoLock;
    ORVANE_WaterInfoCallBack m_pWaterInfoCallBack = nullptr;
    void* m_pWaterInfoUser = nullptr;
};
