// A copy of the library that played a file into a window, with sound, and was stopped, closed and
// unloaded leaves no memory behind: LeakSanitizer (the AddressSanitizer run) checks it at the
// exit of the process that ran this test.
#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "ApiTestUtil.h"
#include "fixture_writers.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives a private copy of the library purely through function pointers: two recordings play at
// once on ports 1 and 2, then the same bytes go in as a stream on port 3. Each port is stopped and
// closed before the unload, because a thread still running the module's code would crash once that
// code is unmapped.
TEST(ModuleUnload, PlayStopCloseAndUnloadLeaveNothingBehind) {
    const std::string media = orvfix::MediaPath("h264_352x288_25.h264");
    if (media.empty()) GTEST_SKIP() << "no ffmpeg media";
    // A writable array, since mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/orvane_unload_leak_XXXXXX";
    const fs::path dir = mkdtemp(pattern);
    const fs::path module = dir / "libOrvaneModule.so";
    // A copy is a different file to dlopen, so it gets its own image and globals even if the
    // original is already loaded in this process.
    fs::copy_file(ORVANE_MODULE_FILE, module);
    // Sound with the pictures: A-law blocks.
    orvfix::RecordingOptions options;
    const std::string alaw = orvfix::MediaPath("alaw_8000_mono.alaw");
    const orvfix::Bytes alawBytes = orvfix::LoadFile(alaw);
    // Only whole 320-byte blocks are taken, 50 at most: 1000 bytes would give blocks at 0, 320 and
    // 640, and the last 40 bytes are left out.
    for (size_t at = 0; at + 320 <= alawBytes.size() && options.audio.size() < 50; at += 320)
        options.audio.emplace_back(alawBytes.begin() + at, alawBytes.begin() + at + 320);
    options.audioCodec = 14;
    const fs::path recording = dir / "clip.mpg";
    ASSERT_TRUE(orvfix::SaveFile(recording.string(),
                                 orvfix::MakeStartCodeFile(orvfix::VideoFrames(orvfix::LoadFile(media), 2), options)));
    HWND window = OrvPlatform_CreateWindow(0, 0, 352, 288, TRUE);
    OrvPlatform_SetSoundBackend(ORV_SOUND_NULL); // a device that plays at the card's pace

    // RTLD_NOW makes an unresolved symbol fail here, not in a later call; RTLD_LOCAL keeps the
    // copy's exports out of global lookup, so they are reached through dlsym.
    void* handle = dlopen(module.c_str(), RTLD_LOCAL | RTLD_NOW);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto get = [&](const char* name) { return dlsym(handle, name); };
    // The compiler can't check these casts: each signature must match its export exactly.
    auto openFile = reinterpret_cast<int32_t (*)(int32_t, const char*)>(get("ORVANE_OpenFile"));
    auto play = reinterpret_cast<int32_t (*)(int32_t, void*)>(get("ORVANE_Play"));
    auto playSound = reinterpret_cast<int32_t (*)(int32_t)>(get("ORVANE_PlaySound"));
    auto setOsd = reinterpret_cast<uint32_t (*)(int32_t, const OsdTextInput*)>(get("ORVANE_SetOsdTex"));
    auto playedFrames = reinterpret_cast<uint32_t (*)(int32_t)>(get("ORVANE_GetPlayedFrames"));
    auto stop = reinterpret_cast<int32_t (*)(int32_t)>(get("ORVANE_Stop"));
    auto closeFile = reinterpret_cast<int32_t (*)(int32_t)>(get("ORVANE_CloseFile"));
    auto openStream = reinterpret_cast<int32_t (*)(int32_t, const uint8_t*, uint32_t, uint32_t)>(get("ORVANE_OpenStream"));
    auto inputData = reinterpret_cast<int32_t (*)(int32_t, const uint8_t*, uint32_t)>(get("ORVANE_InputData"));
    auto closeStream = reinterpret_cast<int32_t (*)(int32_t)>(get("ORVANE_CloseStream"));
    ASSERT_TRUE(openFile && play && playSound && setOsd && playedFrames && stop && closeFile && openStream &&
                inputData && closeStream);

    // Sound from this export is exclusive, so port 2 takes it over from port 1 in the second pass.
    for (int32_t port : {1, 2}) {
        ASSERT_EQ(openFile(port, recording.c_str()), 1);
        OsdTextInput osd{};
        std::strcpy(osd.text, "leak check");
        osd.fontCode = 1;
        osd.xPercent = 10;
        osd.yPercent = 10;
        osd.heightPercent = 10;
        setOsd(port, &osd);
        ASSERT_EQ(playSound(port), 1);
        ASSERT_EQ(play(port, window), 1);
    }
    // Bounds the wait, so stalled playback fails the expectation below and doesn't hang the run.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((playedFrames(1) < 5 || playedFrames(2) < 5) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(playedFrames(1), 5u);
    for (int32_t port : {1, 2}) {
        EXPECT_EQ(stop(port), 1);
        EXPECT_EQ(closeFile(port), 1);
    }
    // The same recording as a live stream with its sound (the audio output thread).
    const orvfix::Bytes bytes = orvfix::LoadFile(recording.string());
    ASSERT_EQ(openStream(3, nullptr, 0, 1 << 20), 1);
    ASSERT_EQ(playSound(3), 1);
    ASSERT_EQ(play(3, window), 1);
    EXPECT_EQ(inputData(3, bytes.data(), static_cast<uint32_t>(bytes.size())), 1);
    // Counted from the first deadline, so this wait can last until 40 s after that was set.
    while (playedFrames(3) < 5 && std::chrono::steady_clock::now() < deadline + 20s)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(playedFrames(3), 5u);
    EXPECT_EQ(stop(3), 1);
    EXPECT_EQ(closeStream(3), 1);
    // From here on every pointer obtained through get is dangling.
    EXPECT_EQ(dlclose(handle), 0);

    OrvPlatform_SetSoundBackend(ORV_SOUND_AUTO);
    OrvPlatform_DestroyWindow(window);
    std::error_code ec;
    // The error_code overload doesn't throw, so a failed cleanup doesn't fail the test.
    fs::remove_all(dir, ec);
}
