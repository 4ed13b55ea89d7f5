// Index build of start-code packet files.
#include "reader_test_util.h"

#include <algorithm>

#include "source/NewStreamFileOpr.h"

using namespace readers_test;
using orvfix::PackTime;
using orvfix::StartCodeWriter;

namespace {

// Writes start-code packets with StartCodeWriter, has NewStreamFileOpr index them and compares
// entries, totals and data end. A key frame's head takes 16 bytes and that of another frame or an
// audio packet 8, so 1000 payload bytes give a key frame entry a Length of 1016. The reader
// numbers frames by counting them as it walks, and it ends a successful index with a closing entry
// that holds the data end, the frame total and a computed end time. kT1 and kT2 are 2 seconds
// apart, the time 50 frames take at 25 per second.
const PackedDateTime kT1 = PackTime(2021, 3, 4, 5, 6, 7);
const PackedDateTime kT2 = PackTime(2021, 3, 4, 5, 6, 9);

// Goes through seconds since the epoch because a packed value does not carry: adding 1 to a time
// at second 59 would not move it to the next minute.
PackedDateTime Plus(PackedDateTime t, int seconds) {
    return PackLocalTime(Seconds(t) + seconds);
}

// A failure is reported at these lines and not at the caller's, so the text in what is needed to
// tell which entry was wrong.
void ExpectEntry(const FrameIndexEntry& e, uint32_t offset, uint32_t length, uint32_t frame, uint32_t rate,
                 PackedDateTime time, const char* what) {
    EXPECT_EQ(e.FileOffset, offset) << what;
    EXPECT_EQ(e.Length, length) << what;
    EXPECT_EQ(e.FrameNum, frame) << what;
    EXPECT_EQ(e.FrameRate, rate) << what;
    EXPECT_EQ(e.Time, time) << what;
}

// The value 5 cannot form the bytes 0, 0, 1, so a plain grid never looks like a start code, even
// to a walk that goes through it byte by byte.
Bytes Cells(size_t n) {
    return Filled(n, 0x05);
}

// Two key frames at 25 fps, 49 other frames between them and 50 after the second, with motion grids
// after the key frames and audio packets in between.
struct TwoGops {
    Bytes data;
    uint32_t key0 = 0, key1 = 0;
};
// Gives 1 + 49 + 1 + 50 = 101 frames, with key0 equal to head. Audio and motion packets lie
// between the frames to show that they do not disturb the count.
TwoGops MakeTwoGops(size_t head) {
    StartCodeWriter w(head);
    TwoGops g;
    g.key0 = static_cast<uint32_t>(w.Data().size());
    w.Key(Filled(1000, 0x11), 2, 25, 704, 576, kT1);
    w.Motion(36, 44, Cells(44 * 36));
    for (int i = 0; i < 49; ++i) {
        w.Pred(Filled(300 + i, 0x22));
        if (i % 2) w.Audio(Filled(160, 0x33), 7, 1);
    }
    g.key1 = static_cast<uint32_t>(w.Data().size());
    w.Key(Filled(1200, 0x11), 2, 25, 704, 576, kT2);
    w.Motion(36, 44, Cells(44 * 36));
    for (int i = 0; i < 50; ++i)
        w.Pred(Filled(200, 0x22));
    g.data = w.Data();
    return g;
}

TEST(StartCodeReader, TwoKeyFramesGiveTheirEntriesAndAClosingEntry) {
    for (size_t head : {size_t(0), size_t(128), size_t(1024)}) {
        SCOPED_TRACE(head);
        const TwoGops g = MakeTwoGops(head);
        // The build is told to start behind the file head; offsets in the index still count from
        // the start of the file.
        const Built b = Build<NewStreamFileOpr>(g.data, static_cast<uint32_t>(head));
        ASSERT_EQ(b.result, 0);
        ASSERT_EQ(b.entries.size(), 3u);
        // The length covers the 16 head bytes and the payload only. The motion grid that follows
        // is not part of it.
        ExpectEntry(b.entries[0], g.key0, 1016, 0, 25, kT1, "first key frame");
        ExpectEntry(b.entries[1], g.key1, 1216, 50, 25, kT2, "second key frame");
        // The end is the last key frame's time plus (101 - 50) / 25 = 2 seconds.
        ExpectEntry(b.entries[2], static_cast<uint32_t>(g.data.size()), 0, 101, 0, Plus(kT2, 2),
                    "closing entry");
        EXPECT_EQ(b.totalFrames, 101u);
        EXPECT_EQ(b.start, kT1);
        EXPECT_EQ(b.end, Plus(kT2, 2));
        EXPECT_EQ(b.dataEnd, static_cast<int64_t>(g.data.size()));
    }
}

// The limit of 1024000 applies to the whole packet, head included. A key frame beyond it gets no
// entry but still uses up a frame number, so the second key frame is number 1 in all three cases.
TEST(StartCodeReader, ImpossibleKeyFrameLengthsCostOneByteButCountTheFrame) {
    const struct {
        uint32_t lengthField;
        bool firstIndexed;
    } cases[] = {
        {1024000 - 16, true},  // the longest packet accepted
        {1024001 - 16, false}, // one byte too long
        {0xFFFFFFF0u, false},  // 16 + length wraps to 0 in 32 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lengthField);
        StartCodeWriter w;
        // The refused cases need only a short payload, since their length field is not followed.
        const size_t payload = c.firstIndexed ? c.lengthField : 100;
        w.KeyWithLength(Filled(payload, 0x44), c.lengthField, 2, 25, kT1);
        const uint32_t second = static_cast<uint32_t>(w.Data().size());
        w.Key(Filled(100, 0x44), 2, 25, 352, 288, kT2);
        w.Pred(Filled(1100, 0x22)); // resynchronising needs 1024 bytes after it
        const Built b = Build<NewStreamFileOpr>(w.Data());
        ASSERT_EQ(b.result, 0);
        ASSERT_EQ(b.entries.size(), c.firstIndexed ? 3u : 2u);
        // The closing entry is last, so the entry before it belongs to the last key frame, whether
        // or not the first one was indexed.
        const FrameIndexEntry& last = b.entries[b.entries.size() - 2];
        ExpectEntry(last, second, 116, 1, 25, kT2, "second key frame");
        EXPECT_EQ(b.totalFrames, 3u);
    }
}

TEST(StartCodeReader, OtherFramesCountOnlyAfterTheFirstKeyFrameAndAudioNever) {
    StartCodeWriter w(128);
    w.Pred(Filled(500, 0x22));
    w.Audio(Filled(320, 0x33), 7, 1);
    w.Pred(Filled(500, 0x22));
    w.TimeHead(25, kT1); // carries a time but is passed over
    const uint32_t key = static_cast<uint32_t>(w.Data().size());
    w.Key(Filled(800, 0x11), 2, 25, 352, 288, kT1);
    for (int i = 0; i < 7; ++i) {
        w.Audio(Filled(320, 0x33), 7, 1);
        w.Pred(Filled(500, 0x22));
    }
    const Built b = Build<NewStreamFileOpr>(w.Data(), 128);
    ASSERT_EQ(b.result, 0);
    ASSERT_EQ(b.entries.size(), 2u);
    ExpectEntry(b.entries[0], key, 816, 0, 25, kT1, "key frame");
    // The key frame and the 7 others behind it. The two frames before the key frame and all audio
    // packets add nothing.
    EXPECT_EQ(b.entries[1].FrameNum, 8u);
    EXPECT_EQ(b.totalFrames, 8u);
}

TEST(StartCodeReader, OtherFrameWithImpossibleLengthIsPassedByOneByte) {
    // With the 8 head bytes added, the first value wraps to 0 in 32 bits, the second is negative
    // when read as signed, and the third is one byte over the limit. A step of 0 would keep the
    // walk in place and a negative one would send it back.
    for (uint32_t lengthField : {0xFFFFFFF8u, 0x80000000u, uint32_t(1024001 - 8)}) {
        SCOPED_TRACE(lengthField);
        StartCodeWriter w;
        w.Key(Filled(100, 0x11), 2, 25, 352, 288, kT1);
        Bytes bad = {0, 0, 1, 0xFC};
        PutU32(bad, 4, lengthField);
        w.Raw(bad);
        w.Pred(Filled(1100, 0x22));
        const Built b = Build<NewStreamFileOpr>(w.Data());
        ASSERT_EQ(b.result, 0);
        // Unlike a key frame of impossible length, the refused other frame is not counted.
        EXPECT_EQ(b.totalFrames, 2u); // the key frame and the one good other frame
    }
}

TEST(StartCodeReader, KeyFrameCutOffByTheEndIsNotIndexedAndSetsTheDataEnd) {
    StartCodeWriter w;
    w.Key(Filled(400, 0x11), 2, 25, 352, 288, kT1);
    for (int i = 0; i < 3; ++i)
        w.Pred(Filled(100, 0x22));
    const uint32_t cut = static_cast<uint32_t>(w.Data().size());
    // The head announces 5000 payload bytes, but only 100 follow before the file ends.
    w.KeyWithLength(Filled(100, 0x11), 5000, 2, 25, kT2);
    const Built b = Build<NewStreamFileOpr>(w.Data());
    ASSERT_EQ(b.result, 0);
    ASSERT_EQ(b.entries.size(), 2u);
    EXPECT_EQ(b.entries[0].FrameNum, 0u);
    // The cut key frame was still counted, and the walk stopped where its packet would end.
    EXPECT_EQ(b.totalFrames, 5u);
    // 16 + 5000 bytes past the start of the cut packet, so the data end reported here lies beyond
    // the real file size.
    EXPECT_EQ(b.dataEnd, int64_t(cut) + 5016);
    // The time is reckoned from the indexed key frame: 5 / 25 gives 0 whole seconds after kT1. The
    // cut frame's kT2 plays no part.
    ExpectEntry(b.entries[1], cut + 5016, 0, 5, 0, kT1, "closing entry");
}

TEST(StartCodeReader, GarbageAtTheEndEndsTheDataWhereFewerThan1024BytesAreLeft) {
    for (size_t garbage :
         {size_t(0), size_t(10), size_t(500), size_t(1023), size_t(1024), size_t(1500), size_t(5000)}) {
        SCOPED_TRACE(garbage);
        StartCodeWriter w;
        w.Key(Filled(600, 0x11), 2, 25, 352, 288, kT1);
        w.Pred(Filled(100, 0x22));
        const int64_t g = static_cast<int64_t>(w.Data().size());
        w.Raw(Filled(garbage, 0xAA));
        const int64_t size = static_cast<int64_t>(w.Data().size());
        const Built b = Build<NewStreamFileOpr>(w.Data());
        ASSERT_EQ(b.result, 0);
        // With 1023 garbage bytes or fewer this is g, where the good packets end. With 1500 the
        // search stops at g + 477.
        const int64_t expected = std::max(g, size - 1023);
        EXPECT_EQ(b.dataEnd, expected);
        EXPECT_EQ(b.entries.back().FileOffset, static_cast<uint32_t>(expected));
        EXPECT_EQ(b.totalFrames, 2u);
    }
}

TEST(StartCodeReader, DamagedStretchBetweenPacketsIsResynchronised) {
    StartCodeWriter w;
    w.Key(Filled(600, 0x11), 2, 25, 352, 288, kT1);
    w.Raw(Filled(70000, 0xAA)); // longer than one read window
    // Together with the packet behind them these bytes read 0, 0, 1, 0 before the real 0, 0, 1,
    // 0xFC. Moving on by more than one byte at the false code could miss the real one.
    w.Raw({0, 0, 0, 0, 1});     // a start code without a known type
    w.Pred(Filled(100, 0x22));
    // Extra zeros run into the key frame's own 0, 0, 1, so the search must still find the code at
    // the end of a longer run of zeros.
    w.Raw({0x00, 0x00, 0x00});
    const uint32_t key = static_cast<uint32_t>(w.Data().size());
    w.Key(Filled(600, 0x11), 2, 25, 352, 288, kT2);
    w.Pred(Filled(1100, 0x22));
    const Built b = Build<NewStreamFileOpr>(w.Data());
    ASSERT_EQ(b.result, 0);
    ASSERT_EQ(b.entries.size(), 3u);
    // Frame 0 is the first key frame and frame 1 the other frame between the damaged stretches,
    // which gives this one number 2.
    ExpectEntry(b.entries[1], key, 616, 2, 25, kT2, "key frame after the damage");
    EXPECT_EQ(b.totalFrames, 4u);
}

// Mended: a motion grid after a key frame is skipped by its length. Walked byte by byte, its cells
// (motion levels 0..255) can read as packet heads: here a false other frame and a false key frame.
TEST(StartCodeReader, MotionGridIsSkippedWholeSoItsCellsMakeNoFrames) {
    Bytes cells = Cells(44 * 36);
    const Bytes falseOther = {0, 0, 1, 0xFC, 0, 0, 0, 0};
    std::copy(falseOther.begin(), falseOther.end(), cells.begin() + 100);
    // A complete 16-byte key frame head: rate 25 at byte 5, packed time at byte 8 and payload
    // length 0 at byte 12. Nothing in the head itself would give it away as false.
    Bytes falseKey = {0, 0, 1, 0xFD, 0, 25, 44, 36};
    PutU32(falseKey, 8, kT2);
    PutU32(falseKey, 12, 0);
    std::copy(falseKey.begin(), falseKey.end(), cells.begin() + 600);

    StartCodeWriter w;
    w.Key(Filled(900, 0x11), 2, 25, 704, 576, kT1);
    w.Motion(36, 44, cells);
    for (int i = 0; i < 10; ++i)
        w.Pred(Filled(100, 0x22));
    const uint32_t key = static_cast<uint32_t>(w.Data().size());
    w.Key(Filled(900, 0x11), 2, 25, 704, 576, kT2);
    w.Motion(36, 44, cells);
    for (int i = 0; i < 5; ++i)
        w.Pred(Filled(100, 0x22));

    const Built b = Build<NewStreamFileOpr>(w.Data());
    ASSERT_EQ(b.result, 0);
    ASSERT_EQ(b.entries.size(), 3u);
    // Number 11 is the first key frame plus 10 others. Counting the two false heads in the first
    // grid would make it 13.
    ExpectEntry(b.entries[1], key, 916, 11, 25, kT2, "second key frame");
    EXPECT_EQ(b.totalFrames, 17u);
}

TEST(StartCodeReader, MotionGridOfA1080pPictureIsSkippedWhole) {
    // 1920 / 16 is 120 columns and 1080 / 16 is 67 whole rows, 8040 cells in all. Filled with
    // empty 8-byte other frames, they would add 1005 frames if walked.
    Bytes cells(120 * 67);
    for (size_t i = 0; i + 8 <= cells.size(); i += 8) {
        const uint8_t pattern[8] = {0, 0, 1, 0xFC, 0, 0, 0, 0};
        std::copy(pattern, pattern + 8, cells.begin() + i);
    }
    StartCodeWriter w;
    w.Key(Filled(900, 0x11), 2, 25, 1920, 1080, kT1);
    // The skip must use the length stored in the block. With the rows rounded up to 68 it would be
    // 120 bytes longer and pass over the 108-byte frame behind the grid.
    w.Motion(67, 120, cells);
    w.Pred(Filled(100, 0x22));
    const Built b = Build<NewStreamFileOpr>(w.Data());
    ASSERT_EQ(b.result, 0);
    EXPECT_EQ(b.totalFrames, 2u);
}

TEST(StartCodeReader, MotionBlockWithImpossibleLengthIsPassedByOneByte) {
    StartCodeWriter w;
    w.Key(Filled(900, 0x11), 2, 25, 704, 576, kT1);
    Bytes block = {0, 0, 1, 0xF1, 0, 0, 0, 0, 0, 0, 0, 0};
    // The cell count stands at byte 12 and completes a 16-byte head. Following it would carry the
    // walk far past the end of this small file.
    PutU32(block, 12, 2000000); // more cells than any packet may hold
    w.Raw(block);
    for (int i = 0; i < 3; ++i)
        w.Pred(Filled(100, 0x22));
    // Also leaves enough data for the search: 3 * 108 + 916 = 1240 bytes follow the bad block,
    // more than the 1024 it needs.
    w.Key(Filled(900, 0x11), 2, 25, 704, 576, kT2);
    const Built b = Build<NewStreamFileOpr>(w.Data());
    ASSERT_EQ(b.result, 0);
    ASSERT_EQ(b.entries.size(), 3u);
    EXPECT_EQ(b.entries[1].FrameNum, 4u);
}

TEST(StartCodeReader, FailsWithoutKeyFrameOrWithLastRateZero) {
    StartCodeWriter none;
    for (int i = 0; i < 20; ++i)
        none.Pred(Filled(100, 0x22));
    none.Raw(Filled(100, 0xAA));
    const Built b0 = Build<NewStreamFileOpr>(none.Data());
    EXPECT_EQ(b0.result, 1);
    EXPECT_TRUE(b0.entries.empty());
    EXPECT_EQ(b0.dataEnd, static_cast<int64_t>(none.Data().size()) - 100); // still where the walk stopped

    StartCodeWriter rate0;
    rate0.Key(Filled(100, 0x11), 2, 25, 352, 288, kT1);
    // The end time divides by the last key frame's rate, so a rate of 0 there makes the build
    // fail, and the caller gets no entries although both key frames were whole.
    rate0.Key(Filled(100, 0x11), 2, 0, 352, 288, kT2);
    const Built b1 = Build<NewStreamFileOpr>(rate0.Data());
    EXPECT_EQ(b1.result, 1);
    EXPECT_TRUE(b1.entries.empty());

    StartCodeWriter firstRate0; // only the last key frame's rate matters
    firstRate0.Key(Filled(100, 0x11), 2, 0, 352, 288, kT1);
    firstRate0.Key(Filled(100, 0x11), 2, 25, 352, 288, kT2);
    EXPECT_EQ(Build<NewStreamFileOpr>(firstRate0.Data()).result, 0);
}

TEST(StartCodeReader, FailsCleanlyOnMissingFileAndAfterStop) {
    NewStreamFileOpr reader;
    // One reader goes through all the steps, because Stop is lasting state of the object and not
    // of a single build.
    ExpectFailsOnMissingFileAndAfterStop(reader, MakeTwoGops(0).data);
}

TEST(StartCodeReader, TruncatedFilesGiveAConsistentIndexOrFail) {
    const TwoGops g = MakeTwoGops(128);
    for (size_t cut = 0; cut <= g.data.size(); cut += 997) {
        SCOPED_TRACE(cut);
        const Bytes part(g.data.begin(), g.data.begin() + cut);
        const Built b = Build<NewStreamFileOpr>(part, 128);
        // The first key frame must be there whole, 128 + 1016 = 1144 bytes, before a build can
        // succeed. Cuts at 0 and 997 therefore fail and 1994 is the first to pass.
        if (cut < g.key0 + 1016) {
            EXPECT_EQ(b.result, 1);
            continue;
        }
        ASSERT_EQ(b.result, 0);
        EXPECT_EQ(b.entries.back().FrameNum, b.totalFrames);
        EXPECT_EQ(b.entries.back().FileOffset, static_cast<uint32_t>(b.dataEnd));
        // The closing entry is left out: its offset is the data end, which may lie past the cut
        // when a packet was cut off.
        for (size_t i = 0; i + 1 < b.entries.size(); ++i)
            EXPECT_LE(b.entries[i].FileOffset + b.entries[i].Length, cut);
    }
}

// Mended: positions and the data end are 64-bit, so a file past 4 GiB is walked to its end. The
// index keeps the low 32 bits of an offset, as its format stores them. The file is sparse.
TEST(StartCodeReader, WalksPast4GiB) {
    TempFile file;
    StartCodeWriter first;
    first.Key(Filled(1000, 0x11), 2, 25, 352, 288, kT1);
    StartCodeWriter last;
    last.Key(Filled(100, 0x11), 2, 25, 352, 288, kT2);
    uint64_t pos = first.Data().size();
    // The largest packet accepted, so that few heads are needed to pass 4 GiB. From 1016 it takes
    // 4200 of them, which puts the last key frame at 4300801016.
    constexpr uint32_t kPacket = 1024000;
    int others = 0;
    {
        // The enclosing block closes the stream, so that everything is written out before the size
        // is checked and the reader opens the file.
        std::ofstream out(file.Path(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(first.Data().data()), std::streamsize(first.Data().size()));
        while (pos < (uint64_t(1) << 32) + 5000000) {
            Bytes head = {0, 0, 1, 0xFC};
            // Only the 8 head bytes are written; the payload stays a hole, which the reader steps
            // over by its length.
            PutU32(head, 4, kPacket - 8);
            out.seekp(std::streamoff(pos));
            out.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
            pos += kPacket;
            ++others;
        }
        out.seekp(std::streamoff(pos));
        out.write(reinterpret_cast<const char*>(last.Data().data()), std::streamsize(last.Data().size()));
    }
    const uint64_t size = pos + last.Data().size();
    ASSERT_EQ(file.Size(), size);

    const Built b = Build<NewStreamFileOpr>(file);
    ASSERT_EQ(b.result, 0);
    ASSERT_EQ(b.entries.size(), 3u);
    // The offset is cut to its low 32 bits: 4300801016 - 4294967296 = 5833720. The frame number is
    // 4201, the first key frame and 4200 others.
    ExpectEntry(b.entries[1], static_cast<uint32_t>(pos), 116, uint32_t(others + 1), 25, kT2,
                "key frame past 4 GiB");
    // Unlike the offsets in the entries, the data end keeps its full 64-bit value.
    EXPECT_EQ(b.dataEnd, static_cast<int64_t>(size));
    EXPECT_EQ(b.entries[2].FileOffset, static_cast<uint32_t>(size));
    EXPECT_EQ(b.totalFrames, uint32_t(others + 2));
}

TEST(StartCodeReader, FrameOffsetAndTimeRange) {
    StartCodeWriter w;
    w.Key(Filled(100, 0x11), 2, 25, 704, 576, kT1);
    w.Motion(36, 44, Cells(44 * 36));
    w.Pred(Filled(50, 0x22));
    w.Audio(Filled(40, 0x33), 7, 1);
    const uint64_t afterSecond = w.Data().size() - 48; // the audio packet is 48 bytes
    w.Pred(Filled(60, 0x22));
    const uint64_t afterThird = w.Data().size();
    w.Key(Filled(100, 0x11), 2, 25, 704, 576, kT2);
    TempFile file(w.Data());
    HANDLE h = CreateFileA(file.Path(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    NewStreamFileOpr reader;
    // Just behind the first key frame's packet, 16 + 100 bytes, and before its motion grid.
    EXPECT_EQ(reader.FrameOffset(h, 0, 0, 0), 116u);
    // 116 bytes of key frame, 16 + 1584 of motion grid and 58 of other frame make 1774. The grid
    // is passed over but does not count as a frame.
    EXPECT_EQ(reader.FrameOffset(h, 0, 0, 1), afterSecond);
    EXPECT_EQ(reader.FrameOffset(h, 0, 0, 2), afterThird);
    // The file holds four frames, so there is no frame 9. This reader answers with UINT64_MAX,
    // while the QMAV reader answers 0.
    EXPECT_EQ(reader.FrameOffset(h, 0, 0, 9), UINT64_MAX);

    uint32_t frames = 0;
    PackedDateTime start = 0, end = 0;
    reader.GetTimeRange(h, &frames, &start, &end, 0);
    EXPECT_EQ(start, kT1);
    // Adding to the packed value works here only because second 9 becomes 10 without a carry.
    EXPECT_EQ(end, kT2 + 1); // the second field one higher
    // From second 7 to second 10 is 3 seconds at 25 frames each. The result is worked out from the
    // time span and is not the 4 frames in the file.
    EXPECT_EQ(frames, 3u * 25u);
    CloseHandle(h);
}

} // namespace
