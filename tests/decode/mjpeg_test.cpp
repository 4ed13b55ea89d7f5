// The MJPEG decoder library (libOrvaneMjpeg) on real and damaged JPEG pictures, and the adapter
// that loads it from the module's folder, driven with a stand-in library that scripts pictures.
#include <dlfcn.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include "DecodeTestUtil.h"
#include "decode/ChipMJpegDecoder.h"
#include "fake/mjpeg_fake.h"
#include "orvane_mjpeg.h"

using namespace dectest;
namespace fs = std::filesystem;

namespace {

// The real library, opened once for the library tests.
struct MjpegLib {
    MJPEGDecCreateFn create = nullptr;
    MJPEGDecFrameFn frame = nullptr;
    MJPEGDecDestroyFn destroy = nullptr;
    MjpegLib() {
        void* lib = dlopen(ORVANE_MJPEG_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) return;
        create = reinterpret_cast<MJPEGDecCreateFn>(dlsym(lib, "MJPEGDecCreate"));
        frame = reinterpret_cast<MJPEGDecFrameFn>(dlsym(lib, "MJPEGDecFrame"));
        destroy = reinterpret_cast<MJPEGDecDestroyFn>(dlsym(lib, "MJPEGDecDestroy"));
    }
};
const MjpegLib& Lib() {
    static MjpegLib lib;
    return lib;
}

// One library decoder for a test.
struct LibDecoder {
    LibDecoder() {
        MJPEGDecCreateParam params{};
        params.width = 352;
        params.height = 288;
        handle = Lib().create(&params);
    }
    ~LibDecoder() { Lib().destroy(handle); }
    int32_t Decode(const Bytes& jpeg, MJPEGDecPicture* pic) {
        return Lib().frame(handle, jpeg.data(), uint32_t(jpeg.size()), 0, pic, 0);
    }
    void* handle = nullptr;
};

std::vector<Bytes> JpegFrames(const std::string& media) {
    const std::string path = orvfix::MediaPath(media);
    if (path.empty()) return {};
    return orvfix::SplitJpegFrames(orvfix::LoadFile(path));
}

Bytes PackPicture(const MJPEGDecPicture& pic) {
    return Pack(pic.y, int(pic.yStride), pic.u, pic.v, int(pic.uvStride), int(pic.width), pic.height);
}

int LargestDifference(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size()) return 999;
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

// A JPEG of a w x h gradient made with TurboJPEG at the given subsampling.
Bytes MakeJpeg(int w, int h, int subsamp) {
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
            p[0] = uint8_t(x * 3);
            p[1] = uint8_t(y * 5);
            p[2] = uint8_t(x + y);
        }
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int r = tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, subsamp, 90, 0);
    Bytes jpeg;
    if (r == 0) jpeg.assign(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    return jpeg;
}

struct MediaCase {
    const char* media;
    AVPixelFormat nativeFormat; // ffmpeg's own decode, brought to 4:2:0 with libyuv for the comparison
};

struct LibraryMedia : ::testing::TestWithParam<MediaCase> {};

} // namespace

