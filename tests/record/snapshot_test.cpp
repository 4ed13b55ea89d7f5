// Snapshot writers (BMP and JPEG files of planar YUV 4:2:0 pictures) and the raw and MP4
// recording writers on their own.
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "OrvaneModule.h"
#include "api/PortManager.h"
#include "common/SiblingLibrary.h"
#include "fixture_writers.h"
#include "guarded_buffer.h"
#include "record/AVIConver.h"
#include "record/BmpWriter.h"
#include "record/FileNoConvert.h"
#include "record/MP4Conver.h"
#include "trace_capture.h"

namespace fs = std::filesystem;
using orvfix::Bytes;

namespace {

struct TempDir {
    TempDir() {
        char pattern[] = "/tmp/orvane_record_XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string path;
};

// A w x h picture: Y a gradient, U and V constants.
Bytes Picture(uint32_t w, uint32_t h, uint8_t u = 128, uint8_t v = 128) {
    Bytes p(size_t(w) * h + 2 * size_t(w / 2) * (h / 2));
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            p[size_t(y) * w + x] = uint8_t(16 + (x + 3 * y) % 200);
    std::fill(p.begin() + size_t(w) * h, p.begin() + size_t(w) * h + size_t(w / 2) * (h / 2), u);
    std::fill(p.begin() + size_t(w) * h + size_t(w / 2) * (h / 2), p.end(), v);
    return p;
}

uint32_t U32(const Bytes& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

} // namespace

TEST(BmpWriter, LayoutSizesAndRowOrder) {
    TempDir dir;
    const Bytes pic = Picture(352, 288);
    const std::string file = dir.path + "/a/b/shot.bmp"; // folders made
    ASSERT_EQ(ORVANE_ConvertToBmpFile(pic.data(), uint32_t(pic.size()), 352, 288, file.c_str()), 1);
    const Bytes bmp = orvfix::LoadFile(file);
    ASSERT_EQ(bmp.size(), 304182u);
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    EXPECT_EQ(U32(bmp, 2), 304182u);
    EXPECT_EQ(U32(bmp, 10), 54u);
    EXPECT_EQ(U32(bmp, 18), 352u);
    EXPECT_EQ(U32(bmp, 22), 288u);
    // The first stored row is the picture's bottom row: grey, so blue = green = red.
    const int bottomY = pic[287 * 352];
    const int expected = std::clamp(((bottomY - 16) * 9535) >> 13, 0, 255);
    EXPECT_EQ(bmp[54], expected);
    EXPECT_EQ(bmp[55], expected);

    const Bytes small = Picture(10, 2);
    ASSERT_EQ(
        ORVANE_ConvertToBmpFile(small.data(), uint32_t(small.size()), 10, 2, (dir.path + "/s.bmp").c_str()),
        1);
    const Bytes sb = orvfix::LoadFile(dir.path + "/s.bmp");
    EXPECT_EQ(U32(sb, 2), 118u);
    EXPECT_EQ(sb.size(), 118u);
    EXPECT_EQ(sb[54 + 30], 0);
    EXPECT_EQ(sb[54 + 31], 0);
}

TEST(BmpWriter, ClampedColoursAndRescaledSizes) {
    TempDir dir;
    // Y 16, 235, 236 at U = V = 128: 0, 254, 255.
    Bytes p(4 * 2 + 2 * 2 * 1, 128);
    p[0] = 16, p[1] = 16, p[2] = 235, p[3] = 235, p[4] = 16, p[5] = 16, p[6] = 236, p[7] = 236;
    ASSERT_EQ(ORVANE_ConvertToBmpFile(p.data(), uint32_t(p.size()), 4, 2, (dir.path + "/c.bmp").c_str()), 1);
    const Bytes c = orvfix::LoadFile(dir.path + "/c.bmp");
    // Rows bottom-up: stored row 0 is picture row 1 (16, 16, 236, 236).
    EXPECT_EQ(c[54], 0);
    EXPECT_EQ(c[54 + 6], 255);
    EXPECT_EQ(c[54 + 16 + 6], 254);

    const struct {
        uint32_t w, h, fileW, fileH;
    } sizes[] = {{944, 1080, 1920, 1080}, {1280, 1944, 2560, 1944}, {946, 1080, 946, 1080}};
    for (const auto& s : sizes) {
        const Bytes pic = Picture(s.w, s.h);
        const std::string f = dir.path + "/r.bmp";
        ASSERT_EQ(ORVANE_ConvertToBmpFile(pic.data(), uint32_t(pic.size()), s.w, s.h, f.c_str()), 1);
        const Bytes b = orvfix::LoadFile(f);
        EXPECT_EQ(U32(b, 18), s.fileW);
        EXPECT_EQ(U32(b, 22), s.fileH);
        const size_t row = (size_t(s.fileW) * 3 + 3) & ~size_t(3);
        EXPECT_EQ(b.size(), 54 + row * s.fileH);
    }
}

// Bad input: a zero side leaves an empty file; a huge side is refused before any allocation or
// read of the picture; odd sizes read only the picture's own bytes (AddressSanitizer).
TEST(BmpWriter, BadAndOddPictures) {
    TempDir dir;
    TraceCapture trace;
    const Bytes pic = Picture(16, 16);
    const std::string f = dir.path + "/z.bmp";
    EXPECT_EQ(ORVANE_ConvertToBmpFile(pic.data(), uint32_t(pic.size()), 0, 16, f.c_str()), 0);
    EXPECT_TRUE(fs::exists(f));
    EXPECT_EQ(fs::file_size(f), 0u);
    EXPECT_TRUE(trace.Contains("-12222222222222\n"));
    EXPECT_EQ(ORVANE_ConvertToBmpFile(pic.data(), uint32_t(pic.size()), 40000, 40000, f.c_str()), 0);
    EXPECT_EQ(ORVANE_ConvertToBmpFile(nullptr, 100, 16, 16, f.c_str()), 0);
    EXPECT_EQ(ORVANE_ConvertToBmpFile(pic.data(), uint32_t(pic.size()), 16, 16, nullptr), 0);
    EXPECT_EQ(ORVANE_ConvertToBmpFile(pic.data(), uint32_t(pic.size()), 16, 16, "/proc/no/such/dir/x.bmp"),
              0);
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{5, 5}, {351, 287}, {1, 7}, {7, 1}}) {
        const Bytes odd = Picture(w, h);
        const std::vector<uint8_t> exact(odd.begin(), odd.end()); // no slack past the picture
        ASSERT_EQ(ORVANE_ConvertToBmpFile(exact.data(), uint32_t(exact.size()), w, h, f.c_str()), 1)
            << w << "x" << h;
        const Bytes b = orvfix::LoadFile(f);
        const size_t row = (size_t(w) * 3 + 3) & ~size_t(3);
        EXPECT_EQ(b.size(), 54 + row * h);
    }
}

