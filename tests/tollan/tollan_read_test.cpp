// The MP4 library's reading functions against ffmpeg's view of the same files.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include <sys/stat.h>

#include "TollanTestUtil.h"
#include "quorrel.h"

using namespace tollantest;

namespace {

// One row is a file name and the head bytes ReadFrame must give for it. The tests compare these
// values directly, so a new file needs a row with its own numbers.
struct MediaCase {
    const char* name;
    uint8_t codec;      // 2 / 4
    // Width and height divided by 8: 352x288 gives 44 and 36, and 1920x1080 gives 240 and 135,
    // which still fits one byte.
    uint8_t w8, h8;     // head bytes 6 and 7
    uint8_t audio;      // 0 none, else the F0 codec
    uint8_t rateIndex;  // F0 rate index
    // Set for the two .mov rows. It turns on the audio piece limit in the head test and the raw
    // sound comparison in the payload test.
    bool g711;
};

const MediaCase kCases[] = {
    {"h264_352x288_25.mp4", 2, 44, 36, 0, 0, false},
    {"h264_352x288_25_aac8k_faststart.mp4", 2, 44, 36, 16, 2, false},
    {"h265_352x288_25_aac48k.mp4", 4, 44, 36, 16, 9, false},
    {"h265_352x288_25_faststart.mp4", 4, 44, 36, 0, 0, false},
    {"h264_1920x1080_25.mp4", 2, 240, 135, 0, 0, false},
    {"h265_1920x1080_25_aac48k.mp4", 4, 240, 135, 16, 9, false},
    {"h264_352x288_25_frag.mp4", 2, 44, 36, 16, 2, false},
    {"h265_352x288_25_frag.mp4", 4, 44, 36, 0, 0, false},
    {"h264_352x288_25_bf.mp4", 2, 44, 36, 16, 2, false},
    {"h265_352x288_25_bf.mp4", 4, 44, 36, 0, 0, false},
    {"h264_352x288_25_alaw.mov", 2, 44, 36, 14, 2, true},
    {"h264_352x288_25_mulaw.mov", 2, 44, 36, 22, 2, true},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MediaCase. Without it a failing case is shown as the raw bytes of the struct.
void PrintTo(const MediaCase& c, std::ostream* os) {
    *os << c.name;
}

class TollanMedia : public testing::TestWithParam<MediaCase> {};

// GoogleTest accepts only letters, digits and underscores in a parameter name and wants each name
// unique. h264_352x288_25.mp4 becomes h264_352x288_25_mp4, and keeping the extension in the name
// helps to tell rows apart.
std::string CaseName(const testing::TestParamInfo<MediaCase>& info) {
    std::string n = info.param.name;
    for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
}

// Joins the payloads in delivery order and leaves the heads out, which gives back the bare stream
// that ffmpeg can read or produce.
Bytes Concat(const std::vector<Packet>& packets) {
    Bytes all;
    for (const Packet& p : packets)
        all.insert(all.end(), p.data.begin(), p.data.end());
    return all;
}

} // namespace

// Walks the packets beside ffprobe's list. Both are in file order, so the n-th video packet is
// compared with the n-th probe entry, and its number must be n.
TEST_P(TollanMedia, HeadsCountsAndNumbersMatchTheFile) {
    const MediaCase& c = GetParam();
    TOLLAN_MEDIA(path, c.name);
    const std::vector<ProbePacket> probe = ProbeVideoPackets(path);
    ASSERT_FALSE(probe.empty());
    const int64_t h = OpenMp4(path.c_str());
    ASSERT_GE(h, 1);
    // Starts at a value no file can have, so a call that returns 1 without filling it in is
    // noticed below.
    int32_t duration = -1;
    uint32_t frames = 0;
    ASSERT_EQ(ReadInfo(h, &duration, &frames), 1);
    EXPECT_EQ(frames, probe.size());
    // The library gives whole seconds, rounded down. The tiny addition keeps a length that comes
    // out a hair under a whole number from losing a second.
    EXPECT_EQ(duration, static_cast<int32_t>(std::floor(ProbeVideoDuration(path) + 1e-9)));

    const std::vector<Packet> packets = ReadAll(h);
    std::vector<Packet> video;
    size_t audio = 0;
    // A sound packet carries the number of the video sample delivered before it. Sound that comes
    // before the first picture is therefore expected to carry 0.
    uint32_t lastVideo = 0;
    for (const Packet& p : packets) {
        ASSERT_FALSE(p.head.empty()) << "no sample of these files needs pieces";
        // The OR is zero only if both bytes are zero, so this and the next check require the head
        // to begin 00 00 01.
        ASSERT_EQ(p.head[0] | p.head[1], 0);
        ASSERT_EQ(p.head[2], 1);
        if (p.Type() == 0xF0) {
            ASSERT_EQ(p.head.size(), 8u);
            EXPECT_EQ(p.head[4], c.audio);
            EXPECT_EQ(p.head[5], c.rateIndex);
            // The payload length is stored low byte first: bytes 0x34 0x12 mean 0x1234. The shift
            // binds tighter than the OR, so no parentheses are needed.
            EXPECT_EQ(p.head[6] | p.head[7] << 8, static_cast<int>(p.data.size()));
            EXPECT_EQ(p.number, lastVideo);
            if (c.g711) {
                EXPECT_LE(p.data.size(), TOLLAN_AUDIO_PIECE);
            }
            ++audio;
            continue;
        }
        // The index this packet will get in the video list. The check after it must stay an
        // ASSERT, because probe[i] is read next and a surplus packet would read past the end.
        const size_t i = video.size();
        ASSERT_LT(i, probe.size());
        EXPECT_EQ(p.number, i);
        lastVideo = p.number;
        // Key samples have a 16-byte head with the payload length at byte 12; the others have an
        // 8-byte head with the length at byte 4.
        if (probe[i].key) {
            ASSERT_EQ(p.Type(), 0xFD) << "sample " << i;
            ASSERT_EQ(p.head.size(), 16u);
            EXPECT_EQ(p.head[4], c.codec);
            EXPECT_EQ(p.head[5], 25);
            EXPECT_EQ(p.head[6], c.w8 > 255 ? 0 : c.w8);
            EXPECT_EQ(p.head[7], c.h8);
            EXPECT_EQ(p.Le32(12), p.data.size());
        } else {
            ASSERT_EQ(p.Type(), 0xFC) << "sample " << i;
            ASSERT_EQ(p.head.size(), 8u);
            EXPECT_EQ(p.Le32(4), p.data.size());
        }
        video.push_back(p);
    }
    // Surplus packets already stopped the loop, so this catches samples that were never delivered.
    EXPECT_EQ(video.size(), probe.size());
    // Compares two yes-or-no values: sound must appear exactly when the row names a codec, so
    // unexpected sound in a silent file fails too.
    EXPECT_EQ(audio > 0, c.audio != 0);
    // Past the end it stays at the end.
    Bytes frame(TOLLAN_MAX_PIECE);
    uint8_t head[16] = {};
    int32_t headLen = 0;
    uint32_t number = 0;
    EXPECT_LT(ReadFrame(h, frame.data(), head, &headLen, &number), 0);
    CloseMP4toOpen(h);
}

// Writes the delivered payloads as a bare stream, lets ffmpeg decode it, and compares the result
// picture by picture with a decode of the original file.
TEST_P(TollanMedia, PayloadsDecodeAsTheFile) {
    const MediaCase& c = GetParam();
    TOLLAN_MEDIA(path, c.name);
    const int64_t h = OpenMp4(path.c_str());
    ASSERT_GE(h, 1);
    const std::vector<Packet> packets = ReadAll(h);
    CloseMP4toOpen(h);
    std::vector<Packet> video, sound;
    // A continuation piece has an empty head and so Type() 0, which sends it to the video side,
    // where it belongs in the joined stream.
    for (const Packet& p : packets)
        (p.Type() == 0xF0 ? sound : video).push_back(p);

    Scratch dir;
    const std::string raw = dir.File(c.codec == 2 ? "v.h264" : "v.h265");
    ASSERT_TRUE(orvfix::SaveFile(raw, Concat(video)));
    // FrameMd5 gives an empty list when ffmpeg fails. Two empty lists would compare equal, so the
    // expected one must be shown to hold something first.
    const std::vector<std::string> want = FrameMd5("", path);
    ASSERT_FALSE(want.empty());
    // The input format is forced because a bare stream has no container around it. Its timestamps
    // may differ from the file's, but only the md5 column is compared.
    EXPECT_EQ(FrameMd5(c.codec == 2 ? "-f h264" : "-f hevc", raw), want);

    if (c.audio == 16) {
        // The ADTS frames are the ones ffmpeg's own ADTS muxer makes of the track.
        const std::string adts = dir.File("a.aac");
        // The track is copied, not encoded again, so the bytes can be compared exactly. The exit
        // status is asserted to keep a failed run from being taken for a difference in the sound.
        ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -nostdin -i '" + path +
                               "' -map 0:a:0 -c copy -f adts '" + adts + "'")
                                  .c_str()),
                  0);
        EXPECT_EQ(Concat(sound), orvfix::LoadFile(adts));
    } else if (c.g711) {
        const std::string g711 = dir.File("a.g711");
        // Raw G.711 has no framing, so joining the packets must give the same bytes wherever the
        // library cut them.
        ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -nostdin -i '" + path + "' -map 0:a:0 -c copy -f " +
                               (c.audio == 14 ? "alaw" : "mulaw") + " '" + g711 + "'")
                                  .c_str()),
                  0);
        EXPECT_EQ(Concat(sound), orvfix::LoadFile(g711));
    }
}

