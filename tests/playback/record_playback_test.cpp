// Recording and snapshots through the exports: raw recordings are whole source frames from a key
// frame on (also with B-frames, whose key frame gives no picture at once), the client's head
// comes first and the file plays again, MP4 recordings reopen as MP4, snapshots write BMP and
// JPEG files of the picture, and a stop ends a snapshot's wait.
#include <future>

#include "../audio/AudioTestUtil.h"
#include "PlaybackTestUtil.h"
#include "audio/AudioRender.h"
#include "common/SiblingLibrary.h"
#include "engine/PlayGraph.h"
#include "video/DisplayManager.h"

using namespace playtest;

namespace {

// Offsets of the FD (key frame) packets of a start-code recording.
std::vector<size_t> KeyOffsets(const Bytes& file) {
    std::vector<size_t> keys;
    for (size_t i = 0; i + 4 <= file.size(); ++i)
        if (file[i] == 0 && file[i + 1] == 0 && file[i + 2] == 1 && file[i + 3] == 0xFD) keys.push_back(i);
    return keys;
}

struct RecordPlayback : PlaybackTest {
    void PlayRecording(int32_t port, const std::string& file, const std::string& recording, uint32_t type,
                       const uint8_t* head) {
        ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
        ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
        ASSERT_EQ(ORVANE_SetDecCBStream(port, 3), 1);
        ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
        ASSERT_EQ(ORVANE_Play(port, nullptr), 1);
        ASSERT_TRUE(WaitFor([&] { return Pictures(port).count.load() >= 3; }));
        if (head != nullptr)
            ASSERT_EQ(ORVANE_StartDataRecord_V2(port, recording.c_str(), head), 1);
        else
            ASSERT_EQ(ORVANE_StartDataRecord(port, recording.c_str(), type), 1);
        PlayFast(port);
        ASSERT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() >= 1; }));
        EXPECT_EQ(ORVANE_StopDataRecord(port), 1);
        EXPECT_EQ(ORVANE_Stop(port), 1);
        EXPECT_EQ(ORVANE_CloseFile(port), 1);
    }
};

} // namespace

// Started mid-stream, a raw recording holds the source's bytes from one of its key frames to the
// end, whole frames, none lost (B-frame streams included).
TEST_F(RecordPlayback, RawRecordingIsTheSourceFromAKeyFrame) {
    for (const char* media : {"h264_352x288_25.h264", "h264_352x288_25_bf.h264"}) {
        SCOPED_TRACE(media);
        const std::string file = WriteRecording(dir, media, Format::StartCode);
        if (file.empty()) GTEST_SKIP() << "no ffmpeg media";
        const std::string recording = dir.path + "/rec/" + media + ".raw";
        const int32_t port = 131;
        Pictures(port).Clear();
        PlayRecording(port, file, recording, 0, nullptr);
        const Bytes source = orvfix::LoadFile(file);
        const Bytes recorded = orvfix::LoadFile(recording);
        ASSERT_FALSE(recorded.empty());
        bool suffix = false;
        for (size_t key : KeyOffsets(source))
            suffix = suffix || (source.size() - key == recorded.size() &&
                                std::equal(recorded.begin(), recorded.end(), source.begin() + long(key)));
        EXPECT_TRUE(suffix) << "recorded " << recorded.size() << " of " << source.size() << " bytes";
    }
}

// The V2 recording begins with the client's 1024 bytes and plays again as a recording with a head.
TEST_F(RecordPlayback, V2HeadComesFirstAndTheFilePlays) {
    const std::string file = WriteRecording(dir, "h264_352x288_25.h264", Format::StartCode);
    if (file.empty()) GTEST_SKIP() << "no ffmpeg media";
    Bytes head(1024, 0);
    const std::string recording = dir.path + "/v2.raw";
    const int32_t port = 132;
    PlayRecording(port, file, recording, 0, head.data());
    const Bytes recorded = orvfix::LoadFile(recording);
    ASSERT_GT(recorded.size(), 1024u);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), recorded.begin()));
    EXPECT_EQ(recorded[1024], 0);
    EXPECT_EQ(recorded[1027], 0xFD);

    Pictures(port).Clear();
    ASSERT_EQ(ORVANE_OpenFile(port, recording.c_str()), 1);
    ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
    ASSERT_EQ(ORVANE_SetDecCBStream(port, 3), 1);
    ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
    ASSERT_EQ(ORVANE_Play(port, nullptr), 1);
    PlayFast(port);
    EXPECT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() >= 1; }));
    EXPECT_GT(Pictures(port).count.load(), 10);
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
}

