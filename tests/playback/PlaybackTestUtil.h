// Shared pieces of the end-to-end playback tests: recordings made from the generated media,
// ffmpeg's own decode of the same stream as the reference, and per-port collectors of what the
// client callbacks receive.
#pragma once

#include <gtest/gtest.h>
#include <libyuv.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../api/ApiTestUtil.h"
#include "OrvaneModule.h"
#include "api/PortManager.h"
#include "engine/Player.h"
#include "fixture_writers.h"
#include "orvane_platform.h"
#include "video/VideoRender.h"

namespace playtest {

using orvfix::Bytes;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

enum class Format { StartCode, Qmav, Avi };

inline const char* FormatName(Format f) {
    return f == Format::StartCode ? "startcode" : f == Format::Qmav ? "qmav" : "avi";
}

inline bool IsHevc(const std::string& media) {
    return media.rfind("h265", 0) == 0;
}

// Picture size from a media name such as "h264_1920x1080_25_long.h264".
inline void MediaSize(const std::string& media, int* width, int* height) {
    size_t us = media.find('_');
    *width = std::atoi(media.c_str() + us + 1);
    *height = std::atoi(media.c_str() + media.find('x', us) + 1);
}

inline uint64_t Hash(const uint8_t* data, size_t size) {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(data), size));
}

// ffmpeg's yuv420p decode of a generated stream, read once per name: the hash of every frame and
// the last frame itself.
struct Reference {
    std::vector<uint64_t> hashes;
    Bytes last;
};
inline const Reference& ReferenceOf(const std::string& media) {
    static std::mutex lock;
    static std::map<std::string, Reference> cache;
    std::lock_guard<std::mutex> guard(lock);
    auto found = cache.find(media);
    if (found != cache.end()) return found->second;
    Reference& ref = cache[media];
    int w = 0, h = 0;
    MediaSize(media, &w, &h);
    const size_t frameBytes = static_cast<size_t>(w) * h * 3 / 2;
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -i '" + orvfix::MediaPath(media) +
                            "' -fps_mode passthrough -f rawvideo -pix_fmt yuv420p - 2>/dev/null";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) return ref;
    Bytes frame(frameBytes);
    while (std::fread(frame.data(), 1, frameBytes, pipe) == frameBytes) {
        ref.hashes.push_back(Hash(frame.data(), frameBytes));
        ref.last = frame;
    }
    ::pclose(pipe);
    return ref;
}

// Per-frame hashes of ffmpeg's yuv420p decode.
inline const std::vector<uint64_t>& ReferenceHashes(const std::string& media) {
    return ReferenceOf(media).hashes;
}

// The last frame of ffmpeg's yuv420p decode.
inline const Bytes& ReferenceLastFrame(const std::string& media) {
    return ReferenceOf(media).last;
}

// A temporary folder removed with the object.
struct TempDir {
    TempDir() {
        char pattern[] = "/tmp/orvane_playback_XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string path;
};

inline orvfix::RecordingOptions OptionsFor(const std::string& media) {
    orvfix::RecordingOptions o;
    int w = 0, h = 0;
    MediaSize(media, &w, &h);
    o.codec = IsHevc(media) ? 4 : 2;
    o.width = static_cast<uint16_t>(w);
    o.height = static_cast<uint16_t>(h);
    o.fps = 25;
    return o;
}

inline std::vector<Bytes> MediaFrames(const std::string& media) {
    const std::string path = orvfix::MediaPath(media);
    if (path.empty()) return {};
    return orvfix::VideoFrames(orvfix::LoadFile(path), IsHevc(media) ? 4 : 2);
}

inline Bytes MakeRecording(const std::vector<Bytes>& frames, Format f, const orvfix::RecordingOptions& o) {
    switch (f) {
    case Format::StartCode:
        return orvfix::MakeStartCodeFile(frames, o);
    case Format::Qmav:
        return orvfix::MakeQmavFile(frames, o);
    default:
        return orvfix::MakeAviFile(frames, o);
    }
}

// Writes the recording of a generated stream; empty when the media cannot be made.
inline std::string WriteRecording(const TempDir& dir, const std::string& media, Format f) {
    std::vector<Bytes> frames = MediaFrames(media);
    if (frames.empty()) return "";
    const std::string path = dir.path + "/" + media + "." + FormatName(f);
    return orvfix::SaveFile(path, MakeRecording(frames, f, OptionsFor(media))) ? path : "";
}

// What the callbacks of one port received.
struct PortPictures {
    std::mutex lock;
    std::vector<uint64_t> hashes;
    std::vector<std::pair<int32_t, int32_t>> sizes;
    std::atomic<int> count{0};
    std::atomic<int> fileEnds{0};
    std::atomic<int> sourceBufs{0};
    std::atomic<bool> keepHashes{true};
    std::function<void(int32_t)> onPicture; // runs on the thread that delivers the picture
    void Clear() {
        std::lock_guard<std::mutex> guard(lock);
        hashes.clear();
        sizes.clear();
        count = 0;
        fileEnds = 0;
        sourceBufs = 0;
        keepHashes = true;
        onPicture = nullptr;
    }
    std::vector<uint64_t> Hashes() {
        std::lock_guard<std::mutex> guard(lock);
        return hashes;
    }
    std::vector<std::pair<int32_t, int32_t>> Sizes() {
        std::lock_guard<std::mutex> guard(lock);
        return sizes;
    }
};

inline PortPictures& Pictures(int32_t port) {
    static PortPictures pictures[ORVANE_MAX_PORT];
    return pictures[port];
}

inline void TakePicture(int32_t port, const uint8_t* data, size_t size, int32_t width, int32_t height) {
    PortPictures& p = Pictures(port);
    {
        std::lock_guard<std::mutex> guard(p.lock);
        if (p.keepHashes.load()) p.hashes.push_back(Hash(data, size));
        p.sizes.emplace_back(width, height);
    }
    p.count++;
    if (p.onPicture) p.onPicture(port);
}

inline void DecodeCb(int32_t port, const uint8_t* data, uint32_t length, const DecodeFrameInfo* info,
                     uint32_t) {
    if (info != nullptr && info->type == ORVANE_FRAME_TYPE_YV12)
        TakePicture(port, data, length, info->width, info->height);
}

inline void DisplayCb(int32_t port, const uint8_t* data, int32_t size, int32_t width, int32_t height,
                      uint32_t, uint32_t, void*) {
    TakePicture(port, data, static_cast<size_t>(size), width, height);
}

inline void FileEndCb(int32_t port, void*) {
    Pictures(port).fileEnds++;
}

inline void SourceBufCb(int32_t port, uint32_t, void*) {
    Pictures(port).sourceBufs++;
}

template <class P> bool WaitFor(P pred, std::chrono::milliseconds limit = 20000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Waits until no new picture came for quiet (a stream has no end of its own).
inline void WaitQuiet(int32_t port, std::chrono::milliseconds quiet = 400ms,
                      std::chrono::milliseconds limit = 20000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    int last = -1;
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
        int now = Pictures(port).count.load();
        if (now != last) {
            last = now;
            since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since > quiet) {
            return;
        }
        std::this_thread::sleep_for(5ms);
    }
}

// Fast three times: speed level 7, frames 6 ms apart (no frame dropped, unlike level 8).
inline void PlayFast(int32_t port) {
    CPlayer* player = g_portManager.m_pPlayer[port];
    ASSERT_NE(player, nullptr);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(player->Fast(), 1u);
}

// Opens a file on the port and plays it fast to its end through the decode callback (video and
// sound, no window): the pictures are in Pictures(port), the port still holds the file.
inline void PlayFileToEnd(int32_t port, const std::string& path, std::chrono::milliseconds limit = 20000ms) {
    Pictures(port).Clear();
    ASSERT_EQ(ORVANE_OpenFile(port, path.c_str()), 1);
    ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
    ASSERT_EQ(ORVANE_SetDecCBStream(port, 3), 1);
    ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
    ASSERT_EQ(ORVANE_Play(port, nullptr), 1);
    PlayFast(port);
    EXPECT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() >= 1; }, limit));
}

