// Wave-out: the Windows block model over three backends. A device keeps the blocks it was given
// in write order; the first one plays, and each becomes WHDR_DONE when its sound has been played
// (null: after its length at the format's byte rate; ALSA: once written to the card; test: at
// once, or when the test says so). Playing works on a copy of the block, so a reset never waits
// for the card: it marks every queued block done and the copy being played is dropped.
#include "internal.h"
#include "orvane_platform.h"
#include "sound_backend.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

namespace orvane_platform {
namespace {

using Clock = std::chrono::steady_clock;

// Reads the same steady clock that paces the null backend, so two event times can be subtracted
// from each other, but a single one is not a time of day.
uint64_t NowUs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

// One volume for the whole process, not one per device. The low word is the left level and the
// high word the right. Only playAlsa applies it, once for each block before writing, so a change
// is heard from the next block on.
std::atomic<uint32_t> g_volume{0xFFFFFFFFu};

// ---- test backend state ------------------------------------------------------------------------
struct TestLogEntry {
    OrvWaveEvent event{};
    std::vector<uint8_t> data;
};

// State shared by the OrvWaveTest_ functions and the wave calls, with each field read and written
// under the mutex. That mutex is never held together with a device's mutex, so the two have no
// lock order to respect.
struct TestState {
    std::mutex mutex;
    std::vector<TestLogEntry> log;
    bool autoComplete = true;
    bool refuse = false;
    bool keepData = true;
    int fail[5] = {};
    // Taken by waveOutOpen for every backend, not just the test one. OrvWaveTest_Reset starts it
    // at 1 again, so serials tell devices apart only between two resets.
    uint32_t nextSerial = 1;
    OrvWaveWriteHook hook = nullptr;
    void* hookUser = nullptr;

    static TestState& instance() {
        static TestState* state = new TestState(); // used by device threads until the process ends
        return *state;
    }
    // Uses up one armed failure. After OrvWaveTest_FailNext(what, 2) the next two calls return
    // true and the third returns false.
    bool takeFail(int what) {
        std::lock_guard<std::mutex> lock(mutex);
        if (fail[what] <= 0) return false;
        --fail[what];
        return true;
    }
};

// Appends one event to the log and, for a write, then calls the hook. Calls without a format leave
// the event's format zeroed. The byte count is recorded even when the data itself is not kept.
void LogEvent(int kind, HWAVEOUT device, uint32_t serial, const WAVEFORMATEX* format, const uint8_t* data,
              DWORD bytes) {
    TestState& t = TestState::instance();
    OrvWaveWriteHook hook = nullptr;
    void* user = nullptr;
    OrvWaveEvent ev{};
    ev.kind = kind;
    ev.device = device;
    ev.serial = serial;
    if (format != nullptr) ev.format = *format;
    ev.bytes = bytes;
    ev.timeUs = NowUs();
    {
        // The hook pointer is copied out and called after this lock is released. The mutex is not
        // recursive, so a hook that calls an OrvWaveTest_ function would otherwise block on
        // itself. The entry is already in the log when the hook runs.
        std::lock_guard<std::mutex> lock(t.mutex);
        TestLogEntry entry;
        entry.event = ev;
        if (kind == ORV_WAVE_EVENT_WRITE && t.keepData && data != nullptr) entry.data.assign(data, data + bytes);
        t.log.push_back(std::move(entry));
        hook = t.hook;
        user = t.hookUser;
    }
    if (hook != nullptr && kind == ORV_WAVE_EVENT_WRITE) hook(&ev, data, user);
}

// ---- the device ------------------------------------------------------------------------------
struct WaveOutDevice : Object {
    WaveOutDevice() : Object(Kind::WaveOut) {}
    SoundBackend backend = SoundBackend::Null;
    WAVEFORMATEX format{};
    HANDLE event = nullptr; // CALLBACK_EVENT target, or null
    uint32_t serial = 0;
    HWAVEOUT handle = nullptr;

    std::mutex mutex;
    std::condition_variable cv;
    // The headers belong to the caller and only pointers are kept, so each must stay valid until
    // it is marked done. The block being played remains at the front until it finishes.
    std::deque<WAVEHDR*> queue; // queued blocks, oldest first
    uint64_t generation = 0;    // + 1 at every reset: the block being played is dropped
    bool closing = false;
    std::thread worker; // null and ALSA backends
    // ALSA (worker thread only): opened at the first block.
    snd_pcm_t* pcm = nullptr;
    bool pcmFailed = false;
    Clock::time_point paceEnd{}; // null: the end of the sound handed on so far

