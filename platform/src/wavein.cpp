// Wave-in: the Windows capture model over the sound backends. An open device has a driver thread
// that, while the device is started, takes the oldest queued header, fills it (ALSA capture, or
// the test's samples), marks it done and hands it to the callback function with WIM_DATA. The
// driver paces itself by the format's byte rate (ALSA's "null" capture answers at once, and the
// test's real-time mode has no clock of its own); the test's pump mode fills only when told.
#include "internal.h"
#include "orvane_platform.h"
#include "sound_backend.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

namespace orvane_platform {
namespace {

using Clock = std::chrono::steady_clock;

// The script a test writes for the simulated microphone, one per process, so test devices open at
// the same time draw on the same samples and credits. The mutex guards every field. A driver may
// take it while holding its device's mutex, so code holding this one must not lock a device.
struct CaptureTestState {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<int16_t> samples;
    bool realTime = false;
    bool refuse = false;
    int deviceCount = 1;
    // Failures still to inject, indexed by the ORV_WAVEIN_FAIL_* value of the call.
    int fail[4] = {};
    int credits = 0;       // buffers the pump still allows
    int dataCallbacks = 0; // WIM_DATA calls since the last reset

    static CaptureTestState& instance() {
        static CaptureTestState* state = new CaptureTestState(); // driver threads use it until exit
        return *state;
    }
    // Uses up one injected failure. With fail[what] at 2, the next two calls return true and the
    // third returns false.
    bool takeFail(int what) {
        std::lock_guard<std::mutex> lock(mutex);
        if (fail[what] <= 0) return false;
        --fail[what];
        return true;
    }
};

// Goes up once an open has its driver thread running and down in waveInClose, whatever the
// backend.
std::atomic<int> g_openDevices{0};

bool TestRealTime() {
    CaptureTestState& t = CaptureTestState::instance();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.realTime;
}

// One open capture device. The client's calls and the driver thread meet in queue, started,
// closing, busy, generation and header flags, all guarded by mutex. Backend, format, callback,
// handle and pcm are set before the driver starts and stay fixed, so the driver reads them without
// the lock.
struct WaveInDevice : Object {
    WaveInDevice() : Object(Kind::WaveIn) {}
    ~WaveInDevice() override {
        // The device owns its pcm, so the failure paths of waveInOpen need only drop their
        // references to close it.
        if (pcm != nullptr) snd_pcm_close(pcm);
    }

    SoundBackend backend = SoundBackend::Null;
    WAVEFORMATEX format{};
    LPWAVEINPROC proc = nullptr;
    DWORD_PTR instance = 0;
    HWAVEIN handle = nullptr;
    snd_pcm_t* pcm = nullptr;

    std::mutex mutex;
    // Shared by both directions: it wakes the driver for new buffers, start, reset and close, and
    // it wakes a reset waiting for busy to clear. That is why notify_all is used.
    std::condition_variable cv;
    // Headers belong to the client and are held as raw pointers, oldest first; each must stay
    // valid until it is marked WHDR_DONE.
    std::deque<WAVEHDR*> queue;
    bool started = false;
    bool closing = false;
    bool busy = false; // the driver fills a buffer or runs WIM_DATA for it
    uint64_t generation = 0; // moved on by every reset and start: a fill in progress is dropped
    // When the buffer being paced counts as complete; the next one is timed from here.
    Clock::time_point due{};
    std::thread driver;

