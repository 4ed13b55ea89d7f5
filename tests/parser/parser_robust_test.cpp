// Damaged input, resets, lifetimes, bounds and the stream kind across threads.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "parser_util.h"

using namespace ptest;

namespace {

// The first size is the reference in the damage test: what one byte at a time gives must also come
// from the other sizes.
const size_t kChunks[] = {1, 7, 4096, 65536};

std::vector<Bytes> Payloads(const std::vector<Got>& got) {
    std::vector<Bytes> out;
    for (const Got& g : got)
        out.push_back(g.payload);
    return out;
}

// Whether want appears in got, in order (other frames may stand between).
bool InOrder(const std::vector<Bytes>& got, const std::vector<Bytes>& want) {
    // i is the next payload still to be found. Taking the earliest match is enough for an in-order
    // search, and an empty payload in want is matched only by a frame with an empty payload.
    size_t i = 0;
    for (const Bytes& g : got)
        if (i < want.size() && g == want[i]) ++i;
    return i == want.size();
}

// Garbage that holds zeros, 'Q', digits and "QMAV"/"RIFF" fragments but no whole head.
Bytes Garbage(size_t n, uint32_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        // The 32-bit product wraps, which is well defined for unsigned. The same seed gives the
        // same bytes on every run, so a failing case can be repeated.
        seed = seed * 1103515245u + 12345u;
        b[i] = uint8_t(seed >> 16);
        if (i % 37 == 0) b[i] = 0;
        if (i % 53 == 0) b[i] = 'Q';
    }
    // Has to run after the zeros and 'Q's are placed, since those can complete the pattern.
    // Changing 00 00 01 to 00 00 02 leaves no start code inside the garbage. The test i + 2 < n
    // also holds up for n below 2, where n - 2 would wrap.
    for (size_t i = 0; i + 2 < n; ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) b[i + 2] = 2;
    return b;
}

// One damaged stream and what must survive it. InOrder lets extra frames by, so exactCount is what
// catches frames made up out of the damage.
struct BadCase {
    std::string name;
    Bytes data;
    std::vector<Bytes> mustCome; // payloads that must come through, in this order
    size_t exactCount;           // 0: not fixed
};

