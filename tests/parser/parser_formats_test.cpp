// The three formats, built byte by byte: every field of the frame record, for every chunking.
#include <gtest/gtest.h>

#include <ctime>

#include "fixture_writers.h"
#include "parser_util.h"

using namespace ptest;

namespace {

// Each script is parsed once per size. 1 splits every head and length field between calls, 7 cuts
// at uneven places, and 65536 is longer than the scripts below, so there the whole stream arrives
// in one call.
const size_t kChunks[] = {1, 7, 4096, 65536};

// timegm takes the fields as UTC whatever TZ says, so the result does not depend on the zone and
// the zone test can subtract its own offset from it.
uint32_t Stamp(int y, int mo, int d, int h, int mi, int s) {
    struct tm t = orvfix::CivilTime(y, mo, d, h, mi, s);
    return uint32_t(timegm(&t));
}

// Builds a stream and, beside it, the frames the parser must return.
struct Script {
    Bytes data;
    std::vector<Got> want;

    // payloadAt and payloadLen count inside whole, so whole must hold at least payloadAt +
    // payloadLen bytes. The returned reference points into want and holds only until the next
    // push_back, which may move the vector: fill in one frame before adding the next.
    Got& Add(const Bytes& whole, size_t payloadAt, size_t payloadLen, uint32_t type, uint32_t sub,
             uint32_t codec) {
        // Fields that no setter touches stay 0 and are compared as 0: a predicted frame must come
        // back with codecFlag 0, an audio frame with fps 0.
        Got g{};
        g.type = type;
        g.sub = sub;
        g.codec = codec;
        g.frameLen = uint32_t(whole.size());
        g.whole = whole;
        g.payload.assign(whole.begin() + long(payloadAt), whole.begin() + long(payloadAt + payloadLen));
        // Read before the append, so it is the stream position of the frame's first byte. In the
        // QMAV script a 16-byte file head comes first, and the first frame is expected at offset
        // 16.
        g.offset = data.size();
        Append(data, whole);
        want.push_back(g);
        return want.back();
    }
    // Bytes that must give no frame by themselves. They still move data.size() on, so later
    // offsets show whether the parser kept count while passing over them.
    void Skip(const Bytes& b) { Append(data, b); }
};

void SetTime(Got& g, int y, int mo, int d, int h, int mi, int s) {
    g.year = uint32_t(y);
    g.month = uint32_t(mo);
    g.day = uint32_t(d);
    g.hour = uint32_t(h);
    g.minute = uint32_t(mi);
    g.second = uint32_t(s);
    // The stamp is built from the same six numbers as the date fields, so the parser has to get
    // both forms of the time right.
    g.stamp = Stamp(y, mo, d, h, mi, s);
}
void SetVideo(Got& g, uint32_t fps, uint32_t w, uint32_t h) {
    g.fps = fps;
    g.width = w;
    g.height = h;
}
void SetAudio(Got& g, uint32_t ch, uint32_t bits, uint32_t rate) {
    g.channels = ch;
    g.bits = bits;
    g.rate = rate;
}

// Every chunk size gets a new parser, so nothing learned in one pass can help the next. A
// resetKind of 0 leaves the format to be found from the bytes, and a kind of -1 leaves the stream
// kind unchecked.
void ExpectFrames(const Script& s, uint32_t resetKind = 0, int32_t kind = -1) {
    for (size_t chunk : kChunks) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        QuorrelParser p;
        ASSERT_EQ(p.Create(), 0);
        p.Reset(0, resetKind);
        const std::vector<Got> got = Collect(p, s.data, chunk);
        // Has to stop here on a mismatch: the loop below uses got's index on want and would read
        // past its end if the parser gave extra frames.
        ASSERT_EQ(got.size(), s.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            const Got& a = got[i];
            const Got& b = s.want[i];
            EXPECT_EQ(a.type, b.type);
            EXPECT_EQ(a.sub, b.sub);
            EXPECT_EQ(a.codec, b.codec);
            EXPECT_EQ(a.frameLen, b.frameLen);
            EXPECT_EQ(a.whole, b.whole);
            EXPECT_EQ(a.payload, b.payload);
            EXPECT_EQ(a.offset, b.offset);
            EXPECT_EQ(a.year, b.year);
            EXPECT_EQ(a.month, b.month);
            EXPECT_EQ(a.day, b.day);
            EXPECT_EQ(a.hour, b.hour);
            EXPECT_EQ(a.minute, b.minute);
            EXPECT_EQ(a.second, b.second);
            EXPECT_EQ(a.stamp, b.stamp);
            EXPECT_EQ(a.fps, b.fps);
            EXPECT_EQ(a.width, b.width);
            EXPECT_EQ(a.height, b.height);
            EXPECT_EQ(a.seq, b.seq);
            EXPECT_EQ(a.channels, b.channels);
            EXPECT_EQ(a.bits, b.bits);
            EXPECT_EQ(a.rate, b.rate);
            EXPECT_EQ(a.stream, b.stream);
            EXPECT_EQ(a.codecFlag, b.codecFlag);
        }
        if (kind >= 0) {
            EXPECT_EQ(p.GetStreamKind(), kind);
        }
    }
}

} // namespace

