// MP4 files in the data manager: the MP4 reader over a fake function table (reads, seeks, handles)
// and the process-wide loader of the MP4 library.
#include <atomic>
#include <deque>
#include <set>
#include <thread>

#include "common/SiblingLibrary.h"
#include "dm_test_util.h"
#include "source/MP4StreamOperation.h"

using namespace dmtest;

namespace {

// What the fake library was asked and what it answers.
struct FakeTollan {
    // A scripted answer to one FakeRead call. A negative result is handed back as it stands;
    // otherwise FakeRead answers the length of data, so the 0 used in the tests does not mean an
    // empty frame.
    struct Frame {
        Bytes head;
        Bytes data;
        uint32_t number;
        int32_t result; // -1: no frame
    };
    // Consumed from the front, one entry a read. An empty queue makes FakeRead answer -1, which is
    // how a test reaches the end of the file.
    std::deque<Frame> frames;
    // In seconds. With the 1500 frames below it gives 25 frames a second, the rate behind the
    // expected numbers in the tests.
    int32_t duration = 60;
    uint32_t frameCount = 1500;
    int32_t infoResult = 1;
    // Starts at 1 because FakeOpen answers 0 for a failure. It counts up without reuse, so a
    // closed handle can be told from its successor.
    int64_t nextHandle = 1;
    bool openFails = false;
    std::set<int64_t> open;
    std::vector<int64_t> closed;
    // Holds accepted seeks; a refused one leaves no entry.
    std::vector<int64_t> seeks;
    int readCalls = 0;
};
// Global because the function table holds plain functions that get no context. SetUp replaces it,
// so no counter or handle passes from one test to the next.
FakeTollan g_fake;

int64_t FakeOpen(const char*) {
    if (g_fake.openFails) return 0;
    const int64_t h = g_fake.nextHandle++;
    g_fake.open.insert(h);
    return h;
}
int32_t FakeInfo(int64_t, int32_t* duration, uint32_t* frames) {
    *duration = g_fake.duration;
    *frames = g_fake.frameCount;
    return g_fake.infoResult;
}
// Plays back the next scripted frame: head and data go to separate buffers and the data length is
// the answer. No buffer size is passed in, so a scripted head and frame must fit what the reader
// supplies.
int32_t FakeRead(int64_t h, uint8_t* frame, uint8_t* head, int32_t* headLen, uint32_t* number) {
    ++g_fake.readCalls;
    if (g_fake.open.count(h) == 0 || g_fake.frames.empty()) return -1;
    FakeTollan::Frame f = g_fake.frames.front();
    // The entry is removed before its result is looked at, so a failing entry is used up and the
    // following read moves on to the next one.
    g_fake.frames.pop_front();
    if (f.result < 0) return f.result;
    std::memcpy(head, f.head.data(), f.head.size());
    *headLen = static_cast<int32_t>(f.head.size());
    std::memcpy(frame, f.data.data(), f.data.size());
    *number = f.number;
    return static_cast<int32_t>(f.data.size());
}
// Takes a position in whole seconds. An unknown handle or a mode other than -1 answers 0, so a
// reader passing either one fails the tests that expect a seek.
int32_t FakeSeek(int64_t h, int32_t mode, int64_t position, int32_t) {
    if (g_fake.open.count(h) == 0 || mode != -1) return 0;
    g_fake.seeks.push_back(position);
    return 1;
}
// Records the call even when the handle is not open, so a handle closed twice would appear twice
// in closed.
void FakeClose(int64_t h) {
    g_fake.open.erase(h);
    g_fake.closed.push_back(h);
}
// Filled by position: seek stands before read here, unlike the order of the definitions above.
const TollanReadFunctions kFake = {FakeOpen, FakeInfo, FakeSeek, FakeRead, FakeClose};

// Bytes step by 7 modulo 256, so they repeat after 256 bytes: seed 1 gives 1, 8, 15. Different
// seeds keep a head distinguishable from its frame, and a copy that is off by a few bytes shows.
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + seed);
    return b;
}