// The JPEG file is the test's own TurboJPEG compression of the planes (quality 75, 4:2:0); odd
// sizes compress from a padded copy; a size of 0 or above the picture's gives the same file.
TEST(JpegWriter, EqualsTurboJpegAndTakesOddSizes) {
    TempDir dir;
    const Bytes pic = Picture(64, 48, 90, 160);
    const std::string f = dir.path + "/x/y/shot.jpg";
    ASSERT_EQ(ORVANE_ConvertToJpgFile(pic.data(), 12345, 64, 48, f.c_str()), 1);
    const Bytes jpg = orvfix::LoadFile(f);
    tjhandle tj = tjInitCompress();
    const unsigned char* planes[3] = {pic.data(), pic.data() + 64 * 48, pic.data() + 64 * 48 * 5 / 4};
    int strides[3] = {64, 32, 32};
    unsigned char* out = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(tjCompressFromYUVPlanes(tj, planes, 64, strides, 48, TJSAMP_420, &out, &size, 75, 0), 0);
    EXPECT_EQ(Bytes(out, out + size), jpg);
    tjFree(out);
    tjDestroy(tj);

    tjhandle d = tjInitDecompress();
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{5, 5}, {351, 287}}) {
        const Bytes odd = Picture(w, h);
        const std::vector<uint8_t> exact(odd.begin(), odd.end());
        ASSERT_EQ(ORVANE_ConvertToJpgFile(exact.data(), 0, w, h, f.c_str()), 1);
        const Bytes j = orvfix::LoadFile(f);
        int jw = 0, jh = 0, sub = -1, cs = -1;
        ASSERT_EQ(tjDecompressHeader3(d, j.data(), (unsigned long)j.size(), &jw, &jh, &sub, &cs), 0);
        EXPECT_EQ(jw, int(w));
        EXPECT_EQ(jh, int(h));
        EXPECT_EQ(sub, TJSAMP_420);
    }
    tjDestroy(d);
    EXPECT_EQ(ORVANE_ConvertToJpgFile(pic.data(), 0, 0, 48, f.c_str()), 0);
    EXPECT_EQ(ORVANE_ConvertToJpgFile(nullptr, 0, 64, 48, f.c_str()), 0);
    EXPECT_EQ(ORVANE_ConvertToJpgFile(pic.data(), 0, 64, 48, "/proc/no/such/x.jpg"), 0);
}