// Feeds bytes into a playing stream port in chunks of random sizes; true when every byte went in.
inline bool FeedStream(int32_t port, const Bytes& bytes, uint32_t seed, size_t maxChunk = 65536) {
    uint32_t state = seed * 2654435761u + 1;
    size_t at = 0;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (at < bytes.size()) {
        state = state * 1664525u + 1013904223u;
        size_t n = std::min<size_t>(bytes.size() - at, 1 + (state >> 8) % maxChunk);
        if (ORVANE_InputData(port, bytes.data() + at, static_cast<uint32_t>(n)) == 1) {
            at += n;
        } else {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms); // the ring buffer is full: the play thread drains it
        }
    }
    return true;
}

// Each test begins and ends with every port stopped and closed and no callback left behind.
struct PlaybackTest : CleanPortsTest {
    void SetUp() override {
        CleanPortsTest::SetUp();
        for (int32_t p = 0; p < ORVANE_MAX_PORT; ++p)
            Pictures(p).Clear();
    }
    void TearDown() override {
        CleanPortsTest::TearDown();
        for (int32_t p = 0; p < ORVANE_MAX_PORT; ++p) {
            if (g_portManager.m_pCallBack[p].load() == nullptr) continue;
            ORVANE_SetDecCallBack(p, nullptr);
            ORVANE_SetDisplayCallBack(p, nullptr, nullptr);
            ORVANE_SetFileEndCallBack(p, nullptr, nullptr);
            ORVANE_SetSourceBufCallBack(p, 0, nullptr, nullptr);
        }
        for (HWND w : windows)
            OrvPlatform_DestroyWindow(w);
        for (int32_t p = 0; p < ORVANE_MAX_PORT; ++p)
            g_portManager.m_nRenderMode[p] = RENDER_MODE_OPENGL; // the default
    }
    // Draws the port's window with the GDI renderer (BT.601 colours, as libyuv converts).
    static void UseGdi(int32_t port) { g_portManager.m_nRenderMode[port] = RENDER_MODE_GDI; }
    HWND Window(int width = 352, int height = 288) {
        HWND w = OrvPlatform_CreateWindow(0, 0, width, height, TRUE);
        windows.push_back(w);
        return w;
    }
    std::vector<HWND> windows;
    TempDir dir;
};

// The window's pixels next to the expected picture: the largest difference of any channel.
inline int LargestDifference(HWND window, const Bytes& yuv, int w, int h) {
    std::vector<uint32_t> pixels(static_cast<size_t>(w) * h);
    if (OrvPlatform_ReadClientPixels(window, pixels.data(), pixels.size()) == 0) return 999;
    std::vector<uint8_t> argb(static_cast<size_t>(w) * h * 4);
    const uint8_t* y = yuv.data();
    const uint8_t* u = y + static_cast<size_t>(w) * h;
    const uint8_t* v = u + static_cast<size_t>(w) * h / 4;
    libyuv::I420ToARGB(y, w, u, w / 2, v, w / 2, argb.data(), w * 4, w, h);
    int worst = 0;
    for (size_t i = 0; i < pixels.size(); ++i) {
        for (int ch = 0; ch < 3; ++ch) {
            int a = static_cast<int>((pixels[i] >> (8 * ch)) & 0xFF);
            int b = argb[i * 4 + ch];
            worst = std::max(worst, std::abs(a - b));
        }
    }
    return worst;
}


} // namespace playtest
