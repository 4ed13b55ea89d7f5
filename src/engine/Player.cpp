#include "engine/Player.h"

#include <cstring>
#include <stdexcept>
#include <system_error>

#include "api/CallBackManager.h"
#include "api/PortManager.h"
#include "engine/PlayGraphPool.h"
#include "source/DataManager.h"
#include "video/DisplayManager.h"

std::atomic<int32_t> g_nPlayerInputThrow{0};
std::atomic<int32_t> g_nPlayerThreadFail{0};

CPlayer::CPlayer(int32_t port)
    : m_nTimerType(port < 16 ? 1 : 2), m_nPort(port), m_pReadBuf(new uint8_t[PLAYER_READ_BUF_SIZE]) {
    std::memset(m_pReadBuf.get(), 0, PLAYER_READ_BUF_SIZE);
    if (IsValidPort(port)) {
        m_pQMFile = g_portManager.m_pDataManager[port];
        m_pDisplayManager = g_portManager.m_pDisplay[port];
    }
    m_pGraph = g_playGraphPool.Acquire();
}

CPlayer::~CPlayer() {
    // A player is stopped before it is deleted; make sure no thread outlives it in any case.
    if (m_playThread.joinable()) Stop();
    if (m_pGraph != nullptr) {
        m_pGraph->StopRecord();
        g_playGraphPool.Release(m_pGraph);
        m_pGraph = nullptr;
    }
}

void CPlayer::SetDisplay(CDisplayManager* display) {
    m_pDisplayManager = display;
    m_pOwnDisplay.reset();
}

int32_t CPlayer::Play(HWND window) {
    if (m_pQMFile == nullptr) {
        if (IsValidPort(m_nPort)) g_portManager.m_nLastError[m_nPort] = 2;
        return 0;
    }
    if (m_nState.load() == 1 || m_nPaused.load() != 0 || m_nStepping.load() != 0) {
        // Resume: normal speed again; a paused player stays paused.
        m_nState.store(1);
        m_nSpeedLevel.store(4);
        if (m_nStepping.exchange(0) != 0 && m_pGraph != nullptr) m_pGraph->Start();
        return 1;
    }
    if (m_pGraph == nullptr) return 0;

    if (m_pDisplayManager == nullptr) {
        m_pOwnDisplay = std::make_unique<CDisplayManager>(m_nPort);
        m_pDisplayManager = m_pOwnDisplay.get();
    }
    m_graphParams.port = static_cast<uint32_t>(m_nPort);
    m_graphParams.frameOutput = nullptr; // the frame-output path comes with the decoders
    m_graphParams.displayBufCount = m_nDisplayBufCount;
    if (m_pQMFile->GetSourceMode() == 0)
        m_graphParams.playMode = 0;
    else
        m_graphParams.playMode = g_portManager.m_nStreamOpenMode[m_nPort] != 0 ? 1 : 2;
    m_pDisplayManager->Init(window);
    CCallBackManager* callbacks = g_portManager.m_pCallBack[m_nPort];
    CDisplayManager* portDisplay = g_portManager.m_pDisplay[m_nPort];
    m_graphParams.decodeOnly = callbacks != nullptr && callbacks->IsSet(CB_DECODE) &&
                                       portDisplay != nullptr && portDisplay->GetDecCallBackMode() == 3
                                   ? 1
                                   : 0;
    m_graphParams.window = window;
    m_pGraph->Open(m_graphParams);
    m_pGraph->Start();
    if (m_nSound != 0) m_pGraph->SetSoundInput(1);
    m_pQMFile->ResetReadPosition();

    m_nState.store(1);
    try {
        int32_t pending = g_nPlayerThreadFail.load();
        if (pending > 0 && g_nPlayerThreadFail.compare_exchange_strong(pending, pending - 1))
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        m_playThread = std::thread(&CPlayer::ThreadProc, this);
    } catch (...) {
        // No play thread: the player is stopped again, so that input is refused and the next
        // Play starts afresh instead of "resuming" a thread that never ran.
        m_nState.store(0);
        m_pGraph->Stop();
        m_pGraph->Close();
        m_pDisplayManager->Reset();
        return 0;
    }
    return 1;
}

