/*
 * Writes small AVI files through the AVIFile functions into a temporary directory, then reads the
 * bytes back and compares them with the expected RIFF layout at fixed offsets. Small helpers build
 * the video header and format that several tests share, and decode tags and little-endian numbers
 * from the bytes. A file is read back after its streams and the file itself have been released,
 * because the last release completes it. One test instead lets ffprobe, where installed, judge an
 * audio file.
 */
#include "test_util.h"
#include "windows.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Puts the first character in the lowest byte, so the number stored in little-endian order reads
// as the text: "vids" becomes 0x73646976. The string needs at least four characters.
uint32_t fcc(const char* s) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

// A file that cannot be opened gives an empty vector, so tests check the size before they index
// into it.
std::vector<uint8_t> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Does not check the range; at + 3 must lie inside the vector.
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
// The bytes 0x60 0x01 give 352. The cast to a signed type matches the frame rectangle fields,
// which are signed 16-bit numbers.
int16_t i16(const std::vector<uint8_t>& b, size_t at) { return int16_t(uint16_t(b[at] | b[at + 1] << 8)); }
std::string tag(const std::vector<uint8_t>& b, size_t at) { return std::string(b.begin() + at, b.begin() + at + 4); }

// Finds the first chunk with this id inside [from, to) of a RIFF list body.
size_t findChunk(const std::vector<uint8_t>& b, size_t from, size_t to, const std::string& id) {
    // A chunk header needs eight bytes, so a shorter rest ends the search. The result is the
    // offset of the id, not of the data.
    while (from + 8 <= to) {
        if (tag(b, from) == id) return from;
        // The stored size leaves out the pad byte, so it is rounded up to even: a size of 101
        // moves on by 8 + 102 = 110.
        from += 8 + ((u32(b, from + 4) + 1) & ~1u);
    }
    return std::string::npos;
}

AVISTREAMINFOA videoInfo(DWORD rate) {
    AVISTREAMINFOA info{};
    info.fccType = fcc("vids");
    info.fccHandler = fcc("h264");
    // With a scale of 1, the rate is simply frames per second.
    info.dwScale = 1;
    info.dwRate = rate;
    info.dwQuality = DWORD(-1);
    info.rcFrame = {0, 0, 352, 288};
    return info;
}

BITMAPINFOHEADER videoFormat() {
    BITMAPINFOHEADER bih{};
    bih.biSize = 40;
    bih.biWidth = 352;
    bih.biHeight = 288;
    bih.biPlanes = 1;
    bih.biBitCount = 24;
    bih.biCompression = fcc("h264");
    // The size of one uncompressed 24-bit frame, 304128 bytes, although the chunks written by the
    // tests are much shorter.
    bih.biSizeImage = 352 * 288 * 3;
    return bih;
}

