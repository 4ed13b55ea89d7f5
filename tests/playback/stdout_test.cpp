// The library never writes to the client's standard output: a windowed client's standard output
// is its own channel (a terminal, or a pipe it writes its data to). Every text of the library
// goes to the debug trace instead.
#include "PlaybackTestUtil.h"

using namespace playtest;

namespace {

struct StdoutTest : PlaybackTest {};

// Opens, plays to the end (fast), stops and closes one file with stdout captured; what was printed.
std::string PlayFileCapturingStdout(StdoutTest& t, int32_t port, const std::string& path, bool decodeOnly) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ORVANE_OpenFile(port, path.c_str()), 1) << path;
    EXPECT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
    if (decodeOnly) {
        EXPECT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
        EXPECT_EQ(ORVANE_SetDecCBStream(port, 1), 1);
    }
    EXPECT_EQ(ORVANE_Play(port, decodeOnly ? nullptr : t.Window()), 1);
    for (int i = 0; i < 3; ++i)
        ORVANE_Fast(port);
    EXPECT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() >= 1; })) << path;
    ORVANE_GetPlayPos(port);
    ORVANE_GetPlayedTime(port);
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
    ORVANE_SetFileEndCallBack(port, nullptr, nullptr);
    ORVANE_SetDecCallBack(port, nullptr);
    return ::testing::internal::GetCapturedStdout();
}

} // namespace

// Start-code, QMAV and AVI recordings of H.264 and H.265 (B-frames too, whose held pictures once
// printed a line per packet), MP4 files with sound, in a window and to the decode callback.
TEST_F(StdoutTest, FilesOfEveryContainerPlayWithoutATextOnStandardOutput) {
    const int32_t port = 150;
    std::vector<std::string> paths;
    for (const char* media : {"h264_352x288_25_bf.h264", "h265_352x288_25_bf.h265"})
        for (Format f : {Format::StartCode, Format::Qmav, Format::Avi}) {
            const std::string path = WriteRecording(dir, media, f);
            if (!path.empty()) paths.push_back(path);
        }
    for (const char* media : {"h264_352x288_25_aac8k_faststart.mp4", "h265_352x288_25_aac48k.mp4"}) {
        const std::string path = orvfix::MediaPath(media);
        if (!path.empty()) paths.push_back(path);
    }
    if (paths.size() < 8) GTEST_SKIP() << "ffmpeg media missing";
    for (const std::string& path : paths)
        for (bool decodeOnly : {false, true}) {
            Pictures(port).Clear();
            EXPECT_EQ(PlayFileCapturingStdout(*this, port, path, decodeOnly), "")
                << path << (decodeOnly ? " (decode callback)" : " (window)");
        }
}

// A live stream fed in chunks, with a corrupt stretch the decoder refuses.
TEST_F(StdoutTest, ALiveStreamWithDamagedBytesPlaysWithoutATextOnStandardOutput) {
    const int32_t port = 151;
    const std::vector<Bytes> frames = MediaFrames("h264_352x288_25_bf.h264");
    if (frames.empty()) GTEST_SKIP() << "ffmpeg media missing";
    Bytes bytes = MakeRecording(frames, Format::StartCode, OptionsFor("h264_352x288_25_bf.h264"));
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 3000 && i < bytes.size(); ++i)
        bytes[i] ^= 0x5A;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(ORVANE_OpenStream(port, nullptr, 0, 1024 * 1024), 1);
    ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
    ASSERT_EQ(ORVANE_Play(port, Window()), 1);
    EXPECT_TRUE(FeedStream(port, bytes, 3));
    WaitQuiet(port);
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseStream(port), 1);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_GT(Pictures(port).count.load(), 10);
    EXPECT_EQ(printed, "");
}
