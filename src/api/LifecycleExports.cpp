// The exports that open, start, feed, stop and close a port. Each holds the port's lock while
// it calls into the port's objects, except ORVANE_InputVideoData / ORVANE_InputAudioData, which
// reach the player through a CPortUse (see PortManager.h).
#include "OrvaneModule.h"
#include "api/CallBackManager.h"
#include "api/ExportFrame.h"
#include "api/PortManager.h"
#include "api/SoundExports.h"
#include "common/DebugPrint.h"
#include "engine/Player.h"
#include "source/DataManager.h"

namespace {

constexpr uint32_t kMinStreamBuffer = 51200;
constexpr uint32_t kMaxStreamBuffer = 102400000;

// Before a port's data manager is deleted: a player that still uses it is stopped (its play
// thread ends) and lets go of it; the next open hands the player the new data manager.
void ReleasePlayerSource(int32_t port) {
    CPlayer* player = g_portManager.m_pPlayer[port];
    if (player == nullptr) return;
    if (player->GetState() == 1) player->Stop();
    player->SetDataManager(nullptr);
}

// The frame of an export on the port's player: a port outside 0..159 gives 0; without a player
// error 2 and 0; else the member call's result. The unlocked form holds the player through a
// CPortUse; the locked form holds the port's lock for the check and the call.
template <class F> int32_t OnPlayer(int32_t port, CPlayer* player, F&& call) {
    if (player == nullptr) {
        SetPortError(port, 2);
        return 0;
    }
    return call(player);
}

template <class F> int32_t WithPlayer(int32_t port, F&& call) {
    return GuardExport<int32_t>(0, [&] {
        CPortUse use(port);
        if (!use) return 0;
        return OnPlayer(port, use.Player(), call);
    });
}

template <class F> int32_t WithPlayerLocked(int32_t port, F&& call) {
    return GuardExport<int32_t>(0, [&] {
        if (!IsValidPort(port)) return 0;
        CPortLockGuard guard(port);
        if (!guard.Held()) return 0;
        return OnPlayer(port, g_portManager.m_pPlayer[port].load(), call);
    });
}

// The close of a file or a stream, under the port's lock: without a data manager error 2 and 0;
// else the player lets go of it, closeData(data) gives the result and the data manager is deleted.
template <class F> int32_t CloseSource(int32_t port, F&& closeData) {
    return GuardExport<int32_t>(0, [&] {
        if (!IsValidPort(port)) return 0;
        // The port's own play thread cannot close the source it reads (it would have to wait for
        // itself first): refused, nothing changes.
        if (CurrentEnginePort() == port) {
            CPortUse use(port);
            CPlayer* player = use.Player();
            if (player != nullptr && player->IsPlaying()) return 0;
        }
        CStoppingScope stopping(port);
        CPortLockGuard guard(port);
        if (!guard.Held()) return 0;
        CDataManager* data = g_portManager.m_pDataManager[port];
        if (data == nullptr) {
            SetPortError(port, 2);
            return 0;
        }
        ReleasePlayerSource(port);
        // Out of the table first; an unlocked input still inside it keeps it until it returns.
        g_portManager.TakeDataManager(port);
        int32_t result = closeData(data);
        g_portManager.Retire(port, data);
        return result;
    });
}

} // namespace

int32_t ORVANE_OpenFile(int32_t port, const char* fileName) {
    return GuardExport<int32_t>(0, [&] {
        if (!IsValidPort(port)) return 0;
        if (g_portManager.CheckPort(port) != 0) return 0;
        if (fileName == nullptr) return 0;
        CPortLockGuard guard(port);
        if (!guard.Held()) return 0;
        CDataManager* data = g_portManager.m_pDataManager[port];
        if (data == nullptr) return 0;
        return data->OpenFile(port, fileName) != 0 ? 1 : 0;
    });
}

int32_t ORVANE_CloseFile(int32_t port) {
    // 1 when the data manager held a file; it is deleted either way.
    // Unlocked queries may still read the file's index: it is released with the data manager
    // when the last of them has returned, not cleared here.
    return CloseSource(port, [](CDataManager* data) { return data->GetSourceMode() == 0 ? 1 : 0; });
}

int32_t ORVANE_OpenStream(int32_t port, const uint8_t* head, uint32_t headLength, uint32_t bufferSize) {
    DebugPrint("\n-------ORVANE_OpenStream port:%d------\n", port);
    return GuardExport<int32_t>(0, [&] {
        if (!IsValidPort(port)) return 0;
        CPortLockGuard guard(port);
        if (!guard.Held()) return 0;
        if (g_portManager.CheckPort(port) != 0) return 0;
        if (bufferSize < kMinStreamBuffer || bufferSize > kMaxStreamBuffer) return 0;
        return g_portManager.m_pDataManager[port]->OpenStream(head, headLength, bufferSize) != 0 ? 1 : 0;
    });
}

int32_t ORVANE_CloseStream(int32_t port) {
    DebugPrint("\n-------ORVANE_CloseStream port:%d------\n", port);
    return CloseSource(port, [](CDataManager* data) {
        data->CloseStream();
        return 1;
    });
}

