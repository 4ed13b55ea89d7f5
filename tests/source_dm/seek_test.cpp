// Seeking, times and the index block of CDataManager, on indexes imported through SetIndex.
#include <cmath>

#include "OrvaneModule.h"
#include "dm_test_util.h"

using namespace dmtest;

namespace {

const PackedDateTime kT0 = Packed(2021, 3, 4, 10, 0, 0);

FrameIndexEntry Entry(uint32_t offset, uint32_t frame, PackedDateTime t, uint32_t rate = 25) {
    return FrameIndexEntry{offset, 100, frame, rate, t};
}

// A data manager opened on a plain file of `size` bytes with an imported index.
struct Opened {
    ScratchDir dir;
    CDataManager dm;
    Bytes block;
    std::string path;
    Opened(const Bytes& index, size_t size = 40000) {
        Bytes file(size);
        for (size_t i = 0; i < size; ++i)
            file[i] = static_cast<uint8_t>(i);
        path = dir.Write("file.bin", file);
        block = index;
        EXPECT_EQ(dm.SetIndex(block.data(), static_cast<uint32_t>(block.size())), 1);
        EXPECT_EQ(dm.OpenFile(11, path.c_str()), 3u);
    }
};

Bytes ThreeKeys() {
    // Key frames 0, 50 and 100 of a 120-frame file, two seconds apart.
    return IndexBlock(kT0, Packed(2021, 3, 4, 10, 0, 5), 120, 128, 1,
                      {Entry(128, 0, kT0, 25), Entry(1000, 50, Packed(2021, 3, 4, 10, 0, 2), 30),
                       Entry(2000, 100, Packed(2021, 3, 4, 10, 0, 4), 12)});
}

} // namespace

TEST(KeyFrames, LookupsByFrameNumber) {
    Opened o(ThreeKeys());
    FramePosInfo p{};
    uint32_t rate = 0;
    ASSERT_EQ(o.dm.GetKeyFramePos(75, 1, &p, &rate), 1);
    EXPECT_EQ(p.nFrameNum, 50u);
    EXPECT_EQ(p.nFilePos, 1000u);
    EXPECT_EQ(p.nFrameTime, 2000u);
    EXPECT_EQ(rate, 30u);
    ASSERT_EQ(o.dm.GetNextKeyFramePos(75, 1, &p), 1);
    EXPECT_EQ(p.nFrameNum, 100u);
    EXPECT_EQ(p.nFilePos, 2000u);
    EXPECT_EQ(p.nFrameTime, 4000u);
    ASSERT_EQ(o.dm.GetKeyFramePos(110, 1, &p), 1);
    EXPECT_EQ(p.nFrameNum, 100u);
    ASSERT_EQ(o.dm.GetKeyFramePos(120, 1, &p), 1); // the total itself is still in range
    EXPECT_EQ(p.nFrameNum, 100u);
    EXPECT_EQ(o.dm.GetNextKeyFramePos(110, 1, &p), 0);
    EXPECT_EQ(o.dm.GetKeyFramePos(121, 1, &p), 0);
    EXPECT_EQ(o.dm.GetNextKeyFramePos(121, 1, &p), 0);
    ASSERT_EQ(o.dm.GetKeyFramePos(0, 1, &p), 1);
    EXPECT_EQ(p.nFrameNum, 0u);
    // Any other mode answers 1 and writes nothing.
    FramePosInfo untouched = {7, 8, 9};
    EXPECT_EQ(o.dm.GetKeyFramePos(75, 3, &untouched), 1);
    EXPECT_EQ(o.dm.GetNextKeyFramePos(75, 0, &untouched), 1);
    EXPECT_EQ(untouched.nFilePos, 7u);
    EXPECT_EQ(untouched.nFrameNum, 8u);
    EXPECT_EQ(untouched.nFrameTime, 9u);
}

TEST(KeyFrames, ValueBelowTheFirstEntryMatchesNoPairAndGivesTheLastEntry) {
    Opened o(
        IndexBlock(kT0, kT0, 200, 0, 1, {Entry(100, 10, kT0), Entry(200, 50, kT0), Entry(300, 100, kT0)}));
    FramePosInfo p{};
    ASSERT_EQ(o.dm.GetKeyFramePos(5, 1, &p), 1);
    EXPECT_EQ(p.nFrameNum, 100u);
    EXPECT_EQ(o.dm.GetNextKeyFramePos(5, 1, &p), 0);
}

