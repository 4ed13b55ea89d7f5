// The per-port player: binds the port's data source, a pooled play graph and the port's display
// manager, and runs the play thread. The play thread applies the requests that client threads
// leave in the player's words, reads up to 64 KB per pass from the data source and feeds the
// play graph, and notices the end of a file.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OrvaneModule.h"
#include "common/AtomicPtr.h"
#include "engine/PlayGraph.h"
#include "windows.h"

class CDataManager;
class CDisplayManager;

constexpr uint32_t PLAYER_READ_BUF_SIZE = 65536;
constexpr uint32_t PLAYER_PIC_PATH_SIZE = 2048;
constexpr uint32_t PLAYER_RECORD_HEADER_SIZE = 1024;
// Port 100 carries bare audio: every chunk gets the head of a start-code audio packet.
constexpr int32_t PLAYER_AUDIO_HEAD_PORT = 100;
constexpr uint32_t PLAYER_AUDIO_HEAD_SIZE = 8;
// Chunks longer than the longest audio frame the play graph takes are cut into pieces of this size.
constexpr uint32_t PLAYER_AUDIO_PIECE_SIZE = PLAYGRAPH_MAX_AUDIO_FRAME;
// The speed steps of the levels 0..8; level 4 is normal speed.
constexpr uint32_t SpeedStepTable[9] = {1, 3, 6, 12, 25, 50, 100, 150, 200};

class CPlayer {
public:
    // Takes the port's data manager and display manager from the port manager's tables and a
    // play graph from the pool. Throws bad_alloc when an allocation fails.
    explicit CPlayer(int32_t port);
    // Stops a play thread that still runs and waits for it, then gives the play graph back to
    // the pool. A display manager the player made for itself is freed.
    ~CPlayer();
    CPlayer(const CPlayer&) = delete;
    CPlayer& operator=(const CPlayer&) = delete;

    // 1 started or resumed, 0 failed (no data manager: error 2; no play thread: stopped again).
    int32_t Play(HWND window);
    // Ends the play thread and waits for it. 1, or 0 without a play graph or when called on the
    // play thread itself (which cannot wait for itself; nothing is changed then).
    uint32_t Stop();
    bool IsPlaying() const { return m_nState.load() == 1; }
    int32_t GetState() const { return m_nState.load(); }
    // True on the player's own play thread.
    bool OnPlayThread() const;

    // The port's data source or display manager was replaced: use the new one from now on.
    // Only while the play thread is not running.
    void SetDataManager(CDataManager* dataManager) { m_pQMFile = dataManager; }
    void SetDisplay(CDisplayManager* display);
    CDataManager* GetDataManager() const { return m_pQMFile; }
    CDisplayManager* GetDisplay() const { return m_pDisplayManager; }
    CPlayGraph* GetGraph() const { return m_pGraph; }
    const PlayGraphParams& GetGraphParams() const { return m_graphParams; }

    // Moves the drawing of the play graph's decoder to another window; the stop repaints that
    // window from then on. 1 done, 0 not.
    uint32_t ChangeWnd(HWND window);

    // ---- input and source buffer -----------------------------------------------------------
    // Live input; accepted only while playing. 1 stored, 0 refused (nothing stored).
    int32_t InputData(const uint8_t* data, uint32_t length);
    int32_t InputVideoData(const uint8_t* data, uint32_t length);
    int32_t InputAudioData(const uint8_t* data, uint32_t length);
    int32_t ResetSourceBuffer();
    // Kind 1 empties a stream's buffers, 2 refused, 3 flushes the graph's video queue.
    int32_t ResetBuffer(uint32_t kind);
    // Kinds 1, 2: the stream's ring-buffer size; 3: frames in the graph's video queue.
    uint32_t GetBufferValue(uint32_t kind) const;
    // Bytes waiting in the stream's ring buffer; 0 for a file or without a data manager.
    uint32_t GetSourceBufferRemain() const;
    int32_t SetDisplayBuf(int32_t count);
    uint32_t GetDisplayBuf() const { return m_nDisplayBufCount.load(); }

    // ---- controls the play loop applies ----------------------------------------------------
    uint32_t Pause(uint32_t pause);
    uint32_t Fast();
    uint32_t Slow();
    uint32_t NextFrame();
    // No backward play: 1.
    uint32_t Back() { return 1; }
    // The frame before the one on screen (current - 2, the counter being N + 1 while frame N is
    // shown), held: 1; 0 and nothing changed when that seek cannot be made.
    uint32_t PrevFrame();
    // Seeks on an indexed file while playing: 1 the request was left for the play thread, which
    // reads from the key frame at or before the frame and shows that frame first.
    uint32_t SetCurrentFrameNum(uint32_t frame);
    uint32_t SetPlayPos(float position);
    float GetPlayPos() const;
    // Seek to a time (ms) of an indexed file; the time is the played time until the play thread
    // has applied the seek.
    uint32_t SetPlayedTimeEx(uint32_t milliseconds);
    int32_t GetCurrentFrameNum() const;
    int32_t GetFileTotalFrames() const;
    // Seconds of the file; -1 without a data manager.
    int32_t GetFileTime() const;
    // The sound switch: the graph is told, the display manager opens or closes the wave-out
    // player. 1; 0 without a graph.
    uint32_t SetSound(uint32_t on);
    int32_t GetSound() const { return m_nSound.load(); }
    int32_t GetSpeedLevel() const { return m_nSpeedLevel.load(); }
    // The frame of the last frame seek the play thread applied; -1 before any.
    int32_t GetLastSeekFrame() const { return m_nLastSeekFrame.load(); }
    bool IsPaused() const { return m_nPaused.load() != 0; }
    bool IsStepping() const { return m_nStepping.load() != 0; }
    bool IsFileEnd() const { return m_nFileEnd.load() != 0; }