    // The callers in this file do this after releasing the device mutex. The event is set for
    // opening, closing and resetting as well as for finished blocks, so a woken waiter has to look
    // at the header flags to learn what happened.
    void signal() {
        if (event != nullptr) SetEvent(event);
    }
    // Under mutex: the oldest block is done.
    void finishFront() {
        // The header leaves the queue before its flags change, and it is not touched after the
        // store: once the writer sees WHDR_DONE it may reuse or free the block.
        WAVEHDR* h = queue.front();
        queue.pop_front();
        // A driver marks a block done while its writer polls the flags on another thread
        // without the device's lock: one atomic store, with everything played before it.
        std::atomic_ref<DWORD> flags(h->dwFlags);
        // Both bits change in one store, so a header that was prepared and queued goes straight to
        // prepared and done. A poller never sees it as neither queued nor done.
        flags.store((flags.load(std::memory_order_relaxed) | WHDR_DONE) & ~WHDR_INQUEUE, std::memory_order_release);
    }
    // With the formats WaveFormatSupported describes, the largest product is 192000 x 16 =
    // 3072000, which fits well within 32 bits.
    uint32_t bytesPerSecond() const {
        return format.nSamplesPerSec * format.nBlockAlign;
    }

    void run();
    // Plays one copied block; returns early when a reset or the close comes.
    void playNull(size_t bytes, uint64_t gen);
    void playAlsa(std::vector<uint8_t>& data, uint64_t gen);
    bool openPcm();
    // Lets playAlsa poll for a reset or close between writes, since it waits on the card and not
    // on the condition variable.
    bool interrupted(uint64_t gen) {
        std::lock_guard<std::mutex> lock(mutex);
        return generation != gen || closing;
    }
};

// Every open device, for the test functions that act on many at once. OrvWaveTest_Queued takes a
// device's mutex while holding this one, so code that holds a device's mutex must not take this
// one.
struct OpenDevices {
    std::mutex mutex;
    std::vector<std::shared_ptr<WaveOutDevice>> list;
    static OpenDevices& instance() {
        // Never destroyed. Tearing the list down at process exit could destroy a device whose
        // worker is still joinable, and the std::thread destructor would then terminate the
        // process.
        static OpenDevices* devices = new OpenDevices();
        return *devices;
    }
};

// The shared pointer keeps the device alive for the length of the caller's work, even if another
// thread closes the handle meanwhile.
std::shared_ptr<WaveOutDevice> FindDevice(HWAVEOUT handle) {
    return HandleTable::instance().find<WaveOutDevice>(handle, Kind::WaveOut);
}

// Worker loop of the null and ALSA backends: wait for a block, copy it under the lock, play the
// copy without the lock, then mark the block done if it is still the one queued. Writes and resets
// can therefore proceed while sound is playing.
void WaveOutDevice::run() {
    std::vector<uint8_t> copy;
    for (;;) {
        WAVEHDR* h = nullptr;
        uint64_t gen = 0;
        {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait(lock, [&] { return closing || !queue.empty(); });
            if (closing) break;
            h = queue.front();
            gen = generation;
            // The copy is made under the mutex, which waveOutReset also needs. A reset therefore
            // cannot return, and the caller cannot free the buffer on the strength of it, while
            // the bytes are still being read.
            copy.assign(reinterpret_cast<uint8_t*>(h->lpData), reinterpret_cast<uint8_t*>(h->lpData) + h->dwBufferLength);
        }
        if (backend == SoundBackend::Alsa)
            playAlsa(copy, gen);
        else
            playNull(copy.size(), gen);
        bool done = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Comparing the pointer alone is not enough: after a reset the caller may write the
            // same header again, and it would be finished without having been played. The
            // generation tells the two writes apart.
            if (generation == gen && !queue.empty() && queue.front() == h) {
                finishFront();
                done = true;
            }
        }
        if (done) signal();
    }
    // Closed on the worker, the only thread that uses it. waveOutClose joins the worker, so the
    // card has been released by the time a close from another thread returns.
    if (pcm != nullptr) {
        snd_pcm_close(pcm);
        pcm = nullptr;
    }
}

void WaveOutDevice::playNull(size_t bytes, uint64_t gen) {
    // At 44100 Hz with 4-byte frames the rate is 176400 bytes per second, so a block of 17640
    // bytes lasts 100 ms. The lower bound of 1 keeps the division below from dividing by zero.
    const uint32_t rate = std::max<uint32_t>(1, bytesPerSecond());
    const auto length = std::chrono::microseconds(static_cast<int64_t>(bytes) * 1000000 / rate);
    const auto now = Clock::now();
    // A card plays its blocks back to back: the next one ends one length after the previous.
    if (paceEnd < now) paceEnd = now;
    paceEnd += length;
    std::unique_lock<std::mutex> lock(mutex);
    // Wakes early only when waveOutReset or waveOutClose changes the state and notifies. A write
    // also notifies, but then the predicate is false and the wait goes on.
    cv.wait_until(lock, paceEnd, [&] { return generation != gen || closing; });
    // Forgets the unplayed rest of the dropped block. If a 100 ms block is reset after 30 ms, the
    // next one starts its length at 30 ms; without this it would first wait out the other 70.
    if (generation != gen || closing) paceEnd = Clock::now();
}

// Opens the card on first use and keeps it for later blocks. A failure is remembered in pcmFailed,
// so this device neither retries nor traces again, while a newly opened device makes its own
// attempt.
bool WaveOutDevice::openPcm() {
    if (pcm != nullptr) return true;
    if (pcmFailed) return false;
    InstallAlsaErrorHandler();
    const std::string name = AlsaDeviceName();
    // Non-blocking mode makes snd_pcm_writei return -EAGAIN when the buffer is full, which gives
    // playAlsa the chance to notice a reset or its deadline.
    if (snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
        pcm = nullptr;
        pcmFailed = true;
        OutputDebugStringA("wave: the ALSA device does not open; its blocks complete unplayed\n");
        return false;
    }
    const snd_pcm_format_t fmt = format.wBitsPerSample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE;
    // The last two arguments allow ALSA to resample in software and ask for a latency of 200000
    // microseconds, that is 0.2 s.
    if (snd_pcm_set_params(pcm, fmt, SND_PCM_ACCESS_RW_INTERLEAVED, format.nChannels, format.nSamplesPerSec, 1,
                           200000) < 0) {
        snd_pcm_close(pcm);
        pcm = nullptr;
        pcmFailed = true;
        OutputDebugStringA("wave: the ALSA device refuses the format; its blocks complete unplayed\n");
        return false;
    }
    return true;
}

// The volume word applied to the samples: even channels take the left level, odd the right.
void ApplyVolume(std::vector<uint8_t>& data, const WAVEFORMATEX& format, uint32_t volume) {
    // Full volume on both sides leaves the samples exactly as they are.
    if (volume == 0xFFFFFFFFu) return;
    // For 0x8000FFFF the left level is 65535 and the right 32768. A right sample of 1000 becomes
    // 1000 * 32768 / 65535 = 500, and a left one is unchanged.
    const uint32_t levels[2] = {volume & 0xFFFF, volume >> 16};
    const uint32_t channels = std::max<uint32_t>(1, format.nChannels);
    if (format.wBitsPerSample == 8) {
        for (size_t i = 0; i < data.size(); ++i) {
            // 8-bit samples are unsigned with silence at 128, so they are centred before scaling.
            // At level 32768 the byte 228 becomes 100, then 50, and is stored as 178. Scaling the
            // raw byte would shift the silence level.
            int32_t s = static_cast<int32_t>(data[i]) - 128;
            s = static_cast<int32_t>(static_cast<int64_t>(s) * levels[(i % channels) & 1] / 65535);
            data[i] = static_cast<uint8_t>(s + 128);
        }
        return;
    }
    const size_t samples = data.size() / 2;
    for (size_t i = 0; i < samples; ++i) {
        int16_t s;
        // memcpy moves the two bytes without relying on the alignment or type of the byte buffer.
        std::memcpy(&s, &data[i * 2], 2);
        s = static_cast<int16_t>(static_cast<int64_t>(s) * levels[(i % channels) & 1] / 65535);
        std::memcpy(&data[i * 2], &s, 2);
    }
}

// Scales the copied block and feeds it to the card in whatever portions it accepts. Returning
// early is enough for every outcome: run() completes the block if its generation still holds and
// drops it otherwise.
void WaveOutDevice::playAlsa(std::vector<uint8_t>& data, uint64_t gen) {
    const uint32_t align = std::max<uint32_t>(1, format.nBlockAlign);
    const auto start = Clock::now();
    // A stalled device still completes the block: within its length and one second.
    const auto deadline =
        start + std::chrono::microseconds(static_cast<int64_t>(data.size()) * 1000000 /
                                          std::max<uint32_t>(1, bytesPerSecond())) +
        std::chrono::seconds(1);
    if (!openPcm()) {
        // Without a card the block still takes its normal length, so a client that paces itself by
        // finished blocks keeps its timing.
        playNull(data.size(), gen);
        return;
    }
    ApplyVolume(data, format, g_volume.load());
    // ALSA counts in frames, not bytes: 17640 bytes with an alignment of 4 are 4410 frames. Bytes
    // after the last whole frame are not written.
    snd_pcm_uframes_t left = data.size() / align;
    const uint8_t* p = data.data();
    while (left > 0) {
        if (interrupted(gen)) {
            // Drop discards what the card has buffered but not yet played. It also stops the
            // stream, so prepare must follow before the next block can be written.
            snd_pcm_drop(pcm);
            snd_pcm_prepare(pcm);
            return;
        }
        // One second of sound gets two seconds here, counted from before the card was opened. The
        // rest of the block is then abandoned and run() marks it done.
        if (Clock::now() >= deadline) return;
        snd_pcm_sframes_t n = snd_pcm_writei(pcm, p, left);
        if (n == -EAGAIN) {
            // The wait is limited to 20 ms so that the loop soon comes back to the checks for a
            // reset and for the deadline.
            snd_pcm_wait(pcm, 20);
            continue;
        }
        if (n < 0) {
            // Recovery deals with an underrun or a suspended stream, and the write is then
            // repeated. If it fails, the short sleep keeps the loop from spinning until the
            // deadline.
            if (snd_pcm_recover(pcm, static_cast<int>(n), 1) < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            continue;
        }
        left -= static_cast<snd_pcm_uframes_t>(n);
        p += static_cast<size_t>(n) * align;
    }
}

} // namespace
} // namespace orvane_platform

