#include "audio/AudioCapture.h"

#include <cstring>
#include <new>

#include "engine/Player.h"

namespace {
thread_local bool t_bInCaptureCallback = false;
} // namespace

AudioCapture::~AudioCapture() {
    Stop();
}

bool AudioCapture::InCaptureCallback() {
    return t_bInCaptureCallback;
}

int32_t AudioCapture::Start(ORVANE_AudioCaptureCallBack callback, uint32_t bits, uint32_t samplesPerSec,
                            int32_t bufferLength, void* user) {
    if (m_bOpened.load()) return 0; // the running capture is not touched
    m_nRequestedBits.store(bits);
    // 8-bit samples are made from 16-bit ones in the callback.
    const uint32_t deviceBits = bits == 8 ? 16 : bits;
    if (!Open(deviceBits, samplesPerSec)) return 0;
    if (bufferLength > static_cast<int32_t>(AUDIO_CAPTURE_BUFFER_SIZE) || bufferLength < AUDIO_CAPTURE_MIN_BUFFER)
        bufferLength = static_cast<int32_t>(AUDIO_CAPTURE_BUFFER_SIZE);
    if (!PrepareBuffers(static_cast<uint32_t>(bufferLength))) {
        Close();
        return 0;
    }
    if (!StartRecording()) {
        // The buffers are still queued at the driver: take them back before unpreparing, so that
        // the close succeeds and the next start finds the device free.
        waveInReset(m_hWaveIn.load());
        UnprepareBuffers();
        Close();
        return 0;
    }
    m_target.user = user;
    m_target.callback = callback;
    m_pTarget.store(&m_target, std::memory_order_release);
    return 1;
}

int32_t AudioCapture::Open(uint32_t bits, uint32_t samplesPerSec) {
    if (m_bOpened.load()) return 0;
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 1;
    format.nSamplesPerSec = samplesPerSec;
    format.wBitsPerSample = static_cast<WORD>(bits);
    format.nBlockAlign = static_cast<WORD>(bits / 8);
    format.nAvgBytesPerSec = samplesPerSec * format.nBlockAlign;
    format.cbSize = 0;
    MMRESULT r = waveInOpen(nullptr, WAVE_MAPPER, &format, 0, 0, WAVE_FORMAT_QUERY);
    if (r != MMSYSERR_NOERROR) {
        m_nLastResult = r;
        return 0;
    }
    HWAVEIN device = nullptr;
    r = waveInOpen(&device, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(&AudioCapture::OnWaveInData), 0,
                   CALLBACK_FUNCTION);
    m_nLastResult = r;
    if (r != MMSYSERR_NOERROR) return 0;
    m_hWaveIn.store(device);
    m_bOpened.store(1);
    return 1;
}

int32_t AudioCapture::PrepareBuffers(uint32_t length) {
    if (m_bPrepared) return 0;
    HWAVEIN device = m_hWaveIn.load();
    m_nLastResult = waveInReset(device);
    if (m_nLastResult != MMSYSERR_NOERROR) return 0;
    if (m_pHeaders == nullptr) {
        m_pHeaders = new (std::nothrow) WAVEHDR[AUDIO_CAPTURE_BUFFERS];
        if (m_pHeaders == nullptr) return 0;
        for (uint32_t i = 0; i < AUDIO_CAPTURE_BUFFERS; ++i) {
            WAVEHDR& h = m_pHeaders[i];
            std::memset(&h, 0, sizeof(h));
            h.lpData = reinterpret_cast<LPSTR>(m_buffers[i]);
            h.dwBufferLength = length;
            h.dwFlags = 0;
            h.dwUser = reinterpret_cast<DWORD_PTR>(this);
        }
    }
    // Results of these calls are not looked at: a buffer the driver refuses is simply not filled.
    for (uint32_t i = 0; i < AUDIO_CAPTURE_BUFFERS; ++i) {
        waveInPrepareHeader(device, &m_pHeaders[i], sizeof(WAVEHDR));
        waveInAddBuffer(device, &m_pHeaders[i], sizeof(WAVEHDR));
    }
    m_bPrepared = 1;
    return 1;
}

