// The processor-feature mask, computed once and cached.
#pragma once

#include <cstdint>

enum : uint32_t {
    CPU_FEATURE_TSC = 1,
    CPU_FEATURE_MMX = 2,
    CPU_FEATURE_AMD_MMX = 4,
    CPU_FEATURE_3DNOW = 16,
    CPU_FEATURE_3DNOW_EXT = 32,
    CPU_FEATURE_SSE = 64,
    CPU_FEATURE_SSE2 = 128,
    CPU_FEATURE_RESERVED = 256,
};

// The feature mask; computed on the first call (all ones means not computed yet).
uint32_t CpuFeatures();

bool HasTsc();
bool HasMmx();
bool HasAmdMmx();
bool Has3DNow();
bool Has3DNowExt();
bool HasSse();
bool HasSse2();
bool HasReserved256();

// How many times the mask was computed since load (a second call must use the cached value).
uint32_t CpuFeatureComputeCount();
