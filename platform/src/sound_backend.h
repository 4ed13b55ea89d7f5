// The choice of the sound backend, shared by the wave devices: one place that reads the client's
// choice, ORVANE_SOUND and whether ALSA's device opens.
#pragma once

#include <string>

#include "windows.h"

namespace orvane_platform {

enum class SoundBackend { Alsa = 1, Null = 2, Test = 3 };

// The client's choice (OrvPlatform_SetSoundBackend), else ORVANE_SOUND (alsa, null, test), else
// ALSA when its playback device opens (probed once per process), else the null device.
SoundBackend SelectSoundBackend();
// ORVANE_ALSA_DEVICE, or "default".
std::string AlsaDeviceName();
// Routes ALSA's own messages to the trace sink; idempotent. Called before every ALSA use.
void InstallAlsaErrorHandler();
// The PCM formats the wave devices take: tag 1, 1..8 channels, 8 or 16 bits, 1000..192000 Hz,
// block alignment channels x bytes per sample.
bool WaveFormatSupported(const WAVEFORMATEX* f);

} // namespace orvane_platform