TEST(AviFile, VideoAndAudioLayoutIndexAndHeaders) {
    TempDir dir;
    std::string path = dir.file("a.avi");
    AVIFileInit();
    PAVIFILE file = nullptr;
    ASSERT_EQ(AVIFileOpenA(&file, path.c_str(), OF_WRITE | OF_CREATE, nullptr), 0);
    PAVISTREAM video = nullptr, audio = nullptr;
    AVISTREAMINFOA vi = videoInfo(25);
    ASSERT_EQ(AVIFileCreateStreamA(file, &video, &vi), 0);
    BITMAPINFOHEADER bih = videoFormat();
    ASSERT_EQ(AVIStreamSetFormat(video, 0, &bih, sizeof(bih)), 0);
    AVISTREAMINFOA ai{};
    ai.fccType = fcc("auds");
    ai.fccHandler = 1;
    ai.dwScale = 2;
    ai.dwRate = 16000;
    ai.dwSampleSize = 2;
    // Different fill bytes show which buffer ended up in which chunk, and the odd length of 101
    // forces a pad byte.
    std::vector<uint8_t> key(101, 0xAB), delta(50, 0xCD), pcm(320, 0x11);
    // Starts at -1 so that the checks after the write prove that both values were really filled
    // in.
    LONG samples = -1, bytes = -1;
    EXPECT_EQ(AVIStreamWrite(video, 0, 1, key.data(), LONG(key.size()), AVIIF_KEYFRAME, &samples, &bytes), 0);
    EXPECT_EQ(samples, 1);
    EXPECT_EQ(bytes, 101);
    // A stream made after the first chunk, as a recording makes its sound stream.
    ASSERT_EQ(AVIFileCreateStreamA(file, &audio, &ai), 0);
    WAVEFORMATEX wfx{1, 1, 8000, 16000, 2, 16, 0};
    // The format chunk is expected to be 18 bytes long, so the structure must not be padded to a
    // multiple of four.
    static_assert(sizeof(WAVEFORMATEX) == 18);
    ASSERT_EQ(AVIStreamSetFormat(audio, 0, &wfx, sizeof(wfx)), 0);
    // A stream takes its format once; a second call is refused even with the same data.
    EXPECT_EQ(AVIStreamSetFormat(audio, 0, &wfx, sizeof(wfx)), AVIERR_UNSUPPORTED);
    EXPECT_EQ(AVIStreamWrite(audio, 0, 1, pcm.data(), LONG(pcm.size()), 0, nullptr, nullptr), 0);
    EXPECT_EQ(AVIStreamWrite(video, 1, 1, delta.data(), LONG(delta.size()), 0, nullptr, nullptr), 0);
    EXPECT_EQ(AVIStreamWrite(audio, 1, 1, pcm.data(), LONG(pcm.size()), 0, nullptr, nullptr), 0);

    // The file stays open until the streams are released as well.
    EXPECT_EQ(AVIFileRelease(file), 2u);
    // The file's own release left two references, one for each stream. These two calls drop them,
    // and the second lets the file be completed.
    EXPECT_EQ(AVIStreamRelease(video), 0u);
    EXPECT_EQ(AVIStreamRelease(audio), 0u);
    AVIFileExit();

    std::vector<uint8_t> b = readAll(path);
    ASSERT_GT(b.size(), 2048u);
    EXPECT_EQ(tag(b, 0), "RIFF");
    // RIFF sizes leave out the eight bytes of the tag and the size field itself.
    EXPECT_EQ(u32(b, 4), b.size() - 8);
    EXPECT_EQ(tag(b, 8), "AVI ");
    EXPECT_EQ(tag(b, 12), "LIST");
    EXPECT_EQ(tag(b, 20), "hdrl");
    EXPECT_EQ(tag(b, 24), "avih");
    EXPECT_EQ(u32(b, 32), 40000u);          // microseconds per frame at 25/s
    EXPECT_EQ(u32(b, 32 + 12), 0x110u);     // HASINDEX | ISINTERLEAVED
    EXPECT_EQ(u32(b, 32 + 16), 2u);         // total frames
    EXPECT_EQ(u32(b, 32 + 24), 2u);         // streams
    EXPECT_EQ(u32(b, 32 + 32), 352u);
    EXPECT_EQ(u32(b, 32 + 36), 288u);

    // The header list starts at 12, so its size is at 16 and its contents are counted from 20.
    size_t hdrlEnd = 20 + u32(b, 16);
    size_t strl0 = findChunk(b, 24, hdrlEnd, "LIST");
    ASSERT_NE(strl0, std::string::npos);
    EXPECT_EQ(tag(b, strl0 + 8), "strl");
    // Skips the list's tag, size and type, which take 4 + 4 + 4 bytes.
    size_t strh = strl0 + 12;
    EXPECT_EQ(tag(b, strh), "strh");
    EXPECT_EQ(u32(b, strh + 4), 56u);
    EXPECT_EQ(tag(b, strh + 8), "vids");
    EXPECT_EQ(tag(b, strh + 12), "h264");
    EXPECT_EQ(u32(b, strh + 8 + 24), 25u); // dwRate
    EXPECT_EQ(u32(b, strh + 8 + 32), 2u);  // dwLength: chunks
    // The frame rectangle is four 16-bit numbers from offset 48: left, top, right and bottom.
    EXPECT_EQ(i16(b, strh + 8 + 48), 0);
    EXPECT_EQ(i16(b, strh + 8 + 52), 352);
    EXPECT_EQ(i16(b, strh + 8 + 54), 288);
    // Past the eight-byte chunk header and the 56 bytes of the stream header.
    size_t strf = strh + 64;
    EXPECT_EQ(tag(b, strf), "strf");
    ASSERT_EQ(u32(b, strf + 4), 40u);
    EXPECT_EQ(std::memcmp(&b[strf + 8], &bih, 40), 0);

    size_t strl1 = strl0 + 8 + u32(b, strl0 + 4);
    EXPECT_EQ(tag(b, strl1), "LIST");
    size_t strh1 = strl1 + 12;
    EXPECT_EQ(tag(b, strh1 + 8), "auds");
    EXPECT_EQ(u32(b, strh1 + 8 + 32), 320u); // dwLength: 640 bytes / sample size 2
    EXPECT_EQ(u32(b, strh1 + 8 + 44), 2u);   // dwSampleSize
    size_t strf1 = strh1 + 64;
    ASSERT_EQ(u32(b, strf1 + 4), 18u);
    EXPECT_EQ(std::memcmp(&b[strf1 + 8], &wfx, 18), 0);

    // The filler has to end at 2036, so that the 12 bytes of the movi list header bring the first
    // chunk to 2048 however long the headers are.
    size_t junk = findChunk(b, 12, 2048, "JUNK");
    ASSERT_NE(junk, std::string::npos);
    EXPECT_EQ(junk + 8 + u32(b, junk + 4), 2036u);
    EXPECT_EQ(tag(b, 2036), "LIST");
    EXPECT_EQ(tag(b, 2044), "movi");

    // Chunks from 2048, odd sizes padded, then idx1 with offsets from the movi tag.
    struct Want {
        const char* id;
        uint32_t flags;
        uint32_t length;
        uint8_t fill;
    } want[] = {{"00dc", 0x10, 101, 0xAB}, {"01wb", 0, 320, 0x11}, {"00dc", 0, 50, 0xCD}, {"01wb", 0, 320, 0x11}};
    // The walk goes 2048, 2158, 2486, 2544 and ends at 2872, where the index must begin. The movi
    // size is then 2872 - 2044 = 828 and the whole file has 2944 bytes.
    size_t at = 2048;
    std::vector<size_t> offsets;
    for (const Want& w : want) {
        EXPECT_EQ(tag(b, at), w.id);
        EXPECT_EQ(u32(b, at + 4), w.length);
        EXPECT_EQ(b[at + 8], w.fill);
        // Checking the last byte as well as the first catches a chunk that was cut short or
        // shifted.
        EXPECT_EQ(b[at + 8 + w.length - 1], w.fill);
        offsets.push_back(at);
        at += 8 + ((w.length + 1) & ~1u);
    }
    EXPECT_EQ(u32(b, 2040), at - 2044); // movi list size
    EXPECT_EQ(tag(b, at), "idx1");
    ASSERT_EQ(u32(b, at + 4), 4u * 16);
    for (size_t i = 0; i < 4; ++i) {
        size_t e = at + 8 + i * 16;
        EXPECT_EQ(tag(b, e), want[i].id);
        EXPECT_EQ(u32(b, e + 4), want[i].flags);
        // Offsets count from the movi tag at 2044, so the first chunk is at 4.
        EXPECT_EQ(u32(b, e + 8), offsets[i] - 2044);
        EXPECT_EQ(u32(b, e + 12), want[i].length);
    }
    // Four index entries of 16 bytes end the file; nothing may follow them.
    EXPECT_EQ(b.size(), at + 8 + 64);
}