// Runs both parameterised tests above on each of the 12 rows, 24 tests in all.
INSTANTIATE_TEST_SUITE_P(Files, TollanMedia, testing::ValuesIn(kCases), CaseName);

// Feeds heads and payloads to the parser just as ReadFrame hands them out, and expects each frame
// to come back whole and in order.
TEST(TollanRead, SamplesOverOnePieceComeInPiecesThatTheParserRejoins) {
    TOLLAN_MEDIA(path, "h264_1920x1080_25_qp0.mp4");
    const int64_t h = OpenMp4(path.c_str());
    ASSERT_GE(h, 1);
    const std::vector<Packet> packets = ReadAll(h);
    CloseMP4toOpen(h);
    const std::vector<Packet> samples = VideoSamples(packets);
    ASSERT_EQ(samples.size(), 4u);
    size_t pieces = 0;
    QuorrelHandle parser = Quorrel_Create(0, 0);
    ASSERT_NE(parser, nullptr);
    size_t parsed = 0;
    for (const Packet& p : packets) {
        EXPECT_LE(p.data.size(), TOLLAN_MAX_PIECE);
        if (p.head.empty()) ++pieces;
        // For a continuation piece the head is empty and this passes a length of 0, so the parser
        // sees the payload bytes run on without a break.
        Quorrel_InputData(parser, p.head.data(), static_cast<uint32_t>(p.head.size()));
        Quorrel_InputData(parser, p.data.data(), static_cast<uint32_t>(p.data.size()));
        // Drained after each packet. A sample in several pieces yields nothing until its last
        // piece is in, so many rounds find no frame.
        while (FrameInfo* f = Quorrel_GetNextFrame(parser)) {
            ASSERT_LT(parsed, samples.size());
            ASSERT_EQ(f->nPayloadLen, samples[parsed].data.size());
            EXPECT_EQ(std::memcmp(f->pPayload, samples[parsed].data.data(), f->nPayloadLen), 0);
            ++parsed;
        }
    }
    Quorrel_Destroy(parser);
    // Nothing is fed after the last packet, so the parser must release the final frame from its
    // stated length alone, without waiting for a following head.
    EXPECT_EQ(parsed, samples.size());
    for (const Packet& s : samples) {
        EXPECT_GT(s.data.size(), 3000000u);
        // The length in the head is that of the whole sample, not of the first piece. VideoSamples
        // has already rejoined the pieces, so the two sizes must agree.
        const size_t len = s.Type() == 0xFD ? s.Le32(12) : s.Le32(4);
        EXPECT_EQ(len, s.data.size());
    }
    // Counts only pieces without a head: four samples with at least three continuations each, so
    // at least 12.
    EXPECT_GE(pieces, 4u * 3u);
}