std::vector<BadCase> BadCases() {
    std::vector<BadCase> cases;
    const uint32_t t = Pack(2024, 1, 2, 3, 4, 5);
    // Sizes and seeds all differ, so a payload found in the output can be matched to one frame
    // only.
    const Bytes k1 = H264Key(900, 1), p1 = H264Pred(400, 2), k2 = H264Key(800, 3), p2 = H264Pred(500, 4);
    // Puts the damage between two good pairs: k1 and p1 show that nothing before it is lost, k2
    // and p2 that the parser finds its place again.
    auto sc = [&](const Bytes& damage) {
        Bytes b = ScKey(k1, 2, 25, 44, 36, t);
        Append(b, ScPred(p1));
        Append(b, damage);
        Append(b, ScKey(k2, 2, 25, 44, 36, t));
        Append(b, ScPred(p2));
        return b;
    };
    {
        Bytes head = ScKey({}, 2, 25, 44, 36, t);
        // Bytes 12 to 15 of the key head are the payload length, low byte first, so this makes it
        // 0x7FFFFFFF.
        head[12] = head[13] = head[14] = 0xFF, head[15] = 0x7F;
        cases.push_back({"start-code key length past any bound", sc(head), {k1, p1, k2, p2}, 4});
        Bytes pred = ScPred({});
        // In a predicted head the length is at 4 to 7. Adding the 8-byte head to 0xFFFFFFFF in 32
        // bits would wrap to 7 and slip under the bound, so this case covers that sum.
        pred[4] = pred[5] = pred[6] = pred[7] = 0xFF;
        cases.push_back({"start-code predicted length 0xFFFFFFFF", sc(pred), {k1, p1, k2, p2}, 4});
        Bytes over = ScKey({}, 2, 25, 44, 36, t);
        // The bound counts head and payload together: 16 + (bound - 16 + 1) is the bound plus 1.
        // FramesUpToTheBoundPassWhole covers the largest length that is still taken.
        const uint32_t len = QUORREL_MAX_FRAME_BYTES - 16 + 1; // one byte over the bound
        std::memcpy(&over[12], &len, 4);
        cases.push_back({"start-code frame one byte over the bound", sc(over), {k1, p1, k2, p2}, 4});
    }
    cases.push_back({"start-code garbage between frames", sc(Garbage(3000, 7)), {k1, p1, k2, p2}, 4});
    cases.push_back(
        {"start-code zero-length payloads", sc(ScKey({}, 2, 25, 44, 36, t)), {k1, p1, {}, k2, p2}, 5});
    {
        // a head that promises 3000 bytes of which 100 came: it takes the next bytes as its own,
        // and the parser finds the frames again right after them
        Bytes trunc = ScKey(H264Key(100, 9), 2, 25, 44, 36, t);
        const uint32_t len = 3000;
        std::memcpy(&trunc[12], &len, 4);
        Bytes b = ScKey(k1, 2, 25, 44, 36, t);
        Append(b, trunc);
        std::vector<Bytes> tail;
        for (int i = 0; i < 12; ++i) {
            // Each packet is 8 + 500 = 508 bytes. The 2900 missing bytes swallow five of them
            // (2540) and 360 bytes of tail[5], so tail[6] is the first packet left whole.
            tail.push_back(H264Pred(500, uint8_t(20 + i)));
            Append(b, ScPred(tail.back()));
        }
        // 2900 bytes swallowed: the 6th following frame is the first one whole after them
        cases.push_back({"start-code truncated frame",
                         b,
                         {k1, tail[6], tail[7], tail[8], tail[9], tail[10], tail[11]},
                         0});
    }
    // QMAV
    const Bytes q1 = H264Key(700, 5), q2 = H264Pred(300, 6), q3 = H264Pred(350, 7);
    // A file head and two good records, then the damaged one, then q3. The seq values run on past
    // the damage: the damaged record has 2 and q3 has 3.
    auto qm = [&](const QmavHead& damaged, const Bytes& damagedPayload) {
        Bytes b;
        Append(b, "JFAV");
        b.resize(16, 0);
        QmavHead h;
        h.time = t;
        Append(b, Qmav(h, q1));
        h.type = 0xFC, h.seq = 1;
        Append(b, Qmav(h, q2));
        Append(b, Qmav(damaged, damagedPayload));
        h.seq = 3;
        Append(b, Qmav(h, q3));
        return b;
    };
    const Bytes crcPayload = H264Pred(333, 8);
    const uint32_t crc = 0; // any value: the parser passes the frame on, its reader tests the CRC
    QmavHead d;
    d.type = 0xFC, d.seq = 2;
    d.ext = {0x88, uint8_t(crc + 1), 0, 0, 0, 0, 0, 2};
    cases.push_back({"qmav bad crc is passed on", qm(d, crcPayload), {q1, q2, crcPayload, q3}, 4});
    d = QmavHead{};
    d.type = 0xFC, d.seq = 2, d.checksumDelta = 1;
    // A checksum that is off by one rejects the whole record, and the search must go on to q3.
    cases.push_back({"qmav bad checksum", qm(d, crcPayload), {q1, q2, q3}, 3});
    // Back to 0, so the next cases turn on the length and not on the checksum.
    d.checksumDelta = 0;
    // One less than the 24-byte head. A parser that took it would compute a negative payload size.
    d.lengthOverride = 23;
    cases.push_back({"qmav length below the header", qm(d, crcPayload), {q1, q2, q3}, 3});
    d.lengthOverride = QUORREL_MAX_FRAME_BYTES + 1;
    cases.push_back({"qmav length past the bound", qm(d, crcPayload), {q1, q2, q3}, 3});
    d.lengthOverride = 0;
    d.ext = Bytes(40, 0x80);
    {
        Bytes rec = Qmav(d, {});
        // The record now claims 34 bytes, while its head and extension area need 24 + 40 = 64.
        rec[12] = 24 + 10; // shorter than header + extension area
        unsigned sum = 0;
        // Byte 23 is the sum of the 23 bytes before it. It is worked out again after the length
        // was changed, or the record would be refused for its checksum and the extension check
        // would never be reached.
        for (int i = 0; i < 23; ++i)
            sum += rec[i];
        rec[23] = uint8_t(sum);
        cases.push_back({"qmav extension area past the record",
                         [&] {
                             Bytes x;
                             Append(x, "JFAV");
                             x.resize(16, 0);
                             QmavHead h;
                             Append(x, Qmav(h, q1));
                             Append(x, rec);
                             h.seq = 3;
                             Append(x, Qmav(h, q3));
                             return x;
                         }(),
                         {q1, q3},
                         2});
    }
    cases.push_back({"qmav garbage between records",
                     [&] {
                         Bytes x;
                         QmavHead h;
                         Append(x, Qmav(h, q1));
                         Append(x, Garbage(2000, 3));
                         // The start of a record mark directly before a real one: after the
                         // mismatch the search has to pick up the second 'Q' and not skip past it.
                         Append(x, "QMA");
                         Append(x, Qmav(h, q3));
                         return x;
                     }(),
                     {q1, q3},
                     2});
    // AVI
    auto avi = [&](const Bytes& damage) {
        Bytes f;
        Append(f, "RIFF");
        Put32(f, 0);
        Append(f, "AVI ");
        Append(f, List("hdrl", VideoStrl("H264", "H264", 25, 1, 352, 288)));
        Append(f, "LIST");
        Put32(f, 0);
        Append(f, "movi");
        Append(f, Chunk("00dc", k1));
        Append(f, damage);
        Append(f, Chunk("00dc", p1));
        Append(f, Chunk("00dc", k2));
        return f;
    };
    // Only the 8-byte chunk head, with no such data behind it. Waiting for 0xFFFFFFF0 bytes, or
    // skipping them, would lose p1 and k2.
    auto huge = [](const char* id) {
        Bytes b;
        Append(b, id);
        Put32(b, 0xFFFFFFF0u);
        return b;
    };
    cases.push_back({"avi video chunk with a huge size", avi(huge("00dc")), {k1, p1, k2}, 3});
    cases.push_back({"avi audio chunk with a huge size", avi(huge("01wb")), {k1, p1, k2}, 3});
    cases.push_back({"avi JUNK with a huge size", avi(huge("JUNK")), {k1, p1, k2}, 3});
    cases.push_back({"avi strf with a huge size", avi(huge("strf")), {k1, p1, k2}, 3});
    cases.push_back({"avi LIST with a huge size", avi(huge("LIST")), {k1, p1, k2}, 3});
    cases.push_back({"avi garbage between chunks", avi(Garbage(1500, 11)), {k1, p1, k2}, 0});
    return cases;
}

} // namespace

