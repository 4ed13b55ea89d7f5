// A pointer that one thread may replace while others read it: every read and write is an atomic
// load or store, and it reads like a plain pointer (p->f(), p == nullptr, T* q = p). Code that
// tests and then uses it must take one copy first (T* q = p; if (q) q->f();), since another
// thread may change it between two reads.
#pragma once

#include <atomic>

template <class T> struct AtomicPtr : std::atomic<T*> {
    AtomicPtr() noexcept : std::atomic<T*>(nullptr) {}
    AtomicPtr(T* p) noexcept : std::atomic<T*>(p) {}
    AtomicPtr(const AtomicPtr&) = delete;
    // Copies the pointer value (one load, one store).
    AtomicPtr& operator=(const AtomicPtr& other) noexcept {
        this->store(other.load());
        return *this;
    }
    AtomicPtr& operator=(T* p) noexcept {
        this->store(p);
        return *this;
    }
    T* operator->() const noexcept { return this->load(); }
    T* get() const noexcept { return this->load(); }
};