TEST(TollanRead, SeeksGoToTheSyncSampleAtOrBeforeAndKeepTheNumbers) {
    for (const char* name : {"h264_352x288_25.mp4", "h264_352x288_25_bf.mp4", "h265_352x288_25_frag.mp4"}) {
        SCOPED_TRACE(name);
        // The macro skips by returning from the test, so a missing file also ends the loop for the
        // names after it.
        TOLLAN_MEDIA(path, name);
        const std::vector<ProbePacket> probe = ProbeVideoPackets(path);
        // Ends as the last key sample in file order shown at or before 1 second. The small
        // tolerance covers times parsed from ffprobe's decimal text.
        size_t keyAt1 = 0;
        for (size_t i = 0; i < probe.size(); ++i)
            if (probe[i].key && probe[i].pts <= 1.0 + 1e-6) keyAt1 = i;
        // With the key at sample 0, a seek that merely rewound to the start would pass, so the
        // file must have a later one.
        ASSERT_GT(keyAt1, 0u);
        const int64_t h = OpenMp4(path.c_str());
        ASSERT_GE(h, 1);
        int32_t duration = 0;
        uint32_t frames = 0;
        ASSERT_EQ(ReadInfo(h, &duration, &frames), 1);
        // Moves the reading place off the start first, so the seek is made from the middle of
        // reading.
        ReadAll(h, 10);
        ASSERT_EQ(SeekFrame(h, -1, 1, 0), 1);
        std::vector<Packet> after = VideoSamples(ReadAll(h));
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(after[0].Type(), 0xFD);
        EXPECT_EQ(after[0].number, keyAt1);
        for (size_t i = 0; i < after.size(); ++i)
            EXPECT_EQ(after[i].number, keyAt1 + i);
        // Numbers count from the start of the file, not from the seek, so the last sample
        // delivered is still frames - 1.
        EXPECT_EQ(after.back().number + 1, frames);

        // Three refused seeks: past the end, a negative second, and a second argument other than
        // -1. The seek that follows shows that the handle still works after them.
        EXPECT_EQ(SeekFrame(h, -1, duration + 1, 0), 0);
        EXPECT_EQ(SeekFrame(h, -1, -1, 0), 0);
        EXPECT_EQ(SeekFrame(h, 0, 1, 0), 0);
        ASSERT_EQ(SeekFrame(h, -1, 0, 0), 1);
        after = VideoSamples(ReadAll(h, 3));
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(after[0].number, 0u);
        CloseMP4toOpen(h);
    }
}

