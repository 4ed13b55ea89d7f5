#include "audio/AudioRender.h"

#include <cstring>

WaveBlock::WaveBlock() : data(new uint8_t[PCM_BLOCK_SIZE]) {
    std::memset(&header, 0, sizeof(header));
    // A new block starts out free, so the first Write does not wait for a buffer that was never
    // queued.
    header.dwFlags = WHDR_DONE;
}

MMRESULT WaveBlock::Prepare(HWAVEOUT device, uint32_t len) {
    // Must come before the zeroing, which would wipe the flags the driver set when it prepared the
    // header. Zeroing also clears WHDR_DONE, so the block counts as busy from then on.
    Unprepare();
    std::memset(&header, 0, sizeof(header));
    header.lpData = reinterpret_cast<LPSTR>(data.get());
    header.dwBufferLength = len;
    header.dwUser = reinterpret_cast<DWORD_PTR>(this);
    owner = device;
    return waveOutPrepareHeader(device, &header, sizeof(header));
}

MMRESULT WaveBlock::Unprepare() {
    if (owner == nullptr) {
        header.dwFlags |= WHDR_DONE;
        return MMSYSERR_NOERROR;
    }
    const MMRESULT result = waveOutUnprepareHeader(owner, &header, sizeof(header));
    // The owner stays set here, so a later call can try again once the device has been reset.
    if (result == WAVERR_STILLPLAYING) return result;
    owner = nullptr;
    header.dwFlags |= WHDR_DONE;
    return result;
}

CPcmRender::CPcmRender() {
    CreateSyncObjects();
}

CPcmRender::~CPcmRender() {
    // The device signals the event, so it is closed before the event handle is.
    Close();
    if (m_hEvent != nullptr) CloseHandle(m_hEvent);
    m_hEvent = nullptr;
}

int32_t CPcmRender::CreateSyncObjects() {
    if (m_hEvent == nullptr) m_hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    return m_hEvent != nullptr ? 0 : -1;
}

void CPcmRender::SetFormat(uint32_t channels, uint32_t samplesPerSec, uint32_t bitsPerSample) {
    m_wfx.wFormatTag = WAVE_FORMAT_PCM;
    m_wfx.nChannels = static_cast<WORD>(channels);
    m_wfx.nSamplesPerSec = samplesPerSec;
    // For 2 channels of 16 bits at 44100 Hz, this gives 4 bytes per frame and 176400 bytes per
    // second.
    m_wfx.nBlockAlign = static_cast<WORD>(channels * bitsPerSample / 8);
    m_wfx.nAvgBytesPerSec = samplesPerSec * m_wfx.nBlockAlign;
    m_wfx.wBitsPerSample = static_cast<WORD>(bitsPerSample);
    m_wfx.cbSize = 18;
    m_nBits = bitsPerSample;
    m_nSampleRate = samplesPerSec;
    m_nChannels = channels;
}

int32_t CPcmRender::Open(uint32_t channels, uint32_t samplesPerSec, uint32_t bitsPerSample, uint32_t) {
    if (IsOpen()) return 0;
    SetFormat(channels, samplesPerSec, bitsPerSample);
    if (m_hEvent == nullptr) return -1;
    if (waveOutOpen(nullptr, WAVE_MAPPER, &m_wfx, 0, 0, WAVE_FORMAT_QUERY) != MMSYSERR_NOERROR) return -1;
    HWAVEOUT device = nullptr;
    if (waveOutOpen(&device, WAVE_MAPPER, &m_wfx, reinterpret_cast<DWORD_PTR>(m_hEvent), 0, CALLBACK_EVENT) !=
        MMSYSERR_NOERROR)
        return -1;
    {
        std::lock_guard<std::mutex> guard(m_hMutex);
        m_nCurBlock = 0;
    }
    m_hWaveOut.store(device);
    return 0;
}

int32_t CPcmRender::Write(const uint8_t* data, int32_t len) {
    if (!IsOpen()) return -1;
    std::unique_lock<std::mutex> lock(m_hMutex);
    if (len < 1 || data == nullptr) return 0;
    // A block longer than the ring's buffers goes out as several.
    uint32_t done = 0;
    const uint32_t total = static_cast<uint32_t>(len);
    while (done < total) {
        // 70000 bytes go out as pieces of 32768, 32768 and 4464.
        const uint32_t piece = total - done < PCM_BLOCK_SIZE ? total - done : PCM_BLOCK_SIZE;
        if (WriteBlock(lock, data + done, piece) < 0) return -1;
        done += piece;
    }
    return 0;
}

int32_t CPcmRender::WriteBlock(std::unique_lock<std::mutex>& lock, const uint8_t* data, uint32_t len) {
    while (!m_blocks[m_nCurBlock].IsFree()) {
        if (m_bAbort.load()) return 0; // the block is dropped: the port stops
        lock.unlock();
        if (WaitForSingleObject(m_hEvent, INFINITE) != WAIT_OBJECT_0) return -1;
        lock.lock();
    }
    HWAVEOUT device = m_hWaveOut.load();
    if (device == nullptr) return 0; // closed while this writer waited
    WaveBlock& block = m_blocks[m_nCurBlock];
    if (block.Prepare(device, len) == MMSYSERR_NOERROR) {
        std::memcpy(block.data.get(), data, len);
        if (waveOutWrite(device, &block.header, sizeof(block.header)) == MMSYSERR_NOERROR) {
            m_nCurBlock = (m_nCurBlock + 1) % PCM_BLOCK_COUNT;
            return 0;
        }
    }
    // The device did not take the block: it is dropped, and must be free again for the next
    // Write (a block left without WHDR_DONE would make that Write wait for ever).
    block.Unprepare();
    block.header.dwFlags |= WHDR_DONE;
    return 0;
}

void CPcmRender::Reset() {
    HWAVEOUT device = m_hWaveOut.load();
    if (device != nullptr) waveOutReset(device);
    {
        std::lock_guard<std::mutex> guard(m_hMutex);
        device = m_hWaveOut.load();
        if (device != nullptr) {
            for (WaveBlock& block : m_blocks) {
                while (block.Unprepare() == WAVERR_STILLPLAYING) waveOutReset(device);
            }
        }
        m_nCurBlock = 0;
    }
    if (m_hEvent != nullptr) SetEvent(m_hEvent);
}

int32_t CPcmRender::Close() {
    HWAVEOUT device = m_hWaveOut.load();
    if (device == nullptr) return -2;
    // The reset hands every block back (it asks the device again while one still plays), so the
    // device holds nothing any more and closes at once: a Stop costs no wait for sound that was
    // cut anyway, and none at all when nothing was queued.
    Reset();
    while (waveOutClose(device) == WAVERR_STILLPLAYING) waveOutReset(device);
    m_hWaveOut.store(nullptr);
    Reset();
    return 0;
}