    // Does nothing for CALLBACK_NULL devices. Call it without holding mutex, because the callback
    // may call back into waveIn functions that lock it.
    void Call(UINT message, WAVEHDR* header) {
        if (proc != nullptr) proc(handle, message, instance, reinterpret_cast<DWORD_PTR>(header), 0);
    }
    void Run();
    // Fills a buffer with the next samples of the source (outside the device lock).
    void Fill(uint8_t* data, DWORD bytes);
};

// The returned shared_ptr keeps the device alive for the rest of the caller's work, even if
// another thread closes the handle meanwhile.
std::shared_ptr<WaveInDevice> FindDevice(HWAVEIN handle) {
    return HandleTable::instance().find<WaveInDevice>(handle, Kind::WaveIn);
}

// Converts 16-bit mono test samples into the device format.
void FillFromTest(const WAVEFORMATEX& f, uint8_t* data, DWORD bytes) {
    CaptureTestState& t = CaptureTestState::instance();
    const DWORD frameBytes = f.nBlockAlign;
    std::lock_guard<std::mutex> lock(t.mutex);
    // Stops before a partial frame. Each frame uses up one mono sample, and once the samples run
    // out the rest is filled with zero, which is silence.
    for (DWORD at = 0; at + frameBytes <= bytes; at += frameBytes) {
        int16_t s = 0;
        if (!t.samples.empty()) {
            s = t.samples.front();
            t.samples.pop_front();
        }
        // The same sample goes to every channel.
        for (WORD c = 0; c < f.nChannels; ++c) {
            if (f.wBitsPerSample == 16) {
                std::memcpy(data + at + c * 2u, &s, 2);
            } else {
                // 8-bit PCM is unsigned with its middle at 128, so the high byte is shifted by 128
                // and wraps: 0 gives 128, 32767 gives 127 + 128 = 255, and -32768 gives 128 + 128
                // = 256, stored as 0.
                data[at + c] = static_cast<uint8_t>((static_cast<uint16_t>(s) >> 8) + 128);
            }
        }
    }
}

void WaveInDevice::Fill(uint8_t* data, DWORD bytes) {
    if (backend == SoundBackend::Test) {
        FillFromTest(format, data, bytes);
        return;
    }
    // ALSA: what the device has now; the rest of the buffer is silence.
    const uint8_t silence = format.wBitsPerSample == 8 ? 128 : 0;
    // Silence goes in first because the non-blocking read may deliver fewer frames than asked, or
    // none; what it does not overwrite is then already valid audio.
    std::memset(data, silence, bytes);
    if (pcm == nullptr) return;
    const snd_pcm_uframes_t frames = bytes / format.nBlockAlign;
    snd_pcm_sframes_t n = snd_pcm_readi(pcm, data, frames);
    // After an overrun or a suspend the stream must be prepared before it can be read again. There
    // is one retry; if that fails too, the buffer is handed over as silence.
    if (n == -EPIPE || n == -ESTRPIPE) {
        snd_pcm_prepare(pcm);
        n = snd_pcm_readi(pcm, data, frames);
    }
    (void)n;
}

// The driver loop holds the device lock except while it waits, fills a buffer or runs the
// callback. After each such gap the queue may have changed, so the loop checks generation and the
// front header again before it touches the header.
void WaveInDevice::Run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        // A stopped device keeps its queued headers, and a started one without headers sleeps
        // here.
        cv.wait(lock, [&] { return closing || (started && !queue.empty()); });
        if (closing) return;
        // Remembered so that a reset during the waits or the fill below can be noticed.
        const uint64_t gen = generation;
        WAVEHDR* h = queue.front();
        // Only whole frames are filled: 1003 bytes at a block alignment of 4 become 1003 - 3 =
        // 1000.
        const DWORD bytes = h->dwBufferLength - h->dwBufferLength % format.nBlockAlign;
        // 4410 bytes at 44100 bytes per second give 4410 * 1000000 / 44100 = 100000 microseconds.
        // The 64-bit product avoids overflow, and the lower bound of 1 avoids a division by zero,
        // since the format check lets nAvgBytesPerSec be 0.
        const auto length = std::chrono::microseconds(static_cast<int64_t>(bytes) * 1000000 /
                                                      std::max<DWORD>(format.nAvgBytesPerSec, 1));
        if (backend == SoundBackend::Test && !TestRealTime()) {
            // Pump mode: a buffer only when the test allows one.
            CaptureTestState& t = CaptureTestState::instance();
            bool allowed = false;
            {
                std::lock_guard<std::mutex> tl(t.mutex);
                if (t.credits > 0) {
                    // The credit is spent before the fill and is not given back if a reset then
                    // drops that fill.
                    --t.credits;
                    allowed = true;
                }
            }
            if (!allowed) {
                // Pump signals the test state's condition variable, not this one, so credits are
                // polled every 5 ms. The wait releases the device lock, letting client calls in,
                // and the loop then starts over with closing and the queue.
                cv.wait_for(lock, std::chrono::milliseconds(5));
                continue;
            }
        } else {
            // Real time: the buffer is complete one buffer length after the previous one.
            if (due < Clock::now() - std::chrono::milliseconds(200)) due = Clock::now();
            // Counting from the previous due time keeps delays from adding up. With 100 ms buffers
            // and due at 1000, a driver arriving at 1150 gets 1100 and fills at once to catch up;
            // arriving at 1300 it is over 200 ms late, so it restarts from 1300 and waits until
            // 1400.
            due += length;
            // True means a close or a reset ended the wait early; the header is left alone and the
            // loop decides again.
            if (cv.wait_until(lock, due, [&] { return closing || generation != gen; })) continue;
        }
        if (generation != gen || queue.empty() || queue.front() != h) continue;
        // The buffer stays queued while it is filled; a reset meanwhile waits for the fill and then
        // returns it with the others.
        busy = true;
        lock.unlock();
        Fill(reinterpret_cast<uint8_t*>(h->lpData), bytes);
        lock.lock();
        // A reset came during the fill. The header stays queued for the reset to return, and
        // clearing busy lets that reset go on.
        if (generation != gen || queue.empty() || queue.front() != h) {
            busy = false;
            cv.notify_all();
            continue;
        }
        // The header leaves the queue and loses WHDR_INQUEUE before the callback runs, so the
        // callback can pass the same header straight back to waveInAddBuffer.
        queue.pop_front();
        // Reports the full whole-frame length even when ALSA delivered less, as the remainder was
        // filled with silence.
        h->dwBytesRecorded = bytes;
        h->dwFlags = (h->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
        lock.unlock();
        {
            CaptureTestState& t = CaptureTestState::instance();
            std::lock_guard<std::mutex> tl(t.mutex);
            // Counted before the callback runs, so the callback already sees its own buffer in
            // OrvWaveInTest_DataCallbacks.
            ++t.dataCallbacks;
        }
        Call(WIM_DATA, h);
        // Wakes a waiting OrvWaveInTest_Pump, which compares the count with its target.
        CaptureTestState::instance().cv.notify_all();
        lock.lock();
        // Kept set through the callback, so that a reset on another thread returns only after this
        // WIM_DATA call has ended.
        busy = false;
        cv.notify_all();
    }
}

// Asks the backend anew at each call, so a microphone plugged in or a changed test device count
// shows at the next query.
bool HasCaptureDevice(SoundBackend backend) {
    switch (backend) {
    case SoundBackend::Test: {
        CaptureTestState& t = CaptureTestState::instance();
        std::lock_guard<std::mutex> lock(t.mutex);
        return t.deviceCount > 0;
    }
    case SoundBackend::Alsa: {
        InstallAlsaErrorHandler();
        snd_pcm_t* pcm = nullptr;
        // Any failure to open counts as no device, including one that is busy.
        if (snd_pcm_open(&pcm, AlsaDeviceName().c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) != 0)
            return false;
        // Closed before returning, as waveInOpen goes on to open the same device itself.
        snd_pcm_close(pcm);
        return true;
    }
    default:
        return false; // the null backend has no microphone
    }
}

// Returns a running capture stream that the caller owns, or nullptr with nothing left open.
snd_pcm_t* OpenAlsaCapture(const WAVEFORMATEX& f) {
    InstallAlsaErrorHandler();
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, AlsaDeviceName().c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) != 0)
        return nullptr;
    const snd_pcm_format_t format = f.wBitsPerSample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE;
    // Allows ALSA to resample in software when the hardware lacks the rate, and asks for a latency
    // of 500000 microseconds, half a second.
    if (snd_pcm_set_params(pcm, format, SND_PCM_ACCESS_RW_INTERLEAVED, f.nChannels, f.nSamplesPerSec, 1,
                           500000) != 0) {
        snd_pcm_close(pcm);
        return nullptr;
    }
    // Non-blocking reads find data only once the stream runs. It runs from open, not from
    // waveInStart, so it can overrun while nobody reads; Fill recovers from that.
    snd_pcm_start(pcm);
    return pcm;
}

} // namespace
} // namespace orvane_platform

