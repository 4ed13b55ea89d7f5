// Recordings made by the fixture writers around real media from ffmpeg, and the committed fixtures.
#include <gtest/gtest.h>

#include <ctime>

#include "decode/AudioDecoder.h"
#include "fixture_writers.h"
#include "parser_util.h"
#include "synthetic_fixtures.h"

using namespace ptest;

namespace {

// One byte at a time splits each multi-byte header across calls, 7 falls out of step with fields
// of 4 or 8 bytes, and 65536 can hand over many records at once. The first entry gives the result
// the others are compared with.
const size_t kChunks[] = {1, 7, 4096, 65536};

// Answers empty bytes when the media path is empty, which the tests take as the sign to skip.
Bytes Media(const std::string& name) {
    const std::string path = orvfix::MediaPath(name);
    return path.empty() ? Bytes{} : orvfix::LoadFile(path);
}

Bytes Concat(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& b : parts)
        Append(all, b);
    return all;
}

// Parses a recording with every chunk size; all must give the same frames. Answers them.
std::vector<Got> ParseEveryWay(const Bytes& file, int32_t kind) {
    // Holds the frames of the one-byte run, the reference for the larger chunk sizes.
    std::vector<Got> first;
    for (size_t chunk : kChunks) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        // A new parser for each size, so nothing buffered or detected in one run can help the
        // next.
        QuorrelParser p;
        EXPECT_EQ(p.Create(), 0);
        p.Reset(0, 0);
        std::vector<Got> got = Collect(p, file, chunk);
        EXPECT_EQ(p.GetStreamKind(), kind);
        // Matched by value, so the sizes in kChunks must differ: a second 1 would replace the
        // reference instead of being compared with it.
        if (chunk == kChunks[0])
            first = std::move(got);
        else
            EXPECT_TRUE(got == first) << "chunking changed the frames";
    }
    return first;
}

// Keeps the order of the recording, so entry i of the result lines up with the i-th frame of that
// type given to the writer.
std::vector<Got> OfType(const std::vector<Got>& got, uint32_t type) {
    std::vector<Got> out;
    for (const Got& g : got)
        if (g.type == type) out.push_back(g);
    return out;
}

std::vector<Bytes> PayloadsOf(const std::vector<Got>& got) {
    std::vector<Bytes> out;
    for (const Got& g : got)
        out.push_back(g.payload);
    return out;
}

// Turns a packed time into UTC seconds. Seconds, minutes and hours are stored plus one, day and
// month count from one, and the year counts from 2000: fields 10, 9, 8, 6, 5, 24 from the low bits
// up read as 2024-05-06 07:08:09.
uint32_t StampOf(uint32_t packed) {
    struct tm t = {};
    t.tm_sec = int(packed & 0x3f) - 1;
    t.tm_min = int((packed >> 6) & 0x3f) - 1;
    t.tm_hour = int((packed >> 12) & 0x1f) - 1;
    t.tm_mday = int((packed >> 17) & 0x1f);
    t.tm_mon = int((packed >> 22) & 0x0f) - 1;
    // tm_year counts from 1900, so a packed 24 becomes 124.
    t.tm_year = int(packed >> 26) + 100;
    // timegm reads the fields as UTC; mktime would make the expected stamps depend on the
    // machine's time zone.
    return uint32_t(timegm(&t));
}