// The expected values depend on order. ScPred and ScAudio are given no time, and ScPred no codec
// or picture size either, so those values are what the last key frame left behind. Moving an Add
// changes what the frames after it must hold.
TEST(ParserStartCode, PacketsGiveTheirFramesForEveryChunking) {
    Script s;
    s.Skip(Bytes(128, 0)); // file head
    // One second before the key frame's time. No frame is expected with second 29, which shows
    // that the key frame's own head sets the time.
    s.Skip(ScTimeHead(25, Pack(2024, 5, 17, 13, 45, 29)));
    const uint32_t t1 = Pack(2024, 5, 17, 13, 45, 30);
    // The payload starts at 16 in a key packet and at 8 in predicted and audio packets. Width and
    // height are written in units of 8 pixels: 44 * 8 = 352 and 36 * 8 = 288.
    Got* g = &s.Add(ScKey(H264Key(3000), 2, 25, 44, 36, t1), 16, 3000, 1, 0, 2);
    SetTime(*g, 2024, 5, 17, 13, 45, 30);
    SetVideo(*g, 25, 352, 288);
    g->codecFlag = 2;
    s.Skip(ScMotion(Filler(396, 9)));
    g = &s.Add(ScPred(H264Pred(1500)), 8, 1500, 1, 1, 2); // carries the key frame's codec and time
    SetTime(*g, 2024, 5, 17, 13, 45, 30);
    SetVideo(*g, 25, 352, 288);
    // The last argument selects the sample rate: 2 gives 8000 here and 9 gives 48000 below. The
    // sample width follows the codec: 16 bits for 14, 8 bits for 9.
    g = &s.Add(ScAudio(Filler(320, 5), 14, 2), 8, 320, 2, 0, 14);
    SetTime(*g, 2024, 5, 17, 13, 45, 30);
    SetAudio(*g, 1, 16, 8000);
    g = &s.Add(ScAudio(Filler(160, 6), 9, 9), 8, 160, 2, 0, 9);
    SetTime(*g, 2024, 5, 17, 13, 45, 30);
    SetAudio(*g, 1, 8, 48000);
    g = &s.Add(ScAudio(Filler(100, 7), 12, 0), 8, 100, 2, 0, 12); // index 0: read as 8 kHz
    SetTime(*g, 2024, 5, 17, 13, 45, 30);
    SetAudio(*g, 1, 16, 8000);
    // codec 0: H.265 found from the payload
    g = &s.Add(ScKey(H265Key(5000), 0, 30, 240, 135, Pack(2031, 12, 31, 23, 59, 59)), 16, 5000, 1, 0, 4);
    SetTime(*g, 2031, 12, 31, 23, 59, 59);
    SetVideo(*g, 30, 1920, 1080);
    g->codecFlag = 4;
    // The packet names no codec, so the 4 found in the key frame's payload has to be remembered
    // for the predicted frames after it.
    g = &s.Add(ScPred(H265Pred(700)), 8, 700, 1, 1, 4);
    SetTime(*g, 2031, 12, 31, 23, 59, 59);
    SetVideo(*g, 30, 1920, 1080);
    g = &s.Add(ScPred({}), 8, 0, 1, 1, 4); // zero-length payload is a frame
    SetTime(*g, 2031, 12, 31, 23, 59, 59);
    SetVideo(*g, 30, 1920, 1080);
    // codec 0 with a JPEG picture: MJPEG
    g = &s.Add(ScKey(Jpeg(2000), 0, 12, 80, 60, Pack(2000, 1, 1, 0, 0, 0)), 16, 2000, 1, 0, 5);
    SetTime(*g, 2000, 1, 1, 0, 0, 0);
    SetVideo(*g, 12, 640, 480);
    g->codecFlag = 5;
    // codec 0 with H.264 payload, codec 3 kept as is
    g = &s.Add(ScKey(H264Key(900), 0, 25, 44, 36, t1), 16, 900, 1, 0, 2);
    SetTime(*g, 2024, 5, 17, 13, 45, 30);
    SetVideo(*g, 25, 352, 288);
    g->codecFlag = 2;
    g = &s.Add(ScKey(Filler(64, 1), 3, 25, 44, 36, 0), 16, 64, 1, 0, 3); // no time: all date fields 0
    SetVideo(*g, 25, 352, 288);
    g->codecFlag = 3;
    // a payload holding 00 00 01 FD is cut by the length field, not by the start code
    Bytes tricky = H264Pred(600);
    const Bytes inner = ScKey(Filler(40, 3), 2, 25, 44, 36, t1);
    // inner is 16 + 40 = 56 bytes and lies at 100 to 155 of the 600-byte payload, a complete
    // packet in itself. Cutting at its start code would shorten this frame and add another one.
    std::copy(inner.begin(), inner.end(), tricky.begin() + 100);
    // Codec 3 and no date are expected although the payload began as H.264: the last key frame had
    // codec 3 and time 0, and both carry over.
    g = &s.Add(ScPred(tricky), 8, 600, 1, 1, 3);
    SetVideo(*g, 25, 352, 288);
    ExpectFrames(s, 0, 5);
}

