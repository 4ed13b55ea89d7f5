// Frame indexes that CDataManager::OpenFile has the file readers build, and the file-index-ready
// callback.
#include "OrvaneModule.h"
#include "api/PortManager.h"
#include "dm_test_util.h"
#include "fixture_writers.h"
#include "guarded_buffer.h"
#include "source/AviStreamOperation.h"

using namespace dmtest;

namespace {

const uint32_t kT = orvfix::PackTime(2023, 5, 6, 7, 8, 9);

struct RefCalls {
    int count = 0;
    CDataManager* dm = nullptr;
    int64_t readOffset = -1;
    uint32_t ready = 0;
    uint32_t blockLen = 0;
    bool deleteIt = false;
};
void OnRef(int32_t, void* user) {
    auto* r = static_cast<RefCalls*>(user);
    ++r->count;
    if (r->dm == nullptr) return;
    r->readOffset = r->dm->GetReadOffset();
    r->ready = r->dm->IsIndexReady();
    r->dm->GetIndex(nullptr, &r->blockLen);
    if (r->deleteIt) { // as a client closing the port from inside its callback would
        delete r->dm;
        r->dm = nullptr;
    }
}

// Registers the callback of a port for one test.
struct FileRefCallback {
    int32_t port;
    RefCalls calls;
    explicit FileRefCallback(int32_t p) : port(p) {
        EXPECT_EQ(ORVANE_SetFileRefCallBack(port, &OnRef, &calls), 1);
    }
    ~FileRefCallback() { ORVANE_SetFileRefCallBack(port, nullptr, nullptr); }
};

// Two key frames at 25 fps with 49 other frames between them and 50 after the second.
Bytes TwoKeyStartCode(size_t head) {
    orvfix::StartCodeWriter w(head);
    w.Key(Bytes(2000, 0x10), 2, 25, 704, 576, kT);
    for (int i = 0; i < 49; ++i)
        w.Pred(Bytes(300, 0x20));
    w.Key(Bytes(2000, 0x10), 2, 25, 704, 576, kT + 2);
    for (int i = 0; i < 50; ++i)
        w.Pred(Bytes(300, 0x20));
    return w.Data();
}

} // namespace

TEST(IndexBuild, StartCodeFileEntriesTotalsAndTimes) {
    FileRefCallback cb(130);
    ScratchDir dir;
    const Bytes file = TwoKeyStartCode(128);
    const std::string path = dir.Write("sc.bin", file);
    CDataManager dm;
    ASSERT_EQ(dm.OpenFile(130, path.c_str()), 3u);
    EXPECT_EQ(cb.calls.count, 1);
    EXPECT_EQ(dm.GetSourceFileType(), 1u);
    EXPECT_EQ(dm.GetDataStart(), 128u);
    ASSERT_EQ(dm.IsIndexReady(), 1u);
    ASSERT_EQ(dm.GetIndexCount(), 3u);
    EXPECT_EQ(dm.GetIndexEntry(0)->FileOffset, 128u);
    EXPECT_EQ(dm.GetIndexEntry(0)->FrameNum, 0u);
    EXPECT_EQ(dm.GetIndexEntry(0)->Length, 2016u);
    EXPECT_EQ(dm.GetIndexEntry(0)->FrameRate, 25u);
    EXPECT_EQ(dm.GetIndexEntry(1)->FrameNum, 50u);
    EXPECT_EQ(dm.GetIndexEntry(1)->FileOffset, 128u + 2016u + 49u * 308u);
    EXPECT_EQ(dm.GetIndexEntry(2)->FrameNum, 101u); // the closing entry at the data end
    EXPECT_EQ(dm.GetIndexEntry(2)->FileOffset, file.size());
    EXPECT_EQ(dm.GetFileTotalFrames(), 101u);
    EXPECT_EQ(dm.GetDataEnd(), static_cast<int64_t>(file.size()));
    EXPECT_EQ(dm.GetDirStartTime(), kT);
    EXPECT_EQ(dm.GetDirEndTime(), kT + 4); // second key frame + 51 frames / 25 fps = 2 s
    EXPECT_EQ(dm.GetFileTime(), 4u);
    EXPECT_EQ(dm.GetReadOffset(), 128);
    FramePosInfo p{};
    ASSERT_EQ(dm.GetKeyFramePos(75, 1, &p), 1);
    EXPECT_EQ(p.nFrameNum, 50u);
    EXPECT_EQ(p.nFrameTime, 2000u);
    EXPECT_EQ(dm.GetFrameTime(25, 1), 1u);
    // The reader walks to a frame's end from its key frame.
    EXPECT_EQ(dm.GetFrameOffset(0), 128u + 2016u);
    EXPECT_EQ(dm.GetFrameOffset(1), 128u + 2016u + 308u);
    EXPECT_EQ(dm.CloseFile(), 1);
    EXPECT_EQ(dm.GetIndexCount(), 0u);
}