// An MP4 recording reopens as an MP4 file and plays.
TEST_F(RecordPlayback, Mp4RecordingReopens) {
    SetModulePathForTest(ORVANE_MODULE_FILE);
    const std::string file = WriteRecording(dir, "h264_352x288_25.h264", Format::StartCode);
    if (file.empty()) GTEST_SKIP() << "no ffmpeg media";
    const std::string recording = dir.path + "/rec.mp4";
    const int32_t port = 133;
    PlayRecording(port, file, recording, 4, nullptr);
    const Bytes mp4 = orvfix::LoadFile(recording);
    ASSERT_GT(mp4.size(), 16u);
    EXPECT_EQ(std::string(mp4.begin() + 4, mp4.begin() + 8), "ftyp");

    Pictures(port).Clear();
    ASSERT_EQ(ORVANE_OpenFile(port, recording.c_str()), 1);
    EXPECT_GT(ORVANE_GetFileTotalFrames(port), 10u);
    ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
    ASSERT_EQ(ORVANE_SetDecCBStream(port, 3), 1);
    ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
    ASSERT_EQ(ORVANE_Play(port, nullptr), 1);
    PlayFast(port);
    EXPECT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() >= 1; }));
    EXPECT_GT(Pictures(port).count.load(), 10);
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
    SetModulePathForTest(nullptr);
}

TEST_F(RecordPlayback, RefusedRecordTypes) {
    const std::string file = WriteRecording(dir, "h264_352x288_25.h264", Format::StartCode);
    if (file.empty()) GTEST_SKIP() << "no ffmpeg media";
    const int32_t port = 134;
    ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
    ASSERT_EQ(ORVANE_Play(port, nullptr), 1);
    for (uint32_t type : {1u, 3u, 5u, 9u}) {
        const std::string path = dir.path + "/t" + std::to_string(type);
        EXPECT_EQ(ORVANE_StartDataRecord(port, path.c_str(), type), 0) << type;
        EXPECT_FALSE(fs::exists(path)) << type;
    }
    EXPECT_EQ(ORVANE_StartDataRecord(port, nullptr, 0), 0);
    EXPECT_EQ(ORVANE_StopDataRecord(-1), 0);
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
}

// Snapshots of a port playing into a window: type 1 a BMP, others a JPEG, of the picture's size.
TEST_F(RecordPlayback, CatchPicWritesBmpAndJpeg) {
    const std::string file = WriteRecording(dir, "h264_352x288_25.h264", Format::StartCode);
    if (file.empty()) GTEST_SKIP() << "no ffmpeg media";
    const int32_t port = 135;
    ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
    ASSERT_EQ(ORVANE_Play(port, Window()), 1);
    const std::string bmp = dir.path + "/shots/a.bmp", jpg = dir.path + "/shots/a.jpg";
    EXPECT_EQ(ORVANE_CatchPic(port, nullptr, 1), 0);
    ASSERT_EQ(ORVANE_CatchPic(port, bmp.c_str(), 1), 1);
    ASSERT_EQ(ORVANE_CatchPic(port, jpg.c_str(), 0), 1);
    EXPECT_EQ(fs::file_size(bmp), 304182u);
    const Bytes j = orvfix::LoadFile(jpg);
    ASSERT_GT(j.size(), 100u);
    EXPECT_EQ(j[0], 0xFF);
    EXPECT_EQ(j[1], 0xD8);
    EXPECT_EQ(ORVANE_CatchPic(-1, bmp.c_str(), 1), 0);
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
}