    // ---- queries ---------------------------------------------------------------------------
    // Played time in ms, played frames (every picture decoded since Play) and the playing rate.
    uint32_t GetPlayedTimeEx() const;
    uint32_t GetPlayedFrames() const;
    uint32_t GetPlayFPS() const;
    // Played time in seconds; -1 without a data manager.
    int32_t GetPlayedTime() const;
    // 1..250 a fixed playing rate, 0 the stream's: 1, or 0 refused; 1 without a graph.
    uint32_t SetPlayFPS(uint32_t fps);
    uint64_t GetCurTimeStamp() const;
    // 1 when the last key frame was H.265.
    uint32_t GetH265() const;
    int32_t SetDisplayType(uint32_t type);
    int32_t GetDisplayType() const;
    // Repaint request while playing: 1; 0 when not playing.
    uint32_t RefreshPlay();
    // The next picture (or, while paused, the one on screen) shown in a region: 1, 0 without one.
    uint32_t RefreshPlayEx(uint32_t region);
    // The display manager's wave coefficient (-100..100): its result, 0 without one.
    int32_t AdjustWaveAudio(int32_t coefficient);
    uint32_t SetAdaptation(uint8_t flag);
    uint32_t GetPictureSize(uint32_t* width, uint32_t* height) const;
    // 24 bytes: year, month, day, hour, minute, second of the frame being played (zeros without
    // a graph). length must be at least 24.
    void QueryInfo(uint8_t* out, int32_t length) const;
    uint32_t GetFileFrameRate() const;

    // ---- decode callback, analysis callback ------------------------------------------------
    // A picture callback was registered or dropped while playing: the graph hands pictures out
    // from now on, or stops doing so.
    void RefreshWantPictures();
    // The display manager's decode-callback mode (1 video, 2 audio, 3 both).
    int32_t SetDecCBStream(uint32_t mode);
    // 1; 0 for a null callback.
    int32_t SetWaterInfoCallBack(ORVANE_WaterInfoCallBack callback, void* user);

    // ---- recording -------------------------------------------------------------------------
    // type 0 raw, 2 AVI, 4 MP4; header: the 1024-byte block of the second form (type 0), or null.
    // 1 recording, 0 not.
    int32_t StartDataRecord(const char* path, uint32_t type, const uint8_t* header = nullptr);
    int32_t StopDataRecord();
    uint32_t GetRecordType() const { return m_nRecordType.load(); }
    uint8_t GetWriteProbe() const { return m_nWriteProbe.load(); }
    // The path a recording of this type goes to, and the path probed for it (exposed for tests).
    static void RecordPaths(const char* path, uint32_t type, uint32_t codecFlag, std::string* recordPath,
                            std::string* probePath);

    // ---- pictures --------------------------------------------------------------------------
    // Waits up to timeoutMs for the next decoded picture and copies it with its real size into
    // out (the caller owns the copy). 1 with a picture, 0 without.
    int32_t RequestPicture(std::vector<uint8_t>* out, int32_t* width, int32_t* height,
                           uint32_t timeoutMs = 1000);
    // A picture request left for the display-callback path: path (shorter than 2048 bytes) and
    // the file kind. The event is reset before the request is published. 1 armed, 0 refused (also
    // once the player is stopped).
    int32_t ArmPendingPicture(const char* path, bool asBmp);
    // The display-callback path takes the pending request (path and kind); false when none.
    bool TakePendingPicture(std::string* path, bool* asBmp);
    void SignalPendingPicture();
    bool WaitPendingPicture(uint32_t timeoutMs);
    bool HasPendingPicture() const;

    // The frame-output path: a picture that may have a new size (176 x 128 counts as 176 x 120).
    int32_t CheckPictureSize(const uint8_t* picture, uint32_t width, uint32_t height);

