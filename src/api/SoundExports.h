// The sound bookkeeping of the port manager (the exclusive port and the shared list) and the
// calls into other ports' players are guarded by one process-wide sound lock. A port's own
// lock, when held, is taken before it.
#pragma once

#include <cstdint>

#include "common/Lock.h"

class CPlayer;

CLock& SoundLock();

// Under the sound lock: the port's player (null without one). ORVANE_Stop takes a player out of
// the port's table under the same lock before it retires it, so a player found here stays alive
// while the lock is held (the one rule for other ports' players, beside CPortUse for the own).
CPlayer* SoundPlayerOf(int32_t port);

// The stop's sound step, under the sound lock: the port leaves shared sound (its player's
// sound switched off) and exclusive sound. The caller clears the player's entry while it still
// holds the lock.
void LeaveSoundLocked(int32_t port);