// A file that sniffs as MP4 (a 0x20 "ftyp" box of brand "isom"); the fake library reads nothing.
Bytes Mp4Looking() {
    // The length must exceed 1024 bytes, since OpenFile refuses smaller files before the reader
    // comes into play.
    Bytes b(4000, 0);
    const uint8_t box[12] = {0, 0, 0, 0x20, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm'};
    std::memcpy(b.data(), box, sizeof(box));
    return b;
}

// Puts the fake table in place before a test makes its CDataManager. The managers are locals of
// the test body, so their destructors run before TearDown removes the table and their handles are
// closed through FakeClose.
class Mp4Reader : public testing::Test {
protected:
    void SetUp() override {
        g_fake = FakeTollan{};
        MP4StreamOperation::SetFunctionsForTest(&kFake);
        path = dir.Write("fake.mp4", Mp4Looking());
    }
    void TearDown() override {
        MP4StreamOperation::SetFunctionsForTest(nullptr);
        SetModulePathForTest(nullptr);
    }
    ScratchDir dir;
    std::string path;
};

} // namespace

TEST_F(Mp4Reader, OpenTakesCountsFromTheLibraryAndBuildsNoEntries) {
    CDataManager dm;
    ASSERT_EQ(dm.OpenFile(3, path.c_str()), 3u);
    EXPECT_EQ(dm.GetSourceFileType(), uint32_t(SOURCE_FILE_MP4));
    EXPECT_EQ(dm.IsIndexReady(), 1u);
    EXPECT_EQ(dm.GetIndexCount(), 0u);
    EXPECT_EQ(dm.GetFileTotalFrames(), 1500u);
    EXPECT_EQ(dm.GetFileTime(), 60u);
    // For MP4 the data end is the duration in seconds, not the 4,000 bytes of the file.
    EXPECT_EQ(dm.GetDataEnd(), 60);
    time_t start = 0, end = 0;
    ASSERT_EQ(dm.GetFileStartTime(&start, &end), 1);
    // The start is the clock time of opening, with two seconds allowed for the clock moving on
    // before the check; the end is the start plus the duration.
    EXPECT_LE(std::llabs(static_cast<long long>(start - time(nullptr))), 2);
    EXPECT_EQ(end - start, 60);
}

TEST_F(Mp4Reader, FailuresOfTheLibraryOpenTheFileWithoutAnIndex) {
    {
        g_fake.openFails = true;
        CDataManager dm;
        EXPECT_EQ(dm.OpenFile(3, path.c_str()), 3u);
        EXPECT_EQ(dm.IsIndexReady(), 0u);
        uint8_t buf[64];
        // The file counts as open, so the answer is 0 and not the -3 of a manager without a
        // source.
        EXPECT_EQ(dm.ReadData(buf, sizeof(buf)), 0);
    }
    {
        g_fake.openFails = false;
        // Here FakeOpen has already given out a handle when FakeInfo fails, so there is something
        // to close. The inner scope destroys dm before the set of open handles is checked.
        g_fake.infoResult = 0;
        CDataManager dm;
        EXPECT_EQ(dm.OpenFile(3, path.c_str()), 3u);
        EXPECT_EQ(dm.IsIndexReady(), 0u);
    }
    EXPECT_TRUE(g_fake.open.empty()) << "the handle of a failed build is closed with the reader";
}