uint32_t CPlayer::Stop() {
    if (m_pGraph == nullptr) return 0;
    m_nState.store(0);
    m_pGraph->Stop();
    m_nPaused.store(0);
    if (m_playThread.joinable()) m_playThread.join();
    if (m_pDisplayManager != nullptr) m_pDisplayManager->Reset();
    // The window repaints its background.
    if (m_graphParams.window != nullptr) InvalidateRect(m_graphParams.window, nullptr, TRUE);
    return 1;
}

void CPlayer::ThreadProc(CPlayer* player) {
    if (player == nullptr) return;
    // Nothing raised on the play thread may leave it; a failure ends the loop for this player.
    try {
        player->PlayProc();
    } catch (...) {
        OutputDebugStringA("Exception: PlayProc unknown exception!\n");
    }
}

void CPlayer::PlayProc() {
    OutputDebugStringA("\n--------CPlayer::PlayProc--------\n");
    while (m_nState.load() != 0) {
        int32_t reset = m_nResetRequest.load();
        if (reset >= 0) {
            m_pQMFile->ResetBuffer();
            m_pGraph->Reset(reset);
            m_nResetRequest.store(-1);
            m_nLastRead = 0;
        }
        CCallBackManager* callbacks = g_portManager.m_pCallBack[m_nPort];
        if (callbacks != nullptr && callbacks->IsSet(CB_SOURCE_BUF)) callbacks->OnSourceBuf();
        int32_t n = ReciveYUV();
        m_nLastRead = n;
        if (n > 0) m_pGraph->InputData(m_pReadBuf.get(), static_cast<uint32_t>(n));
    }
    m_pGraph->Close();
}

int32_t CPlayer::ReciveYUV() {
    if (m_nState.load() != 1) return 0;
    int32_t n = m_pQMFile != nullptr ? m_pQMFile->ReadData(m_pReadBuf.get(), PLAYER_READ_BUF_SIZE) : -1;
    if (n > 0) return n;
    if (n < 0) {
        Sleep(10);
        return 0;
    }
    Sleep(5);
    return 0;
}

int32_t CPlayer::InputData(const uint8_t* data, uint32_t length) {
    if (m_nState.load() != 1 || m_pQMFile == nullptr) return 0;
    if (data == nullptr && length != 0) return 0;
    int32_t pending = g_nPlayerInputThrow.load();
    if (pending > 0 && g_nPlayerInputThrow.compare_exchange_strong(pending, pending - 1))
        throw std::runtime_error("injected input failure");
    return m_pQMFile->InputData(data, length) != 0 ? 1 : 0;
}

int32_t CPlayer::InputVideoData(const uint8_t* data, uint32_t length) {
    if (m_pGraph == nullptr) return 0;
    m_pGraph->SetSoundInput(0);
    m_pGraph->SetVideoInput(1);
    return InputData(data, length);
}

int32_t CPlayer::InputAudioData(const uint8_t* data, uint32_t length) {
    if (m_pGraph == nullptr) return 0;
    m_pGraph->SetVideoInput(0);
    if (m_nSound != 0) m_pGraph->SetSoundInput(1);
    return InputData(data, length);
}

int32_t CPlayer::ResetSourceBuffer() {
    if (m_pGraph == nullptr) return 0;
    m_pGraph->Reset(2);
    m_nResetRequest.store(3);
    m_nLastRead = 0;
    return 1;
}

uint32_t CPlayer::GetSourceBufferRemain() const {
    return m_pQMFile != nullptr ? m_pQMFile->GetBufferRemain() : 0;
}

int32_t CPlayer::SetDecCBStream(uint32_t mode) {
    if (m_pDisplayManager == nullptr) {
        m_pOwnDisplay = std::make_unique<CDisplayManager>(m_nPort);
        m_pDisplayManager = m_pOwnDisplay.get();
    }
    return m_pDisplayManager->SetDecCallBackMode(mode);
}

int32_t CPlayer::SetWaterInfoCallBack(ORVANE_WaterInfoCallBack callback, void* user) {
    if (callback == nullptr || m_pGraph == nullptr) return 0;
    m_pGraph->SetWaterInfoCallBack(callback, user);
    return 1;
}
