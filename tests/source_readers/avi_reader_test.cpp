// Index build of AVI files.
#include "reader_test_util.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <new>

#include "source/AviStreamOperation.h"

using namespace readers_test;
using orvfix::AviWriter;

// Largest single allocation while a build runs: shows that an 'idx1' size the file cannot hold is
// refused before a buffer is made for it.
namespace {
std::atomic<bool> g_trackAllocations{false};
std::atomic<size_t> g_largestAllocation{0};
} // namespace

void* operator new(size_t n) {
    if (g_trackAllocations.load(std::memory_order_relaxed)) {
        size_t seen = g_largestAllocation.load(std::memory_order_relaxed);
        while (n > seen && !g_largestAllocation.compare_exchange_weak(seen, n)) {
        }
    }
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete" // the replaced operator new takes from malloc
#endif
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

const time_t kNow = 1700000000; // 2023-11-14 22:13:20 UTC

class AviReader : public ::testing::Test {
protected:
    void SetUp() override {
        AviStreamOperation::SetNowSource([] { return kNow; });
    }
    void TearDown() override { AviStreamOperation::SetNowSource({}); }
};

// A small AVI in the reader's layout, written by hand so single fields can sit anywhere:
// 'vids' (type field) at vidsAt, the 'movi' tag at moviAt with the list size before it.
struct HandAvi {
    Bytes data;
    HandAvi(size_t size, size_t vidsAt, uint32_t rate, uint32_t scale) : data(size, 0) {
        PutTag(data, 0, "RIFF");
        PutU32(data, 4, static_cast<uint32_t>(size - 8));
        PutTag(data, 8, "AVI ");
        if (vidsAt) {
            PutTag(data, vidsAt - 8, "strh");
            PutU32(data, vidsAt - 4, 56);
            PutTag(data, vidsAt, "vids");
            PutU32(data, vidsAt + 20, scale);
            PutU32(data, vidsAt + 24, rate);
        }
    }
    void Movi(size_t at, uint32_t listSize) {
        PutTag(data, at - 8, "LIST");
        PutU32(data, at - 4, listSize);
        PutTag(data, at, "movi");
    }
    // 'idx1' whose size field lies at sizeAt.
    void Index(size_t sizeAt, const std::vector<std::array<uint32_t, 3>>& entries, const char* id = "00dc") {
        PutTag(data, sizeAt - 4, "idx1");
        PutU32(data, sizeAt, static_cast<uint32_t>(entries.size() * 16));
        size_t at = sizeAt + 4;
        for (const auto& e : entries) {
            PutTag(data, at, id);
            PutU32(data, at + 4, e[0]);  // flags
            PutU32(data, at + 8, e[1]);  // offset
            PutU32(data, at + 12, e[2]); // size
            at += 16;
        }
    }
};

HandAvi ClassicAvi(uint32_t rate, uint32_t scale, const std::vector<std::array<uint32_t, 3>>& entries) {
    HandAvi a(2048 + 400, 200, rate, scale);
    a.Movi(2044, 4 + 300);
    a.Index(2352, entries); // the 'idx1' tag at 2044 + 304, its size after it
    return a;
}

TEST_F(AviReader, IndexesFlaggedVideoEntriesWithBuildTimes) {
    AviWriter w("H264", 352, 288, 25000, 1000);
    w.SetAudio({});
    for (int i = 0; i < 30; ++i) {
        w.Video(Filled(400 + i, 0x11), i % 25 == 0);
        w.Audio(Filled(320, 0x33));
    }
    const Bytes file = w.Finish();
    const Built b = Build<AviStreamOperation>(file);
    ASSERT_EQ(b.result, 0);
    ASSERT_EQ(b.entries.size(), 2u);
    EXPECT_EQ(b.totalFrames, 30u);
    const uint32_t frames[2] = {0, 25};
    for (int k = 0; k < 2; ++k) {
        const FrameIndexEntry& e = b.entries[k];
        EXPECT_EQ(e.FrameNum, frames[k]);
        EXPECT_EQ(e.Length, 400u + frames[k]);
        EXPECT_EQ(e.FrameRate, 0u);
        EXPECT_EQ(e.Time, PackLocalTime(kNow + k)); // frame 25 at 25 fps is one second on
        ASSERT_LE(e.FileOffset + 8, file.size());
        EXPECT_EQ(std::memcmp(&file[e.FileOffset], "00dc", 4), 0);
        EXPECT_EQ(GetU32(file, e.FileOffset + 4), e.Length);
    }
    EXPECT_EQ(b.entries[0].FileOffset, 2048u); // the first chunk: 'idx1' offset 4
    EXPECT_EQ(b.start, PackLocalTime(kNow));
    EXPECT_EQ(b.end, PackLocalTime(kNow + 1));
    // The data ends at the 'idx1' size field.
    ASSERT_GE(b.dataEnd, 4);
    EXPECT_EQ(std::memcmp(&file[b.dataEnd - 4], "idx1", 4), 0);
}

TEST_F(AviReader, EveryVideoEntryCountsButOnlyFlaggedOnesAreIndexed) {
    HandAvi a(2048 + 400, 200, 25, 1);
    a.Movi(2044, 304);
    PutTag(a.data, 2348, "idx1");
    PutU32(a.data, 2352, 64);
    const struct {
        const char* id;
        uint32_t flags;
    } entries[] = {{"00dc", 0x10}, {"01wb", 0x10}, {"00dc", 0}, {"00db", 0x10}};
    for (int i = 0; i < 4; ++i) {
        PutTag(a.data, 2356 + 16 * i, entries[i].id);
        PutU32(a.data, 2360 + 16 * i, entries[i].flags);
        PutU32(a.data, 2364 + 16 * i, 4 + 100 * i);
        PutU32(a.data, 2368 + 16 * i, 90);
    }
    const Built b = Build<AviStreamOperation>(a.data);
    ASSERT_EQ(b.result, 0);
    ASSERT_EQ(b.entries.size(), 2u);
    EXPECT_EQ(b.entries[0].FrameNum, 0u);
    EXPECT_EQ(b.entries[0].FileOffset, 2048u);
    EXPECT_EQ(b.entries[1].FrameNum, 2u);
    EXPECT_EQ(b.entries[1].FileOffset, 2044u + 304u);
    EXPECT_EQ(b.totalFrames, 3u);
    EXPECT_EQ(b.dataEnd, 2352);
}

TEST_F(AviReader, FrameRateIsRateOverScaleAndPacesTheTimes) {
    const struct {
        uint32_t rate, scale, fps;
    } cases[] = {{25000, 1000, 25}, {30000, 1001, 29}, {25, 1, 25}, {10, 3, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        std::vector<std::array<uint32_t, 3>> all;
        for (uint32_t i = 0; i < 2 * c.fps + 1; ++i)
            all.push_back({0x10, 4, 10});
        HandAvi a(2352 + 4 + 16 * all.size(), 200, c.rate, c.scale);
        a.Movi(2044, 4 + 300);
        a.Index(2352, all);
        const Built b = Build<AviStreamOperation>(a.data);
        ASSERT_EQ(b.result, 0);
        ASSERT_EQ(b.entries.size(), all.size());
        // Frames 0 .. fps-1 carry the same second, frame fps the next one.
        EXPECT_EQ(b.entries[c.fps - 1].Time, PackLocalTime(kNow));
        EXPECT_EQ(b.entries[c.fps].Time, PackLocalTime(kNow + 1));
        EXPECT_EQ(b.entries[2 * c.fps].Time, PackLocalTime(kNow + 2));
    }
}

TEST_F(AviReader, MovieListBeyondTheHeaderAreaPutsTheIndexAt2048) {
    HandAvi a(4096, 100, 25, 1);
    a.Movi(3000, 500);
    PutU32(a.data, 2048, 32);
    PutTag(a.data, 2052, "00dc");
    PutU32(a.data, 2056, 0x10);
    PutU32(a.data, 2060, 960);
    PutU32(a.data, 2064, 77);
    const Built b = Build<AviStreamOperation>(a.data);
    ASSERT_EQ(b.result, 0);
    EXPECT_EQ(b.dataEnd, 2048);
    ASSERT_EQ(b.entries.size(), 1u);
    EXPECT_EQ(b.entries[0].FileOffset, 960u + 2044u);
    EXPECT_EQ(b.entries[0].Length, 77u);
}

// Mended: a zero frame rate, which every index time divides by, fails the build before any division;
// a negative one (times running backwards) fails the same way.
TEST_F(AviReader, ZeroOrNegativeFrameRateFails) {
    const struct { uint32_t rate, scale; } cases[] = {{0, 1},           {1, 2},           {999, 1000},
                                                      {25, 0},          {0xFFFFFFE7u, 1}, {25, 0xFFFFFFFFu},
                                                      {0x80000000u, 1}, {0xFFFFFFFFu, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        const Built b = Build<AviStreamOperation>(ClassicAvi(c.rate, c.scale, {{0x10, 4, 10}}).data);
        EXPECT_EQ(b.result, 1);
        EXPECT_TRUE(b.entries.empty());
    }
    HandAvi noVids(2048 + 400, 0, 0, 0);
    noVids.Movi(2044, 304);
    noVids.Index(2352, {{0x10, 4, 10}});
    EXPECT_EQ(Build<AviStreamOperation>(noVids.data).result, 1);
}

// Mended: a 'vids' tag whose scale and rate would lie past the bytes read fails the build instead of
// reading past the header buffer.
TEST_F(AviReader, StreamHeaderCutOffByTheHeaderAreaFails) {
    for (size_t vidsAt : {size_t(2048 - 28 + 1), size_t(2040), size_t(2044)}) {
        SCOPED_TRACE(vidsAt);
        HandAvi a(2048 + 400, 0, 0, 0);
        PutTag(a.data, vidsAt, "vids");
        for (size_t i = vidsAt + 4; i < a.data.size(); ++i)
            a.data[i] = 0x19; // a plausible rate and scale just past the area
        EXPECT_EQ(Build<AviStreamOperation>(a.data).result, 1);
    }
    // Scale and rate exactly at the end of the area are still read.
    HandAvi edge(2048 + 400, 2048 - 28, 25, 1);
    edge.Movi(200, 2148);
    edge.Index(2352, {{0x10, 4, 10}});
    EXPECT_EQ(Build<AviStreamOperation>(edge.data).result, 0);

    // A file shorter than the area: the fields must lie inside what the file holds.
    HandAvi shortFile(1100, 0, 0, 0);
    PutTag(shortFile.data, 1090, "vids");
    EXPECT_EQ(Build<AviStreamOperation>(shortFile.data).result, 1);
}

// Mended: a 'movi' tag in the first four bytes has no list size before it.
TEST_F(AviReader, MovieTagAtTheVeryStartFails) {
    for (size_t at : {size_t(0), size_t(1), size_t(3)}) {
        SCOPED_TRACE(at);
        HandAvi a(2048 + 400, 200, 25, 1);
        std::fill(a.data.begin(), a.data.begin() + 12, 0);
        PutTag(a.data, at, "movi");
        a.Index(2352, {{0x10, 4, 10}});
        EXPECT_EQ(Build<AviStreamOperation>(a.data).result, 1);
    }
}

// Mended: an 'idx1' size larger than the file fails before a buffer is made or a byte of it read.
TEST_F(AviReader, IndexLargerThanTheFileFails) {
    for (uint32_t size : {0xFFFFFFF0u, 0x40000000u, 65u}) {
        SCOPED_TRACE(size);
        HandAvi a = ClassicAvi(25, 1, {{0x10, 4, 10}, {0x10, 24, 10}, {0x10, 44, 10}, {0x10, 64, 10}});
        PutU32(a.data, 2352, size); // 65 bytes: one more than the file holds after the field
        a.data.resize(2352 + 4 + 64);
        TempFile file(a.data);
        AviStreamOperation reader;
        g_largestAllocation = 0;
        g_trackAllocations = true;
        const Built b = BuildWith(reader, file.Path(), 0, static_cast<int64_t>(file.Size()));
        g_trackAllocations = false;
        EXPECT_EQ(b.result, 1);
        EXPECT_TRUE(b.entries.empty());
        EXPECT_LT(g_largestAllocation.load(), size_t(1) << 20);
    }
    // The same file with the index size it really has.
    HandAvi ok = ClassicAvi(25, 1, {{0x10, 4, 10}, {0x10, 24, 10}, {0x10, 44, 10}, {0x10, 64, 10}});
    ok.data.resize(2352 + 4 + 64);
    EXPECT_EQ(Build<AviStreamOperation>(ok.data).result, 0);
}

TEST_F(AviReader, IndexPositionPastTheFileFails) {
    HandAvi a(2048 + 400, 200, 25, 1);
    a.Movi(2044, 0x7FFFFFFF);
    EXPECT_EQ(Build<AviStreamOperation>(a.data).result, 1);
    a.Movi(2044, static_cast<uint32_t>(a.data.size() - 2048 - 2)); // only two bytes of the size field
    EXPECT_EQ(Build<AviStreamOperation>(a.data).result, 1);
}

TEST_F(AviReader, NoFlaggedVideoEntryFails) {
    EXPECT_EQ(Build<AviStreamOperation>(ClassicAvi(25, 1, {{0, 4, 10}, {0, 24, 10}}).data).result, 1);
    HandAvi audioOnly(2048 + 400, 200, 25, 1);
    audioOnly.Movi(2044, 304);
    audioOnly.Index(2352, {{0x10, 4, 10}}, "01wb");
    EXPECT_EQ(Build<AviStreamOperation>(audioOnly.data).result, 1);
    AviStreamOperation reader;
    EXPECT_EQ(BuildWith(reader, "/nonexistent/orvane/file.avi", 0, 5000).result, 1);
}

// Mended: the file size is 64-bit, so the index of a file past 4 GiB is found. The file is sparse.
TEST_F(AviReader, LargeIndexIsReadWithoutAnAllocationOfItsSize) {
    // A legacy index of 64 MiB that the (sparse) file really holds: one flagged video entry, then
    // entries of no stream. The entries are walked through a window, not loaded whole.
    constexpr uint32_t kClaim = 64u << 20;
    HandAvi a = ClassicAvi(25, 1, {{0x10, 4, 10}});
    PutU32(a.data, 2352, kClaim);
    TempFile file(a.data);
    file.WriteAt(2356 + uint64_t(kClaim) - 16, Bytes(16, 0));
    AviStreamOperation reader;
    g_largestAllocation = 0;
    g_trackAllocations = true;
    const Built b = BuildWith(reader, file.Path(), 0, static_cast<int64_t>(file.Size()));
    g_trackAllocations = false;
    ASSERT_EQ(b.result, 0);
    ASSERT_EQ(b.entries.size(), 1u);
    EXPECT_EQ(b.entries[0].FileOffset, 2048u);
    EXPECT_EQ(b.totalFrames, 1u);
    EXPECT_LT(g_largestAllocation.load(), size_t(1) << 20);
}

TEST_F(AviReader, IndexPast4GiB) {
    HandAvi a(2048, 200, 25, 1);
    a.Movi(2044, 0xFFFFF800u); // the 'idx1' size field at 2048 + 0xFFFFF800 = 4 GiB
    TempFile file(a.data);
    const uint64_t sizeAt = uint64_t(1) << 32;
    HandAvi tail(0, 0, 0, 0);
    tail.data.clear();
    tail.Index(4, {{0x10, 4, 100}, {0x10, 0xFFFFF000u, 100}});
    file.WriteAt(sizeAt - 4, tail.data);
    ASSERT_EQ(file.Size(), sizeAt + 4 + 32);

    const Built b = Build<AviStreamOperation>(file);
    ASSERT_EQ(b.result, 0);
    EXPECT_EQ(b.dataEnd, static_cast<int64_t>(sizeAt));
    ASSERT_EQ(b.entries.size(), 2u);
    EXPECT_EQ(b.entries[0].FileOffset, 2048u);
    EXPECT_EQ(b.entries[1].FileOffset, 0xFFFFF000u + 2044u); // the low 32 bits, as the index stores them
    EXPECT_EQ(b.totalFrames, 2u);
}

TEST_F(AviReader, TruncatedFilesFailCleanly) {
    AviWriter w("H264", 352, 288, 25, 1);
    for (int i = 0; i < 40; ++i)
        w.Video(Filled(300, 0x11), i % 10 == 0);
    const Bytes file = w.Finish();
    const Built whole = Build<AviStreamOperation>(file);
    ASSERT_EQ(whole.result, 0);
    ASSERT_EQ(whole.entries.size(), 4u);
    for (size_t cut = 0; cut < file.size(); cut += 509) {
        SCOPED_TRACE(cut);
        const Built b = Build<AviStreamOperation>(Bytes(file.begin(), file.begin() + cut));
        EXPECT_EQ(b.result, 1); // the index at the end is missing or cut
        EXPECT_TRUE(b.entries.empty());
    }
}

// Files of other writers, built chunk by chunk: a RIFF chunk list with appends that keep the sizes.
struct Riff {
    Bytes data;
    // Starts a chunk (or a list, with its type); the size is written by End.
    size_t Begin(const char* id, const char* type = nullptr) {
        const size_t at = data.size();
        PutTag(data, at, id);
        PutU32(data, at + 4, 0);
        if (type) PutTag(data, at + 8, type);
        return at;
    }
    void End(size_t at) {
        PutU32(data, at + 4, static_cast<uint32_t>(data.size() - at - 8));
        if (data.size() & 1) data.push_back(0);
    }
    void Put(const Bytes& b) { data.insert(data.end(), b.begin(), b.end()); }
    void U32(uint32_t v) { PutU32(data, data.size(), v); }
    void Tag(const char* t) { PutTag(data, data.size(), t); }
    size_t Chunk(const char* id, const Bytes& payload) {
        const size_t at = Begin(id);
        Put(payload);
        End(at);
        return at;
    }
    // 'hdrl' with an audio stream first (stream 0) and the video stream (stream 1) at 25 fps, with
    // room for a super index of `slots` entries when indexed is set; its payload offset to *indx.
    void Headers(bool indexed, size_t* indx = nullptr, uint32_t slots = 2) {
        const size_t hdrl = Begin("LIST", "hdrl");
        Chunk("avih", Bytes(56, 0));
        const size_t audio = Begin("LIST", "strl");
        Bytes strh(56, 0);
        PutTag(strh, 0, "auds");
        Chunk("strh", strh);
        End(audio);
        const size_t video = Begin("LIST", "strl");
        PutTag(strh, 0, "vids");
        PutU32(strh, 20, 1);
        PutU32(strh, 24, 25);
        Chunk("strh", strh);
        Chunk("strf", Bytes(40, 0));
        if (indexed) {
            const size_t at = Chunk("indx", Bytes(24 + 16 * slots, 0));
            if (indx) *indx = at + 8;
        }
        End(video);
        End(hdrl);
    }
};

// An ffmpeg AVI (its 'movi' list far past the header area, sound in stream 1): the RIFF walk
// indexes the key frames ffprobe names, every entry at its '00dc' chunk, and the data ends with
// the 'movi' list.
TEST_F(AviReader, FilesOfOtherWritersAreIndexedByTheirRiffChunks) {
    const std::string path = orvfix::MediaPath("h264_352x288_25_g30_alaw.avi");
    if (path.empty()) GTEST_SKIP() << "no ffmpeg media";
    const Bytes file = orvfix::LoadFile(path);
    const Built b = Build<AviStreamOperation>(file);
    ASSERT_EQ(b.result, 0);
    EXPECT_EQ(b.totalFrames, 100u);
    ASSERT_EQ(b.entries.size(), 4u);
    for (size_t k = 0; k < b.entries.size(); ++k) {
        const FrameIndexEntry& e = b.entries[k];
        EXPECT_EQ(e.FrameNum, 30u * k);
        EXPECT_EQ(e.Time, PackLocalTime(kNow + static_cast<time_t>(30 * k / 25)));
        ASSERT_LE(e.FileOffset + 8u, file.size());
        EXPECT_EQ(std::memcmp(&file[e.FileOffset], "00dc", 4), 0);
        EXPECT_EQ(GetU32(file, e.FileOffset + 4), e.Length);
    }
    ASSERT_LE(b.dataEnd + 4, static_cast<int64_t>(file.size()));
    EXPECT_EQ(std::memcmp(&file[b.dataEnd], "idx1", 4), 0);
}

// A legacy index whose offsets count from the file's start, as some writers store them; the
// video stream is stream 1 and only its key-flagged entries are key frames.
TEST_F(AviReader, LegacyIndexWithFileOffsetsAndVideoInStreamOne) {
    Riff r;
    const size_t riff = r.Begin("RIFF", "AVI ");
    r.Headers(false);
    const size_t movi = r.Begin("LIST", "movi");
    std::vector<std::array<uint32_t, 3>> entries; // flags, chunk head, size
    for (int i = 0; i < 6; ++i) {
        const size_t at = r.Chunk("01dc", Filled(30 + i, 0x11));
        entries.push_back({i % 3 == 0 ? 0x10u : 0x0u, static_cast<uint32_t>(at), 30u + i});
        r.Chunk("00wb", Filled(16, 0x22));
    }
    r.End(movi);
    const size_t idx1 = r.Begin("idx1");
    for (const auto& e : entries) {
        r.Tag("00wb"); // a sound entry first: not counted
        r.U32(0x10);
        r.U32(e[1] + 40);
        r.U32(16);
        r.Tag("01dc");
        r.U32(e[0]);
        r.U32(e[1]);
        r.U32(e[2]);
    }
    r.End(idx1);
    r.End(riff);
    const Built b = Build<AviStreamOperation>(r.data);
    ASSERT_EQ(b.result, 0);
    EXPECT_EQ(b.totalFrames, 6u);
    ASSERT_EQ(b.entries.size(), 2u);
    EXPECT_EQ(b.entries[0].FileOffset, entries[0][1]);
    EXPECT_EQ(b.entries[1].FileOffset, entries[3][1]);
    EXPECT_EQ(b.entries[1].FrameNum, 3u);
    EXPECT_EQ(b.entries[1].Length, 33u);
    EXPECT_EQ(b.dataEnd, static_cast<int64_t>(idx1));
}

// An OpenDML file without 'idx1': the super index in the video stream's header list names an
// 'ix01' chunk in the 'movi' list of each RIFF part ('AVI ' and 'AVIX'); their entries (offsets
// from a base to the chunk's data, the top bit of the size marking frames that are not key
// frames) give the frames of both parts. A file whose super index points nowhere has no index.
TEST_F(AviReader, OpenDmlSuperIndexCoversEveryRiffPart) {
    Riff r;
    const size_t riff = r.Begin("RIFF", "AVI ");
    size_t indx = 0;
    r.Headers(true, &indx);
    std::vector<uint32_t> heads; // chunk heads of every frame, in order
    std::vector<size_t> ix;      // where each part's 'ix01' chunk stands
    auto part = [&](int frames, int firstKey) {
        const size_t movi = r.Begin("LIST", "movi");
        const size_t base = movi; // the entries count from here
        ix.push_back(r.Begin("ix01"));
        Bytes head(24, 0);
        head[0] = 2;  // longs per entry
        head[3] = 1;  // index of chunks
        PutU32(head, 4, static_cast<uint32_t>(frames));
        PutTag(head, 8, "01dc");
        PutU32(head, 12, static_cast<uint32_t>(base));
        r.Put(head);
        const size_t entriesAt = r.data.size();
        r.Put(Bytes(8u * frames, 0));
        r.End(ix.back());
        for (int i = 0; i < frames; ++i) {
            const size_t at = r.Chunk("01dc", Filled(20 + i, 0x11));
            heads.push_back(static_cast<uint32_t>(at));
            PutU32(r.data, entriesAt + 8 * i, static_cast<uint32_t>(at + 8 - base));
            PutU32(r.data, entriesAt + 8 * i + 4, (20u + i) | (i == firstKey ? 0 : 0x80000000u));
        }
        r.End(movi);
    };
    part(4, 0);
    r.End(riff);
    const size_t avix = r.Begin("RIFF", "AVIX");
    part(5, 2);
    r.End(avix);
    // The super index: two entries of four longs, each the position of an 'ix01' chunk.
    r.data[indx] = 4;
    r.data[indx + 3] = 0;
    PutU32(r.data, indx + 4, 2);
    PutTag(r.data, indx + 8, "01dc");
    for (int k = 0; k < 2; ++k)
        PutU32(r.data, indx + 24 + 16 * k, static_cast<uint32_t>(ix[k]));
    const Built b = Build<AviStreamOperation>(r.data);
    ASSERT_EQ(b.result, 0);
    EXPECT_EQ(b.totalFrames, 9u);
    ASSERT_EQ(b.entries.size(), 2u);
    EXPECT_EQ(b.entries[0].FrameNum, 0u);
    EXPECT_EQ(b.entries[0].FileOffset, heads[0]);
    EXPECT_EQ(b.entries[1].FrameNum, 6u);
    EXPECT_EQ(b.entries[1].FileOffset, heads[6]);
    EXPECT_EQ(b.entries[1].Length, 22u);
    EXPECT_EQ(b.dataEnd, static_cast<int64_t>(r.data.size()));

    PutU32(r.data, indx + 24 + 16, static_cast<uint32_t>(r.data.size() + 100)); // past the file
    const Built bad = Build<AviStreamOperation>(r.data);
    EXPECT_EQ(bad.result, 1);
    EXPECT_TRUE(bad.entries.empty());
}

// A super index that names one 'ix01' chunk again and again would list more chunks than the file
// could hold: refused, not multiplied.
TEST_F(AviReader, SuperIndexNamingOneChunkOverAndOverIsRefused) {
    constexpr uint32_t kSlots = 256;
    Riff r;
    const size_t riff = r.Begin("RIFF", "AVI ");
    size_t indx = 0;
    r.Headers(true, &indx, kSlots);
    const size_t movi = r.Begin("LIST", "movi");
    const size_t ix = r.Begin("ix01");
    Bytes head(24, 0);
    head[0] = 2;
    head[3] = 1;
    PutU32(head, 4, 4);
    PutTag(head, 8, "01dc");
    PutU32(head, 12, static_cast<uint32_t>(movi));
    r.Put(head);
    const size_t entriesAt = r.data.size();
    r.Put(Bytes(32, 0));
    r.End(ix);
    for (int i = 0; i < 4; ++i) {
        const size_t at = r.Chunk("01dc", Filled(20, 0x11));
        PutU32(r.data, entriesAt + 8 * i, static_cast<uint32_t>(at + 8 - movi));
        PutU32(r.data, entriesAt + 8 * i + 4, 20);
    }
    r.End(movi);
    r.End(riff);
    r.data[indx] = 4;
    PutU32(r.data, indx + 4, kSlots);
    for (uint32_t k = 0; k < kSlots; ++k)
        PutU32(r.data, indx + 24 + 16 * k, static_cast<uint32_t>(ix));
    ASSERT_LT(r.data.size() / 8, 4u * kSlots);
    const Built b = Build<AviStreamOperation>(r.data);
    EXPECT_EQ(b.result, 1);
    EXPECT_TRUE(b.entries.empty());
    PutU32(r.data, indx + 4, 1); // named once: four key frames
    const Built once = Build<AviStreamOperation>(r.data);
    ASSERT_EQ(once.result, 0);
    EXPECT_EQ(once.entries.size(), 4u);
}

TEST_F(AviReader, FrameOffsetWalksTheChunks) {
    AviWriter w("H264", 352, 288, 25, 1);
    w.SetAudio({});
    w.Video(Filled(100, 0x11), true);
    w.Audio(Filled(64, 0x33));
    w.Video(Filled(50, 0x11), false);
    const Bytes file = w.Finish();
    TempFile f(file);
    HANDLE h = CreateFileA(f.Path(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    AviStreamOperation reader;
    EXPECT_EQ(reader.FrameOffset(h, 0, 2048, 0), 2048u + 108u);
    EXPECT_EQ(reader.FrameOffset(h, 0, 2048, 1), 2048u + 108u + 72u + 58u);
    EXPECT_EQ(reader.FrameOffset(h, 0, 2048, 5), UINT64_MAX);
    CloseHandle(h);
}

} // namespace
