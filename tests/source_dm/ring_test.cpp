// The live-stream ring buffer of CDataManager: open bounds, fill, wrap, reset, close, and a writer
// and a reader on two threads.
#include <atomic>
#include <thread>

#include "dm_test_util.h"

using namespace dmtest;

namespace {

Bytes Seq(size_t n, uint32_t start = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>((start + i) * 31 + 7);
    return b;
}

Bytes Drain(CDataManager& dm, uint32_t want = 65536) {
    Bytes out;
    std::vector<uint8_t> buf(want);
    for (;;) {
        const int32_t n = dm.ReadData(buf.data(), want);
        if (n <= 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    return out;
}

} // namespace

TEST(RingBuffer, OpenStreamBounds) {
    struct {
        uint32_t len;
        int32_t result;
    } cases[] = {{0, 0}, {51199, 0}, {51200, 1}, {102400000, 1}, {102400001, 0}, {0xFFFFFFFFu, 0}};
    for (const auto& c : cases) {
        CDataManager dm;
        EXPECT_EQ(dm.OpenStream(nullptr, 0, c.len), c.result) << c.len;
        EXPECT_EQ(dm.GetSourceMode(), c.result ? 1 : -1) << c.len;
        EXPECT_EQ(dm.GetBufferSize(), c.result ? c.len : 0u) << c.len;
        EXPECT_EQ(dm.GetBufferRemain(), 0u) << c.len;
    }
}

TEST(RingBuffer, ReadBeforeAnyOpenAndInFileModeAnswerAsNoStream) {
    CDataManager dm;
    uint8_t buf[16];
    EXPECT_EQ(dm.ReadData(buf, sizeof(buf)), -3);
    EXPECT_EQ(dm.InputData(buf, sizeof(buf)), 0); // no buffer
    EXPECT_EQ(dm.ResetBuffer(), 0);
    EXPECT_EQ(dm.CloseStream(), 0);
    EXPECT_EQ(dm.GetBufferRemain(), 0u);
}

TEST(RingBuffer, ExactFillThenOneByteOverIsRefusedUntilRead) {
    CDataManager dm;
    const uint32_t L = 51200;
    ASSERT_EQ(dm.OpenStream(nullptr, 0, L), 1);
    uint8_t buf[16];
    EXPECT_EQ(dm.ReadData(buf, sizeof(buf)), 0); // empty ring
    const Bytes all = Seq(L);
    EXPECT_EQ(dm.InputData(all.data(), L), 1);
    EXPECT_EQ(dm.GetBufferRemain(), L);
    const uint8_t one = 0xAB;
    EXPECT_EQ(dm.InputData(&one, 1), 0);
    EXPECT_EQ(dm.GetBufferRemain(), L); // refused whole, nothing stored
    EXPECT_EQ(dm.ReadData(buf, 1), 1);
    EXPECT_EQ(buf[0], all[0]);
    EXPECT_EQ(dm.InputData(&one, 1), 1);
    Bytes expect(all.begin() + 1, all.end());
    expect.push_back(one);
    EXPECT_EQ(Drain(dm), expect);
    // A block longer than the ring is refused even when the ring is empty.
    const Bytes big = Seq(L + 1);
    EXPECT_EQ(dm.InputData(big.data(), L + 1), 0);
    EXPECT_EQ(dm.InputData(nullptr, 10), 0);
}

TEST(RingBuffer, InputAcrossTheEndWrapsAndReadReturnsItInOrder) {
    CDataManager dm;
    const uint32_t L = 51200;
    ASSERT_EQ(dm.OpenStream(nullptr, 0, L), 1);
    const Bytes first = Seq(51000);
    ASSERT_EQ(dm.InputData(first.data(), 51000), 1);
    ASSERT_EQ(Drain(dm, 51000), first); // R = W = 51,000
    const Bytes block = Seq(500, 1000);
    ASSERT_EQ(dm.InputData(block.data(), 500), 1); // 200 bytes at the end, 300 at the start
    EXPECT_EQ(dm.GetBufferRemain(), 500u);
    std::vector<uint8_t> out(65536);
    ASSERT_EQ(dm.ReadData(out.data(), 65536), 500);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 500), block);
    EXPECT_EQ(dm.GetBufferRemain(), 0u);
    // R = W = 300 now: the ring holds exactly L bytes again from there.
    const Bytes full = Seq(L, 77);
    ASSERT_EQ(dm.InputData(full.data(), L), 1);
    EXPECT_EQ(dm.InputData(full.data(), 1), 0);
    EXPECT_EQ(Drain(dm, 4000), full);
}

TEST(RingBuffer, ReadEndingExactlyAtTheBufferEnd) {
    CDataManager dm;
    const uint32_t L = 51200;
    ASSERT_EQ(dm.OpenStream(nullptr, 0, L), 1);
    const Bytes a = Seq(L);
    ASSERT_EQ(dm.InputData(a.data(), L), 1);
    std::vector<uint8_t> out(L);
    ASSERT_EQ(dm.ReadData(out.data(), L), static_cast<int32_t>(L));
    EXPECT_EQ(Bytes(out.begin(), out.end()), a);
    const Bytes b = Seq(100, 5);
    ASSERT_EQ(dm.InputData(b.data(), 100), 1);
    EXPECT_EQ(Drain(dm), b);
}