TEST(ParserStartCode, PortHundredAudioHeadIsEightKilohertzPcm) {
    Script s;
    // 0x1E is the codec 30 expected below, and 0xE8 0x03, low byte first, is 0x03E8 = 1000, the
    // payload length.
    Bytes head = {0, 0, 1, 0xF0, 0x1E, 0x02, 0xE8, 0x03};
    Bytes chunk = Filler(1000, 4);
    Append(head, chunk);
    Got* g = &s.Add(head, 8, 1000, 2, 0, 30);
    SetAudio(*g, 1, 16, 8000);
    ExpectFrames(s, 5, 5);
    QuorrelParser p;
    p.Create();
    p.Reset(0, 5);
    EXPECT_EQ(p.GetStreamKind(), 5); // known before any byte arrived
}

// A record is a 24-byte head, an extension area and the payload, so the payload starts at 24 plus
// the extension size. Each record has its own seq, which ties every expected frame to one record.
TEST(ParserQmav, RecordsGiveTheirFramesForEveryChunking) {
    Script s;
    Bytes fileHead;
    Append(fileHead, "JFAV");
    fileHead.resize(16, 0);
    s.Skip(fileHead);
    const uint32_t t = Pack(2025, 2, 28, 7, 8, 9);
    Bytes crc = {0x88, 1, 2, 3, 4, 0, 0, 2};
    // With crc added the area is 4 + 8 = 12 bytes, so the first payload starts at 36. Records that
    // carry crc alone have theirs at 24 + 8 = 32.
    Bytes ext = {0x80, 0, 0, 0};
    Append(ext, crc);

    QmavHead h;
    h.type = 0xFD, h.b5 = 2, h.b6 = 25, h.seq = 100, h.time = t, h.w8 = 44, h.h8 = 36, h.ext = ext;
    Got* g = &s.Add(Qmav(h, H264Key(4000)), 24 + ext.size(), 4000, 1, 0, 2);
    SetTime(*g, 2025, 2, 28, 7, 8, 9);
    SetVideo(*g, 25, 352, 288);
    g->seq = 100;
    g->codecFlag = 2;

    // Every record starts from a fresh head, so no extension, picture size or codec is left over
    // from the one before.
    h = QmavHead{};
    // This head says second 10, yet second 9 is expected: a predicted frame takes the key frame's
    // time, not its own. b5 is 0, so the codec also has to come from the key frame.
    h.type = 0xFC, h.b5 = 0, h.seq = 101, h.time = Pack(2025, 2, 28, 7, 8, 10), h.ext = crc;
    g = &s.Add(Qmav(h, H264Pred(1200)), 32, 1200, 1, 1, 2); // the key frame's codec and time
    SetTime(*g, 2025, 2, 28, 7, 8, 9);
    SetVideo(*g, 25, 352, 288);
    g->seq = 101;

    h = QmavHead{};
    // For audio b5 is the codec, b6 selects the rate (4 gives 16000, 8 gives 44100 below) and b7
    // is the channel count.
    h.type = 0xFE, h.b5 = 22, h.b6 = 4, h.b7 = 2, h.seq = 102, h.time = t;
    g = &s.Add(Qmav(h, Filler(640, 2)), 24, 640, 2, 0, 22);
    SetTime(*g, 2025, 2, 28, 7, 8, 9);
    SetAudio(*g, 2, 16, 16000);
    g->seq = 102;

    h = QmavHead{};
    h.type = 0xFE, h.b5 = 16, h.b6 = 8, h.b7 = 0, h.seq = 103, h.time = t; // channels 0 read as 1
    g = &s.Add(Qmav(h, Filler(300, 3)), 24, 300, 2, 0, 16);
    SetTime(*g, 2025, 2, 28, 7, 8, 9);
    SetAudio(*g, 1, 16, 44100);
    g->seq = 103;

    h = QmavHead{};
    // Records of type 0xFB come out as type 3 with b5 as the sub type and codec 0. The payload is
    // handed over unread, whether it is filler or the XML text below.
    h.type = 0xFB, h.b5 = 5, h.seq = 104, h.time = t, h.ext = crc;
    g = &s.Add(Qmav(h, Filler(48, 8)), 32, 48, 3, 5, 0);
    SetTime(*g, 2025, 2, 28, 7, 8, 9);
    g->seq = 104;

    const std::string xml = "<ivalert><alerttime>a</alerttime></ivalert>";
    h = QmavHead{};
    h.type = 0xFB, h.b5 = 6, h.seq = 105, h.time = t;
    g = &s.Add(Qmav(h, Bytes(xml.begin(), xml.end())), 24, xml.size(), 3, 6, 0);
    SetTime(*g, 2025, 2, 28, 7, 8, 9);
    g->seq = 105;

    h = QmavHead{};
    h.type = 0xAA, h.seq = 106; // a valid record of another type is skipped whole
    s.Skip(Qmav(h, Filler(500, 1)));

    h = QmavHead{};
    // b5 is 0 on a key frame, so codec 4 has to be found in the payload. The size is 240 * 8 =
    // 1920 by 135 * 8 = 1080.
    h.type = 0xFD, h.b5 = 0, h.b6 = 15, h.seq = 107, h.time = t, h.w8 = 240, h.h8 = 135;
    g = &s.Add(Qmav(h, H265Key(2500)), 24, 2500, 1, 0, 4);
    SetTime(*g, 2025, 2, 28, 7, 8, 9);
    SetVideo(*g, 15, 1920, 1080);
    g->seq = 107;
    g->codecFlag = 4;

    h = QmavHead{};
    // b5 says 2 but codec 4 is expected: for a predicted frame the last key frame's codec wins
    // over the head.
    h.type = 0xFC, h.b5 = 2, h.seq = 108, h.time = t;
    g = &s.Add(Qmav(h, {}), 24, 0, 1, 1, 4); // zero-length payload
    SetTime(*g, 2025, 2, 28, 7, 8, 9);
    SetVideo(*g, 15, 1920, 1080);
    g->seq = 108;
    ExpectFrames(s, 0, 8);
}