// The size is the client buffer's length: a buffer shorter than the picture, ending at a protected
// page, is refused with 0 and no file; one of exactly the picture's bytes is written.
TEST(SnapshotWriters, SizeBelowThePictureIsRefused) {
    TempDir dir;
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{352, 288}, {5, 5}}) {
        const Bytes pic = Picture(w, h);
        for (bool bmp : {true, false}) {
            SCOPED_TRACE(std::to_string(w) + (bmp ? " bmp" : " jpg"));
            const std::string f = dir.path + "/short_" + std::to_string(w) + (bmp ? ".bmp" : ".jpg");
            auto convert = [&](const uint8_t* p, int64_t size) {
                return bmp ? ORVANE_ConvertToBmpFile(p, uint32_t(size), w, h, f.c_str())
                           : ORVANE_ConvertToJpgFile(p, int32_t(size), w, h, f.c_str());
            };
            for (size_t size : {size_t(1000), pic.size() - 1}) {
                if (size >= pic.size()) continue;
                orvfix::GuardedBuffer shortBuffer(size, pic.data());
                ASSERT_TRUE(shortBuffer);
                EXPECT_EQ(convert(shortBuffer.data(), int64_t(size)), 0) << size;
                EXPECT_FALSE(fs::exists(f)) << size;
            }
            if (!bmp) {
                EXPECT_EQ(convert(pic.data(), -1), 0);
            }
            orvfix::GuardedBuffer exact(pic.size(), pic.data());
            EXPECT_EQ(convert(exact.data(), int64_t(pic.size())), 1);
            EXPECT_TRUE(fs::exists(f));
        }
    }
}

// Paths written with backslashes: the folders are made and both snapshot files land inside them.
TEST(SnapshotWriters, BackslashPathsLandInTheirFolders) {
    TempDir dir;
    const Bytes pic = Picture(16, 16);
    const std::string bmp = dir.path + "\\shots\\sub\\a.bmp", jpg = dir.path + "\\shots\\sub\\a.jpg";
    ASSERT_EQ(ORVANE_ConvertToBmpFile(pic.data(), uint32_t(pic.size()), 16, 16, bmp.c_str()), 1);
    ASSERT_EQ(ORVANE_ConvertToJpgFile(pic.data(), int32_t(pic.size()), 16, 16, jpg.c_str()), 1);
    EXPECT_EQ(fs::file_size(dir.path + "/shots/sub/a.bmp"), 54u + 16 * 16 * 3);
    EXPECT_GT(fs::file_size(dir.path + "/shots/sub/a.jpg"), 100u);
    for (const auto& entry : fs::recursive_directory_iterator(dir.path))
        EXPECT_EQ(entry.path().filename().string().find('\\'), std::string::npos) << entry.path();
}