// Video frames: payloads, key flags, codec, and the time (own for key frames, the key frame's for
// the others; time stamps only where the format carries them).
void ExpectVideo(const std::vector<Got>& video, const std::vector<Bytes>& frames, uint32_t codec,
                 const orvfix::RecordingOptions& o, bool timed) {
    // A fatal assertion leaves just this helper, not the calling test; here it keeps video[i]
    // inside the vector.
    ASSERT_EQ(video.size(), frames.size());
    // A startTime of zero stands for this default, and the expected stamps match only if the
    // writer starts from the same moment.
    const uint32_t start = o.startTime ? o.startTime : orvfix::PackTime(2024, 5, 6, 7, 8, 9);
    uint32_t keyStamp = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("video frame " + std::to_string(i));
        // the writer makes key heads of what IsKeyFrame says for the codec of its heads
        const bool key = orvfix::IsKeyFrame(frames[i], o.codec);
        EXPECT_EQ(video[i].sub, key ? 0u : 1u);
        EXPECT_EQ(video[i].codec, codec);
        // Key frames carry the codec here as well; the frames between them must show 0.
        EXPECT_EQ(video[i].codecFlag, key ? codec : 0u);
        EXPECT_EQ(video[i].payload, frames[i]);
        EXPECT_EQ(video[i].fps, o.fps);
        EXPECT_EQ(video[i].width, o.width);
        EXPECT_EQ(video[i].height, o.height);
        // Whole seconds: at 25 fps a key frame at index 60 gets start + 2. The frames after it are
        // held to that same stamp until the next key frame.
        if (key) keyStamp = StampOf(orvfix::AddSeconds(start, int64_t(i / o.fps)));
        if (timed) {
            EXPECT_EQ(video[i].stamp, keyStamp);
            EXPECT_GE(video[i].year, 2000u);
        }
    }
}

// The caller passes the frames exactly as it gave them to the writer, so this also proves that no
// audio frame was split or joined.
void ExpectAudio(const std::vector<Got>& audio, const std::vector<Bytes>& frames, uint32_t codec,
                 uint32_t rate, uint32_t channels) {
    ASSERT_EQ(audio.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("audio frame " + std::to_string(i));
        EXPECT_EQ(audio[i].codec, codec);
        EXPECT_EQ(audio[i].rate, rate);
        EXPECT_EQ(audio[i].channels, channels);
        EXPECT_EQ(audio[i].bits, 16u);
        EXPECT_EQ(audio[i].payload, frames[i]);
    }
}

} // namespace

TEST(ParserMedia, StartCodeH264AndH265PayloadsAreTheElementaryStreams) {
    const Bytes h264 = Media("h264_352x288_25.h264"), h265 = Media("h265_352x288_25.h265");
    const Bytes alaw = Media("alaw_8000_mono.alaw"), aac = Media("aac_8000_mono.aac");
    if (h264.empty() || h265.empty() || alaw.empty() || aac.empty())
        GTEST_SKIP() << "ffmpeg media not available";
    // headCodec goes into the key heads, codec is what the parser must report. They differ in the
    // second case, where the heads say 0 and the parser has to find 4 from the stream itself.
    struct Case {
        const Bytes* es;
        uint8_t headCodec; // what the key heads say (0: detect)
        uint32_t codec;
        size_t head;
        uint8_t audioCodec;
        std::vector<Bytes> audio;
    } cases[] = {{&h264, 2, 2, 1024, 14, orvfix::ChunkBytes(alaw, 320)},
                 {&h265, 0, 4, 128, 16, orvfix::SplitAdts(aac)}};
    for (const Case& c : cases) {
        SCOPED_TRACE("codec " + std::to_string(c.codec));
        // Split by the real codec, as the one in the heads may be 0.
        const std::vector<Bytes> frames = orvfix::VideoFrames(*c.es, uint8_t(c.codec));
        ASSERT_GT(frames.size(), 50u);
        orvfix::RecordingOptions o;
        o.codec = c.headCodec;
        o.headLength = c.head;
        o.motion = true;
        o.audio = c.audio;
        o.audioCodec = c.audioCodec;
        const std::vector<Got> got = ParseEveryWay(orvfix::MakeStartCodeFile(frames, o), 5);
        const std::vector<Got> video = OfType(got, 1);
        ExpectVideo(video, frames, c.codec, o, true);
        // The frames above were compared with the splitter's output; joining them and comparing
        // with the source file also shows that the splitter itself lost no bytes.
        EXPECT_EQ(Concat(PayloadsOf(video)), *c.es);
        ExpectAudio(OfType(got, 2), c.audio, c.audioCodec, 8000, 1);
        // With motion data switched on, this total shows that it adds no frames of its own.
        EXPECT_EQ(got.size(), frames.size() + c.audio.size());
    }
}