TEST(KeyFrames, LookupsByTime) {
    Opened o(ThreeKeys());
    FramePosInfo p{};
    ASSERT_EQ(o.dm.GetKeyFramePos(2500, 2, &p), 1);
    EXPECT_EQ(p.nFrameNum, 50u);
    EXPECT_EQ(p.nFrameTime, 2000u);
    ASSERT_EQ(o.dm.GetNextKeyFramePos(2500, 2, &p), 1);
    EXPECT_EQ(p.nFrameNum, 100u);
    ASSERT_EQ(o.dm.GetKeyFramePos(1999, 2, &p), 1);
    EXPECT_EQ(p.nFrameNum, 0u);
    ASSERT_EQ(o.dm.GetKeyFramePos(999999, 2, &p), 1); // no upper bound: the last entry
    EXPECT_EQ(p.nFrameNum, 100u);
}

TEST(KeyFrames, NothingWithoutAFileOrAnIndex) {
    CDataManager fresh;
    FramePosInfo p{};
    EXPECT_EQ(fresh.GetKeyFramePos(0, 1, &p), 0);
    EXPECT_EQ(fresh.GetNextKeyFramePos(0, 1, &p), 0);
    EXPECT_EQ(fresh.SeekToFrame(0), -1);
    // Imported but not opened: not in file mode.
    const Bytes block = ThreeKeys();
    CDataManager imported;
    ASSERT_EQ(imported.SetIndex(block.data(), static_cast<uint32_t>(block.size())), 1);
    EXPECT_EQ(imported.GetKeyFramePos(75, 1, &p), 0);
    EXPECT_EQ(imported.SeekToFrame(60), -1);
    uint32_t len = 0;
    EXPECT_EQ(imported.GetIndex(nullptr, &len), 0);
    EXPECT_EQ(len, 0u);
    // A stream has no index either.
    CDataManager stream;
    ASSERT_EQ(stream.OpenStream(nullptr, 0, 51200), 1);
    EXPECT_EQ(stream.GetKeyFramePos(0, 1, &p), 0);
    time_t s = 0, e = 0;
    EXPECT_EQ(stream.GetFileStartTime(&s, &e), 0);
    EXPECT_EQ(stream.GetFileTime(), 0u);
    EXPECT_EQ(stream.CloseFile(), 0);
}

TEST(Seeking, SeekToFrameTakesOnlyAPairAndMovesTheReadOffset) {
    Opened o(ThreeKeys());
    EXPECT_EQ(o.dm.SeekToFrame(60), 50);
    EXPECT_EQ(o.dm.GetReadOffset(), 1000);
    EXPECT_EQ(o.dm.SeekToFrame(0), 0);
    EXPECT_EQ(o.dm.GetReadOffset(), 128);
    // No last-entry fallback: frames from the last key frame on find nothing.
    EXPECT_EQ(o.dm.SeekToFrame(110), -1);
    EXPECT_EQ(o.dm.SeekToFrame(120), -1);
    EXPECT_EQ(o.dm.GetReadOffset(), 128);
    o.dm.SetReadOffset(5000);
    EXPECT_EQ(o.dm.GetReadOffset(), 5000);
    o.dm.ResetReadPosition();
    EXPECT_EQ(o.dm.GetReadOffset(), 128);
}

TEST(Times, FrameTimeIsInterpolatedBetweenKeyFrames) {
    Opened o(IndexBlock(kT0, Packed(2021, 3, 4, 10, 0, 9), 100, 0, 1,
                        {Entry(1100, 0, kT0), Entry(2000, 50, Packed(2021, 3, 4, 10, 0, 2)),
                         Entry(3000, 90, Packed(2021, 3, 4, 10, 0, 6))}));
    EXPECT_EQ(o.dm.GetFrameTime(25, 1), 1u);
    EXPECT_EQ(o.dm.GetFrameTime(49, 1), 1u);
    EXPECT_EQ(o.dm.GetFrameTime(50, 1), 2u);
    EXPECT_EQ(o.dm.GetFrameTime(70, 1), 4u);
    EXPECT_EQ(o.dm.GetFrameTime(95, 1), 9u); // from the last key frame on: the whole duration
    EXPECT_EQ(o.dm.GetFileTime(), 9u);
    // By read offset: the key frame whose stretch holds the offset.
    o.dm.SetReadOffset(2500);
    EXPECT_EQ(o.dm.GetFrameTime(0, 0), 2u);
    o.dm.SetReadOffset(1100);
    EXPECT_EQ(o.dm.GetFrameTime(0, 0), 0u);
    o.dm.SetReadOffset(3500);
    EXPECT_EQ(o.dm.GetFrameTime(0, 0), 9u);
    CDataManager empty;
    EXPECT_EQ(empty.GetFrameTime(10, 1), 0u);
}