// No frame here gets SetTime, so all date fields and the stamp must be 0 in this format.
TEST(ParserAvi, ChunksGiveTheirFramesForEveryChunking) {
    Script s;
    Bytes hdrl = Chunk("avih", Bytes(56, 0));
    // The frame rate is a fraction: 25000 / 1000 = 25 fps.
    Append(hdrl, VideoStrl("H264", "H264", 25000, 1000, 352, 288));
    Append(hdrl, AudioStrl(6, 1, 8000, 8));
    Bytes head;
    Append(head, "RIFF");
    Put32(head, 0); // size: not needed by a stream parser
    Append(head, "AVI ");
    Append(head, List("hdrl", hdrl));
    // 301 is odd, so a pad byte follows the payload, as it does for the 13 bytes of ISFT. The
    // parser has to step over it, or it looks for the next head one byte early.
    Append(head, Chunk("JUNK", Bytes(301, 0)));
    Append(head, List("INFO", Chunk("ISFT", Bytes(13, 'x'))));
    Append(head, "LIST");
    Put32(head, 0);
    Append(head, "movi");
    s.Skip(head);

    // Adds one video chunk and its frame. For the 5001-byte payload Chunk writes 8 + 5001 + 1 =
    // 5010 bytes, while the expected frame has 5009; the pad byte still counts towards the next
    // offset.
    auto video = [&](const Bytes& payload, uint32_t sub, const char* id = "00dc") {
        Got* g = &s.Add(Chunk(id, payload), 8, payload.size(), 1, sub, 2);
        if (payload.size() & 1) {
            g->whole.pop_back(); // the pad byte is not part of the frame
            g->frameLen -= 1;
        }
        SetVideo(*g, 25, 352, 288);
        g->codecFlag = sub == 0 ? 2 : 0;
        return g;
    };
    video(H264Key(5001), 0);
    video(H264Pred(777), 1);
    // The digits of the chunk id give the stream number: 01wb must report stream 1, and the 00dc
    // chunks stream 0.
    Got* g = &s.Add(Chunk("01wb", Filler(800, 1)), 8, 800, 2, 0, 14);
    SetAudio(*g, 1, 16, 8000); // A-law: the decoder makes 16-bit PCM of the 8-bit words
    g->stream = 1;
    s.Skip(Chunk("00dc", {})); // an empty video chunk carries nothing
    video(H264Pred(1000), 1, "00db");
    // an audio chunk over 4096 bytes comes in pieces; the first one starts at the chunk head
    const Bytes big = Filler(10000, 2);
    const Bytes bigChunk = Chunk("01wb", big);
    const size_t at = s.data.size();
    // The chunk goes in as plain bytes because Add would make one frame of it. The three expected
    // pieces are pushed into want by hand.
    s.Skip(bigChunk);
    size_t pos = 0;
    for (size_t piece : {size_t(4096), size_t(4096), size_t(1808)}) {
        Got p{};
        p.type = 2;
        p.codec = 14;
        // The first piece includes the 8-byte chunk head, so its frame is 8 + 4096 = 4104 bytes.
        // The next ones start at 8 + 4096 = 4104 and 8 + 8192 = 8200, and there frame and payload
        // are the same bytes.
        const size_t wholeAt = pos == 0 ? 0 : 8 + pos;
        const size_t wholeLen = pos == 0 ? 8 + piece : piece;
        p.whole.assign(bigChunk.begin() + long(wholeAt), bigChunk.begin() + long(wholeAt + wholeLen));
        p.frameLen = uint32_t(wholeLen);
        p.payload.assign(big.begin() + long(pos), big.begin() + long(pos + piece));
        p.offset = at + wholeAt;
        SetAudio(p, 1, 16, 8000);
        p.stream = 1;
        s.want.push_back(p);
        pos += piece;
    }
    s.Skip(Chunk("idx1", Bytes(64, 1)));
    ExpectFrames(s, 0, 6);
}

