/*
 * Lends play graphs out and takes them back under one lock; a graph is owned by its borrower
 * between Acquire and Release, and by the pool while it is in m_graphs.
 */
#include "engine/PlayGraphPool.h"

#include <new>

#include "common/DebugPrint.h"
#include "engine/PlayGraph.h"

CPlayGraphPool::CPlayGraphPool() {
    DebugPrint("OrvaneModule: load: play-graph pool\n");
}

CPlayGraphPool::~CPlayGraphPool() {
    Teardown();
}

CPlayGraph* CPlayGraphPool::Acquire() {
    CAutoLock guard(&m_lock);
    if (m_graphs.empty()) return new CPlayGraph();
    CPlayGraph* graph = m_graphs.back();
    m_graphs.pop_back();
    return graph;
}

void CPlayGraphPool::Release(CPlayGraph* graph) {
    if (graph == nullptr) return;
    m_nReturned.fetch_add(1);
    {
        CAutoLock guard(&m_lock);
        // With 31 graphs pooled this one becomes the 32nd and stays; with 32 it falls through to
        // the delete.
        if (m_graphs.size() < PLAYGRAPH_POOL_LIMIT) {
            try {
                m_graphs.push_back(graph);
                return;
            } catch (const std::bad_alloc&) {
                // No room to keep it: it is deleted below.
            }
        }
    }
    delete graph; // outside the pool's lock
}

size_t CPlayGraphPool::Count() {
    CAutoLock guard(&m_lock);
    return m_graphs.size();
}

void CPlayGraphPool::Teardown() {
    CAutoLock guard(&m_lock);
    // The destructor calls this again after an explicit unload; the flag makes the repeat return
    // without a second trace.
    if (m_bTornDown) return;
    m_bTornDown = true;
    // Read before the loop empties the vector, or the trace would report 0.
    size_t count = m_graphs.size();
    while (!m_graphs.empty()) {
        delete m_graphs.back();
        m_graphs.pop_back();
    }
    DebugPrint("OrvaneModule: unload: play-graph pool deleted %zu graphs\n", count);
}
