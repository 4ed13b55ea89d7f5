// Shared helpers of the port API tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <initializer_list>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "OrvaneModule.h"
#include "api/CallBackManager.h"
#include "api/PortManager.h"
#include "engine/Player.h"
#include "video/DisplayManager.h"
#include "orvane_platform.h"
#include "trace_capture.h"

// Back to a clean table between tests of one process: players stopped and deleted, sources
// closed, file-end threads joined, last errors and per-port settings cleared, every port free.
// The objects the product keeps until unload (display managers, notification records, callback
// registries) are deleted too, so that each test meets its ports as a freshly loaded library
// has them, whatever ran before it (and whether the suite runs whole, shuffled or repeated).
inline void ResetAllPorts() {
    for (int32_t p = 0; p < ORVANE_MAX_PORT; ++p) {
        if (g_portManager.m_pPlayer[p] != nullptr) ORVANE_Stop(p);
        if (g_portManager.m_pDataManager[p] != nullptr) ORVANE_CloseStream(p);
        g_portManager.m_nLastError[p] = 0;
    }
    // No thread of a port runs now (play threads are joined by the stops); file-end threads
    // read the registries deleted below.
    JoinFileEndThreads();
    for (int32_t p = 0; p < ORVANE_MAX_PORT; ++p) {
        if (g_portManager.m_pPlayer[p] != nullptr) continue; // a stop refused: keep its objects
        delete g_portManager.m_pDisplay[p].exchange(nullptr);
        delete g_portManager.m_pCallBack[p].exchange(nullptr);
        delete g_portManager.m_pFileEndMsg[p].exchange(nullptr);
        delete g_portManager.m_pImageSizeMsg[p].exchange(nullptr);
        g_portManager.m_nStreamOpenMode[p] = 0;
        g_portManager.m_nRenderMode[p] = 4;
    }
    g_portManager.m_nSoundPort = -1;
    g_portManager.m_soundSharePorts.clear();
    OrvaneProcessAttach();
}

// Every injected failure switched off.
inline void ClearInjectedFailures() {
    g_nPortAllocSkip = 0;
    g_nPortAllocFail = 0;
    g_nPlayerInputThrow = 0;
    g_nPlayerThreadFail = 0;
}

// Each test starts and ends on a clean port table with no injected failure.
struct CleanPortsTest : ::testing::Test {
    void SetUp() override {
        ClearInjectedFailures();
        ResetAllPorts();
    }
    void TearDown() override {
        ClearInjectedFailures();
        ResetAllPorts();
    }
};

// The per-port objects of the port manager's tables, compared as one.
struct PortObjects {
    CPlayer* player;
    CDataManager* data;
    CDisplayManager* display;
    NotifyMessage* endMsg;
    NotifyMessage* sizeMsg;
    bool operator==(const PortObjects&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const PortObjects& o) {
        return out << "{player " << o.player << ", data " << o.data << ", display " << o.display
                   << ", end msg " << o.endMsg << ", size msg " << o.sizeMsg << "}";
    }
};
inline PortObjects PortObjectsOf(int32_t port) {
    return {g_portManager.m_pPlayer[port], g_portManager.m_pDataManager[port], g_portManager.m_pDisplay[port],
            g_portManager.m_pFileEndMsg[port], g_portManager.m_pImageSizeMsg[port]};
}

// Each call of getPort hands out the next of the expected ports.
template <class G> void ExpectPortsHandedOut(G getPort, std::initializer_list<uint32_t> expected) {
    for (uint32_t want : expected) {
        uint32_t port = 0;
        ASSERT_EQ(getPort(&port), 1);
        EXPECT_EQ(port, want);
    }
}

// Runs read on this thread while another thread alternates setA and setB, until each side has
// run at least `rounds` times. Returns how often read ran.
template <class A, class B, class R> int ReadWhileAlternating(A setA, B setB, R read, int rounds = 200000) {
    std::atomic<bool> stop{false};
    std::atomic<int> sets{0};
    std::thread setter([&] {
        for (int i = 0; !stop.load(); ++i) {
            if (i & 1)
                setA();
            else
                setB();
            sets++;
        }
    });
    int reads = 0;
    for (; reads < rounds || sets.load() < rounds; ++reads)
        read();
    stop = true;
    setter.join();
    return reads;
}

// True when another thread can enter the lock now (it is not held by anyone else).
inline bool FreeForAnotherThread(CLock& lock) {
    return std::async(std::launch::async,
                      [&] {
                          bool got = lock.TryLock();
                          if (got) lock.Unlock();
                          return got;
                      })
        .get();
}

// Callbacks that do nothing, for setters whose storing alone is under test.
inline void DummyDec(int32_t, const uint8_t*, uint32_t, const DecodeFrameInfo*, uint32_t) {}
inline void DummyDisplay(int32_t, const uint8_t*, int32_t, int32_t, int32_t, uint32_t, uint32_t, void*) {}
inline void DummyDraw(int32_t, ORVANE_HDC, void*) {}
inline void DummyPortUser(int32_t, void*) {}
inline void DummySource(int32_t, uint32_t, void*) {}
inline void DummyAudio(int32_t, const uint8_t*, uint32_t, uint32_t, uint32_t, void*) {}
inline void DummyDemux(int32_t, const struct FrameInfo*, void*) {}
inline int32_t DummyWater(uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, void*) {
    return 0;
}
