// Helpers of the sound tests: the wave-out test backend's log, and a plain FAAD2 decode of an
// ADTS stream under the rule the audio decoder follows (every other sample only when FAAD2
// doubles the stream's rate).
#pragma once

#include <neaacdec.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fixture_writers.h"
#include "orvane_platform.h"

namespace audiotest {

struct WaveWrite {
    uint32_t serial = 0;
    HWAVEOUT device = nullptr;
    std::vector<uint8_t> data;
};

struct WaveLog {
    std::vector<OrvWaveEvent> events;
    std::vector<WaveWrite> writes;
    int Count(int kind) const {
        int n = 0;
        for (const auto& e : events) n += e.kind == kind ? 1 : 0;
        return n;
    }
    // Every byte written to the device of the serial, in write order.
    std::vector<uint8_t> Bytes(uint32_t serial) const {
        std::vector<uint8_t> all;
        for (const auto& w : writes)
            if (w.serial == serial) all.insert(all.end(), w.data.begin(), w.data.end());
        return all;
    }
    // Serials of the devices that were written to, in order of their first write.
    std::vector<uint32_t> WrittenDevices() const {
        std::vector<uint32_t> serials;
        for (const auto& w : writes) {
            bool seen = false;
            for (uint32_t s : serials) seen = seen || s == w.serial;
            if (!seen) serials.push_back(w.serial);
        }
        return serials;
    }
    const OrvWaveEvent* OpenOf(uint32_t serial) const {
        for (const auto& e : events)
            if (e.kind == ORV_WAVE_EVENT_OPEN && e.serial == serial) return &e;
        return nullptr;
    }
};

inline WaveLog ReadWaveLog() {
    WaveLog log;
    const int n = OrvWaveTest_EventCount();
    std::vector<uint8_t> buffer(1 << 16);
    for (int i = 0; i < n; ++i) {
        OrvWaveEvent ev{};
        if (!OrvWaveTest_GetEvent(i, &ev, buffer.data(), buffer.size())) break;
        log.events.push_back(ev);
        if (ev.kind == ORV_WAVE_EVENT_WRITE) {
            WaveWrite w;
            w.serial = ev.serial;
            w.device = ev.device;
            w.data.assign(buffer.begin(), buffer.begin() + std::min<size_t>(ev.bytes, buffer.size()));
            log.writes.push_back(std::move(w));
        }
    }
    return log;
}

// The test backend for the scope: blocks complete at once, the log starts empty.
class TestBackendScope {
public:
    TestBackendScope() {
        OrvPlatform_SetSoundBackend(ORV_SOUND_TEST);
        OrvWaveTest_Reset();
    }
    ~TestBackendScope() {
        OrvWaveTest_Reset();
        OrvPlatform_SetSoundBackend(ORV_SOUND_AUTO);
    }
};

struct AacReference {
    std::vector<std::vector<uint8_t>> frames; // output of each ADTS frame
    uint32_t channels = 0;
    uint32_t faadRate = 0;
};

// Decodes every ADTS frame; the stream's rate is `rate`.
inline AacReference DecodeAacReference(const std::vector<orvfix::Bytes>& adts, uint32_t rate) {
    AacReference ref;
    NeAACDecHandle h = NeAACDecOpen();
    bool init = false;
    for (const auto& f : adts) {
        std::vector<uint8_t> out;
        if (!init) {
            unsigned long r = 0;
            unsigned char c = 0;
            init = NeAACDecInit(h, const_cast<unsigned char*>(f.data()), f.size(), &r, &c) >= 0;
        }
        NeAACDecFrameInfo info{};
        void* s = NeAACDecDecode(h, &info, const_cast<unsigned char*>(f.data()), f.size());
        if (info.error == 0 && s != nullptr && info.samples > 0) {
            const int16_t* p = static_cast<const int16_t*>(s);
            ref.channels = info.channels;
            ref.faadRate = static_cast<uint32_t>(info.samplerate);
            if (info.samplerate == 2ull * rate) {
                out.resize(info.samples);
                for (size_t i = 0; i < info.samples / 2; ++i) std::memcpy(&out[2 * i], &p[2 * i], 2);
            } else {
                out.resize(info.samples * 2);
                std::memcpy(out.data(), p, out.size());
            }
        }
        ref.frames.push_back(std::move(out));
    }
    NeAACDecClose(h);
    return ref;
}

inline std::vector<uint8_t> Join(const std::vector<std::vector<uint8_t>>& parts, size_t from = 0) {
    std::vector<uint8_t> all;
    for (size_t i = from; i < parts.size(); ++i) all.insert(all.end(), parts[i].begin(), parts[i].end());
    return all;
}

} // namespace audiotest
