// Index build of QMAV framed files.
#include "reader_test_util.h"

#include "source/StdStreamFileOpr.h"

using namespace readers_test;
using orvfix::PackTime;
using orvfix::QmavOptions;
using orvfix::QmavWriter;

namespace {

// Lays out QMAV records in memory with QmavWriter, lets StdStreamFileOpr index them from a
// temporary file and compares entries, totals, time span and data end, which Build hands back as a
// Built copy. Frame numbers and totals follow from the sequence numbers stored in the records, so
// the tests choose those numbers with care. Times are counted from kBase, and its conversion
// relies on g_pinUtc from the included header having set the zone to UTC first.
const time_t kBase = PackedToTime(PackTime(2022, 1, 2, 3, 4, 5));

// The time of a record at 25 frames per second from the first frame.
PackedDateTime TimeOf(uint32_t frame) {
    // Integer division gives 25 frames the same second: frames 0 to 24 fall on kBase, frame 110 on
    // kBase plus 4 seconds. The sum is made before packing so that seconds carry into minutes.
    return PackLocalTime(kBase + frame / 25);
}

// Called just before a record is written, this is the offset at which that record will start, and
// so the FileOffset its entry must have.
uint32_t At(const QmavWriter& w) {
    return static_cast<uint32_t>(w.Data().size());
}

// Key frames every 50 frames from firstSequence, video only, and `tail` other frames after the last.
struct Gops {
    Bytes data;
    std::vector<uint32_t> keyOffsets;
    uint32_t lastSequence = 0;
};
// Sequence numbers run without a gap through key frames and other frames. MakeGops(100, 3, 10)
// puts key frames at 100, 150 and 200 and ends at 210, which is 1 + 49 + 1 + 49 + 1 + 10 = 111
// frames.
Gops MakeGops(uint32_t firstSequence, int keys, int tail) {
    QmavWriter w;
    Gops g;
    uint32_t seq = firstSequence;
    for (int k = 0; k < keys; ++k) {
        g.keyOffsets.push_back(At(w));
        w.Key(Filled(700, 0x11), 2, 25, 704, 576, TimeOf(seq - firstSequence), seq);
        ++seq;
        const int others = k + 1 < keys ? 49 : tail;
        for (int i = 0; i < others; ++i, ++seq)
            w.Pred(Filled(150, 0x22), 2, TimeOf(seq - firstSequence), seq);
    }
    g.lastSequence = seq - 1;
    g.data = w.Data();
    return g;
}

TEST(QmavReader, KeyFramesAreNumberedFromTheFirstKeyFramesSequence) {
    // A first sequence of 0 must work like any other and must not be mistaken for having no key
    // frame yet.
    for (uint32_t first : {100u, 0u}) {
        SCOPED_TRACE(first);
        const Gops g = MakeGops(first, 3, 10);
        const Built b = Build<StdStreamFileOpr>(g.data);
        ASSERT_EQ(b.result, 0);
        ASSERT_EQ(b.entries.size(), 3u);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(b.entries[k].FileOffset, g.keyOffsets[k]);
            EXPECT_EQ(b.entries[k].FrameNum, uint32_t(50 * k));
            // This reader leaves length and rate at 0 in its entries, so a user of the index
            // cannot take them from there.
            EXPECT_EQ(b.entries[k].Length, 0u);
            EXPECT_EQ(b.entries[k].FrameRate, 0u);
            EXPECT_EQ(b.entries[k].Time, TimeOf(50 * k));
        }
        EXPECT_EQ(b.dataEnd, static_cast<int64_t>(g.data.size()));
        // Totals: from the first key frame to the last frame record, so the file has a duration.
        EXPECT_EQ(b.totalFrames, 111u);
        EXPECT_EQ(b.start, TimeOf(0));
        EXPECT_EQ(b.end, TimeOf(110));
        // Frame 110 lies 110 / 25 = 4 whole seconds after frame 0.
        EXPECT_EQ(PackedSecondsBetween(b.end, b.start), 4u);
    }
}

