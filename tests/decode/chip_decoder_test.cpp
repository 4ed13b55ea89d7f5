// The hardware-library decoders over stand-in libraries of the module's folder: Init results and
// one lookup per process, the create records byte for byte, copy-out (only of a picture that fits
// the caller's buffer) and drawing of a scripted picture with its cut amounts, the trace texts,
// the window renderer kept single across Resets, and the unused H.264 access-unit splitter.
#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "DecodeTestUtil.h"
#include "decode/ChipH264VideoDecoder.h"
#include "decode/ChipH265VideoDecoder.h"
#include "fake/chip_fake.h"

using namespace dectest;
namespace fs = std::filesystem;

namespace {

// A module folder of the test's own, holding the stand-in libraries under their real names.
struct ChipDecoders : ::testing::Test {
    void SetUp() override {
        char pattern[] = "/tmp/orvane_chip_XXXXXX";
        folder = mkdtemp(pattern);
        ResetChipH264LookupForTest();
        ResetChipH265LookupForTest();
        SetModulePathForTest((folder + "/libOrvaneModule.so").c_str());
    }
    void TearDown() override {
        SetModulePathForTest(nullptr);
        ResetChipH264LookupForTest();
        ResetChipH265LookupForTest();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    FakeChipState* Install(const char* library, const char* name) {
        const std::string to = folder + "/" + name;
        fs::copy_file(library, to, fs::copy_options::overwrite_existing);
        void* lib = dlopen(to.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) return nullptr;
        auto control = reinterpret_cast<FakeChipControlFn>(dlsym(lib, "FakeChipControl"));
        if (control == nullptr) return nullptr;
        FakeChipState* state = control();
        *state = FakeChipState{};
        return state;
    }
    FakeChipState* InstallH264() { return Install(ORVANE_CHIP_FAKE_H264, "libH264Dec.so"); }
    FakeChipState* InstallH265() { return Install(ORVANE_CHIP_FAKE_H265, "libH265Dec.so"); }
    std::string folder;
};

const uint8_t kUnit[8] = {0, 0, 0, 1, 0x65, 0x88};

uint32_t U32(const uint8_t* record, size_t offset) {
    uint32_t v;
    std::memcpy(&v, record + offset, 4);
    return v;
}

} // namespace

TEST_F(ChipDecoders, WithoutTheLibrariesInitFailsAndLooksUpOnce) {
    ChipH264VideoDecoder a, b;
    EXPECT_EQ(a.Init(1, nullptr, nullptr, 0), -1);
    EXPECT_EQ(b.Init(2, nullptr, nullptr, 0), -1);
    EXPECT_EQ(ChipH264LookupCountForTest(), 1u);
    EXPECT_EQ(a.DecodeH264(kUnit, sizeof(kUnit), nullptr, 0, 0), -1);
    EXPECT_EQ(a.DecodeVideo(kUnit, sizeof(kUnit), nullptr, nullptr, nullptr), -1)
        << "the Decode slot has no body";

    TraceCapture trace;
    ChipH265VideoDecoder c, d;
    EXPECT_EQ(c.Init(1, nullptr, nullptr, 0), -1);
    EXPECT_EQ(d.Init(2, nullptr, nullptr, 0), -1);
    EXPECT_EQ(ChipH265LookupCountForTest(), 1u);
    EXPECT_TRUE(trace.Contains("0 0 0 0 \n"));
    EXPECT_EQ(c.DecodeH265(kUnit, sizeof(kUnit), nullptr, 0, 0), -1);

    // The module's name not in its path: -1, and the next Init looks again.
    ResetChipH265LookupForTest();
    SetModulePathForTest("/opt/elsewhere/libOther.so");
    EXPECT_EQ(c.Init(1, nullptr, nullptr, 0), -1);
    EXPECT_EQ(c.Init(1, nullptr, nullptr, 0), -1);
    EXPECT_EQ(ChipH265LookupCountForTest(), 2u);
    ASSERT_TRUE(c.m_lock.TryLock());
    c.m_lock.Unlock();
}

// The H.264 kit: the 40-byte parameters at the first decode, the scripted picture copied out only
// when it fits the caller's buffer, drawn less its cut amounts, and the error texts.
TEST_F(ChipDecoders, H264CreateRecordCopyAndDraw) {
    FakeChipState* fake = InstallH264();
    ASSERT_NE(fake, nullptr);
    ChipH264VideoDecoder d;
    ASSERT_EQ(d.Init(3, nullptr, nullptr, 0), 0);
    std::vector<uint8_t> buffer(352 * 288 * 3 / 2, 0xEE);
    ASSERT_EQ(d.DecodeH264(kUnit, sizeof(kUnit), buffer.data(), 352, 288), 1);
    ASSERT_EQ(fake->creates, 1);
    uint8_t expected[40] = {};
    expected[8] = 352 / 16 + 1;
    expected[12] = 288 / 16 + 1;
    expected[16] = 4;
    EXPECT_EQ(std::memcmp(fake->lastCreate, expected, 40), 0);
    EXPECT_EQ(fake->lastLength, sizeof(kUnit));
    EXPECT_EQ(buffer[287 * 352 + 351], 287 & 0xFF);
    EXPECT_EQ(buffer[352 * 288 + 143 * 176], (100 + 143) & 0xFF);
    EXPECT_EQ(buffer[352 * 288 * 5 / 4 + 143 * 176 + 175], (200 + 143) & 0xFF);

    // 704x576 does not fit a 352x288 buffer: nothing copied.
    fake->width = 704, fake->height = 576, fake->yStride = 768, fake->uvStride = 384;
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    EXPECT_EQ(d.DecodeH264(kUnit, sizeof(kUnit), buffer.data(), 352, 288), 1);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0xEE; }));

    // Drawn less the cut amounts, through every renderer present.
    auto* render = new FakeRender(true);
    {
        CAutoLock guard(&d.RenderLock());
        d.m_pRender[0] = render;
    }
    fake->width = 360, fake->height = 296, fake->yStride = 384, fake->uvStride = 200;
    fake->cutWidth = 8, fake->cutHeight = 8;
    EXPECT_EQ(d.DecodeH264(kUnit, sizeof(kUnit), nullptr, 0, 0), 1);
    EXPECT_EQ(render->m_renders, 1);
    EXPECT_EQ(render->m_width, 352);
    EXPECT_EQ(render->m_height, 288);
    EXPECT_EQ(render->m_picture[287 * 352], 287 & 0xFF);
    EXPECT_EQ(render->m_picture[352 * 288 + 10 * 176], 110);

    // Cut amounts past the picture: nothing to show.
    fake->cutWidth = 400;
    EXPECT_EQ(d.DecodeH264(kUnit, sizeof(kUnit), nullptr, 0, 0), 0);
    EXPECT_EQ(render->m_renders, 1);
    fake->cutWidth = 0;
    fake->nullPlanes = true;
    EXPECT_EQ(d.DecodeH264(kUnit, sizeof(kUnit), nullptr, 0, 0), 0);
    fake->nullPlanes = false;

    TraceCapture trace;
    fake->decodeResult = 7;
    EXPECT_EQ(d.DecodeH264(kUnit, sizeof(kUnit), nullptr, 0, 0), -1);
    EXPECT_TRUE(trace.Contains("m_Fun_KitDecAU   nError = -1\n"));
    fake->decodeResult = 0;

    // Reset destroys the kit decoder; a failing creation gives -1 with its text.
    EXPECT_EQ(d.Reset(), 0);
    EXPECT_EQ(fake->destroys, 1);
    fake->failCreate = true;
    EXPECT_EQ(d.DecodeH264(kUnit, sizeof(kUnit), nullptr, 0, 0), -1);
    EXPECT_TRUE(trace.Contains("Exception: m_Fun_KitDecCreate m_decHandle == 0!\n"));
    fake->failCreate = false;
    d.SetPictureSize(1920, 1080);
    EXPECT_EQ(d.DecodeH264(kUnit, sizeof(kUnit), nullptr, 0, 0), 1);
    EXPECT_EQ(U32(fake->lastCreate, 8), 1920u / 16 + 1);
    EXPECT_EQ(U32(fake->lastCreate, 12), 1080u / 16 + 1);
}