TEST(AviFile, EmptyFileAndZeroRateAreValid) {
    TempDir dir;
    // No streams at all.
    std::string empty = dir.file("empty.avi");
    PAVIFILE file = nullptr;
    ASSERT_EQ(AVIFileOpenA(&file, empty.c_str(), OF_WRITE | OF_CREATE, nullptr), 0);
    EXPECT_EQ(AVIFileRelease(file), 0u);
    std::vector<uint8_t> b = readAll(empty);
    // The fixed front part plus an index header without entries.
    ASSERT_EQ(b.size(), 2048u + 8);
    EXPECT_EQ(u32(b, 4), b.size() - 8);
    EXPECT_EQ(u32(b, 32 + 24), 0u);
    EXPECT_EQ(tag(b, 2044), "movi");
    // Just the movi tag itself, as there are no chunks.
    EXPECT_EQ(u32(b, 2040), 4u);
    EXPECT_EQ(tag(b, 2048), "idx1");
    EXPECT_EQ(u32(b, 2052), 0u);

    // A video stream with rate 0 and no frames: no division, frame time 0.
    std::string zero = dir.file("zero.avi");
    ASSERT_EQ(AVIFileOpenA(&file, zero.c_str(), OF_WRITE | OF_CREATE, nullptr), 0);
    PAVISTREAM video = nullptr;
    AVISTREAMINFOA vi = videoInfo(0);
    ASSERT_EQ(AVIFileCreateStreamA(file, &video, &vi), 0);
    BITMAPINFOHEADER bih = videoFormat();
    ASSERT_EQ(AVIStreamSetFormat(video, 0, &bih, sizeof(bih)), 0);
    // Released before the file this time, so the file's release returns 0 and completes it.
    AVIStreamRelease(video);
    EXPECT_EQ(AVIFileRelease(file), 0u);
    b = readAll(zero);
    EXPECT_EQ(u32(b, 32), 0u);
    EXPECT_EQ(u32(b, 32 + 16), 0u);
    EXPECT_EQ(u32(b, 32 + 24), 1u);
    EXPECT_EQ(tag(b, 2044), "movi");
}