TEST(QmavReader, TotalsRunFromTheFirstKeyFrameToTheLastFrameRecord) {
    QmavWriter w;
    w.Pred(Filled(100, 0x22), 2, TimeOf(0), 8); // before the first key frame: not part of the file's span
    w.Audio(Filled(64, 0x33), 7, 1, 1, TimeOf(0), 9);
    w.Key(Filled(500, 0x11), 2, 25, 352, 288, TimeOf(25), 10);
    w.Pred(Filled(100, 0x22), 2, TimeOf(50), 11);
    // Audio counts as a frame record: its time ends the span and its sequence closes the total, 12
    // - 10 + 1 = 3.
    w.Audio(Filled(64, 0x33), 7, 1, 1, TimeOf(75), 12);
    w.UserData(Filled(20, 0x44), 13); // carries no time: does not end the span
    w.AnalysisText("ivalert", 14);
    const Built b = Build<StdStreamFileOpr>(w.Data());
    ASSERT_EQ(b.result, 0);
    ASSERT_EQ(b.entries.size(), 1u);
    EXPECT_EQ(b.entries[0].FrameNum, 0u);
    EXPECT_EQ(b.start, TimeOf(25));
    EXPECT_EQ(b.end, TimeOf(75));
    EXPECT_EQ(b.totalFrames, 3u);

    // A last record numbered below the first key frame leaves the span of the key frames.
    QmavWriter wrapped;
    wrapped.Key(Filled(500, 0x11), 2, 25, 352, 288, TimeOf(0), 1000);
    wrapped.Key(Filled(500, 0x11), 2, 25, 352, 288, TimeOf(50), 1050);
    // 5 - 1000 + 1 would be negative, so the total is taken up to the last key frame instead: 1050
    // - 1000 + 1 = 51.
    wrapped.Pred(Filled(100, 0x22), 2, TimeOf(51), 5);
    const Built bw = Build<StdStreamFileOpr>(wrapped.Data());
    ASSERT_EQ(bw.result, 0);
    EXPECT_EQ(bw.totalFrames, 51u);
}

