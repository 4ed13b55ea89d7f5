// The render manager: one video renderer and one sound player behind two locks. Every display
// manager embeds one for the port's window and sound. Only the sound side is used: it opens,
// feeds, reopens and closes the port's wave-out player. The video side is never given a
// renderer (the decoders' renderers draw the pictures), so its operations find none.
// Also the wave-out volume functions, which keep the balance of the two channels.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "audio/AudioRender.h"
#include "common/Lock.h"
#include "video/VideoRender.h"
#include "windows.h"

class CRenderManager {
public:
    CRenderManager();
    virtual ~CRenderManager();
    CRenderManager(const CRenderManager&) = delete;
    CRenderManager& operator=(const CRenderManager&) = delete;

    // 0 (also when a player is open already: it keeps its format); -1 when it cannot be opened.
    int32_t OpenAudio(uint32_t channels, uint32_t sampleRate, uint32_t bits);
    // The player's Write result, after a reopen when the block's format differs; -1 without a
    // player or when the reopen fails (the closed player stays).
    int32_t PlayAudio(const uint8_t* data, uint32_t len, uint32_t bits, uint32_t sampleRate, uint32_t channels);
    int32_t CloseAudio();
    // A Stop: a writer waiting for the device to play a block gives up at once, and no block is
    // written any more until the sound is closed or opened again. Takes no audio lock (the
    // waiting writer holds it).
    void InterruptAudio();
    int32_t Close();
    bool HasAudio();
    // A player exists and its device is open (a failed reopen leaves a closed one).
    bool HasOpenAudio();
    // The open player's device (null without one), for tests and the volume of an open player.
    HWAVEOUT GetAudioDevice();

    // Video side: no renderer is ever set.
    int32_t OpenVideo(uint32_t port, HWND window, int32_t width, int32_t height, DrawCallback draw,
                      uint32_t renderType, uint32_t colorKey);
    int32_t RenderVideo(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width, int32_t height,
                        const RECT* src);
    int32_t ChangeWnd(HWND window);
    void SetAdaptation(uint8_t keepAspect);
    void GetPictureSize(int32_t* width, int32_t* height);
    void SetDrawTextEnable(uint8_t enable);
    void SetDrawText(uint8_t enable, const void* text, uint32_t a, uint32_t b, uint32_t c);
    void RectangleRegion(const RECT* rect);

private:
    void CloseAudioLocked();

    VideoRender* m_pVideoRender = nullptr;
    CAudioRender* m_pAudioRender = nullptr;
    CLock m_videoLock;
    CLock m_audioLock;
    // The player a PlayAudio is writing to, and the interruption; both under m_interruptLock,
    // which the writer does not hold while it waits.
    std::mutex m_interruptLock;
    CPcmRender* m_pWriting = nullptr;
    bool m_bInterrupted = false;
};

// Sets the device's volume keeping the balance of its channels: true when the device took it.
bool SetWaveVolume(HWAVEOUT* device, uint32_t volume);
// Through a temporary mono device of the bits and rate: true when the device took the volume.
bool SetDeviceVolume(uint32_t volume, uint32_t bits, uint32_t sampleRate);
uint32_t GetDeviceVolume();
// The device's volume word; 0 when it cannot be read; 0xFFFFFFFF without a device.
uint32_t ReadWaveVolume(HWAVEOUT* device);

extern std::atomic<uint32_t> g_nDeviceVolume;