    // Changed only by ORVANE_SetTimerType (compare and exchange against the port manager's count).
    std::atomic<uint32_t> m_nTimerType;
    const int32_t m_nPort;

private:
    static void ThreadProc(CPlayer* player);
    void PlayProc();
    // One pass of the play loop.
    void PlayPass();
    // The frame seek the play thread applies: from the key frame at or before the frame, or with
    // fromKeyBefore from the key frame before that one (an open GOP).
    void ApplyFrameSeek(int32_t frame, bool fromKeyBefore);
    // The checks of a frame seek (no data manager, not playing, not indexed, past the end).
    bool CanSeekToFrame(uint32_t frame) const;
    uint32_t RequestFrameSeek(uint32_t frame);
    int32_t ReciveYUV();
    // The end of a file was reached: the client's message and file-end callback, once.
    void NotifyFileEnd();
    static void FileEndThread(int32_t port);
    void ClearPendingPicture();
    // Appends one chunk of port 100 with its head (pieces of at most 4096 bytes, each with its
    // head, for longer chunks).
    int32_t InputAudioHeaded(CDataManager* source, const uint8_t* data, uint32_t length);
    // The write probe of a recording path: true when recording there may go ahead.
    bool ProbeRecordPath(const std::string& probePath);

    std::atomic<int32_t> m_nState{-1};
    std::atomic<uint32_t> m_nDisplayBufCount{3};
    PlayGraphParams m_graphParams{};
    std::atomic<int32_t> m_nLastRead{0};
    std::unique_ptr<uint8_t[]> m_pReadBuf;
    // Replaced under the port lock while unlocked inputs read it: read it once into a local.
    AtomicPtr<CDataManager> m_pQMFile;
    CPlayGraph* m_pGraph = nullptr;
    CDisplayManager* m_pDisplayManager = nullptr;
    std::unique_ptr<CDisplayManager> m_pOwnDisplay; // made by the player when the port had none
    std::thread m_playThread;
    std::atomic<std::thread::id> m_playThreadId{};
    HANDLE m_hPicEvent = nullptr;
    std::atomic<int32_t> m_nSeekFrame{-1};
    std::atomic<int32_t> m_nLastSeekFrame{-1};
    std::atomic<float> m_fSeekPos{-1.0f};
    std::atomic<int64_t> m_llSeekOffset{-1};
    std::atomic<int32_t> m_nSpeedLevel{4};
    std::atomic<int32_t> m_nSound{0};
    std::atomic<int32_t> m_nPaused{0};
    std::atomic<int32_t> m_nStepping{0};
    std::atomic<int32_t> m_nFileEnd{0};
    std::atomic<int32_t> m_nResetRequest{-1};
    std::atomic<uint32_t> m_nPlayedTimeMs{0};
    // The play thread drained the graph at the end of the file since the last seek or read.
    bool m_bEndDrained = false;
    std::atomic<uint32_t> m_nRecordType{0};
    // The pending picture request: path and kind are written before the flag, under one lock.
    mutable std::mutex m_picLock;
    char m_szPicPath[PLAYER_PIC_PATH_SIZE] = {};
    std::atomic<uint8_t> m_bPicRequested{0};
    std::atomic<uint8_t> m_bPicCancelled{0}; // the pending request was dropped (stop), not completed
    uint8_t m_bPicAsBmp = 0;
    std::atomic<uint8_t> m_bRecordHeader{0};
    std::atomic<uint8_t> m_nWriteProbe{0};
    uint8_t m_recordHeader[PLAYER_RECORD_HEADER_SIZE] = {};
    std::mutex m_recordLock; // start and stop of a recording from client threads
    std::mutex m_waterInfoLock; // the water-info setter against Play's hand-over to the graph
};

// The only frame-output callback: pictures and no-picture notices go to the port's display
// manager, sound at normal speed too.
void PlayerFrameOutput(uint32_t port, const uint8_t* data, uint32_t size, uint32_t kind, uint32_t a,
                       uint32_t b, uint32_t c);

// The port whose engine thread (play thread, or a frame-output call on any thread) runs the
// current code, or -1 on a client thread. The port lock refuses such a thread while the port
// is being stopped, since the stopping thread waits for it.
int32_t CurrentEnginePort();
// Marks the current thread as running engine work of a port for the scope (threads the library
// does not start itself, such as the wave-in driver's callback thread of the microphone capture).
class CEnginePortScope {
public:
    explicit CEnginePortScope(int32_t port);
    ~CEnginePortScope();
    CEnginePortScope(const CEnginePortScope&) = delete;
    CEnginePortScope& operator=(const CEnginePortScope&) = delete;

private:
    int32_t m_nPrevious;
};

// The file-end threads that still run are waited for (unload; never from one of them).
void JoinFileEndThreads();
// Constructs the registry of file-end threads. The port manager calls it while it is constructed,
// so that the registry is destroyed after it: the teardown joins the threads through it, and a
// play thread reaching the end before the teardown stops it still finds it.
void PrepareFileEndThreads();

// Test hook: while above 0, CPlayer::InputData throws (counting it down). 0 in normal use.
extern std::atomic<int32_t> g_nPlayerInputThrow;
// Test hook: while above 0, the play thread of CPlayer::Play cannot be started (counting it down).
extern std::atomic<int32_t> g_nPlayerThreadFail;
