// Bad input played end to end: a truncated file, garbage between frames, a stream of random
// bytes, and key-frame time stamps crafted to make the pacing sleep. The port keeps working and
// ORVANE_Stop returns within a second.
#include <random>

#include "PlaybackTestUtil.h"

using namespace playtest;

namespace {

const char* kMedia = "h264_352x288_25.h264";

// Stops the port and tells how long the stop took.
std::chrono::milliseconds TimedStop(int32_t port) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ORVANE_Stop(port), 1);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// Plays a file unpaced to its end, with a decode callback that takes every picture.
void PlayToEnd(int32_t port, const std::string& file, HWND window) {
    Pictures(port).Clear();
    ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
    ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
    ASSERT_EQ(ORVANE_SetDecCBStream(port, 1), 1);
    ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
    ASSERT_EQ(ORVANE_Play(port, window), 1);
    PlayFast(port);
    ASSERT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() >= 1; }));
}

// After whatever came before, the port plays a good file to its end.
void ExpectPortStillPlays(int32_t port, const std::string& goodFile, HWND window) {
    PlayToEnd(port, goodFile, window);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(Pictures(port).Hashes(), ReferenceHashes(kMedia));
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
}

} // namespace

TEST_F(PlaybackTest, TruncatedFileAndGarbageBetweenFramesPlayWhatIsThere) {
    const std::vector<uint64_t>& reference = ReferenceHashes(kMedia);
    if (reference.empty()) GTEST_SKIP() << "no ffmpeg media";
    std::vector<Bytes> frames = MediaFrames(kMedia);
    const orvfix::RecordingOptions o = OptionsFor(kMedia);
    const Bytes whole = MakeRecording(frames, Format::StartCode, o);
    const std::string good = dir.path + "/good.rec";
    ASSERT_TRUE(orvfix::SaveFile(good, whole));

    // Cut in the middle of a packet.
    const std::string truncated = dir.path + "/truncated.rec";
    ASSERT_TRUE(orvfix::SaveFile(truncated, Bytes(whole.begin(), whole.begin() + whole.size() * 3 / 5 + 17)));
    // Bytes that belong to no packet between the packets.
    orvfix::StartCodeWriter garbage;
    std::mt19937 random(5);
    for (size_t i = 0; i < frames.size(); ++i) {
        uint32_t stamp =
            orvfix::AddSeconds(orvfix::PackTime(2024, 5, 6, 7, 8, 9), static_cast<int64_t>(i / 25));
        if (orvfix::IsKeyFrame(frames[i], 2))
            garbage.Key(frames[i], 2, 25, 352, 288, stamp);
        else
            garbage.Pred(frames[i]);
        Bytes junk(1 + random() % 300);
        for (uint8_t& b : junk)
            b = static_cast<uint8_t>(0x80 | random()); // no 00 00 01 inside
        garbage.Raw(junk);
    }
    const std::string garbled = dir.path + "/garbage.rec";
    ASSERT_TRUE(orvfix::SaveFile(garbled, garbage.Data()));

    const int32_t port = 60;
    HWND window = Window();
    struct Case {
        const std::string& file;
        size_t atLeast;
    } cases[] = {{truncated, reference.size() / 2},
                 // the junk after the last packet leaves its frame unconfirmed
                 {garbled, reference.size() - 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_NO_FATAL_FAILURE(PlayToEnd(port, c.file, window));
        std::vector<uint64_t> got = Pictures(port).Hashes();
        EXPECT_GE(got.size(), c.atLeast);
        ASSERT_LE(got.size(), reference.size());
        EXPECT_TRUE(
            std::equal(got.begin(), got.end(), reference.begin())); // the pictures that came are right
        EXPECT_LT(TimedStop(port), 1000ms);
        EXPECT_EQ(ORVANE_CloseFile(port), 1);
    }
    ExpectPortStillPlays(port, good, window);
}

TEST_F(PlaybackTest, RandomBytesStreamLeavesThePortWorking) {
    if (ReferenceHashes(kMedia).empty()) GTEST_SKIP() << "no ffmpeg media";
    const std::string good = WriteRecording(dir, kMedia, Format::StartCode);
    const int32_t port = 61;
    HWND window = Window();
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        Bytes noise(1 << 20);
        for (uint8_t& b : noise)
            b = static_cast<uint8_t>(random());
        // Some start codes in the noise, as a damaged camera stream has them.
        for (size_t i = 0; i + 4 < noise.size(); i += 997) {
            noise[i] = 0;
            noise[i + 1] = 0;
            noise[i + 2] = 1;
            noise[i + 3] = static_cast<uint8_t>(0xF0 + random() % 16);
        }
        ASSERT_EQ(ORVANE_OpenStream(port, nullptr, 0, 512 * 1024), 1);
        ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
        ASSERT_EQ(ORVANE_Play(port, window), 1);
        ASSERT_TRUE(FeedStream(port, noise, seed));
        std::this_thread::sleep_for(100ms);
        EXPECT_LT(TimedStop(port), 1000ms);
        EXPECT_EQ(ORVANE_CloseStream(port), 1);
    }
    ExpectPortStillPlays(port, good, window);
}

// Key frames only, each stamped 100 s before the previous: from the third on, the pacing rule
// of equal key-frame differences would hold every frame back by 100 s. The wait is bounded to
// 6.25 s, and a stop wakes it at once.
TEST_F(PlaybackTest, CraftedKeyFrameStampsCannotMakeThePacingSleepLong) {
    if (ReferenceHashes(kMedia).empty()) GTEST_SKIP() << "no ffmpeg media";
    std::vector<Bytes> frames = MediaFrames(kMedia);
    orvfix::StartCodeWriter crafted;
    const uint32_t base = orvfix::PackTime(2024, 5, 6, 7, 8, 9);
    for (size_t i = 0; i < 12; ++i)
        crafted.Key(frames[i], 2, 25, 352, 288, orvfix::AddSeconds(base, -100 * static_cast<int64_t>(i)));
    const std::string file = dir.path + "/crafted.rec";
    ASSERT_TRUE(orvfix::SaveFile(file, crafted.Data()));

    const int32_t port = 62;
    HWND window = Window();
    ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
    ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
    ASSERT_EQ(ORVANE_SetDecCBStream(port, 1), 1);
    ASSERT_EQ(ORVANE_Play(port, window), 1);
    ASSERT_TRUE(WaitFor([&] { return Pictures(port).count.load() >= 3; }));
    // The next picture comes within the bound (plus the frame step), not 100 s later.
    const int seen = Pictures(port).count.load();
    EXPECT_TRUE(WaitFor([&] { return Pictures(port).count.load() > seen; }, 6250ms + 1500ms));
    // Stop while a long pacing wait is under way.
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(TimedStop(port), 1000ms);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
    ExpectPortStillPlays(port, WriteRecording(dir, kMedia, Format::StartCode), window);
}