TEST(IndexBuild, QmavFileEntriesTotalsAndTimes) {
    ScratchDir dir;
    orvfix::QmavWriter w(true);
    for (uint32_t seq = 100; seq <= 230; ++seq) {
        const uint32_t t = orvfix::PackTime(2023, 5, 6, 7, 8, 9 + static_cast<int>(seq - 100) / 25);
        if (seq % 50 == 0)
            w.Key(Bytes(1500, 0x10), 2, 25, 352, 288, t, seq);
        else
            w.Pred(Bytes(200, 0x20), 2, t, seq);
    }
    const std::string path = dir.Write("q.bin", w.Data());
    CDataManager dm;
    ASSERT_EQ(dm.OpenFile(131, path.c_str()), 3u);
    EXPECT_EQ(dm.GetSourceFileType(), 5u);
    EXPECT_EQ(dm.GetDataStart(), 0u);
    ASSERT_EQ(dm.IsIndexReady(), 1u);
    ASSERT_EQ(dm.GetIndexCount(), 3u);
    EXPECT_EQ(dm.GetIndexEntry(0)->FrameNum, 0u);
    EXPECT_EQ(dm.GetIndexEntry(1)->FrameNum, 50u);
    EXPECT_EQ(dm.GetIndexEntry(2)->FrameNum, 100u);
    EXPECT_EQ(dm.GetFileTotalFrames(), 131u);
    EXPECT_EQ(dm.GetDirStartTime(), kT);
    EXPECT_EQ(dm.GetDirEndTime(), orvfix::PackTime(2023, 5, 6, 7, 8, 9 + 130 / 25));
    EXPECT_EQ(dm.GetFileTime(), 5u);
    EXPECT_EQ(dm.GetDataEnd(), static_cast<int64_t>(w.Data().size()));
    FramePosInfo p{};
    ASSERT_EQ(dm.GetKeyFramePos(120, 1, &p), 1);
    EXPECT_EQ(p.nFrameNum, 100u);
    EXPECT_EQ(p.nFrameTime, 4000u);
}

