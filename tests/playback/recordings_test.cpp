// Recordings and live streams played end to end through the exports: the pictures the client
// receives equal ffmpeg's decode of the same stream, the window shows the last picture, pacing
// follows the frame rate, and the end of a file is reported once per pass.
#include <libyuv.h>

#include "PlaybackTestUtil.h"
#include "source/DataManager.h"

using namespace playtest;

namespace {

struct RecordingCase {
    const char* media;
    Format format;
    uint32_t decodeMode; // 3: decode-only; 1: the window draws and the callback gets a copy
};

std::ostream& operator<<(std::ostream& out, const RecordingCase& c) {
    return out << c.media << " " << FormatName(c.format) << " mode " << c.decodeMode;
}

struct Recordings : PlaybackTest, ::testing::WithParamInterface<RecordingCase> {};

} // namespace

// Every picture reaches the decode callback, with its size, byte for byte as ffmpeg decodes it.
TEST_P(Recordings, DecodeCallbackGetsEveryPictureAsFfmpegDecodesIt) {
    const RecordingCase c = GetParam();
    const std::vector<uint64_t>& reference = ReferenceHashes(c.media);
    if (reference.empty()) GTEST_SKIP() << "no ffmpeg media";
    const std::string file = WriteRecording(dir, c.media, c.format);
    ASSERT_FALSE(file.empty());
    int w = 0, h = 0;
    MediaSize(c.media, &w, &h);

    const int32_t port = 20;
    ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
    ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
    ASSERT_EQ(ORVANE_SetDecCBStream(port, c.decodeMode), 1);
    ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
    ASSERT_EQ(ORVANE_Play(port, Window()), 1);
    PlayFast(port);
    ASSERT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() == 1; })) << Pictures(port).count.load();

    std::vector<uint64_t> got = Pictures(port).Hashes();
    EXPECT_EQ(got.size(), reference.size());
    size_t equal = 0;
    for (size_t i = 0; i < std::min(got.size(), reference.size()); ++i)
        equal += got[i] == reference[i];
    EXPECT_EQ(equal, reference.size()) << "pictures equal to ffmpeg's";
    for (const auto& size : Pictures(port).Sizes())
        ASSERT_EQ(size, std::make_pair(w, h));
    EXPECT_EQ(g_portManager.m_pPlayer[port]->GetPlayedFrames(), reference.size());
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
}

INSTANTIATE_TEST_SUITE_P(Files, Recordings,
                         ::testing::Values(RecordingCase{"h264_352x288_25.h264", Format::StartCode, 3},
                                           RecordingCase{"h264_352x288_25.h264", Format::Qmav, 3},
                                           RecordingCase{"h264_352x288_25.h264", Format::Avi, 1},
                                           RecordingCase{"h265_352x288_25.h265", Format::StartCode, 1},
                                           RecordingCase{"h265_352x288_25.h265", Format::Qmav, 3},
                                           RecordingCase{"h265_352x288_25.h265", Format::Avi, 3},
                                           RecordingCase{"h264_1920x1080_25_long.h264", Format::StartCode, 3},
                                           RecordingCase{"h265_1920x1080_25_long.h265", Format::Qmav, 3}));

// With a window and no picture callback the decoder draws: after the end of the file the window
// shows the last picture, and the played frames count every picture.
TEST_F(PlaybackTest, WindowShowsTheLastPictureAndPlayedFramesCountThem) {
    for (const char* media : {"h264_352x288_25.h264", "h265_352x288_25.h265"}) {
        SCOPED_TRACE(media);
        const std::vector<uint64_t>& reference = ReferenceHashes(media);
        if (reference.empty()) GTEST_SKIP() << "no ffmpeg media";
        const std::string file = WriteRecording(dir, media, Format::StartCode);
        const int32_t port = 21;
        HWND window = Window(352, 288);
        UseGdi(port);
        ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
        ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
        ASSERT_EQ(ORVANE_Play(port, window), 1);
        PlayFast(port);
        ASSERT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() == 1; }));
        EXPECT_EQ(g_portManager.m_pPlayer[port]->GetPlayedFrames(), reference.size());
        EXPECT_EQ(Pictures(port).count.load(), 0); // no callback, no copies
        EXPECT_LE(LargestDifference(window, ReferenceLastFrame(media), 352, 288), 2);
        EXPECT_EQ(ORVANE_Stop(port), 1);
        EXPECT_EQ(ORVANE_CloseFile(port), 1);
        Pictures(port).Clear();
    }
}