using namespace orvane_platform;

extern "C" {

// Checks the request, registers the device under a handle, starts its worker unless the backend is
// the test one, and hands the handle out last. The card itself is not opened here, so its failure
// does not show in the result.
WINAPI_EXPORT MMRESULT waveOutOpen(LPHWAVEOUT phwo, UINT deviceId, LPCWAVEFORMATEX format, DWORD_PTR callback,
                                   DWORD_PTR /*instance*/, DWORD flags) {
    if (format == nullptr) return MMSYSERR_INVALPARAM;
    if (deviceId != WAVE_MAPPER && deviceId != 0) return MMSYSERR_BADDEVICEID;
    const DWORD kind = flags & 0x00070000u;
    // Function, window and thread callbacks are refused; completion is reported through an event
    // or through the header flags alone.
    if (kind != CALLBACK_NULL && kind != CALLBACK_EVENT) return MMSYSERR_INVALFLAG;
    WAVEFORMATEX f;
    std::memcpy(&f, format, sizeof(f)); // the 18 bytes; nothing past them is read
    const bool query = (flags & WAVE_FORMAT_QUERY) != 0;
    const SoundBackend backend = SelectSoundBackend();
    TestState& t = TestState::instance();
    if (backend == SoundBackend::Test) {
        bool refuse;
        {
            std::lock_guard<std::mutex> lock(t.mutex);
            refuse = t.refuse;
        }
        // A query is logged even if it is about to be refused, so a test sees the formats the
        // client tried.
        if (query) LogEvent(ORV_WAVE_EVENT_QUERY, nullptr, 0, &f, nullptr, 0);
        if (refuse) return WAVERR_BADFORMAT;
    }
    if (!WaveFormatSupported(&f)) return WAVERR_BADFORMAT;
    // A query ends before the handle pointer and the event are checked, so it may pass null for
    // both.
    if (query) return MMSYSERR_NOERROR;
    if (phwo == nullptr) return MMSYSERR_INVALPARAM;
    if (kind == CALLBACK_EVENT && callback == 0) return MMSYSERR_INVALPARAM;
    if (backend == SoundBackend::Test && t.takeFail(ORV_WAVE_FAIL_OPEN)) return MMSYSERR_ERROR;

    std::shared_ptr<WaveOutDevice> device;
    try {
        device = std::make_shared<WaveOutDevice>();
    } catch (...) {
        return MMSYSERR_NOMEM;
    }
    device->backend = backend;
    device->format = f;
    device->event = kind == CALLBACK_EVENT ? reinterpret_cast<HANDLE>(callback) : nullptr;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        device->serial = t.nextSerial++;
    }
    HWAVEOUT handle = static_cast<HWAVEOUT>(HandleTable::instance().insert(device));
    if (handle == nullptr) return MMSYSERR_NOMEM;
    device->handle = handle;
    if (backend != SoundBackend::Test) {
        try {
            // The thread gets a plain pointer and holds no reference of its own. The handle table
            // and the open list keep the device alive until waveOutClose has joined the worker.
            device->worker = std::thread(&WaveOutDevice::run, device.get());
        } catch (...) {
            HandleTable::instance().remove(handle);
            return MMSYSERR_NOMEM;
        }
    }
    {
        OpenDevices& open = OpenDevices::instance();
        std::lock_guard<std::mutex> lock(open.mutex);
        open.list.push_back(device);
    }
    if (backend == SoundBackend::Test) LogEvent(ORV_WAVE_EVENT_OPEN, handle, device->serial, &f, nullptr, 0);
    *phwo = handle;
    device->signal();
    return MMSYSERR_NOERROR;
}