TEST(IndexBuild, AviFileEntriesFromTheLegacyIndex) {
    AviStreamOperation::SetNowSource(
        [] { return static_cast<time_t>(1700000000); }); // 2023-11-14 22:13:20 UTC
    ScratchDir dir;
    orvfix::AviWriter w("H264", 352, 288, 25000, 1000);
    for (int k = 0; k < 60; ++k)
        w.Video(Bytes(k % 25 == 0 ? 3000 : 400, 0x10), k % 25 == 0);
    const Bytes file = w.Finish();
    const std::string path = dir.Write("a.avi", file);
    CDataManager dm;
    ASSERT_EQ(dm.OpenFile(132, path.c_str()), 3u);
    AviStreamOperation::SetNowSource({});
    EXPECT_EQ(dm.GetSourceFileType(), 6u);
    EXPECT_EQ(dm.GetDataStart(), 0u);
    ASSERT_EQ(dm.IsIndexReady(), 1u);
    ASSERT_EQ(dm.GetIndexCount(), 3u);
    EXPECT_EQ(dm.GetIndexEntry(0)->FrameNum, 0u);
    EXPECT_EQ(dm.GetIndexEntry(1)->FrameNum, 25u);
    EXPECT_EQ(dm.GetIndexEntry(2)->FrameNum, 50u);
    EXPECT_EQ(dm.GetFileTotalFrames(), 60u);
    EXPECT_EQ(dm.GetDirStartTime(), orvfix::PackTime(2023, 11, 14, 22, 13, 20));
    EXPECT_EQ(dm.GetDirEndTime(), orvfix::PackTime(2023, 11, 14, 22, 13, 22));
    EXPECT_EQ(dm.GetFileTime(), 2u);
    // The movie data ends where the legacy index begins.
    EXPECT_LT(dm.GetDataEnd(), static_cast<int64_t>(file.size()));
    EXPECT_GT(dm.GetDataEnd(), 2048);
    time_t s = 0, e = 0;
    ASSERT_EQ(dm.GetFileStartTime(&s, &e), 1);
    EXPECT_EQ(s, static_cast<time_t>(1700000000));
    EXPECT_EQ(e, static_cast<time_t>(1700000002));
}

// Files without a reader, or whose reader finds nothing, open without an index and without the
// callback, and are read as plain bytes.
TEST(IndexBuild, FilesWithoutIndexOpenWithoutCallback) {
    FileRefCallback cb(133);
    ScratchDir dir;
    Bytes mp4 = {0, 0, 0, 0x20};
    const Bytes ftyp = Text("ftypisomisom");
    mp4.insert(mp4.end(), ftyp.begin(), ftyp.end());
    mp4.resize(5000, 0x42);
    Bytes vop(5000, 0x55);
    Put(vop, 100, {0, 0, 1, 0xB6});
    orvfix::StartCodeWriter preds(0);
    for (int i = 0; i < 20; ++i)
        preds.Pred(Bytes(300, 0x20));
    orvfix::StartCodeWriter rate0(0);
    rate0.Key(Bytes(2000, 0x10), 2, 0, 704, 576, kT);
    rate0.Pred(Bytes(2000, 0x20));
    const struct {
        const char* name;
        Bytes data;
        uint32_t type;
    } cases[] = {
        {"mp4", mp4, 7}, {"vop", vop, 4}, {"preds only", preds.Data(), 1}, {"rate 0", rate0.Data(), 1}};
    for (const auto& c : cases) {
        const std::string path = dir.Write(std::string(c.name) + ".bin", c.data);
        CDataManager dm;
        ASSERT_EQ(dm.OpenFile(133, path.c_str()), 3u) << c.name;
        EXPECT_EQ(dm.GetSourceFileType(), c.type) << c.name;
        EXPECT_EQ(dm.IsIndexReady(), 0u) << c.name;
        EXPECT_EQ(dm.GetFileTotalFrames(), 0u) << c.name;
        EXPECT_EQ(dm.GetIndexCount(), 0u) << c.name;
        FramePosInfo p{};
        EXPECT_EQ(dm.GetKeyFramePos(0, 1, &p), 0) << c.name;
        EXPECT_EQ(cb.calls.count, 0) << c.name;
        if (c.type != 7) {
            uint8_t buf[64];
            EXPECT_GT(dm.ReadData(buf, sizeof(buf)), 0) << c.name;
        }
    }
}

