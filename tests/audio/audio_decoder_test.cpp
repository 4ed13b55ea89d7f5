// AudioDecoder: the (code, length) table, the ADPCM steps, the G.711 tables against ffmpeg, AAC
// through FAAD2 (rates, channels, re-initialisation, errors, frames larger than the buffer).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "AudioTestUtil.h"
#include "decode/AudioDecoder.h"
#include "fixture_writers.h"
#include "trace_capture.h"

namespace {

using orvfix::Bytes;

// Refills the whole output buffer with 0xAB before the call, so bytes left from an earlier decode
// cannot pass for fresh output. The code and rate are by-value copies; the decoder gets their
// addresses, and anything it writes there does not reach the caller.
int32_t Decode(AudioDecoder& d, const Bytes& in, std::vector<uint8_t>& out, uint32_t code, uint32_t rate = 8000) {
    out.assign(AUDIO_DECODER_OUT_SIZE, 0xAB);
    return d.DecodeAudio(in.data(), static_cast<uint32_t>(in.size()), out.data(), &code, &rate);
}

TEST(AudioDecoder, OutputBytesByCodeAndLength) {
    // Each row gives the return value for one length. ADPCM (13) spends 4 bytes on the head and
    // turns each further byte into two 16-bit samples: (4095 - 4) x 4 = 16364, while a head alone
    // gives 0. G.711 (14, 22) doubles the length, and a length over a code's limit gives 0.
    struct Case {
        uint32_t code, length;
        int32_t bytes;
    } cases[] = {
        {12, 5, 5},      {12, 4096, 4096}, {13, 4, 0},      {13, 5, 4},         {13, 4095, 16364},
        {13, 4096, 0},   {14, 4095, 8190}, {14, 4096, 0},   {22, 4096, 8192},   {22, 8192, 16384},
        {9, 100, 0},     {11, 100, 0},     {15, 8191, 8191}, {15, 8192, 0},     {30, 8192, 0},
        {77, 8192, 8192}, {77, 8193, 0},   {0, 10, 10},
    };
    // One decoder runs all the rows, so a refused length is also tried right after a good one, as
    // with code 13 at 4095 and then 4096.
    AudioDecoder d;
    std::vector<uint8_t> out;
    for (const Case& c : cases) {
        Bytes in(c.length, 0x5A);
        EXPECT_EQ(Decode(d, in, out, c.code), c.bytes) << c.code << "/" << c.length;
        // The member must follow the return value down to 0 as well, not keep the size of the last
        // good call.
        EXPECT_EQ(d.m_nOutLen, static_cast<uint32_t>(c.bytes));
        EXPECT_EQ(d.m_nChannels, 1u);
    }
}

// Five bytes are two and a half 16-bit samples. A copy made by whole samples would leave the fifth
// byte at the 0xAB that Decode fills in.
TEST(AudioDecoder, PcmOddLengthCopiesEveryByte) {
    AudioDecoder d;
    std::vector<uint8_t> out;
    Bytes in = {1, 2, 3, 4, 5};
    ASSERT_EQ(Decode(d, in, out, 12), 5);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), in); // the last byte too, not a stale one
    Bytes other = {9, 9, 9, 9, 9, 9, 9};
    ASSERT_EQ(Decode(d, other, out, 77), 7);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 7), other);
}

TEST(AudioDecoder, AdpcmSteps) {
    // The low three bits of the nibble are the magnitude and bit 3 the sign. The sample moves by
    // magnitude x step and is clamped to 16 bits; the step is then scaled by a factor chosen by
    // the magnitude. Nibble 5 at step 1000 adds 5000, and 409 x 1000 >> 8 = 1597 is the next step.
    struct Case {
        int16_t step;
        int32_t sample;
        uint8_t nibble;
        int32_t newSample;
        int16_t newStep;
    } cases[] = {
        {30000, 0, 0x7, 32767, 6417}, // clamped; 614 x 30000 >> 8 = 71953 wraps to 6417
        {16, 500, 0x0, 500, 16},      // 230 x 16 >> 8 = 14, raised to 16
        {100, 0, 0xC, -400, 119},     // 307 x 100 >> 8
        {100, -32700, 0xF, -32768, 239},
        {1000, 0, 0x5, 5000, 1597},
    };
    for (const Case& c : cases) {
        int32_t sample = c.sample;
        int16_t step = c.step;
        // The new sample comes back twice, as the return value and through the pointer, so both
        // are compared.
        EXPECT_EQ(AudioDecoder::AdpcmStep(c.nibble, &sample, &step), c.newSample);
        EXPECT_EQ(sample, c.newSample);
        EXPECT_EQ(step, c.newStep);
    }
    // A frame: head (sample 0, step 30000), then 0x07: low nibble 7 first, then the high nibble 0.
    AudioDecoder d;
    std::vector<uint8_t> out;
    // The head is little-endian: 0x30, 0x75 reads as 0x7530 = 30000. The single data byte gives
    // two samples, hence 4 bytes of output.
    Bytes frame = {0x00, 0x00, 0x30, 0x75, 0x07};
    ASSERT_EQ(Decode(d, frame, out, 13), 4);
    int16_t s[2];
    std::memcpy(s, out.data(), 4);
    EXPECT_EQ(s[0], 32767);
    EXPECT_EQ(s[1], 32767); // nibble 0 adds nothing; the step (6417) does not show
}

