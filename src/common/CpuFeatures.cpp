#include "common/CpuFeatures.h"

#include <atomic>

namespace {

// All ones until computed. Two threads computing it at once store the same value.
std::atomic<uint32_t> s_featureMask{0xFFFFFFFFu};
std::atomic<uint32_t> s_computeCount{0};

// The identification instruction is not used on the 64-bit build: the availability probe
// reports it unavailable, every feature probe therefore reports absent, the mask is 0 and the
// capability value stays at its base.
bool IdentificationAvailable() {
    return false;
}

} // namespace

uint32_t CpuFeatures() {
    uint32_t mask = s_featureMask.load(std::memory_order_relaxed);
    if (mask != 0xFFFFFFFFu) return mask;
    s_computeCount.fetch_add(1, std::memory_order_relaxed);
    mask = 0;
    // Each probe first asks whether the identification instruction is available and reports
    // absent when it is not; bit 256 is reserved and its probe always reports absent.
    if (IdentificationAvailable()) {
        // (not reached on this build)
    }
    s_featureMask.store(mask, std::memory_order_relaxed);
    return mask;
}

bool HasTsc() {
    return (CpuFeatures() & CPU_FEATURE_TSC) != 0;
}
bool HasMmx() {
    return (CpuFeatures() & CPU_FEATURE_MMX) != 0;
}
bool HasAmdMmx() {
    return (CpuFeatures() & CPU_FEATURE_AMD_MMX) != 0;
}
bool Has3DNow() {
    return (CpuFeatures() & CPU_FEATURE_3DNOW) != 0;
}
bool Has3DNowExt() {
    return (CpuFeatures() & CPU_FEATURE_3DNOW_EXT) != 0;
}
bool HasSse() {
    return (CpuFeatures() & CPU_FEATURE_SSE) != 0;
}
bool HasSse2() {
    return (CpuFeatures() & CPU_FEATURE_SSE2) != 0;
}
bool HasReserved256() {
    return (CpuFeatures() & CPU_FEATURE_RESERVED) != 0;
}

uint32_t CpuFeatureComputeCount() {
    return s_computeCount.load(std::memory_order_relaxed);
}
