// Conversion of older start-code files (FC key video, FD other video, FA A-law sound) to AVI
// through ORVANE_ConvertFile: the frames and flags written, the progress calls, the refusals, one
// conversion at a time, and hostile sources.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "OrvaneModule.h"
#include "api/PortManager.h"
#include "decode/AudioDecoder.h"
#include "fixture_writers.h"
#include "record/AVIConver.h"

namespace fs = std::filesystem;
using orvfix::Bytes;
using namespace std::chrono_literals;

namespace {

struct TempDir {
    TempDir() {
        char pattern[] = "/tmp/orvane_convert_XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string path;
};

// The older packet layout the converter reads.
struct LegacyWriter {
    Bytes data;
    void Append(const Bytes& b) { data.insert(data.end(), b.begin(), b.end()); }
    void Code(uint8_t code) { Append({0, 0, 1, code}); }
    void Word(uint32_t w) { Append({uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)}); }
    void Key(const Bytes& payload, uint32_t fps = 25, uint32_t width = 352, uint32_t height = 288) {
        Code(0xFC);
        Word(fps << 8 | (width / 8) << 16 | (height / 8) << 24);
        Word(0);
        Word(uint32_t(payload.size()));
        Append(payload);
    }
    void Video(const Bytes& payload) {
        Code(0xFD);
        Word(uint32_t(payload.size()));
        Append(payload);
    }
    void Audio(const Bytes& payload) {
        Code(0xFA);
        Word(2u << 8 | uint32_t(payload.size() & 0xFFFF) << 16);
        Append(payload);
    }
    void Other(uint8_t code, const Bytes& payload) { // FB, F0, FE: no head
        Code(code);
        Append(payload);
    }
};

// Bytes without a zero, so never a start code.
Bytes Filler(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(1 + (i * 7 + seed) % 251);
    return b;
}

Bytes Pcm(const Bytes& alaw) {
    Bytes pcm(alaw.size() * 2);
    for (size_t i = 0; i < alaw.size(); ++i) {
        const int16_t s = AudioDecoder::ALawSample(alaw[i]);
        std::memcpy(&pcm[i * 2], &s, 2);
    }
    return pcm;
}

uint32_t U32(const Bytes& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

bool Converting() {
    std::lock_guard<std::mutex> guard(g_portManager.m_converterLock);
    return g_portManager.m_pConverter != nullptr && g_portManager.m_pConverter->IsConverting();
}

void WaitIdle() {
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (Converting() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(Converting()) << "the conversion did not end";
}

// What one conversion reported: every progress call (or only their count), optionally held at
// its first call until released.
struct Progress {
    // A failed assertion never leaves a conversion waiting here.
    ~Progress() {
        hold = false;
        WaitIdle();
    }
    std::vector<std::pair<uint32_t, uint32_t>> calls;
    bool keep = true;
    std::atomic<uint64_t> count{0};
    std::atomic<bool> hold{false};
    std::atomic<bool> held{false};
};

void OnProgress(uint32_t bytesRead, uint32_t fileSize, void* user) {
    auto* p = static_cast<Progress*>(user);
    if (p->hold.load()) {
        p->held = true;
        while (p->hold.load()) std::this_thread::sleep_for(1ms);
    }
    if (p->keep) p->calls.emplace_back(bytesRead, fileSize);
    p->count++;
}

struct Chunk {
    std::string id;
    uint32_t flags;
    Bytes data;
};

// The chunks of an AVI file through its idx1, each checked against the movi list it points
// into, and the RIFF sizes: false when anything is out of place.
bool ReadAvi(const Bytes& b, std::vector<Chunk>* chunks) {
    chunks->clear();
    if (b.size() < 2048 + 8 || std::memcmp(b.data(), "RIFF", 4) != 0 || U32(b, 4) != b.size() - 8 ||
        std::memcmp(b.data() + 8, "AVI ", 4) != 0 || std::memcmp(b.data() + 2036, "LIST", 4) != 0 ||
        std::memcmp(b.data() + 2044, "movi", 4) != 0)
        return false;
    const size_t idx = 2044 + size_t(U32(b, 2040));
    if (idx + 8 > b.size() || std::memcmp(b.data() + idx, "idx1", 4) != 0) return false;
    const size_t entries = U32(b, idx + 4) / 16;
    if (idx + 8 + entries * 16 != b.size()) return false;
    for (size_t i = 0; i < entries; ++i) {
        const size_t e = idx + 8 + i * 16;
        const size_t at = 2044 + size_t(U32(b, e + 8));
        const uint32_t length = U32(b, e + 12);
        if (at + 8 + length > idx || std::memcmp(b.data() + at, b.data() + e, 4) != 0 || U32(b, at + 4) != length)
            return false;
        chunks->push_back({std::string(b.begin() + long(e), b.begin() + long(e) + 4), U32(b, e + 4),
                           Bytes(b.begin() + long(at) + 8, b.begin() + long(at) + 8 + length)});
    }
    return true;
}

struct ConvertTest : ::testing::Test {
    void SetUp() override { WaitIdle(); }
    void TearDown() override { WaitIdle(); }
    // Converts source bytes: the export's result; the output in *avi.
    int32_t Convert(const Bytes& source, Progress* progress, Bytes* avi, const std::string& name = "out.avi") {
        const std::string in = dir.path + "/" + name + ".src", out = dir.path + "/" + name;
        EXPECT_TRUE(orvfix::SaveFile(in, source));
        // The converter thread's texts go to the debug trace, never to the client's standard output.
        ::testing::internal::CaptureStdout();
        const int32_t result = ORVANE_ConvertFile(in.c_str(), out.c_str(), 2, &OnProgress, progress);
        WaitIdle();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        *avi = orvfix::LoadFile(out);
        return result;
    }
    TempDir dir;
};

std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    while (std::fgets(buf, sizeof(buf), p) != nullptr) out += buf;
    ::pclose(p);
    return out;
}

} // namespace

// Source and destination named with backslashes: the source is read from its folder and the AVI
// lands in the folders made for it.
TEST_F(ConvertTest, BackslashPathsNameFilesInTheirFolders) {
    LegacyWriter w;
    w.Key(Filler(5000, 1));
    w.Video(Filler(800, 2));
    fs::create_directories(dir.path + "/in");
    ASSERT_TRUE(orvfix::SaveFile(dir.path + "/in/src.bin", w.data));
    const std::string in = dir.path + "\\in\\src.bin", out = dir.path + "\\out\\sub\\c.avi";
    Progress progress;
    progress.keep = false;
    ASSERT_EQ(ORVANE_ConvertFile(in.c_str(), out.c_str(), 2, &OnProgress, &progress), 1);
    WaitIdle();
    std::vector<Chunk> chunks;
    ASSERT_TRUE(ReadAvi(orvfix::LoadFile(dir.path + "/out/sub/c.avi"), &chunks));
    EXPECT_EQ(chunks.size(), 2u);
    for (const auto& entry : fs::recursive_directory_iterator(dir.path))
        EXPECT_EQ(entry.path().filename().string().find('\\'), std::string::npos) << entry.path();
}

// The frames written for each kind of source: ids, key flags and payloads.
TEST_F(ConvertTest, FramesFlagsAndPayloads) {
    const Bytes key = Filler(5000, 1), pred = Filler(800, 2), alaw = Filler(320, 3);
    struct Case {
        const char* name;
        std::function<void(LegacyWriter&)> write;
        std::vector<Chunk> expected;
    };
    const Bytes big = Filler(200000, 4), huge = Filler((size_t(4) << 20) + 1, 5), large = Filler(3u << 20, 6);
    const std::vector<Case> cases = {
        {"key then other frame", [&](LegacyWriter& w) { w.Key(key); w.Video(pred); },
         {{"00dc", 0x10, key}, {"00dc", 0, pred}}},
        {"frames before the first key frame are dropped",
         [&](LegacyWriter& w) { w.Video(pred); w.Audio(alaw); w.Key(key); w.Video(pred); },
         {{"00dc", 0x10, key}, {"00dc", 0, pred}}},
        {"A-law becomes 16-bit PCM", [&](LegacyWriter& w) { w.Key(key); w.Audio(alaw); },
         {{"00dc", 0x10, key}, {"01wb", 0, Pcm(alaw)}}},
        {"FB, F0 and FE end the frame and their bytes are dropped",
         [&](LegacyWriter& w) {
             w.Key(key);
             w.Other(0xFB, Filler(50, 7));
             w.Video(pred);
             w.Other(0xF0, Filler(60, 8));
             w.Other(0xFE, Filler(70, 9));
         },
         {{"00dc", 0x10, key}, {"00dc", 0, pred}}},
        {"a long sound payload goes out in blocks", [&](LegacyWriter& w) { w.Key(key); w.Audio(big); },
         {{"00dc", 0x10, key},
          {"01wb", 0, Pcm(Bytes(big.begin(), big.begin() + 131072))},
          {"01wb", 0, Pcm(Bytes(big.begin() + 131072, big.end()))}}},
        {"frames up to 4 MiB are kept, longer ones dropped",
         [&](LegacyWriter& w) { w.Key(large); w.Video(huge); w.Video(pred); },
         {{"00dc", 0x10, large}, {"00dc", 0, pred}}},
        {"a head cut by the end of the file", [&](LegacyWriter& w) { w.Key(key); w.Code(0xFD); w.Append({9, 9}); },
         {{"00dc", 0x10, key}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LegacyWriter w;
        c.write(w);
        Progress progress;
        progress.keep = false;
        Bytes avi;
        ASSERT_EQ(Convert(w.data, &progress, &avi), 1);
        std::vector<Chunk> chunks;
        ASSERT_TRUE(ReadAvi(avi, &chunks));
        ASSERT_EQ(chunks.size(), c.expected.size());
        for (size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].id, c.expected[i].id) << i;
            EXPECT_EQ(chunks[i].flags, c.expected[i].flags) << i;
            EXPECT_TRUE(chunks[i].data == c.expected[i].data) << i << ": " << chunks[i].data.size() << " bytes";
        }
    }
}

// The key frame's head gives the video header (rate 25, 352 x 288 from 00 19 2C 24); the sound is
// 16-bit mono 8000 Hz counted in 2-byte samples; progress comes after every byte except the head
// words, then once with (size, size).
TEST_F(ConvertTest, HeadersAndProgress) {
    LegacyWriter w;
    w.Append({0, 0, 1, 0xFC, 0x00, 0x19, 0x2C, 0x24, 0, 0, 0, 0, 10, 0, 0, 0});
    w.Append(Filler(10, 1));
    w.Audio(Filler(320, 2));
    Progress progress;
    Bytes avi;
    ASSERT_EQ(Convert(w.data, &progress, &avi), 1);
    const uint32_t size = uint32_t(w.data.size());
    std::vector<std::pair<uint32_t, uint32_t>> expected;
    for (uint32_t n = 1; n <= size; ++n) {
        if ((n >= 4 && n < 16) || (n >= 30 && n < 34)) continue; // a code byte counts its head words
        expected.emplace_back(n, size);
    }
    expected.emplace_back(size, size);
    EXPECT_EQ(progress.calls, expected);

    ASSERT_GT(avi.size(), 320u);
    EXPECT_EQ(U32(avi, 32 + 24), 2u); // streams
    EXPECT_EQ(std::string(avi.begin() + 108, avi.begin() + 116), "vidsH264");
    EXPECT_EQ(U32(avi, 108 + 20), 1u);  // dwScale
    EXPECT_EQ(U32(avi, 108 + 24), 25u); // dwRate
    EXPECT_EQ(U32(avi, 108 + 32), 1u);  // dwLength
    int16_t rc[4];
    std::memcpy(rc, avi.data() + 108 + 48, sizeof(rc));
    EXPECT_EQ(rc[2], 352);
    EXPECT_EQ(rc[3], 288);
    EXPECT_EQ(U32(avi, 176), 352u); // biWidth
    EXPECT_EQ(U32(avi, 180), 288u); // biHeight
    EXPECT_EQ(std::string(avi.begin() + 188, avi.begin() + 192), "H264");
    EXPECT_EQ(std::string(avi.begin() + 232, avi.begin() + 236), "auds");
    EXPECT_EQ(U32(avi, 232 + 20), 1u);    // dwScale
    EXPECT_EQ(U32(avi, 232 + 24), 8000u); // dwRate
    EXPECT_EQ(U32(avi, 232 + 32), 320u);  // dwLength: samples
    EXPECT_EQ(U32(avi, 232 + 44), 2u);    // dwSampleSize = nBlockAlign
    EXPECT_EQ(std::string(avi.begin() + 288, avi.begin() + 292), "strf");
    EXPECT_EQ(avi[298], 1);                // nChannels
    EXPECT_EQ(U32(avi, 300), 8000u);
    EXPECT_EQ(U32(avi, 304), 16000u);
    EXPECT_EQ(avi[308], 2);                // nBlockAlign
    EXPECT_EQ(avi[310], 16);               // wBitsPerSample

    // A key head whose rate byte is 0: the stream is written at 25 frames per second (a rate of
    // 0 is no rate a reader can take).
    LegacyWriter zero;
    zero.Key(Filler(10, 4), 0);
    Progress unknown;
    ASSERT_EQ(Convert(zero.data, &unknown, &avi, "rate0.avi"), 1);
    ASSERT_GT(avi.size(), 140u);
    EXPECT_EQ(std::string(avi.begin() + 108, avi.begin() + 112), "vids");
    EXPECT_EQ(U32(avi, 108 + 20), 1u);  // dwScale
    EXPECT_EQ(U32(avi, 108 + 24), 25u); // dwRate
    EXPECT_EQ(U32(avi, 32), 40000u);    // avih dwMicroSecPerFrame

    // A source without a start code: a call per byte, then the last one; no frame.
    Progress plain;
    ASSERT_EQ(Convert(Filler(1000, 3), &plain, &avi, "plain.avi"), 1);
    ASSERT_EQ(plain.calls.size(), 1001u);
    for (uint32_t n = 1; n <= 1000; ++n) EXPECT_EQ(plain.calls[n - 1], std::make_pair(n, 1000u));
    EXPECT_EQ(plain.calls.back(), std::make_pair(1000u, 1000u));
    std::vector<Chunk> chunks;
    ASSERT_TRUE(ReadAvi(avi, &chunks));
    EXPECT_TRUE(chunks.empty());
}

// Real H.264 with A-law sound converts to a file ffprobe reads and decodes without a warning:
// H.264 video of every frame, 16-bit 8000 Hz mono PCM of every sample.
TEST_F(ConvertTest, ConvertedFilePassesFfprobe) {
    const std::string media = orvfix::MediaPath("h264_352x288_25.h264");
    const std::string alawPath = orvfix::MediaPath("alaw_8000_mono.alaw");
    if (media.empty() || alawPath.empty()) GTEST_SKIP() << "no ffmpeg media";
    const std::vector<Bytes> frames = orvfix::VideoFrames(orvfix::LoadFile(media), 2);
    const std::vector<Bytes> sound = orvfix::ChunkBytes(orvfix::LoadFile(alawPath), 320);
    ASSERT_FALSE(frames.empty());
    LegacyWriter w;
    size_t samples = 0, next = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (orvfix::IsKeyFrame(frames[i], 2))
            w.Key(frames[i]);
        else
            w.Video(frames[i]);
        for (; next < sound.size() && next * frames.size() <= i * sound.size(); ++next) {
            w.Audio(sound[next]);
            samples += sound[next].size();
        }
    }
    Progress progress;
    progress.keep = false;
    Bytes avi;
    ASSERT_EQ(Convert(w.data, &progress, &avi), 1);
    const std::string out = dir.path + "/out.avi";
    const std::string probe =
        RunCommand("ffprobe -v warning -count_frames -show_entries "
            "stream=codec_name,codec_tag_string,sample_rate,channels,nb_frames,nb_read_frames "
            "-of default=nw=1 '" + out + "' 2>&1");
    for (const char* line : {"codec_name=h264", "codec_tag_string=H264", "codec_name=pcm_s16le", "sample_rate=8000",
                             "channels=1"})
        EXPECT_NE(probe.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << probe;
    EXPECT_NE(probe.find("nb_read_frames=" + std::to_string(frames.size()) + "\n"), std::string::npos) << probe;
    EXPECT_NE(probe.find("nb_frames=" + std::to_string(samples) + "\n"), std::string::npos) << probe;
    // Every line is a key=value answer: ffprobe printed no warning.
    size_t at = 0;
    while (at < probe.size()) {
        const size_t end = probe.find('\n', at);
        const std::string line = probe.substr(at, end - at);
        EXPECT_NE(line.find('='), std::string::npos) << "ffprobe: " << line;
        if (end == std::string::npos) break;
        at = end + 1;
    }
}

// Refused requests give 0 and touch nothing; types other than 2 give 1 and do nothing; a source
// path of 255 bytes is taken, one of 256 refused.
TEST_F(ConvertTest, RefusedRequests) {
    LegacyWriter w;
    w.Key(Filler(100, 1));
    const std::string src = dir.path + "/a.src", out = dir.path + "/a.avi";
    ASSERT_TRUE(orvfix::SaveFile(src, w.data));
    std::string longDir = dir.path + "/";
    while (longDir.size() < 255 - 1 - 8) longDir += "d";
    fs::create_directories(longDir);
    const std::string src255 = longDir + "/" + std::string(255 - longDir.size() - 1, 's');
    ASSERT_EQ(src255.size(), 255u);
    ASSERT_TRUE(orvfix::SaveFile(src255, w.data));
    const std::string src256 = src255 + "x";
    ASSERT_TRUE(orvfix::SaveFile(src256, w.data));
    { std::FILE* f = std::fopen((dir.path + "/blocker").c_str(), "w"); if (f) std::fclose(f); }

    Progress progress;
    struct Case {
        const char* source;
        const char* destination;
        int32_t type;
        int32_t result;
    };
    const std::string blocked = dir.path + "/blocker/x.avi";
    const Case cases[] = {
        {nullptr, out.c_str(), 2, 0},        {src.c_str(), nullptr, 2, 0},      {src.c_str(), out.c_str(), 5, 0},
        {src256.c_str(), out.c_str(), 2, 0}, {src.c_str(), blocked.c_str(), 2, 0}, {src.c_str(), out.c_str(), 1, 1},
        {src.c_str(), out.c_str(), 4, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ORVANE_ConvertFile(c.source, c.destination, c.type, &OnProgress, &progress), c.result)
            << (c.source ? c.source : "null") << " " << c.type;
        WaitIdle();
        EXPECT_FALSE(fs::exists(out));
        EXPECT_FALSE(fs::exists(blocked));
    }
    EXPECT_EQ(progress.count.load(), 0u);

    Bytes avi;
    ASSERT_EQ(ORVANE_ConvertFile(src255.c_str(), out.c_str(), 2, &OnProgress, &progress), 1);
    WaitIdle();
    std::vector<Chunk> chunks;
    ASSERT_TRUE(ReadAvi(orvfix::LoadFile(out), &chunks));
    EXPECT_EQ(chunks.size(), 1u);
}

// One conversion at a time: a second request while one runs gives 0 and leaves its destination
// alone; once the first has ended the next is accepted. A source that cannot be opened makes no
// progress call and leaves the converter free.
TEST_F(ConvertTest, OneAtATimeAndUnopenableSource) {
    LegacyWriter w;
    w.Key(Filler(100, 1));
    w.Video(Filler(50, 2));
    const std::string src = dir.path + "/a.src", out = dir.path + "/a.avi", second = dir.path + "/b.avi";
    ASSERT_TRUE(orvfix::SaveFile(src, w.data));
    Progress first, other;
    first.hold = true; // the first conversion waits in its first progress call
    ASSERT_EQ(ORVANE_ConvertFile(src.c_str(), out.c_str(), 2, &OnProgress, &first), 1);
    ASSERT_TRUE([&] {
        for (int i = 0; i < 20000 && !first.held.load(); ++i) std::this_thread::sleep_for(1ms);
        return first.held.load();
    }());
    EXPECT_EQ(ORVANE_ConvertFile(src.c_str(), second.c_str(), 2, &OnProgress, &other), 0);
    EXPECT_FALSE(fs::exists(second));
    first.hold = false;
    WaitIdle();
    std::vector<Chunk> chunks;
    ASSERT_TRUE(ReadAvi(orvfix::LoadFile(out), &chunks));
    EXPECT_EQ(chunks.size(), 2u);
    EXPECT_EQ(other.count.load(), 0u);

    Progress none;
    ASSERT_EQ(ORVANE_ConvertFile((dir.path + "/missing.src").c_str(), second.c_str(), 2, &OnProgress, &none), 1);
    WaitIdle();
    EXPECT_EQ(none.count.load(), 0u);
    ASSERT_EQ(ORVANE_ConvertFile(src.c_str(), second.c_str(), 2, &OnProgress, &other), 1);
    WaitIdle();
    ASSERT_TRUE(ReadAvi(orvfix::LoadFile(second), &chunks));
    EXPECT_EQ(chunks.size(), 2u);
    EXPECT_EQ(other.calls.back(), std::make_pair(uint32_t(w.data.size()), uint32_t(w.data.size())));
}

// Two threads asking at the same moment: exactly one conversion starts, its file is whole, and
// the refused call's destination is never made.
TEST_F(ConvertTest, TwoThreadsAtOnceStartOneConversion) {
    LegacyWriter w;
    w.Key(Filler(1000, 1));
    w.Video(Filler(500, 2));
    w.Video(Filler(400, 3));
    const std::string src = dir.path + "/a.src";
    ASSERT_TRUE(orvfix::SaveFile(src, w.data));
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        const std::string out[2] = {dir.path + "/r" + std::to_string(round) + "a/x.avi",
                                    dir.path + "/r" + std::to_string(round) + "b/x.avi"};
        Progress progress[2];
        progress[0].hold = progress[1].hold = true; // neither conversion ends before both calls return
        int32_t result[2] = {-1, -1};
        std::barrier start(2);
        std::thread threads[2];
        for (int i = 0; i < 2; ++i)
            threads[i] = std::thread([&, i] {
                start.arrive_and_wait();
                result[i] = ORVANE_ConvertFile(src.c_str(), out[i].c_str(), 2, &OnProgress, &progress[i]);
            });
        for (std::thread& t : threads) t.join();
        ASSERT_EQ(result[0] + result[1], 1) << result[0] << " " << result[1];
        progress[0].hold = progress[1].hold = false;
        WaitIdle();
        const int winner = result[0] == 1 ? 0 : 1;
        std::vector<Chunk> chunks;
        ASSERT_TRUE(ReadAvi(orvfix::LoadFile(out[winner]), &chunks));
        EXPECT_EQ(chunks.size(), 3u);
        EXPECT_FALSE(fs::exists(out[1 - winner]));
        EXPECT_EQ(progress[1 - winner].count.load(), 0u);
    }
}

