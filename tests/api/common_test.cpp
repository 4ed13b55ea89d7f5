// Lock classes, the debug trace and the processor-feature mask.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "ApiTestUtil.h"
#include "common/CpuFeatures.h"
#include "common/DebugPrint.h"
#include "common/Lock.h"

TEST(CommonServices, LockIsReentrantAndAutoLockReleasesOnEveryExit) {
    CLock lock;
    {
        CAutoLock outer(&lock);
        CAutoLock inner(&lock); // same thread again: no deadlock
    }
    // Both guards left: another thread can take the lock now.
    EXPECT_TRUE(FreeForAnotherThread(lock));

    // Held once after an inner guard ends: another thread cannot enter.
    {
        CAutoLock outer(&lock);
        { CAutoLock inner(&lock); }
        EXPECT_FALSE(FreeForAnotherThread(lock));
    }

    // An exception passing through releases the lock.
    try {
        CAutoLock guard(&lock);
        throw 1;
    } catch (int) {
    }
    EXPECT_TRUE(FreeForAnotherThread(lock));
}

TEST(CommonServices, DebugPrintCutsAt255CharactersAndReturnsZero) {
    TraceCapture trace;
    std::string longText(300, 'x');
    EXPECT_EQ(DebugPrint("%s", longText.c_str()), 0);
    EXPECT_EQ(DebugPrint("port:%d hWnd:%d", 7, -3), 0);
    EXPECT_EQ(DebugPrint("%s", ""), 0);
    auto lines = trace.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::string(255, 'x'));
    EXPECT_EQ(lines[1], "port:7 hWnd:-3");
    EXPECT_EQ(lines[2], "");
}

TEST(CommonServices, TraceHandleIsTheLow32BitsAsInt) {
    EXPECT_EQ(TraceHandle(reinterpret_cast<void*>(uintptr_t{0x123456789abcULL})),
              static_cast<int>(0x56789abc));
    EXPECT_EQ(TraceHandle(reinterpret_cast<void*>(uintptr_t{0xFFFFFFFFULL})), -1);
    EXPECT_EQ(TraceHandle(static_cast<void*>(nullptr)), 0);
}

TEST(CommonServices, CpuFeaturesAreZeroOnThisBuildAndComputedOnce) {
    EXPECT_EQ(CpuFeatures(), 0u);
    uint32_t computed = CpuFeatureComputeCount();
    EXPECT_EQ(CpuFeatures(), 0u);
    EXPECT_EQ(CpuFeatureComputeCount(), computed);
    EXPECT_EQ(computed, 1u); // the port manager computed it at load
    EXPECT_FALSE(HasMmx());
    EXPECT_FALSE(HasSse());
    EXPECT_FALSE(HasSse2());
    EXPECT_FALSE(HasTsc());
    EXPECT_FALSE(HasReserved256());
}
