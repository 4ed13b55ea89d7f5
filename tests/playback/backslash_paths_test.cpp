// Paths written as on the original platform, with backslashes between folders: every recording
// type, the V2 recording and both snapshot kinds land in the folders made for them, with no file
// named with backslashes beside them, and each recording opens again by the same path.
#include "PlaybackTestUtil.h"
#include "common/SiblingLibrary.h"

using namespace playtest;

namespace {

struct BackslashPaths : PlaybackTest {
    // Every name under the test folder, as the file system holds it.
    std::vector<std::string> NamesWithBackslashes() const {
        std::vector<std::string> bad;
        for (const auto& entry : fs::recursive_directory_iterator(dir.path))
            if (entry.path().filename().string().find('\\') != std::string::npos) bad.push_back(entry.path());
        return bad;
    }
};

std::string Windows(std::string path) {
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

} // namespace

TEST_F(BackslashPaths, RecordingsAndSnapshotsLandInTheirFolders) {
    SetModulePathForTest(ORVANE_MODULE_FILE); // the MP4 library beside the module
    const std::string file = WriteRecording(dir, "h264_352x288_25.h264", Format::StartCode);
    if (file.empty()) GTEST_SKIP() << "no ffmpeg media";
    const int32_t port = 76;
    struct Case {
        const char* name;
        uint32_t type;
        bool v2;
    } cases[] = {{"raw.bin", 0, false}, {"v2.bin", 0, true}, {"rec.avi", 2, false}, {"rec.mp4", 4, false}};
    Bytes head(1024, 0x5A);
    {
        // Snapshots of the port playing into a window.
        ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
        ASSERT_EQ(ORVANE_Play(port, Window()), 1);
        const std::string shots = dir.path + "/shots/sub";
        ASSERT_EQ(ORVANE_CatchPic(port, Windows(shots + "/a.bmp").c_str(), 1), 1);
        ASSERT_EQ(ORVANE_CatchPic(port, Windows(shots + "/a.jpg").c_str(), 0), 1);
        std::error_code ec;
        EXPECT_EQ(fs::file_size(shots + "/a.bmp", ec), 304182u);
        EXPECT_GT(fs::file_size(shots + "/a.jpg", ec), 100u);
        EXPECT_FALSE(ec) << "a snapshot is not in its folder";
        EXPECT_EQ(ORVANE_Stop(port), 1);
        EXPECT_EQ(ORVANE_CloseFile(port), 1);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pictures(port).Clear();
        ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
        ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
        ASSERT_EQ(ORVANE_SetDecCBStream(port, 3), 1);
        ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
        ASSERT_EQ(ORVANE_Play(port, Window()), 1);
        ASSERT_TRUE(WaitFor([&] { return Pictures(port).count.load() >= 3; }));
        const std::string folder = dir.path + "/" + std::to_string(c.type) + (c.v2 ? "v2" : "") + "/sub";
        const std::string recording = Windows(folder + "/" + c.name);
        if (c.v2)
            ASSERT_EQ(ORVANE_StartDataRecord_V2(port, recording.c_str(), head.data()), 1);
        else
            ASSERT_EQ(ORVANE_StartDataRecord(port, recording.c_str(), c.type), 1);
        PlayFast(port);
        ASSERT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() >= 1; }));
        EXPECT_EQ(ORVANE_StopDataRecord(port), 1);
        EXPECT_EQ(ORVANE_Stop(port), 1);
        EXPECT_EQ(ORVANE_CloseFile(port), 1);
        const std::string landed = folder + "/" + c.name;
        EXPECT_TRUE(fs::is_regular_file(landed));
        if (!fs::is_regular_file(landed)) continue;
        EXPECT_GT(fs::file_size(landed), c.v2 ? 1024u : 1000u);
        // Each lands whole: the recording opens by its backslash path and plays again.
        ASSERT_NO_FATAL_FAILURE(PlayFileToEnd(port, recording));
        EXPECT_GT(Pictures(port).count.load(), 10);
        EXPECT_EQ(ORVANE_Stop(port), 1);
        EXPECT_EQ(ORVANE_CloseFile(port), 1);
    }
    EXPECT_EQ(NamesWithBackslashes(), std::vector<std::string>{});
    SetModulePathForTest(nullptr);
}
