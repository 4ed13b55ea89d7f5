// Re-entrant lock and its scoped guard, used by every subsystem of the library.
#pragma once

#include <mutex>

// A critical section: the thread that holds it may enter it again; every Lock needs one Unlock.
class CLock {
public:
    CLock() = default;
    ~CLock() = default;
    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;

    void Lock() { m_cs.lock(); }
    void Unlock() { m_cs.unlock(); }
    // Non-blocking attempt; true when the lock was entered (needs one Unlock then).
    bool TryLock() { return m_cs.try_lock(); }

private:
    std::recursive_mutex m_cs;
};

// Enters the lock on construction and leaves it on destruction, on every path out of a scope
// (an exception passing through included). It never owns the lock object.
class CAutoLock {
public:
    explicit CAutoLock(CLock* lock) : m_pLock(lock) { m_pLock->Lock(); }
    ~CAutoLock() { m_pLock->Unlock(); }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

private:
    CLock* m_pLock;
};
