// The module as a client sees it: its dynamic symbols, and fresh copies loaded and unloaded
// with dlopen (start-up and shut-down order, unload with ports still playing).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ApiTestUtil.h"
#include "OrvaneModule.h"
#include "fixture_writers.h"
#include "orvane_platform.h"

namespace fs = std::filesystem;

namespace {

// The exports of the port manager, the lifecycle frame and the callback registry.
const std::vector<std::string> kBuiltExports = {
    "ORVANE_GetPort",
    "ORVANE_FreePort",
    "ORVANE_GetLastError",
    "ORVANE_GetCaps",
    "ORVANE_GetSdkVersion",
    "ORVANE_GetFileHeadLength",
    "ORVANE_SetFileEndMsg",
    "ORVANE_SetImageSizeChangeMsg",
    "ORVANE_OpenFile",
    "ORVANE_CloseFile",
    "ORVANE_OpenStream",
    "ORVANE_CloseStream",
    "ORVANE_Play",
    "ORVANE_Stop",
    "ORVANE_InputData",
    "ORVANE_InputVideoData",
    "ORVANE_InputAudioData",
    "ORVANE_ResetSourceBuffer",
    "ORVANE_ChangeWnd",
    "ORVANE_SetDecCallBack",
    "ORVANE_SetDecCBStream",
    "ORVANE_SetDisplayCallBack",
    "ORVANE_RigisterDrawFun",
    "ORVANE_SetFileRefCallBack",
    "ORVANE_SetSourceBufCallBack",
    "ORVANE_ResetSourceBufFlag",
    "ORVANE_SetAudioCallBack",
    "ORVANE_SetVerifyCallBack",
    "ORVANE_SetImageSizeChangeCallBack",
    "ORVANE_SetFileEndCallBack",
    "ORVANE_SetDemuxCallBack",
    "OrVANE_SetWaterInfoCallBack",
    "ORVANE_StartAudioCapture",
    "ORVANE_StopAudioCapture",
    "ORVANE_Pause",
    "ORVANE_Fast",
    "ORVANE_Slow",
    "ORVANE_NextFrame",
    "ORVANE_Back",
    "ORVANE_PrevFrame",
    "ORVANE_SetPlayPos",
    "ORVANE_GetPlayPos",
    "ORVANE_GetPlayedTime",
    "ORVANE_GetPlayedTimeEx",
    "ORVANE_SetPlayedTimeEx",
    "ORVANE_GetPlayedFrames",
    "ORVANE_GetCurrentFrameNum",
    "ORVANE_SetCurrentFrameNum",
    "ORVANE_GetCurTimeStamp",
    "ORVANE_GetPlayFPS",
    "ORVANE_SetPlayFPS",
    "ORVANE_RefreshPlay",
    "ORVANE_AdjustFluency",
    "ORVANE_SetTimerType",
    "ORVANE_GetTimerType",
    "ORVANE_SetDisplayBuf",
    "ORVANE_GetDisplayBuf",
    "ORVANE_ResetBuffer",
    "ORVANE_GetBufferValue",
    "ORVANE_GetSourceBufferRemain",
    "ORVANE_GetFileTime",
    "ORVANE_GetFileStartTime",
    "ORVANE_GetFileTotalFrames",
    "ORVANE_GetKeyFramePos",
    "ORVANE_GetNextKeyFramePos",
    "ORVANE_GetRefValue",
    "ORVANE_SetRefValue",
    "ORVANE_SetMDRange",
    "ORVANE_SetMDThreShold",
    "ORVANE_GetMDPosition",
    "ORVANE_QueryInfo",
    "ORVANE_GetH265",
    "ORVANE_SetStreamOpenMode",
    "ORVANE_GetStreamOpenMode",
    "ORVANE_CatchPic",
    "ORVANE_ConvertToBmpFile",
    "ORVANE_ConvertToJpgFile",
    "ORVANE_StartDataRecord",
    "ORVANE_StartDataRecord_V2",
    "ORVANE_StopDataRecord",
    "ORVANE_ConvertFile",
};

// The rest of the client interface, built with the playback, display, sound and recording work.
const std::vector<std::string> kLaterExports = {
    "ORVANE_SetVolume",
    "ORVANE_GetVolume",
    "ORVANE_PlaySound",
    "ORVANE_StopSound",
    "ORVANE_PlaySoundShare",
    "ORVANE_StopSoundShare",
    "ORVANE_AdjustWaveAudio",
    "ORVANE_SetOverlayMode",
    "ORVANE_GetOverlayMode",
    "ORVANE_GetColorKey",
    "ORVANE_SetRenderMode",
    "ORVANE_SetDisplayType",
    "ORVANE_GetDisplayType",
    "ORVANE_SetDisplayRegion",
    "ORVANE_RefreshPlayEx",
    "ORVANE_RectangleRegion",
    "ORVANE_SetColor",
    "ORVANE_GetColor",
    "ORVANE_GetPictureSize",
    "ORVANE_GetVideoParameter",
    "ORVANE_SetPicQuality",
    "ORVANE_GetPictureQuality",
    "ORVANE_InitDDrawDevice",
    "ORVANE_ReleaseDDrawDevice",
    "ORVANE_GetDDrawDeviceTotalNums",
    "ORVANE_NOPlay",
    "ORVANE_SetAdaptation",
    "ORVANE_SetOsdTex",
    "ORVANE_DeleteOsdTex",
    "ORVANE_SetAnalysiLine",
    "ORVANE_SetPEARule",
    "ORVANE_SetMontion",
    "ORVANE_GetMontion",
    "ORVANE_SetHum",
    "ORVANE_SetImage",
    "ORVANE_SetDirectionLine",
    "ORVANE_SetPoint",
    "ORVANE_SetROI",
    "ORVANE_SetDrawTextEnable",
    "ORVANE_SetDrawText",
};

// The product's export list: the 121 names of the client interface, exactly as spelled.
std::set<std::string> ProductExports() {
    std::set<std::string> names(kBuiltExports.begin(), kBuiltExports.end());
    names.insert(kLaterExports.begin(), kLaterExports.end());
    return names;
}

std::vector<std::string> DynamicSymbols(const std::string& file) {
    std::string command = "nm -D --defined-only '" + file + "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::vector<std::string> names;
    if (!pipe) return names;
    std::array<char, 512> line{};
    while (fgets(line.data(), line.size(), pipe.get()) != nullptr) {
        // "<address> <type> <name>"
        std::string text(line.data());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        size_t space = text.rfind(' ');
        names.push_back(space == std::string::npos ? text : text.substr(space + 1));
    }
    return names;
}

// A fresh copy of the built module in a temporary folder.
struct ModuleCopy {
    explicit ModuleCopy(const std::string& fileName = "libOrvaneModule.so", const std::string& config = "") {
        char pattern[] = "/tmp/orvane_mod_XXXXXX";
        dir = mkdtemp(pattern);
        path = dir / fileName;
        fs::copy_file(ORVANE_MODULE_FILE, path);
        if (!config.empty()) std::ofstream(dir / "playConfig.ini") << config;
    }
    ~ModuleCopy() {
        if (handle != nullptr) dlclose(handle);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    bool Load() {
        handle = dlopen(path.c_str(), RTLD_LOCAL | RTLD_NOW);
        return handle != nullptr;
    }
    void Unload() {
        dlclose(handle);
        handle = nullptr;
    }
    template <class F> F Get(const char* name) { return reinterpret_cast<F>(dlsym(handle, name)); }
    fs::path dir, path;
    void* handle = nullptr;
};

std::vector<std::string> ModuleSteps(const std::vector<std::string>& lines) {
    std::vector<std::string> steps;
    for (const std::string& line : lines)
        if (line.rfind("OrvaneModule: ", 0) == 0) steps.push_back(line);
    return steps;
}

} // namespace

TEST(Module, ExportsOnlyProductNamesAndEveryBuiltOne) {
    const std::set<std::string> kProductExports = ProductExports();
    ASSERT_EQ(kProductExports.size(), 121u);
    std::vector<std::string> names = DynamicSymbols(ORVANE_MODULE_FILE);
    ASSERT_FALSE(names.empty());
    for (const std::string& name : names) {
        EXPECT_TRUE(kProductExports.count(name) == 1) << "unexpected export " << name;
    }
    for (const std::string& name : kBuiltExports) {
        EXPECT_TRUE(std::find(names.begin(), names.end(), name) != names.end()) << "missing export " << name;
    }
}

// The port manager, the pool and the process attach trace their own construction; at unload the
// port manager's and the pool's teardowns trace what they did, and the registry of file-end
// threads traces its destruction after both (PlaybackTest.UnloadWithPortsPlaying unloads with
// file-end threads about).
TEST(Module, LoadAndUnloadRunInTheirOrder) {
    TraceCapture trace;
    ModuleCopy copy;
    ASSERT_TRUE(copy.Load()) << dlerror();
    auto steps = ModuleSteps(trace.Lines());
    const std::vector<std::string> loadOrder = {
        "OrvaneModule: load: port manager, picture quality 0, fluency 4\n",
        "OrvaneModule: load: port and codec locks\n",
        "OrvaneModule: load: play-graph pool\n",
        "OrvaneModule: load: overlay and audio-device locks\n",
        "OrvaneModule: load: process attach\n",
    };
    EXPECT_EQ(steps, loadOrder);

    // Two ports with players (one playing), never stopped by the client.
    auto openStream = copy.Get<int32_t (*)(int32_t, const uint8_t*, uint32_t, uint32_t)>("ORVANE_OpenStream");
    auto play = copy.Get<int32_t (*)(int32_t, void*)>("ORVANE_Play");
    auto setEndMsg = copy.Get<int32_t (*)(int32_t, void*, uint32_t)>("ORVANE_SetFileEndMsg");
    ASSERT_NE(openStream, nullptr);
    openStream(3, nullptr, 0, 51200);
    ASSERT_EQ(play(3, nullptr), 1);
    ASSERT_EQ(setEndMsg(4, nullptr, 1), 1);

    trace.Clear();
    copy.Unload();
    steps = ModuleSteps(trace.Lines());
    const std::vector<std::string> unloadOrder = {
        "OrvaneModule: unload: port manager torn down, 2 players stopped\n",
        "OrvaneModule: unload: play-graph pool deleted 2 graphs\n",
        "OrvaneModule: unload: global locks deleted\n",
        "OrvaneModule: unload: file-end threads joined\n",
    };
    EXPECT_EQ(steps, unloadOrder);
}

TEST(Module, FreshCopyStartsWithFreePortsAndItsOwnState) {
    ModuleCopy first, second("libOrvaneModule2.so");
    ASSERT_TRUE(first.Load()) << dlerror();
    ASSERT_TRUE(second.Load()) << dlerror();
    auto getPort1 = first.Get<int32_t (*)(uint32_t*)>("ORVANE_GetPort");
    auto getPort2 = second.Get<int32_t (*)(uint32_t*)>("ORVANE_GetPort");
    ASSERT_NE(getPort1, getPort2); // two copies, two sets of globals
    ExpectPortsHandedOut(getPort1, {1, 2});
    ExpectPortsHandedOut(getPort2, {1});
    EXPECT_EQ(first.Get<uint32_t (*)()>("ORVANE_GetCaps")(), 127u);
    EXPECT_EQ(second.Get<uint32_t (*)()>("ORVANE_GetSdkVersion")(), 0x31801u);
}

// Unload used to delete players while their play threads still ran.
TEST(Module, UnloadWithPlayingPortsStopsTheirThreadsFirst) {
    for (int round = 0; round < 3; ++round) {
        TraceCapture trace;
        ModuleCopy copy("libOrvaneModule.so", "[String]\nPicQuality=5\n");
        ASSERT_TRUE(copy.Load()) << dlerror();
        auto openStream =
            copy.Get<int32_t (*)(int32_t, const uint8_t*, uint32_t, uint32_t)>("ORVANE_OpenStream");
        auto play = copy.Get<int32_t (*)(int32_t, void*)>("ORVANE_Play");
        for (int32_t port : {0, 1, 2, 159}) {
            openStream(port, nullptr, 0, 51200);
            ASSERT_EQ(play(port, nullptr), 1);
        }
        trace.Clear();
        copy.Unload(); // a play thread left running would now run in unmapped code
        auto steps = ModuleSteps(trace.Lines());
        ASSERT_FALSE(steps.empty());
        EXPECT_EQ(steps.front(), "OrvaneModule: unload: port manager torn down, 4 players stopped\n");
    }
}

// The configuration beside the copy is read at load; a copy under another name reads none.
TEST(Module, ConfigurationBesideACopyIsReadAtLoad) {
    struct Case {
        const char* fileName;
        const char* config;
        const char* expected;
    };
    const Case cases[] = {
        {"libOrvaneModule.so", "[String]\nPicQuality=5\nFluency=6\n",
         "OrvaneModule: load: port manager, picture quality 5, fluency 6\n"},
        {"libOrvaneModule.so", "", "OrvaneModule: load: port manager, picture quality 0, fluency 4\n"},
        {"libOrvaneModuleB.so", "[String]\nPicQuality=5\nFluency=6\n",
         "OrvaneModule: load: port manager, picture quality 0, fluency 3\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fileName) + " / " + c.config);
        TraceCapture trace;
        ModuleCopy copy(c.fileName, c.config);
        ASSERT_TRUE(copy.Load()) << dlerror();
        auto steps = ModuleSteps(trace.Lines());
        ASSERT_FALSE(steps.empty());
        EXPECT_EQ(steps.front(), c.expected);
    }
}

namespace {
std::atomic<int> g_unloadCaptureCalls{0};
void CountCapture(const uint8_t*, uint32_t, void*, const ORVANE_WAVEHDR*) {
    g_unloadCaptureCalls++;
}
} // namespace

// Unloading with a microphone capture running stops it: the device closes and no callback into
// the unloaded module's client runs afterwards.
TEST(Module, UnloadStopsARunningCapture) {
    OrvPlatform_SetSoundBackend(ORV_SOUND_TEST);
    OrvWaveInTest_Reset();
    OrvWaveInTest_SetRealTime(TRUE);
    {
        ModuleCopy copy;
        ASSERT_TRUE(copy.Load()) << dlerror();
        auto start = copy.Get<decltype(&ORVANE_StartAudioCapture)>("ORVANE_StartAudioCapture");
        ASSERT_NE(start, nullptr);
        g_unloadCaptureCalls = 0;
        ASSERT_EQ(start(&CountCapture, 16, 8000, 320, nullptr), 1);
        for (int i = 0; i < 500 && g_unloadCaptureCalls.load() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_GE(g_unloadCaptureCalls.load(), 2);
        copy.Unload();
    }
    EXPECT_EQ(OrvWaveInTest_OpenDevices(), 0);
    const int atUnload = g_unloadCaptureCalls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_EQ(g_unloadCaptureCalls.load(), atUnload);
    OrvWaveInTest_Reset();
    OrvPlatform_SetSoundBackend(ORV_SOUND_AUTO);
}

std::atomic<uint64_t> g_unloadConvertCalls{0};
void CountConvert(uint32_t, uint32_t, void*) {
    // Slow enough that the conversion is still running when the module is unloaded.
    if (++g_unloadConvertCalls % 4096 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Unloading during a conversion stops it at its next byte and joins its thread before the
// converter is deleted: no progress call comes afterwards and the AVI file is finished.
TEST(Module, UnloadStopsARunningConversion) {
    std::string avi;
    uint64_t atUnload = 0;
    const size_t sourceSize = 16 + (size_t(8) << 20);
    {
        ModuleCopy copy;
        ASSERT_TRUE(copy.Load()) << dlerror();
        auto convert = copy.Get<decltype(&ORVANE_ConvertFile)>("ORVANE_ConvertFile");
        ASSERT_NE(convert, nullptr);
        // A key frame head and 8 MiB without a start code.
        orvfix::Bytes source = {0, 0, 1, 0xFC, 0, 25, 44, 36, 0, 0, 0, 0, 0, 0, 0, 0};
        source.resize(sourceSize, 0x5A);
        const std::string src = (copy.dir / "a.src").string();
        avi = "/tmp/orvane_unload_convert_" + std::to_string(getpid()) + ".avi";
        ASSERT_TRUE(orvfix::SaveFile(src, source));
        g_unloadConvertCalls = 0;
        ASSERT_EQ(convert(src.c_str(), avi.c_str(), 2, &CountConvert, nullptr), 1);
        for (int i = 0; i < 5000 && g_unloadConvertCalls.load() < 10000; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_GE(g_unloadConvertCalls.load(), 10000u);
        copy.Unload(); // a conversion thread left running would now run in unmapped code
        atUnload = g_unloadConvertCalls.load();
    }
    EXPECT_LT(atUnload, sourceSize);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_unloadConvertCalls.load(), atUnload);
    const orvfix::Bytes file = orvfix::LoadFile(avi);
    std::remove(avi.c_str());
    ASSERT_GE(file.size(), 2048u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(file.begin() + 2044, file.begin() + 2048), "movi");
}

// The MP4 library is taken from the loaded module's own folder, found by the module's file name:
// an MP4 file is indexed (the index callback runs) only with libTollan.so beside a module named
// libOrvaneModule.so; otherwise it opens without an index.
TEST(Module, Mp4FilesAreIndexedOnlyWithTheLibraryBesideTheModule) {
    const std::string mp4 = orvfix::MediaPath("h264_352x288_25.mp4");
    if (mp4.empty()) GTEST_SKIP() << "no ffmpeg media";
    struct Case {
        const char* fileName;
        bool withLibrary;
        int indexed;
    };
    for (const Case& c : {Case{"libOrvaneModule.so", true, 1}, Case{"libOrvaneModule.so", false, 0},
                          Case{"libOrvaneModuleB.so", true, 0}}) {
        SCOPED_TRACE(testing::Message() << c.fileName << (c.withLibrary ? " with" : " without") << " libTollan.so");
        ModuleCopy copy(c.fileName);
        if (c.withLibrary) fs::copy_file(std::string(ORVANE_BINARY_DIR) + "/lib/libTollan.so", copy.dir / "libTollan.so");
        ASSERT_TRUE(copy.Load()) << dlerror();
        auto open = copy.Get<int32_t (*)(int32_t, const char*)>("ORVANE_OpenFile");
        auto close = copy.Get<int32_t (*)(int32_t)>("ORVANE_CloseFile");
        auto setIndexCallback = copy.Get<int32_t (*)(int32_t, ORVANE_FileRefCallBack, void*)>("ORVANE_SetFileRefCallBack");
        ASSERT_TRUE(open && close && setIndexCallback);
        static int calls;
        calls = 0;
        ASSERT_EQ(setIndexCallback(5, [](int32_t, void*) { ++calls; }, nullptr), 1);
        EXPECT_EQ(open(5, mp4.c_str()), 1);
        EXPECT_EQ(calls, c.indexed);
        EXPECT_EQ(close(5), 1);
        setIndexCallback(5, nullptr, nullptr);
    }
}