// The frame-exact seek: for every frame, the sync sample with the latest presentation place at or
// before it (ranks from ffprobe's presentation times, so an open group's leading pictures go to the
// group before), named by that place; the next sample delivered is that sync sample, then the first
// picture shown after it (its leading pictures are left out). The frame at a time is the time over
// the frame step.
TEST(TollanRead, FrameSeeksGoToTheSyncSampleShownAtOrBeforeTheFrame) {
    const struct {
        const char* name;
        bool open; // open groups: sync samples shown after pictures decoded after them
    } files[] = {{"h264_352x288_25_g30_aac.mp4", false},
                 {"h265_352x288_25_g30.mp4", true},
                 {"h264_352x288_25_g30_opengop.mp4", true},
                 {"h264_352x288_25_bf.mp4", false}};
    for (const auto& [name, open] : files) {
        SCOPED_TRACE(name);
        TOLLAN_MEDIA(path, name);
        const std::vector<ProbePacket> probe = ProbeVideoPackets(path);
        const int64_t h = OpenMp4(path.c_str());
        ASSERT_GE(h, 1);
        int32_t duration = 0;
        uint32_t frames = 0;
        ASSERT_EQ(ReadInfo(h, &duration, &frames), 1);
        ASSERT_EQ(frames, probe.size());
        // The place of each sample in showing order, found by counting the samples with an earlier
        // time. Times 0, 0.12, 0.04, 0.08 in file order give ranks 0, 3, 1, 2.
        std::vector<uint32_t> rank(probe.size());
        for (size_t i = 0; i < probe.size(); ++i)
            for (const ProbePacket& other : probe)
                rank[i] += other.pts < probe[i].pts - 1e-6;
        bool leading = false; // the file has a sync sample shown after pictures decoded after it
        for (uint32_t frame = 0; frame < frames; ++frame) {
            SCOPED_TRACE(frame);
            // Sample 0 is the answer until a later key sample qualifies.
            size_t key = 0;
            // Picks the key with the highest rank not above the frame. If sample 30 is a key with
            // rank 32, frame 31 still goes to the group before, and frame 32 goes to sample 30.
            for (size_t i = 0; i < probe.size(); ++i)
                if (probe[i].key && rank[i] <= frame && rank[i] >= rank[key]) key = i;
            leading = leading || rank[key] != key;
            uint32_t got = 0;
            ASSERT_EQ(SeekKeyFrame(h, frame, &got), 1);
            // The seek reports the place in showing order, while the packet's number is its place
            // in file order. In an open group these differ, for instance 32 against 30.
            EXPECT_EQ(got, rank[key]);
            // The second of the two packets may be sound, which VideoSamples leaves out, and the
            // last sample has no follower. Hence the size check before next[1].
            const std::vector<Packet> next = VideoSamples(ReadAll(h, 2));
            ASSERT_FALSE(next.empty());
            EXPECT_EQ(next[0].Type(), 0xFD);
            EXPECT_EQ(next[0].number, key);
            // Its leading pictures are left out: the next sample is the first shown after it.
            if (next.size() > 1) {
                EXPECT_EQ(next[1].number, rank[key] + 1);
            }
            uint32_t at = 0;
            // The files have a step of 40 ms, and adding 20 asks for the middle of the frame, away
            // from rounding at its edges: frame 3 gives 140, and 140 / 40 is 3.
            ASSERT_EQ(FrameAtTime(h, frame * 40 + 20, &at), 1);
            EXPECT_EQ(at, frame);
        }
        // Guards the test material: an open-group file must really contain such a sync sample, and
        // a closed one must not, or the loop would not have tried what it claims.
        EXPECT_EQ(leading, open);
        // A value to recognise: a refused seek must leave the caller's variable as it was.
        uint32_t got = 7;
        EXPECT_EQ(SeekKeyFrame(h, frames, &got), 0);
        EXPECT_EQ(got, 7u);
        EXPECT_EQ(SeekKeyFrame(h, 0, nullptr), 0);
        EXPECT_EQ(FrameAtTime(h, 0, nullptr), 0);
        // Unlike SeekKeyFrame, which refuses a frame past the end, a time past the end (here an
        // hour) succeeds and gives the last frame.
        EXPECT_EQ(FrameAtTime(h, 3600000, &got), 1);
        EXPECT_EQ(got, frames - 1);
        CloseMP4toOpen(h);
        EXPECT_EQ(SeekKeyFrame(h, 0, &got), 0);
        EXPECT_EQ(FrameAtTime(h, 0, &got), 0);
    }
}