using namespace orvane_platform;

extern "C" {

// Reports at most one device, whatever number the backend could offer.
WINAPI_EXPORT UINT waveInGetNumDevs(void) {
    return HasCaptureDevice(SelectSoundBackend()) ? 1 : 0;
}

WINAPI_EXPORT MMRESULT waveInGetDevCapsA(UINT_PTR deviceId, LPWAVEINCAPSA caps, UINT size) {
    if (caps == nullptr || size < sizeof(WAVEINCAPSA)) return MMSYSERR_INVALPARAM;
    // Device 0 and the mapper both mean the single capture device.
    if (deviceId != 0 && deviceId != static_cast<UINT_PTR>(WAVE_MAPPER)) return MMSYSERR_BADDEVICEID;
    const SoundBackend backend = SelectSoundBackend();
    if (!HasCaptureDevice(backend)) return MMSYSERR_BADDEVICEID;
    std::memset(caps, 0, sizeof(*caps));
    // The copy leaves out the last byte, which the memset has zeroed, so the name is terminated.
    std::strncpy(caps->szPname, backend == SoundBackend::Test ? "Test capture" : "ALSA capture",
                 sizeof(caps->szPname) - 1);
    caps->dwFormats = 0xFFFFF; // every WAVE_FORMAT_* rate/size/channel bit of the standard set
    caps->wChannels = 2;
    return MMSYSERR_NOERROR;
}

// Checks run from the arguments to the backend to the format, and a device is built only after all
// of them pass. WIM_OPEN arrives on the calling thread before this returns, with the handle
// already stored in phwi.
WINAPI_EXPORT MMRESULT waveInOpen(LPHWAVEIN phwi, UINT deviceId, LPCWAVEFORMATEX format, DWORD_PTR callback,
                                  DWORD_PTR instance, DWORD flags) {
    if (format == nullptr) return MMSYSERR_INVALPARAM;
    if (deviceId != WAVE_MAPPER && deviceId != 0) return MMSYSERR_BADDEVICEID;
    // Isolates the bits that say what kind of callback is wanted; only none and a function are
    // accepted.
    const DWORD kind = flags & 0x00070000u;
    if (kind != CALLBACK_NULL && kind != CALLBACK_FUNCTION) return MMSYSERR_INVALFLAG;
    WAVEFORMATEX f;
    std::memcpy(&f, format, sizeof(f)); // the 18 bytes; nothing past them is read
    const SoundBackend backend = SelectSoundBackend();
    if (!HasCaptureDevice(backend)) return MMSYSERR_BADDEVICEID;
    CaptureTestState& t = CaptureTestState::instance();
    if (backend == SoundBackend::Test) {
        std::lock_guard<std::mutex> lock(t.mutex);
        // Comes before the query exit below, so a format query is refused as well.
        if (t.refuse) return WAVERR_BADFORMAT;
    }
    if (!WaveFormatSupported(&f)) return WAVERR_BADFORMAT;
    // A query ends here without a handle pointer or callback being needed, and without using up an
    // injected open failure.
    if (flags & WAVE_FORMAT_QUERY) return MMSYSERR_NOERROR;
    if (phwi == nullptr) return MMSYSERR_INVALPARAM;
    if (kind == CALLBACK_FUNCTION && callback == 0) return MMSYSERR_INVALPARAM;
    if (backend == SoundBackend::Test && t.takeFail(ORV_WAVEIN_FAIL_OPEN)) return MMSYSERR_ERROR;

    std::shared_ptr<WaveInDevice> device;
    try {
        device = std::make_shared<WaveInDevice>();
    } catch (...) {
        return MMSYSERR_NOMEM;
    }
    device->backend = backend;
    device->format = f;
    device->proc = kind == CALLBACK_FUNCTION ? reinterpret_cast<LPWAVEINPROC>(callback) : nullptr;
    device->instance = instance;
    if (backend == SoundBackend::Alsa) {
        device->pcm = OpenAlsaCapture(f);
        if (device->pcm == nullptr) return MMSYSERR_ALLOCATED;
    }
    HWAVEIN handle = static_cast<HWAVEIN>(HandleTable::instance().insert(device));
    if (handle == nullptr) return MMSYSERR_NOMEM;
    // Must be set before the driver starts, because Call passes it to the callback.
    device->handle = handle;
    try {
        device->driver = std::thread(&WaveInDevice::Run, device.get());
    } catch (...) {
        // No driver exists to serve the handle, so the table entry is taken back.
        HandleTable::instance().remove(handle);
        return MMSYSERR_NOMEM;
    }
    g_openDevices.fetch_add(1);
    *phwi = handle;
    device->Call(WIM_OPEN, nullptr);
    return MMSYSERR_NOERROR;
}

WINAPI_EXPORT MMRESULT waveInClose(HWAVEIN handle) {
    std::shared_ptr<WaveInDevice> device = FindDevice(handle);
    if (!device) return MMSYSERR_INVALHANDLE;
    {
        std::lock_guard<std::mutex> lock(device->mutex);
        // A header stays queued while it is being filled, so this also refuses a close in
        // mid-fill. The client has to call waveInReset first to get its buffers back.
        if (!device->queue.empty()) return WAVERR_STILLPLAYING;
        // Only one caller gets past this point; a second close fails even while the handle can
        // still be looked up.
        if (device->closing) return MMSYSERR_INVALHANDLE;
        device->closing = true;
    }
    // Wakes a driver that sleeps for want of buffers or a start, so that it sees closing and ends.
    device->cv.notify_all();
    if (device->driver.joinable()) {
        if (device->driver.get_id() == std::this_thread::get_id())
            device->driver.detach();
        else
            device->driver.join();
    }
    HandleTable::instance().remove(handle);
    g_openDevices.fetch_sub(1);
    // Sent on the closing thread once the handle has left the table; the local shared_ptr still
    // keeps the device alive for it.
    device->Call(WIM_CLOSE, nullptr);
    return MMSYSERR_NOERROR;
}

WINAPI_EXPORT MMRESULT waveInPrepareHeader(HWAVEIN handle, LPWAVEHDR header, UINT size) {
    std::shared_ptr<WaveInDevice> device = FindDevice(handle);
    if (!device) return MMSYSERR_INVALHANDLE;
    // The data pointer is checked only here; waveInAddBuffer relies on WHDR_PREPARED as evidence
    // that it was.
    if (header == nullptr || size < sizeof(WAVEHDR) || header->lpData == nullptr) return MMSYSERR_INVALPARAM;
    std::lock_guard<std::mutex> lock(device->mutex);
    // Flags are read and changed under the device lock because the driver rewrites them when it
    // finishes a buffer.
    if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    header->dwFlags |= WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

WINAPI_EXPORT MMRESULT waveInUnprepareHeader(HWAVEIN handle, LPWAVEHDR header, UINT size) {
    std::shared_ptr<WaveInDevice> device = FindDevice(handle);
    if (!device) return MMSYSERR_INVALHANDLE;
    if (header == nullptr || size < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
    std::lock_guard<std::mutex> lock(device->mutex);
    // A queued header may be in use by the driver, so it must come back through WIM_DATA or a
    // reset first. Unpreparing a header that was never prepared succeeds.
    if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    header->dwFlags &= ~WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

WINAPI_EXPORT MMRESULT waveInAddBuffer(HWAVEIN handle, LPWAVEHDR header, UINT size) {
    std::shared_ptr<WaveInDevice> device = FindDevice(handle);
    if (!device) return MMSYSERR_INVALHANDLE;
    if (header == nullptr || size < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
    std::lock_guard<std::mutex> lock(device->mutex);
    if (!(header->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
    // Refusing a header that is already queued keeps it from appearing twice and being handed back
    // twice.
    if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    // Checked under the same lock that sets closing; a header queued after that would have no
    // driver left to return it.
    if (device->closing) return MMSYSERR_INVALHANDLE;
    // A finished header with flags 0x3 (done and prepared) becomes 0x12 (in queue and prepared).
    header->dwFlags = (header->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
    // Stays 0 if a reset returns the header before a fill completes.
    header->dwBytesRecorded = 0;
    device->queue.push_back(header);
    device->cv.notify_all();
    return MMSYSERR_NOERROR;
}

WINAPI_EXPORT MMRESULT waveInStart(HWAVEIN handle) {
    std::shared_ptr<WaveInDevice> device = FindDevice(handle);
    if (!device) return MMSYSERR_INVALHANDLE;
    if (device->backend == SoundBackend::Test && CaptureTestState::instance().takeFail(ORV_WAVEIN_FAIL_START))
        return MMSYSERR_ERROR;
    std::lock_guard<std::mutex> lock(device->mutex);
    // Starting a running device again changes neither the generation nor the pacing, so a fill in
    // progress survives it.
    if (!device->started) {
        device->started = true;
        ++device->generation;
        // The first buffer is therefore due one buffer length after the start, not at once.
        device->due = Clock::now();
    }
    device->cv.notify_all();
    return MMSYSERR_NOERROR;
}

// Stops the capture and gives every queued header back, marked done. The final WIM_DATA calls are
// made on the calling thread.
WINAPI_EXPORT MMRESULT waveInReset(HWAVEIN handle) {
    std::shared_ptr<WaveInDevice> device = FindDevice(handle);
    if (!device) return MMSYSERR_INVALHANDLE;
    if (device->backend == SoundBackend::Test && CaptureTestState::instance().takeFail(ORV_WAVEIN_FAIL_RESET))
        return MMSYSERR_ERROR;
    std::deque<WAVEHDR*> returned;
    {
        std::unique_lock<std::mutex> lock(device->mutex);
        device->started = false;
        // Makes the driver drop the header it is pacing or filling, so that header is returned
        // here and not a second time by the driver.
        ++device->generation;
        // A fill or WIM_DATA call on the driver thread ends first (unless this is that call).
        if (device->driver.get_id() != std::this_thread::get_id())
            device->cv.wait(lock, [&] { return !device->busy; });
        // Emptying the queue under the lock leaves the headers to this call alone, and buffers the
        // callbacks add below go into a fresh queue.
        returned.swap(device->queue);
        for (WAVEHDR* h : returned) h->dwFlags = (h->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
    }
    device->cv.notify_all();
    // Runs without the lock, oldest header first. These calls do not raise the test's
    // dataCallbacks count.
    for (WAVEHDR* h : returned) device->Call(WIM_DATA, h);
    return MMSYSERR_NOERROR;
}

// ---- test backend --------------------------------------------------------------------------

WINAPI_EXPORT void OrvWaveInTest_Reset() {
    // Restores the script only; devices that are open, and their count, are left as they are.
    CaptureTestState& t = CaptureTestState::instance();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.samples.clear();
    t.realTime = false;
    t.refuse = false;
    t.deviceCount = 1;
    std::fill(std::begin(t.fail), std::end(t.fail), 0);
    t.credits = 0;
    t.dataCallbacks = 0;
}

WINAPI_EXPORT void OrvWaveInTest_Supply(const int16_t* samples, size_t count) {
    if (samples == nullptr) return;
    CaptureTestState& t = CaptureTestState::instance();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Appends after samples not yet consumed. The count is in samples, not bytes, and they are
    // copied, so the caller's array may go away afterwards.
    t.samples.insert(t.samples.end(), samples, samples + count);
}

WINAPI_EXPORT void OrvWaveInTest_SetRealTime(BOOL realTime) {
    CaptureTestState& t = CaptureTestState::instance();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.realTime = realTime != FALSE;
}

// Lets the drivers deliver up to count buffers and returns how many WIM_DATA calls were counted
// meanwhile.
WINAPI_EXPORT int OrvWaveInTest_Pump(int count) {
    if (count <= 0) return 0;
    CaptureTestState& t = CaptureTestState::instance();
    std::unique_lock<std::mutex> lock(t.mutex);
    const int before = t.dataCallbacks;
    t.credits += count;
    // Gives up after two seconds, for instance when the device is not started or has too few
    // buffers.
    t.cv.wait_for(lock, std::chrono::seconds(2), [&] { return t.dataCallbacks - before >= count; });
    // Unused credits must not release buffers later. With count 3 and two queued headers, one
    // credit remains after the timeout; it is cleared and the result is 2.
    t.credits = 0;
    return t.dataCallbacks - before;
}

WINAPI_EXPORT void OrvWaveInTest_SetDeviceCount(int count) {
    CaptureTestState& t = CaptureTestState::instance();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Negative counts become 0. Anything above 0 still shows as a single device, as
    // HasCaptureDevice only tests for more than none.
    t.deviceCount = std::max(count, 0);
}

WINAPI_EXPORT void OrvWaveInTest_RefuseFormats(BOOL refuse) {
    CaptureTestState& t = CaptureTestState::instance();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.refuse = refuse != FALSE;
}

WINAPI_EXPORT void OrvWaveInTest_FailNext(int what, int count) {
    // takeFail uses this value as an index without a check of its own, so values outside the range
    // are dropped here.
    if (what < ORV_WAVEIN_FAIL_OPEN || what > ORV_WAVEIN_FAIL_RESET) return;
    CaptureTestState& t = CaptureTestState::instance();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Replaces whatever was still pending instead of adding to it, so a count of 0 cancels the
    // failures.
    t.fail[what] = std::max(count, 0);
}

WINAPI_EXPORT int OrvWaveInTest_OpenDevices() {
    return g_openDevices.load();
}

WINAPI_EXPORT int OrvWaveInTest_DataCallbacks() {
    CaptureTestState& t = CaptureTestState::instance();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.dataCallbacks;
}

} // extern "C"
