// The microphone-capture exports: one process-wide capture, serialised by port 0's lock.
#include <new>

#include "api/ExportFrame.h"
#include "audio/AudioCapture.h"

extern "C" {

ORVANE_API int32_t ORVANE_StartAudioCapture(ORVANE_AudioCaptureCallBack callback, uint32_t bitsPerSample,
                                            uint32_t samplesPerSecond, int32_t bufferLength, void* user) {
    return GuardExport<int32_t>(0, [&]() -> int32_t {
        CPortLockGuard lock(0);
        if (!lock.Held()) return 0;
        if (g_portManager.m_pAudioCapture == nullptr) {
            g_portManager.m_pAudioCapture = new (std::nothrow) AudioCapture();
            if (g_portManager.m_pAudioCapture == nullptr) return 0;
        }
        return g_portManager.m_pAudioCapture->Start(callback, bitsPerSample, samplesPerSecond, bufferLength, user);
    });
}

ORVANE_API int32_t ORVANE_StopAudioCapture(void) {
    return GuardExport<int32_t>(0, []() -> int32_t {
        // From the capture's own callback the stop would wait for that very call to end.
        if (AudioCapture::InCaptureCallback()) return 0;
        // While the stop waits for a running callback, a locked export of port 0 that callback
        // calls gives up instead of waiting for this thread (the callback runs as port 0's engine
        // work).
        CStoppingScope stopping(0);
        CPortLockGuard lock(0);
        if (!lock.Held()) return 0;
        AudioCapture* capture = g_portManager.m_pAudioCapture;
        if (capture == nullptr) return 0;
        capture->Stop();
        return 1;
    });
}

} // extern "C"
