// Recording and snapshots through the exports: raw recordings are whole source frames from a key
// frame on (also with B-frames, whose key frame gives no picture at once), the client's head
// comes first and the file plays again, MP4 recordings reopen as MP4, snapshots write BMP and
// JPEG files of the picture, and a stop ends a snapshot's wait.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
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
    // The bound i + 4 <= size keeps the four reads inside the file and yields an empty list for a
    // file shorter than four bytes. A chance match inside a payload does no harm, since the caller
    // compares all the bytes from each offset.
    std::vector<size_t> keys;
    for (size_t i = 0; i + 4 <= file.size(); ++i)
        if (file[i] == 0 && file[i + 1] == 0 && file[i + 2] == 1 && file[i + 3] == 0xFD) keys.push_back(i);
    return keys;
}

struct RecordPlayback : PlaybackTest {
    // Plays a file decode-only and records from somewhere after its third picture to its end, then
    // stops and closes the port. A non-null head picks the V2 call, and type is then not used. A
    // failed ASSERT leaves only this helper, so the caller goes on to its own checks.
    void PlayRecording(int32_t port, const std::string& file, const std::string& recording, uint32_t type,
                       const uint8_t* head) {
        ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
        ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
        ASSERT_EQ(ORVANE_SetDecCBStream(port, 3), 1);
        ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
        ASSERT_EQ(ORVANE_Play(port, nullptr), 1);
        // Waiting for three pictures makes sure the recording starts in the middle of the stream
        // and not at its first frame.
        ASSERT_TRUE(WaitFor([&] { return Pictures(port).count.load() >= 3; }));
        if (head != nullptr)
            ASSERT_EQ(ORVANE_StartDataRecord_V2(port, recording.c_str(), head), 1);
        else
            ASSERT_EQ(ORVANE_StartDataRecord(port, recording.c_str(), type), 1);
        // Speeded up only once the recording runs; a fast play before that could use up the file
        // and leave little to record.
        PlayFast(port);
        // The recording is stopped only after the file end, so it can reach the last frame of the
        // source.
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
    // The second file has B-frames, where decoding order and display order differ; the recording
    // has to follow the stream's order all the same.
    for (const char* media : {"h264_352x288_25.h264", "h264_352x288_25_bf.h264"}) {
        SCOPED_TRACE(media);
        const std::string file = WriteRecording(dir, media, Format::StartCode);
        if (file.empty()) GTEST_SKIP() << "no ffmpeg media";
        const std::string recording = dir.path + "/rec/" + media + ".raw";
        const int32_t port = 131;
        // Each round reuses the port, and PlayRecording waits for a picture count and a file end
        // that the round before has already reached.
        Pictures(port).Clear();
        PlayRecording(port, file, recording, 0, nullptr);
        const Bytes source = orvfix::LoadFile(file);
        const Bytes recorded = orvfix::LoadFile(recording);
        ASSERT_FALSE(recorded.empty());
        bool suffix = false;
        // The size decides which key frame can match: with a source of 1000 bytes and a key frame
        // at 400, the recording must have exactly 600 bytes, equal to those from 400 on. The size
        // is compared first, which also keeps std::equal inside the source.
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

    ASSERT_NO_FATAL_FAILURE(PlayFileToEnd(port, recording));
    EXPECT_GT(Pictures(port).count.load(), 10);
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
}

// An MP4 recording reopens as an MP4 file and plays the source's pictures from a key frame on.
TEST_F(RecordPlayback, Mp4RecordingReopens) {
    SetModulePathForTest(ORVANE_MODULE_FILE);
    const std::string file = WriteRecording(dir, "h264_352x288_25.h264", Format::StartCode);
    if (file.empty()) GTEST_SKIP() << "no ffmpeg media";
    const std::vector<uint64_t>& reference = ReferenceHashes("h264_352x288_25.h264");
    ASSERT_FALSE(reference.empty());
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
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
    SetModulePathForTest(nullptr);
    const std::vector<uint64_t> played = Pictures(port).Hashes();
    ASSERT_GT(played.size(), 10u);
    // The recording began at a key frame after the third picture and ran to the end.
    ASSERT_LE(played.size(), reference.size());
    const auto at = reference.end() - long(played.size());
    EXPECT_TRUE(std::equal(played.begin(), played.end(), at)) << played.size() << " pictures";
    EXPECT_EQ((reference.size() - played.size()) % 25, 0u) << "not from a key frame";
}

// The port is open and playing, so a refusal comes from the arguments and not from an idle port.
// Types 0, 2 and 4 are recorded by the other tests of this fixture.
TEST_F(RecordPlayback, RefusedRecordTypes) {
    const std::string file = WriteRecording(dir, "h264_352x288_25.h264", Format::StartCode);
    if (file.empty()) GTEST_SKIP() << "no ffmpeg media";
    const int32_t port = 134;
    ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
    ASSERT_EQ(ORVANE_Play(port, nullptr), 1);
    for (uint32_t type : {1u, 3u, 5u, 9u}) {
        // A path of its own for each type, so that a file left by one type cannot be mistaken for
        // another's. A refused call must not leave even an empty file.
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
    // The test does not create the shots folder itself.
    const std::string bmp = dir.path + "/shots/a.bmp", jpg = dir.path + "/shots/a.jpg";
    EXPECT_EQ(ORVANE_CatchPic(port, nullptr, 1), 0);
    // Asked for right after the play starts, with no wait for a first picture: the call has to
    // wait for one itself and return 1 only when the file is written, as its size is read next.
    ASSERT_EQ(ORVANE_CatchPic(port, bmp.c_str(), 1), 1);
    ASSERT_EQ(ORVANE_CatchPic(port, jpg.c_str(), 0), 1);
    // A 24-bit BMP of 352x288: 14 + 40 bytes of headers and 352 * 288 * 3 = 304128 bytes of pixels
    // make 304182. A row has 1056 bytes, already a multiple of 4, so no padding is added.
    EXPECT_EQ(fs::file_size(bmp), 304182u);
    const Bytes j = orvfix::LoadFile(jpg);
    ASSERT_GT(j.size(), 100u);
    // FF D8 is the marker that begins every JPEG stream.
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
    // The call blocks, so it runs on a thread of its own; launch::async forces that, as a deferred
    // task would not start before get(). The future is declared after path and destroyed before
    // it, and its destructor waits for the thread, so the captured references stay valid even if
    // an assertion leaves the test early.
    auto shot = std::async(std::launch::async, [&] { return ORVANE_CatchPic(port, path.c_str(), 1); });
    // Gives the other thread time to enter its wait, so that the stop meets a waiting snapshot.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ORVANE_Stop(port), 1);
    ASSERT_EQ(shot.wait_for(3s), std::future_status::ready) << "the stop did not end the wait";
    // An ended wait counts as a failed snapshot: the call returns 0.
    EXPECT_EQ(shot.get(), 0);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
}

namespace {

// Reads a little-endian number, as RIFF files store them: bytes 10 00 00 00 give 16. Each byte is
// widened to uint32_t before the shift, because a plain int would overflow for a top byte of 0x80
// or more. The caller must make sure that at + 4 lies within b.
uint32_t Le32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Returns ffprobe's text as key=value lines for all streams together, so a search in it does not
// tell which stream a value belongs to. Error output is merged in and shows up in the message of a
// failed check. If ffprobe cannot be started, the searches find nothing and fail.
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
        // Type 2 records to AVI.
        PlayRecording(port, file, recording, 2, nullptr);

        const Bytes avi = orvfix::LoadFile(recording);
        // Covers the fixed positions read below, the last of which ends at 2048.
        ASSERT_GT(avi.size(), 2048u);
        EXPECT_EQ(std::string(avi.begin(), avi.begin() + 4), "RIFF");
        EXPECT_EQ(std::string(avi.begin() + 2044, avi.begin() + 2048), "movi");
        // The list size at 2040 counts from the letters "movi" at 2044, so the index begins right
        // behind the list: a size of 1004 puts it at 3048.
        const size_t idx = 2044 + Le32(avi, 2040);
        ASSERT_LE(idx + 8, avi.size());
        ASSERT_EQ(std::string(avi.begin() + long(idx), avi.begin() + long(idx) + 4), "idx1");
        // An index entry has 16 bytes: chunk id, flags, offset and length, four each. An index of
        // 4800 bytes thus holds 300 entries.
        const uint32_t entries = Le32(avi, idx + 4) / 16;
        uint32_t video = 0, audio = 0, keys = 0;
        for (uint32_t i = 0; i < entries; ++i) {
            const size_t e = idx + 8 + size_t(i) * 16;
            const std::string id(avi.begin() + long(e), avi.begin() + long(e) + 4);
            // Offsets in the index count from the letters "movi" and not from the start of the
            // file, so the first chunk, with offset 4, lies at 2048.
            const size_t chunk = 2044 + Le32(avi, e + 8);
            const uint32_t length = Le32(avi, e + 12);
            // Each chunk, with its 8-byte header, must end before the index. This also keeps the
            // payload copied below inside the file.
            ASSERT_LE(chunk + 8 + length, idx);
            if (id == "00dc") {
                const Bytes payload(avi.begin() + long(chunk) + 8, avi.begin() + long(chunk) + 8 + length);
                // Whether a frame is a key frame is read from the recorded stream itself,
                // independently of the flag in the index that it is compared with.
                const bool key = orvfix::IsKeyFrame(payload, IsHevc(media) ? 4 : 2);
                // The first recorded picture has to be a key frame, or nothing could be decoded
                // from the start of the file.
                if (video == 0) {
                    EXPECT_TRUE(key);
                }
                // 0x10 is the AVI index's key frame flag. The comparison works both ways: a key
                // frame without it fails, and so does any other frame that carries it.
                EXPECT_EQ(Le32(avi, e + 4) == 0x10, key) << "frame " << video;
                keys += key ? 1 : 0;
                ++video;
            } else {
                // Only two streams exist, so whatever is not video must be sound, and its entries
                // carry no flags.
                EXPECT_EQ(id, "01wb");
                EXPECT_EQ(Le32(avi, e + 4), 0u);
                ++audio;
            }
        }
        EXPECT_GT(video, 10u);
        EXPECT_GT(audio, 0u);
        EXPECT_GE(keys, 1u);

        const std::string probe = ProbeStreams(recording);
        // The tag differs by codec, while the sound must be PCM in both files: the A-law is
        // decoded before it is written.
        EXPECT_NE(probe.find(IsHevc(media) ? "codec_tag_string=hev1" : "codec_tag_string=h264"), std::string::npos)
            << probe;
        EXPECT_NE(probe.find("codec_name=pcm_s16le"), std::string::npos) << probe;
        EXPECT_NE(probe.find("sample_rate=8000"), std::string::npos) << probe;
        EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;

        Pictures(port).Clear();
        ASSERT_EQ(ORVANE_OpenFile(port, recording.c_str()), 1);
        // The count that the module reports on reopening must agree with the video entries counted
        // above, leaving the sound chunks out.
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
// Installed below as the play graph's pace hook. It returns at once, so the play does not wait
// there for real time to pass.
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

namespace {

// What a shell command writes to its standard output and error.
std::string RunText(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

std::vector<std::string> TextLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// ffmpeg's errors and warnings on reading the whole file, but for two that say nothing about the
// file: the AVI demuxer guesses the layout of every PCM stream ("Guessed Channel Layout"), and it
// names the H.265 handler "hev1" that AVI recordings carry a tag of MP4 ("mov tag found in avi").
std::string FfmpegComplaints(const std::string& path) {
    std::string kept;
    for (const std::string& line :
         TextLines(RunText("ffmpeg -hide_banner -nostdin -v warning -i '" + path + "' -f null -")))
        if (!line.empty() && line.find("Guessed Channel Layout") == std::string::npos &&
            line.find("mov tag found in avi (fourcc hev1)") == std::string::npos)
            kept += line + "\n";
    return kept;
}

// The md5 of every decoded frame of one stream (map "0:v:0" or "0:a:0").
std::vector<std::string> FrameMd5Of(const std::string& input, const std::string& map) {
    std::vector<std::string> out;
    for (const std::string& line : TextLines(RunText("ffmpeg -hide_banner -nostdin -v error " + input +
                                                     " -map " + map + " -f framemd5 - 2>/dev/null"))) {
        if (line.empty() || line[0] == '#') continue;
        out.push_back(line.substr(line.rfind(',') + 1));
    }
    return out;
}

// ffmpeg's decode of a stream as 16-bit mono PCM.
Bytes PcmOf(const std::string& input) {
    const std::string text = RunText("ffmpeg -hide_banner -nostdin -v error " + input +
                                     " -map 0:a:0 -f s16le -ac 1 - 2>/dev/null");
    return Bytes(text.begin(), text.end());
}

// Whether `part` is a run of `whole` (not empty).
template <class T> bool IsRunOf(const std::vector<T>& part, const std::vector<T>& whole) {
    return !part.empty() && std::search(whole.begin(), whole.end(), part.begin(), part.end()) != whole.end();
}

struct RecordedCase {
    const char* media;
    uint32_t type; // 2 AVI (with A-law sound), 4 MP4 (with AAC sound)
};

void PrintTo(const RecordedCase& c, std::ostream* os) {
    *os << c.media << (c.type == 2 ? " to AVI" : " to MP4");
}

struct RecordedMedia : RecordPlayback, testing::WithParamInterface<RecordedCase> {};

// A start-code recording of the medium with the sound its recording type keeps as it came.
std::string SourceWithSound(const TempDir& dir, const RecordedCase& c, std::string* sound) {
    const std::vector<Bytes> frames = MediaFrames(c.media);
    *sound = orvfix::MediaPath(c.type == 2 ? "alaw_8000_mono.alaw" : "aac_8000_mono.aac");
    if (frames.empty() || sound->empty()) return "";
    orvfix::RecordingOptions o = OptionsFor(c.media);
    o.audioCodec = c.type == 2 ? 14 : 16;
    o.audio = c.type == 2 ? orvfix::ChunkBytes(orvfix::LoadFile(*sound), 320)
                          : orvfix::SplitAdts(orvfix::LoadFile(*sound));
    const std::string file = dir.path + "/" + c.media + ".sound.startcode";
    return orvfix::SaveFile(file, orvfix::MakeStartCodeFile(frames, o)) ? file : "";
}

} // namespace

// Started after the third picture, AVI and MP4 recordings of B-frame streams, of sizes other than
// the graph's 352x288 and of 1080p read in ffmpeg without an error or a warning; every recorded
// picture is the source's (a run of it from a key frame to the end), the sound is ffmpeg's decode
// of the source's, and the recording plays again through the library with the source's pictures.
TEST_P(RecordedMedia, ReadsCleanAndEqualsTheSource) {
    const RecordedCase& c = GetParam();
    SetModulePathForTest(ORVANE_MODULE_FILE);
    std::string sound;
    const std::string file = SourceWithSound(dir, c, &sound);
    if (file.empty()) GTEST_SKIP() << "no ffmpeg media";
    const std::string recording = dir.path + "/rec/" + c.media + (c.type == 2 ? ".avi" : ".mp4");
    const int32_t port = 139;
    PlayRecording(port, file, recording, c.type, nullptr);

    EXPECT_EQ(FfmpegComplaints(recording), "");
    const std::string raw = std::string(IsHevc(c.media) ? "-f hevc" : "-f h264") + " -i '" +
                            orvfix::MediaPath(c.media) + "'";
    const std::vector<std::string> source = FrameMd5Of(raw, "0:v:0");
    const std::vector<std::string> recorded = FrameMd5Of("-i '" + recording + "'", "0:v:0");
    ASSERT_GT(recorded.size(), 10u);
    ASSERT_LE(recorded.size(), source.size());
    EXPECT_TRUE(std::equal(recorded.begin(), recorded.end(), source.end() - long(recorded.size())))
        << recorded.size() << " of " << source.size() << " pictures are not the source's last ones";
    if (c.type == 2) {
        // The decoded A-law as PCM: exactly ffmpeg's expansion of a run of the source's bytes.
        const Bytes got = PcmOf("-i '" + recording + "'");
        const Bytes want = PcmOf("-f alaw -ar 8000 -ac 1 -i '" + sound + "'");
        EXPECT_GT(got.size(), 1000u);
        EXPECT_TRUE(IsRunOf(got, want)) << got.size() << " bytes of sound";
    } else {
        // AAC is copied: its frames decode as the source's (the first leans on the frame before
        // it, which the recording does not hold).
        std::vector<std::string> got = FrameMd5Of("-i '" + recording + "'", "0:a:0");
        ASSERT_GT(got.size(), 2u);
        got.erase(got.begin());
        EXPECT_TRUE(IsRunOf(got, FrameMd5Of("-i '" + sound + "'", "0:a:0")));
    }

    // Played again through the library: the same pictures, as ffmpeg decodes the source.
    const std::vector<uint64_t>& reference = ReferenceHashes(c.media);
    ASSERT_NO_FATAL_FAILURE(PlayFileToEnd(port, recording, 60s));
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
    SetModulePathForTest(nullptr);
    const std::vector<uint64_t> played = Pictures(port).Hashes();
    EXPECT_EQ(played.size(), recorded.size());
    ASSERT_LE(played.size(), reference.size());
    EXPECT_TRUE(std::equal(played.begin(), played.end(), reference.end() - long(played.size())));
}

INSTANTIATE_TEST_SUITE_P(Media, RecordedMedia,
                         testing::Values(RecordedCase{"h264_352x288_25_bf.h264", 2},
                                         RecordedCase{"h264_352x288_25_bf.h264", 4},
                                         RecordedCase{"h264_352x288_25_bf2.h264", 4},
                                         RecordedCase{"h265_352x288_25_bf.h265", 2},
                                         RecordedCase{"h265_352x288_25_bf.h265", 4},
                                         RecordedCase{"h264_1280x720_25_bf.h264", 2},
                                         RecordedCase{"h264_1280x720_25_bf.h264", 4},
                                         RecordedCase{"h264_1920x1080_25_long_bf.h264", 2},
                                         RecordedCase{"h265_1920x1080_25_long_bf.h265", 4}),
                         [](const testing::TestParamInfo<RecordedCase>& info) {
                             std::string name = info.param.media;
                             name = name.substr(0, name.find('.'));
                             return name + (info.param.type == 2 ? "_avi" : "_mp4");
                         });

// An AVI recording started before the first picture (a 1280x720 stream with B-frames, whose key
// frame gives no picture at once, on a graph that played 352x288 before) describes the stream
// with the size of its frames: avih, the video strh frame and the strf bitmap header.
TEST_F(RecordPlayback, AviStartedBeforeThePictureHasItsSize) {
    const std::string small = WriteRecording(dir, "h264_352x288_25.h264", Format::StartCode);
    const std::string file = WriteRecording(dir, "h264_1280x720_25_bf.h264", Format::StartCode);
    if (small.empty() || file.empty()) GTEST_SKIP() << "no ffmpeg media";
    const int32_t port = 140;
    // The port's graph shows 352x288 first.
    ASSERT_EQ(ORVANE_OpenFile(port, small.c_str()), 1);
    ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
    ASSERT_EQ(ORVANE_SetDecCBStream(port, 3), 1);
    ASSERT_EQ(ORVANE_Play(port, nullptr), 1);
    ASSERT_TRUE(WaitFor([&] { return Pictures(port).count.load() >= 3; }));
    ASSERT_EQ(ORVANE_Stop(port), 1);
    ASSERT_EQ(ORVANE_CloseFile(port), 1);

    const std::string recording = dir.path + "/early.avi";
    ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
    ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
    ASSERT_EQ(ORVANE_StartDataRecord(port, recording.c_str(), 2), 1);
    ASSERT_EQ(ORVANE_Play(port, nullptr), 1);
    PlayFast(port);
    ASSERT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() >= 1; }));
    EXPECT_EQ(ORVANE_StopDataRecord(port), 1);
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);

    const Bytes avi = orvfix::LoadFile(recording);
    ASSERT_GT(avi.size(), 2048u);
    ASSERT_EQ(std::string(avi.begin() + 24, avi.begin() + 28), "avih");
    EXPECT_EQ(Le32(avi, 32 + 32), 1280u);
    EXPECT_EQ(Le32(avi, 32 + 36), 720u);
    const char strhTag[] = "strh", strfTag[] = "strf";
    const auto strh = std::search(avi.begin(), avi.begin() + 2048, strhTag, strhTag + 4);
    ASSERT_NE(strh, avi.begin() + 2048);
    EXPECT_EQ(std::string(strh + 8, strh + 12), "vids");
    const size_t rc = size_t(strh - avi.begin()) + 8 + 48;
    EXPECT_EQ(uint32_t(avi[rc + 4] | avi[rc + 5] << 8), 1280u);
    EXPECT_EQ(uint32_t(avi[rc + 6] | avi[rc + 7] << 8), 720u);
    const auto strf = std::search(strh, avi.begin() + 2048, strfTag, strfTag + 4);
    ASSERT_NE(strf, avi.begin() + 2048);
    const size_t bih = size_t(strf - avi.begin()) + 8;
    EXPECT_EQ(Le32(avi, bih + 4), 1280u);
    EXPECT_EQ(Le32(avi, bih + 8), 720u);
    EXPECT_EQ(FfmpegComplaints(recording), "");
    const std::vector<std::string> source =
        FrameMd5Of("-f h264 -i '" + orvfix::MediaPath("h264_1280x720_25_bf.h264") + "'", "0:v:0");
    EXPECT_EQ(FrameMd5Of("-i '" + recording + "'", "0:v:0"), source);
}

namespace {

// Files of this process may grow to `bytes` only while the object lives (a disk that fills up
// for the recording under test); a write past it fails (EFBIG) instead of raising SIGXFSZ.
struct FileSizeLimit {
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::signal(SIGXFSZ, oldHandler);
    }
    rlimit saved{};
    sighandler_t oldHandler = SIG_DFL;
};

} // namespace

