// Microphone capture: mono PCM from the default wave-in device, every filled buffer handed to
// the client's function. One process-wide object (the port manager's m_pAudioCapture), driven by
// ORVANE_StartAudioCapture / ORVANE_StopAudioCapture under port 0's lock. It has no thread of its
// own: after Start, the ten buffers circulate between the driver and OnWaveInData on the driver's
// callback thread until Stop.
#pragma once

#include <atomic>
#include <cstdint>

#include "OrvaneModule.h"
#include "windows.h"

constexpr uint32_t AUDIO_CAPTURE_BUFFERS = 10;
constexpr uint32_t AUDIO_CAPTURE_BUFFER_SIZE = 4096;
constexpr int32_t AUDIO_CAPTURE_MIN_BUFFER = 320;

class AudioCapture {
public:
    AudioCapture() = default;
    virtual ~AudioCapture();
    AudioCapture(const AudioCapture&) = delete;
    AudioCapture& operator=(const AudioCapture&) = delete;

    // 1 started, 0 not (already open, format refused, device failing); a failed start leaves
    // nothing open.
    int32_t Start(ORVANE_AudioCaptureCallBack callback, uint32_t bits, uint32_t samplesPerSec, int32_t bufferLength,
                  void* user);
    // Stops and releases everything; idempotent. Never call it from the capture callback.
    int32_t Stop();

    int32_t Open(uint32_t bits, uint32_t samplesPerSec);
    int32_t Close();
    int32_t PrepareBuffers(uint32_t length);
    int32_t UnprepareBuffers();
    int32_t FreeHeaders();
    int32_t StartRecording();
    int32_t Reset();

    static void OnWaveInData(HWAVEIN device, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR param2);
    // True on the driver's thread while it runs the client's function.
    static bool InCaptureCallback();

    bool HasDevice() const;
    const WAVEINCAPSA* GetDevCaps();
    uint32_t IsOpened() const { return m_bOpened.load(); }

private:
    // The client's function and user value, published together: Start writes the slot, then the
    // pointer; the callback reads the pointer, then both fields.
    struct Target {
        ORVANE_AudioCaptureCallBack callback = nullptr;
        void* user = nullptr;
    };
    Target m_target;
    std::atomic<const Target*> m_pTarget{nullptr};

    std::atomic<uint32_t> m_nRequestedBits{16};
    std::atomic<uint32_t> m_bOpened{0};
    std::atomic<uint32_t> m_bStarted{0};
    uint32_t m_bPrepared = 0;
    WAVEINCAPSA m_devCaps{};
    std::atomic<HWAVEIN> m_hWaveIn{nullptr};
    WAVEHDR* m_pHeaders = nullptr;
    uint32_t m_nLastResult = 0;
    uint8_t m_buffers[AUDIO_CAPTURE_BUFFERS][AUDIO_CAPTURE_BUFFER_SIZE] = {};
};