// Some rows leave the handler or the compression as four zero bytes, so the codec has to be found
// from whichever of the two names is set.
TEST(ParserAvi, CodecsFromFourccAndAudioTags) {
    struct Case {
        const char* handler;
        const char* compression;
        uint32_t codec;
    } cases[] = {{"H264", "H264", 2},     {"avc1", "avc1", 2}, {"X264", "\0\0\0\0", 2}, {"HEVC", "HEVC", 4},
                 {"hev1", "hev1", 4},     {"hvc1", "hvc1", 4}, {"\0\0\0\0", "H265", 4}, {"MJPG", "MJPG", 5},
                 {"mjpg", "\0\0\0\0", 5}, {"XVID", "XVID", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handler);
        // Copied as four raw bytes, since a string copy would stop at the first zero of an empty
        // name.
        char h[5] = {}, k[5] = {};
        std::memcpy(h, c.handler, 4);
        std::memcpy(k, c.compression, 4);
        Bytes f;
        Append(f, "RIFF");
        Put32(f, 0);
        Append(f, "AVI ");
        Bytes strl = VideoStrl("xxxx", "yyyy", 30, 1, 64, 48);
        // The names are written over the placeholders in the finished list. 12 bytes of list head,
        // 8 of chunk head and 4 of stream type put the handler at 24. The compression is at 100:
        // 12, then 64 for the whole strh chunk, 8 for the strf head and 16 into the bitmap header.
        std::memcpy(&strl[12 + 8 + 4], h, 4);       // fccHandler
        std::memcpy(&strl[12 + 64 + 8 + 16], k, 4); // biCompression
        Append(f, List("hdrl", strl));
        Append(f, List("movi", Chunk("00dc", Filler(32, 1))));
        const auto got = Collect(f, 4096);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].codec, c.codec);
        EXPECT_EQ(got[0].fps, 30u);
    }
    struct ACase {
        uint16_t tag;
        // An unknown tag still gives a frame, with codec 0. Channels and rate are passed on from
        // the header for every tag.
        uint32_t codec;
    } acases[] = {{1, 12}, {6, 14}, {7, 22}, {0xFF, 16}, {0x55, 0}};
    // (AudioStrl writes 16-bit words: the unknown tag keeps them, the others decode to 16 bits)
    for (const ACase& c : acases) {
        Bytes f;
        Append(f, "RIFF");
        Put32(f, 0);
        Append(f, "AVI ");
        Append(f, List("hdrl", AudioStrl(c.tag, 2, 44100, 16)));
        Append(f, List("movi", Chunk("00wb", Filler(32, 1))));
        const auto got = Collect(f, 4096);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].codec, c.codec);
        EXPECT_EQ(got[0].channels, 2u);
        EXPECT_EQ(got[0].rate, 44100u);
        EXPECT_EQ(got[0].bits, 16u);
    }
}

