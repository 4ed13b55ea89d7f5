// The sound exports: exclusive and shared sound, the volume and the wave coefficient.
#include <algorithm>

#include "OrvaneModule.h"
#include "api/ExportFrame.h"
#include "api/PortManager.h"
#include "api/SoundExports.h"
#include "common/GlobalLocks.h"
#include "engine/Player.h"
#include "video/DisplayManager.h"

CLock& SoundLock() {
    return g_soundLock;
}

// The range test comes first, so any number may be passed; a bad port looks like a port without a
// player.
CPlayer* SoundPlayerOf(int32_t port) {
    return IsValidPort(port) ? g_portManager.m_pPlayer[port].load() : nullptr;
}

namespace {

// Removes every entry equal to the port and keeps the order of the rest: {3, 5, 7} without 5
// becomes {3, 7}. A port that is not listed changes nothing.
void RemoveShared(int32_t port) {
    auto& ports = g_portManager.m_soundSharePorts;
    ports.erase(std::remove(ports.begin(), ports.end(), static_cast<uint32_t>(port)), ports.end());
}

// ORVANE_StopSoundShare's body, under the sound lock.
int32_t StopSoundShareLocked(int32_t port) {
    CPlayer* player = SoundPlayerOf(port);
    if (player == nullptr) {
        SetPortError(port, 2);
        return 0;
    }
    player->SetSound(0);
    RemoveShared(port);
    return 1;
}

} // namespace

// Takes a port out of both sound modes. The caller must already hold the sound lock, as none is
// taken here. The player test avoids recording error 2 for a port that has no player, and the
// second RemoveShared clears the list entry in that case.
void LeaveSoundLocked(int32_t port) {
    if (SoundPlayerOf(port) != nullptr) StopSoundShareLocked(port);
    RemoveShared(port);
    if (g_portManager.m_nSoundPort == port) g_portManager.m_nSoundPort = -1;
}

int32_t ORVANE_PlaySound(int32_t port) {
    return GuardExport<int32_t>(0, [&] {
        if (!IsValidPort(port)) return 0;
        if (g_portManager.CheckPort(port) != 0) return 0;
        CPortLockGuard guard(port);
        // The port lock can be refused instead of waited for, for example to a client callback
        // while an export stops this port's player.
        if (!guard.Held()) return 0;
        CAutoLock sound(&SoundLock());
        // Exclusive and shared sound exclude each other: one shared port is enough to refuse this
        // call. Otherwise the previous port is silenced first: with port 3 playing, a call for 5
        // turns 3 off, stores 5 and turns 5 on.
        if (!g_portManager.m_soundSharePorts.empty()) return 0;
        const int32_t previous = g_portManager.m_nSoundPort;
        if (previous >= 0 && previous != port) {
            if (CPlayer* other = SoundPlayerOf(previous)) other->SetSound(0);
        }
        g_portManager.m_nSoundPort = port;
        CPlayer* player = SoundPlayerOf(port);
        if (player == nullptr) return 0;
        player->SetSound(1);
        return 1;
    });
}

int32_t ORVANE_StopSound() {
    return GuardExport<int32_t>(0, [&] {
        CAutoLock sound(&SoundLock());
        if (!g_portManager.m_soundSharePorts.empty()) return 0;
        const int32_t port = g_portManager.m_nSoundPort;
        // With no exclusive port there is nothing to stop, which counts as success.
        if (port == -1) return 1;
        CPlayer* player = SoundPlayerOf(port);
        if (player == nullptr) return 0;
        player->SetSound(0);
        g_portManager.m_nSoundPort = -1;
        return 1;
    });
}

int32_t ORVANE_PlaySoundShare(int32_t port) {
    return GuardExport<int32_t>(0, [&] {
        if (!IsValidPort(port)) return 0;
        CAutoLock sound(&SoundLock());
        CPlayer* player = SoundPlayerOf(port);
        if (player == nullptr) {
            SetPortError(port, 2);
            return 0;
        }
        // Refused while any port has exclusive sound, even this same one; ORVANE_StopSound has to
        // come first.
        if (g_portManager.m_nSoundPort != -1) return 0;
        auto& ports = g_portManager.m_soundSharePorts;
        // A repeated call must not list the port twice, but it still turns the sound on again.
        if (std::find(ports.begin(), ports.end(), static_cast<uint32_t>(port)) == ports.end())
            ports.push_back(static_cast<uint32_t>(port));
        return static_cast<int32_t>(player->SetSound(1));
    });
}

int32_t ORVANE_StopSoundShare(int32_t port) {
    return GuardExport<int32_t>(0, [&] {
        if (!IsValidPort(port)) return 0;
        CAutoLock sound(&SoundLock());
        return StopSoundShareLocked(port);
    });
}

int32_t ORVANE_SetVolume(int32_t port, uint16_t volume) {
    return GuardExport<int32_t>(0, [&] {
        // Keeps the display manager valid until the scope ends, even if the port is stopped
        // meanwhile, so no lock is needed.
        CPortUse use(port);
        if (!use) return 0;
        CDisplayManager* display = use.Display();
        if (display == nullptr) {
            SetPortError(port, 2);
            return 0;
        }
        display->SetVolume(volume);
        return 1;
    });
}

// A result of 0 can be the volume itself, a bad port or a port without a display manager; only the
// last records error 2 here.
uint32_t ORVANE_GetVolume(int32_t port) {
    return GuardExport<uint32_t>(0, [&]() -> uint32_t {
        CPortUse use(port);
        if (!use) return 0;
        CDisplayManager* display = use.Display();
        if (display == nullptr) {
            SetPortError(port, 2);
            return 0;
        }
        return display->GetVolume();
    });
}

int32_t ORVANE_AdjustWaveAudio(int32_t port, int32_t coefficient) {
    return GuardExport<int32_t>(0, [&] {
        if (!IsValidPort(port)) return 0;
        CAutoLock sound(&SoundLock());
        CPlayer* player = SoundPlayerOf(port);
        if (player == nullptr) {
            SetPortError(port, 2);
            return 0;
        }
        // Both ends are allowed, -100 and 100. The player is looked up first, so a port without
        // one gives error 2 whatever the coefficient.
        if (coefficient > 100 || coefficient < -100) return 0;
        return player->AdjustWaveAudio(coefficient);
    });
}