int32_t ORVANE_Play(int32_t port, ORVANE_HWND window) {
    DebugPrint("\n----ORVANE_Play port:%d hWnd:%d----\n", port, TraceHandle(window));
    return GuardExport<int32_t>(0, [&] {
        if (!IsValidPort(port)) return 0;
        CPortLockGuard guard(port);
        if (!guard.Held()) return 0;
        if (g_portManager.m_pDataManager[port] == nullptr) {
            SetPortError(port, 2);
            return 0;
        }
        if (g_portManager.CheckPort(port) != 0) return 0;
        // Play re-arms the source-buffer callback. It is armed before the play thread starts:
        // armed after, a thread that already fired on the old arming would fire a second time.
        ORVANE_ResetSourceBufFlag(port);
        return g_portManager.m_pPlayer[port]->Play(ToWindow(window));
    });
}

namespace {
// Stops waiting for each port's lock. A window change holds that lock while it rebuilds the
// renderer (milliseconds for an OpenGL context), so a client changing windows in a loop could
// keep a stop from the lock for seconds: a window change first lets a waiting stop through.
std::atomic<int32_t> g_stopsWaiting[ORVANE_MAX_PORT];

class CStopWaiting {
public:
    explicit CStopWaiting(int32_t port) : m_nPort(port) { g_stopsWaiting[port].fetch_add(1); }
    ~CStopWaiting() { g_stopsWaiting[m_nPort].fetch_sub(1); }
    CStopWaiting(const CStopWaiting&) = delete;
    CStopWaiting& operator=(const CStopWaiting&) = delete;

private:
    int32_t m_nPort;
};
} // namespace

int32_t ORVANE_Stop(int32_t port) {
    DebugPrint("\n----ORVANE_Stop port:%d----\n", port);
    // On the port's own play or audio thread (a client callback) the stop would wait for the
    // very thread it runs on: refused, nothing changes.
    if (IsValidPort(port) && CurrentEnginePort() == port) return 0;
    if (!IsValidPort(port)) return 0;
    CStoppingScope stopping(port);
    CStopWaiting waiting(port);
    return WithPlayerLocked(port, [&](CPlayer* player) {
        int32_t result = static_cast<int32_t>(player->Stop());
        if (CCallBackManager* callbacks = g_portManager.m_pCallBack[port].load()) {
            player->SetDecCBStream(3);
            callbacks->SetDecCallBack(nullptr, 0);
        }
        {
            // The sound exports reach other ports' players under the sound lock: the player
            // leaves both sound modes and goes out of the table under it.
            CAutoLock sound(&SoundLock());
            LeaveSoundLocked(port);
            // Out of the table first; freed when no unlocked export of the port still holds it.
            g_portManager.TakePlayer(port);
        }
        g_portManager.Retire(port, player);
        return result;
    });
}

int32_t ORVANE_InputData(int32_t port, const uint8_t* data, uint32_t length) {
    return WithPlayerLocked(port, [&](CPlayer* player) {
        try {
            return player->InputData(data, length);
        } catch (...) {
            // The bytes were not stored: the client must not take them as accepted. (A processor
            // fault is a signal here, not an exception; it is not caught.)
            OutputDebugStringA("Exception: InputData unknown exception!\n");
            return 0;
        }
    });
}

int32_t ORVANE_InputVideoData(int32_t port, const uint8_t* data, uint32_t length) {
    return WithPlayer(port, [&](CPlayer* player) { return player->InputVideoData(data, length); });
}

int32_t ORVANE_InputAudioData(int32_t port, const uint8_t* data, uint32_t length) {
    return WithPlayer(port, [&](CPlayer* player) { return player->InputAudioData(data, length); });
}

int32_t ORVANE_ResetSourceBuffer(int32_t port) {
    return WithPlayerLocked(port, [](CPlayer* player) { return player->ResetSourceBuffer(); });
}

int32_t ORVANE_ChangeWnd(int32_t port, ORVANE_HWND window) {
    return GuardExport<int32_t>(0, [&] {
        if (!IsValidPort(port) || window == nullptr) return 0;
        // On the port's own play thread (a draw callback, inside a renderer's locks) the port's
        // objects exist already: making missing ones there would take the port's object lock
        // inside the renderer's, the reverse of the order a client thread's play takes them in.
        if (CurrentEnginePort() != port && g_portManager.CheckPort(port) != 0) return 0;
        // The window change waits for the picture the play thread is drawing while it holds the
        // port's lock; a draw callback on that thread that calls a locked export of the port must
        // give up instead of waiting for this lock, as during a stop.
        if (CurrentEnginePort() != port) {
            // A stop waiting for the port goes first (bounded: a stop ends in a few seconds at
            // most, and a client that stops and changes windows from two threads keeps going).
            for (int i = 0; i < 5000 && g_stopsWaiting[port].load() > 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        CStoppingScope waiting(port);
        CPortLockGuard guard(port);
        if (!guard.Held()) return 0;
        CPlayer* player = g_portManager.m_pPlayer[port];
        if (player == nullptr) return 0;
        return player->ChangeWnd(ToWindow(window)) != 0 ? 1 : 0;
    });
}