// A 16-byte head and a 100,000-byte frame read 65,536 bytes at a time: the head and 65,520 frame
// bytes, then the other 34,480, then the next frame.
TEST_F(Mp4Reader, ReadDataHandsOutTheHeadThenTheFrameOneFrameAtMost) {
    const Bytes head1 = Pattern(16, 1), big = Pattern(100000, 2), head2 = Pattern(8, 3), small = Pattern(10, 4);
    g_fake.frames.push_back({head1, big, 7, 0});
    g_fake.frames.push_back({head2, small, 8, 0});
    CDataManager dm;
    ASSERT_EQ(dm.OpenFile(3, path.c_str()), 3u);
    Bytes out(65536);
    ASSERT_EQ(dm.ReadData(out.data(), 65536), 65536);
    EXPECT_TRUE(std::equal(head1.begin(), head1.end(), out.begin()));
    EXPECT_TRUE(std::equal(big.begin(), big.begin() + 65520, out.begin() + 16));
    // Whole seconds by integer division: frame 7 gives 420 / 1500, which is 0.
    EXPECT_EQ(dm.GetFrameTime(0, 1), 60u * 7 / 1500);
    // The call returns short with room left in the buffer: bytes of the next frame are not
    // appended to the end of this one.
    ASSERT_EQ(dm.ReadData(out.data(), 65536), 34480);
    EXPECT_TRUE(std::equal(big.begin() + 65520, big.end(), out.begin()));
    ASSERT_EQ(dm.ReadData(out.data(), 65536), 18);
    EXPECT_TRUE(std::equal(head2.begin(), head2.end(), out.begin()));
    EXPECT_TRUE(std::equal(small.begin(), small.end(), out.begin() + 8));
    EXPECT_EQ(dm.SeekToFrame(100), 8) << "the frame number of the last read";
    // The queue is empty, so FakeRead answers -1 and the caller sees 0.
    EXPECT_EQ(dm.ReadData(out.data(), 65536), 0) << "the end";
}

TEST_F(Mp4Reader, ANegativeReadFrameGivesNothingAndTheNextCallFetchesAgain) {
    g_fake.frames.push_back({{}, {}, 0, -1});
    g_fake.frames.push_back({Pattern(8, 5), Pattern(100, 6), 1, 0});
    CDataManager dm;
    ASSERT_EQ(dm.OpenFile(3, path.c_str()), 3u);
    Bytes out(65536);
    EXPECT_EQ(dm.ReadData(out.data(), 65536), 0);
    EXPECT_EQ(dm.ReadData(out.data(), 65536), 108);
    // Two reads for two calls: opening the file fetched no frame, and the failed fetch was not
    // retried within the same ReadData.
    EXPECT_EQ(g_fake.readCalls, 2);
}

// A read shorter than the head: the head goes out in parts and no frame byte comes with it; the
// output buffer is exactly as long as asked, so a copy past it shows under AddressSanitizer.
TEST_F(Mp4Reader, AReadShorterThanTheHeadNeverWritesPastWant) {
    const Bytes head = Pattern(16, 9), data = Pattern(20, 10);
    g_fake.frames.push_back({head, data, 0, 0});
    CDataManager dm;
    ASSERT_EQ(dm.OpenFile(3, path.c_str()), 3u);
    Bytes got;
    // 36 bytes in pieces of 8: two calls for the head, then 8, 8 and 4 bytes of the frame.
    for (int i = 0; i < 5; ++i) {
        std::vector<uint8_t> out(8);
        const int32_t n = dm.ReadData(out.data(), 8);
        ASSERT_GE(n, 0);
        ASSERT_LE(n, 8);
        got.insert(got.end(), out.begin(), out.begin() + n);
    }
    Bytes want = head;
    want.insert(want.end(), data.begin(), data.end());
    EXPECT_EQ(got, want);
}

// Mode 2 is milliseconds: 1000 ms of a 60 s, 1500-frame file seeks to 1 s (not 40 s) and answers
// frame 25 at 1000 ms; mode 1 is a frame number; beyond the file nothing is sought.
TEST_F(Mp4Reader, KeyFramePositionsSeekTheLibraryAndFillTheAnswer) {
    CDataManager dm;
    ASSERT_EQ(dm.OpenFile(3, path.c_str()), 3u);
    struct Case {
        uint32_t value, mode;
        int32_t result;
        // In seconds, the unit the library is given; -1 marks the rows where no seek may happen.
        int64_t seek;
        FramePosInfo out;
    };
    // The bounds differ by mode: a time may equal the duration (60000 ms gives frame 1500), but a
    // frame number must be below the count, so 1500 is refused. Frame 1499 lies at 1499 * 60 /
    // 1500 = 59.96 s: the seek is cut to 59 while the answer keeps 59960 ms.
    const Case cases[] = {
        {1000, 2, 1, 1, {0, 25, 1000}},        {2000, 2, 1, 2, {0, 50, 2000}},
        {60000, 2, 1, 60, {0, 1500, 60000}},   {60001, 2, 0, -1, {}},
        {750, 1, 1, 30, {0, 750, 30000}},      {0, 1, 1, 0, {0, 0, 0}},
        {1499, 1, 1, 59, {0, 1499, 59960}},    {1500, 1, 0, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " mode " << c.mode);
        g_fake.seeks.clear();
        // 77 occurs in no expected answer, so finding it after a refusal shows that the frame
        // number was not written.
        FramePosInfo out{77, 77, 77};
        uint32_t rate = 0;
        EXPECT_EQ(dm.GetKeyFramePos(c.value, c.mode, &out, &rate), c.result);
        if (c.result == 1) {
            ASSERT_EQ(g_fake.seeks.size(), 1u);
            EXPECT_EQ(g_fake.seeks[0], c.seek);
            EXPECT_EQ(out.nFilePos, c.out.nFilePos);
            EXPECT_EQ(out.nFrameNum, c.out.nFrameNum);
            EXPECT_EQ(out.nFrameTime, c.out.nFrameTime);
            EXPECT_EQ(rate, 25u);
        } else {
            EXPECT_TRUE(g_fake.seeks.empty());
            EXPECT_EQ(out.nFrameNum, 77u);
        }
    }
}