// A data manager that indexed a file takes the stored index on its next open, without sniffing.
TEST(IndexBuild, SecondOpenUsesTheIndexAlreadyHeld) {
    FileRefCallback cb(134);
    ScratchDir dir;
    const std::string path = dir.Write("sc.bin", TwoKeyStartCode(1024));
    CDataManager dm;
    ASSERT_EQ(dm.OpenFile(134, path.c_str()), 3u);
    EXPECT_EQ(dm.GetDataStart(), 1024u);
    ASSERT_EQ(dm.GetIndexCount(), 3u);
    ASSERT_EQ(dm.OpenFile(134, path.c_str()), 3u);
    EXPECT_EQ(cb.calls.count, 2);
    EXPECT_EQ(dm.GetIndexCount(), 3u);
    EXPECT_EQ(dm.GetFileTime(), 4u);
}

// The callback comes after the open is complete: the read offset already stands at the data start,
// the index block can be taken, and a callback that deletes the data manager (as closing the port
// from inside it does) leaves nothing behind that the open still touches.
TEST(IndexBuild, FileIndexReadyCallbackIsTheLastActionOfOpenFile) {
    FileRefCallback cb(135);
    ScratchDir dir;
    const std::string path = dir.Write("sc.bin", TwoKeyStartCode(128));
    {
        CDataManager dm;
        cb.calls.dm = &dm;
        ASSERT_EQ(dm.OpenFile(135, path.c_str()), 3u);
        EXPECT_EQ(cb.calls.count, 1);
        EXPECT_EQ(cb.calls.readOffset, 128);
        EXPECT_EQ(cb.calls.ready, 1u);
        EXPECT_EQ(cb.calls.blockLen, 20u + 3u * 20u);
    }
    cb.calls = RefCalls{};
    cb.calls.dm = new CDataManager;
    cb.calls.deleteIt = true;
    CDataManager* dm = cb.calls.dm;
    EXPECT_EQ(dm->OpenFile(135, path.c_str()), 3u);
    EXPECT_EQ(cb.calls.count, 1);
    EXPECT_EQ(cb.calls.dm, nullptr);
}

// Through the exports: the callback takes the index block and closes the port while the open export
// is still running.
TEST(IndexBuild, CallbackMayUseAndClosePortThroughTheExports) {
    static uint32_t s_len;
    static int32_t s_got;
    static int32_t s_closed;
    s_len = 0;
    s_got = s_closed = -1;
    const int32_t port = 136;
    ASSERT_EQ(ORVANE_SetFileRefCallBack(
                  port,
                  [](int32_t p, void*) {
                      CDataManager* data = g_portManager.m_pDataManager[p];
                      data->GetIndex(nullptr, &s_len);
                      std::vector<uint8_t> block(s_len);
                      s_got = data->GetIndex(block.data(), &s_len);
                      s_closed = ORVANE_CloseFile(p);
                  },
                  nullptr),
              1);
    ScratchDir dir;
    const std::string path = dir.Write("sc.bin", TwoKeyStartCode(0));
    EXPECT_EQ(ORVANE_OpenFile(port, path.c_str()), 1);
    EXPECT_EQ(s_len, 80u);
    EXPECT_EQ(s_got, 1);
    EXPECT_EQ(s_closed, 1);
    EXPECT_EQ(g_portManager.m_pDataManager[port], nullptr);
    ORVANE_SetFileRefCallBack(port, nullptr, nullptr);
    ORVANE_Stop(port);
}

