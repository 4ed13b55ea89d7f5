// Playback control and position exports: pause, speed, steps, seeks, played time and frames,
// rates, repaint, buffers, fluency and timer type. None takes the port lock; the seeks leave
// requests that the play thread carries out.
#include "OrvaneModule.h"
#include "api/UnlockedAccess.h"
#include "windows.h"

namespace {

// Both limits are themselves allowed: ORVANE_SetDisplayBuf refuses 5 and 51 but accepts 6 and 50.
constexpr uint32_t kMinDisplayBuf = 6;
constexpr uint32_t kMaxDisplayBuf = 50;
constexpr int32_t kMaxTimerType1Ports = 16;

// Gives the player methods, whose return types may differ, one int32_t result, with 0 as the value
// for a failed lookup. A client therefore cannot tell a missing player from a method that itself
// returned 0.
template <class F> int32_t OnPlayer(int32_t port, F&& call) {
    return WithPortPlayer<int32_t>(port, 0, [&](CPlayer* player) { return static_cast<int32_t>(call(player)); });
}

// The unsigned twin of OnPlayer for queries. Its fallback is also 0, so a count or rate of 0 may
// equally mean that there was no player to ask.
template <class F> uint32_t QueryPlayer(int32_t port, F&& call) {
    return WithPortPlayer<uint32_t>(port, 0, [&](CPlayer* player) { return static_cast<uint32_t>(call(player)); });
}

} // namespace

int32_t ORVANE_Pause(int32_t port, uint32_t pause) {
    // Pause is a switch: 0 and 1 go through to the player, while 2 or more fails before the player
    // is looked up.
    if (!IsValidPort(port) || pause > 1) return 0;
    return OnPlayer(port, [&](CPlayer* p) { return p->Pause(pause); });
}

int32_t ORVANE_Fast(int32_t port) {
    return OnPlayer(port, [](CPlayer* p) { return p->Fast(); });
}

int32_t ORVANE_Slow(int32_t port) {
    return OnPlayer(port, [](CPlayer* p) { return p->Slow(); });
}

int32_t ORVANE_NextFrame(int32_t port) {
    return OnPlayer(port, [](CPlayer* p) { return p->NextFrame(); });
}

int32_t ORVANE_Back(int32_t port) {
    return OnPlayer(port, [](CPlayer* p) { return p->Back(); });
}

int32_t ORVANE_PrevFrame(int32_t port) {
    return OnPlayer(port, [](CPlayer* p) { return p->PrevFrame(); });
}

int32_t ORVANE_SetPlayPos(int32_t port, float position) {
    return OnPlayer(port, [&](CPlayer* p) { return p->SetPlayPos(position); });
}

float ORVANE_GetPlayPos(int32_t port) {
    return WithPortPlayer<float>(port, 0.0f, [](CPlayer* p) { return p->GetPlayPos(); });
}

uint32_t ORVANE_GetPlayedTime(int32_t port) {
    return WithPortPlayer<uint32_t>(port, 0, [](CPlayer* p) -> uint32_t {
        // Caught here and not left to the outer layers, so that a failing query leaves a debug
        // message naming the call and the client sees 0.
        try {
            return static_cast<uint32_t>(p->GetPlayedTime());
        } catch (...) {
            OutputDebugStringA("Exception: GetPlayedTime unknown exception!\n");
            return 0;
        }
    });
}

uint32_t ORVANE_GetPlayedTimeEx(int32_t port) {
    return WithPortPlayer<uint32_t>(port, 0, [](CPlayer* p) -> uint32_t {
        try {
            return p->GetPlayedTimeEx();
        } catch (...) {
            OutputDebugStringA("Exception: GetPlayedTimeEX unknown exception!\n");
            return 0;
        }
    });
}

// The lambda is also handed a data manager but works with the player alone. The result tells
// whether the player accepted the request; the position itself changes later, on the play thread.
int32_t ORVANE_SetPlayedTimeEx(int32_t port, uint32_t milliseconds) {
    return WithPortPlayerAndData<int32_t>(port, 0, [&](CPlayer* p, CDataManager*) {
        return static_cast<int32_t>(p->SetPlayedTimeEx(milliseconds));
    });
}

uint32_t ORVANE_GetPlayedFrames(int32_t port) {
    return QueryPlayer(port, [](CPlayer* p) { return p->GetPlayedFrames(); });
}

uint32_t ORVANE_GetCurrentFrameNum(int32_t port) {
    return QueryPlayer(port, [](CPlayer* p) { return p->GetCurrentFrameNum(); });
}

