// The MJPEG decoder adapter: MJPEG video frames (codec 5) through the MJPEG decoder library that
// the module loads at run time from its own folder ("libOrvaneMjpeg.so", three functions).
//
// Like the FFmpeg decoders it reports each decoded picture's size through *width / *height,
// copies the picture out when it fits the caller's buffer, and draws it through the renderers of
// the port's window and display regions.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "decode/ChipDecoderCommon.h"
#include "decode/IDecode.h"

// The MJPEG decoder library's file name; it lies in the module's folder.
constexpr const char* ORVANE_MJPEG_LIBRARY_NAME = "libOrvaneMjpeg.so";

class ChipMJpegDecoder : public ChipLibraryDecoder {
public:
    ChipMJpegDecoder() : ChipLibraryDecoder(352, 288) {}
    ~ChipMJpegDecoder() override;

    // Stores the four values and runs the library lookup (once per process, under
    // g_chipLibLookupLock). 0 when the three library functions are present, -1 otherwise.
    // Renderer 0 for the window is made by render mode (GDI when that fails) at the first picture.
    int32_t Init(uint32_t port, HWND window, DrawCallback drawHook, uint32_t renderMode) override;
    // 1 a picture came out (reported through width / height, copied when it fits, drawn when no
    // buffer is given or alsoDraw is set), 0 none, -1 when no library decoder could be made.
    // The end-of-stream call (no data) gives 0: nothing is held back.
    int32_t DecodeVideo(const uint8_t* data, uint32_t length, uint8_t* picture, int32_t* width,
                        int32_t* height, bool alsoDraw = false) override;
    // The picture last drawn or copied out (the library's planes, valid until its next frame);
    // 1 copied, 0 none there or larger than *width x *height.
    int32_t CopyShownPicture(uint8_t* picture, int32_t* width, int32_t* height) override;
    // Destroys the library decoder; 0.
    int32_t Release();
    // First position 0..1023 of the module's file name in path, or -1.
    static int32_t FindModuleFolder(const char* path);

    uint8_t m_createParam[40]{};

protected:
    void DestroyHandle(void* handle) override;

private:
    // Renderer 0 for the stored window when there is none (under the render lock).
    void EnsureWindowRender();

    // The planes of the picture last shown; cleared before each library frame call and when the
    // library decoder goes (both free or reuse them).
    ChipPicture m_shown{};
    bool m_bShown = false;
};

// The process-wide lookup state, shared by all adapters.
extern std::atomic<uint32_t> g_bMjpegLibLoaded;
extern char g_szDecoderLibPath[1280];

// Test hook: a fresh lookup state (the flag and the three addresses cleared; a loaded library
// stays loaded). The module path is set with SetModulePathForTest.
void ResetMjpegLibLookupForTest();
// How many times the lookup has run since the last reset.
uint32_t MjpegLibLookupCountForTest();
