// A gate between one writer that rebuilds an object's state and readers on other threads that
// must never wait for it: a reader that finds the writer inside gets nothing (and answers as if
// there were no state yet) instead of reading fields half rewritten. Readers nest; the writer's
// own thread reads freely while it writes.
#pragma once

#include <atomic>
#include <thread>

class CReadGate {
public:
    bool TryRead() {
        if (m_writer.load() == std::this_thread::get_id()) return true;
        int state = m_state.load();
        while (state >= 0) {
            if (m_state.compare_exchange_weak(state, state + 1)) return true;
        }
        return false;
    }
    void EndRead() {
        if (m_writer.load() == std::this_thread::get_id()) return;
        m_state.fetch_sub(1);
    }
    // Waits for the readers inside to leave (they never wait themselves), then keeps new ones out.
    void BeginWrite() {
        int idle = 0;
        while (!m_state.compare_exchange_weak(idle, -1)) {
            idle = 0;
            std::this_thread::yield();
        }
        m_writer.store(std::this_thread::get_id());
    }
    void EndWrite() {
        m_writer.store(std::thread::id());
        m_state.store(0);
    }

private:
    std::atomic<int> m_state{0}; // readers inside, or -1 while the writer is
    std::atomic<std::thread::id> m_writer{};
};

// A reader's scope: false when the writer is inside.
class CReadScope {
public:
    explicit CReadScope(CReadGate& gate) : m_gate(gate), m_bIn(gate.TryRead()) {}
    ~CReadScope() {
        if (m_bIn) m_gate.EndRead();
    }
    CReadScope(const CReadScope&) = delete;
    CReadScope& operator=(const CReadScope&) = delete;
    explicit operator bool() const { return m_bIn; }

private:
    CReadGate& m_gate;
    bool m_bIn;
};

class CWriteScope {
public:
    explicit CWriteScope(CReadGate& gate) : m_gate(gate) { m_gate.BeginWrite(); }
    ~CWriteScope() { m_gate.EndWrite(); }
    CWriteScope(const CWriteScope&) = delete;
    CWriteScope& operator=(const CWriteScope&) = delete;

private:
    CReadGate& m_gate;
};