int32_t AudioCapture::StartRecording() {
    HWAVEIN device = m_hWaveIn.load();
    if (m_bStarted.load() || device == nullptr) return 0;
    m_nLastResult = waveInStart(device);
    if (m_nLastResult != MMSYSERR_NOERROR) return 0;
    m_bStarted.store(1);
    return 1;
}

void AudioCapture::OnWaveInData(HWAVEIN device, UINT message, DWORD_PTR, DWORD_PTR param1, DWORD_PTR) {
    if (message != WIM_DATA) return;
    WAVEHDR* header = reinterpret_cast<WAVEHDR*>(param1);
    if (header == nullptr || device == nullptr) return;
    AudioCapture* self = reinterpret_cast<AudioCapture*>(header->dwUser);
    if (self == nullptr || !self->m_bStarted.load()) return;
    if (!(header->dwFlags & WHDR_DONE) || header->dwBytesRecorded == 0) return;
    uint32_t bytes = header->dwBytesRecorded;
    if (self->m_nRequestedBits.load() == 8) {
        // In place: sample i (16 bits) becomes byte i, its high byte + 128.
        bytes /= 2;
        uint8_t* data = reinterpret_cast<uint8_t*>(header->lpData);
        for (uint32_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(data[2 * i + 1] + 128);
    }
    const Target* target = self->m_pTarget.load(std::memory_order_acquire);
    if (target != nullptr && target->callback != nullptr) {
        // The client's function runs as engine work of port 0: a locked export of port 0 it calls
        // while the capture is being stopped gives up instead of waiting for the stopping thread.
        CEnginePortScope engine(0);
        t_bInCaptureCallback = true;
        ORVANE_WAVEHDR* clientHeader = reinterpret_cast<ORVANE_WAVEHDR*>(header);
        try {
            target->callback(reinterpret_cast<const uint8_t*>(header->lpData), bytes, target->user, clientHeader);
        } catch (...) {
            // Nothing may leave the driver's thread.
        }
        t_bInCaptureCallback = false;
    }
    // Straight back to the driver.
    waveInPrepareHeader(device, header, sizeof(WAVEHDR));
    waveInAddBuffer(device, header, sizeof(WAVEHDR));
}

int32_t AudioCapture::Reset() {
    HWAVEIN device = m_hWaveIn.load();
    if (device == nullptr) return 0;
    // The started flag goes first: the buffers the reset returns are neither delivered nor
    // queued again by the callback. The reset runs whenever the device is open, so that buffers
    // queued by a start that failed come back too.
    m_bStarted.store(0);
    waveInReset(device);
    return 1;
}

int32_t AudioCapture::UnprepareBuffers() {
    if (!m_bPrepared || m_pHeaders == nullptr) return 0;
    HWAVEIN device = m_hWaveIn.load();
    for (uint32_t i = 0; i < AUDIO_CAPTURE_BUFFERS; ++i) waveInUnprepareHeader(device, &m_pHeaders[i], sizeof(WAVEHDR));
    m_bPrepared = 0;
    return 1;
}

int32_t AudioCapture::Close() {
    HWAVEIN device = m_hWaveIn.load();
    if (!m_bOpened.load() || device == nullptr) return 0;
    m_nLastResult = waveInClose(device);
    if (m_nLastResult != MMSYSERR_NOERROR) return 0;
    m_hWaveIn.store(nullptr);
    m_bOpened.store(0);
    return 1;
}

int32_t AudioCapture::FreeHeaders() {
    delete[] m_pHeaders;
    m_pHeaders = nullptr;
    return 1;
}

int32_t AudioCapture::Stop() {
    Reset();
    UnprepareBuffers();
    Close();
    FreeHeaders();
    m_pTarget.store(nullptr, std::memory_order_release);
    return 1;
}

bool AudioCapture::HasDevice() const {
    return waveInGetNumDevs() > 0;
}

const WAVEINCAPSA* AudioCapture::GetDevCaps() {
    if (waveInGetDevCapsA(WAVE_MAPPER, &m_devCaps, sizeof(m_devCaps)) != MMSYSERR_NOERROR) return nullptr;
    return &m_devCaps;
}