TEST(TollanRead, SeekDropsThePiecesOfASample) {
    TOLLAN_MEDIA(path, "h264_1920x1080_25_qp0.mp4");
    const int64_t h = OpenMp4(path.c_str());
    ASSERT_GE(h, 1);
    // One packet is only the first piece of the first sample, so the rest of it is still waiting
    // to be delivered when the seek comes.
    std::vector<Packet> first = ReadAll(h, 1);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(first[0].Type(), 0xFD);
    ASSERT_EQ(SeekFrame(h, -1, 0, 0), 1);
    std::vector<Packet> next = ReadAll(h, 1);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].Type(), 0xFD) << "the rest of the first sample is not delivered after the seek";
    EXPECT_EQ(next[0].number, 0u);
    CloseMP4toOpen(h);
}

TEST(TollanRead, BadHandlesAndArgumentsFailCleanly) {
    TOLLAN_MEDIA(path, "h264_352x288_25.mp4");
    Bytes frame(TOLLAN_MAX_PIECE);
    uint8_t head[16];
    int32_t headLen = 0, duration = 0;
    uint32_t number = 0, frames = 0;
    // Zero, a negative id, and one above 32 bits whose low half is 0, which would turn into 0 if
    // the id were narrowed. The cast comes before the shift because an int cannot be shifted by
    // 40.
    for (int64_t bad : {int64_t(0), int64_t(-1), int64_t(1) << 40}) {
        EXPECT_EQ(ReadInfo(bad, &duration, &frames), 0);
        // Failure is -1 here, not 0 as in the calls around it: readers such as ReadAll stop only
        // on a negative answer.
        EXPECT_EQ(ReadFrame(bad, frame.data(), head, &headLen, &number), -1);
        EXPECT_EQ(SeekFrame(bad, -1, 0, 0), 0);
        CloseMP4toOpen(bad);
    }
    const int64_t h = OpenMp4(path.c_str());
    ASSERT_GE(h, 1);
    EXPECT_EQ(ReadInfo(h, nullptr, &frames), 0);
    EXPECT_EQ(ReadFrame(h, nullptr, head, &headLen, &number), -1);
    EXPECT_EQ(ReadFrame(h, frame.data(), head, nullptr, &number), -1);
    // A reading handle is no writing handle.
    EXPECT_EQ(CloseMP4(h), -1);
    FrameInfo f{};
    EXPECT_EQ(WriteFrame(h, &f), -1);
    CloseMP4toOpen(h);
    // Closed: stale from now on, and ids are not given out again.
    EXPECT_EQ(ReadInfo(h, &duration, &frames), 0);
    EXPECT_EQ(ReadFrame(h, frame.data(), head, &headLen, &number), -1);
    const int64_t h2 = OpenMp4(path.c_str());
    // A new handle gets a higher id, so an old copy of h can never reach the newly opened file.
    EXPECT_GT(h2, h);
    CloseMP4toOpen(h2);
    // The second close gets an id that is already closed and must simply return.
    CloseMP4toOpen(h2);
}

