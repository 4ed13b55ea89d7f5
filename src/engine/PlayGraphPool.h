// The process-wide pool of play graphs: a stack that players borrow from and give back to.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "common/Lock.h"

class CPlayGraph;

// The most graphs the pool keeps; one given back beyond them is deleted. (A pooled graph has
// released what it held for its last port; the bound keeps their number bounded too, whatever
// number of players a client once had at the same time.)
constexpr size_t PLAYGRAPH_POOL_LIMIT = 32;

class CPlayGraphPool {
public:
    CPlayGraphPool();
    ~CPlayGraphPool();
    CPlayGraphPool(const CPlayGraphPool&) = delete;
    CPlayGraphPool& operator=(const CPlayGraphPool&) = delete;

    // The last graph given back, or a new one when the pool is empty (may throw bad_alloc).
    CPlayGraph* Acquire();
    // Gives a graph back (its player cleared it for the next one): kept for the next player, or
    // deleted when the pool holds PLAYGRAPH_POOL_LIMIT graphs already.
    void Release(CPlayGraph* graph);
    size_t Count();
    // Graphs given back since start-up, kept or deleted (tests).
    size_t Returned() const { return m_nReturned.load(); }
    // Unload: deletes every pooled graph, last first. Runs after the port manager's teardown.
    void Teardown();

private:
    CLock m_lock;
    std::vector<CPlayGraph*> m_graphs;
    std::atomic<size_t> m_nReturned{0};
    bool m_bTornDown = false;
};

extern CPlayGraphPool g_playGraphPool;