int32_t ORVANE_SetCurrentFrameNum(int32_t port, uint32_t frame) {
    return OnPlayer(port, [&](CPlayer* p) { return p->SetCurrentFrameNum(frame); });
}

uint64_t ORVANE_GetCurTimeStamp(int32_t port) {
    return WithPortPlayerAndData<uint64_t>(port, 0, [](CPlayer* p, CDataManager*) { return p->GetCurTimeStamp(); });
}

uint32_t ORVANE_GetPlayFPS(int32_t port) {
    return QueryPlayer(port, [](CPlayer* p) { return p->GetPlayFPS(); });
}

int32_t ORVANE_SetPlayFPS(int32_t port, uint32_t fps) {
    return OnPlayer(port, [&](CPlayer* p) { return p->SetPlayFPS(fps); });
}

int32_t ORVANE_RefreshPlay(int32_t port) {
    return OnPlayer(port, [](CPlayer* p) { return p->RefreshPlay(); });
}

uint32_t ORVANE_GetSourceBufferRemain(int32_t port) {
    return QueryPlayer(port, [](CPlayer* p) { return p->GetSourceBufferRemain(); });
}

int32_t ORVANE_ResetBuffer(int32_t port, uint32_t kind) {
    return OnPlayer(port, [&](CPlayer* p) { return p->ResetBuffer(kind); });
}

uint32_t ORVANE_GetBufferValue(int32_t port, uint32_t kind) {
    return QueryPlayer(port, [&](CPlayer* p) { return p->GetBufferValue(kind); });
}

int32_t ORVANE_SetDisplayBuf(int32_t port, uint32_t count) {
    // Tested while count is still unsigned, so a huge value is refused and the later cast to
    // int32_t cannot turn it negative.
    if (count < kMinDisplayBuf || count > kMaxDisplayBuf) return 0;
    return WithCheckedPlayer<int32_t>(port, 0, [&](CPlayer* p) {
        return p->SetDisplayBuf(static_cast<int32_t>(count)) != 0 ? 1 : 0;
    });
}

uint32_t ORVANE_GetDisplayBuf(int32_t port) {
    return WithCheckedPlayer<uint32_t>(port, 0, [](CPlayer* p) { return p->GetDisplayBuf(); });
}

int32_t ORVANE_AdjustFluency(int32_t port, int32_t level) {
    return WithCheckedPlayer<int32_t>(port, 0, [&](CPlayer*) {
        if (level < 1 || level > 7) return 0;
        // Stores the level reversed: level 1 becomes 7, 4 stays 4 and 7 becomes 1. A level outside
        // 1 to 7 has already returned 0 and leaves the old value in place. Readers of m_nFluency
        // must expect the reversed scale.
        g_portManager.m_nFluency[port] = static_cast<uint32_t>(8 - level);
        return 1;
    });
}

// Keeps m_nTimerType1Count in step with the players that have type 1, without a lock. A place is
// counted before the type is set and given back after the type is dropped, so the count may
// briefly be too high but not too low.
int32_t ORVANE_SetTimerType(int32_t port, uint32_t type) {
    return WithCheckedPlayer<int32_t>(port, 0, [&](CPlayer* p) {
        std::atomic<int32_t>& count = g_portManager.m_nTimerType1Count;
        if (type != 1) {
            // The player gives up type 1: one more port may take it.
            if (p->m_nTimerType.exchange(type) == 1) count.fetch_sub(1);
            return 1;
        }
        uint32_t held = p->m_nTimerType.load();
        // The player already holds a place; counting it again would use up a second one.
        if (held == 1) return 1;
        // Take one of the 16 places first, then the type; racing callers never pass 16.
        int32_t taken = count.load();
        // A failed exchange reloads taken, so the limit is tested afresh on every round. With 15
        // places used and two callers racing, one moves the count to 16 and the other then reads
        // 16 and returns 0.
        do {
            if (taken >= kMaxTimerType1Ports) return 0;
        } while (!count.compare_exchange_weak(taken, taken + 1));
        // A failure reloads held. If another caller set some other type than 1, or the weak
        // exchange failed for no reason, the loop tries again with the place still reserved.
        while (!p->m_nTimerType.compare_exchange_weak(held, 1)) {
            if (held == 1) {
                count.fetch_sub(1); // another caller gave this player type 1 meanwhile
                return 1;
            }
        }
        return 1;
    });
}

int32_t ORVANE_GetTimerType(int32_t port, uint32_t* type) {
    return WithPortPlayer<int32_t>(port, 0, [&](CPlayer* p) {
        // A null pointer is a failure even when the player exists, and nothing is written.
        if (type == nullptr) return 0;
        *type = p->m_nTimerType.load();
        return 1;
    });
}