TEST(ParserBadInput, EachDamageCostsAtMostAResync) {
    for (const BadCase& c : BadCases()) {
        SCOPED_TRACE(c.name);
        std::vector<Got> first;
        for (size_t chunk : kChunks) {
            SCOPED_TRACE("chunk " + std::to_string(chunk));
            const std::vector<Got> got = Collect(c.data, chunk);
            EXPECT_TRUE(InOrder(Payloads(got), c.mustCome));
            if (c.exactCount) {
                EXPECT_EQ(got.size(), c.exactCount);
            }
            // Whole records are compared here, offsets and times included, not payloads alone.
            // This also holds the cases with an open count to one fixed result.
            if (chunk == kChunks[0])
                first = got;
            else
                EXPECT_TRUE(got == first) << "chunking changed the frames";
        }
    }
}

TEST(ParserBadInput, AStreamCutInTheMiddleOfAFrameGivesNothingAndGoesOn) {
    const Bytes k = H264Key(5000);
    Bytes cut = ScKey(k, 2, 25, 44, 36, 0);
    cut.resize(3000);
    QuorrelParser p;
    p.Create();
    // The frame needs 16 + 5000 = 5016 bytes and 3000 came, so 2016 are missing and nothing may be
    // returned yet.
    EXPECT_TRUE(Collect(p, cut, 4096).empty());
    // a seek: the held bytes go, the stream resumes at a head
    p.Reset(1, 0);
    const Bytes whole = ScPred(H264Pred(100));
    const auto got = Collect(p, whole, 7);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, H264Pred(100));
    // Offsets count from the reset, not from the first byte ever fed.
    EXPECT_EQ(got[0].offset, 0u);
    EXPECT_EQ(got[0].codec, 2u); // the key frame's codec was kept
}