TEST(Times, FileStartAndEndAreLocalCalendarTimes) {
    Opened o(ThreeKeys()); // tests run with TZ=UTC
    time_t s = 0, e = 0;
    ASSERT_EQ(o.dm.GetFileStartTime(&s, &e), 1);
    EXPECT_EQ(s, static_cast<time_t>(1614852000)); // 2021-03-04 10:00:00 UTC
    EXPECT_EQ(e, static_cast<time_t>(1614852005));
    EXPECT_EQ(o.dm.GetFileTime(), 5u);
    EXPECT_EQ(o.dm.GetFileStartTime(nullptr, &e), 0);
}

TEST(Position, FractionOfTheDataAndBack) {
    Opened o(ThreeKeys(), 10128); // data start 128, data end 10128
    o.dm.ResetReadPosition();     // as the player does when it starts to play
    EXPECT_FLOAT_EQ(o.dm.GetPos(), 0.0f);
    o.dm.SetPos(0.5f);
    EXPECT_EQ(o.dm.GetReadOffset(), 128 + 5000);
    EXPECT_FLOAT_EQ(o.dm.GetPos(), 0.5f);
    o.dm.SetPos(1.0f);
    EXPECT_EQ(o.dm.GetReadOffset(), 10128);
    uint8_t buf[64];
    EXPECT_EQ(o.dm.ReadData(buf, sizeof(buf)), 0); // at the data end
    o.dm.SetPos(2.0f);                             // past the end: nothing to read
    EXPECT_EQ(o.dm.GetReadOffset(), 128 + 20000);
    EXPECT_EQ(o.dm.ReadData(buf, sizeof(buf)), 0);
    o.dm.SetPos(-1.0f); // a negative fraction is the start
    EXPECT_EQ(o.dm.GetReadOffset(), 128);
    o.dm.SetPos(std::nanf(""));
    EXPECT_EQ(o.dm.GetReadOffset(), 128);
    CDataManager fresh;
    EXPECT_FLOAT_EQ(fresh.GetPos(), 0.0f);
}

// Data end equal to the data start (an imported head whose data start is the file size) must not
// divide by zero.
TEST(Position, NoDataBetweenStartAndEndIsPositionZero) {
    Opened o(IndexBlock(kT0, kT0, 10, 40000, 1, {Entry(40000, 0, kT0)}), 40000);
    ASSERT_EQ(o.dm.GetDataEnd(), 40000);
    ASSERT_EQ(o.dm.GetDataStart(), 40000u);
    const float pos = o.dm.GetPos();
    EXPECT_FALSE(std::isnan(pos));
    EXPECT_EQ(pos, 0.0f);
}

TEST(Reading, ReadChunkStaysBelowTheReadLimit) {
    Opened o(ThreeKeys(), 200000);
    uint8_t* buf = new uint8_t[65536];
    o.dm.SetReadOffset(1000);
    EXPECT_EQ(o.dm.ReadChunk(buf), 0); // limit 0 until set
    o.dm.SetReadLimit(1000 + 65536 + 10);
    EXPECT_EQ(o.dm.ReadChunk(buf), 65536);
    EXPECT_EQ(buf[0], static_cast<uint8_t>(1000));
    EXPECT_EQ(o.dm.ReadChunk(buf), 10);
    EXPECT_EQ(buf[0], static_cast<uint8_t>(1000 + 65536));
    EXPECT_EQ(o.dm.ReadChunk(buf), 0);
    EXPECT_EQ(o.dm.GetReadOffset(), 1000 + 65536 + 10);
    delete[] buf;
}

