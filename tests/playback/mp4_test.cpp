// MP4 files through the exports: opened with the MP4 library beside the module, indexed once,
// played through the parser, decoders and window like any recording.
#include <cmath>
#include <cstring>

#include <dlfcn.h>
#include <libyuv.h>

#include "PlaybackTestUtil.h"
#include "common/SiblingLibrary.h"
#include "quorrel.h"
#include "source/DataManager.h"

using namespace playtest;

namespace {

// ffprobe's count of video packets and the video stream's duration.
uint32_t ProbeFrames(const std::string& path) {
    // Counting packets makes ffprobe read through the stream instead of trusting a count in the
    // header. The csv output without its section name is a bare number, which atoi can read.
    const std::string cmd = "ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets "
                            "-of csv=p=0 '" + path + "' 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    // The zeroed buffer is the failure path: if popen fails or ffprobe prints nothing, atoi sees
    // an empty string and the result is 0.
    char buf[64] = {};
    if (p != nullptr) {
        if (std::fgets(buf, sizeof(buf), p) == nullptr) buf[0] = 0;
        ::pclose(p);
    }
    return static_cast<uint32_t>(std::atoi(buf));
}
// Returns seconds with their fraction, or 0 when ffprobe gives no number. The caller rounds down.
double ProbeDuration(const std::string& path) {
    const std::string cmd =
        "ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 '" + path + "' 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[64] = {};
    if (p != nullptr) {
        if (std::fgets(buf, sizeof(buf), p) == nullptr) buf[0] = 0;
        ::pclose(p);
    }
    return std::atof(buf);
}

// Counts index callbacks per port. The counters live as long as the process, so a test zeroes its
// port's entry before opening a file.
std::atomic<int> g_indexCalls[ORVANE_MAX_PORT];
void OnIndex(int32_t port, void*) {
    // The port is checked before it is used as an array index.
    if (IsValidPort(port)) g_indexCalls[port]++;
}

// The MP4 library is found beside the module that the tests link.
struct Mp4Playback : PlaybackTest {
    void SetUp() override {
        PlaybackTest::SetUp();
        // Has to be set before a test opens an MP4 file, because the library is looked up from
        // this path.
        SetModulePathForTest(ORVANE_MODULE_FILE);
    }
    void TearDown() override {
        PlaybackTest::TearDown();
        // Cleared after the base teardown, so the path stays in place while the base class cleans
        // up and does not carry over into later tests of the same process.
        SetModulePathForTest(nullptr);
    }
};

struct Mp4File : Mp4Playback, testing::WithParamInterface<const char*> {};

// Stops the port and returns how long the call took. It uses EXPECT because a gtest ASSERT can
// only stand in a function returning void; the time is returned even if Stop fails. The steady
// clock is not moved by changes to the system time.
std::chrono::milliseconds TimedStop(int32_t port) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ORVANE_Stop(port), 1);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

} // namespace