TEST(ParserBadInput, FramesUpToTheBoundPassWhole) {
    // With the 16-byte head this frame is exactly at the bound. The small frame after it shows
    // that the parser goes on at the right byte.
    const Bytes big = Filler(QUORREL_MAX_FRAME_BYTES - 16, 3);
    Bytes s = ScKey(big, 3, 25, 44, 36, 0);
    Append(s, ScPred(H264Pred(50)));
    const auto got = Collect(s, 65536, QUORREL_KIND_STARTCODE);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].payload, big);
    EXPECT_EQ(got[1].payload, H264Pred(50));
}

TEST(ParserBadInput, BytesLeftInTheParserStayBounded) {
    // 12 MiB fed without taking frames out: the parser keeps the newest bytes up to its bound
    std::vector<std::unique_ptr<Bytes>> chunks;
    QuorrelParser p;
    p.Create();
    // 8 + 65528 = 65536 bytes, so each chunk is exactly one frame and 192 of them make 12 MiB.
    Bytes frame = ScPred(Filler(65536 - 8, 1));
    for (int i = 0; i < 192; ++i) {
        // Every chunk stays alive and at its address until the end: when the vector grows it moves
        // the pointers, not the bytes.
        chunks.push_back(std::make_unique<Bytes>(frame));
        p.InputData(chunks.back()->data(), uint32_t(frame.size()));
    }
    size_t n = 0;
    while (FrameInfo* f = p.GetNextFrame()) {
        // Dropping old bytes must not leave half a frame at the front: whatever still comes out
        // has to be complete.
        ASSERT_EQ(f->nFrameLen, frame.size());
        ASSERT_EQ(0, std::memcmp(f->pFrame, frame.data(), frame.size()));
        ++n;
    }
    // One frame of slack each way, since the limit need not fall on a frame boundary.
    EXPECT_GE(n, QUORREL_MAX_BUFFER_BYTES / frame.size() - 1);
    EXPECT_LE(n, QUORREL_MAX_BUFFER_BYTES / frame.size() + 1);
}

TEST(ParserReset, KeepModeKeepsFormatAndStreamTableFreshModeForgets) {
    Bytes head;
    Append(head, "RIFF");
    Put32(head, 0);
    Append(head, "AVI ");
    // The table says MJPEG at 10 / 1 fps for stream 0 and two channels at 16000 Hz for stream 1.
    // These values differ from what the parser assumes without a table, so a kept table can be
    // told from a forgotten one.
    Bytes hdrl = VideoStrl("MJPG", "MJPG", 10, 1, 64, 48);
    Append(hdrl, AudioStrl(7, 2, 16000, 8));
    Append(head, List("hdrl", hdrl));
    Append(head, List("movi", Chunk("00dc", Jpeg(100))));
    Bytes later = Chunk("01wb", Filler(64, 1));
    // An H.264 payload in a stream listed as MJPEG: the codec that comes back shows whether the
    // table or the payload decided.
    Append(later, Chunk("00dc", H264Key(64)));

    QuorrelParser p;
    ASSERT_EQ(p.Create(), 0);
    EXPECT_EQ(Collect(p, head, 4096).size(), 1u);
    EXPECT_EQ(p.GetStreamKind(), 6);

    p.Reset(1, 0); // a seek: resumes at a chunk head of the known stream
    EXPECT_EQ(p.GetStreamKind(), 6);
    auto got = Collect(p, later, 7);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].codec, 22u); // from the stream table
    EXPECT_EQ(got[0].channels, 2u);
    EXPECT_EQ(got[0].rate, 16000u);
    EXPECT_EQ(got[1].codec, 5u); // stream 0 is MJPEG, whatever the payload holds
    EXPECT_EQ(got[1].sub, 0u);

    p.Reset(0, 0);
    EXPECT_EQ(p.GetStreamKind(), 0);
    // A video chunk goes first so that the codec can be learned from it, since no RIFF head
    // follows the fresh reset.
    Bytes fresh = Chunk("00dc", H264Key(64));
    Append(fresh, later);
    got = Collect(p, fresh, 7);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(p.GetStreamKind(), 6);
    EXPECT_EQ(got[0].codec, 2u); // learned from the payload now
    EXPECT_EQ(got[1].type, 2u);
    EXPECT_EQ(got[1].codec, 12u); // no table: 16-bit PCM
    EXPECT_EQ(got[1].rate, 8000u);

    p.Reset(0, QUORREL_KIND_QMAV);
    EXPECT_EQ(p.GetStreamKind(), 8);
}