// Every picture of ffmpeg's MJPEG streams comes out as 4:2:0 with the stream's size, within 1 of
// ffmpeg's decode of the same picture.
TEST_P(LibraryMedia, PicturesEqualFfmpegsDecodeWithinOne) {
    const MediaCase c = GetParam();
    const std::vector<Bytes> frames = JpegFrames(c.media);
    SKIP_WITHOUT_MEDIA(frames);
    ASSERT_NE(Lib().create, nullptr);
    int w = 0, h = 0;
    SizeFromName(c.media, &w, &h);
    const int planes = c.nativeFormat == AV_PIX_FMT_YUV444P   ? 3
                       : c.nativeFormat == AV_PIX_FMT_YUV422P ? 2
                                                              : 1;
    const size_t rawBytes =
        c.nativeFormat == AV_PIX_FMT_YUV420P ? size_t(w) * h * 3 / 2 : size_t(w) * h * planes;
    const char* fmtName = c.nativeFormat == AV_PIX_FMT_YUV444P   ? "yuvj444p"
                          : c.nativeFormat == AV_PIX_FMT_YUV422P ? "yuvj422p"
                                                                 : "yuvj420p";
    Reference reference(c.media, fmtName, rawBytes);
    LibDecoder decoder;
    ASSERT_NE(decoder.handle, nullptr);
    // The 1080p stream is long: its first 25 pictures are enough here.
    const size_t count = std::min<size_t>(frames.size(), 25);
    for (size_t i = 0; i < count; ++i) {
        MJPEGDecPicture pic{};
        ASSERT_EQ(decoder.Decode(frames[i], &pic), 0) << i;
        ASSERT_EQ(int(pic.width), w);
        ASSERT_EQ(pic.height, h);
        EXPECT_EQ(pic.uvStride * 2, pic.yStride);
        EXPECT_EQ(pic.kind, 0);
        Bytes raw;
        ASSERT_TRUE(reference.Next(&raw));
        const Bytes expected = ConvertReference(raw, c.nativeFormat, w, h);
        ASSERT_LE(LargestDifference(PackPicture(pic), expected), 1) << "picture " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, LibraryMedia,
                         ::testing::Values(MediaCase{"mjpeg_352x288_25.mjpeg", AV_PIX_FMT_YUV420P},
                                           MediaCase{"mjpeg_352x288_25_yuvj422p.mjpeg", AV_PIX_FMT_YUV422P},
                                           MediaCase{"mjpeg_352x288_25_yuvj444p.mjpeg", AV_PIX_FMT_YUV444P},
                                           MediaCase{"mjpeg_704x576_25.mjpeg", AV_PIX_FMT_YUV420P},
                                           MediaCase{"mjpeg_1920x1080_25.mjpeg", AV_PIX_FMT_YUV420P}));

// Greyscale pictures get neutral chroma; an odd size keeps its rounded-up chroma planes.
TEST(MjpegLibrary, GreyAndOddSizes) {
    ASSERT_NE(Lib().create, nullptr);
    LibDecoder decoder;
    const Bytes grey = MakeJpeg(64, 48, TJSAMP_GRAY);
    MJPEGDecPicture pic{};
    ASSERT_EQ(decoder.Decode(grey, &pic), 0);
    ASSERT_EQ(pic.width, 64u);
    for (int r = 0; r < 24; ++r)
        for (int x = 0; x < 32; ++x) {
            ASSERT_EQ(pic.u[size_t(r) * pic.uvStride + x], 128);
            ASSERT_EQ(pic.v[size_t(r) * pic.uvStride + x], 128);
        }
    for (int subsamp : {TJSAMP_420, TJSAMP_422, TJSAMP_444}) {
        const Bytes odd = MakeJpeg(35, 21, subsamp);
        ASSERT_EQ(decoder.Decode(odd, &pic), 0) << subsamp;
        EXPECT_EQ(pic.width, 35u);
        EXPECT_EQ(pic.height, 21);
        EXPECT_GE(pic.uvStride, 18u);
        EXPECT_EQ(pic.uvStride * 2, pic.yStride);
    }
}

// Bad input gives no picture and leaves the decoder working: nothing, garbage, a subsampling the
// library does not take, sides above the limit. A picture cut short still decodes (a warning).
TEST(MjpegLibrary, BadInputGivesNoPictureAndTheDecoderGoesOn) {
    ASSERT_NE(Lib().create, nullptr);
    EXPECT_EQ(Lib().create(nullptr), nullptr);
    LibDecoder decoder;
    const Bytes good = MakeJpeg(64, 48, TJSAMP_420);
    ASSERT_FALSE(good.empty());
    MJPEGDecPicture pic{};

    EXPECT_NE(Lib().frame(decoder.handle, good.data(), 0, 0, &pic, 0), 0);
    EXPECT_NE(Lib().frame(decoder.handle, nullptr, 100, 0, &pic, 0), 0);
    EXPECT_NE(Lib().frame(nullptr, good.data(), uint32_t(good.size()), 0, &pic, 0), 0);
    EXPECT_NE(Lib().frame(decoder.handle, good.data(), uint32_t(good.size()), 0, nullptr, 0), 0);

    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
        Bytes junk(1 + rng() % 4000);
        for (uint8_t& b : junk)
            b = uint8_t(rng());
        if (i % 2 == 0 && junk.size() > 4) junk[0] = 0xFF, junk[1] = 0xD8, junk[2] = 0xFF;
        decoder.Decode(junk, &pic); // any result, no fault
    }
    EXPECT_NE(decoder.Decode(MakeJpeg(32, 32, TJSAMP_440), &pic), 0);

    // The frame header's height and width (SOF0: FF C0, length, precision, height, width).
    Bytes huge = good;
    for (size_t i = 0; i + 8 < huge.size(); ++i)
        if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
            huge[i + 7] = 20000 >> 8;
            huge[i + 8] = 20000 & 0xFF;
            break;
        }
    EXPECT_NE(decoder.Decode(huge, &pic), 0);

    const Bytes big = MakeJpeg(320, 240, TJSAMP_420);
    const Bytes cut(big.begin(), big.begin() + big.size() / 2);
    EXPECT_EQ(decoder.Decode(cut, &pic), 0) << "a cut picture is decoded with a warning";
    EXPECT_EQ(pic.width, 320u);

    ASSERT_EQ(decoder.Decode(good, &pic), 0);
    EXPECT_EQ(pic.width, 64u);
    EXPECT_EQ(Lib().destroy(nullptr), 0);
}

