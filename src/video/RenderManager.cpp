/*
 * Feeds PCM blocks to one lazily opened wave-out player, forwards picture calls to a video
 * renderer if there is one, and reads or sets wave-out volume. OpenAudio creates the player,
 * PlayAudio writes through it under m_audioLock, and CloseAudio or Close destroys it under that
 * same lock. A Stop cannot wait for that lock, so InterruptAudio reaches a running write through
 * m_pWriting and m_bInterrupted, which have their own short-lived lock. The volume functions stand
 * apart from the class and share only g_nDeviceVolume.
 */
#include "video/RenderManager.h"

#include <cmath>
#include <mutex>

#include "common/GlobalLocks.h"
#include "video/DDrawDevices.h"

// Last volume that SetDeviceVolume passed on; 0 makes GetDeviceVolume ask the device instead.
std::atomic<uint32_t> g_nDeviceVolume{0};

CRenderManager::CRenderManager() {
    // The first render manager of the process runs the DirectDraw device enumeration.
    EnumerateDDrawDevicesOnce();
}

CRenderManager::~CRenderManager() {
    Close();
}

int32_t CRenderManager::OpenAudio(uint32_t channels, uint32_t sampleRate, uint32_t bits) {
    CAutoLock global(&g_renderManagerLock);
    CAutoLock guard(&m_audioLock);
    if (m_pAudioRender != nullptr) return 0;
    CPcmRender* player = new CPcmRender();
    if (player->Open(channels, sampleRate, bits, 0) < 0) {
        delete player;
        return -1;
    }
    // Stored only after Open succeeded, so a failed open leaves no player behind and the next
    // OpenAudio can try again.
    m_pAudioRender = player;
    return 0;
}

int32_t CRenderManager::PlayAudio(const uint8_t* data, uint32_t len, uint32_t bits, uint32_t sampleRate,
                                  uint32_t channels) {
    CAutoLock guard(&m_audioLock);
    if (m_pAudioRender == nullptr) return -1;
    // The cast holds because OpenAudio is the one place that sets m_pAudioRender, and it makes a
    // CPcmRender.
    CPcmRender* player = static_cast<CPcmRender*>(m_pAudioRender);
    if (player->m_nBits != bits || player->m_nSampleRate != sampleRate || player->m_nChannels != channels) {
        player->Close();
        if (player->Open(channels, sampleRate, bits, 0) < 0) return -1;
    }
    {
        // Testing the flag and publishing the player happen under one lock, so a Stop either is
        // seen here or finds m_pWriting set. ClearAbort has to come before the publishing: done
        // later, it could wipe out an Abort that had just arrived.
        std::lock_guard<std::mutex> interrupt(m_interruptLock);
        if (m_bInterrupted) return 0; // the port stops: the block is dropped
        player->ClearAbort();
        m_pWriting = player;
    }
    // Runs without m_interruptLock, otherwise InterruptAudio would block until the write it wants
    // to break off had ended.
    const int32_t result = player->Write(data, static_cast<int32_t>(len));
    // The pointer is withdrawn while m_audioLock is still held, so no close can delete the player
    // while InterruptAudio could still reach it.
    std::lock_guard<std::mutex> interrupt(m_interruptLock);
    m_pWriting = nullptr;
    return result;
}

void CRenderManager::InterruptAudio() {
    std::lock_guard<std::mutex> guard(m_interruptLock);
    m_bInterrupted = true;
    // Called with the lock held, which keeps PlayAudio from withdrawing the player, and so a close
    // from deleting it, until Abort returns.
    if (m_pWriting != nullptr) m_pWriting->Abort();
}

// The caller must hold m_audioLock; that also means no PlayAudio is in progress and m_pWriting is
// null.
void CRenderManager::CloseAudioLocked() {
    {
        std::lock_guard<std::mutex> guard(m_interruptLock);
        m_bInterrupted = false; // the next sound plays again
    }
    // Tested after the flag is cleared, so closing without a player still ends an interruption.
    if (m_pAudioRender == nullptr) return;
    m_pAudioRender->Stop();
    m_pAudioRender->Close();
    delete m_pAudioRender;
    m_pAudioRender = nullptr;
}

int32_t CRenderManager::CloseAudio() {
    CAutoLock guard(&m_audioLock);
    CloseAudioLocked();
    return 0;
}

int32_t CRenderManager::Close() {
    // The one place that takes both locks: video first, then audio. Code that needs both must keep
    // this order to avoid a deadlock.
    CAutoLock video(&m_videoLock);
    CAutoLock audio(&m_audioLock);
    delete m_pVideoRender;
    m_pVideoRender = nullptr;
    CloseAudioLocked();
    return 0;
}

bool CRenderManager::HasAudio() {
    // PlayAudio holds this lock through its write, so the query can wait for a whole block.
    CAutoLock guard(&m_audioLock);
    return m_pAudioRender != nullptr;
}

bool CRenderManager::HasOpenAudio() {
    CAutoLock guard(&m_audioLock);
    return m_pAudioRender != nullptr && static_cast<CPcmRender*>(m_pAudioRender)->IsOpen();
}

HWAVEOUT CRenderManager::GetAudioDevice() {
    CAutoLock guard(&m_audioLock);
    return m_pAudioRender != nullptr ? static_cast<CPcmRender*>(m_pAudioRender)->GetDevice() : nullptr;
}

int32_t CRenderManager::OpenVideo(uint32_t, HWND, int32_t, int32_t, DrawCallback, uint32_t, uint32_t) {
    return 0;
}

int32_t CRenderManager::RenderVideo(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width,
                                    int32_t height, const RECT* src) {
    CAutoLock guard(&m_videoLock);
    if (m_pVideoRender == nullptr) return -1;
    // The width is passed as the stride too, so the luma rows must be packed without padding.
    m_pVideoRender->Render(y, u, v, width, height, width, src);
    return 0;
}