TEST(AudioDecoder, G711TablesEqualFfmpeg) {
    // The first element spells out the pair type because the list's type cannot be deduced from a
    // bare braced element such as the second one.
    for (auto [name, code] : {std::pair<const char*, uint32_t>{"alaw_codes.s16le", 14}, {"mulaw_codes.s16le", 22}}) {
        const std::string path = orvfix::MediaPath(name);
        if (path.empty()) GTEST_SKIP() << "ffmpeg media missing";
        Bytes expected = orvfix::LoadFile(path);
        ASSERT_EQ(expected.size(), 512u);
        Bytes codes(256);
        // Feeding each code once, in order, puts the sample of code i at bytes 2i and 2i + 1, so
        // the output can be compared with the reference file as a whole.
        for (int i = 0; i < 256; ++i) codes[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
        AudioDecoder d;
        std::vector<uint8_t> out;
        ASSERT_EQ(Decode(d, codes, out, code), 512);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 512), expected) << name;
    }
    // Spot values of both tables. A-law 0x55 and 0xD5 differ only in the sign bit and give the
    // smallest steps, -8 and 8. Mu-law has two codes for zero, and 0x00 and 0x80 are its two
    // extremes.
    EXPECT_EQ(AudioDecoder::ALawSample(0x00), -5504);
    EXPECT_EQ(AudioDecoder::ALawSample(0x55), -8);
    EXPECT_EQ(AudioDecoder::ALawSample(0xD5), 8);
    EXPECT_EQ(AudioDecoder::MuLawSample(0x7F), 0);
    EXPECT_EQ(AudioDecoder::MuLawSample(0xFF), 0);
    EXPECT_EQ(AudioDecoder::MuLawSample(0x00), -32124);
    EXPECT_EQ(AudioDecoder::MuLawSample(0x80), 32124);
}

// The count is capped at the number of frames, so a short media file gives fewer frames instead of
// a range past the end.
std::vector<Bytes> First(const std::vector<Bytes>& frames, size_t n) {
    return std::vector<Bytes>(frames.begin(), frames.begin() + std::min(n, frames.size()));
}

// An empty result stands for missing media; the tests check for it and skip.
std::vector<Bytes> AdtsFrames(const char* name) {
    const std::string path = orvfix::MediaPath(name);
    if (path.empty()) return {};
    return orvfix::SplitAdts(orvfix::LoadFile(path));
}

// Decodes every frame; the outputs joined, and the channel count after the last frame.
std::vector<uint8_t> DecodeAll(AudioDecoder& d, const std::vector<Bytes>& frames, uint32_t rate,
                               std::vector<std::vector<uint8_t>>* perFrame = nullptr) {
    std::vector<uint8_t> all, out;
    for (const Bytes& f : frames) {
        int32_t n = Decode(d, f, out, 16, rate);
        EXPECT_GE(n, 0);
        // Only the first n bytes belong to this frame; the rest of the buffer is Decode's filler.
        all.insert(all.end(), out.begin(), out.begin() + n);
        // A frame without output still adds an empty entry, so the index stays the frame number.
        if (perFrame) perFrame->emplace_back(out.begin(), out.begin() + n);
    }
    return all;
}

TEST(AudioDecoder, AacEqualsPlainFaadUnderTheHalvingRule) {
    // The channels are those of the output: the mono file comes out of FAAD2 as two. `halved`
    // marks the stream for which FAAD2 reports twice the given rate, 32000 for 16000.
    struct Case {
        const char* name;
        uint32_t rate, channels;
        bool halved;
    } cases[] = {
        {"aac_16000_mono.aac", 16000, 2, true},
        {"aac_48000_stereo.aac", 48000, 2, false},
        {"aac_48000_51.aac", 48000, 6, false},
    };
    for (const Case& c : cases) {
        std::vector<Bytes> frames = AdtsFrames(c.name);
        if (frames.empty()) GTEST_SKIP() << "ffmpeg media missing";
        audiotest::AacReference ref = audiotest::DecodeAacReference(frames, c.rate);
        EXPECT_EQ(ref.channels, c.channels) << c.name;
        // Compares two truth values, so it also fails when a 48000 stream is reported at 96000.
        EXPECT_EQ(ref.faadRate == 2 * c.rate, c.halved) << c.name;
        AudioDecoder d;
        std::vector<std::vector<uint8_t>> got;
        std::vector<uint8_t> all = DecodeAll(d, frames, c.rate, &got);
        EXPECT_EQ(all, audiotest::Join(ref.frames)) << c.name;
        EXPECT_EQ(d.m_nChannels, c.channels) << c.name;
        EXPECT_EQ(d.m_nAacInitCount, 1u) << c.name; // the first frame only
        // The sound lasts as long as the stream: bytes / (rate x channels x 2) seconds (3 s; 5.1: 2 s).
        const double seconds = static_cast<double>(all.size()) / (c.rate * c.channels * 2.0);
        EXPECT_NEAR(seconds, c.channels == 6 ? 2.0 : 3.0, 0.1) << c.name;
    }
}

