// A playing port's source rewritten by client threads: a file opened on a port that plays a
// stream, an index imported into a port that plays a file without one, the stream open mode set
// while the port starts. The play thread never reads through a source being rewritten
// (ThreadSanitizer runs reported each of these), and the port plays on.
#include "PlaybackTestUtil.h"
#include "common/SiblingLibrary.h"
#include "source/DataManager.h"

using namespace playtest;

namespace {
const char* kMedia = "h264_352x288_25.h264";
}

TEST_F(PlaybackTest, OpenFileOnAPortPlayingAStreamPlaysTheFileOn) {
    if (ReferenceHashes(kMedia).empty()) GTEST_SKIP() << "no ffmpeg media";
    const Bytes stream = orvfix::LoadFile(WriteRecording(dir, kMedia, Format::StartCode));
    // A QMAV recording, and an MP4 file whose reader is made and indexes it meanwhile.
    const std::string files[] = {WriteRecording(dir, kMedia, Format::Qmav), orvfix::MediaPath("h264_352x288_25.mp4")};
    const int32_t port = 144;
    HWND window = Window();
    SetModulePathForTest(ORVANE_MODULE_FILE); // the MP4 library is found beside the module
    for (const std::string& file : files) {
        SCOPED_TRACE(file);

        Pictures(port).Clear();
        ASSERT_EQ(ORVANE_OpenStream(port, nullptr, 0, 1 << 20), 1);
        ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
        ASSERT_EQ(ORVANE_Play(port, window), 1);
        ASSERT_TRUE(FeedStream(port, stream, 7));
        ASSERT_TRUE(WaitFor([&] { return Pictures(port).count.load() >= 5; }));
        // No Stop: the play thread reads on while the file opens on the same source.
        ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
        EXPECT_GT(ORVANE_GetFileTotalFrames(port), 0u);
        // The play thread goes on over the new source (what it makes of bytes of another
        // container in its running parser is not defined); the port stays usable: stopped and
        // played again, it plays the file it opened.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(ORVANE_Stop(port), 1);
        Pictures(port).Clear();
        ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
        ASSERT_EQ(ORVANE_Play(port, window), 1);
        EXPECT_TRUE(WaitFor([&] { return Pictures(port).count.load() >= 30; })) << "the port does not play the file";
        EXPECT_EQ(ORVANE_Stop(port), 1);
        EXPECT_EQ(ORVANE_CloseFile(port), 1);
    }
    SetModulePathForTest(nullptr);
}

TEST_F(PlaybackTest, IndexImportedIntoAPortPlayingAFileWithoutOne) {
    if (ReferenceHashes(kMedia).empty()) GTEST_SKIP() << "no ffmpeg media";
    const std::string recording = WriteRecording(dir, kMedia, Format::StartCode);
    const int32_t port = 145, helper = 146;
    // The index block of the recording.
    ASSERT_EQ(ORVANE_OpenFile(helper, recording.c_str()), 1);
    uint32_t length = 0;
    ORVANE_GetRefValue(helper, nullptr, &length);
    ASSERT_GT(length, 20u);
    std::vector<uint8_t> block(length);
    ASSERT_EQ(ORVANE_GetRefValue(helper, block.data(), &length), 1);
    const uint32_t total = ORVANE_GetFileTotalFrames(helper);
    ASSERT_EQ(ORVANE_CloseFile(helper), 1);

    // The bare stream has no marker: it opens without a reader and without an index, and the
    // play thread reads it as plain bytes while the import rewrites the header it looks at.
    const std::string bare = orvfix::MediaPath(kMedia);
    ASSERT_EQ(ORVANE_OpenFile(port, bare.c_str()), 1);
    ASSERT_EQ(ORVANE_GetFileTotalFrames(port), 0u);
    ASSERT_EQ(ORVANE_Play(port, Window()), 1);
    CDataManager* data = g_portManager.m_pDataManager[port];
    ASSERT_TRUE(WaitFor([&] { return data->GetReadOffset() > 0; }));
    EXPECT_EQ(ORVANE_SetRefValue(port, block.data(), length), 1);
    EXPECT_EQ(ORVANE_GetFileTotalFrames(port), total);
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
    // The port is usable: it plays the recording with its own index.
    ASSERT_EQ(ORVANE_OpenFile(port, recording.c_str()), 1);
    ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
    Pictures(port).Clear();
    ASSERT_EQ(ORVANE_Play(port, Window()), 1);
    EXPECT_TRUE(WaitFor([&] { return Pictures(port).count.load() >= 3; }));
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
}

TEST_F(PlaybackTest, StreamOpenModeSetWhilePlayStarts) {
    const int32_t port = 147;
    HWND window = Window();
    ASSERT_EQ(ORVANE_OpenStream(port, nullptr, 0, 1 << 20), 1);
    std::atomic<bool> done{false};
    std::thread client([&] {
        for (uint32_t i = 0; !done.load(); ++i)
            ORVANE_SetStreamOpenMode(port, i & 1);
    });
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(ORVANE_Play(port, window), 1);
        ASSERT_EQ(ORVANE_Stop(port), 1);
    }
    done = true;
    client.join();
    EXPECT_EQ(ORVANE_SetStreamOpenMode(port, 1), 1);
    EXPECT_EQ(ORVANE_GetStreamOpenMode(port), 1u);
    EXPECT_EQ(ORVANE_SetStreamOpenMode(port, 0), 1);
    EXPECT_EQ(ORVANE_CloseStream(port), 1);
}