TEST(Reading, FileReadStopsAtTheDataEndAndFollowsAGrowingFile) {
    ScratchDir dir;
    Bytes file(5000, 0x55);
    const std::string path = dir.Write("grow.bin", file);
    CDataManager dm;
    ASSERT_EQ(dm.OpenFile(3, path.c_str()), 3u);
    std::vector<uint8_t> buf(65536);
    EXPECT_EQ(dm.ReadData(buf.data(), 65536), 5000); // more was asked than is left
    EXPECT_EQ(dm.ReadData(buf.data(), 65536), 0);
    ScratchDir::Append(path, Bytes(2048, 0x66)); // grown by exactly 2048: not yet followed
    EXPECT_EQ(dm.ReadData(buf.data(), 65536), 0);
    ScratchDir::Append(path, Bytes(1, 0x77)); // 2049: the data end moves to the new size
    ASSERT_EQ(dm.ReadData(buf.data(), 65536), 2049);
    EXPECT_EQ(buf[0], 0x66);
    EXPECT_EQ(buf[2048], 0x77);
    EXPECT_EQ(dm.GetDataEnd(), 7049);
    EXPECT_EQ(dm.ReadData(nullptr, 10), -1);
}

TEST(IndexBlock, ExportSizeQueryThenBlockRoundTripsThroughImport) {
    std::vector<FrameIndexEntry> entries;
    for (uint32_t k = 0; k < 10; ++k)
        entries.push_back(Entry(128 + 1000 * k, 25 * k, Packed(2021, 3, 4, 10, 0, k), 25));
    const Bytes block = IndexBlock(kT0, Packed(2021, 3, 4, 10, 0, 11), 260, 128, 1, entries);
    Opened o(block);
    uint32_t len = 0;
    EXPECT_EQ(o.dm.GetIndex(nullptr, &len), 0);
    EXPECT_EQ(len, 220u);
    EXPECT_EQ(o.dm.GetIndex(nullptr, nullptr), 0);
    Bytes out(220, 0xEE);
    uint32_t small = 3; // a buffer too small for the block: nothing written, the size it needs
    EXPECT_EQ(o.dm.GetIndex(out.data(), &small), 0);
    EXPECT_EQ(small, 220u);
    EXPECT_EQ(out, Bytes(220, 0xEE));
    EXPECT_EQ(o.dm.GetIndex(out.data(), &small), 1);
    EXPECT_EQ(small, 220u);
    EXPECT_EQ(out, block);
    // Into a fresh data manager, and the answers are the same.
    CDataManager again;
    ASSERT_EQ(again.SetIndex(out.data(), static_cast<uint32_t>(out.size())), 1);
    ASSERT_EQ(again.OpenFile(12, o.path.c_str()), 3u);
    EXPECT_EQ(again.GetFileTotalFrames(), 260u);
    EXPECT_EQ(again.GetFileTime(), 11u);
    EXPECT_EQ(again.GetDataStart(), 128u);
    EXPECT_EQ(again.GetSourceFileType(), 1u);
    FramePosInfo a{}, b{};
    for (uint32_t v : {0u, 30u, 99u, 225u, 260u}) {
        ASSERT_EQ(o.dm.GetKeyFramePos(v, 1, &a), 1);
        ASSERT_EQ(again.GetKeyFramePos(v, 1, &b), 1);
        EXPECT_EQ(a.nFilePos, b.nFilePos);
        EXPECT_EQ(a.nFrameNum, b.nFrameNum);
        EXPECT_EQ(a.nFrameTime, b.nFrameTime);
    }
    Bytes out2(220);
    EXPECT_EQ(again.GetIndex(out2.data(), &len), 1);
    EXPECT_EQ(out2, block);
}

TEST(IndexBlock, ImportLengthsAndRefusals) {
    const Bytes two = IndexBlock(kT0, kT0, 60, 0, 1, {Entry(0, 0, kT0), Entry(500, 50, kT0)});
    struct {
        uint32_t len;
        int32_t result;
        size_t entries;
    } cases[] = {{0, 0, 0},  {5, 0, 0},  {19, 0, 0}, {20, 0, 0},
                 {39, 0, 0}, {40, 1, 1}, {59, 1, 1}, {60, 1, 2}};
    for (const auto& c : cases) {
        CDataManager dm;
        EXPECT_EQ(dm.SetIndex(two.data(), c.len), c.result) << c.len;
        EXPECT_EQ(dm.GetIndexCount(), c.entries) << c.len;
        EXPECT_EQ(dm.IsIndexReady(), c.result ? 1u : 0u) << c.len;
    }
    CDataManager dm;
    EXPECT_EQ(dm.SetIndex(nullptr, 60), 0);
    ASSERT_EQ(dm.SetIndex(two.data(), 60), 1);
    EXPECT_EQ(dm.SetIndex(two.data(), 60), 0); // an index is already held
    EXPECT_EQ(dm.GetIndexCount(), 2u);
}