// The H.265 library: the create record's fields and callbacks, the status that shows nothing,
// copy-out and drawing.
TEST_F(ChipDecoders, H265CreateRecordStatusCopyAndDraw) {
    FakeChipState* fake = InstallH265();
    ASSERT_NE(fake, nullptr);
    TraceCapture trace;
    ChipH265VideoDecoder d;
    ASSERT_EQ(d.Init(3, nullptr, nullptr, 2), 0);
    bool addresses = false;
    for (const std::string& line : trace.Lines())
        addresses = addresses || (line != "0 0 0 0 \n" && line.size() > 8 && line.back() == '\n' &&
                                  line[line.size() - 2] == ' ');
    EXPECT_TRUE(addresses) << "the four addresses as numbers";

    std::vector<uint8_t> buffer(352 * 288 * 3 / 2, 0xEE);
    ASSERT_EQ(d.DecodeH265(kUnit, sizeof(kUnit), buffer.data(), 352, 288), 1);
    const uint32_t fields[11] = {0, 1920, 1080, 2, 2, 2, 2, 8, 0, 0, 1};
    EXPECT_EQ(std::memcmp(fake->lastCreate, fields, sizeof(fields)), 0);
    EXPECT_TRUE(fake->callbacksWork);
    EXPECT_EQ(fake->lastData, kUnit);
    EXPECT_EQ(fake->lastLength, sizeof(kUnit));
    EXPECT_EQ(buffer[287 * 352 + 351], 287 & 0xFF);

    fake->status = 1;
    EXPECT_EQ(d.DecodeH265(kUnit, sizeof(kUnit), buffer.data(), 352, 288), 1);
    EXPECT_TRUE(trace.Contains("stOutArgs.eDecodeStatus!=IH265D_GETDISPLAY\n"));
    fake->status = 0;

    auto* render = new FakeRender(true);
    {
        CAutoLock guard(&d.RenderLock());
        d.m_pRender[0] = render;
    }
    EXPECT_EQ(d.DecodeH265(kUnit, sizeof(kUnit), nullptr, 0, 0), 1);
    EXPECT_EQ(render->m_renders, 1);
    EXPECT_EQ(render->m_width, 352);

    // More than 3,500,000 pixels asks for the large-picture mode.
    d.SetPictureSize(3840, 2160);
    EXPECT_EQ(d.DecodeH265(kUnit, sizeof(kUnit), buffer.data(), 352, 288), 1);
    EXPECT_EQ(U32(fake->lastCreate, 36), 1u);
    EXPECT_EQ(fake->destroys, 1);

    fake->decodeResult = 3;
    EXPECT_EQ(d.DecodeH265(kUnit, sizeof(kUnit), nullptr, 0, 0), -1);
    EXPECT_TRUE(trace.Contains("m_Fun_KitDecAU   nError = -1\n"));
}