int32_t CRenderManager::ChangeWnd(HWND window) {
    CAutoLock guard(&m_videoLock);
    return m_pVideoRender != nullptr ? m_pVideoRender->ChangeWnd(window) : -1;
}

void CRenderManager::SetAdaptation(uint8_t keepAspect) {
    CAutoLock guard(&m_videoLock);
    if (m_pVideoRender != nullptr) m_pVideoRender->SetAdaptation(keepAspect);
}

void CRenderManager::GetPictureSize(int32_t* width, int32_t* height) {
    CAutoLock guard(&m_videoLock);
    // Without a renderer the caller's width and height stay untouched.
    if (m_pVideoRender != nullptr) m_pVideoRender->GetPictureSize(width, height);
}

void CRenderManager::SetDrawTextEnable(uint8_t enable) {
    CAutoLock guard(&m_videoLock);
    if (m_pVideoRender != nullptr) m_pVideoRender->SetDrawTextEnable(enable);
}

void CRenderManager::SetDrawText(uint8_t enable, const void* text, uint32_t a, uint32_t b, uint32_t c) {
    CAutoLock guard(&m_videoLock);
    if (m_pVideoRender != nullptr) m_pVideoRender->SetDrawText(enable, text, a, b, c);
}

void CRenderManager::RectangleRegion(const RECT* rect) {
    CAutoLock guard(&m_videoLock);
    if (m_pVideoRender != nullptr) m_pVideoRender->RectangleRegion(rect);
}

// ---- wave-out volume ---------------------------------------------------------------------

uint32_t ReadWaveVolume(HWAVEOUT* device) {
    if (device == nullptr || *device == nullptr) return 0xFFFFFFFFu;
    DWORD volume = 0;
    if (waveOutGetVolume(*device, &volume) != MMSYSERR_NOERROR) return 0;
    return volume;
}

// For example, volume 32768 on a device at left 40000 and right 20000 gives left 32768 and right
// 16384.
bool SetWaveVolume(HWAVEOUT* device, uint32_t volume) {
    if (device == nullptr || *device == nullptr) return false;
    if (volume < 255) volume = 255;
    volume &= 0xFFFF;
    // The mask can leave a small number: 65546 becomes 10, which is raised to 255 here.
    if (volume < 255) volume = 255;
    // Both channels get the full volume if the current levels cannot be read.
    uint32_t left = volume, right = volume;
    DWORD current = 0;
    if (waveOutGetVolume(*device, &current) == MMSYSERR_NOERROR) {
        const uint32_t l = current & 0xFFFF, r = current >> 16;
        // The louder channel gets the volume, the other keeps its share; a silent one stays silent.
        auto share = [&](uint32_t level, uint32_t louder) {
            // The level is at most the louder one, so the ratio stays within 1 and the result fits
            // a channel's 16 bits.
            const float v = static_cast<float>(volume) * (static_cast<float>(level) / static_cast<float>(louder));
            return static_cast<uint32_t>(std::floor(v + 0.5f));
        };
        if (l != 0 && r != 0) {
            if (l > r) {
                left = volume;
                right = share(r, l);
            } else {
                // Equal channels come here too; their ratio is 1, so both get the volume.
                right = volume;
                left = share(l, r);
            }
        } else if (r != 0) {
            left = 0;
        } else if (l != 0) {
            right = 0;
        } else {
            left = right = 0;
        }
    }
    return waveOutSetVolume(*device, (left & 0xFFFF) | ((right & 0xFFFF) << 16)) == MMSYSERR_NOERROR;
}

namespace {
// A temporary mono wave-mapper device of the bits and rate, without a callback; null when the
// format is refused or the device does not open.
HWAVEOUT OpenTemporaryDevice(uint32_t bits, uint32_t sampleRate) {
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = 1;
    f.nSamplesPerSec = sampleRate;
    // One channel, so a block is a single sample: 16 bits at 8000 Hz give 2 bytes per block and
    // 16000 per second.
    f.nBlockAlign = static_cast<WORD>(bits / 8);
    f.nAvgBytesPerSec = sampleRate * f.nBlockAlign;
    f.wBitsPerSample = static_cast<WORD>(bits);
    f.cbSize = 18;
    // The query only asks whether the format is supported and opens nothing, so there is no handle
    // to close on this return.
    if (waveOutOpen(nullptr, WAVE_MAPPER, &f, 0, 0, WAVE_FORMAT_QUERY) != MMSYSERR_NOERROR) return nullptr;
    HWAVEOUT device = nullptr;
    if (waveOutOpen(&device, WAVE_MAPPER, &f, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) return nullptr;
    return device;
}
} // namespace

bool SetDeviceVolume(uint32_t volume, uint32_t bits, uint32_t sampleRate) {
    HWAVEOUT device = OpenTemporaryDevice(bits, sampleRate);
    if (device == nullptr) return false;
    const bool result = SetWaveVolume(&device, volume);
    waveOutReset(device);
    waveOutClose(device);
    g_nDeviceVolume.store(volume);
    return result;
}

uint32_t GetDeviceVolume() {
    const uint32_t stored = g_nDeviceVolume.load();
    if (stored != 0) return stored;
    HWAVEOUT device = OpenTemporaryDevice(8, 8000);
    if (device == nullptr) return 0;
    const uint32_t word = ReadWaveVolume(&device);
    waveOutReset(device);
    waveOutClose(device);
    // The left channel's level counts unless it is 0, then the right one's: 0x80000000 gives
    // 0x8000.
    return (word & 0xFFFF) != 0 ? (word & 0xFFFF) : (word >> 16);
}