TEST(TollanRead, FilesWithoutAnH264OrH265TrackDoNotOpen) {
    Scratch dir;
    EXPECT_EQ(OpenMp4(nullptr), 0);
    EXPECT_EQ(OpenMp4(dir.File("missing.mp4").c_str()), 0);
    Bytes garbage(5000);
    // A fixed pattern instead of random bytes, so a failure can be repeated.
    for (size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<uint8_t>(i * 37 + 11);
    ASSERT_TRUE(orvfix::SaveFile(dir.File("garbage.mp4"), garbage));
    EXPECT_EQ(OpenMp4(dir.File("garbage.mp4").c_str()), 0);
    const std::string es = orvfix::MediaPath("h264_352x288_25.h264");
    if (!es.empty()) {
        // This is H.264, but a bare stream without the MP4 container, so the codec alone is not
        // enough to open it.
        EXPECT_EQ(OpenMp4(es.c_str()), 0);
    }
    const std::string m4a = dir.File("sound.mp4");
    // The file is made on the spot. If ffmpeg cannot make it, the check is left out and the test
    // goes on.
    if (std::system(("ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i sine=duration=1 -c:a aac '" + m4a +
                     "'")
                        .c_str()) == 0) {
        EXPECT_EQ(OpenMp4(m4a.c_str()), 0);
    }
    const std::string mjpeg = dir.File("mjpeg.mp4");
    if (std::system(("ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i testsrc=duration=1:size=64x64 -c:v "
                     "mjpeg '" + mjpeg + "'")
                        .c_str()) == 0) {
        EXPECT_EQ(OpenMp4(mjpeg.c_str()), 0);
    }
}

// Damaged files: either no handle, or what is readable, and always an end.
TEST(TollanRead, DamagedFilesGiveNoHandleOrWhatIsReadable) {
    TOLLAN_MEDIA(atEnd, "h264_352x288_25_aac8k_faststart.mp4");
    TOLLAN_MEDIA(moovLast, "h264_352x288_25.mp4");
    const Bytes front = orvfix::LoadFile(atEnd);
    const Bytes last = orvfix::LoadFile(moovLast);
    ASSERT_GT(front.size(), 10000u);
    Scratch dir;
    struct Damage {
        const char* name;
        Bytes data;
    };
    std::vector<Damage> damaged;
    damaged.push_back({"moov_cut", Bytes(last.begin(), last.end() - 1500)});
    damaged.push_back({"moov_missing", Bytes(last.begin(), last.begin() + (last.size() * 3) / 4)});
    damaged.push_back({"mdat_cut", Bytes(front.begin(), front.begin() + front.size() / 2)});
    Bytes garbage(front.begin(), front.begin() + 32);
    for (size_t i = 0; i < 20000; ++i)
        garbage.push_back(static_cast<uint8_t>(i * 131 + 7));
    damaged.push_back({"garbage_after_ftyp", garbage});
    // Sample tables past the end: every chunk offset of stco moved far out.
    Bytes far = front;
    // i stands on the box type. Four bytes of version and flags follow, then the entry count at i
    // + 8 and the offsets from i + 12, high byte first.
    for (size_t i = 0; i + 16 < far.size(); ++i) {
        if (std::memcmp(far.data() + i, "stco", 4) == 0) {
            const uint32_t count = uint32_t(far[i + 8]) << 24 | far[i + 9] << 16 | far[i + 10] << 8 | far[i + 11];
            // Setting the top byte to 0x7F makes each offset at least 2,130,706,432. The size
            // bound is needed because the letters may also turn up by chance in media data, where
            // the count is meaningless.
            for (uint32_t k = 0; k < count && i + 12 + 4 * k + 4 <= far.size(); ++k)
                far[i + 12 + 4 * k] = 0x7F;
        }
    }
    damaged.push_back({"offsets_past_end", far});
    for (const Damage& d : damaged) {
        SCOPED_TRACE(d.name);
        const std::string p = dir.File(std::string(d.name) + ".mp4");
        ASSERT_TRUE(orvfix::SaveFile(p, d.data));
        const int64_t h = OpenMp4(p.c_str());
        // Refusing the file is a valid outcome here, and the checks below apply only to a file
        // that opened.
        if (h < 1) continue;
        int32_t duration = 0;
        uint32_t frames = 0;
        EXPECT_EQ(ReadInfo(h, &duration, &frames), 1);
        const std::vector<Packet> packets = ReadAll(h, 100000);
        // ReadAll stops at the limit, so a reader that never reaches an end fails here instead of
        // hanging the test.
        EXPECT_LT(packets.size(), 100000u);
        EXPECT_LE(VideoSamples(packets).size(), frames);
        // The result is left unchecked, since damaged tables may not allow the seek. What matters
        // is that reading afterwards still comes to an end.
        SeekFrame(h, -1, 1, 0);
        ReadAll(h, 100000);
        CloseMP4toOpen(h);
    }
}

// Files whose stated table counts or box sizes exceed the bytes they hold do not open: the
// demuxer would allocate those tables (gigabytes from a few stated words) before reading them.
// Files cut inside their media data or their last fragment still open.
TEST(TollanRead, TablesLargerThanTheirBytesDoNotOpen) {
    TOLLAN_MEDIA(front, "h264_352x288_25_aac8k_faststart.mp4");
    TOLLAN_MEDIA(frag, "h264_352x288_25_frag.mp4");
    const Bytes plain = orvfix::LoadFile(front);
    const Bytes fragmented = orvfix::LoadFile(frag);
    ASSERT_GT(plain.size(), 10000u);
    ASSERT_GT(fragmented.size(), 10000u);
    // Gives the start of the first box of that type, four bytes before its letters. In the boxes
    // below that puts the size at +0, the type at +4, version and flags at +8 and the first field
    // at +12.
    const auto at = [](const Bytes& b, const char* type) {
        for (size_t i = 4; i + 4 <= b.size(); ++i)
            if (std::memcmp(b.data() + i, type, 4) == 0) return i - 4; // the box's size field
        ADD_FAILURE() << type << " not found";
        return size_t(0);
    };
    const auto put32 = [](Bytes& b, size_t i, uint32_t v) {
        b[i] = uint8_t(v >> 24);
        b[i + 1] = uint8_t(v >> 16);
        b[i + 2] = uint8_t(v >> 8);
        b[i + 3] = uint8_t(v);
    };
    struct Case {
        const char* name;
        Bytes data;
        bool opens;
    };
    std::vector<Case> cases;
    Bytes b = fragmented;
    // 0x05000000 is 83,886,080 entries, or 335,544,320 bytes at 4 bytes each.
    put32(b, at(b, "trun") + 12, 0x05000000); // entries of a run of 4-byte records
    cases.push_back({"run_count", b, false});
    b = plain;
    put32(b, at(b, "stsz") + 16, 0x7FFFFFF0); // variable sizes: 4 bytes each
    cases.push_back({"sample_size_count", b, false});
    b = plain;
    // With a constant size there is no list of sizes to run past the box, so the count can only be
    // judged against the size of the file.
    put32(b, at(b, "stsz") + 12, 1); // one constant size ...
    put32(b, at(b, "stsz") + 16, 0x7FFFFFF0); // ... for more samples than the file has bytes
    cases.push_back({"constant_size_count", b, false});
    b = plain;
    // 1,073,741,823 entries of 4 bytes make 4,294,967,292 bytes, which just fits 32 bits; a few
    // header bytes added in 32-bit arithmetic would wrap round to a small number.
    put32(b, at(b, "stco") + 12, 0x3FFFFFFF);
    cases.push_back({"chunk_offset_count", b, false});
    b = plain;
    put32(b, at(b, "stss") + 12, 0x3FFFFFFF);
    cases.push_back({"sync_sample_count", b, false});
    b = plain;
    put32(b, at(b, "ftyp"), 0x7FFFFFF0); // a file type box read whole at its stated size
    cases.push_back({"file_type_past_the_end", b, false});
    b = plain;
    std::memcpy(b.data() + at(b, "mvhd") + 4, "cmov", 4); // a compressed movie header
    cases.push_back({"compressed_movie", b, false});
    // The tables of this file lie in front, so losing the last third costs only media data.
    cases.push_back({"media_data_cut", Bytes(plain.begin(), plain.end() - plain.size() / 3), true});
    size_t lastData = 0;
    for (size_t i = 0; i + 4 <= fragmented.size(); ++i)
        if (std::memcmp(fragmented.data() + i, "mdat", 4) == 0) lastData = i;
    ASSERT_GT(lastData, 0u);
    // Counted from the type letters, so the header of the last data box stays whole and its
    // contents are cut short.
    cases.push_back({"last_fragment_cut", Bytes(fragmented.begin(), fragmented.begin() + lastData + 100), true});
    Scratch dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = dir.File(std::string(c.name) + ".mp4");
        ASSERT_TRUE(orvfix::SaveFile(p, c.data));
        const int64_t h = OpenMp4(p.c_str());
        EXPECT_EQ(h >= 1, c.opens);
        if (h < 1) continue;
        int32_t duration = 0;
        uint32_t frames = 0;
        EXPECT_EQ(ReadInfo(h, &duration, &frames), 1);
        // A cut file that opens must also be of use: it has to report frames and deliver at least
        // one packet.
        EXPECT_GT(frames, 0u);
        EXPECT_FALSE(ReadAll(h, 100000).empty());
        CloseMP4toOpen(h);
    }
}