// The export's *length on entry is the client's buffer size: a buffer smaller than the block gets
// nothing written and learns the size it needs; one of exactly that size ending at a protected page
// gets the block; 0 on entry still means a buffer of the queried size.
TEST(IndexBuild, IndexExportHonoursTheClientBufferSize) {
    const int32_t port = 141;
    ScratchDir dir;
    const std::string path = dir.Write("sc.bin", TwoKeyStartCode(0));
    ASSERT_EQ(ORVANE_OpenFile(port, path.c_str()), 1);
    uint32_t needed = 0;
    EXPECT_EQ(ORVANE_GetRefValue(port, nullptr, &needed), 0);
    ASSERT_EQ(needed, 80u);
    Bytes reference(needed);
    uint32_t length = 0;
    ASSERT_EQ(ORVANE_GetRefValue(port, reference.data(), &length), 1);
    EXPECT_EQ(length, needed);

    for (uint32_t size : {1u, 20u, 79u}) {
        orvfix::GuardedBuffer small(size);
        ASSERT_TRUE(small);
        std::memset(small.data(), 0xAB, size);
        length = size;
        EXPECT_EQ(ORVANE_GetRefValue(port, small.data(), &length), 0) << size;
        EXPECT_EQ(length, needed) << size;
        for (uint32_t i = 0; i < size; ++i)
            ASSERT_EQ(small.data()[i], 0xAB) << "written at " << i << " of " << size;
    }
    for (uint32_t entry : {80u, 0u}) {
        orvfix::GuardedBuffer exact(needed);
        ASSERT_TRUE(exact);
        length = entry;
        EXPECT_EQ(ORVANE_GetRefValue(port, exact.data(), &length), 1) << entry;
        EXPECT_EQ(length, needed);
        EXPECT_EQ(Bytes(exact.data(), exact.data() + needed), reference) << entry;
    }
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
}

// The reader of an imported kind walks frames; an imported kind without a reader does not.
TEST(IndexBuild, ImportedKindPicksTheReader) {
    ScratchDir dir;
    const std::string path = dir.Write("sc.bin", TwoKeyStartCode(0));
    Bytes block;
    {
        CDataManager dm;
        ASSERT_EQ(dm.OpenFile(137, path.c_str()), 3u);
        uint32_t len = 0;
        dm.GetIndex(nullptr, &len);
        block.resize(len);
        ASSERT_EQ(dm.GetIndex(block.data(), &len), 1);
    }
    for (uint32_t type : {1u, 0u, 3u, 4u, 99u}) {
        PutLe32(block, 16, type);
        CDataManager dm;
        ASSERT_EQ(dm.SetIndex(block.data(), static_cast<uint32_t>(block.size())), 1);
        ASSERT_EQ(dm.OpenFile(137, path.c_str()), 3u) << type;
        EXPECT_EQ(dm.GetFrameOffset(1), type == 1 ? 2016u + 308u : 0u) << type;
    }
}

// Motion grids found through an index the start-code reader built.
TEST(IndexBuild, MotionSearchOverAReaderBuiltIndex) {
    ScratchDir dir;
    orvfix::StartCodeWriter w(0);
    const int rows = 18, cols = 22; // 352 x 288
    for (int k = 0; k < 4; ++k) {
        w.Key(Bytes(1000, 0x10), 2, 25, 352, 288, kT + k);
        Bytes cells(rows * cols, 0);
        if (k == 1 || k == 3) cells[5 * cols + 7] = static_cast<uint8_t>(100 + k);
        w.Motion(rows, cols, cells);
        for (int i = 0; i < 24; ++i)
            w.Pred(Bytes(200, 0x20));
    }
    const std::string path = dir.Write("md.bin", w.Data());
    CDataManager dm;
    ASSERT_EQ(dm.OpenFile(138, path.c_str()), 3u);
    ASSERT_EQ(dm.GetIndexCount(), 5u); // four key frames (0, 25, 50, 75) and the closing entry
    EXPECT_EQ(dm.GetIndexEntry(3)->FrameNum, 75u);
    const RECT r = {0, 0, 352, 288};
    ASSERT_EQ(dm.SetMDRange(0, 99, 1, &r), 1);
    ASSERT_EQ(dm.SetMDThreshold(100), 1);
    uint32_t level = 0;
    EXPECT_EQ(dm.GetMDPosition(1, 0, &level), 25u);
    EXPECT_EQ(level, 101u);
    EXPECT_EQ(dm.GetMDPosition(1, 25, &level), 75u);
    EXPECT_EQ(level, 103u);
    EXPECT_EQ(dm.GetMDPosition(0, 75, &level), 25u);
    EXPECT_EQ(dm.GetMDPosition(0, 25, &level), 0u);
}