// Each Init makes the window's DirectDraw renderer afresh and releases the one before: repeated
// Resets leave one renderer and one DirectDraw device, and none once the decoder is gone.
TEST_F(ChipDecoders, ResetKeepsOneWindowRenderer) {
    ASSERT_NE(InstallH265(), nullptr);
    OrvPlatform_DDrawReset();
    HWND window = OrvPlatform_CreateWindow(0, 0, 352, 288, TRUE);
    OrvDDrawCounts before{};
    OrvPlatform_DDrawGetCounts(&before);
    {
        ChipH265VideoDecoder d;
        ASSERT_EQ(d.Init(4, window, nullptr, 0), 0);
        ASSERT_NE(d.m_pRender[0], nullptr);
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(d.Reset(), 0);
        OrvDDrawCounts now{};
        OrvPlatform_DDrawGetCounts(&now);
        EXPECT_LE(now.objects - before.objects, 1);
        // Drawing a picture through the DirectDraw renderer.
        EXPECT_EQ(d.DecodeH265(kUnit, sizeof(kUnit), nullptr, 0, 0), 1);
    }
    OrvDDrawCounts after{};
    OrvPlatform_DDrawGetCounts(&after);
    EXPECT_EQ(after.objects, before.objects);
    EXPECT_EQ(after.surfaces, before.surfaces);
    OrvPlatform_DestroyWindow(window);
}

