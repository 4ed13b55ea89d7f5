// The MP4 library's writing functions: parser frame records in, an MP4 file that ffmpeg and the
// reading functions agree with out.
#include <algorithm>
#include <cstring>

#include "TollanTestUtil.h"
#include "quorrel.h"

using namespace tollantest;

namespace {

// Frame records of the stream parser, kept with their bytes.
struct Record {
    // Copied as the parser filled it in, so until `Get` runs its two pointers still refer to the
    // parser's own memory.
    FrameInfo info{};
    Bytes whole;
    // Offset of the payload inside `whole`. An offset survives copying a `Record`, where a pointer
    // would go on referring to the source's bytes.
    size_t payloadAt = 0;
    // Points the frame info at this record's own bytes on each call, so a copied and altered
    // `Record` never reaches into the one it came from. The result is valid only while the record
    // lives and `whole` is unchanged.
    const FrameInfo* Get() {
        info.pFrame = whole.data();
        info.pPayload = whole.data() + payloadAt;
        return &info;
    }
};

// Feeds the whole stream in one call, then drains the parser twice, before and after the closing
// head. Records come out in stream order, video and sound mixed.
std::vector<Record> ParseAll(const Bytes& stream) {
    std::vector<Record> out;
    QuorrelHandle parser = Quorrel_Create(0, 0);
    Quorrel_InputData(parser, stream.data(), static_cast<uint32_t>(stream.size()));
    while (FrameInfo* f = Quorrel_GetNextFrame(parser)) {
        Record r;
        r.info = *f;
        // The bytes are copied here because the parser is destroyed before the records are used.
        r.whole.assign(f->pFrame, f->pFrame + f->nFrameLen);
        r.payloadAt = static_cast<size_t>(f->pPayload - f->pFrame);
        out.push_back(std::move(r));
    }
    // The stream's last frame comes out with a closing head.
    const uint8_t tail[16] = {0, 0, 1, 0xFB};
    // The first loop has emptied the parser, so what comes out now is the frame this head
    // completed.
    Quorrel_InputData(parser, tail, sizeof(tail));
    while (FrameInfo* f = Quorrel_GetNextFrame(parser)) {
        Record r;
        r.info = *f;
        r.whole.assign(f->pFrame, f->pFrame + f->nFrameLen);
        r.payloadAt = static_cast<size_t>(f->pPayload - f->pFrame);
        out.push_back(std::move(r));
    }
    Quorrel_Destroy(parser);
    return out;
}

// One recording to make and what the finished file must look like. A null `audio` means a
// recording without sound, and `codec` is 2 with the H.264 files and 4 with the H.265 ones.
struct RecordCase {
    const char* video;
    uint8_t codec;
    const char* audio;
    uint8_t audioCodec;
    uint32_t ftypSize;
    // The exact ffprobe output, one codec name per line in stream order. A-law, mu-law and PCM
    // cases expect `aac` here, since that sound is encoded on the way into the file.
    const char* probe;
    size_t fromKey = 0; // the recording starts at this key frame of the stream (a late start)
};

// A start-code recording of the medium with its sound, parsed into records.
std::vector<Record> RecordsOf(const RecordCase& c, size_t* videoFrames) {
    // An empty path means the video is not there. The empty result is what the tests take as their
    // reason to skip.
    const std::string v = orvfix::MediaPath(c.video);
    const std::string a = c.audio ? orvfix::MediaPath(c.audio) : "";
    if (v.empty()) return {};
    std::vector<Bytes> frames = orvfix::VideoFrames(orvfix::LoadFile(v), c.codec);
    orvfix::RecordingOptions o;
    o.codec = c.codec;
    if (!a.empty()) {
        o.audioCodec = c.audioCodec;
        // AAC must be cut at its ADTS frame borders, while the other codecs can be cut anywhere
        // between samples. At 8000 Hz mono, 320 bytes are 40 ms of A-law or mu-law, one picture at
        // 25 fps, and 20 ms of 16-bit PCM.
        o.audio = c.audioCodec == 16 ? orvfix::SplitAdts(orvfix::LoadFile(a)) : orvfix::ChunkBytes(orvfix::LoadFile(a), 320);
    }
    *videoFrames = frames.size();
    return ParseAll(orvfix::MakeStartCodeFile(frames, o));
}

// The records from the stream's key frame `fromKey` on (what a recording started late gets).
std::vector<Record> FromKeyFrame(std::vector<Record> records, size_t fromKey) {
    // Counts key frames from 0, so `fromKey` 1 passes over the first and starts at the second.
    // Sound records after the chosen key frame stay in place, and a stream with too few key frames
    // gives an empty vector.
    size_t keys = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].info.nType != 1 || records[i].info.nSubType != 0) continue;
        if (keys++ == fromKey) return std::vector<Record>(records.begin() + long(i), records.end());
    }
    return {};
}

