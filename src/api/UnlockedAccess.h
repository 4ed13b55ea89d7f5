// How the exports that take no port lock reach a port's player and data manager: through a
// CPortUse (src/api/PortManager.h), so that what they find stays valid until they return even
// when a stop or a close takes it out of the port meanwhile.
#pragma once

#include <cstdint>

#include "api/ExportFrame.h"
#include "api/PortManager.h"
#include "engine/Player.h"
#include "source/DataManager.h"

// Runs call(player) on the port's player: a port outside 0..159 gives failure; no player gives
// error 2 and failure. Nothing raised inside reaches the client.
template <class R, class F> R WithPortPlayer(int32_t port, R failure, F&& call) {
    return GuardExport<R>(failure, [&]() -> R {
        CPortUse use(port);
        if (!use) return failure;
        CPlayer* player = use.Player();
        if (player == nullptr) {
            SetPortError(port, 2);
            return failure;
        }
        return call(player);
    });
}

// As WithPortPlayer, on the port's data manager.
template <class R, class F> R WithPortData(int32_t port, R failure, F&& call) {
    return GuardExport<R>(failure, [&]() -> R {
        CPortUse use(port);
        if (!use) return failure;
        CDataManager* data = use.Data();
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
        CPortUse use(port);
        if (!use) return failure;
        CPlayer* player = use.Player();
        CDataManager* data = use.Data();
        if (player == nullptr || data == nullptr) {
            SetPortError(port, 2);
            return failure;
        }
        return call(player, data);
    });
}

// Creates the port's missing objects first (CPortManager::CheckPort), then call(player); the
// data manager is the port's (call may read it through the player).
template <class R, class F> R WithCheckedPlayer(int32_t port, R failure, F&& call) {
    return GuardExport<R>(failure, [&]() -> R {
        CPortUse use(port);
        if (!use || use.Check() != 0) return failure;
        CPlayer* player = use.Player();
        if (player == nullptr) return failure;
        return call(player);
    });
}

// Creates the port's missing objects first, then call(data manager).
template <class R, class F> R WithCheckedData(int32_t port, R failure, F&& call) {
    return GuardExport<R>(failure, [&]() -> R {
        CPortUse use(port);
        if (!use || use.Check() != 0) return failure;
        CDataManager* data = use.Data();
        if (data == nullptr) return failure;
        return call(data);
    });
}