namespace {

// Each adapter test gets a fresh process-wide lookup and a module folder of its own holding a
// copy of the chosen library as "libOrvaneMjpeg.so" (or nothing).
struct MjpegAdapter : ::testing::Test {
    void SetUp() override {
        char pattern[] = "/tmp/orvane_mjpeg_XXXXXX";
        folder = mkdtemp(pattern);
        ResetMjpegLibLookupForTest();
        SetModulePathForTest((folder + "/libOrvaneModule.so").c_str());
    }
    void TearDown() override {
        SetModulePathForTest(nullptr);
        ResetMjpegLibLookupForTest();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    // Copies a library into the folder and returns the stand-in's control block (null for the real one).
    FakeMjpegState* Install(const char* library) {
        const std::string to = folder + "/libOrvaneMjpeg.so";
        fs::copy_file(library, to, fs::copy_options::overwrite_existing);
        void* lib = dlopen(to.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) return nullptr;
        auto control = reinterpret_cast<FakeMjpegControlFn>(dlsym(lib, "FakeMjpegControl"));
        if (control == nullptr) return nullptr;
        FakeMjpegState* state = control();
        *state = FakeMjpegState{};
        return state;
    }
    std::string folder;
};

const uint8_t kFrame[16] = {0xFF, 0xD8, 0xFF};

int32_t DecodeInto(ChipMJpegDecoder& d, std::vector<uint8_t>& buffer, int32_t* w, int32_t* h) {
    return d.DecodeVideo(kFrame, sizeof(kFrame), buffer.data(), w, h);
}

} // namespace

TEST_F(MjpegAdapter, WithoutTheLibraryInitFailsAndTheLookupRunsOnce) {
    ChipMJpegDecoder a, b;
    EXPECT_EQ(a.Init(1, nullptr, nullptr, 2), -1);
    EXPECT_EQ(b.Init(2, nullptr, nullptr, 2), -1);
    EXPECT_EQ(a.Reset(), -1);
    EXPECT_EQ(MjpegLibLookupCountForTest(), 1u);
    EXPECT_EQ(g_bMjpegLibLoaded.load(), 1u);
    int32_t w = 352, h = 288;
    EXPECT_EQ(a.DecodeVideo(kFrame, sizeof(kFrame), nullptr, &w, &h), -1);
}

TEST_F(MjpegAdapter, ALibraryLackingAFunctionIsNotUsed) {
    fs::copy_file(ORVANE_MJPEG_FAKE_NODESTROY, folder + "/libOrvaneMjpeg.so");
    ChipMJpegDecoder d;
    EXPECT_EQ(d.Init(1, nullptr, nullptr, 2), -1);
}

// The module's name found only at position 1024 or later does not count; the flag stays clear so
// the next Init looks again, and the adapter's lock is left free.
TEST_F(MjpegAdapter, ModuleNameAt1024IsNotFound) {
    Install(ORVANE_MJPEG_FAKE);
    std::string path(1024, 'a');
    path[0] = '/';
    SetModulePathForTest((path + "libOrvaneModule.so").c_str());
    ChipMJpegDecoder d;
    EXPECT_EQ(d.Init(1, nullptr, nullptr, 2), -1);
    EXPECT_EQ(g_bMjpegLibLoaded.load(), 0u);
    ASSERT_TRUE(d.m_lock.TryLock());
    d.m_lock.Unlock();
    EXPECT_EQ(
        ChipMJpegDecoder::FindModuleFolder(("/x/" + std::string(1021, 'b') + "libOrvaneModule.so").c_str()),
        -1);
    EXPECT_EQ(ChipMJpegDecoder::FindModuleFolder("/opt/vms/libOrvaneModule.so"), 9);

    SetModulePathForTest((folder + "/libOrvaneModule.so").c_str());
    EXPECT_EQ(d.Init(1, nullptr, nullptr, 2), 0);
    EXPECT_EQ(MjpegLibLookupCountForTest(), 2u);
}

// The first decode makes the library decoder with the 40-byte parameters; Reset destroys it and the
// next decode makes it again the same way.
TEST_F(MjpegAdapter, CreateRecordAndResetRecreates) {
    FakeMjpegState* fake = Install(ORVANE_MJPEG_FAKE);
    ASSERT_NE(fake, nullptr);
    ChipMJpegDecoder d;
    ASSERT_EQ(d.Init(3, nullptr, nullptr, 2), 0);
    std::vector<uint8_t> buffer(4096 * 2304 * 3 / 2);
    int32_t w = 4096, h = 2304;
    ASSERT_EQ(DecodeInto(d, buffer, &w, &h), 1);
    ASSERT_EQ(fake->creates, 1);
    uint8_t expected[40] = {};
    expected[8] = 352 & 0xFF, expected[9] = 352 >> 8, expected[12] = 288 & 0xFF, expected[13] = 288 >> 8;
    EXPECT_EQ(std::memcmp(fake->lastParams, expected, 40), 0);
    EXPECT_EQ(fake->lastLength, sizeof(kFrame));
    EXPECT_EQ(fake->lastReserved, 0u);
    EXPECT_EQ(fake->lastFlags, 0u);

    EXPECT_EQ(d.Reset(), 0);
    EXPECT_EQ(fake->destroys, 1);
    EXPECT_EQ(d.m_decHandle, nullptr);
    ASSERT_EQ(DecodeInto(d, buffer, &w, &h), 1);
    EXPECT_EQ(fake->creates, 2);
    EXPECT_EQ(std::memcmp(fake->lastParams, expected, 40), 0);

    // A new size is stored and resets; the same size does nothing.
    EXPECT_EQ(d.SetPictureSize(352, 288), 0);
    EXPECT_EQ(fake->destroys, 1);
    EXPECT_EQ(d.SetPictureSize(704, 576), 0);
    EXPECT_EQ(fake->destroys, 2);
    ASSERT_EQ(DecodeInto(d, buffer, &w, &h), 1);
    EXPECT_EQ(fake->lastParams[8] | fake->lastParams[9] << 8, 704);

    // Creation failing: -1 and its text, tried again by the next decode.
    TraceCapture trace;
    d.Reset();
    fake->failCreate = true;
    EXPECT_EQ(DecodeInto(d, buffer, &w, &h), -1);
    EXPECT_TRUE(trace.Contains("Exception: m_Fun_KitDecCreate m_decHandle == 0!\n"));
    fake->failCreate = false;
    EXPECT_EQ(DecodeInto(d, buffer, &w, &h), 1);
}

// The decoded size is reported; a picture is copied whole (every row, also past 288) when it fits
// the caller's buffer, and not at all when it does not.
TEST_F(MjpegAdapter, FitRuleAndWholePictures) {
    FakeMjpegState* fake = Install(ORVANE_MJPEG_FAKE);
    ASSERT_NE(fake, nullptr);
    ChipMJpegDecoder d;
    ASSERT_EQ(d.Init(3, nullptr, nullptr, 2), 0);

    fake->width = 640, fake->height = 480, fake->yStride = 640, fake->uvStride = 320;
    std::vector<uint8_t> small(352 * 288 * 3 / 2, 0xEE);
    int32_t w = 352, h = 288;
    EXPECT_EQ(DecodeInto(d, small, &w, &h), 1);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](uint8_t b) { return b == 0xEE; }));

    fake->width = 704, fake->height = 576, fake->yStride = 768, fake->uvStride = 400;
    std::vector<uint8_t> big(704 * 576 * 3 / 2, 0xEE);
    w = 704, h = 576;
    ASSERT_EQ(DecodeInto(d, big, &w, &h), 1);
    EXPECT_EQ(w, 704);
    EXPECT_EQ(h, 576);
    for (int r = 0; r < 576; ++r)
        ASSERT_EQ(big[size_t(r) * 704 + 703], r & 0xFF) << "Y row " << r;
    for (int r = 0; r < 288; ++r) {
        ASSERT_EQ(big[704 * 576 + size_t(r) * 352], (100 + r) & 0xFF) << "U row " << r;
        ASSERT_EQ(big[704 * 576 * 5 / 4 + size_t(r) * 352 + 351], (200 + r) & 0xFF) << "V row " << r;
    }
}

