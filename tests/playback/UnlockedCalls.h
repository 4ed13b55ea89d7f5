// The exports that take no port lock, each as one call of a loop (round i), for the tests and the
// stress program that race them against the stop, play and close of the same port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "OrvaneModule.h"
#include "windows.h"

namespace unlocked {

using Bytes = std::vector<uint8_t>;

struct UnlockedCall {
    const char* name;
    bool input; // feeds bytes (races the close as well)
    // One call with round i; returns the export's result.
    std::function<int32_t(int32_t port, int i, const Bytes& stream, HWND a, HWND b)> call;
};

inline int32_t WaterCb(uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, void*) {
    return 0;
}
inline void DecCb(int32_t, const uint8_t*, uint32_t, const DecodeFrameInfo*, uint32_t) {}
inline void DisplayCb(int32_t, const uint8_t*, int32_t, int32_t, int32_t, uint32_t, uint32_t, void*) {}

// A piece of the stream (at least 4 KB long) chosen by the round.
inline const uint8_t* Chunk(const Bytes& s, int i, uint32_t* n) {
    const uint32_t round = static_cast<uint32_t>(i);
    const size_t at = (static_cast<size_t>(round) * 997) % (s.size() - 4096);
    *n = 1 + (round * 131u) % 4000;
    return s.data() + at;
}

inline std::vector<UnlockedCall> UnlockedCalls() {
    return {
        {"InputVideoData", true,
         [](int32_t port, int i, const Bytes& s, HWND, HWND) {
             uint32_t n = 0;
             const uint8_t* p = Chunk(s, i, &n);
             return ORVANE_InputVideoData(port, p, n);
         }},
        {"InputAudioData", true,
         [](int32_t port, int i, const Bytes& s, HWND, HWND) {
             uint32_t n = 0;
             const uint8_t* p = Chunk(s, i, &n);
             return ORVANE_InputAudioData(port, p, n);
         }},
        {"SetDecCBStream", false,
         [](int32_t port, int i, const Bytes&, HWND, HWND) {
             return ORVANE_SetDecCBStream(port, (i & 1) != 0 ? 1u : 3u);
         }},
        {"SetDecCallBack", false,
         [](int32_t port, int i, const Bytes&, HWND, HWND) {
             return ORVANE_SetDecCallBack(port, (i & 1) != 0 ? &DecCb : nullptr);
         }},
        {"SetDisplayCallBack", false,
         [](int32_t port, int i, const Bytes&, HWND, HWND) {
             return ORVANE_SetDisplayCallBack(port, (i & 1) != 0 ? &DisplayCb : nullptr, nullptr);
         }},
        {"SetWaterInfoCallBack", false,
         [](int32_t port, int, const Bytes&, HWND, HWND) {
             return OrVANE_SetWaterInfoCallBack(port, &WaterCb, nullptr);
         }},
        {"ChangeWnd", false,
         [](int32_t port, int i, const Bytes&, HWND a, HWND b) {
             return ORVANE_ChangeWnd(port, (i & 1) != 0 ? a : b);
         }},
        // The controls: a stop must end whatever they leave the play thread doing.
        {"Pause", false,
         [](int32_t port, int i, const Bytes&, HWND, HWND) {
             return ORVANE_Pause(port, (i & 1) != 0 ? 1u : 0u);
         }},
        {"NextFrame", false, [](int32_t port, int, const Bytes&, HWND, HWND) { return ORVANE_NextFrame(port); }},
        {"PrevFrame", false, [](int32_t port, int, const Bytes&, HWND, HWND) { return ORVANE_PrevFrame(port); }},
        {"FastSlow", false,
         [](int32_t port, int i, const Bytes&, HWND, HWND) {
             return (i % 4) < 2 ? ORVANE_Fast(port) : ORVANE_Slow(port);
         }},
        {"SetPlayFPS", false,
         [](int32_t port, int i, const Bytes&, HWND, HWND) {
             return ORVANE_SetPlayFPS(port, static_cast<uint32_t>(i % 3) * 50u);
         }},
        {"SetPlayPos", false,
         [](int32_t port, int i, const Bytes&, HWND, HWND) {
             return ORVANE_SetPlayPos(port, static_cast<float>(i % 11) / 10.0f);
         }},
        {"SetCurrentFrameNum", false,
         [](int32_t port, int i, const Bytes&, HWND, HWND) {
             return ORVANE_SetCurrentFrameNum(port, static_cast<uint32_t>(i % 50));
         }},
        {"SetPlayedTimeEx", false,
         [](int32_t port, int i, const Bytes&, HWND, HWND) {
             return ORVANE_SetPlayedTimeEx(port, static_cast<uint32_t>(i % 4) * 500u);
         }},
        // A step and a pause in one round, as a client's draw callback may do.
        {"PauseAndStep", false,
         [](int32_t port, int i, const Bytes&, HWND, HWND) {
             const int32_t r = ORVANE_Pause(port, (i & 1) != 0 ? 0u : 1u);
             return ORVANE_NextFrame(port) & r;
         }},
    };
}

} // namespace unlocked