TEST(AudioDecoder, AacRateChangeAndGarbageReinitialiseOnAFreshHandle) {
    std::vector<Bytes> mono = AdtsFrames("aac_16000_mono.aac");
    std::vector<Bytes> stereo = AdtsFrames("aac_48000_stereo.aac");
    if (mono.empty() || stereo.empty()) GTEST_SKIP() << "ffmpeg media missing";
    AudioDecoder d;
    std::vector<uint8_t> out;
    // A garbage first frame: FAAD2's init takes it, the frame fails; the next real frame decodes.
    Bytes garbage(300, 0x11);
    EXPECT_EQ(Decode(d, garbage, out, 16, 48000), 0);
    // After a failed frame the channel count is the default 1, not something read from the
    // garbage.
    EXPECT_EQ(d.m_nChannels, 1u);
    std::vector<uint8_t> a = DecodeAll(d, First(stereo, 40), 48000);
    // A stereo AAC frame of 1024 samples is 1024 x 2 x 2 = 4096 bytes. Asking for more than 35 of
    // the 40 leaves room for frames that give nothing after an init.
    EXPECT_GT(a.size(), 35u * 4096u);
    // Another rate: a new init (on a fresh handle), and the sound goes on.
    std::vector<uint8_t> b = DecodeAll(d, First(mono, 40), 16000);
    EXPECT_GT(b.size(), 35u * 4096u);
    EXPECT_EQ(d.m_nChannels, 2u);
    // Back to 48 kHz stereo after mono 16 kHz on the same decoder (a pooled graph).
    std::vector<uint8_t> c = DecodeAll(d, First(stereo, 40), 48000);
    EXPECT_GT(c.size(), 35u * 4096u);
    // The garbage at 48000, the change to 16000 and the change back each need an init. It is a
    // lower bound because recovering from the garbage may take another.
    EXPECT_GE(d.m_nAacInitCount, 3u);
}

TEST(AudioDecoder, AacErrorsGiveNothingAndResetTheChannels) {
    std::vector<Bytes> stereo = AdtsFrames("aac_48000_stereo.aac");
    if (stereo.empty()) GTEST_SKIP() << "ffmpeg media missing";
    AudioDecoder d;
    std::vector<uint8_t> out;
    DecodeAll(d, First(stereo, 5), 48000);
    EXPECT_EQ(d.m_nChannels, 2u);
    ::testing::internal::CaptureStdout();
    bool traced = false;
    {
        TraceCapture trace;
        Bytes cut(stereo[6].begin(), stereo[6].begin() + 9);
        EXPECT_EQ(Decode(d, cut, out, 16, 48000), 0);
        Bytes broken = stereo[7];
        for (size_t i = 7; i < broken.size(); ++i) broken[i] ^= 0xFF;
        EXPECT_EQ(Decode(d, broken, out, 16, 48000), 0);
        for (const std::string& line : trace.Lines())
            traced = traced || line.find("_____________________________") != std::string::npos;
    }
    // The decoder's error goes to the debug trace, never to the client's standard output.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(d.m_nChannels, 1u);
    EXPECT_TRUE(traced);
    // The stream goes on after the damage.
    std::vector<uint8_t> after = DecodeAll(d, std::vector<Bytes>(stereo.begin() + 8, stereo.begin() + 20), 48000);
    EXPECT_GT(after.size(), 8u * 4096u);
}

TEST(AudioDecoder, RandomPayloadsOfEveryCodeStayInTheBuffer) {
    // The fixed seed gives the same payloads on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    AudioDecoder d;
    std::vector<uint8_t> out(AUDIO_DECODER_OUT_SIZE);
    for (int i = 0; i < 3000; ++i) {
        uint32_t code = rng() % 32;
        uint32_t len = 1 + rng() % 4096;
        Bytes in(len);
        for (auto& b : in) b = static_cast<uint8_t>(rng());
        // Random bytes would rarely start with the twelve set bits of an ADTS sync word, so a
        // third of the rounds plant one to get past the header check.
        if (code == 16 && i % 3 == 0 && len > 7) { // an ADTS-looking head on random bytes
            in[0] = 0xFF;
            in[1] = 0xF1;
        }
        // Alternating the rate makes AAC calls meet a decoder last set up for another rate, and so
        // exercises the re-initialisation too.
        uint32_t rate = (i % 2) ? 48000 : 16000;
        int32_t n = d.DecodeAudio(in.data(), len, out.data(), &code, &rate);
        ASSERT_GE(n, 0);
        ASSERT_LE(n, static_cast<int32_t>(AUDIO_DECODER_OUT_SIZE));
    }
}

} // namespace
