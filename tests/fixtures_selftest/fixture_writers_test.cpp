// Checks that the fixture writers write the layouts the readers and the parser expect, and that the
// committed fixtures under tests/fixtures/data are what the writers make today.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fixture_writers.h"
#include "synthetic_fixtures.h"

using namespace orvfix;

namespace {

// Reads four bytes, lowest first. Each byte is widened before its shift, so a top byte of 0x80 or
// more can't overflow a signed int. There is no range check here: callers assert the size first or
// bound their loop.
uint32_t U32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t U16(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
// Unlike U32, this answers false when the four bytes would run past the end, so a scan may probe
// offsets near the end of a short buffer.
bool TagAt(const Bytes& b, size_t at, const char* tag) {
    return at + 4 <= b.size() && std::memcmp(b.data() + at, tag, 4) == 0;
}

// Runs a command and gives back its standard output, final newline included, which is why the
// comparisons below append "\n". A failed popen gives an empty string and the exit status is
// dropped, so a failing command shows up as a text mismatch. Callers put paths in single quotes
// because the shell splits words.
std::string Shell(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    // A line longer than 255 characters arrives in several reads and is joined again by the
    // append.
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

std::string TempPath(const char* name) { return std::string(ORVANE_BINARY_DIR) + "/fixtures_selftest_" + name; }

} // namespace

TEST(PackTime, FieldsAndArithmetic) {
    // second+1, minute+1, hour+1, day, month, year-2000 in bits 0-5, 6-11, 12-16, 17-21, 22-25, 26-31.
    const uint32_t p = PackTime(2024, 12, 31, 23, 59, 59);
    // Seconds, minutes and hours are stored one higher than they are: second 59 becomes 60, which
    // still fits in six bits, and hour 23 becomes 24, which fits in five.
    EXPECT_EQ(p & 0x3F, 60u);
    EXPECT_EQ((p >> 6) & 0x3F, 60u);
    EXPECT_EQ((p >> 12) & 0x1F, 24u);
    // Day and month are stored unshifted, and 2024 becomes 24.
    EXPECT_EQ((p >> 17) & 0x1F, 31u);
    EXPECT_EQ((p >> 22) & 0x0F, 12u);
    EXPECT_EQ(p >> 26, 24u);
    // One second past the last moment of the year carries through every field; the next line
    // borrows back over a month end into the leap day. Adding to the packed number itself would
    // give neither.
    EXPECT_EQ(AddSeconds(p, 1), PackTime(2025, 1, 1, 0, 0, 0));
    EXPECT_EQ(AddSeconds(PackTime(2024, 3, 1, 0, 0, 0), -1), PackTime(2024, 2, 29, 23, 59, 59));
    EXPECT_EQ(RateIndex(8000), 2);
    EXPECT_EQ(RateFromIndex(9), 48000u);
    // A rate that isn't in the table gives index 0 instead of failing.
    EXPECT_EQ(RateIndex(12345), 0);
}

TEST(StartCodeWriter, PacketHeads) {
    // The argument is the length of the file head, so the first packet starts at byte 128.
    StartCodeWriter w(128);
    const Bytes key = {0, 0, 1, 0xFC, 0, 0, 0, 9, 9}; // payload holding a start code
    w.Key(key, 2, 25, 352, 288, 0x12345678);
    w.Motion(18, 22, Bytes(396, 3));
    w.Pred(Bytes(5, 7));
    w.Audio(Bytes(320, 1), 12, 2);
    w.TimeHead(25, 0x01020304);
    const Bytes& d = w.Data();
    // Heads are 16 bytes for key, motion and time packets and 8 for predicted and audio ones, 922
    // bytes in all. This must be an ASSERT, since the reads below index without a range check.
    ASSERT_EQ(d.size(), 128 + 16 + key.size() + 16 + 396 + 8 + 5 + 8 + 320 + 16);
    size_t p = 128;
    // Width and height are stored in units of 8 pixels to fit one byte each: 352 / 8 = 44 and 288
    // / 8 = 36.
    EXPECT_EQ(Bytes(d.begin() + long(p), d.begin() + long(p) + 8), (Bytes{0, 0, 1, 0xFD, 2, 25, 44, 36}));
    EXPECT_EQ(U32(d, p + 8), 0x12345678u);
    // The stored length covers the payload alone. A reader has to step by it, because searching
    // for the next start code would stop inside this payload.
    EXPECT_EQ(U32(d, p + 12), key.size());
    p += 16 + key.size();
    // The bytes 00 00 01 F1 read lowest first give 0xF1010000, so the packet type lands in the top
    // byte.
    EXPECT_EQ(U32(d, p), 0xF1010000u);
    EXPECT_EQ(U32(d, p + 12), 396u);
    p += 16 + 396;
    EXPECT_EQ(U32(d, p), 0xFC010000u);
    EXPECT_EQ(U32(d, p + 4), 5u);
    p += 8 + 5;
    EXPECT_EQ(Bytes(d.begin() + long(p), d.begin() + long(p) + 6), (Bytes{0, 0, 1, 0xF0, 12, 2}));
    // Audio heads hold a 16-bit length, after the codec and the rate index; index 2 is 8000 Hz.
    EXPECT_EQ(U16(d, p + 6), 320);
    p += 8 + 320;
    EXPECT_EQ(U32(d, p), 0xFB010000u);
    EXPECT_EQ(d[p + 5], 25);
    EXPECT_EQ(U32(d, p + 8), 0x01020304u);
}

TEST(QmavWriter, HeaderChecksumAndCrcTag) {
    QmavWriter w;
    const Bytes payload = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    QmavOptions o;
    // One extra tag of 4 bytes goes before the 8-byte CRC tag, which makes the extension area 12
    // bytes long.
    o.extraTags = {0x80, 1, 2, 3};
    w.Key(payload, 4, 30, 1920, 1080, 0xAABBCCDD, 77, o);
    const Bytes& d = w.Data();
    ASSERT_TRUE(TagAt(d, 0, "JFAV"));
    // By default the writer puts a 16-byte file head before the first record.
    const size_t r = 16;
    ASSERT_TRUE(TagAt(d, r, "QMAV"));
    EXPECT_EQ(d[r + 4], 0xFD);
    EXPECT_EQ(d[r + 5], 4);
    EXPECT_EQ(d[r + 6], 30);
    EXPECT_EQ(U32(d, r + 8), 77u);
    // This length counts the whole record: 24 header bytes, 12 of extension and 9 of payload, 45
    // in all. Adding it to the record's start gives the next record.
    EXPECT_EQ(U32(d, r + 12), 24u + 12u + payload.size());
    EXPECT_EQ(U32(d, r + 16), 0xAABBCCDDu);
    EXPECT_EQ(d[r + 20], 240);
    EXPECT_EQ(d[r + 21], 135);
    EXPECT_EQ(d[r + 22], 12);
    // The checksum is the sum of header bytes 0 to 22 modulo 256, kept in byte 23. It covers
    // neither the extension area nor the payload.
    uint8_t sum = 0;
    for (int i = 0; i < 23; ++i) sum = uint8_t(sum + d[r + i]);
    EXPECT_EQ(d[r + 23], sum);
    // Extension area: the 4-byte tag, then 88 crc(4) 00 00 02; the payload after it.
    EXPECT_EQ(d[r + 24], 0x80);
    EXPECT_EQ(d[r + 28], 0x88);
    // The CRC sits one byte into its tag: 24 + 4 + 1 = 29. It is taken over the payload only.
    EXPECT_EQ(U32(d, r + 29), 0xCBF43926u); // CRC-32 check value of "123456789"
    EXPECT_EQ(d[r + 35], 2);
    EXPECT_EQ(Bytes(d.begin() + r + 36, d.end()), payload);

    QmavOptions bad;
    bad.badCrc = true;
    bad.badChecksum = true;
    // With false there is no file head, so the record starts at byte 0. There are no extra tags
    // either, which puts the CRC at 24 + 1 = 25.
    QmavWriter b(false);
    b.Key(payload, 4, 30, 1920, 1080, 0, 0, bad);
    const Bytes& e = b.Data();
    // badCrc flips the lowest bit and badChecksum adds one. The CRC lies outside the summed bytes,
    // so each fault can be made without causing the other.
    EXPECT_EQ(U32(e, 25), 0xCBF43926u ^ 1u);
    uint8_t badSum = 0;
    for (int i = 0; i < 23; ++i) badSum = uint8_t(badSum + e[i]);
    EXPECT_EQ(e[23], uint8_t(badSum + 1));
}

TEST(QmavWriter, AudioAndAuxiliaryRecords) {
    QmavWriter w(false);
    w.Audio(Bytes(160, 0xD5), 14, 2, 1, 5, 3);
    w.UserData(Bytes{1, 2, 3}, 4);
    w.AnalysisText(AlertXml({AlertText{}}), 5);
    const Bytes& d = w.Data();
    EXPECT_EQ(Bytes(d.begin() + 4, d.begin() + 8), (Bytes{0xFE, 14, 2, 1}));
    // The first record starts at 0, so its total length is also the offset of the second.
    size_t p = U32(d, 12);
    EXPECT_EQ(Bytes(d.begin() + long(p) + 4, d.begin() + long(p) + 6), (Bytes{0xFB, 5}));
    p += U32(d, p + 12);
    EXPECT_EQ(Bytes(d.begin() + long(p) + 4, d.begin() + long(p) + 6), (Bytes{0xFB, 6}));
    // The text begins after the 24 header bytes and however many extension bytes header byte 22
    // gives. It runs to the end of the data because this is the last record.
    const std::string text(d.begin() + long(p) + 24 + d[p + 22], d.end());
    EXPECT_NE(text.find("<position>1000,20</position>"), std::string::npos);
    EXPECT_EQ(p + U32(d, p + 12), d.size());
}

TEST(AviWriter, ClassicLayout) {
    AviWriter w("H264", 352, 288, 25000, 1000);
    w.SetAudio(AviAudio{});
    // The odd size matters: RIFF pads chunks to an even length but leaves the pad byte out of the
    // size field. The size checks below expect 101, and the next chunk must still be found at its
    // indexed offset.
    w.Video(Bytes(101, 1), true);
    w.Audio(Bytes(320, 2));
    w.Video(Bytes(50, 3), false);
    const Bytes d = w.Finish();
    ASSERT_TRUE(TagAt(d, 0, "RIFF"));
    EXPECT_TRUE(TagAt(d, 8, "AVI "));
    // A RIFF size leaves out its own tag and size field, hence the 8.
    EXPECT_EQ(U32(d, 4), d.size() - 8);
    EXPECT_TRUE(TagAt(d, kAviMoviListOffset, "LIST"));
    EXPECT_TRUE(TagAt(d, kAviMoviTagOffset, "movi"));
    // Offset 0 holds "RIFF", so 0 can stand for "not found" and also keeps the search going.
    size_t vids = 0;
    for (size_t i = 0; i + 4 <= 2048 && !vids; ++i)
        if (TagAt(d, i, "vids")) vids = i;
    ASSERT_NE(vids, 0u);
    // Scale and rate lie 20 and 24 bytes after the stream type. The frame rate is rate over scale:
    // 25000 / 1000 = 25.
    EXPECT_EQ(U32(d, vids + 20), 1000u);
    EXPECT_EQ(U32(d, vids + 24), 25000u);
    // The list size counts from the 'movi' tag, not from the end of it, so the sum is the first
    // byte after the list.
    const size_t idx1 = kAviMoviTagOffset + U32(d, kAviMoviListOffset + 4);
    ASSERT_TRUE(TagAt(d, idx1, "idx1"));
    // Three chunks at 16 bytes per entry: tag, flags, offset and size.
    ASSERT_EQ(U32(d, idx1 + 4), 48u);
    EXPECT_EQ(idx1 + 8 + 48, d.size());
    const char* ids[3] = {"00dc", "01wb", "00dc"};
    const uint32_t sizes[3] = {101, 320, 50};
    for (int i = 0; i < 3; ++i) {
        const size_t e = idx1 + 8 + 16 * size_t(i);
        EXPECT_TRUE(TagAt(d, e, ids[i]));
        // Index offsets are relative to the 'movi' tag, not to the start of the file.
        const size_t chunk = kAviMoviTagOffset + U32(d, e + 8);
        EXPECT_TRUE(TagAt(d, chunk, ids[i])) << i;
        EXPECT_EQ(U32(d, chunk + 4), sizes[i]);
        EXPECT_EQ(U32(d, e + 12), sizes[i]);
    }
    // 0x10 is the AVI key frame flag. The third entry, 32 bytes on, is the predicted frame and
    // must have it clear.
    EXPECT_EQ(U32(d, idx1 + 8 + 4), 0x10u);
    EXPECT_EQ(U32(d, idx1 + 8 + 32 + 4), 0u);
    EXPECT_EQ(U32(d, idx1 + 8 + 8), 4u); // first chunk right after the 'movi' tag
}

TEST(Media, AccessUnitsMatchFfprobeAndWrappersRoundTrip) {
    struct Case {
        const char* file;
        uint8_t codec;
        int keys;
    } cases[] = {{"h264_352x288_25.h264", 2, 3}, {"h265_352x288_25.h265", 4, 3}, {"mjpeg_352x288_25.mjpeg", 5, 50}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = MediaPath(c.file);
        // A skip leaves the whole test, so the remaining cases don't run either.
        if (path.empty()) GTEST_SKIP() << "ffmpeg not available";
        const Bytes es = LoadFile(path);
        const std::vector<Bytes> frames = VideoFrames(es, c.codec);
        const std::string count = Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                      "stream=nb_read_frames -of csv=p=0 '" + path + "'");
        // ffprobe counts the frames it really decodes, which checks the splitter against an
        // independent reader.
        EXPECT_EQ(std::to_string(frames.size()) + "\n", count);
        Bytes joined;
        int keys = 0;
        for (const Bytes& f : frames) {
            joined.insert(joined.end(), f.begin(), f.end());
            keys += IsKeyFrame(f, c.codec);
        }
        // Joining the pieces must give back the stream byte for byte: the splitter may neither
        // drop nor repeat anything between access units.
        EXPECT_EQ(joined, es);
        EXPECT_EQ(keys, c.keys);

        // The AVI made of the frames is one ffprobe reads with the same frame count and codec.
        RecordingOptions o;
        o.codec = c.codec;
        // 640 bytes of 16-bit mono at 8000 Hz last 40 ms, the time of one video frame at 25 per
        // second.
        o.audio = ChunkBytes(LoadFile(MediaPath("pcm_8000_mono.s16le")), 640);
        const std::string avi = TempPath((std::string(c.file) + ".avi").c_str());
        ASSERT_TRUE(SaveFile(avi, MakeAviFile(frames, o)));
        const std::string probe = Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                      "stream=codec_name,width,nb_read_frames -of csv=p=0 '" + avi + "'");
        const char* name = c.codec == 2 ? "h264" : c.codec == 4 ? "hevc" : "mjpeg";
        EXPECT_EQ(probe, std::string(name) + ",352," + std::to_string(frames.size()) + "\n");
        const std::string audio = Shell("ffprobe -v error -select_streams a:0 -show_entries "
                                      "stream=codec_name,sample_rate -of csv=p=0 '" + avi + "'");
        EXPECT_EQ(audio, "pcm_s16le,8000\n");
        std::remove(avi.c_str());
    }
}