// Hostile sources: random bytes with start codes and heads of any value, and a 10 MB stretch
// without a start code, give a whole AVI file (or nothing written into it), and the converter
// converts the next file right.
TEST_F(ConvertTest, HostileSourcesGiveCleanFiles) {
    std::mt19937 random(1234);
    const uint8_t codes[] = {0xFA, 0xFB, 0xF0, 0xFC, 0xFD, 0xFE, 0xF1};
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        Bytes source(random() % 70000);
        for (uint8_t& b : source) b = uint8_t(random());
        const size_t codesIn = source.empty() ? 0 : random() % 40;
        for (size_t i = 0; i < codesIn; ++i) {
            const size_t at = random() % source.size();
            const Bytes code = {0, 0, 1, codes[random() % sizeof(codes)]};
            source.insert(source.begin() + long(at), code.begin(), code.end());
        }
        if (round % 5 == 0 && source.size() > 3) source.resize(source.size() - 1 - random() % 3); // cut at the end
        Progress progress;
        progress.keep = false;
        Bytes avi;
        ASSERT_EQ(Convert(source, &progress, &avi, "r" + std::to_string(round) + ".avi"), 1);
        std::vector<Chunk> chunks;
        EXPECT_TRUE(ReadAvi(avi, &chunks));
        EXPECT_GE(progress.count.load(), 1u);
    }

    Progress plain;
    plain.keep = false;
    Bytes avi;
    ASSERT_EQ(Convert(Filler(10u << 20, 9), &plain, &avi, "plain.avi"), 1);
    EXPECT_EQ(plain.count.load(), (10u << 20) + 1);
    std::vector<Chunk> chunks;
    ASSERT_TRUE(ReadAvi(avi, &chunks));
    EXPECT_TRUE(chunks.empty());

    LegacyWriter w;
    w.Key(Filler(300, 1));
    w.Audio(Filler(160, 2));
    Progress progress;
    ASSERT_EQ(Convert(w.data, &progress, &avi, "after.avi"), 1);
    ASSERT_TRUE(ReadAvi(avi, &chunks));
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_TRUE(chunks[1].data == Pcm(Filler(160, 2)));
}