TEST(AviFile, OpenTruncatesAndRefusesOtherModesAndBadArguments) {
    TempDir dir;
    std::string path = dir.file("t.avi");
    {
        std::ofstream out(path, std::ios::binary);
        // Longer than the finished file, so bytes left over from it would show up in the final
        // size.
        out << std::string(10000, 'x');
    }
    // A pointer that is not null, to prove that a refused open clears it.
    PAVIFILE file = reinterpret_cast<PAVIFILE>(1);
    EXPECT_EQ(AVIFileOpenA(&file, path.c_str(), OF_READ, nullptr), AVIERR_UNSUPPORTED);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(AVIFileOpenA(&file, dir.file("no/such/dir.avi").c_str(), OF_WRITE | OF_CREATE, nullptr), AVIERR_FILEOPEN);
    EXPECT_EQ(AVIFileOpenA(&file, nullptr, OF_WRITE | OF_CREATE, nullptr), AVIERR_BADPARAM);
    EXPECT_EQ(AVIFileOpenA(nullptr, path.c_str(), OF_WRITE | OF_CREATE, nullptr), AVIERR_BADPARAM);
    // The same mode as OF_WRITE | OF_CREATE, given as the number 0x1000 + 1.
    ASSERT_EQ(AVIFileOpenA(&file, path.c_str(), 0x1001, nullptr), 0);

    PAVISTREAM s = nullptr;
    // Both the file and the info are null here, so this also fixes the order of the checks: the
    // handle comes first.
    EXPECT_EQ(AVIFileCreateStreamA(nullptr, &s, nullptr), AVIERR_BADHANDLE);
    EXPECT_EQ(AVIFileCreateStreamA(file, &s, nullptr), AVIERR_BADPARAM);
    AVISTREAMINFOA vi = videoInfo(25);
    ASSERT_EQ(AVIFileCreateStreamA(file, &s, &vi), 0);
    BITMAPINFOHEADER bih = videoFormat();
    EXPECT_EQ(AVIStreamSetFormat(s, 1, &bih, 40), AVIERR_BADPARAM);
    EXPECT_EQ(AVIStreamSetFormat(s, 0, nullptr, 40), AVIERR_BADPARAM);
    EXPECT_EQ(AVIStreamSetFormat(s, 0, &bih, -1), AVIERR_BADPARAM);
    // A format that cannot fit in front of the chunks.
    std::vector<uint8_t> huge(4096);
    EXPECT_EQ(AVIStreamSetFormat(s, 0, huge.data(), LONG(huge.size())), AVIERR_BADSIZE);
    // Succeeds although a stream takes its format once, which shows that the refused calls above
    // stored nothing.
    ASSERT_EQ(AVIStreamSetFormat(s, 0, &bih, 40), 0);
    EXPECT_EQ(AVIStreamWrite(s, 0, 1, nullptr, 10, 0, nullptr, nullptr), AVIERR_BADPARAM);
    EXPECT_EQ(AVIStreamWrite(s, 0, 1, &bih, -5, 0, nullptr, nullptr), AVIERR_BADPARAM);
    // A chunk that would take the file past 2^31 - 1 bytes fails before anything is read or written.
    uint8_t small[4] = {1, 2, 3, 4};
    LONG written = -1;
    // 2048 + 0x7FFFFFF0 is 2147485680, beyond the limit of 2147483647. The buffer holds just four
    // bytes, so reading it by the given length would run past its end.
    EXPECT_EQ(AVIStreamWrite(s, 0, 1, small, 0x7FFFFFF0, 0, nullptr, &written), AVIERR_FILEWRITE);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(AVIStreamWrite(s, 0, 1, small, 4, AVIIF_KEYFRAME, nullptr, nullptr), 0);
    AVIStreamRelease(s);
    AVIFileRelease(file);

    std::vector<uint8_t> b = readAll(path);
    // Front part, one chunk of 8 + 4 bytes, the index header and one entry make 2084 bytes. The
    // refused writes therefore left neither data nor index entries.
    ASSERT_EQ(b.size(), 2048u + 12 + 8 + 16); // the old bytes are gone
    EXPECT_EQ(u32(b, 4), b.size() - 8);
    EXPECT_EQ(tag(b, 2048), "00dc");
    EXPECT_EQ(tag(b, 2060), "idx1");
}