// Without a picture to give (decode-only, no display callback) the snapshot waits for the display
// callback path; a stop of the port ends that wait at once, with nothing written.
TEST_F(RecordPlayback, StopEndsASnapshotWait) {
    const std::string file = WriteRecording(dir, "h264_352x288_25.h264", Format::StartCode);
    if (file.empty()) GTEST_SKIP() << "no ffmpeg media";
    const int32_t port = 136;
    ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
    ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
    ASSERT_EQ(ORVANE_SetDecCBStream(port, 3), 1);
    ASSERT_EQ(ORVANE_Play(port, nullptr), 1);
    const std::string path = dir.path + "/never.bmp";
    auto shot = std::async(std::launch::async, [&] { return ORVANE_CatchPic(port, path.c_str(), 1); });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ORVANE_Stop(port), 1);
    ASSERT_EQ(shot.wait_for(3s), std::future_status::ready) << "the stop did not end the wait";
    EXPECT_EQ(shot.get(), 0);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
}

namespace {

uint32_t Le32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

std::string ProbeStreams(const std::string& path) {
    const std::string cmd = "ffprobe -v error -show_entries stream=codec_name,codec_tag_string,sample_rate,channels "
                            "-of default=nw=1 '" + path + "' 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[256];
    while (std::fgets(buf, sizeof(buf), p) != nullptr) out += buf;
    ::pclose(p);
    return out;
}

} // namespace

// An AVI recording of H.264 or H.265 with A-law sound: the movi list at 2044, an index whose key
// flags are on the key frames, the video as recorded and the sound as 16-bit 8 kHz mono PCM; the
// file reopens as an AVI and plays.
TEST_F(RecordPlayback, AviRecordingOfVideoWithALaw) {
    for (const char* media : {"h264_352x288_25.h264", "h265_352x288_25.h265"}) {
        SCOPED_TRACE(media);
        const std::vector<Bytes> frames = MediaFrames(media);
        const std::string alaw = orvfix::MediaPath("alaw_8000_mono.alaw");
        if (frames.empty() || alaw.empty()) GTEST_SKIP() << "no ffmpeg media";
        orvfix::RecordingOptions o = OptionsFor(media);
        o.audioCodec = 14;
        o.audio = orvfix::ChunkBytes(orvfix::LoadFile(alaw), 320);
        const std::string file = dir.path + "/" + media + ".alaw.startcode";
        ASSERT_TRUE(orvfix::SaveFile(file, orvfix::MakeStartCodeFile(frames, o)));
        const std::string recording = dir.path + "/avi/" + media + ".avi";
        const int32_t port = 137;
        Pictures(port).Clear();
        PlayRecording(port, file, recording, 2, nullptr);

        const Bytes avi = orvfix::LoadFile(recording);
        ASSERT_GT(avi.size(), 2048u);
        EXPECT_EQ(std::string(avi.begin(), avi.begin() + 4), "RIFF");
        EXPECT_EQ(std::string(avi.begin() + 2044, avi.begin() + 2048), "movi");
        const size_t idx = 2044 + Le32(avi, 2040);
        ASSERT_LE(idx + 8, avi.size());
        ASSERT_EQ(std::string(avi.begin() + long(idx), avi.begin() + long(idx) + 4), "idx1");
        const uint32_t entries = Le32(avi, idx + 4) / 16;
        uint32_t video = 0, audio = 0, keys = 0;
        for (uint32_t i = 0; i < entries; ++i) {
            const size_t e = idx + 8 + size_t(i) * 16;
            const std::string id(avi.begin() + long(e), avi.begin() + long(e) + 4);
            const size_t chunk = 2044 + Le32(avi, e + 8);
            const uint32_t length = Le32(avi, e + 12);
            ASSERT_LE(chunk + 8 + length, idx);
            if (id == "00dc") {
                const Bytes payload(avi.begin() + long(chunk) + 8, avi.begin() + long(chunk) + 8 + length);
                const bool key = orvfix::IsKeyFrame(payload, IsHevc(media) ? 4 : 2);
                if (video == 0) {
                    EXPECT_TRUE(key);
                }
                EXPECT_EQ(Le32(avi, e + 4) == 0x10, key) << "frame " << video;
                keys += key ? 1 : 0;
                ++video;
            } else {
                EXPECT_EQ(id, "01wb");
                EXPECT_EQ(Le32(avi, e + 4), 0u);
                ++audio;
            }
        }
        EXPECT_GT(video, 10u);
        EXPECT_GT(audio, 0u);
        EXPECT_GE(keys, 1u);

        const std::string probe = ProbeStreams(recording);
        EXPECT_NE(probe.find(IsHevc(media) ? "codec_tag_string=hev1" : "codec_tag_string=h264"), std::string::npos)
            << probe;
        EXPECT_NE(probe.find("codec_name=pcm_s16le"), std::string::npos) << probe;
        EXPECT_NE(probe.find("sample_rate=8000"), std::string::npos) << probe;
        EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;

        Pictures(port).Clear();
        ASSERT_EQ(ORVANE_OpenFile(port, recording.c_str()), 1);
        EXPECT_EQ(ORVANE_GetFileTotalFrames(port), video);
        ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
        ASSERT_EQ(ORVANE_SetDecCBStream(port, 3), 1);
        ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
        ASSERT_EQ(ORVANE_Play(port, nullptr), 1);
        PlayFast(port);
        EXPECT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() >= 1; }));
        EXPECT_GT(Pictures(port).count.load(), 10);
        EXPECT_EQ(ORVANE_Stop(port), 1);
        EXPECT_EQ(ORVANE_CloseFile(port), 1);
    }
}