// The play thread reads while a client thread seeks on the same handle.
TEST(TollanRead, ReadAndSeekFromTwoThreadsOnOneHandle) {
    TOLLAN_MEDIA(path, "h264_352x288_25_aac8k_faststart.mp4");
    const int64_t h = OpenMp4(path.c_str());
    ASSERT_GE(h, 1);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        Bytes frame(TOLLAN_MAX_PIECE);
        while (!stop.load()) {
            uint8_t head[16] = {};
            int32_t headLen = 0;
            uint32_t number = 0;
            // Goes back to the start at the end of the file, so the reader keeps reading for as
            // long as the other thread seeks.
            if (ReadFrame(h, frame.data(), head, &headLen, &number) < 0) SeekFrame(h, -1, 0, 0);
            EXPECT_LE(headLen, 16);
        }
    });
    for (int i = 0; i < 300; ++i)
        EXPECT_EQ(SeekFrame(h, -1, i % 3, 0), 1);
    // The reader must have ended before the handle is closed, as it uses the handle until it sees
    // the flag.
    stop = true;
    reader.join();
    CloseMP4toOpen(h);
}

// One handle, one call at a time: a SeekFrame made while a ReadFrame waits for its file's bytes
// (a pipe that the test fills) returns only after that ReadFrame.
TEST(TollanRead, ASeekWaitsForTheReadInProgressOnTheSameHandle) {
    TOLLAN_MEDIA(path, "h264_352x288_25_aac8k_faststart.mp4");
    const Bytes file = orvfix::LoadFile(path);
    Scratch dir;
    const std::string fifo = dir.File("pipe.mp4");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> release{false};
    // Opening a pipe for writing waits until someone opens it for reading, so this must run beside
    // the OpenMp4 call below and not before it.
    std::thread writer([&] {
        FILE* w = std::fopen(fifo.c_str(), "wb");
        if (w == nullptr) return;
        // The tables are at the front of this file, so two thirds are enough to open it, and
        // reading then runs out of bytes.
        const size_t first = file.size() * 2 / 3;
        std::fwrite(file.data(), 1, first, w);
        std::fflush(w);
        // The pipe stays open while waiting. Closing it would give the reader an end of file
        // instead of a read that waits.
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::fwrite(file.data() + first, 1, file.size() - first, w);
        std::fclose(w);
    });
    const int64_t h = OpenMp4(fifo.c_str());
    if (h < 1) {
        // The writer has to be let go and joined before the skip returns, since destroying a
        // thread that is still joinable ends the program.
        release = true;
        writer.join();
        GTEST_SKIP() << "the demuxer does not read this file from a pipe";
    }
    std::atomic<int64_t> lastReturn{0};
    auto now = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    // Set before the reader starts, so the 300 ms of silence are measured from here and not from
    // zero.
    lastReturn = now();
    std::atomic<bool> readerDone{false};
    std::thread reader([&] {
        Bytes frame(TOLLAN_MAX_PIECE);
        for (;;) {
            uint8_t head[16] = {};
            int32_t headLen = 0;
            uint32_t number = 0;
            const int32_t n = ReadFrame(h, frame.data(), head, &headLen, &number);
            lastReturn = now();
            if (n < 0) break;
        }
        readerDone = true;
    });
    // The reader has taken every byte there is and waits inside ReadFrame.
    while (now() - lastReturn.load() < 300)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Silence could also mean that the reader has finished. Then no read would be in progress and
    // the test would show nothing.
    ASSERT_FALSE(readerDone.load());
    std::atomic<bool> seekDone{false};
    std::thread seeker([&] {
        SeekFrame(h, -1, 0, 0);
        seekDone = true;
    });
    // Gives a seek that does not wait enough time to return and be noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Must be taken before the release: once the remaining bytes arrive the seek may rightly
    // finish. The check itself comes after the joins.
    const bool seekReturnedDuringTheRead = seekDone.load();
    release = true;
    writer.join();
    reader.join();
    seeker.join();
    EXPECT_FALSE(seekReturnedDuringTheRead);
    CloseMP4toOpen(h);
}