TEST(Media, AudioFramesAndRecordingWrappers) {
    const std::string aac = MediaPath("aac_8000_mono.aac");
    if (aac.empty()) GTEST_SKIP() << "ffmpeg not available";
    const Bytes adts = LoadFile(aac);
    const std::vector<Bytes> aacFrames = SplitAdts(adts);
    ASSERT_GT(aacFrames.size(), 10u);
    size_t total = 0;
    for (const Bytes& f : aacFrames) total += f.size();
    // Equal totals mean no bytes are left over between or after the ADTS frames.
    EXPECT_EQ(total, adts.size());

    const std::vector<Bytes> video = VideoFrames(LoadFile(MediaPath("h264_352x288_25.h264")), 2);
    RecordingOptions o;
    o.audio = aacFrames;
    o.audioCodec = 16;
    o.motion = true;
    o.headLength = 1024;
    const Bytes sc = MakeStartCodeFile(video, o);
    // Walk the packets by their lengths: every byte is accounted for, frames and audio in order.
    size_t p = 1024, keys = 0, preds = 0, audio = 0, motion = 0;
    Bytes payloads;
    while (p + 8 <= sc.size()) {
        // The first three bytes must be 00 00 01. A wrong length in the packet before would make
        // the walk land elsewhere and stop here.
        ASSERT_EQ(U32(sc, p) & 0x00FFFFFFu, 0x010000u) << p;
        const uint8_t t = sc[p + 3];
        size_t head = 8, len = 0;
        if (t == 0xFD || t == 0xF1) {
            head = 16;
            len = U32(sc, p + 12);
        } else if (t == 0xFC) {
            len = U32(sc, p + 4);
        } else {
            ASSERT_EQ(t, 0xF0);
            EXPECT_EQ(sc[p + 4], 16);
            EXPECT_EQ(sc[p + 5], 2);
            len = U16(sc, p + 6);
        }
        if (t == 0xFD || t == 0xFC) payloads.insert(payloads.end(), sc.begin() + long(p + head), sc.begin() + long(p + head + len));
        keys += t == 0xFD;
        preds += t == 0xFC;
        audio += t == 0xF0;
        motion += t == 0xF1;
        if (t == 0xF1) {
            EXPECT_EQ(len, 22u * 18u);
        }
        if (t == 0xFD) {
            // The counters already include this frame, so one is taken off to get its index from
            // 0. Whole seconds come from integer division: a key frame at index 49 would get the
            // start time plus 1.
            const int64_t frame = int64_t(keys + preds) - 1;
            EXPECT_EQ(U32(sc, p + 8), AddSeconds(PackTime(2024, 5, 6, 7, 8, 9), frame / 25));
        }
        p += head + len;
    }
    // The loop also ends when fewer than 8 bytes remain, so this check is what rules out a
    // leftover tail.
    EXPECT_EQ(p, sc.size());
    EXPECT_EQ(keys, 3u);
    EXPECT_EQ(motion, 3u);
    EXPECT_EQ(keys + preds, video.size());
    EXPECT_EQ(audio, aacFrames.size());
    EXPECT_EQ(payloads, LoadFile(MediaPath("h264_352x288_25.h264")));

    // QMAV: records chain by their lengths to the end of the file, each with a valid checksum.
    o.codec = 2;
    o.firstSequence = 100;
    const Bytes q = MakeQmavFile(video, o);
    ASSERT_TRUE(TagAt(q, 0, "JFAV"));
    size_t records = 0;
    // Each step adds the record's full length, header included. The options still ask for motion
    // data, yet the count below allows for video and audio records only.
    for (p = 16; p + 24 <= q.size(); p += U32(q, p + 12), ++records) {
        ASSERT_TRUE(TagAt(q, p, "QMAV"));
        uint8_t sum = 0;
        for (int i = 0; i < 23; ++i) sum = uint8_t(sum + q[p + i]);
        ASSERT_EQ(q[p + 23], sum);
        // Without extra tags the extension area is just the 8-byte CRC tag, so the payload starts
        // at 24 + 8 = 32 and the CRC at 25.
        ASSERT_EQ(q[p + 22], 8);
        const size_t payload = U32(q, p + 12) - 32;
        EXPECT_EQ(U32(q, p + 25), Crc32(q.data() + p + 32, payload));
    }
    EXPECT_EQ(p, q.size());
    EXPECT_EQ(records, video.size() + aacFrames.size());
}