// Without a buffer the picture is drawn through every renderer present (with its region's source
// rectangle); chroma rows the library lays out at another stride are drawn at half the Y stride.
TEST_F(MjpegAdapter, DrawsThroughItsRenderers) {
    FakeMjpegState* fake = Install(ORVANE_MJPEG_FAKE);
    ASSERT_NE(fake, nullptr);
    ChipMJpegDecoder d;
    ASSERT_EQ(d.Init(3, nullptr, nullptr, 2), 0);
    auto* window = new FakeRender(true);
    auto* region = new FakeRender(false);
    d.m_pRender[0] = window;
    d.m_pRender[5] = region;
    d.m_rcRegion[5] = RECT{10, 20, 100, 200};
    fake->width = 100, fake->height = 60, fake->yStride = 128, fake->uvStride = 80;
    int32_t w = 352, h = 288;
    ASSERT_EQ(d.DecodeVideo(kFrame, sizeof(kFrame), nullptr, &w, &h), 1);
    EXPECT_EQ(window->m_renders, 1);
    EXPECT_FALSE(window->m_hadRect);
    EXPECT_EQ(region->m_renders, 1);
    ASSERT_TRUE(region->m_hadRect);
    EXPECT_EQ(region->m_rect.right, 100);
    ASSERT_EQ(window->m_picture.size(), size_t(100 * 60 * 3 / 2));
    EXPECT_EQ(window->m_picture[59 * 100 + 99], 59);
    EXPECT_EQ(window->m_picture[100 * 60 + 29 * 50], 129);
    EXPECT_EQ(window->m_picture[100 * 60 * 5 / 4 + 29 * 50 + 49], 229);

    // Copy-out with drawing asked as well.
    std::vector<uint8_t> buffer(100 * 60 * 3 / 2);
    w = 100, h = 60;
    ASSERT_EQ(d.DecodeVideo(kFrame, sizeof(kFrame), buffer.data(), &w, &h, true), 1);
    EXPECT_EQ(window->m_renders, 2);
    EXPECT_EQ(buffer, window->m_picture);
    // Copy-out only.
    ASSERT_EQ(d.DecodeVideo(kFrame, sizeof(kFrame), buffer.data(), &w, &h, false), 1);
    EXPECT_EQ(window->m_renders, 2);
}