// Refuses while blocks are queued, so a client calls waveOutReset first or waits for the last
// block to finish.
WINAPI_EXPORT MMRESULT waveOutClose(HWAVEOUT handle) {
    std::shared_ptr<WaveOutDevice> device = FindDevice(handle);
    if (!device) return MMSYSERR_INVALHANDLE;
    {
        std::lock_guard<std::mutex> lock(device->mutex);
        if (!device->queue.empty()) return WAVERR_STILLPLAYING;
        if (device->closing) return MMSYSERR_INVALHANDLE;
        // Set under the same lock as the check for an empty queue. waveOutWrite tests it under
        // that lock too, so no block can slip in behind the check, and a second close gets an
        // invalid handle.
        device->closing = true;
    }
    device->cv.notify_all();
    // The device mutex has been released by now, because the worker needs it to see closing and
    // would otherwise never end.
    if (device->worker.joinable()) {
        if (device->worker.get_id() == std::this_thread::get_id())
            device->worker.detach();
        else
            device->worker.join();
    }
    HandleTable::instance().remove(handle);
    {
        OpenDevices& open = OpenDevices::instance();
        std::lock_guard<std::mutex> lock(open.mutex);
        open.list.erase(std::remove(open.list.begin(), open.list.end(), device), open.list.end());
    }
    if (device->backend == SoundBackend::Test) LogEvent(ORV_WAVE_EVENT_CLOSE, handle, device->serial, nullptr, nullptr, 0);
    device->signal();
    return MMSYSERR_NOERROR;
}