// A disk that fills while recording: each writer stops at the write that failed and keeps what
// is readable (AVI and MP4 finished over the frames before it, ffmpeg reads them without a word
// and every picture is the source's; the raw file ends with a whole frame), and
// StopDataRecord returns 0. The port goes on playing and records again afterwards.
TEST_F(RecordPlayback, AFullDiskEndsTheRecordingWithAReadableFile) {
    SetModulePathForTest(ORVANE_MODULE_FILE);
    for (uint32_t type : {0u, 2u, 4u}) {
        SCOPED_TRACE(type);
        const RecordedCase c{"h264_1280x720_25_bf.h264", type == 4 ? 4u : 2u};
        std::string sound;
        const std::string file = SourceWithSound(dir, c, &sound);
        if (file.empty()) GTEST_SKIP() << "no ffmpeg media";
        const std::string recording = dir.path + "/full/rec" + std::to_string(type);
        fs::create_directories(dir.path + "/full");
        const int32_t port = 141;
        Pictures(port).Clear();
        ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
        ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
        ASSERT_EQ(ORVANE_SetDecCBStream(port, 3), 1);
        ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
        ASSERT_EQ(ORVANE_Play(port, nullptr), 1);
        ASSERT_TRUE(WaitFor([&] { return Pictures(port).count.load() >= 3; }));
        constexpr rlim_t kRoom = 400 * 1024; // of about 1.4 MB
        int32_t stopped = -1;
        {
            FileSizeLimit limit(kRoom);
            ASSERT_EQ(ORVANE_StartDataRecord(port, recording.c_str(), type), 1);
            PlayFast(port);
            EXPECT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() >= 1; }));
            stopped = ORVANE_StopDataRecord(port);
        }
        EXPECT_EQ(stopped, 0);
        EXPECT_EQ(ORVANE_Stop(port), 1);
        EXPECT_EQ(ORVANE_CloseFile(port), 1);

        const Bytes recorded = orvfix::LoadFile(recording);
        ASSERT_GT(recorded.size(), 10000u);
        EXPECT_LE(recorded.size(), kRoom);
        if (type == 0) {
            // Whole frames of the source from a key frame on, ending where a frame ends.
            const Bytes source = orvfix::LoadFile(file);
            bool run = false;
            for (size_t key : KeyOffsets(source)) {
                if (key + recorded.size() + 4 > source.size() ||
                    !std::equal(recorded.begin(), recorded.end(), source.begin() + long(key)))
                    continue;
                const size_t next = key + recorded.size();
                run = source[next] == 0 && source[next + 1] == 0 && source[next + 2] == 1;
            }
            EXPECT_TRUE(run) << recorded.size() << " bytes are not whole frames of the source";
            continue;
        }
        EXPECT_EQ(FfmpegComplaints(recording), "");
        const std::vector<std::string> source =
            FrameMd5Of("-f h264 -i '" + orvfix::MediaPath(c.media) + "'", "0:v:0");
        const std::vector<std::string> pictures = FrameMd5Of("-i '" + recording + "'", "0:v:0");
        EXPECT_GT(pictures.size(), 5u);
        EXPECT_TRUE(IsRunOf(pictures, source)) << pictures.size() << " pictures";
        // It opens through the library with the frames it holds.
        ASSERT_EQ(ORVANE_OpenFile(port, recording.c_str()), 1);
        EXPECT_EQ(ORVANE_GetFileTotalFrames(port), pictures.size());
        EXPECT_EQ(ORVANE_CloseFile(port), 1);
    }
    SetModulePathForTest(nullptr);
}