// Compares the library's view of each file with two outside sources: ffprobe for the frame count
// and duration, and ffmpeg's decoded pictures for the content.
TEST_P(Mp4File, OpensWithTheLibrarysCountsAndPlaysEveryPictureAsFfmpegDecodesIt) {
    const std::string media = GetParam();
    const std::vector<uint64_t>& reference = ReferenceHashes(media);
    if (reference.empty()) GTEST_SKIP() << "no ffmpeg media";
    const std::string path = orvfix::MediaPath(media);
    const int32_t port = 70;
    g_indexCalls[port] = 0;
    // Registered before OpenFile, because the count is checked straight after the open, without
    // waiting.
    ASSERT_EQ(ORVANE_SetFileRefCallBack(port, &OnIndex, nullptr), 1);
    ASSERT_EQ(ORVANE_OpenFile(port, path.c_str()), 1);
    EXPECT_EQ(g_indexCalls[port].load(), 1);
    CDataManager* dm = g_portManager.m_pDataManager[port].load();
    ASSERT_NE(dm, nullptr);
    EXPECT_EQ(dm->GetSourceFileType(), uint32_t(SOURCE_FILE_MP4));
    EXPECT_EQ(dm->GetFileTotalFrames(), ProbeFrames(path));
    // The file time is in whole seconds, rounded down: 10.96 gives 10. The tiny addition keeps a
    // value that lands a hair below a whole number, such as 9.9999999999, from losing a second.
    EXPECT_EQ(dm->GetFileTime(), static_cast<uint32_t>(std::floor(ProbeDuration(path) + 1e-9)));

    ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
    ASSERT_EQ(ORVANE_SetDecCBStream(port, 1), 1);
    ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
    ASSERT_EQ(ORVANE_Play(port, Window()), 1);
    PlayFast(port);
    ASSERT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() >= 1; }));
    // The wait above ends at the first file end. This pause gives a wrong second one time to
    // arrive, so that the check for exactly one means something.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Pictures(port).fileEnds.load(), 1);
    // The lists are compared whole, so a missing, extra, changed or misplaced picture fails here.
    EXPECT_EQ(Pictures(port).Hashes(), reference);
    EXPECT_EQ(g_portManager.m_pPlayer[port]->GetPlayedFrames(), reference.size());
    // Still one after the play: playing must not index the file again.
    EXPECT_EQ(g_indexCalls[port].load(), 1);
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
    ORVANE_SetFileRefCallBack(port, nullptr, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Files, Mp4File,
                         testing::Values("h264_352x288_25.mp4", "h264_352x288_25_aac8k_faststart.mp4",
                                         "h265_352x288_25_aac48k.mp4", "h265_352x288_25_faststart.mp4",
                                         "h264_1920x1080_25.mp4", "h265_1920x1080_25_aac48k.mp4",
                                         "h264_352x288_25_bf.mp4", "h265_352x288_25_bf.mp4",
                                         "h265_352x288_25_frag.mp4", "h264_1920x1080_25_qp0.mp4"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             // gtest allows only letters, digits and underscores in a test name,
                             // so h264_352x288_25.mp4 becomes h264_352x288_25_mp4. Names must also
                             // be unique: two media files that differ only in punctuation would
                             // clash.
                             std::string n = info.param;
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

TEST_F(Mp4Playback, WindowShowsTheLastPictureAndPlayedFramesAreTheSamples) {
    for (const char* media : {"h264_352x288_25_aac8k_faststart.mp4", "h265_352x288_25_aac48k.mp4"}) {
        SCOPED_TRACE(media);
        const std::vector<uint64_t>& reference = ReferenceHashes(media);
        // GTEST_SKIP returns from the whole test, not just from this pass of the loop.
        if (reference.empty()) GTEST_SKIP() << "no ffmpeg media";
        const int32_t port = 71;
        HWND window = Window(352, 288);
        UseGdi(port); // BT.601 colours of the reference
        ASSERT_EQ(ORVANE_OpenFile(port, orvfix::MediaPath(media).c_str()), 1);
        ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
        ASSERT_EQ(ORVANE_Play(port, window), 1);
        PlayFast(port);
        ASSERT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() == 1; }));
        EXPECT_EQ(g_portManager.m_pPlayer[port]->GetPlayedFrames(), reference.size());
        EXPECT_LE(LargestDifference(window, ReferenceLastFrame(media), 352, 288), 2);
        EXPECT_EQ(ORVANE_Stop(port), 1);
        EXPECT_EQ(ORVANE_CloseFile(port), 1);
        // Both passes use the same port, so the first file's results are dropped before the second
        // is played.
        Pictures(port).Clear();
    }
}

