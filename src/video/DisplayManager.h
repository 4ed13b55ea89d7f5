// The per-port display manager: counts the played frames, hands decoded sound to the client's
// callbacks and the wave-out player, keeps the overlay settings and the decode-callback mode.
// (The members the port frame needs; the display and overlay work fills the class in.)
#pragma once

#include <cstdint>

#include "windows.h"

class CDisplayManager {
public:
    explicit CDisplayManager(int32_t port);
    ~CDisplayManager();
    CDisplayManager(const CDisplayManager&) = delete;
    CDisplayManager& operator=(const CDisplayManager&) = delete;

    // 0 initialised; 1 for a null window.
    int32_t Init(HWND window);
    int32_t Reset();
    // Decode-callback mode: 1 video, 2 audio, 3 both. Stored without a check; returns 1.
    int32_t SetDecCallBackMode(uint32_t mode);
    uint32_t GetDecCallBackMode() const { return m_nDecCBMode; }
    int32_t GetPictureWidth() const { return m_nWidth; }
    int32_t GetPictureHeight() const { return m_nHeight; }

    // The draw hook every renderer calls after a picture: the client's draw callback of the port
    // (then, later, the port's overlays) on the device context that shows the picture.
    static void DrawHook(uint32_t port, HDC dc, int32_t drawWidth, int32_t drawHeight, int32_t pictureWidth,
                         int32_t pictureHeight);

    int32_t m_nPort;
    int32_t m_nWidth = 352;
    int32_t m_nHeight = 288;
    uint32_t m_nDecCBMode = 3;
    uint8_t m_bInit = 0;
    HWND m_hWnd = nullptr;
};
