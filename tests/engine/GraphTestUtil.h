// Shared pieces of the play-graph tests: a decoder scripted by the frame payloads, a recorder of
// frame-output notices, stream builders and hooks for the pacing clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "decode/IDecode.h"
#include "engine/PlayGraph.h"
#include "fixture_writers.h"

namespace graphtest {

using orvfix::Bytes;

// Payload script of a video frame for FakeDecoder: byte 0 the action, 1..2 width, 3..4 height
// (little-endian), 5 the fill value of the picture.
// kHold: no picture now; the decoder gives one up per end-of-stream call (length 0) later.
enum Action : uint8_t { kPicture = 'P', kNone = 'N', kAgain = 'A', kNoMem = 'M', kError = 'E', kHold = 'H' };
// Width and height go in low byte first, so 352 (0x0160) becomes 0x60, 0x01. FakeDecoder needs the
// first six bytes for a picture and reads nothing from the two zero bytes after them.
inline Bytes Script(Action action, uint16_t width = 352, uint16_t height = 288, uint8_t fill = 0x40) {
    Bytes b = {static_cast<uint8_t>(action),
               static_cast<uint8_t>(width & 0xFF),
               static_cast<uint8_t>(width >> 8),
               static_cast<uint8_t>(height & 0xFF),
               static_cast<uint8_t>(height >> 8),
               fill,
               0,
               0};
    return b;
}

struct DecodeCall {
    uint32_t codec;
    uint32_t length;
    bool picture;
    bool alsoDraw;
    uint8_t action;
};

// One instance, reached through Stats(), serves every FakeDecoder, because the graph makes and
// deletes its decoders itself and a test holds no pointer to them. The lock guards the two
// vectors; the counters are atomic, and the decoders update them without it.
struct FakeStats {
    std::mutex lock;
    std::vector<DecodeCall> calls;
    std::vector<HWND> windows; // the window of each Init and of each Reset, in order
    std::atomic<int> created{0}, deleted{0}, resets{0};
    std::atomic<int> createdByCodec[8]{};
    void Clear() {
        std::lock_guard<std::mutex> guard(lock);
        calls.clear();
        windows.clear();
        created = deleted = resets = 0;
        for (auto& c : createdByCodec)
            c = 0;
    }
    std::vector<DecodeCall> Calls() {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
    std::vector<HWND> Windows() {
        std::lock_guard<std::mutex> guard(lock);
        return windows;
    }
};
inline FakeStats& Stats() {
    static FakeStats stats;
    return stats;
}

class FakeDecoder : public IDecode {
public:
    explicit FakeDecoder(uint32_t codec) : m_nCodec(codec) {
        Stats().created.fetch_add(1);
        Stats().createdByCodec[codec & 7].fetch_add(1);
    }
    ~FakeDecoder() override { Stats().deleted.fetch_add(1); }
    int32_t Init(uint32_t port, HWND window, DrawCallback hook, uint32_t mode) override {
        m_nPort = port;
        m_hWnd = window;
        m_pDrawCallback = hook;
        m_nRenderMode = mode;
        std::lock_guard<std::mutex> guard(Stats().lock);
        Stats().windows.push_back(window);
        return 0;
    }
    int32_t DecodeVideo(const uint8_t* data, uint32_t length, uint8_t* picture, int32_t* width,
                        int32_t* height, bool alsoDraw) override {
        uint8_t action = length > 0 ? data[0] : 0;
        {
            // The call is logged before its outcome is chosen, so held, refused and failing frames
            // appear in the log too.
            std::lock_guard<std::mutex> guard(Stats().lock);
            Stats().calls.push_back({m_nCodec, length, picture != nullptr, alsoDraw, action});
        }
        // An end-of-stream call gives up one held picture: after two kHold frames, three such
        // calls return 1, 1 and 0. A held picture comes out as 352x288 filled with 0x77, whatever
        // size and fill its own script named.
        if (length == 0) {
            if (m_nHeld == 0) return 0;
            --m_nHeld;
            bool fits = 352 <= *width && 288 <= *height;
            *width = 352;
            *height = 288;
            if (picture != nullptr && fits) std::memset(picture, 0x77, 352 * 288 * 3 / 2);
            return 1;
        }
        switch (action) {
        case kHold:
            ++m_nHeld;
            return 0;
        case kNone:
            return 0;
        case kAgain:
            return -11;
        case kNoMem:
            return -12;
        case kError:
            return -1;
        case kPicture:
            break;
        default:
            return length > 0 ? 1 : 0;
        }
        if (length < 6) return -1;
        int32_t w = data[1] | data[2] << 8, h = data[3] | data[4] << 8;
        // On entry width and height hold the room the caller has, on return the picture's size, so
        // the room must be tested before they are overwritten. A picture that is too large still
        // returns 1 but leaves the buffer untouched: with room for 352x288, a 1920x1080 script
        // only reports its size.
        bool fits = w <= *width && h <= *height;
        *width = w;
        *height = h;
        // A picture takes three halves of a byte per pixel, 152064 bytes for 352x288. The cast
        // makes the whole product size_t instead of int.
        if (picture != nullptr && fits) std::memset(picture, data[5], static_cast<size_t>(w) * h * 3 / 2);
        return 1;
    }
    // The window logged is the one the field holds now, not the one once passed to Init, so a
    // later change of that field shows in the list.
    int32_t Reset() override {
        Stats().resets.fetch_add(1);
        std::lock_guard<std::mutex> guard(Stats().lock);
        Stats().windows.push_back(m_hWnd);
        return 0;
    }
    int32_t SetPictureSize(uint32_t, uint32_t) override { return 0; }