// Damaged MP4 files open without an index or play what is readable; the port stops at once and
// plays a good file afterwards.
TEST_F(Mp4Playback, DamagedFilesOpenWithoutIndexOrPlayWhatIsReadable) {
    // The two sources differ in layout. A faststart file has its index (moov) before the media
    // data, the other has it at the end, so cutting the end of each damages a different part.
    const std::string good = orvfix::MediaPath("h264_352x288_25_aac8k_faststart.mp4");
    const std::string last = orvfix::MediaPath("h264_352x288_25.mp4");
    if (good.empty() || last.empty()) GTEST_SKIP() << "no ffmpeg media";
    const Bytes front = orvfix::LoadFile(good), tail = orvfix::LoadFile(last);
    std::vector<std::pair<std::string, Bytes>> cases;
    // Losing the last 1500 bytes cuts into the index at the end of the file.
    cases.emplace_back("moov_cut", Bytes(tail.begin(), tail.end() - 1500));
    cases.emplace_back("moov_missing", Bytes(tail.begin(), tail.begin() + tail.size() * 3 / 4));
    // The index at the front survives, but the later samples it lists are no longer in the file.
    cases.emplace_back("mdat_cut", Bytes(front.begin(), front.begin() + front.size() / 2));
    Bytes garbage(front.begin(), front.begin() + 32);
    // A formula rather than random numbers, so every run tests the same bytes: 7, 138, 13 and so
    // on.
    for (size_t i = 0; i < 20000; ++i)
        garbage.push_back(static_cast<uint8_t>(i * 131 + 7));
    cases.emplace_back("garbage_after_ftyp", garbage);
    Bytes far = front;
    // After the four letters of stco come 4 bytes of version and flags and 4 of entry count, so
    // the first chunk offset starts at i + 12, high byte first. Setting that byte to 0x7F moves
    // the offset to at least 0x7F000000, about 2 GB, far past the end. Each stco box found is
    // changed, but only its first entry. The bound is written as i + 16 < size because subtracting
    // from an unsigned size could wrap.
    for (size_t i = 0; i + 16 < far.size(); ++i)
        if (std::memcmp(far.data() + i, "stco", 4) == 0 && i + 16 < far.size()) far[i + 12] = 0x7F;
    cases.emplace_back("offsets_past_end", far);
    const int32_t port = 72;
    HWND window = Window();
    const size_t frames = ReferenceHashes("h264_352x288_25_aac8k_faststart.mp4").size();
    // All cases run on one port, so state left behind by one damaged file would disturb the next,
    // or the good file played last.
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const std::string file = dir.path + "/" + name + ".mp4";
        ASSERT_TRUE(orvfix::SaveFile(file, bytes));
        Pictures(port).Clear();
        // Opening must succeed even when no index can be read.
        ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
        ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
        ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
        ASSERT_EQ(ORVANE_Play(port, window), 1);
        PlayFast(port);
        // Every damaged file must still report its end, even if it gave no picture.
        ASSERT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() >= 1; }));
        // Only an upper bound: how many pictures survive depends on the damage, and none at all is
        // allowed.
        EXPECT_LE(Pictures(port).count.load(), static_cast<int>(frames));
        EXPECT_LT(TimedStop(port), 1000ms);
        EXPECT_EQ(ORVANE_CloseFile(port), 1);
    }
    Pictures(port).Clear();
    ASSERT_EQ(ORVANE_OpenFile(port, good.c_str()), 1);
    ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
    ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
    ASSERT_EQ(ORVANE_Play(port, window), 1);
    PlayFast(port);
    ASSERT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() >= 1; }));
    // The good file must match exactly, unlike the damaged ones.
    EXPECT_EQ(Pictures(port).Hashes(), ReferenceHashes("h264_352x288_25_aac8k_faststart.mp4"));
    EXPECT_LT(TimedStop(port), 1000ms);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
}

// A stop in the middle of a paced MP4 play returns at once.
TEST_F(Mp4Playback, StopWhilePlayingReturnsWithinASecond) {
    const std::string path = orvfix::MediaPath("h264_1920x1080_25_qp0.mp4");
    if (path.empty()) GTEST_SKIP() << "no ffmpeg media";
    const int32_t port = 73;
    ASSERT_EQ(ORVANE_OpenFile(port, path.c_str()), 1);
    ASSERT_EQ(ORVANE_Play(port, Window()), 1);
    // PlayFast is left out here, so the play runs at its normal pace and Stop has to interrupt it.
    std::this_thread::sleep_for(150ms);
    EXPECT_LT(TimedStop(port), 1000ms);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
}