// GoogleTest finds this by argument lookup and prints it for a failing case instead of the raw
// bytes of the struct.
void PrintTo(const RecordCase& c, std::ostream* os) {
    *os << c.video << " + " << (c.audio ? c.audio : "no sound") << " from key frame " << c.fromKey;
}

class TollanRecord : public testing::TestWithParam<RecordCase> {};

} // namespace

TEST_P(TollanRecord, RoundTripKeepsThePicturesAndTheSound) {
    const RecordCase& c = GetParam();
    size_t videoFrames = 0;
    std::vector<Record> records = RecordsOf(c, &videoFrames);
    if (records.empty()) GTEST_SKIP() << "media not available";
    records = FromKeyFrame(std::move(records), c.fromKey);
    ASSERT_FALSE(records.empty());
    size_t videoRecords = 0;
    for (const Record& r : records)
        videoRecords += r.info.nType == 1 ? 1 : 0;
    // Pictures lost to the late start. With 100 pictures and the chosen key frame at index 50, 50
    // video records remain and 50 are skipped. The same number is later cut from the front of the
    // source's checksums, which holds only if no picture after the key frame in the stream is
    // shown before it.
    const size_t skipped = videoFrames - videoRecords;
    videoFrames = videoRecords;
    Scratch dir;
    const std::string out = dir.File("rec.mp4");
    const int64_t h = StartMP4(out.c_str());
    ASSERT_GE(h, 1);
    size_t written = 0;
    for (Record& r : records) {
        // Sound may be dropped with 0, but each video record must be taken with 1, as the picture
        // count is compared exactly below.
        const int32_t result = WriteFrame(h, r.Get());
        ASSERT_GE(result, 0);
        if (r.info.nType == 1) {
            EXPECT_EQ(result, 1);
            ++written;
        }
    }
    EXPECT_EQ(written, videoFrames);
    EXPECT_EQ(WriteMP4(h), 0);
    EXPECT_EQ(CloseMP4(h), 1);
    // The first close ends the handle, so closing or writing with it again gives -1.
    EXPECT_EQ(CloseMP4(h), -1);
    EXPECT_EQ(WriteFrame(h, records[0].Get()), -1);

    const Bytes file = orvfix::LoadFile(out);
    ASSERT_GT(file.size(), 40u);
    // An MP4 box starts with its size in big-endian order, then its type. Sixteen bytes go to
    // size, type, major brand and minor version and four to each compatible brand: 0x20 leaves
    // room for four brands, 0x1C for three.
    const uint32_t ftyp = uint32_t(file[0]) << 24 | file[1] << 16 | file[2] << 8 | file[3];
    EXPECT_EQ(ftyp, c.ftypSize);
    EXPECT_EQ(std::memcmp(file.data() + 4, "ftypisom", 8), 0);
    EXPECT_EQ(RunText("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + out + "'"), c.probe);
    // ffmpeg reads the file without a word, every picture equal to its decode of the source.
    EXPECT_EQ(RunText("ffmpeg -hide_banner -nostdin -v warning -i '" + out + "' -f null - 2>&1"), "");
    // The source is a bare elementary stream, so ffmpeg is told its format.
    const char* format = c.codec == 2 ? "-f h264" : "-f hevc";
    std::vector<std::string> want = FrameMd5(format, orvfix::MediaPath(c.video));
    ASSERT_GT(want.size(), skipped);
    want.erase(want.begin(), want.begin() + long(skipped));
    EXPECT_EQ(FrameMd5("", out), want);
    if (c.audio != nullptr && c.audioCodec == 16) {
        // Copied AAC: the sound decodes as ffmpeg decodes the source's frames.
        std::vector<std::string> sound = FrameMd5("", orvfix::MediaPath(c.audio), "-map 0:a:0");
        const std::vector<std::string> got = FrameMd5("", out, "-map 0:a:0");
        ASSERT_FALSE(got.empty());
        ASSERT_GE(sound.size(), got.size());
        // The recording may begin in the middle of the source's sound, so it is searched for as
        // one unbroken run. The first decoded frame is left out because AAC overlaps each frame
        // with the one before, which a decoder starting here has not seen.
        const auto at = std::search(sound.begin(), sound.end(), got.begin() + 1, got.end());
        EXPECT_NE(at, sound.end()) << "the recorded sound is not a run of the source's";
    }

    const int64_t r = OpenMp4(out.c_str());
    ASSERT_GE(r, 1);
    int32_t duration = 0;
    uint32_t frames = 0;
    ASSERT_EQ(ReadInfo(r, &duration, &frames), 1);
    EXPECT_EQ(frames, videoFrames);
    // Whole seconds, rounded down: 99 pictures at 25 fps give 3.
    EXPECT_EQ(duration, static_cast<int32_t>(videoFrames / 25));
    CloseMP4toOpen(r);
}

INSTANTIATE_TEST_SUITE_P(Recordings, TollanRecord,
                         testing::Values(RecordCase{"h264_352x288_25.h264", 2, "alaw_8000_mono.alaw", 14, 0x20,
                                                    "h264\naac\n"},
                                         RecordCase{"h265_352x288_25.h265", 4, "aac_8000_mono.aac", 16, 0x1C,
                                                    "hevc\naac\n"},
                                         RecordCase{"h264_352x288_25.h264", 2, "mulaw_8000_mono.mulaw", 22, 0x20,
                                                    "h264\naac\n"},
                                         RecordCase{"h264_352x288_25.h264", 2, "pcm_8000_mono.s16le", 12, 0x20,
                                                    "h264\naac\n"},
                                         RecordCase{"h265_352x288_25.h265", 4, nullptr, 0, 0x1C, "hevc\n"},
                                         // B-frames: each sample carries its showing time.
                                         RecordCase{"h264_352x288_25_bf2.h264", 2, "aac_8000_mono.aac", 16, 0x20,
                                                    "h264\naac\n"},
                                         RecordCase{"h264_352x288_25_bf.h264", 2, "alaw_8000_mono.alaw", 14, 0x20,
                                                    "h264\naac\n", 1},
                                         RecordCase{"h264_1280x720_25_bf.h264", 2, nullptr, 0, 0x20, "h264\n"},
                                         RecordCase{"h264_1920x1080_25_long_bf.h264", 2, nullptr, 0, 0x20, "h264\n", 3},
                                         RecordCase{"h265_352x288_25_bf.h265", 4, "aac_8000_mono.aac", 16, 0x1C,
                                                    "hevc\naac\n"},
                                         RecordCase{"h265_1920x1080_25_long_bf.h265", 4, nullptr, 0, 0x1C, "hevc\n", 2},
                                         RecordCase{"h265_352x288_25_bf.h265", 4, nullptr, 0, 0x1C, "hevc\n", 1}),
                         [](const testing::TestParamInfo<RecordCase>& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // file name is cut at its first dot. Sound codec and key frame keep
                             // names unique where a video is used twice, as in
                             // `h264_352x288_25_bf_14_from1`.
                             std::string name = info.param.video;
                             name = name.substr(0, name.find('.')) + "_" + std::to_string(info.param.audioCodec) +
                                    "_from" + std::to_string(info.param.fromKey);
                             return name;
                         });

// What is dropped: frames before a key frame with its parameter sets, another codec, sound before
// the key frame, sound codes and rates that are not recorded, sound that starts after the header.
TEST(TollanWrite, FramesThatAreNotRecorded) {
    size_t videoFrames = 0;
    std::vector<Record> records =
        RecordsOf(RecordCase{"h264_352x288_25.h264", 2, "alaw_8000_mono.alaw", 14, 0, ""}, &videoFrames);
    if (records.empty()) GTEST_SKIP() << "media not available";
    // These point into `records`, which must not grow or shrink from here on.
    std::vector<Record*> video, audio;
    for (Record& r : records)
        (r.info.nType == 1 ? video : audio).push_back(&r);
    // The last block below uses pictures up to index 50.
    ASSERT_GT(video.size(), 60u);
    ASSERT_FALSE(audio.empty());
    Scratch dir;

    {
        const int64_t h = StartMP4(dir.File("a.mp4").c_str());
        ASSERT_GE(h, 1);
        // Refused frames leave the handle usable: each block goes on with the same recording after
        // a 0.
        EXPECT_EQ(WriteFrame(h, video[1]->Get()), 0) << "a P-frame before the key frame";
        EXPECT_EQ(WriteFrame(h, audio[0]->Get()), 0) << "sound before the key frame";
        Record jpeg = *video[0];
        jpeg.info.nCodec = 5;
        EXPECT_EQ(WriteFrame(h, jpeg.Get()), 0) << "MJPEG is not recorded into MP4";
        // A key frame without its parameter sets: only the IDR slice of the first frame.
        Record bare = *video[0];
        const Bytes& p = video[0]->whole;
        // Looks for a 00 00 01 start code followed by NAL type 5, the low five bits of the next
        // byte: 0x65 & 0x1F is 5. Zero stands for not found, as the parameter sets come before the
        // slice.
        size_t idr = 0;
        for (size_t i = bare.payloadAt; i + 4 < p.size(); ++i)
            if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && (p[i + 3] & 0x1F) == 5) {
                idr = i;
                break;
            }
        ASSERT_GT(idr, 0u);
        // Moves the payload start past the parameter sets. The length has to shrink with it, or it
        // would run beyond the end of `whole`.
        bare.payloadAt = idr;
        bare.info.nPayloadLen = static_cast<uint32_t>(p.size() - idr);
        EXPECT_EQ(WriteFrame(h, bare.Get()), 0);
        EXPECT_EQ(CloseMP4(h), 0) << "nothing recorded";
    }
    {
        const int64_t h = StartMP4(dir.File("b.mp4").c_str());
        ASSERT_GE(h, 1);
        EXPECT_EQ(WriteFrame(h, video[0]->Get()), 1);
        Record other = *video[1];
        other.info.nCodec = 4;
        EXPECT_EQ(WriteFrame(h, other.Get()), 0) << "a frame of another codec";
        Record odd = *audio[0];
        // The first sound frame after the key frame settles the sound of the recording. Once this
        // unknown code is refused, the valid A-law frame that follows is refused too, and the file
        // ends up with video only.
        odd.info.nCodec = 99;
        EXPECT_EQ(WriteFrame(h, odd.Get()), 0);
        EXPECT_EQ(WriteFrame(h, audio[0]->Get()), 0) << "the sound of this recording was refused";
        for (size_t i = 1; i < video.size(); ++i)
            EXPECT_EQ(WriteFrame(h, video[i]->Get()), 1);
        EXPECT_EQ(CloseMP4(h), 1);
        EXPECT_EQ(RunText("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + dir.File("b.mp4") + "'"),
                  "h264\n");
    }
    // Both rounds use the same file name, which works because each closes its handle before the
    // next starts. One picture is enough for `CloseMP4` to return 1.
    for (uint32_t rate : {4000u, 20000u}) {
        const int64_t h = StartMP4(dir.File("c.mp4").c_str());
        ASSERT_GE(h, 1);
        EXPECT_EQ(WriteFrame(h, video[0]->Get()), 1);
        Record slow = *audio[0];
        slow.info.nSampleRate = rate;
        EXPECT_EQ(WriteFrame(h, slow.Get()), 0) << rate;
        EXPECT_EQ(CloseMP4(h), 1);
    }
    {
        // Two seconds of video write the header; sound after that is not recorded.
        const int64_t h = StartMP4(dir.File("d.mp4").c_str());
        ASSERT_GE(h, 1);
        // Pictures 0 to 50: at 40 ms each, the last one starts at exactly 2000 ms.
        for (size_t i = 0; i < 51; ++i)
            EXPECT_EQ(WriteFrame(h, video[i]->Get()), 1);
        EXPECT_EQ(WriteFrame(h, audio[0]->Get()), 0);
        EXPECT_EQ(CloseMP4(h), 1);
        EXPECT_EQ(RunText("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + dir.File("d.mp4") + "'"),
                  "h264\n");
    }
}

TEST(TollanWrite, BadPathsAndHandlesFailCleanly) {
    // A failed start gives 0, which is why the other tests ask for a handle of at least 1.
    EXPECT_EQ(StartMP4(nullptr), 0);
    EXPECT_EQ(StartMP4(""), 0);
    EXPECT_EQ(StartMP4("/nonexistent-folder/x/y.mp4"), 0);
    FrameInfo f{};
    EXPECT_EQ(WriteFrame(0, &f), -1);
    EXPECT_EQ(WriteFrame(12345678, &f), -1);
    EXPECT_EQ(CloseMP4(0), -1);
    EXPECT_EQ(CloseMP4(-7), -1);
    Scratch dir;
    const int64_t h = StartMP4(dir.File("x.mp4").c_str());
    ASSERT_GE(h, 1);
    // A null frame gives -1 like a bad handle, while a frame without payload is merely not
    // recorded and gives 0.
    EXPECT_EQ(WriteFrame(h, nullptr), -1);
    f.nType = 1;
    f.nCodec = 2;
    EXPECT_EQ(WriteFrame(h, &f), 0) << "no payload";
    // A writing handle is no reading handle.
    int32_t duration = 0;
    uint32_t frames = 0;
    EXPECT_EQ(ReadInfo(h, &duration, &frames), 0);
    EXPECT_EQ(SeekFrame(h, -1, 0, 0), 0);
    // The handle has survived all the refused calls, and closing it gives 0 rather than -1 because
    // nothing was recorded.
    EXPECT_EQ(CloseMP4(h), 0);
}