TEST(ParserLifetime, RecordStaysUntilTheNextCallAndTheKindReadsFromAnotherThread) {
    Bytes s;
    std::vector<Bytes> payloads;
    for (int i = 0; i < 400; ++i) {
        // Key frames come at 0, 25, 50 and so on. The seed wraps at 256, but the lengths do not
        // repeat: predicted payloads run from 301 to 699 bytes and key payloads from 700 up.
        payloads.push_back(i % 25 == 0 ? H264Key(700 + i, uint8_t(i)) : H264Pred(300 + i, uint8_t(i)));
        Append(s, i % 25 == 0 ? ScKey(payloads.back(), 2, 25, 44, 36, 0) : ScPred(payloads.back()));
    }
    QuorrelParser p;
    p.Create();
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const int32_t k = p.GetStreamKind();
            // 0 is right before the format is found and 5 after it. Other values are counted here
            // and tested once the thread has joined.
            if (k != 0 && k != 5) bad.fetch_add(1);
        }
    });
    size_t i = 0;
    for (size_t pos = 0; pos < s.size(); pos += 1000) {
        const size_t n = std::min<size_t>(1000, s.size() - pos);
        // This copy is gone at the end of the turn. Frames run across the 1000-byte cuts, so the
        // parser must hold the bytes of an unfinished frame itself by then.
        Bytes chunk(s.begin() + long(pos), s.begin() + long(pos + n));
        p.InputData(chunk.data(), uint32_t(n));
        while (FrameInfo* f = p.GetNextFrame()) {
            const Got before = Copy(*f);
            std::this_thread::yield(); // the other thread reads the kind meanwhile
            // The record is copied a second time after the other thread had a chance to run:
            // reading the kind must not disturb the frame last returned.
            EXPECT_TRUE(Copy(*f) == before);
            ASSERT_LT(i, payloads.size());
            EXPECT_EQ(before.payload, payloads[i]);
            ++i;
        }
    }
    stop = true;
    reader.join();
    EXPECT_EQ(i, payloads.size());
    EXPECT_EQ(bad.load(), 0);
}

TEST(ParserLifetime, MissingParserAndNullInputAreRefused) {
    QuorrelParser none; // never created
    none.InputData(nullptr, 10);
    EXPECT_EQ(none.GetNextFrame(), nullptr);
    EXPECT_EQ(none.GetStreamKind(), 0);
    none.Reset(0, 0);

    QuorrelHandle h = Quorrel_Create(0, 0);
    ASSERT_NE(h, nullptr);
    // A null pointer is refused only when it comes with a length; null with length 0 is an empty
    // read and succeeds.
    EXPECT_EQ(Quorrel_InputData(h, nullptr, 10), -1);
    EXPECT_EQ(Quorrel_InputData(h, nullptr, 0), 0);
    EXPECT_EQ(Quorrel_GetNextFrame(h), nullptr);
    EXPECT_EQ(Quorrel_InputData(nullptr, reinterpret_cast<const uint8_t*>("x"), 1), -1);
    Quorrel_Destroy(h);
    Quorrel_Destroy(nullptr);
}