// A recording made by the library's writing functions from parser records (H.264 with A-law,
// H.265 with AAC) opens as an MP4 file and plays every picture of the source.
TEST_F(Mp4Playback, ARecordingWrittenByTheLibraryReopensAsMp4AndPlays) {
    // RTLD_NOW resolves all symbols at load, so an unresolved one fails the assertion below
    // instead of a later call.
    void* lib = dlopen((std::string(ORVANE_BINARY_DIR) + "/lib/" + ORVANE_TOLLAN_FILE_NAME).c_str(), RTLD_NOW);
    ASSERT_NE(lib, nullptr);
    auto start = reinterpret_cast<TollanStartMp4Fn>(dlsym(lib, "StartMP4"));
    auto write = reinterpret_cast<TollanWriteFrameFn>(dlsym(lib, "WriteFrame"));
    auto close = reinterpret_cast<TollanCloseMp4Fn>(dlsym(lib, "CloseMP4"));
    ASSERT_TRUE(start && write && close);
    struct Case {
        const char* media;
        const char* audio;
        uint8_t audioCodec;
    };
    for (const Case& c : {Case{"h264_352x288_25.h264", "alaw_8000_mono.alaw", 14},
                          Case{"h265_352x288_25.h265", "aac_8000_mono.aac", 16}}) {
        SCOPED_TRACE(c.media);
        const std::vector<uint64_t>& reference = ReferenceHashes(c.media);
        const std::string audio = orvfix::MediaPath(c.audio);
        if (reference.empty() || audio.empty()) GTEST_SKIP() << "no ffmpeg media";
        orvfix::RecordingOptions o = OptionsFor(c.media);
        o.audioCodec = c.audioCodec;
        // AAC frames vary in length and must be split at their ADTS headers. A-law is one byte per
        // sample, so it can be cut anywhere: 320 bytes at 8000 Hz mono are 40 ms.
        o.audio = c.audioCodec == 16 ? orvfix::SplitAdts(orvfix::LoadFile(audio))
                                     : orvfix::ChunkBytes(orvfix::LoadFile(audio), 320);
        Bytes rec = orvfix::MakeStartCodeFile(MediaFrames(c.media), o);
        // Only the first four bytes are given; the language fills the other twelve with zeros.
        const uint8_t tail[16] = {0, 0, 1, 0xFB};
        rec.insert(rec.end(), tail, tail + sizeof(tail));
        const std::string out = dir.path + "/" + c.media + ".mp4";
        const int64_t h = start(out.c_str());
        // A handle of 1 or more means success.
        ASSERT_GE(h, 1);
        QuorrelHandle parser = Quorrel_Create(0, 0);
        Quorrel_InputData(parser, rec.data(), static_cast<uint32_t>(rec.size()));
        // The whole recording was fed in one call, so the loop drains the parser until it returns
        // null. Each record, video or audio, is written before the next is requested, so no record
        // pointer is held across calls.
        while (FrameInfo* f = Quorrel_GetNextFrame(parser))
            EXPECT_GE(write(h, f), 0);
        Quorrel_Destroy(parser);
        // The file must be finished before the port opens it below.
        ASSERT_EQ(close(h), 1);

        const int32_t port = 74;
        Pictures(port).Clear();
        ASSERT_EQ(ORVANE_OpenFile(port, out.c_str()), 1);
        CDataManager* dm = g_portManager.m_pDataManager[port].load();
        ASSERT_NE(dm, nullptr);
        EXPECT_EQ(dm->GetSourceFileType(), uint32_t(SOURCE_FILE_MP4));
        // Only video pictures count; the audio written beside them must not raise the total.
        EXPECT_EQ(dm->GetFileTotalFrames(), reference.size());
        ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
        ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
        ASSERT_EQ(ORVANE_Play(port, Window()), 1);
        PlayFast(port);
        ASSERT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() >= 1; }));
        EXPECT_EQ(Pictures(port).Hashes(), reference);
        EXPECT_EQ(ORVANE_Stop(port), 1);
        EXPECT_EQ(ORVANE_CloseFile(port), 1);
    }
}

// A play after a stop starts at the first frame again, as it does for the other containers: the
// MP4 reader keeps its own place in the file and is taken back with the read position.
TEST_F(Mp4Playback, PlayAfterStopStartsFromTheFirstFrameAgain) {
    const char* media = "h264_352x288_25_bf.mp4";
    const std::vector<uint64_t>& reference = ReferenceHashes(media);
    if (reference.empty()) GTEST_SKIP() << "no ffmpeg media";
    const int32_t port = 75;
    ASSERT_EQ(ORVANE_OpenFile(port, orvfix::MediaPath(media).c_str()), 1);
    // Set once for both rounds. The second round waits on it, so it has to survive the first Stop.
    ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Without this, the pictures of the stopped round would stand in front of the second
        // round's list.
        Pictures(port).Clear();
        ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
        ASSERT_EQ(ORVANE_SetDecCBStream(port, 1), 1);
        ASSERT_EQ(ORVANE_Play(port, nullptr), 1);
        PlayFast(port);
        if (round == 0) {
            // Stopped part way through the file.
            ASSERT_TRUE(WaitFor([&] { return Pictures(port).count.load() >= 20; }));
            // Stop without CloseFile: the file stays open, so the next Play has to go back to the
            // start by itself.
            ASSERT_EQ(ORVANE_Stop(port), 1);
            continue;
        }
        ASSERT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() >= 1; }));
        // If the second play went on from where the first stopped, the opening pictures would be
        // missing and the lists would differ.
        EXPECT_EQ(Pictures(port).Hashes(), reference);
    }
    // Ends the second round; the first was stopped inside the loop.
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
}