namespace {
void NoPacing(uint32_t, uint32_t) {}
} // namespace

// Stereo AAC recorded to AVI keeps its speed: the file describes the decoded block (16-bit
// stereo at 48000 Hz), and played again through the exports the device gets that format and the
// sound lasts as long as the recorded video.
TEST_F(RecordPlayback, StereoAacInAviPlaysItsLength) {
    const char* media = "h264_352x288_25.h264";
    const std::vector<Bytes> frames = MediaFrames(media);
    const std::string aac = orvfix::MediaPath("aac_48000_stereo.aac");
    if (frames.empty() || aac.empty()) GTEST_SKIP() << "no ffmpeg media";
    orvfix::RecordingOptions o = OptionsFor(media);
    o.audioCodec = 16;
    o.sampleRate = 48000;
    o.channels = 2;
    o.audio = orvfix::SplitAdts(orvfix::LoadFile(aac));
    const std::string file = dir.path + "/aac48.startcode", recording = dir.path + "/aac48.avi";
    ASSERT_TRUE(orvfix::SaveFile(file, orvfix::MakeStartCodeFile(frames, o)));
    const int32_t port = 138;
    PlayRecording(port, file, recording, 2, nullptr);

    const std::string probe = ProbeStreams(recording);
    EXPECT_NE(probe.find("codec_name=pcm_s16le"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=48000"), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=2"), std::string::npos) << probe;

    OrvPlatform_SetSoundBackend(ORV_SOUND_TEST);
    OrvWaveTest_Reset();
    g_pPlayGraphPaceHook.store(&NoPacing);
    ASSERT_EQ(g_portManager.CheckPort(port), 0);
    g_portManager.m_pDisplay[port].load()->ClearAudioFormat();
    Pictures(port).Clear();
    ASSERT_EQ(ORVANE_OpenFile(port, recording.c_str()), 1);
    const uint32_t videoFrames = ORVANE_GetFileTotalFrames(port);
    ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
    ASSERT_EQ(ORVANE_PlaySound(port), 1);
    ASSERT_EQ(ORVANE_Play(port, Window()), 1);
    EXPECT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() >= 1; }));
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
    const audiotest::WaveLog log = audiotest::ReadWaveLog();
    g_pPlayGraphPaceHook.store(nullptr);
    OrvWaveTest_Reset();
    OrvPlatform_SetSoundBackend(ORV_SOUND_AUTO);

    const std::vector<uint32_t> devices = log.WrittenDevices();
    ASSERT_EQ(devices.size(), 1u);
    const OrvWaveEvent* open = log.OpenOf(devices[0]);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->format.nSamplesPerSec, 48000u);
    EXPECT_EQ(open->format.nChannels, 2u);
    EXPECT_EQ(open->format.wBitsPerSample, 16u);
    ASSERT_GT(videoFrames, 10u);
    const double seconds = double(log.Bytes(devices[0]).size()) /
                           (double(open->format.nSamplesPerSec) * open->format.nChannels * 2);
    EXPECT_NEAR(seconds, videoFrames / 25.0, 0.15);
}