TEST_F(Mp4Reader, AFileOfNoWholeSecondSeeksWithoutDividingByZero) {
    g_fake.duration = 0;
    g_fake.frameCount = 10;
    CDataManager dm;
    ASSERT_EQ(dm.OpenFile(3, path.c_str()), 3u);
    FramePosInfo out{};
    uint32_t rate = 99;
    // Time 0 equals the duration and is accepted, while 1 ms is already beyond it. Frame 5 is
    // below the count of 10 and is accepted with time 0. No rate can be worked out, so the
    // caller's 99 stays.
    EXPECT_EQ(dm.GetKeyFramePos(0, 2, &out, &rate), 1);
    EXPECT_EQ(out.nFrameNum, 0u);
    EXPECT_EQ(rate, 99u);
    EXPECT_EQ(dm.GetKeyFramePos(1, 2, &out, &rate), 0);
    EXPECT_EQ(dm.GetKeyFramePos(5, 1, &out, &rate), 1);
    EXPECT_EQ(out.nFrameTime, 0u);
}

// A second index build of the same reader closes the handle of the first before it opens again;
// the reader's destructor closes the last.
TEST_F(Mp4Reader, ASecondBuildClosesTheFirstHandle) {
    {
        CDataManager dm;
        ASSERT_EQ(dm.OpenFile(3, path.c_str()), 3u);
        ASSERT_EQ(g_fake.open.size(), 1u);
        const int64_t first = *g_fake.open.begin();
        // OpenFile has already built once, so this is the second build; 0 is its normal answer for
        // this file.
        ASSERT_EQ(dm.BuildIndex(), 0);
        EXPECT_EQ(g_fake.open.size(), 1u);
        EXPECT_EQ(g_fake.open.count(first), 0u);
        ASSERT_EQ(g_fake.closed.size(), 1u);
        EXPECT_EQ(g_fake.closed[0], first);
    }
    EXPECT_TRUE(g_fake.open.empty());
}

// ---- the loader of the real library ------------------------------------------------------------

class Mp4Loader : public Mp4Reader {
protected:
    // The base version runs first for the scratch file and the reset, but it also installs the
    // fake table, which has to go again so that opens reach the real loader. The inherited
    // TearDown restores the module path.
    void SetUp() override {
        Mp4Reader::SetUp();
        MP4StreamOperation::SetFunctionsForTest(nullptr); // as if nothing was loaded yet
        real = orvfix::MediaPath("h264_352x288_25.mp4");
    }
    std::string real;
};

