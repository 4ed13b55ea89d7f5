/*
 * Drives the timed output of a play graph: timer ticks call RenderOne for pictures, and a separate
 * thread takes sound from the audio queue, both ending in the same callback with kind 1 or 2. The
 * tick and the audio loop skip their work while the clock is paused. Init comes first: it stops
 * what is left over, builds the audio pool and leaves the clock paused, with neither timer nor
 * thread started. Starting and stopping are serialised by one lock for the timer and another for
 * the thread, while settings are atomics that the running code reads afresh.
 */
#include "engine/H264VideoRender.h"

#include <exception>
#include <stdexcept>

#include "common/DebugPrint.h"
#include "windows.h"

std::atomic<int32_t> g_nPlayClockOutputThrow{0};

namespace {
void MaybeThrowForTest() {
    int32_t n = g_nPlayClockOutputThrow.load();
    // The timer and the audio thread share this counter; the compare-exchange lets each count be
    // used once, and a failed exchange reloads n for the next try.
    while (n > 0) {
        if (g_nPlayClockOutputThrow.compare_exchange_weak(n, n - 1)) throw std::runtime_error("test");
    }
}
} // namespace

H264VideoRender::H264VideoRender() {
    TIMECAPS caps{};
    // The result is kept because each successful timeBeginPeriod needs a matching timeEndPeriod
    // with the same value.
    if (timeGetDevCaps(&caps, sizeof(caps)) == MMSYSERR_NOERROR)
        m_bPeriodBegun = timeBeginPeriod(10) == TIMERR_NOERROR;
}

H264VideoRender::~H264VideoRender() {
    // The timer goes first: it is created with TIME_KILL_SYNCHRONOUS, so no tick can still use
    // m_curFrame when its buffer is deleted below.
    KillTimer();
    Stop();
    delete[] m_curFrame.context;
    m_curFrame.context = nullptr;
    if (m_bPeriodBegun) timeEndPeriod(10);
}

int32_t H264VideoRender::Init(uint32_t port, uint32_t, int32_t pictureBytes, FrameOutputCallback callback) {
    // Whatever the previous use left running goes first.
    KillTimer();
    StopAudioThread();
    m_videoQueue.Free();
    m_audioQueue.Free();
    m_audioQueue.Init(AUDIO_QUEUE_SLOTS, AUDIO_QUEUE_SLOT_SIZE);
    m_pFrameOutput.store(callback);
    m_nPort.store(port);
    // A 1920x1080 picture has 3110400 bytes and gets 37 ms; a 2560x1440 one has 5529600 and gets
    // 35 ms.
    uint32_t period = pictureBytes > 4718592 ? 35 : 37;
    m_nPeriod.store(period);
    m_nTargetPeriod.store(period);
    m_nFps.store(25);
    m_nPaused.store(1);
    m_nTimerMode.store(1);
    m_bAudioRun.store(1);
    return 0;
}

int32_t H264VideoRender::StartTimer() {
    std::lock_guard<std::mutex> guard(m_timerLock);
    if (m_bTimerExists.load()) return -1;
    if (m_nTimerMode.load() == 1) {
        MMRESULT id = timeSetEvent(m_nPeriod.load(), 5, &H264VideoRender::TimerProc,
                                   reinterpret_cast<DWORD_PTR>(this), TIME_PERIODIC | TIME_KILL_SYNCHRONOUS);
        if (id == 0) {
            // Mode 2 stays until the next Init, so later starts do not try the multimedia timer
            // again.
            m_nTimerMode.store(2);
        } else {
            m_nTimerId.store(id);
            m_bTimerExists.store(true);
            return 0;
        }
    }
    // No multimedia timer: nothing ticks; the period follows the target less 3 ms.
    uint32_t period = m_nPeriod.load();
    m_nPeriod.store(period > 3 ? period - 3 : period);
    m_bTimerExists.store(true);
    return 0;
}

void H264VideoRender::KillTimer() {
    std::lock_guard<std::mutex> guard(m_timerLock);
    KillTimerLocked();
}

void H264VideoRender::KillTimerLocked() {
    // The exchange hands the id to one caller only, so a timer is not killed twice; 0 means there
    // was none.
    uint32_t id = m_nTimerId.exchange(0);
    if (id != 0) timeKillEvent(id);
    m_bTimerExists.store(false);
}

void H264VideoRender::TimerProc(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    auto* clock = reinterpret_cast<H264VideoRender*>(user);
    if (clock == nullptr) {
        OutputDebugStringA("video_render is null!\n");
        return;
    }
    try {
        // An exception must not leave a callback that the system calls, so everything is caught
        // here and the next tick goes on.
        if (!clock->IsPaused()) clock->RenderOne();
    } catch (...) {
        OutputDebugStringA("timer_proc64 Exception: call_render unknown exception!\n");
    }
}

