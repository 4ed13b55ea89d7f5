/*
 * Checks a bounded first-in, first-out frame queue in both of its slot layouts. With slots of up
 * to 16384 bytes a frame is stored by its length and copied into a buffer the consumer supplies;
 * with larger slots its size follows from the picture's width and height, and Get provides the
 * consumer's buffer. The tests fill a queue until Put refuses, then take frames out and compare
 * order and fields. They also cover bad sizes, Reset, a repeated Init and use before Init.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "engine/FifoBuffer.h"

namespace {

// The frame only points at the bytes, so the caller's storage has to outlive its use. A null
// pointer is allowed and serves the refusal test.
FifoFrame Small(uint8_t* bytes, uint32_t length, uint32_t a, uint32_t b, uint32_t c) {
    FifoFrame f;
    f.context = bytes;
    f.length = length;
    f.a = a;
    f.b = b;
    f.c = c;
    return f;
}

TEST(FifoBuffer, SmallSlotsFillUpKeepOrderAndMakeRoomOnTake) {
    FifoBuffer q;
    ASSERT_EQ(q.Init(20, 16384), 0);
    std::vector<uint8_t> bytes(16384);
    for (uint32_t i = 0; i < 20; ++i) {
        // The same buffer is overwritten for each frame, so the order check further down also
        // proves that Put copies the bytes: a stored pointer would give 19 for every frame.
        bytes[0] = static_cast<uint8_t>(i);
        FifoFrame f = Small(bytes.data(), 100 + i, 16, 8000 + i, 1 + i % 2);
        EXPECT_TRUE(q.Put(&f)) << i;
    }
    FifoFrame extra = Small(bytes.data(), 10, 0, 0, 0);
    EXPECT_FALSE(q.Put(&extra));
    EXPECT_EQ(q.GetCount(), 20u);

    std::vector<uint8_t> out(16384);
    FifoFrame got;
    got.context = out.data();
    ASSERT_TRUE(q.Get(&got));
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(got.length, 100u);
    EXPECT_EQ(got.b, 8000u);
    // One Get frees one slot, so the frame refused before now fits. It comes out last, behind the
    // 19 frames still queued.
    EXPECT_TRUE(q.Put(&extra));
    for (uint32_t i = 1; i < 20; ++i) {
        ASSERT_TRUE(q.Get(&got));
        EXPECT_EQ(out[0], i);
        EXPECT_EQ(got.a, 16u);
        EXPECT_EQ(got.b, 8000u + i);
        EXPECT_EQ(got.length, 100u + i);
        EXPECT_EQ(got.c, 1u + i % 2);
    }
    ASSERT_TRUE(q.Get(&got));
    EXPECT_EQ(got.length, 10u);
    EXPECT_FALSE(q.Get(&got));
}

TEST(FifoBuffer, RefusesFramesLongerThanASlotAndBadSizes) {
    FifoBuffer q;
    ASSERT_EQ(q.Init(2, 64), 0);
    std::vector<uint8_t> bytes(1000, 7);
    FifoFrame tooLong = Small(bytes.data(), 65, 0, 0, 0);
    EXPECT_FALSE(q.Put(&tooLong));
    FifoFrame noBytes = Small(nullptr, 10, 0, 0, 0);
    EXPECT_FALSE(q.Put(&noBytes));
    FifoFrame fits = Small(bytes.data(), 64, 0, 0, 0);
    EXPECT_TRUE(q.Put(&fits));
    EXPECT_EQ(q.GetCount(), 1u);

    // The last two cases have positive arguments but a product beyond 32-bit signed range: 65536 x
    // 65536 is 2^32, which would wrap to 0, and the maximum times 2 would wrap to -2.
    struct Case {
        int32_t count, size;
    } bad[] = {{0, 64}, {-1, 64}, {4, 0}, {65536, 65536}, {std::numeric_limits<int32_t>::max(), 2}};
    for (const Case& c : bad) {
        FifoBuffer b;
        EXPECT_EQ(b.Init(c.count, c.size), -1) << c.count << " x " << c.size;
        EXPECT_FALSE(b.Put(&fits));
        EXPECT_EQ(b.GetCount(), 0u);
    }
}

TEST(FifoBuffer, LargeSlotsKeepOneFreeUnlessFillToLast) {
    std::vector<uint8_t> picture(64 * 48 * 3 / 2, 9);
    FifoFrame f;
    f.context = picture.data();
    f.a = 64;
    f.b = 48;
    // With three slots the third Put succeeds only when filling to the last slot is switched on.
    // No length is set, because the size comes from a and b: 64 x 48 x 3 / 2 = 4608 bytes.
    for (uint32_t fillToLast : {0u, 1u}) {
        FifoBuffer q;
        ASSERT_EQ(q.Init(3, 20000), 0); // above 16384: picture slots
        q.SetFillToLast(fillToLast);
        EXPECT_TRUE(q.Put(&f));
        EXPECT_TRUE(q.Put(&f));
        EXPECT_EQ(q.Put(&f), fillToLast == 1) << fillToLast;
    }
}

TEST(FifoBuffer, LargeSlotTakeGrowsTheConsumerBufferOnlyForLargerPictures) {
    FifoBuffer q;
    ASSERT_EQ(q.Init(4, 1 << 20), 0);
    q.SetFillToLast(1);
    auto put = [&](std::vector<uint8_t>& pic, uint32_t w, uint32_t h) {
        FifoFrame f;
        f.context = pic.data();
        f.a = w;
        f.b = h;
        return q.Put(&f);
    };
    // The pictures take 4608, 768 and 3072 bytes. The third is taller than the first yet smaller
    // in bytes, so width and height do not grow together here.
    std::vector<uint8_t> big(64 * 48 * 3 / 2, 1), small(32 * 16 * 3 / 2, 2), tall(32 * 64 * 3 / 2, 3);
    ASSERT_TRUE(put(big, 64, 48));
    ASSERT_TRUE(put(small, 32, 16));
    ASSERT_TRUE(put(tall, 32, 64));
    FifoFrame out;
    ASSERT_TRUE(q.Get(&out));
    uint8_t* first = out.context;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first[64 * 48 * 3 / 2 - 1], 1);
    ASSERT_TRUE(q.Get(&out));
    EXPECT_EQ(out.context, first) << "a smaller picture keeps the buffer";
    EXPECT_EQ(out.context[0], 2);
    ASSERT_TRUE(q.Get(&out));
    EXPECT_EQ(out.b, 64u);
    EXPECT_EQ(out.context[32 * 64 * 3 / 2 - 1], 3);
    // Get allocated this buffer, but it belongs to the consumer, who has to release it as an
    // array.
    delete[] out.context;
}

TEST(FifoBuffer, ResetEmptiesAndUninitialisedQueueDoesNothing) {
    FifoBuffer q;
    FifoFrame f;
    EXPECT_FALSE(q.Get(&f));
    EXPECT_EQ(q.GetCount(), 0u);
    EXPECT_EQ(q.Reset(), 0);
    EXPECT_EQ(q.Free(), 0);

    ASSERT_EQ(q.Init(3, 16), 0);
    uint8_t bytes[16] = {};
    FifoFrame s = Small(bytes, 16, 0, 0, 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(q.Put(&s));
    EXPECT_EQ(q.Reset(), 0);
    EXPECT_EQ(q.GetCount(), 0u);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(q.Put(&s));
    EXPECT_FALSE(q.Put(&s));
    // A second Init replaces the pool without leaking the first.
    ASSERT_EQ(q.Init(1, 16), 0);
    EXPECT_EQ(q.GetCount(), 0u);
    EXPECT_TRUE(q.Put(&s));
    EXPECT_FALSE(q.Put(&s));
}

} // namespace