// What the library hands out is taken only when it can be read safely.
TEST_F(MjpegAdapter, UnreadablePicturesAreNoPicture) {
    FakeMjpegState* fake = Install(ORVANE_MJPEG_FAKE);
    ASSERT_NE(fake, nullptr);
    ChipMJpegDecoder d;
    ASSERT_EQ(d.Init(3, nullptr, nullptr, 2), 0);
    std::vector<uint8_t> buffer(4096 * 2304 * 3 / 2);
    struct Case {
        const char* what;
        std::function<void(FakeMjpegState*)> script;
    } cases[] = {
        {"refused frame", [](FakeMjpegState* f) { f->frameResult = 3; }},
        {"kind 5", [](FakeMjpegState* f) { f->kind = 5; }},
        {"null planes", [](FakeMjpegState* f) { f->nullPlanes = true; }},
        {"width 0", [](FakeMjpegState* f) { f->width = 0; }},
        {"height -1", [](FakeMjpegState* f) { f->height = -1; }},
        {"width 20000", [](FakeMjpegState* f) { f->width = 20000, f->yStride = 20000, f->uvStride = 10000; }},
        {"Y stride below width", [](FakeMjpegState* f) { f->yStride = 300; }},
        {"chroma stride below half", [](FakeMjpegState* f) { f->uvStride = 100; }},
    };
    for (const Case& c : cases) {
        *fake = FakeMjpegState{};
        c.script(fake);
        int32_t w = 4096, h = 2304;
        EXPECT_EQ(DecodeInto(d, buffer, &w, &h), 0) << c.what;
        EXPECT_EQ(w, 4096) << c.what;
    }
    *fake = FakeMjpegState{};
    fake->kind = 4;
    int32_t w = 4096, h = 2304;
    EXPECT_EQ(DecodeInto(d, buffer, &w, &h), 1);
    // The end-of-stream call holds nothing back.
    EXPECT_EQ(d.DecodeVideo(nullptr, 0, buffer.data(), &w, &h), 0);
}