TEST(ParserLifetime, OneReusedReadBufferWithChunksLeftUndrained) {
    // The play thread reads every chunk into one buffer and, while it is told to stop, feeds
    // chunks without taking frames. The parser must not read a chunk again once the next one was
    // read over it: the frames equal those of one single chunk.
    Bytes s;
    for (int i = 0; i < 40; ++i) {
        Append(s, ScKey(H264Key(3000 + i * 37, uint8_t(i)), 2, 25, 44, 36, Pack(2024, 3, 4, 5, 6, 7)));
        Append(s, ScPred(H264Pred(900 + i * 11, uint8_t(i))));
        Append(s, ScAudio(Filler(320, uint8_t(i)), 12, 2));
    }
    // The reference: the whole stream in one call, with no buffer reused.
    const auto want = Collect(s, s.size(), QUORREL_KIND_STARTCODE);
    ASSERT_EQ(want.size(), 120u);
    for (size_t chunk : {size_t(7), size_t(1000), size_t(4096)}) {
        QuorrelParser p;
        p.Create();
        p.Reset(0, QUORREL_KIND_STARTCODE);
        std::vector<uint8_t> readBuf(chunk);
        std::vector<Got> got;
        size_t k = 0;
        for (size_t pos = 0; pos < s.size(); pos += chunk, ++k) {
            const size_t n = std::min(chunk, s.size() - pos);
            // Overwrites the chunk before it, which may still hold frames that were not taken.
            std::memcpy(readBuf.data(), s.data() + pos, n);
            p.InputData(readBuf.data(), uint32_t(n));
            // The turns repeat in threes: take everything, take nothing, take one frame. Frames
            // therefore pile up across several reads, and continue still moves pos and k on.
            if (k % 3 == 1) continue; // not taken now
            if (k % 3 == 2) {         // one frame only, the rest stays in
                if (FrameInfo* f = p.GetNextFrame()) got.push_back(Copy(*f));
                continue;
            }
            while (FrameInfo* f = p.GetNextFrame())
                got.push_back(Copy(*f));
        }
        // The last chunk is spoiled as well before the final frames are taken, so a frame that
        // still pointed into readBuf would come out as 0xEE bytes.
        std::fill(readBuf.begin(), readBuf.end(), 0xEE);
        while (FrameInfo* f = p.GetNextFrame())
            got.push_back(Copy(*f));
        EXPECT_EQ(got, want) << "chunk " << chunk;
    }
}

TEST(ParserLifetime, OneChunkLargerThanTheBufferBoundKeepsEveryFrame) {
    // 12 MiB of frames: fed whole, or after a first piece that leaves a big frame half done, the
    // parser gives what 64 KB chunks give.
    Bytes s;
    Append(s, ScKey(Filler(3u << 20, 5), 2, 25, 44, 36, Pack(2024, 1, 2, 3, 4, 5)));
    for (int i = 0; i < 140; ++i)
        Append(s, ScPred(Filler(65536 + i, uint8_t(i))));
    // Keeps the test meaningful if the bound is raised: the stream must stay more than 1 MiB above
    // it.
    ASSERT_GT(s.size(), size_t(QUORREL_MAX_BUFFER_BYTES) + (1u << 20));
    const auto want = Collect(s, 65536, QUORREL_KIND_STARTCODE);
    ASSERT_EQ(want.size(), 141u);
    // One call brings more than the buffer may hold, yet no frame may be dropped: the limit on
    // held bytes must not cut a chunk that is still being read.
    EXPECT_EQ(Collect(s, s.size(), QUORREL_KIND_STARTCODE), want);

    QuorrelParser p;
    p.Create();
    p.Reset(0, QUORREL_KIND_STARTCODE);
    const size_t firstPiece = 1u << 20; // inside the 3 MiB key frame
    std::vector<Got> got = Collect(p, Bytes(s.begin(), s.begin() + long(firstPiece)), firstPiece);
    EXPECT_TRUE(got.empty());
    // The rest also comes in one call and has to be joined to the 1 MiB already held. Comparing
    // with want covers the offsets too, so the count must run on across both calls.
    for (const Got& g : Collect(p, Bytes(s.begin() + long(firstPiece), s.end()), s.size()))
        got.push_back(g);
    EXPECT_EQ(got, want);
}