TEST(Media, AviAudioFormatsReadByFfprobe) {
    const std::string h264 = MediaPath("h264_352x288_25.h264");
    if (h264.empty()) GTEST_SKIP() << "ffmpeg not available";
    const std::vector<Bytes> video = VideoFrames(LoadFile(h264), 2);
    struct Case {
        const char* file;
        uint8_t code;
        const char* probe;
    } cases[] = {{"alaw_8000_mono.alaw", 14, "pcm_alaw,8000,1"},
                 {"mulaw_8000_mono.mulaw", 22, "pcm_mulaw,8000,1"},
                 {"aac_8000_mono.aac", 16, "aac,8000,1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes raw = LoadFile(MediaPath(c.file));
        RecordingOptions o;
        o.audioCodec = c.code;
        // AAC must be cut at its ADTS frame borders. A-law and mu-law have one byte per sample and
        // can be cut anywhere; 320 bytes are 40 ms.
        o.audio = c.code == 16 ? SplitAdts(raw) : ChunkBytes(raw, 320);
        const std::string avi = TempPath((std::string(c.file) + ".avi").c_str());
        ASSERT_TRUE(SaveFile(avi, MakeAviFile(video, o)));
        EXPECT_EQ(Shell("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels "
                        "-of csv=p=0 '" + avi + "'"),
                  std::string(c.probe) + "\n");
        std::remove(avi.c_str());
    }
}

TEST(CommittedFixtures, MatchTheWriters) {
    // ORVANE_WRITE_FIXTURES=1 rewrites them (after a deliberate change to a writer).
    const bool rewrite = std::getenv("ORVANE_WRITE_FIXTURES") != nullptr;
    for (const auto& [name, bytes] : SyntheticFixtures()) {
        SCOPED_TRACE(name);
        const std::string path = std::string(ORVANE_SOURCE_DIR) + "/tests/fixtures/data/" + name;
        // The variable counts as set whatever its value, even 0. The files are then written into
        // the source tree and read back by the same comparison as in a normal run.
        if (rewrite) {
            ASSERT_TRUE(SaveFile(path, bytes));
        }
        EXPECT_EQ(LoadFile(path), bytes);
        EXPECT_GT(bytes.size(), 1024u);   // a recording file the data manager opens
        EXPECT_LT(bytes.size(), 16384u);
    }
}