// The files hold no index and no key flag, so sub can only come from the payload. A JPEG picture
// counts as a key frame.
TEST(ParserAvi, KeyFramesComeFromThePayload) {
    struct Case {
        const char* fourcc;
        Bytes payload;
        uint32_t sub;
    } cases[] = {{"H264", H264Key(200), 0},
                 {"H264", H264Pred(200), 1},
                 {"HEVC", H265Key(200), 0},
                 {"HEVC", H265Pred(200), 1},
                 {"MJPG", Jpeg(200), 0}};
    for (const Case& c : cases) {
        Bytes f;
        Append(f, "RIFF");
        Put32(f, 0);
        Append(f, "AVI ");
        Append(f, List("hdrl", VideoStrl(c.fourcc, c.fourcc, 25, 1, 64, 48)));
        Append(f, List("movi", Chunk("00dc", c.payload)));
        const auto got = Collect(f, 7);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].sub, c.sub) << c.fourcc;
    }
}

// With no stream list, the codec has to be learned from the first payload and kept for the next
// chunk. Feeding one byte at a time means that even the chunk id is never seen whole in one call.
TEST(ParserAvi, RawChunksWithoutHeadersAreRecognised) {
    // what a raw recording of an AVI stream holds: the movie chunks only
    Bytes f = Chunk("00dc", H265Key(300));
    Append(f, Chunk("00dc", H265Pred(301)));
    const auto got = Collect(f, 1);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].codec, 4u);
    EXPECT_EQ(got[0].sub, 0u);
    EXPECT_EQ(got[1].codec, 4u);
    EXPECT_EQ(got[1].sub, 1u);
}

// Each payload goes into a key packet, predicted ones too, so the codec search cannot count on
// parameter sets being there. 300 bytes of 0x77 hold no start code and no JPEG head, and fall back
// to codec 3.
TEST(ParserStartCode, CodecZeroIsFoundFromThePayload) {
    struct Case {
        Bytes payload;
        uint32_t codec;
    } cases[] = {{H264Key(300), 2},  {H264Pred(300), 2},   {H265Key(300), 4},
                 {H265Pred(300), 4}, // AUD + TRAIL_R: both headers also read as H.264 types 6 and 2
                 {Jpeg(300), 5},     {Bytes(300, 0x77), 3}};
    for (const Case& c : cases) {
        const auto got = Collect(ScKey(c.payload, 0, 25, 44, 36, 0), 4096);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].codec, c.codec);
        EXPECT_EQ(got[0].codecFlag, c.codec);
    }
}

