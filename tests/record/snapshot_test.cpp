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
// sizes compress from a padded copy; the size argument is not used.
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
