// The process-wide pool of play graphs: a stack that players borrow from and give back to.
#pragma once

#include <cstddef>
#include <vector>

#include "common/Lock.h"

class CPlayGraph;

class CPlayGraphPool {
public:
    CPlayGraphPool();
    ~CPlayGraphPool();
    CPlayGraphPool(const CPlayGraphPool&) = delete;
    CPlayGraphPool& operator=(const CPlayGraphPool&) = delete;

    // The last graph given back, or a new one when the pool is empty (may throw bad_alloc).
    CPlayGraph* Acquire();
    // Gives a graph back; it is kept as it is for the next player.
    void Release(CPlayGraph* graph);
    size_t Count();
    // Unload: deletes every pooled graph, last first. Runs after the port manager's teardown.
    void Teardown();

private:
    CLock m_lock;
    std::vector<CPlayGraph*> m_graphs;
    bool m_bTornDown = false;
};

extern CPlayGraphPool g_playGraphPool;
