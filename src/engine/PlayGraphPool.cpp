/*
 * Lends out idle play graphs under one lock. The pool owns a graph only while it sits in m_graphs;
 * between Acquire and Release the caller does.
 */
#include "engine/PlayGraphPool.h"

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
    CAutoLock guard(&m_lock);
    // Give each graph back once: a duplicate entry would be lent twice or deleted twice.
    m_graphs.push_back(graph);
}

size_t CPlayGraphPool::Count() {
    CAutoLock guard(&m_lock);
    return m_graphs.size();
}

void CPlayGraphPool::Teardown() {
    CAutoLock guard(&m_lock);
    if (m_bTornDown) return;
    m_bTornDown = true;
    // Counted first, as the loop empties the vector.
    size_t count = m_graphs.size();
    while (!m_graphs.empty()) {
        delete m_graphs.back();
        m_graphs.pop_back();
    }
    DebugPrint("OrvaneModule: unload: play-graph pool deleted %zu graphs\n", count);
}