    uint32_t m_nCodec;
    int m_nHeld = 0;
};

// Codecs 2 and 4 get a decoder and other values null. The caller takes over the object and has to
// delete it.
inline IDecode* MakeFake(uint32_t codec) {
    return codec == 2 || codec == 4 ? new FakeDecoder(codec) : nullptr;
}

// Frame-output notices.
struct Notice {
    uint32_t port, size, kind, a, b;
    bool data;
    uint8_t first;
};
struct NoticeLog {
    std::mutex lock;
    std::vector<Notice> notices;
    void Clear() {
        std::lock_guard<std::mutex> guard(lock);
        notices.clear();
    }
    std::vector<Notice> Get() {
        std::lock_guard<std::mutex> guard(lock);
        return notices;
    }
};
inline NoticeLog& Log() {
    static NoticeLog log;
    return log;
}
// Keeps the first byte and whether data came at all, not the pointer, so a notice stays valid
// after the caller's buffer is gone.
inline void Output(uint32_t port, const uint8_t* data, uint32_t size, uint32_t kind, uint32_t a, uint32_t b,
                   uint32_t) {
    std::lock_guard<std::mutex> guard(Log().lock);
    Log().notices.push_back(
        {port, size, kind, a, b, data != nullptr, data != nullptr && size > 0 ? data[0] : uint8_t(0)});
}

// Pacing: a test clock that the pace hook advances by each wait.
inline std::atomic<uint32_t>& FakeTick() {
    // The clock runs on from test to test, since SetUp does not set it back to 1000. Compare
    // differences, not absolute ticks.
    static std::atomic<uint32_t> tick{1000};
    return tick;
}
inline std::mutex& WaitLock() {
    static std::mutex m;
    return m;
}
inline std::vector<uint32_t>& Waits() {
    static std::vector<uint32_t> waits;
    return waits;
}
inline DWORD TickSource() {
    return FakeTick().load();
}
// Nothing sleeps here: a wait of 40 is logged and moves the clock from, say, 1000 to 1040, so
// paced playback runs at full speed and its waits can be checked exactly.
inline void PaceHook(uint32_t, uint32_t ms) {
    {
        std::lock_guard<std::mutex> guard(WaitLock());
        Waits().push_back(ms);
    }
    FakeTick().fetch_add(ms);
}
inline std::vector<uint32_t> TakeWaits() {
    std::lock_guard<std::mutex> guard(WaitLock());
    std::vector<uint32_t> w;
    w.swap(Waits());
    return w;
}

// A start-code stream of scripted frames: 'K' key frames and 'p' predicted frames.
struct StreamFrame {
    char kind; // 'K' key, 'p' predicted
    Bytes payload;
    uint8_t codec = 2;
    uint8_t fps = 25;
    uint32_t stamp = 0; // seconds added to the base time (key frames)
};
// The key frame header says 352x288 even when the payload scripts another size, so a different
// size can come only from the decoder. For kinds other than 'K', the codec, fps and stamp fields
// go unused.
inline Bytes MakeStream(const std::vector<StreamFrame>& frames) {
    orvfix::StartCodeWriter w;
    uint32_t base = orvfix::PackTime(2024, 5, 6, 7, 8, 9);
    for (const StreamFrame& f : frames) {
        if (f.kind == 'K')
            w.Key(f.payload, f.codec, f.fps, 352, 288, orvfix::AddSeconds(base, f.stamp));
        else
            w.Pred(f.payload);
    }
    return w.Data();
}

// A graph on a scripted decoder, with an injected tick source and pacing wait.
class GraphFixture : public ::testing::Test {
protected:
    explicit GraphFixture(uint32_t defaultPort) : m_nDefaultPort(defaultPort) {}
    void SetUp() override {
        Stats().Clear();
        Log().Clear();
        TakeWaits();
        g_pPlayGraphDecoderFactory.store(&MakeFake);
        g_pPlayGraphTickSource.store(&TickSource);
        g_pPlayGraphPaceHook.store(&PaceHook);
    }
    // The graph goes first, while the hooks it may still call are installed. The writer factory is
    // cleared as well, although SetUp installs none, because single tests do.
    void TearDown() override {
        graph.reset();
        g_pPlayGraphDecoderFactory.store(nullptr);
        g_pPlayGraphTickSource.store(nullptr);
        g_pPlayGraphPaceHook.store(nullptr);
        g_pPlayGraphWriterFactory.store(nullptr);
    }
    // A negative portOrDefault selects the fixture's port; the 64-bit type leaves every 32-bit
    // port number, 0 included, free to be passed. Opening again replaces the graph of an earlier
    // call.
    void Open(uint32_t playMode = 0, bool decodeOnly = false, bool want = false, HWND window = nullptr,
              int64_t portOrDefault = -1) {
        const uint32_t port = portOrDefault < 0 ? m_nDefaultPort : static_cast<uint32_t>(portOrDefault);
        graph = std::make_unique<CPlayGraph>();
        PlayGraphParams p{
            port, &Output, 3, playMode, static_cast<uint8_t>(decodeOnly), window, static_cast<uint8_t>(want)};
        graph->Open(p);
        graph->Start();
    }
    void Feed(const std::vector<StreamFrame>& frames) {
        Bytes bytes = MakeStream(frames);
        graph->InputData(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    std::unique_ptr<CPlayGraph> graph;
    uint32_t m_nDefaultPort;
};

} // namespace graphtest
