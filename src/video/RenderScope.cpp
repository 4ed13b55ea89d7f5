#include "video/RenderScope.h"

#include <utility>
#include <vector>

#include "common/DebugPrint.h"

namespace {
thread_local int t_nRenderDepth = 0;
thread_local std::vector<std::function<void()>>* t_pDeferred = nullptr;
} // namespace

CRenderScope::CRenderScope() {
    ++t_nRenderDepth;
}

CRenderScope::~CRenderScope() {
    if (--t_nRenderDepth != 0) return;
    // Deferred work may itself draw (a renderer made for a new window) and defer again: it runs
    // outside any scope, so a nested Render runs its own queue.
    while (t_pDeferred != nullptr) {
        std::vector<std::function<void()>>* work = t_pDeferred;
        t_pDeferred = nullptr;
        for (std::function<void()>& item : *work) {
            try {
                item();
            } catch (...) {
                DebugPrint("Exception: deferred window change unknown exception!\n");
            }
        }
        delete work;
    }
}

bool CRenderScope::Inside() {
    return t_nRenderDepth > 0;
}

bool CRenderScope::Defer(std::function<void()> work) {
    if (t_nRenderDepth <= 0 || !work) return false;
    try {
        if (t_pDeferred == nullptr) t_pDeferred = new std::vector<std::function<void()>>();
        t_pDeferred->push_back(std::move(work));
    } catch (...) {
        return false;
    }
    return true;
}