TEST_F(Mp4Loader, NoLibraryOrAModuleUnderAnotherNameOpensWithoutIndexAndIsTriedAgain) {
    if (real.empty()) GTEST_SKIP() << "media not available";
    ScratchDir scratch;
    std::filesystem::create_directories(scratch.File("empty"));
    std::filesystem::create_directories(scratch.File("stub"));
    // The stub is copied under the name the loader looks for, beside a module path whose own file
    // does not exist; the path serves to find the directory and to check the module's name.
    std::filesystem::copy_file(std::string(ORVANE_BINARY_DIR) + "/lib/libTollanStub.so",
                               scratch.File("stub/libTollan.so"));
    // The counter belongs to the process and other tests may have raised it, so differences are
    // compared.
    const uint32_t loads = MP4StreamOperation::LibraryLoadCount();
    struct Case {
        std::string modulePath;
        uint32_t loads;
    };
    const Case cases[] = {
        {scratch.File("empty/libOrvaneModule.so"), 0}, // nothing beside the module
        {scratch.File("stub/libOrvaneModule.so"), 1},  // a library without SeekFrame: loaded and freed
        {std::string(ORVANE_BINARY_DIR) + "/lib/libOrvaneModuleX.so.copy", 0},
        {std::string(ORVANE_BINARY_DIR) + "/lib/liborvanemodule.so", 0}, // the name is case-sensitive
    };
    uint32_t expected = loads;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modulePath);
        SetModulePathForTest(c.modulePath.c_str());
        CDataManager dm;
        EXPECT_EQ(dm.OpenFile(3, real.c_str()), 3u);
        EXPECT_EQ(dm.IsIndexReady(), 0u);
        expected += c.loads;
        EXPECT_EQ(MP4StreamOperation::LibraryLoadCount(), expected);
    }
    // The next open tries again and finds the library beside the real module.
    SetModulePathForTest(ORVANE_MODULE_FILE);
    // One failed load in the table and this successful one make two in total. 75 frames in 3 s is
    // again 25 a second.
    CDataManager dm;
    EXPECT_EQ(dm.OpenFile(3, real.c_str()), 3u);
    EXPECT_EQ(dm.IsIndexReady(), 1u);
    EXPECT_EQ(dm.GetFileTotalFrames(), 75u);
    EXPECT_EQ(dm.GetFileTime(), 3u);
    EXPECT_EQ(MP4StreamOperation::LibraryLoadCount(), expected + 1);
}

TEST_F(Mp4Loader, ConcurrentFirstOpensLoadOnce) {
    if (real.empty()) GTEST_SKIP() << "media not available";
    SetModulePathForTest(ORVANE_MODULE_FILE);
    const uint32_t loads = MP4StreamOperation::LibraryLoadCount();
    // Released after the eight threads have been started, so that their first opens are likely to
    // overlap. Each thread has its own manager; what they contend for is the loader.
    std::atomic<int> go{0};
    std::atomic<int> indexed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            CDataManager dm;
            while (go.load() == 0) {
            }
            // Results are counted here and checked after the joins, on the main thread.
            if (dm.OpenFile(i, real.c_str()) == 3u && dm.IsIndexReady() == 1u) ++indexed;
        });
    go = 1;
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(indexed.load(), 8);
    EXPECT_EQ(MP4StreamOperation::LibraryLoadCount(), loads + 1);
}

TEST(SiblingLibrary, PathOfALibraryBesideTheModule) {
    char buf[ORVANE_LIBRARY_PATH_SIZE];
    SetModulePathForTest("/opt/vms/libOrvaneModule.so");
    ASSERT_TRUE(SiblingLibraryPath(ORVANE_TOLLAN_FILE_NAME, buf, sizeof(buf)));
    EXPECT_STREQ(buf, "/opt/vms/libTollan.so");
    SetModulePathForTest("/opt/vms/OrvaneModule.so");
    EXPECT_FALSE(SiblingLibraryPath(ORVANE_TOLLAN_FILE_NAME, buf, sizeof(buf)));
    // 1,050 characters in total: the slash, 1,030 letters and 19 for the module name with its
    // slash.
    const std::string deep = "/" + std::string(1030, 'a') + "/libOrvaneModule.so";
    SetModulePathForTest(deep.c_str());
    EXPECT_FALSE(SiblingLibraryPath(ORVANE_TOLLAN_FILE_NAME, buf, sizeof(buf))) << "found only below 1024";
    // This is a plain TEST without the fixture's TearDown, so the process-wide path has to be
    // reset here.
    SetModulePathForTest(nullptr);
}