TEST(AviFile, FfprobeReadsTheStreams) {
    if (std::system("command -v ffprobe >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffprobe not installed";
    TempDir dir;
    std::string path = dir.file("p.avi");
    PAVIFILE file = nullptr;
    ASSERT_EQ(AVIFileOpenA(&file, path.c_str(), OF_WRITE | OF_CREATE, nullptr), 0);
    PAVISTREAM audio = nullptr;
    AVISTREAMINFOA ai{};
    ai.fccType = fcc("auds");
    ai.fccHandler = 1;
    ai.dwScale = 2;
    ai.dwRate = 16000;
    ai.dwSampleSize = 2;
    ASSERT_EQ(AVIFileCreateStreamA(file, &audio, &ai), 0);
    WAVEFORMATEX wfx{1, 1, 8000, 16000, 2, 16, 0};
    ASSERT_EQ(AVIStreamSetFormat(audio, 0, &wfx, sizeof(wfx)), 0);
    // 1600 bytes are 800 samples, a tenth of a second at 8000 per second, so the ten writes make
    // one second of silence.
    std::vector<uint8_t> pcm(1600, 0);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(AVIStreamWrite(audio, i, 1, pcm.data(), 1600, 0, nullptr, nullptr), 0);
    AVIStreamRelease(audio);
    AVIFileRelease(file);
    // Standard error is merged into the output, so that ffprobe's complaints reach the last check.
    std::string cmd = "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels "
                      "-of default=nw=1 '" + path + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof(buf), p)) out += buf;
    pclose(p);
    EXPECT_NE(out.find("codec_name=pcm_s16le"), std::string::npos) << out;
    EXPECT_NE(out.find("sample_rate=8000"), std::string::npos) << out;
    EXPECT_NE(out.find("channels=1"), std::string::npos) << out;
    // Leaving out the first letter matches both "Error" and "error".
    EXPECT_EQ(out.find("rror"), std::string::npos) << out;
}

} // namespace