// Only the first key frame's header is altered. If it is refused, the frame numbered 101 also
// falls before the first key frame found, and numbering starts from 150 instead of 100.
TEST(QmavReader, InvalidHeadersArePassedByOneByte) {
    const struct {
        const char* what;
        QmavOptions bad;
        bool indexed;
    } cases[] = {
        {"checksum off by one",
         [] {
             QmavOptions o;
             o.badChecksum = true;
             return o;
         }(),
         false},
        {"length 4",
         [] {
             QmavOptions o;
             o.lengthOverride = 4;
             return o;
         }(),
         false},
        {"length 512001",
         [] {
             QmavOptions o;
             o.lengthOverride = 512001;
             return o;
         }(),
         false},
        {"length 5",
         [] {
             // The smallest length accepted, as 4 is refused. The key frame is indexed, but its
             // length no longer covers the 300 payload bytes, so the walk has to find the next
             // record from inside them.
             QmavOptions o;
             o.lengthOverride = 5;
             return o;
         }(),
         true},
        {"bad payload CRC (not this reader's concern)",
         [] {
             QmavOptions o;
             o.badCrc = true;
             return o;
         }(),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QmavWriter w;
        const uint32_t first = At(w);
        w.Key(Filled(300, 0x11), 2, 25, 352, 288, TimeOf(0), 100, c.bad);
        w.Pred(Filled(100, 0x22), 2, TimeOf(1), 101);
        const uint32_t second = At(w);
        w.Key(Filled(300, 0x11), 2, 25, 352, 288, TimeOf(50), 150);
        w.Pred(Filled(100, 0x22), 2, TimeOf(51), 151);
        w.Pred(Filled(1100, 0x22), 2, TimeOf(52), 152); // resynchronising needs 1024 bytes after it
        const Built b = Build<StdStreamFileOpr>(w.Data());
        ASSERT_EQ(b.result, 0);
        if (c.indexed) {
            ASSERT_EQ(b.entries.size(), 2u);
            EXPECT_EQ(b.entries[0].FileOffset, first);
            EXPECT_EQ(b.entries[1].FrameNum, 50u);
            // 152 - 100 + 1 here, against 152 - 150 + 1 = 3 when the first key frame is lost.
            EXPECT_EQ(b.totalFrames, 53u);
        } else {
            // The next valid header found is used: the second key frame is the first of the index.
            ASSERT_EQ(b.entries.size(), 1u);
            EXPECT_EQ(b.entries[0].FileOffset, second);
            EXPECT_EQ(b.entries[0].FrameNum, 0u);
            EXPECT_EQ(b.totalFrames, 3u);
            EXPECT_EQ(b.start, TimeOf(50));
        }
    }
}

TEST(QmavReader, GarbageAtTheEndEndsTheDataWhereFewerThan1024BytesAreLeft) {
    for (size_t garbage : {size_t(10), size_t(1023), size_t(1024), size_t(3000)}) {
        SCOPED_TRACE(garbage);
        Gops g = MakeGops(7, 1, 3);
        const int64_t begin = static_cast<int64_t>(g.data.size());
        g.data.resize(g.data.size() + garbage, 0xAA);
        const int64_t size = static_cast<int64_t>(g.data.size());
        const Built b = Build<StdStreamFileOpr>(g.data);
        ASSERT_EQ(b.result, 0);
        // The search moves on while at least 1024 bytes are left and so stops with 1023. After 10
        // garbage bytes the end stays at begin; after 3000 it is begin + 1977.
        EXPECT_EQ(b.dataEnd, std::max(begin, size - 1023));
        EXPECT_EQ(b.totalFrames, 4u);
    }
}

TEST(QmavReader, DamagedStretchIsResynchronised) {
    QmavWriter w;
    w.Key(Filled(300, 0x11), 2, 25, 352, 288, TimeOf(0), 1);
    w.Raw(Filled(40000, 'Q')); // the magic's first byte over and over
    // A complete magic directly followed by a real record. The reader must pass this false head by
    // one byte, because skipping a whole header's length would jump over the start of the second
    // key frame.
    w.Raw({'Q', 'M', 'A', 'V', 0xFD});
    const uint32_t second = At(w);
    w.Key(Filled(300, 0x11), 2, 25, 352, 288, TimeOf(2), 51);
    w.Pred(Filled(1100, 0x22), 2, TimeOf(2), 52);
    const Built b = Build<StdStreamFileOpr>(w.Data());
    ASSERT_EQ(b.result, 0);
    ASSERT_EQ(b.entries.size(), 2u);
    EXPECT_EQ(b.entries[1].FileOffset, second);
    EXPECT_EQ(b.entries[1].FrameNum, 50u);
}

TEST(QmavReader, FailsWithoutKeyFrameOnMissingFileAndAfterStop) {
    QmavWriter w;
    for (uint32_t s = 0; s < 10; ++s)
        w.Pred(Filled(100, 0x22), 2, TimeOf(s), s);
    // Well-formed frames alone are not enough: without a key frame there is nothing to number
    // from, and the build fails.
    EXPECT_EQ(Build<StdStreamFileOpr>(w.Data()).result, 1);

    StdStreamFileOpr reader;
    ExpectFailsOnMissingFileAndAfterStop(reader, MakeGops(0, 2, 5).data);
}

TEST(QmavReader, TruncatedFilesGiveAConsistentIndexOrFail) {
    const Gops g = MakeGops(40, 3, 10);
    int indexed = 0;
    for (size_t cut = 0; cut <= g.data.size(); cut += 631) {
        SCOPED_TRACE(cut);
        const Built b = Build<StdStreamFileOpr>(Bytes(g.data.begin(), g.data.begin() + cut));
        // Short of 1024 bytes the file head itself ends the walk; a header must be whole to count.
        if (cut < 1024 || cut < g.keyOffsets[0] + 24) {
            EXPECT_EQ(b.result, 1);
            continue;
        }
        ASSERT_EQ(b.result, 0);
        ++indexed;
        // The last key frame counts itself, hence the + 1. The two are equal when no later frame
        // record survived the cut.
        EXPECT_GE(b.totalFrames, b.entries.back().FrameNum + 1);
        for (const FrameIndexEntry& e : b.entries)
            EXPECT_LT(e.FileOffset, cut);
    }
    // Makes sure the loop got past the short cuts and really checked a number of indexes.
    EXPECT_GT(indexed, 10);
}

TEST(QmavReader, FrameOffsetAndTimeRange) {
    QmavWriter w;
    w.Key(Filled(300, 0x11), 2, 25, 352, 288, TimeOf(0), 100);
    const uint64_t afterKey = w.Data().size();
    w.Audio(Filled(64, 0x33), 7, 1, 1, TimeOf(0), 101);
    w.Pred(Filled(100, 0x22), 2, TimeOf(1), 102);
    const uint64_t afterPred = w.Data().size();
    w.Pred(Filled(100, 0x22), 2, TimeOf(80), 180);
    // Must outlive the handle and the calls below, since its destructor removes the file.
    TempFile file(w.Data());
    HANDLE h = CreateFileA(file.Path(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    StdStreamFileOpr reader;
    // The last argument counts video frames from 0, and the result is the offset just behind that
    // frame. For 1 the audio record in between is stepped over without being counted.
    EXPECT_EQ(reader.FrameOffset(h, 0, 0, 0), afterKey);
    EXPECT_EQ(reader.FrameOffset(h, 0, 0, 1), afterPred);
    EXPECT_EQ(reader.FrameOffset(h, 0, 0, 7), 0u); // reached the end of the file

    uint32_t frames = 0;
    PackedDateTime start = 0, end = 0;
    reader.GetTimeRange(h, &frames, &start, &end, 0);
    EXPECT_EQ(start, TimeOf(0));
    EXPECT_EQ(end, TimeOf(80));
    // The distance between the sequences, 180 - 100. BuildIndex counts both ends and would give
    // 81.
    EXPECT_EQ(frames, 80u);
    CloseHandle(h);
}

} // namespace