TEST(ParserMedia, QmavRecordsCarryVideoAudioAndTheirCrc) {
    const Bytes h264 = Media("h264_352x288_25.h264"), mjpeg = Media("mjpeg_352x288_25.mjpeg");
    const Bytes mulaw = Media("mulaw_8000_mono.mulaw");
    if (h264.empty() || mjpeg.empty() || mulaw.empty()) GTEST_SKIP() << "ffmpeg media not available";
    struct Case {
        const Bytes* es;
        uint32_t codec;
    } cases[] = {{&h264, 2}, {&mjpeg, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE("codec " + std::to_string(c.codec));
        const std::vector<Bytes> frames = orvfix::VideoFrames(*c.es, uint8_t(c.codec));
        orvfix::RecordingOptions o;
        o.codec = uint8_t(c.codec);
        o.audio = orvfix::ChunkBytes(mulaw, 160);
        o.audioCodec = 22;
        o.firstSequence = 100;
        const std::vector<Got> got = ParseEveryWay(orvfix::MakeQmavFile(frames, o), 8);
        const std::vector<Got> video = OfType(got, 1);
        ExpectVideo(video, frames, c.codec, o, true);
        EXPECT_EQ(Concat(PayloadsOf(video)), *c.es);
        // Numbers run on over video frames alone: frame 3 must be 103 however many audio records
        // lie before it.
        for (size_t i = 0; i < video.size(); ++i)
            EXPECT_EQ(video[i].seq, 100 + i);
        ExpectAudio(OfType(got, 2), o.audio, 22, 8000, 1);
        // the whole frame holds the header and the extension area with the payload's CRC
        for (const Got& g : got) {
            // Byte 22 holds the length of the extension area, so the 24-byte header must be there
            // before it is read.
            ASSERT_GE(g.whole.size(), 24u);
            const size_t ext = g.whole[22];
            // Header, extension and payload must fill the frame exactly; this also keeps the walk
            // below within the buffer.
            ASSERT_EQ(g.whole.size(), 24 + ext + g.payload.size());
            size_t at = 24;
            // Steps over the four-byte entries to reach the 0x88 one. With three of them and an
            // extension of 20 bytes, at goes 24, 28, 32, 36, and the last 8 bytes end at 44.
            while (at < 24 + ext && (g.whole[at] == 0x80 || g.whole[at] == 0x81 || g.whole[at] == 0x83))
                at += 4;
            if (at + 8 <= 24 + ext && g.whole[at] == 0x88) {
                uint32_t crc;
                // Copied because the value starts one byte after the tag, at an address not
                // aligned for a uint32_t.
                std::memcpy(&crc, &g.whole[at + 1], 4);
                EXPECT_EQ(crc, orvfix::Crc32(g.payload.data(), g.payload.size()));
            }
        }
    }
}

TEST(ParserMedia, AviChunksGiveTheElementaryStreamsAndTheSound) {
    const Bytes h264 = Media("h264_352x288_25.h264"), h265 = Media("h265_352x288_25.h265");
    const Bytes mjpeg = Media("mjpeg_352x288_25.mjpeg"), pcm = Media("pcm_8000_mono.s16le");
    if (h264.empty() || h265.empty() || mjpeg.empty() || pcm.empty())
        GTEST_SKIP() << "ffmpeg media not available";
    struct Case {
        const Bytes* es;
        uint32_t codec;
    } cases[] = {{&h264, 2}, {&h265, 4}, {&mjpeg, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE("codec " + std::to_string(c.codec));
        const std::vector<Bytes> frames = orvfix::VideoFrames(*c.es, uint8_t(c.codec));
        orvfix::RecordingOptions o;
        o.codec = uint8_t(c.codec);
        // 6000 bytes are 3000 samples of 16 bits, 375 ms at 8000 Hz.
        o.audio = orvfix::ChunkBytes(pcm, 6000); // over 4096: each chunk comes in two pieces
        o.audioCodec = 12;
        const std::vector<Got> got = ParseEveryWay(orvfix::MakeAviFile(frames, o), 6);
        const std::vector<Got> video = OfType(got, 1);
        // Stamps are left unchecked for AVI.
        ExpectVideo(video, frames, c.codec, o, false);
        EXPECT_EQ(Concat(PayloadsOf(video)), *c.es);
        const std::vector<Got> audio = OfType(got, 2);
        // Pieces no longer match the chunks one to one, so the joined sound is compared instead of
        // using ExpectAudio.
        EXPECT_EQ(Concat(PayloadsOf(audio)), Concat(o.audio));
        for (const Got& a : audio) {
            EXPECT_LE(a.payload.size(), 4096u);
            EXPECT_EQ(a.codec, 12u);
            EXPECT_EQ(a.rate, 8000u);
            EXPECT_EQ(a.bits, 16u);
        }
    }
}

// An AVI as ffmpeg writes it with AAC sound: every record's payload lies inside its whole frame
// (the raw AAC frame of the chunk); the AAC records carry the stream's config, and the ADTS frame
// made from it is byte for byte the one ffmpeg makes of the same file.
TEST(ParserMedia, FfmpegAviAacRecordsKeepThePayloadInsideTheFrame) {
    const Bytes avi = Media("h264_352x288_25_aac8k.avi"), adts = Media("h264_352x288_25_aac8k_avi.aac");
    if (avi.empty() || adts.empty()) GTEST_SKIP() << "ffmpeg media not available";
    const std::vector<Bytes> expected = orvfix::SplitAdts(adts);
    ASSERT_GT(expected.size(), 10u);
    for (size_t chunk : kChunks) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        QuorrelParser p;
        ASSERT_EQ(p.Create(), 0);
        p.Reset(0, 0);
        size_t audio = 0, video = 0;
        for (size_t pos = 0; pos < avi.size(); pos += chunk) {
            const size_t n = std::min(chunk, avi.size() - pos);
            p.InputData(avi.data() + pos, uint32_t(n));
            // Drained after each input, and each record is checked in place through its pointers
            // before the next call to the parser.
            while (FrameInfo* f = p.GetNextFrame()) {
                ASSERT_GE(f->pPayload, f->pFrame);
                ASSERT_LE(f->pPayload + f->nPayloadLen, f->pFrame + f->nFrameLen) << "payload outside its frame";
                // Records other than audio must carry no config; of these only type 1 counts as
                // video.
                if (f->nType != 2) {
                    video += f->nType == 1;
                    EXPECT_EQ(f->nAudioConfig, 0u);
                    continue;
                }
                ASSERT_LT(audio, expected.size());
                EXPECT_EQ(f->nCodec, 16u);
                // The payload starts after the AVI chunk header, a four-byte id and a four-byte
                // size.
                EXPECT_EQ(f->pPayload, f->pFrame + 8);
                // Bit 16 marks the config as present, and the low 16 bits passed on below are the
                // config itself.
                ASSERT_NE(f->nAudioConfig & 0x10000u, 0u);
                // Sized for header and payload together, and the call must report exactly that
                // many bytes.
                std::vector<uint8_t> made(AAC_ADTS_HEAD_BYTES + f->nPayloadLen);
                ASSERT_EQ(AudioDecoder::MakeAdtsFrame(f->pPayload, f->nPayloadLen,
                                                      uint16_t(f->nAudioConfig & 0xFFFFu), made.data()),
                          made.size());
                EXPECT_EQ(made, expected[audio]) << "frame " << audio;
                ++audio;
            }
        }
        // Catches missing records at the end, which the checks inside the loop can't see.
        EXPECT_EQ(audio, expected.size());
        EXPECT_EQ(video, 75u);
    }
}

TEST(ParserMedia, RawRecordingOfParsedFramesParsesToTheSameFrames) {
    // a raw recording is the parser's whole frames back to back; it must read back the same
    const Bytes h264 = Media("h264_352x288_25.h264");
    if (h264.empty()) GTEST_SKIP() << "ffmpeg media not available";
    const std::vector<Bytes> frames = orvfix::VideoFrames(h264, 2);
    orvfix::RecordingOptions o;
    // 100 equal chunks of filler: the sound is compared as bytes and not decoded, so its content
    // doesn't matter.
    o.audio = orvfix::ChunkBytes(Bytes(32000, 0x55), 320);
    for (auto make : {&orvfix::MakeStartCodeFile, &orvfix::MakeQmavFile, &orvfix::MakeAviFile}) {
        const std::vector<Got> got = Collect(make(frames, o), 65536);
        std::vector<Bytes> wholes;
        for (const Got& g : got)
            wholes.push_back(g.whole);
        // Read back in 4096-byte pieces, so frames may now cross input boundaries that the first
        // pass, with its larger pieces, didn't have.
        const std::vector<Got> again = Collect(Concat(wholes), 4096);
        ASSERT_EQ(again.size(), got.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(again[i].payload, got[i].payload);
            EXPECT_EQ(again[i].type, got[i].type);
            EXPECT_EQ(again[i].sub, got[i].sub);
            EXPECT_EQ(again[i].codec, got[i].codec);
        }
    }
}

TEST(ParserFixtures, CommittedFixturesParseAlikeForEveryChunking) {
    for (const auto& [name, data] : orvfix::SyntheticFixtures()) {
        SCOPED_TRACE(name);
        // rfind with position 0 tests for a prefix: names starting with qmav expect kind 8, those
        // with avi 6, and the rest 5.
        const int32_t kind = name.rfind("qmav", 0) == 0 ? 8 : name.rfind("avi", 0) == 0 ? 6 : 5;
        const std::vector<Got> got = ParseEveryWay(data, kind);
        // Without this, a fixture that gives no frames would pass, as empty results agree for each
        // chunk size.
        EXPECT_FALSE(got.empty());
        for (const Got& g : got) {
            if (g.type == 2) {
                EXPECT_NE(g.rate, 0u);
            }
            if (g.type == 1 && g.sub == 0) {
                EXPECT_EQ(g.codecFlag, g.codec);
            }
        }
    }
}

TEST(ParserMedia, BareElementaryStreamsGiveTheirAccessUnits) {
    for (const auto& [name, codec] : {std::pair<const char*, uint32_t>{"h264_352x288_25.h264", 2},
                                      std::pair<const char*, uint32_t>{"h265_352x288_25.h265", 4}}) {
        SCOPED_TRACE(name);
        const Bytes es = Media(name);
        if (es.empty()) GTEST_SKIP() << "ffmpeg media not available";
        const std::vector<Bytes> units = orvfix::VideoFrames(es, uint8_t(codec));
        // a unit is whole once the next one begins: the last one stays in the parser
        const std::vector<Got> got = ParseEveryWay(es, QUORREL_KIND_ELEMENTARY);
        // 75 units in the file must give 74 frames.
        ASSERT_EQ(got.size() + 1, units.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE("unit " + std::to_string(i));
            EXPECT_EQ(got[i].payload, units[i]);
            // A bare stream has no container header, so the whole frame and its payload are the
            // same bytes.
            EXPECT_EQ(got[i].whole, units[i]);
            EXPECT_EQ(got[i].codec, codec);
            EXPECT_EQ(got[i].sub, orvfix::IsKeyFrame(units[i], uint8_t(codec)) ? 0u : 1u);
        }
    }
}
