// Process-wide locks and switches of the library. They are defined, in their construction
// order, beside the port manager (api/Globals.cpp).
#pragma once

#include <cstdint>

#include "common/Lock.h"

extern CLock g_ffmpegH264Lock;    // opening and closing an FFmpeg H.264 codec
extern CLock g_ffmpegH265Lock;    // opening and closing an FFmpeg H.265 codec
extern CLock g_ddOverlayLock;     // the DirectDraw overlay renderer
extern CLock g_renderManagerLock; // opening a wave-out player (before a render manager's audio lock)
extern CLock g_soundLock;         // the sound exports' choice of sound ports (api/SoundExports.h)
extern uint32_t g_bNoPlay;        // the no-play switch of ORVANE_NOPlay