// Only sets the flag that waveOutWrite insists on. Preparing a header twice is harmless, but a
// queued one is refused.
WINAPI_EXPORT MMRESULT waveOutPrepareHeader(HWAVEOUT handle, LPWAVEHDR header, UINT size) {
    std::shared_ptr<WaveOutDevice> device = FindDevice(handle);
    if (!device) return MMSYSERR_INVALHANDLE;
    if (header == nullptr || size < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
    if (device->backend == SoundBackend::Test && TestState::instance().takeFail(ORV_WAVE_FAIL_PREPARE))
        return MMSYSERR_ERROR;
    std::lock_guard<std::mutex> lock(device->mutex);
    if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    header->dwFlags |= WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

WINAPI_EXPORT MMRESULT waveOutUnprepareHeader(HWAVEOUT handle, LPWAVEHDR header, UINT size) {
    std::shared_ptr<WaveOutDevice> device = FindDevice(handle);
    if (!device) return MMSYSERR_INVALHANDLE;
    if (header == nullptr || size < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
    std::lock_guard<std::mutex> lock(device->mutex);
    // The queue still points to this header, so the client must not be told that it may free the
    // block.
    if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    header->dwFlags &= ~WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

WINAPI_EXPORT MMRESULT waveOutWrite(HWAVEOUT handle, LPWAVEHDR header, UINT size) {
    std::shared_ptr<WaveOutDevice> device = FindDevice(handle);
    if (!device) return MMSYSERR_INVALHANDLE;
    if (header == nullptr || size < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
    if (!(header->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
    if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    // An empty block may have a null data pointer. It goes through the queue like any other and
    // completes in its turn.
    if (header->lpData == nullptr && header->dwBufferLength != 0) return MMSYSERR_INVALPARAM;
    const bool test = device->backend == SoundBackend::Test;
    // Taken after the argument checks, so an invalid call does not use up an armed failure, and
    // before queueing, so the header stays unchanged when the write fails.
    if (test && TestState::instance().takeFail(ORV_WAVE_FAIL_WRITE)) return MMSYSERR_ERROR;
    bool doneAtOnce = false;
    {
        std::lock_guard<std::mutex> lock(device->mutex);
        if (device->closing) return MMSYSERR_INVALHANDLE;
        // The flags change before the worker can see the block. Set after the push and outside the
        // lock, they could overwrite the WHDR_DONE of a block that had already finished.
        header->dwFlags = (header->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
        device->queue.push_back(header);
    }
    if (test) {
        LogEvent(ORV_WAVE_EVENT_WRITE, handle, device->serial, nullptr,
                 reinterpret_cast<const uint8_t*>(header->lpData), header->dwBufferLength);
        TestState& t = TestState::instance();
        bool autoComplete;
        {
            std::lock_guard<std::mutex> lock(t.mutex);
            // Read after LogEvent, so a write hook that calls OrvWaveTest_SetAutoComplete decides
            // about this very block.
            autoComplete = t.autoComplete;
        }
        if (autoComplete) {
            std::lock_guard<std::mutex> lock(device->mutex);
            // No lock was held while the hook ran, so it may already have completed or reset the
            // queue. Blocks are finished only if this one is still the newest.
            if (!device->queue.empty() && device->queue.back() == header) {
                // Blocks complete in write order: every older one goes first.
                while (!device->queue.empty()) device->finishFront();
                doneAtOnce = true;
            }
        }
    } else {
        device->cv.notify_all();
    }
    if (doneAtOnce) device->signal();
    return MMSYSERR_NOERROR;
}

WINAPI_EXPORT MMRESULT waveOutReset(HWAVEOUT handle) {
    std::shared_ptr<WaveOutDevice> device = FindDevice(handle);
    if (!device) return MMSYSERR_INVALHANDLE;
    {
        std::lock_guard<std::mutex> lock(device->mutex);
        // Raised under the same lock that empties the queue, so the worker sees both changes
        // together and does not touch a header that has been given back.
        ++device->generation;
        while (!device->queue.empty()) device->finishFront();
    }
    device->cv.notify_all();
    if (device->backend == SoundBackend::Test) LogEvent(ORV_WAVE_EVENT_RESET, handle, device->serial, nullptr, nullptr, 0);
    device->signal();
    return MMSYSERR_NOERROR;
}

WINAPI_EXPORT MMRESULT waveOutGetVolume(HWAVEOUT handle, LPDWORD volume) {
    std::shared_ptr<WaveOutDevice> device = FindDevice(handle);
    if (!device) return MMSYSERR_INVALHANDLE;
    if (volume == nullptr) return MMSYSERR_INVALPARAM;
    if (device->backend == SoundBackend::Test && TestState::instance().takeFail(ORV_WAVE_FAIL_GETVOLUME))
        return MMSYSERR_ERROR;
    *volume = g_volume.load();
    return MMSYSERR_NOERROR;
}

WINAPI_EXPORT MMRESULT waveOutSetVolume(HWAVEOUT handle, DWORD volume) {
    std::shared_ptr<WaveOutDevice> device = FindDevice(handle);
    if (!device) return MMSYSERR_INVALHANDLE;
    g_volume.store(volume);
    return MMSYSERR_NOERROR;
}

// ---- client side -------------------------------------------------------------------------------

WINAPI_EXPORT DWORD OrvPlatform_GetWaveVolume() { return g_volume.load(); }
WINAPI_EXPORT void OrvPlatform_SetWaveVolume(DWORD volume) { g_volume.store(volume); }

WINAPI_EXPORT void OrvWaveTest_Reset() {
    TestState& t = TestState::instance();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.log.clear();
    t.log.shrink_to_fit();
    t.autoComplete = true;
    t.refuse = false;
    t.keepData = true;
    // Clears the armed failures along with the log and switches. Open devices and their queued
    // blocks are left alone.
    std::fill(std::begin(t.fail), std::end(t.fail), 0);
    t.nextSerial = 1;
    t.hook = nullptr;
    t.hookUser = nullptr;
}

// Switching this on completes nothing by itself. Blocks already queued are finished by the next
// write on their device.
WINAPI_EXPORT void OrvWaveTest_SetAutoComplete(BOOL atOnce) {
    TestState& t = TestState::instance();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.autoComplete = atOnce != FALSE;
}

// Finishes up to count blocks in total, device by device in the order of opening; a null handle
// means all test devices. With two queues of 2 and a count of 3, the first gives 2 and the second
// 1. The result is smaller than count when the queues run out.
WINAPI_EXPORT int OrvWaveTest_Complete(HWAVEOUT handle, int count) {
    std::vector<std::shared_ptr<WaveOutDevice>> devices;
    {
        OpenDevices& open = OpenDevices::instance();
        std::lock_guard<std::mutex> lock(open.mutex);
        for (auto& d : open.list)
            if (d->backend == SoundBackend::Test && (handle == nullptr || d->handle == handle)) devices.push_back(d);
    }
    int done = 0;
    for (auto& d : devices) {
        int here = 0;
        {
            std::lock_guard<std::mutex> lock(d->mutex);
            while (done < count && !d->queue.empty()) {
                d->finishFront();
                ++done;
                ++here;
            }
        }
        // Set once per device, however many of its blocks were finished.
        if (here > 0) d->signal();
    }
    return done;
}

// Counts blocks of every backend, unlike OrvWaveTest_Complete, and includes the one being played.
WINAPI_EXPORT int OrvWaveTest_Queued(HWAVEOUT handle) {
    OpenDevices& open = OpenDevices::instance();
    std::lock_guard<std::mutex> lock(open.mutex);
    int n = 0;
    for (auto& d : open.list) {
        if (handle != nullptr && d->handle != handle) continue;
        std::lock_guard<std::mutex> deviceLock(d->mutex);
        n += static_cast<int>(d->queue.size());
    }
    return n;
}

WINAPI_EXPORT void OrvWaveTest_RefuseFormats(BOOL refuse) {
    TestState& t = TestState::instance();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.refuse = refuse != FALSE;
}

WINAPI_EXPORT void OrvWaveTest_FailNext(int what, int count) {
    if (what < ORV_WAVE_FAIL_OPEN || what > ORV_WAVE_FAIL_GETVOLUME) return;
    TestState& t = TestState::instance();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Replaces the earlier count instead of adding to it, so 0 or a negative number disarms the
    // failure.
    t.fail[what] = count < 0 ? 0 : count;
}

WINAPI_EXPORT void OrvWaveTest_KeepData(BOOL keep) {
    TestState& t = TestState::instance();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.keepData = keep != FALSE;
}

WINAPI_EXPORT int OrvWaveTest_EventCount() {
    TestState& t = TestState::instance();
    std::lock_guard<std::mutex> lock(t.mutex);
    return static_cast<int>(t.log.size());
}

WINAPI_EXPORT BOOL OrvWaveTest_GetEvent(int index, OrvWaveEvent* out, uint8_t* data, size_t cap) {
    TestState& t = TestState::instance();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (index < 0 || static_cast<size_t>(index) >= t.log.size()) return FALSE;
    const TestLogEntry& e = t.log[static_cast<size_t>(index)];
    if (out != nullptr) *out = e.event;
    // Copies at most cap bytes. The event's byte count is that of the whole block, so a caller can
    // tell that the data was cut or not kept.
    if (data != nullptr && cap > 0 && !e.data.empty()) std::memcpy(data, e.data.data(), std::min(cap, e.data.size()));
    return TRUE;
}

// Does not wait for a write that has already picked up the old hook, so the old user data must
// stay valid until such a write has returned.
WINAPI_EXPORT void OrvWaveTest_SetWriteHook(OrvWaveWriteHook hook, void* user) {
    TestState& t = TestState::instance();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.hook = hook;
    t.hookUser = user;
}

} // extern "C"