// The library lies beside the module and shows only its nine functions.
TEST(TollanLibrary, ExportsOnlyTheElevenFunctions) {
    const std::string lib = std::string(ORVANE_BINARY_DIR) + "/lib/" + TOLLAN_LIBRARY_FILE_NAME;
    const std::string module = ORVANE_MODULE_FILE;
    // Compares only the folder parts, up to the last slash, so both files must lie in the same
    // folder.
    EXPECT_EQ(lib.substr(0, lib.rfind('/')), module.substr(0, module.rfind('/')));
    std::vector<std::string> names;
    // Lists the dynamic symbols the library itself defines; the name is what follows the last
    // space. If nm fails the list is empty and the comparison below fails.
    for (const std::string& l : Lines(RunText("nm -D --defined-only '" + lib + "'")))
        names.push_back(l.substr(l.rfind(' ') + 1));
    // The expected list is in alphabetical order, and the vectors are compared place by place, so
    // one extra or missing name fails.
    std::sort(names.begin(), names.end());
    const std::vector<std::string> want = {"CloseMP4",     "CloseMP4toOpen", "FrameAtTime", "OpenMp4",
                                           "ReadFrame",    "ReadInfo",       "SeekFrame",   "SeekKeyFrame",
                                           "StartMP4",     "WriteFrame",     "WriteMP4"};
    EXPECT_EQ(names, want);
}