// The first Inits of many ports at once look the library up once.
TEST_F(MjpegAdapter, ConcurrentFirstInitsLookUpOnce) {
    ASSERT_NE(Install(ORVANE_MJPEG_FAKE), nullptr);
    std::vector<std::unique_ptr<ChipMJpegDecoder>> decoders;
    for (int i = 0; i < 16; ++i)
        decoders.push_back(std::make_unique<ChipMJpegDecoder>());
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&, i] { ok += decoders[i]->Init(uint32_t(i), nullptr, nullptr, 2) == 0; });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(ok.load(), 16);
    EXPECT_EQ(MjpegLibLookupCountForTest(), 1u);
}

// The adapter over the real library draws a window renderer made at the first picture.
TEST_F(MjpegAdapter, RealLibraryDrawsIntoTheWindow) {
    Install(ORVANE_MJPEG_LIBRARY);
    const std::vector<Bytes> frames = JpegFrames("mjpeg_352x288_25.mjpeg");
    SKIP_WITHOUT_MEDIA(frames);
    HWND window = OrvPlatform_CreateWindow(0, 0, 352, 288, TRUE);
    {
        ChipMJpegDecoder d;
        ASSERT_EQ(d.Init(7, window, nullptr, RENDER_MODE_GDI), 0);
        EXPECT_EQ(d.m_pRender[0], nullptr);
        int32_t w = 352, h = 288;
        ASSERT_EQ(d.DecodeVideo(frames[0].data(), uint32_t(frames[0].size()), nullptr, &w, &h), 1);
        EXPECT_NE(d.m_pRender[0], nullptr);
        std::vector<uint32_t> pixels(352 * 288);
        ASSERT_NE(OrvPlatform_ReadClientPixels(window, pixels.data(), pixels.size()), 0u);
        EXPECT_TRUE(
            std::any_of(pixels.begin(), pixels.end(), [](uint32_t p) { return (p & 0xFFFFFF) != 0; }));
    }
    OrvPlatform_DestroyWindow(window);
}