// The raw writer: nothing before the first video key frame (predicted frames refused, audio of
// sub-type 0 passed over), then every whole frame; the client's head first.
TEST(RawWriter, FramesFromTheFirstKeyFrame) {
    TempDir dir;
    CFileNoConvert writer;
    const std::string f = dir.path + "/raw.bin";
    ASSERT_EQ(writer.Open(f.c_str()), 1);
    const Bytes head(1024, 0x5A);
    EXPECT_EQ(writer.WriteHead(head.data(), uint32_t(head.size())), 1);
    auto frame = [](uint32_t type, uint32_t sub, Bytes& bytes) {
        FrameInfo fi{};
        fi.nType = type;
        fi.nSubType = sub;
        fi.pFrame = bytes.data();
        fi.nFrameLen = uint32_t(bytes.size());
        return fi;
    };
    Bytes p(10, 1), a(6, 2), k(20, 3), p2(8, 4);
    FrameInfo fp = frame(1, 1, p), fa = frame(2, 0, a), fa1 = frame(2, 1, a), fk = frame(1, 0, k),
              fp2 = frame(1, 1, p2);
    EXPECT_EQ(writer.proc(nullptr, 0, 0, 0, 25, &fp), -1);
    EXPECT_EQ(writer.proc(nullptr, 0, 0, 0, 25, &fa), 1);
    EXPECT_EQ(writer.proc(nullptr, 0, 0, 0, 25, &fa1), -1);
    EXPECT_EQ(writer.proc(nullptr, 0, 0, 0, 25, &fk), 1);
    EXPECT_EQ(writer.proc(nullptr, 0, 0, 0, 25, &fp2), 1);
    EXPECT_EQ(writer.proc(nullptr, 0, 0, 0, 25, &fa), 1);
    EXPECT_EQ(writer.Close(), 0);
    EXPECT_EQ(writer.proc(nullptr, 0, 0, 0, 25, &fk), 1) << "after Close nothing is written";
    Bytes expected = head;
    expected.insert(expected.end(), k.begin(), k.end());
    expected.insert(expected.end(), p2.begin(), p2.end());
    expected.insert(expected.end(), a.begin(), a.end());
    EXPECT_EQ(orvfix::LoadFile(f), expected);
    EXPECT_EQ(writer.Open("/proc/no/such/raw.bin"), -1);
}

// The MP4 writer needs the library beside the module (StartMP4, WriteMP4, CloseMP4); a second
// Close and a frame after Close give -1.
TEST(Mp4Writer, LibraryBesideTheModuleAndCloseRules) {
    TempDir dir;
    ResetMp4WriterLibraryForTest();
    SetModulePathForTest((dir.path + "/libOrvaneModule.so").c_str()); // no libTollan.so there
    {
        CMP4Conver writer;
        EXPECT_EQ(writer.Open((dir.path + "/a.mp4").c_str()), 0);
        EXPECT_EQ(writer.Close(), -1);
    }
    SetModulePathForTest("/opt/x/libOther.so");
    {
        CMP4Conver writer;
        EXPECT_EQ(writer.Open((dir.path + "/a.mp4").c_str()), 0);
    }
    SetModulePathForTest(ORVANE_MODULE_FILE);
    {
        CMP4Conver writer;
        ASSERT_EQ(writer.Open((dir.path + "/b.mp4").c_str()), 1);
        EXPECT_GE(writer.Close(), 0);
        EXPECT_EQ(writer.Close(), -1);
        FrameInfo fi{};
        EXPECT_EQ(writer.proc(nullptr, 0, 0, 0, 25, &fi), -1);
    }
    SetModulePathForTest(nullptr);
    ResetMp4WriterLibraryForTest();
}