// Writes that fail from the first byte (/dev/full): the raw (also with the client's head) and MP4
// recordings report 0 at the stop, the AVI one at the start (its header cannot be written), and
// the snapshot writers return 0; the device is not removed. A recording that got no frame leaves
// no file and reports 0; a BMP that does not fit the disk is not left half written.
TEST_F(RecordPlayback, FailedWritesAreReported) {
    SetModulePathForTest(ORVANE_MODULE_FILE);
    const std::string file = WriteRecording(dir, "h264_352x288_25.h264", Format::StartCode);
    if (file.empty()) GTEST_SKIP() << "no ffmpeg media";
    const int32_t port = 142;
    ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
    ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
    ASSERT_EQ(ORVANE_SetDecCBStream(port, 3), 1);

    // Nothing recorded: no AVI or MP4 file is left, and the stop says so.
    for (uint32_t type : {2u, 4u}) {
        const std::string path = dir.path + "/empty" + std::to_string(type);
        ASSERT_EQ(ORVANE_StartDataRecord(port, path.c_str(), type), 1) << type;
        EXPECT_EQ(ORVANE_StopDataRecord(port), 0) << type;
        EXPECT_FALSE(fs::exists(path)) << type;
    }

    EXPECT_EQ(ORVANE_CloseFile(port), 1);
    const Bytes head(1024, 7);
    for (int kind : {0, 1, 2, 4}) {
        SCOPED_TRACE(kind);
        Pictures(port).Clear();
        ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
        ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
        ASSERT_EQ(ORVANE_SetDecCBStream(port, 3), 1);
        ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
        ASSERT_EQ(ORVANE_Play(port, nullptr), 1);
        ASSERT_TRUE(WaitFor([&] { return Pictures(port).count.load() >= 3; }));
        if (kind == 2) {
            EXPECT_EQ(ORVANE_StartDataRecord(port, "/dev/full", 2), 0);
        } else {
            if (kind == 1)
                ASSERT_EQ(ORVANE_StartDataRecord_V2(port, "/dev/full", head.data()), 1);
            else
                ASSERT_EQ(ORVANE_StartDataRecord(port, "/dev/full", uint32_t(kind)), 1);
            PlayFast(port);
            ASSERT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() >= 1; }));
            EXPECT_EQ(ORVANE_StopDataRecord(port), 0);
        }
        EXPECT_EQ(ORVANE_Stop(port), 1);
        EXPECT_EQ(ORVANE_CloseFile(port), 1);
    }
    EXPECT_TRUE(fs::is_character_file("/dev/full"));

    const Bytes picture(352 * 288 * 3 / 2, 100);
    EXPECT_EQ(ORVANE_ConvertToBmpFile(picture.data(), uint32_t(picture.size()), 352, 288, "/dev/full"), 0);
    EXPECT_EQ(ORVANE_ConvertToJpgFile(picture.data(), int32_t(picture.size()), 352, 288, "/dev/full"), 0);
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
    const std::string bmp = dir.path + "/cut.bmp";
    int32_t written = -1;
    {
        FileSizeLimit limit(100 * 1024); // the BMP needs 304182 bytes
        written = ORVANE_ConvertToBmpFile(picture.data(), uint32_t(picture.size()), 352, 288, bmp.c_str());
    }
    EXPECT_EQ(written, 0);
    EXPECT_FALSE(fs::exists(bmp));
    SetModulePathForTest(nullptr);
}

