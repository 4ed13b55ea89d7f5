// Sound backend selection and ALSA's message routing.
#include "sound_backend.h"

#include "internal.h"
#include "orvane_platform.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace orvane_platform {
namespace {

// Settles which backend plays or records sound, and gives ALSA users their device name, format
// check and error routing. A selection goes from the stored client choice to the environment and
// ends at a probe that opens the playback device for real. The stored choice and the environment
// are read again at each selection, while the probe's answer is kept for the life of the process.
std::atomic<int> g_clientBackend{ORV_SOUND_AUTO};

// ALSA prints its complaints (no card, unknown device) to stderr by default, at every open.
void AlsaErrorToTrace(const char* file, int line, const char* function, int err, const char* fmt, ...) {
    char text[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    char message[768];
    // A zero err leaves out both the colon and the strerror text, so the line ends after ALSA's
    // own message.
    snprintf(message, sizeof(message), "ALSA: %s:%d (%s) %s%s%s\n", file ? file : "?", line,
             function ? function : "?", text, err != 0 ? ": " : "", err != 0 ? snd_strerror(err) : "");
    OutputDebugStringA(message);
}

SoundBackend ProbeAlsa() {
    static std::once_flag once;
    static SoundBackend result = SoundBackend::Null;
    // Concurrent first callers wait here until one probe has finished, so none of them reads
    // result half decided.
    std::call_once(once, [] {
        InstallAlsaErrorHandler();
        snd_pcm_t* pcm = nullptr;
        const std::string device = AlsaDeviceName();
        // Non-blocking, so a device held by another program fails the probe at once instead of
        // stalling the caller.
        if (snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) == 0) {
            snd_pcm_close(pcm);
            result = SoundBackend::Alsa;
        } else {
            OutputDebugStringA("wave: no ALSA playback device, the null device plays the sound\n");
        }
    });
    return result;
}

} // namespace

void InstallAlsaErrorHandler() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(&AlsaErrorToTrace); });
}

bool WaveFormatSupported(const WAVEFORMATEX* f) {
    if (f->wFormatTag != WAVE_FORMAT_PCM) return false;
    if (f->nChannels < 1 || f->nChannels > 8) return false;
    if (f->wBitsPerSample != 8 && f->wBitsPerSample != 16) return false;
    if (f->nSamplesPerSec < 1000 || f->nSamplesPerSec > 192000) return false;
    // For example, 2 channels of 16 bits need a block alignment of 2 * 16 / 8 = 4. nAvgBytesPerSec
    // is not checked, so users of the format must cope with any value there.
    return f->nBlockAlign == f->nChannels * f->wBitsPerSample / 8;
}

std::string AlsaDeviceName() {
    const char* name = std::getenv("ORVANE_ALSA_DEVICE");
    // A variable that is set but empty counts as unset.
    return name != nullptr && *name != '\0' ? std::string(name) : std::string("default");
}

SoundBackend SelectSoundBackend() {
    switch (g_clientBackend.load()) {
    case ORV_SOUND_ALSA: return SoundBackend::Alsa;
    case ORV_SOUND_NULL: return SoundBackend::Null;
    case ORV_SOUND_TEST: return SoundBackend::Test;
    default: break;
    }
    // Case does not matter; an unrecognised value falls through to the probe, as if the variable
    // were unset.
    if (const char* env = std::getenv("ORVANE_SOUND")) {
        if (strcasecmp(env, "alsa") == 0) return SoundBackend::Alsa;
        if (strcasecmp(env, "null") == 0) return SoundBackend::Null;
        if (strcasecmp(env, "test") == 0) return SoundBackend::Test;
    }
    return ProbeAlsa();
}

} // namespace orvane_platform

using namespace orvane_platform;

extern "C" {

WINAPI_EXPORT void OrvPlatform_SetSoundBackend(int backend) {
    // Out-of-range values turn into automatic selection instead of being reported.
    if (backend < ORV_SOUND_AUTO || backend > ORV_SOUND_TEST) backend = ORV_SOUND_AUTO;
    g_clientBackend.store(backend);
}

WINAPI_EXPORT int OrvPlatform_GetSoundBackend() {
    return static_cast<int>(SelectSoundBackend());
}

} // extern "C"
