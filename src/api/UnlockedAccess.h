// How the exports that take no port lock reach a port's player and data manager. Each export
// finds the object once through these helpers and uses only what it found.
#pragma once

#include <cstdint>

#include "api/ExportFrame.h"
#include "api/PortManager.h"
#include "engine/Player.h"
#include "source/DataManager.h"

// Runs call(player) on the port's player: a port outside 0..159 gives failure; no player gives
// error 2 (when storeError) and failure. Nothing raised inside reaches the client.
template <class R, class F> R WithPortPlayer(int32_t port, R failure, F&& call, bool storeError = true) {
    return GuardExport<R>(failure, [&]() -> R {
        if (!IsValidPort(port)) return failure;
        CPlayer* player = g_portManager.m_pPlayer[port];
        if (player == nullptr) {
            if (storeError) SetPortError(port, 2);
            return failure;
        }
        return call(player);
    });
}

// As WithPortPlayer, on the port's data manager.
template <class R, class F> R WithPortData(int32_t port, R failure, F&& call) {
    return GuardExport<R>(failure, [&]() -> R {
        if (!IsValidPort(port)) return failure;
        CDataManager* data = g_portManager.m_pDataManager[port];
        if (data == nullptr) {
            SetPortError(port, 2);
            return failure;
        }
        return call(data);
    });
}

// The port's player and data manager together: either missing gives error 2 and failure.
template <class R, class F> R WithPortPlayerAndData(int32_t port, R failure, F&& call) {
    return GuardExport<R>(failure, [&]() -> R {
        if (!IsValidPort(port)) return failure;
        CPlayer* player = g_portManager.m_pPlayer[port];
        CDataManager* data = g_portManager.m_pDataManager[port];
        if (player == nullptr || data == nullptr) {
            SetPortError(port, 2);
            return failure;
        }
        return call(player, data);
    });
}

// Creates the port's missing objects first (CPortManager::CheckPort), then call(player).
template <class R, class F> R WithCheckedPlayer(int32_t port, R failure, F&& call) {
    return GuardExport<R>(failure, [&]() -> R {
        if (!IsValidPort(port) || g_portManager.CheckPort(port) != 0) return failure;
        CPlayer* player = g_portManager.m_pPlayer[port];
        if (player == nullptr) return failure;
        return call(player);
    });
}