// MP4 recordings hold H.264 and H.265: on an MJPEG stream type 4 is refused at the start, with
// nothing made, while AVI records it.
TEST_F(RecordPlayback, Mp4RecordingOfMjpegIsRefused) {
    const std::string media = orvfix::MediaPath("mjpeg_352x288_25.mjpeg");
    if (media.empty()) GTEST_SKIP() << "no ffmpeg media";
    orvfix::RecordingOptions o = OptionsFor("mjpeg_352x288_25.mjpeg");
    o.codec = 5;
    const std::string file = dir.path + "/mjpeg.startcode";
    ASSERT_TRUE(orvfix::SaveFile(file, orvfix::MakeStartCodeFile(orvfix::SplitJpegFrames(orvfix::LoadFile(media)), o)));
    const int32_t port = 143;
    ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
    ASSERT_EQ(ORVANE_Play(port, nullptr), 1);
    CPlayer* player = g_portManager.m_pPlayer[port];
    ASSERT_NE(player, nullptr);
    ASSERT_TRUE(WaitFor([&] { return player->GetGraph() != nullptr && player->GetGraph()->GetCodecFlag() == 5; }));
    const std::string mp4 = dir.path + "/mjpeg.mp4", avi = dir.path + "/mjpeg.avi";
    EXPECT_EQ(ORVANE_StartDataRecord(port, mp4.c_str(), 4), 0);
    EXPECT_FALSE(fs::exists(mp4));
    EXPECT_EQ(ORVANE_StartDataRecord(port, avi.c_str(), 2), 1);
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
}