namespace {
struct RefCalls {
    int count = 0;
    int32_t port = -1;
};
void OnRef(int32_t port, void* user) {
    auto* r = static_cast<RefCalls*>(user);
    ++r->count;
    r->port = port;
}
} // namespace

// After an import the open does no sniffing: the imported head and index are used, and the
// file-index-ready callback runs during the open.
TEST(IndexBlock, OpenAfterImportSkipsSniffingAndCallsTheCallback) {
    const int32_t port = 140;
    RefCalls calls;
    ASSERT_EQ(ORVANE_SetFileRefCallBack(port, &OnRef, &calls), 1);
    ScratchDir dir;
    Bytes file(4000, 0x55);
    Put(file, 0, Text("JFAV")); // would sniff as a QMAV file
    const std::string path = dir.Write("imp.bin", file);
    const Bytes block = IndexBlock(kT0, Packed(2021, 3, 4, 10, 1, 0), 10, 300, 1, {Entry(300, 0, kT0)});
    {
        CDataManager dm;
        ASSERT_EQ(dm.SetIndex(block.data(), static_cast<uint32_t>(block.size())), 1);
        EXPECT_EQ(calls.count, 0);
        ASSERT_EQ(dm.OpenFile(port, path.c_str()), 3u);
        EXPECT_EQ(calls.count, 1);
        EXPECT_EQ(calls.port, port);
        EXPECT_EQ(dm.GetSourceFileType(), 1u);
        EXPECT_EQ(dm.GetDataStart(), 300u);
        EXPECT_EQ(dm.GetFileTime(), 60u);
        EXPECT_EQ(dm.GetReadOffset(), 0); // kept as it was
        EXPECT_EQ(dm.CloseFile(), 1);
    }
    // An imported kind without a reader (here 99) still opens and keeps its index.
    {
        const Bytes odd = IndexBlock(kT0, Packed(2021, 3, 4, 10, 1, 0), 10, 300, 99, {Entry(300, 0, kT0)});
        CDataManager dm;
        ASSERT_EQ(dm.SetIndex(odd.data(), static_cast<uint32_t>(odd.size())), 1);
        ASSERT_EQ(dm.OpenFile(port, path.c_str()), 3u);
        EXPECT_EQ(calls.count, 2);
        EXPECT_EQ(dm.GetSourceFileType(), 99u);
        EXPECT_EQ(dm.GetFrameOffset(0), 0u); // no reader to walk frames with
        FramePosInfo p{};
        EXPECT_EQ(dm.GetKeyFramePos(5, 1, &p), 1);
        EXPECT_EQ(p.nFilePos, 300u);
    }
    ORVANE_SetFileRefCallBack(port, nullptr, nullptr);
}

// While a close, an import or an open rewrites the index on one thread, a frame seek on another
// finds no key frame (-1) instead of frame 0; a seek past the end never finds one at all.
TEST(SeekToFrame, FindsNoKeyFrameWhileTheIndexIsRewritten) {
    Opened o(ThreeKeys());
    std::vector<FrameIndexEntry> many;
    for (uint32_t i = 0; i < 20000; ++i)
        many.push_back(Entry(128 + i, i * 5, kT0));
    const Bytes big = IndexBlock(kT0, Packed(2021, 3, 4, 10, 0, 5), 100000, 128, 1, many);
    std::atomic<bool> done{false};
    std::atomic<long> zeros{0}, seeks{0};
    std::thread seeker([&] {
        while (!done.load()) {
            if (o.dm.SeekToFrame(0xFFFFFFF0u) == 0) zeros++;
            seeks++;
        }
    });
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(o.dm.CloseFile(), 1);
        ASSERT_EQ(o.dm.SetIndex(big.data(), static_cast<uint32_t>(big.size())), 1);
        ASSERT_EQ(o.dm.OpenFile(11, o.path.c_str()), 3u);
    }
    done = true;
    seeker.join();
    EXPECT_GT(seeks.load(), 0);
    EXPECT_EQ(zeros.load(), 0) << "a seek during a rewrite answered key frame 0";
}