// A 25 fps file plays in its duration (within 10 %); the same bytes as a stream of open mode 0
// are not paced.
TEST_F(PlaybackTest, FilesArePacedAndStreamsOfOpenModeZeroAreNot) {
    const std::string media = "h264_352x288_25.h264";
    const std::vector<uint64_t>& reference = ReferenceHashes(media);
    if (reference.empty()) GTEST_SKIP() << "no ffmpeg media";
    const std::string file = WriteRecording(dir, media, Format::StartCode);
    const double duration = reference.size() / 25.0;

    const int32_t port = 22;
    UseGdi(port); // a pacing test: no first-context set-up of the GL driver inside the timing
    ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
    ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
    ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(ORVANE_Play(port, Window()), 1);
    ASSERT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() == 1; }));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_NEAR(took, duration, duration * 0.10);
    EXPECT_EQ(Pictures(port).count.load(), static_cast<int>(reference.size()));
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);

    Pictures(port).Clear();
    ASSERT_EQ(ORVANE_OpenStream(port, nullptr, 0, 4 * 1024 * 1024), 1);
    ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1); // Stop dropped it
    start = std::chrono::steady_clock::now();
    ASSERT_EQ(ORVANE_Play(port, Window()), 1);
    ASSERT_TRUE(FeedStream(port, orvfix::LoadFile(file), 7));
    ASSERT_TRUE(WaitFor([&] { return Pictures(port).count.load() == static_cast<int>(reference.size()); }));
    took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, duration / 2);
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseStream(port), 1);
}

namespace {
std::atomic<int> g_endMessages{0};
}

// The end of a file: the message (port, port) is posted once and the file-end callback runs once;
// a seek back and a second pass to the end report it again, with every picture once more.
TEST_F(PlaybackTest, EndOfFileOncePerPassAlsoAfterSeekingBack) {
    const std::string media = "h264_352x288_25.h264";
    const std::vector<uint64_t>& reference = ReferenceHashes(media);
    if (reference.empty()) GTEST_SKIP() << "no ffmpeg media";
    const std::string file = WriteRecording(dir, media, Format::Qmav);
    const int32_t port = 23;
    const uint32_t message = 0x8400;
    HWND window = Window();
    ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
    ASSERT_EQ(ORVANE_SetFileEndMsg(port, window, message), 1);
    ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
    ASSERT_EQ(ORVANE_SetDecCBStream(port, 1), 1); // drawn and copied, so that Fast applies
    ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
    ASSERT_EQ(ORVANE_Play(port, window), 1);
    PlayFast(port);
    auto messages = [&] {
        int n = 0;
        OrvPostedMessage m{};
        while (OrvPlatform_TakeMessage(window, &m)) {
            EXPECT_EQ(m.message, message);
            EXPECT_EQ(m.wParam, static_cast<WPARAM>(port));
            EXPECT_EQ(m.lParam, static_cast<LPARAM>(port));
            ++n;
        }
        return n;
    };
    ASSERT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() == 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Pictures(port).fileEnds.load(), 1);
    EXPECT_EQ(messages(), 1);
    EXPECT_EQ(Pictures(port).count.load(), static_cast<int>(reference.size()));

    CPlayer* player = g_portManager.m_pPlayer[port];
    ASSERT_EQ(player->SetCurrentFrameNum(0), 1u);
    ASSERT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() == 2; }));
    EXPECT_EQ(messages(), 1);
    EXPECT_EQ(Pictures(port).count.load(), 2 * static_cast<int>(reference.size()));
    std::vector<uint64_t> got = Pictures(port).Hashes();
    EXPECT_TRUE(std::equal(reference.begin(), reference.end(), got.begin() + reference.size()));
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
}

// A live stream: the recording's bytes pushed from another thread in chunks of random sizes
// give the same pictures as the file; the source-buffer callback fires once until re-armed.
TEST_F(PlaybackTest, LiveStreamInRandomChunksGivesTheFilesPictures) {
    for (const char* media : {"h264_352x288_25.h264", "h265_352x288_25.h265"}) {
        SCOPED_TRACE(media);
        const std::vector<uint64_t>& reference = ReferenceHashes(media);
        if (reference.empty()) GTEST_SKIP() << "no ffmpeg media";
        const Bytes bytes = orvfix::LoadFile(WriteRecording(dir, media, Format::StartCode));
        const int32_t port = 24;
        ASSERT_EQ(ORVANE_OpenStream(port, nullptr, 0, 256 * 1024), 1);
        ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
        ASSERT_EQ(ORVANE_SetSourceBufCallBack(port, 0, &SourceBufCb, nullptr), 1);
        ASSERT_EQ(ORVANE_Play(port, Window()), 1);
        ASSERT_TRUE(WaitFor([&] { return Pictures(port).sourceBufs.load() == 1; })); // empty at the start
        std::thread feeder([&] { EXPECT_TRUE(FeedStream(port, bytes, 99, 20000)); });
        feeder.join();
        EXPECT_TRUE(WaitFor([&] { return Pictures(port).count.load() >= static_cast<int>(reference.size()); }));
        WaitQuiet(port, 100ms); // and nothing more comes
        std::vector<uint64_t> got = Pictures(port).Hashes();
        EXPECT_EQ(got.size(), reference.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), reference.begin()));
        EXPECT_EQ(Pictures(port).sourceBufs.load(), 1); // drained again, but not re-armed
        ASSERT_EQ(ORVANE_ResetSourceBufFlag(port), 1);
        ASSERT_TRUE(WaitFor([&] { return Pictures(port).sourceBufs.load() == 2; }));
        EXPECT_EQ(ORVANE_Stop(port), 1);
        EXPECT_EQ(ORVANE_CloseStream(port), 1);
        Pictures(port).Clear();
    }
}