TEST(ParserElementary, UnitsWithoutDelimitersAndASwitchToPackets) {
    // H.264 without access unit delimiters: SPS PPS IDR | two slices of one picture | a slice,
    // then start-code packets
    Bytes es = {0,    0,    0,    1,    0x67, 0x42, 0, 0x1e, 0,    0,    0,   1,
                0x68, 0xce, 0x3c, 0x80, 0,    0,    1, 0x65, 0x88, 0x84, 0x21};
    // End of the first picture, 23 bytes in: the parameter sets belong to the same frame as the
    // IDR slice after them.
    const size_t u1 = es.size();
    Append(es, Bytes{0, 0, 0, 1, 0x41, 0x9a, 0x22, 0x33});
    // first_mb_in_slice is the first code after the unit header. 0x5b is 0101 1011 in bits, and
    // its leading 010 reads as 1. The bytes 0x9a and 0x88 start with a 1 bit, which reads as 0 and
    // opens a new picture.
    Append(es, Bytes{0, 0, 1, 0x41, 0x5b, 0x44}); // first_mb_in_slice above 0: the same picture
    const size_t u2 = es.size();
    Append(es, Bytes{0, 0, 1, 0x41, 0x88, 0x55, 0x66}); // first_mb_in_slice 0: a new picture
    const Bytes packet = ScPred(H264Pred(64));
    // A picture ends only where the next thing begins, so this packet also closes the third
    // picture.
    Append(es, packet);
    for (size_t chunk : {size_t(1), size_t(7), size_t(4096)}) {
        QuorrelParser p;
        p.Create();
        const auto got = Collect(p, es, chunk);
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[0].payload, Bytes(es.begin(), es.begin() + long(u1)));
        EXPECT_EQ(got[0].sub, 0u);
        EXPECT_EQ(got[1].payload, Bytes(es.begin() + long(u1), es.begin() + long(u2)));
        EXPECT_EQ(got[1].sub, 1u);
        EXPECT_EQ(got[3].payload, H264Pred(64)); // the packet after the units
        // The kind follows the switch: the stream began as elementary and must now report
        // start-code packets.
        EXPECT_EQ(p.GetStreamKind(), QUORREL_KIND_STARTCODE);
    }
    // only a stream that begins with a clear unit is taken for an elementary stream
    Bytes late = Filler(10, 0x11);
    // With filler in front, the three pictures give nothing and only the packet comes out.
    Append(late, es);
    QuorrelParser p;
    p.Create();
    const auto got = Collect(p, late, 4096);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, H264Pred(64));
}

namespace {
// Runs a body with TZ set to zone, and puts the test time zone back after it.
struct ZoneScope {
    // tzset makes the C library read TZ again; localtime_r need not do that by itself.
    explicit ZoneScope(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }
    // Runs on a failed ASSERT as well, since that returns from the test. It sets UTC rather than
    // the earlier value, so scopes must not be nested.
    ~ZoneScope() {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};
} // namespace

TEST(ParserStartCode, StampIsTheRecordedLocalClock) {
    // A recorder three hours east of UTC wrote 2023-06-01 12:30:45 on its clock: converted back to
    // local time the stamp must show that clock, as the current-time query does with it.
    const ZoneScope zone("XYZ-3");
    Bytes s = ScKey(H264Key(64), 2, 25, 44, 36, Pack(2023, 6, 1, 12, 30, 45));
    Append(s, ScPred(H264Pred(32)));
    const auto got = Collect(s, s.size(), QUORREL_KIND_STARTCODE);
    ASSERT_EQ(got.size(), 2u);
    // In a POSIX zone string the minus sign means east, so XYZ-3 is UTC+3. 12:30:45 on that clock
    // is 09:30:45 UTC, 10800 seconds less than Stamp gives.
    EXPECT_EQ(got[0].stamp, Stamp(2023, 6, 1, 12, 30, 45) - 3 * 3600);
    const time_t t = got[0].stamp;
    struct tm local {};
    ASSERT_NE(localtime_r(&t, &local), nullptr);
    EXPECT_EQ(local.tm_hour, 12);
    EXPECT_EQ(local.tm_min, 30);
    EXPECT_EQ(local.tm_sec, 45);
    EXPECT_EQ(got[1].stamp, got[0].stamp); // the predicted frame carries its key frame's stamp
}
