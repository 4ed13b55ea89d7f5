// The sound-output interface of the library and its one implementation, the wave-out PCM
// player: blocks of PCM go to the wave-out device through a ring of 16 buffers of 32768 bytes;
// Write blocks its caller while all of them are queued, so the sound card paces the caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "windows.h"

class CAudioRender {
public:
    // 0 opened or already open; negative when the device refuses.
    virtual int32_t Open(uint32_t channels, uint32_t samplesPerSec, uint32_t bitsPerSample, uint32_t reserved) = 0;
    virtual int32_t Close() = 0;
    virtual int32_t Write(const uint8_t* data, int32_t len) = 0;
    virtual void Stop() = 0;
    virtual ~CAudioRender() = default;
};

constexpr int32_t PCM_BLOCK_COUNT = 16;
constexpr uint32_t PCM_BLOCK_SIZE = 32768;

// One buffer of the ring. A block is free when its header carries WHDR_DONE.
struct WaveBlock {
    WaveBlock();
    // Unprepares, zeroes the header and prepares it for len bytes of data: waveOutPrepareHeader's result.
    MMRESULT Prepare(HWAVEOUT device, uint32_t len);
    // 0, WAVERR_STILLPLAYING (owner kept), or another unprepare result (the block is free then).
    MMRESULT Unprepare();
    // The device's driver thread sets WHDR_DONE while the writer looks: the flags are read as
    // one atomic word (the driver stores them the same way), so a block seen free is also seen
    // played to its end.
    bool IsFree() const {
        return (std::atomic_ref<DWORD>(const_cast<DWORD&>(header.dwFlags)).load(std::memory_order_acquire) &
                WHDR_DONE) != 0;
    }

    std::unique_ptr<uint8_t[]> data;
    WAVEHDR header;
    HWAVEOUT owner = nullptr; // the device the header is prepared for
};

class CPcmRender : public CAudioRender {
public:
    CPcmRender();
    ~CPcmRender() override;
    CPcmRender(const CPcmRender&) = delete;
    CPcmRender& operator=(const CPcmRender&) = delete;

    // 0 opened or already open (the format stays); -1 the device refused the format or failed.
    int32_t Open(uint32_t channels, uint32_t samplesPerSec, uint32_t bitsPerSample, uint32_t reserved) override;
    // Resets the device (every queued block comes back, nothing plays on) and closes it at once:
    // no wait once the device holds no block. 0; -2 when not open.
    int32_t Close() override;
    // Queues len bytes (several blocks above 32768): 0, also when the device would not take a
    // block (it is dropped); -1 when not open or when the wait for a free block failed.
    int32_t Write(const uint8_t* data, int32_t len) override;
    void Stop() override {}

    void SetFormat(uint32_t channels, uint32_t samplesPerSec, uint32_t bitsPerSample);
    // Stops the device and frees every block; wakes a waiting writer.
    void Reset();
    int32_t CreateSyncObjects();
    void ResetIndex() { m_nCurBlock = 0; }
    // A writer waiting for a free block gives up: its block is dropped and Write returns 0, and
    // later blocks of that Write are dropped too, until ClearAbort. Any thread, no lock needed.
    void Abort() {
        m_bAbort.store(true);
        if (m_hEvent != nullptr) SetEvent(m_hEvent);
    }
    void ClearAbort() { m_bAbort.store(false); }

    bool IsOpen() const { return m_hWaveOut.load() != nullptr; }
    HWAVEOUT GetDevice() const { return m_hWaveOut.load(); }
    int32_t GetCurBlock() const { return m_nCurBlock; }

    uint32_t m_nBits = 0;
    uint32_t m_nSampleRate = 0;
    uint32_t m_nChannels = 0;
    WAVEFORMATEX m_wfx{};

private:
    // One block of at most PCM_BLOCK_SIZE bytes, under the ring guard held by the caller.
    int32_t WriteBlock(std::unique_lock<std::mutex>& lock, const uint8_t* data, uint32_t len);

    std::atomic<HWAVEOUT> m_hWaveOut{nullptr};
    HANDLE m_hEvent = nullptr; // auto-reset: the device's callback target, also set by Reset
    std::mutex m_hMutex;       // guards the ring
    WaveBlock m_blocks[PCM_BLOCK_COUNT];
    int32_t m_nCurBlock = 0;
    std::atomic<bool> m_bAbort{false};
};