// The first Inits of many decoders at once look each library up once.
TEST_F(ChipDecoders, ConcurrentFirstInitsLookUpOnce) {
    ASSERT_NE(InstallH264(), nullptr);
    ASSERT_NE(InstallH265(), nullptr);
    std::vector<std::unique_ptr<ChipH264VideoDecoder>> h264(8);
    std::vector<std::unique_ptr<ChipH265VideoDecoder>> h265(8);
    for (auto& d : h264)
        d = std::make_unique<ChipH264VideoDecoder>();
    for (auto& d : h265)
        d = std::make_unique<ChipH265VideoDecoder>();
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] { ok += h264[i]->Init(uint32_t(i), nullptr, nullptr, 0) == 0; });
        threads.emplace_back([&, i] { ok += h265[i]->Init(uint32_t(i), nullptr, nullptr, 0) == 0; });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(ok.load(), 16);
    EXPECT_EQ(ChipH264LookupCountForTest(), 1u);
    EXPECT_EQ(ChipH265LookupCountForTest(), 1u);
}

// The access-unit splitter ends a unit at a slice that starts a new picture (first macroblock not
// after the previous slice's) or at a parameter set or delimiter after a slice.
TEST(ChipH264Splitter, EndsUnitsWherePicturesChange) {
    // first_mb_in_slice ue(v): 0 is the bit 1 (0x80 after the NAL head), 1 is 010 (0x40), 2 is 011 (0x60).
    const std::vector<uint8_t> stream = {
        0, 0, 0, 1, 0x09, 0xF0,        // AUD
        0, 0, 0, 1, 0x67, 0x42, 0x00,  // SPS
        0, 0, 0, 1, 0x65, 0x80, 0x00,  // IDR slice, mb 0        (offset 13)
        0, 0, 0, 1, 0x65, 0x40, 0x00,  // IDR slice, mb 1        (offset 20)
        0, 0, 0, 1, 0x41, 0x80, 0x00,  // slice, mb 0: a new picture (offset 27)
        0, 0, 0, 1, 0x41, 0x60, 0x00}; // slice, mb 2
    EXPECT_EQ(ChipH264VideoDecoder::SplitAccessUnit(stream.data(), int32_t(stream.size())), 27);
    const std::vector<uint8_t> second(stream.begin() + 27, stream.end());
    EXPECT_EQ(ChipH264VideoDecoder::SplitAccessUnit(second.data(), int32_t(second.size())), -1);
    const std::vector<uint8_t> sliceThenPps = {0, 0, 1, 0x65, 0x80, 0, 0, 1, 0x68, 0xCE};
    EXPECT_EQ(ChipH264VideoDecoder::SplitAccessUnit(sliceThenPps.data(), int32_t(sliceThenPps.size())), 5);
    EXPECT_EQ(ChipH264VideoDecoder::SplitAccessUnit(nullptr, 10), -1);
    EXPECT_EQ(ChipH264VideoDecoder::SplitAccessUnit(stream.data(), 0), -1);
    // The scan stops at its bound: a boundary past 524287 bytes is not found.
    std::vector<uint8_t> big(600000, 0xAB);
    const uint8_t slice[] = {0, 0, 1, 0x65, 0x80};
    std::copy(std::begin(slice), std::end(slice), big.begin());
    std::copy(std::begin(slice), std::end(slice), big.begin() + 550000);
    EXPECT_EQ(ChipH264VideoDecoder::SplitAccessUnit(big.data(), int32_t(big.size())), -1);
    std::copy(std::begin(slice), std::end(slice), big.begin() + 1000);
    EXPECT_EQ(ChipH264VideoDecoder::SplitAccessUnit(big.data(), int32_t(big.size())), 1000);
}