int32_t H264VideoRender::RenderOne() {
    std::lock_guard<std::mutex> guard(m_renderLock);
    // Get reuses or replaces the buffer in m_curFrame, which is why m_renderLock is held until the
    // callback has returned. A queue without a pool gives 1 here.
    if (!m_videoQueue.Get(&m_curFrame)) return 1;
    FrameOutputCallback output = m_pFrameOutput.load();
    if (output != nullptr) {
        MaybeThrowForTest();
        uint64_t bytes = static_cast<uint64_t>(m_curFrame.a) * m_curFrame.b * 3 / 2;
        output(m_nPort.load(), m_curFrame.context, static_cast<uint32_t>(bytes), 1, m_curFrame.a,
               m_curFrame.b, 0);
    }
    if (m_nTimerMode.load() == 1 && m_nTargetPeriod.load() != m_nPeriod.load()) {
        // Restarting the timer from its own tick would wait for that tick: a tick only records
        // the wish, which the next StartTimer picks up.
        m_nPeriod.store(m_nTargetPeriod.load());
    }
    return 0;
}

int32_t H264VideoRender::SetFps(int32_t fps) {
    if (fps < 1 || fps > 250) return 1;
    // Whole milliseconds, rounded down: 25 gives 40, 30 gives 33 and 250 gives 4.
    uint32_t target = static_cast<uint32_t>(1000 / fps);
    m_nTargetPeriod.store(target);
    if (m_nTimerMode.load() == 2) m_nPeriod.store(target);
    m_nFps.store(static_cast<uint32_t>(fps));
    return 0;
}

bool H264VideoRender::HasAudioThread() {
    std::lock_guard<std::mutex> guard(m_audioLock);
    return m_audioThread.joinable();
}

int32_t H264VideoRender::StartAudioThread() {
    std::lock_guard<std::mutex> guard(m_audioLock);
    // A finished thread that has not been joined still counts as joinable, so it must be stopped
    // before a new one can start.
    if (m_audioThread.joinable()) return 0;
    m_bAudioRun.store(1);
    try {
        m_audioThread = std::thread(&H264VideoRender::AudioThread, this);
    } catch (const std::exception&) {
        OutputDebugStringA("Exception: audiothread could not be started!\n");
    }
    return 0;
}

void H264VideoRender::AudioThread(H264VideoRender* clock) {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    try {
        clock->AudioLoop();
    } catch (...) {
        OutputDebugStringA("Exception: audiothread unknown exception!\n");
    }
}

void H264VideoRender::AudioLoop() {
    std::vector<uint8_t> buffer(AUDIO_QUEUE_SLOT_SIZE);
    FifoFrame frame;
    // Audio slots are small ones, so Get copies into this buffer and leaves the pointer alone; the
    // buffer holds a full slot.
    frame.context = buffer.data();
    while (m_bAudioRun.load() == 1) {
        if (IsPaused()) {
            Sleep(15);
            continue;
        }
        if (!m_audioQueue.Get(&frame)) {
            Sleep(15);
            continue;
        }
        // Caught inside the loop, so one failing callback costs one frame and not the whole
        // thread.
        try {
            FrameOutputCallback output = m_pFrameOutput.load();
            MaybeThrowForTest();
            if (output != nullptr)
                output(m_nPort.load(), frame.context, frame.length, 2, frame.a, frame.b, frame.c);
        } catch (...) {
            OutputDebugStringA("Exception: audiothread unknown exception!\n");
        }
    }
}

int32_t H264VideoRender::StopAudioThread() {
    std::lock_guard<std::mutex> guard(m_audioLock);
    return StopAudioThreadLocked();
}

int32_t H264VideoRender::StopAudioThreadLocked() {
    if (!m_audioThread.joinable()) return 0;
    // Cleared before the join; a thread sleeping in its loop sees it after its 15 ms sleep.
    m_bAudioRun.store(0);
    // The thread's own frame output may end up here (a client callback): it cannot join itself;
    // it leaves its loop and a later stop, Init or the destructor joins it.
    if (m_audioThread.get_id() == std::this_thread::get_id()) return 0;
    m_audioThread.join();
    return 0;
}

int32_t H264VideoRender::Stop() {
    m_nPaused.store(1);
    StopAudioThread();
    m_videoQueue.Free();
    m_audioQueue.Free();
    return 0;
}
