// The per-port player: binds the port's data source, a pooled play graph and the port's display
// manager, and runs the play thread. (The lifecycle frame the port API needs; the play loop's
// reading, seeking and end-of-file work and the controls fill it in.)
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "OrvaneModule.h"
#include "engine/PlayGraph.h"
#include "windows.h"

class CDataManager;
class CDisplayManager;

constexpr uint32_t PLAYER_READ_BUF_SIZE = 65536;

class CPlayer {
public:
    // Takes the port's data manager and display manager from the port manager's tables and a
    // play graph from the pool. Throws bad_alloc when an allocation fails.
    explicit CPlayer(int32_t port);
    // Stops a play thread that still runs, then gives the play graph back to the pool.
    ~CPlayer();
    CPlayer(const CPlayer&) = delete;
    CPlayer& operator=(const CPlayer&) = delete;

    // 1 started or resumed, 0 failed (no data manager: error 2; no play thread: stopped again).
    int32_t Play(HWND window);
    // Ends the play thread and waits for it. 1, or 0 without a play graph.
    uint32_t Stop();
    bool IsPlaying() const { return m_nState.load() == 1; }
    int32_t GetState() const { return m_nState.load(); }

    // The port's data source or display manager was replaced: use the new one from now on.
    // Only while the play thread is not running.
    void SetDataManager(CDataManager* dataManager) { m_pQMFile = dataManager; }
    void SetDisplay(CDisplayManager* display);
    CDataManager* GetDataManager() const { return m_pQMFile; }
    CDisplayManager* GetDisplay() const { return m_pDisplayManager; }
    CPlayGraph* GetGraph() const { return m_pGraph; }

    // Live input; accepted only while playing. 1 stored, 0 refused.
    int32_t InputData(const uint8_t* data, uint32_t length);
    int32_t InputVideoData(const uint8_t* data, uint32_t length);
    int32_t InputAudioData(const uint8_t* data, uint32_t length);
    int32_t ResetSourceBuffer();
    // Bytes waiting in the stream's ring buffer; 0 for a file or without a data manager.
    uint32_t GetSourceBufferRemain() const;
    // The display manager's decode-callback mode (1 video, 2 audio, 3 both).
    int32_t SetDecCBStream(uint32_t mode);
    // 1; 0 for a null callback.
    int32_t SetWaterInfoCallBack(ORVANE_WaterInfoCallBack callback, void* user);

    // Played time (ms), played frames and playing frame rate: 0 until the play clock reports them.
    uint32_t GetPlayedTimeEx() const { return 0; }
    uint32_t GetPlayedFrames() const { return 0; }
    uint32_t GetPlayFPS() const { return 0; }

    uint32_t m_nTimerType;
    int32_t m_nPort;

private:
    static void ThreadProc(CPlayer* player);
    void PlayProc();
    int32_t ReciveYUV();

    std::atomic<int32_t> m_nState{-1};
    uint32_t m_nDisplayBufCount = 3;
    PlayGraphParams m_graphParams{};
    std::atomic<int32_t> m_nLastRead{0};
    std::unique_ptr<uint8_t[]> m_pReadBuf;
    CDataManager* m_pQMFile = nullptr;
    CPlayGraph* m_pGraph = nullptr;
    CDisplayManager* m_pDisplayManager = nullptr;
    std::unique_ptr<CDisplayManager> m_pOwnDisplay; // made by Play when the port had none
    std::thread m_playThread;
    std::atomic<int32_t> m_nResetRequest{-1};
    std::atomic<int32_t> m_nSpeedLevel{4};
    std::atomic<int32_t> m_nPaused{0};
    std::atomic<int32_t> m_nStepping{0};
    int32_t m_nSound = 0;
};

// Test hook: while above 0, CPlayer::InputData throws (counting it down). 0 in normal use.
extern std::atomic<int32_t> g_nPlayerInputThrow;
// Test hook: while above 0, the play thread of CPlayer::Play cannot be started (counting it down).
extern std::atomic<int32_t> g_nPlayerThreadFail;
