// The play clock every play graph embeds: its two frame queues (video, never given a pool, and
// audio), a periodic multimedia timer, the playing frame rate, and the audio output thread that
// hands queued stream sound to the frame-output callback. It draws nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "engine/FifoBuffer.h"
#include "windows.h"

// The play graph's output path (declared with the play graph as well).
typedef void (*FrameOutputCallback)(uint32_t port, const uint8_t* data, uint32_t size, uint32_t kind,
                                    uint32_t a, uint32_t b, uint32_t c);

constexpr int32_t AUDIO_QUEUE_SLOTS = 20;
constexpr int32_t AUDIO_QUEUE_SLOT_SIZE = 16384;

class H264VideoRender {
public:
    H264VideoRender();
    virtual ~H264VideoRender();
    H264VideoRender(const H264VideoRender&) = delete;
    H264VideoRender& operator=(const H264VideoRender&) = delete;

    // Prepares the clock for one use of its graph: a timer or audio thread left running from
    // before is stopped first; the audio queue gets 20 slots of 16384 bytes. 0.
    int32_t Init(uint32_t port, uint32_t displayBufCount, int32_t pictureBytes, FrameOutputCallback callback);
    void SetPause(int32_t value) { m_nPaused.store(value > 0 ? 1 : 0); }
    bool IsPaused() const { return m_nPaused.load() != 0; }
    // 0; -1 when a timer runs already.
    int32_t StartTimer();
    void KillTimer();
    // One picture from the video queue to the frame output: 0 delivered, 1 none.
    int32_t RenderOne();
    // 0; 1 (nothing changed) outside 1..250.
    int32_t SetFps(int32_t fps);
    uint32_t GetFps() const { return m_nFps.load(); }
    // Starts the audio output thread unless it runs. 0.
    int32_t StartAudioThread();
    // Stops and joins the audio output thread. 0.
    int32_t StopAudioThread();
    // Frees both queues, pauses, stops the audio thread and the timer. 0.
    int32_t Stop();

    uint32_t GetPeriod() const { return m_nPeriod.load(); }
    uint32_t GetTargetPeriod() const { return m_nTargetPeriod.load(); }
    uint32_t GetTimerMode() const { return m_nTimerMode.load(); }
    bool HasTimer() const { return m_bTimerExists.load(); }
    bool HasAudioThread();
    bool HoldsTimerResolution() const { return m_bPeriodBegun; }

    FifoBuffer m_videoQueue;
    FifoBuffer m_audioQueue;

private:
    static void TimerProc(UINT timerId, UINT msg, DWORD_PTR user, DWORD_PTR, DWORD_PTR);
    static void AudioThread(H264VideoRender* clock);
    void AudioLoop();
    void KillTimerLocked();
    int32_t StopAudioThreadLocked();

    FifoFrame m_curFrame;
    std::mutex m_renderLock; // one RenderOne at a time (timer tick and NextFrame)
    std::atomic<uint32_t> m_nPaused{1};
    std::atomic<FrameOutputCallback> m_pFrameOutput{nullptr};
    std::atomic<uint32_t> m_nPeriod{37};
    std::atomic<uint32_t> m_nPort{0};
    std::atomic<uint32_t> m_nTimerId{0};
    std::atomic<bool> m_bTimerExists{false};
    std::atomic<uint32_t> m_nFps{25};
    std::atomic<uint32_t> m_nTimerMode{1};
    std::atomic<uint32_t> m_nTargetPeriod{37};
    std::atomic<uint8_t> m_bAudioRun{1};
    std::mutex m_timerLock; // starting and killing the timer
    std::mutex m_audioLock; // starting and stopping the audio output thread
    std::thread m_audioThread;
    bool m_bPeriodBegun = false;
};

// Test hook: while above 0, each frame-output call of the audio thread or the timer throws first
// (counting it down), to show that the thread goes on.
extern std::atomic<int32_t> g_nPlayClockOutputThrow;