// The AVI recording writer: MJPEG is labelled MJPG, the sound is described as the decoded block
// (16 bits, the record's channel count) with a true length, frames before the first key frame
// are refused, folders are made at both separators, and destroying an open writer finishes the file.
TEST(AVIConver, MjpegStereoSoundAndUnclosedFile) {
    TempDir dir;
    const std::string path = dir.path + "/a\\b/c.avi";
    Bytes payload(1001, 0x5A), pcm(1600, 0x22);
    FrameInfo video{};
    video.nType = 1;
    video.nCodec = 5;
    video.pPayload = payload.data();
    video.nPayloadLen = uint32_t(payload.size());
    FrameInfo audio{};
    audio.nType = 2;
    audio.nChannels = 2; // what the play graph states for the decoded block
    audio.nBits = 16;
    audio.nSampleRate = 8000;
    {
        AVIConver avi;
        EXPECT_EQ(avi.proc(nullptr, 0, 64, 48, 25, &video), -1) << "no file open";
        ASSERT_EQ(avi.Open(path.c_str()), 1);
        EXPECT_TRUE(fs::is_directory(dir.path + "/a"));
        EXPECT_TRUE(fs::is_directory(dir.path + "/a/b")); // a backslash separates folders too
        video.nSubType = 1;
        EXPECT_EQ(avi.proc(nullptr, 0, 64, 48, 25, &video), -1) << "a P-frame before the key frame";
        EXPECT_EQ(avi.proc(pcm.data(), uint32_t(pcm.size()), 64, 48, 25, &audio), -1) << "sound before it";
        EXPECT_EQ(avi.proc(nullptr, 0, 64, 48, 25, nullptr), -1);
        video.nSubType = 0;
        EXPECT_EQ(avi.proc(nullptr, 0, 64, 48, 25, &video), 0);
        EXPECT_EQ(avi.proc(pcm.data(), uint32_t(pcm.size()), 64, 48, 25, &audio), 0);
        video.nSubType = 1;
        EXPECT_EQ(avi.proc(nullptr, 0, 64, 48, 25, &video), 0);
        EXPECT_EQ(avi.proc(pcm.data(), uint32_t(pcm.size()), 64, 48, 25, &audio), 0);
    } // no Close: the destructor finishes the file

    const Bytes b = orvfix::LoadFile(dir.path + "/a/b/c.avi");
    ASSERT_GT(b.size(), 2048u);
    EXPECT_EQ(std::string(b.begin() + 2044, b.begin() + 2048), "movi");
    EXPECT_EQ(U32(b, 32 + 24), 2u); // streams
    // Stream 0: video, handler and compression MJPG.
    EXPECT_EQ(std::string(b.begin() + 108, b.begin() + 112), "vids");
    EXPECT_EQ(std::string(b.begin() + 112, b.begin() + 116), "MJPG");
    EXPECT_EQ(U32(b, 108 + 24), 25u);  // dwRate
    EXPECT_EQ(U32(b, 108 + 32), 2u);   // dwLength: frames
    EXPECT_EQ(std::string(b.begin() + 188, b.begin() + 192), "MJPG");
    // Stream 1: 16-bit stereo PCM, block align 4, length in blocks.
    EXPECT_EQ(std::string(b.begin() + 232, b.begin() + 236), "auds");
    EXPECT_EQ(U32(b, 232 + 20), 4u);       // dwScale
    EXPECT_EQ(U32(b, 232 + 24), 32000u);   // dwRate: bytes per second
    EXPECT_EQ(U32(b, 232 + 32), 3200u / 4); // dwLength
    EXPECT_EQ(U32(b, 232 + 44), 4u);       // dwSampleSize
    EXPECT_EQ(std::string(b.begin() + 288, b.begin() + 292), "strf");
    EXPECT_EQ(b[298], 2);  // nChannels
    EXPECT_EQ(U32(b, 300), 8000u);
    EXPECT_EQ(U32(b, 304), 32000u);
    EXPECT_EQ(b[308], 4);  // nBlockAlign
    EXPECT_EQ(b[310], 16); // wBitsPerSample
    // The chunks: the payloads, the key flag on the first video chunk only.
    const size_t idx = 2044 + U32(b, 2040);
    ASSERT_EQ(std::string(b.begin() + long(idx), b.begin() + long(idx) + 4), "idx1");
    ASSERT_EQ(U32(b, idx + 4), 4u * 16);
    const char* ids[] = {"00dc", "01wb", "00dc", "01wb"};
    const uint32_t flags[] = {0x10, 0, 0, 0};
    for (size_t i = 0; i < 4; ++i) {
        const size_t e = idx + 8 + i * 16;
        EXPECT_EQ(std::string(b.begin() + long(e), b.begin() + long(e) + 4), ids[i]);
        EXPECT_EQ(U32(b, e + 4), flags[i]);
        EXPECT_EQ(U32(b, e + 12), i % 2 ? 1600u : 1001u);
    }

    // An H.265 key frame is labelled hev1; a folder that cannot be made fails the open.
    AVIConver hevc;
    const std::string h = dir.path + "/h.avi";
    ASSERT_EQ(hevc.Open(h.c_str()), 1);
    video.nSubType = 0;
    video.nCodec = 4;
    EXPECT_EQ(hevc.proc(nullptr, 0, 64, 48, 25, &video), 0);
    EXPECT_EQ(hevc.Close(), 1);
    EXPECT_EQ(hevc.proc(nullptr, 0, 64, 48, 25, &video), -1) << "closed";
    const Bytes hb = orvfix::LoadFile(h);
    ASSERT_GT(hb.size(), 200u);
    EXPECT_EQ(std::string(hb.begin() + 112, hb.begin() + 116), "hev1");
    EXPECT_EQ(std::string(hb.begin() + 188, hb.begin() + 192), "hev1");
    { std::FILE* f = std::fopen((dir.path + "/blocker").c_str(), "w"); if (f) std::fclose(f); }
    EXPECT_EQ(hevc.Open((dir.path + "/blocker/x.avi").c_str()), -1);
    EXPECT_EQ(hevc.Open(nullptr), -1);
}