TEST(RingBuffer, ResetEmptiesAndSecondOpenReusesALargeEnoughBuffer) {
    CDataManager dm;
    ASSERT_EQ(dm.OpenStream(nullptr, 0, 100000), 1);
    const Bytes a = Seq(5000);
    ASSERT_EQ(dm.InputData(a.data(), 5000), 1);
    EXPECT_EQ(dm.ResetBuffer(), 1);
    EXPECT_EQ(dm.GetBufferRemain(), 0u);
    uint8_t buf[16];
    EXPECT_EQ(dm.ReadData(buf, sizeof(buf)), 0);
    // Reopen smaller: the ring length follows the request and the ring is empty.
    ASSERT_EQ(dm.InputData(a.data(), 5000), 1);
    ASSERT_EQ(dm.OpenStream(nullptr, 0, 60000), 1);
    EXPECT_EQ(dm.GetBufferSize(), 60000u);
    EXPECT_EQ(dm.GetBufferRemain(), 0u);
    const Bytes b = Seq(60000, 3);
    EXPECT_EQ(dm.InputData(b.data(), 60000), 1);
    EXPECT_EQ(dm.InputData(b.data(), 1), 0);
    EXPECT_EQ(Drain(dm), b);
    // Reopen larger.
    ASSERT_EQ(dm.OpenStream(nullptr, 0, 200000), 1);
    const Bytes c = Seq(200000, 9);
    EXPECT_EQ(dm.InputData(c.data(), 200000), 1);
    EXPECT_EQ(Drain(dm), c);
    EXPECT_EQ(dm.CloseStream(), 1);
    EXPECT_EQ(dm.InputData(a.data(), 10), 0);
    EXPECT_EQ(dm.GetBufferRemain(), 0u);
}

// The head and the chunk of a port-100 input go in together or not at all.
TEST(RingBuffer, TwoPartInputIsAllOrNothing) {
    CDataManager dm;
    const uint32_t L = 51200;
    ASSERT_EQ(dm.OpenStream(nullptr, 0, L), 1);
    const Bytes head = {0x00, 0x00, 0x01, 0xF0, 0x1E, 0x02, 0xE8, 0x03};
    const Bytes chunk = Seq(1000);
    ASSERT_EQ(dm.InputData2(head.data(), 8, chunk.data(), 1000), 1);
    EXPECT_EQ(dm.GetBufferRemain(), 1008u);
    // Fill up so that the head would fit but the chunk would not.
    const Bytes filler = Seq(L - 1008 - 500);
    ASSERT_EQ(dm.InputData(filler.data(), static_cast<uint32_t>(filler.size())), 1);
    EXPECT_EQ(dm.InputData2(head.data(), 8, chunk.data(), 1000), 0);
    EXPECT_EQ(dm.GetBufferRemain(), L - 500);                       // not even the head is left behind
    EXPECT_EQ(dm.InputData2(head.data(), 8, chunk.data(), 492), 1); // exactly the rest
    EXPECT_EQ(dm.GetBufferRemain(), L);
    Bytes expect = head;
    expect.insert(expect.end(), chunk.begin(), chunk.end());
    expect.insert(expect.end(), filler.begin(), filler.end());
    expect.insert(expect.end(), head.begin(), head.end());
    expect.insert(expect.end(), chunk.begin(), chunk.begin() + 492);
    EXPECT_EQ(Drain(dm, 3000), expect);
    EXPECT_EQ(dm.InputData2(nullptr, 8, chunk.data(), 10), 0);
    EXPECT_EQ(dm.InputData2(head.data(), 8, nullptr, 10), 0);
}

// A client thread pushes a numbered byte sequence in blocks of varying size while the play thread
// drains the ring; every byte arrives once and in order.
TEST(RingBuffer, TwoThreadsLoseRepeatOrReorderNothing) {
    CDataManager dm;
    const uint32_t L = 51200;
    ASSERT_EQ(dm.OpenStream(nullptr, 0, L), 1);
    const uint64_t total = 192ull * 1024 * 1024;
    // The byte at position p: a hash of p, so a lost, repeated or swapped stretch of any length shows.
    auto at = [](uint64_t p) { return static_cast<uint8_t>(((p + 1) * 0x9E3779B97F4A7C15ull) >> 56); };
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::vector<uint8_t> block(9000);
        uint64_t next = 0;
        uint32_t size = 1;
        while (next < total && !stop.load()) {
            size = size * 1103515245u + 12345u;
            const uint32_t n =
                static_cast<uint32_t>(std::min<uint64_t>(1 + (size >> 8) % 9000, total - next));
            for (uint32_t i = 0; i < n; ++i)
                block[i] = at(next + i);
            while (dm.InputData(block.data(), n) == 0 && !stop.load())
                std::this_thread::yield();
            next += n;
        }
    });
    uint64_t got = 0;
    int64_t firstBad = -1;
    int32_t error = 0;
    std::vector<uint8_t> buf(65536);
    uint32_t want = 1;
    while (got < total && firstBad < 0 && error == 0) {
        want = want * 69069u + 1u;
        const int32_t n = dm.ReadData(buf.data(), 1 + (want >> 10) % 65536);
        if (n < 0) {
            error = n;
            break;
        }
        if (n == 0) {
            std::this_thread::yield();
            continue;
        }
        for (int32_t i = 0; i < n && firstBad < 0; ++i)
            if (buf[i] != at(got + i)) firstBad = static_cast<int64_t>(got + i);
        got += static_cast<uint64_t>(n);
    }
    stop = true;
    writer.join();
    EXPECT_EQ(error, 0);
    EXPECT_EQ(firstBad, -1);
    EXPECT_EQ(got, total);
    EXPECT_EQ(dm.GetBufferRemain(), 0u);
}