// A picture asked for while a window plays: the client gets its own copy of a decoded picture,
// with the picture's real size.
TEST_F(PlaybackTest, PictureRequestGivesTheClientACopyOfADecodedPicture) {
    const std::string media = "h264_352x288_25.h264";
    const std::vector<uint64_t>& reference = ReferenceHashes(media);
    if (reference.empty()) GTEST_SKIP() << "no ffmpeg media";
    const int32_t port = 25;
    ASSERT_EQ(ORVANE_OpenFile(port, WriteRecording(dir, media, Format::StartCode).c_str()), 1);
    ASSERT_EQ(ORVANE_Play(port, Window()), 1);
    CPlayer* player = g_portManager.m_pPlayer[port];
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> picture;
        int32_t w = 0, h = 0;
        ASSERT_EQ(player->RequestPicture(&picture, &w, &h), 1);
        EXPECT_EQ(w, 352);
        EXPECT_EQ(h, 288);
        ASSERT_EQ(picture.size(), size_t(352) * 288 * 3 / 2);
        EXPECT_NE(std::find(reference.begin(), reference.end(), Hash(picture.data(), picture.size())),
                  reference.end());
    }
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
}

// ORVANE_ChangeWnd while playing: the pictures go on in the new window.
TEST_F(PlaybackTest, ChangeWndMovesTheDrawingToTheNewWindow) {
    const std::string media = "h264_352x288_25.h264";
    if (ReferenceHashes(media).empty()) GTEST_SKIP() << "no ffmpeg media";
    const int32_t port = 26;
    HWND first = Window(352, 288), second = Window(352, 288);
    UseGdi(port);
    ASSERT_EQ(ORVANE_OpenFile(port, WriteRecording(dir, media, Format::StartCode).c_str()), 1);
    ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
    ASSERT_EQ(ORVANE_Play(port, first), 1);
    CPlayer* player = g_portManager.m_pPlayer[port];
    ASSERT_TRUE(WaitFor([&] { return player->GetPlayedFrames() >= 5; }));
    ASSERT_EQ(ORVANE_ChangeWnd(port, second), 1);
    PlayFast(port);
    ASSERT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() == 1; }));
    const Bytes last = ReferenceLastFrame(media);
    EXPECT_LE(LargestDifference(second, last, 352, 288), 2);
    EXPECT_GT(LargestDifference(first, last, 352, 288), 2); // stayed at an early picture
    const int repaints = OrvPlatform_GetInvalidateCount(second);
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_GT(OrvPlatform_GetInvalidateCount(second), repaints); // the stop repaints the new window
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
}

// A file still being written: 38 packets are played to their end (the end-of-file drain hands out
// the pictures the decoder held and empties its references), then the other packets are
// appended. Every picture of the whole file comes out once, in order, as ffmpeg decodes it.
TEST_F(PlaybackTest, AFileThatGrowsAfterItsEndPlaysEveryAppendedPicture) {
    for (const char* media : {"h264_352x288_25.h264", "h264_352x288_25_bf.h264", "h265_352x288_25.h265"}) {
        SCOPED_TRACE(media);
        const std::vector<uint64_t>& reference = ReferenceHashes(media);
        if (reference.empty()) GTEST_SKIP() << "no ffmpeg media";
        const std::vector<Bytes> frames = MediaFrames(media);
        ASSERT_EQ(frames.size(), reference.size());
        const orvfix::RecordingOptions o = OptionsFor(media);
        const Bytes whole = MakeRecording(frames, Format::StartCode, o);
        const Bytes first = MakeRecording({frames.begin(), frames.begin() + 38}, Format::StartCode, o);
        ASSERT_TRUE(std::equal(first.begin(), first.end(), whole.begin()));
        const std::string file = dir.path + "/growing.rec";
        ASSERT_TRUE(orvfix::SaveFile(file, first));

        const int32_t port = 28;
        ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
        ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
        ASSERT_EQ(ORVANE_SetDecCBStream(port, 1), 1);
        ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
        ASSERT_EQ(ORVANE_Play(port, Window()), 1);
        PlayFast(port);
        ASSERT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() == 1; }));
        EXPECT_EQ(Pictures(port).count.load(), 38); // a finished file shows every picture

        FILE* out = std::fopen(file.c_str(), "ab");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(std::fwrite(whole.data() + first.size(), 1, whole.size() - first.size(), out),
                  whole.size() - first.size());
        std::fclose(out);
        EXPECT_TRUE(WaitFor([&] { return Pictures(port).count.load() >= static_cast<int>(reference.size()); }));
        WaitQuiet(port, 200ms);
        const std::vector<uint64_t> got = Pictures(port).Hashes();
        EXPECT_EQ(got.size(), reference.size());
        size_t same = 0;
        while (same < std::min(got.size(), reference.size()) && got[same] == reference[same])
            ++same;
        EXPECT_EQ(same, reference.size()) << "the first picture that differs";
        EXPECT_EQ(ORVANE_Stop(port), 1);
        EXPECT_EQ(ORVANE_CloseFile(port), 1);
        Pictures(port).Clear();
    }
}
