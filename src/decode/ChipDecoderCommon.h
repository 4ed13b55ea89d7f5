// What the decoders over outside libraries of the module's folder share (the MJPEG adapter and
// the two hardware-library decoders): the lock of their process-wide lookups and the copy-out
// and drawing of a library's picture. The library paths come from SiblingLibraryPath.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/SiblingLibrary.h"
#include "decode/IDecode.h"

// Serialises the process-wide run-time lookups of the decoder libraries: they write shared paths
// and function addresses, and the first Inits of several ports may run at once.
extern std::mutex g_chipLibLookupLock;

// A library function's address as its own type (FARPROC is a placeholder type).
template <class F> F ProcAs(HMODULE lib, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
}

// A decoded picture as a library hands it out: planar 4:2:0 with its own strides.
struct ChipPicture {
    const uint8_t* y = nullptr;
    const uint8_t* u = nullptr;
    const uint8_t* v = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t yStride = 0;
    int32_t uvStride = 0;
};

// True when the picture can be read: planes present, sides 1..16384, strides at least the rows.
bool ChipPictureReadable(const ChipPicture& pic);
// Copies the picture as packed planar 4:2:0 (width x height, then (width / 2) x (height / 2) of
// U and of V).
void CopyChipPicture(uint8_t* buffer, const ChipPicture& pic);
// Draws the picture through every renderer of the decoder present (with its region's source
// rectangle), under the decoder's render lock. The renderers take chroma rows at half the Y
// stride: a picture laid out otherwise is repacked into repack first.
void DrawChipPicture(IDecode& decoder, const ChipPicture& pic, std::vector<uint8_t>& repack);

// Fields of a library's record, read and written at their byte offsets.
template <class T> T ReadRecord(const uint8_t* record, size_t offset) {
    T value;
    std::memcpy(&value, record + offset, sizeof(T));
    return value;
}
inline void WriteRecordU32(uint8_t* record, size_t offset, uint32_t value) {
    std::memcpy(record + offset, &value, 4);
}

// Renderer 0 of the decoder for the window: the previous one goes first, then a DirectDraw
// offscreen renderer; when its Init fails the entry stays empty (no GDI fall-back).
void MakeDDrawWindowRender(IDecode& decoder, uint32_t port, HWND window, DrawCallback drawHook);

// Runs a library's process-wide lookup once, under g_chipLibLookupLock: the library fileName
// beside the module (path: its process-wide path buffer) is loaded and handed to fill (null when
// it does not load), and loaded is set whatever fill finds; runs counts the lookups (tests).
// false when the module's file name is not in its path: loaded stays clear and the next call
// looks again.
template <class F>
bool RunLibraryLookup(std::atomic<uint32_t>& loaded, std::atomic<uint32_t>& runs, char* path,
                      uint32_t pathSize, const char* fileName, F&& fill) {
    std::lock_guard<std::mutex> guard(g_chipLibLookupLock);
    if (loaded.load() != 0) return true;
    runs.fetch_add(1);
    if (!SiblingLibraryPath(fileName, path, pathSize)) return false;
    fill(LoadLibraryA(path));
    loaded.store(1);
    return true;
}

// What the decoders over outside libraries share: the library decoder's handle, the size it is
// made for, the lock of its creation and destruction, and Reset / SetPictureSize / release.
class ChipLibraryDecoder : public IDecode {
public:
    // Destroys the library decoder, then Init with the stored values; Init's result.
    int32_t Reset() override;
    // A changed size is stored and followed by Reset; 0.
    int32_t SetPictureSize(uint32_t width, uint32_t height) override;
    // Destroys the library decoder under m_lock (a failure inside is traced) and forgets it; 0.
    int32_t ReleaseDecoder();

    void* m_decHandle = nullptr;
    uint32_t m_nWidth;
    uint32_t m_nHeight;
    CLock m_lock;

protected:
    ChipLibraryDecoder(uint32_t width, uint32_t height) : m_nWidth(width), m_nHeight(height) {}
    // A decoded picture to the caller: drawn through the renderers when no buffer is given, else
    // copied when it fits bufferWidth x bufferHeight.
    void ShowPicture(const ChipPicture& pic, uint8_t* buffer, int32_t bufferWidth, int32_t bufferHeight) {
        if (buffer == nullptr) {
            DrawChipPicture(*this, pic, m_repack);
        } else if (pic.width <= bufferWidth && pic.height <= bufferHeight) {
            CopyChipPicture(buffer, pic);
        }
    }
    // A u32 size field of a library's record, as a signed side (larger values are cut to INT32_MAX
    // and then refused by ChipPictureReadable).
    static int32_t RecordSide(const uint8_t* record, size_t offset) {
        return static_cast<int32_t>(std::min<uint32_t>(ReadRecord<uint32_t>(record, offset), 0x7FFFFFFFu));
    }
    std::vector<uint8_t> m_repack; // a picture whose chroma stride is not half its Y stride, for drawing
    // The library's destroy function for a handle (the derived destructors call ReleaseDecoder).
    virtual void DestroyHandle(void* handle) = 0;
    // Makes the library decoder with make() under m_lock; without a handle the creation texts are
    // traced. true with a handle.
    template <class F> bool CreateHandle(F&& make) {
        {
            CAutoLock guard(&m_lock);
            try {
                m_decHandle = make();
            } catch (...) {
                OutputDebugStringA("Exception: m_Fun_KitDecCreate unknown exception!\n");
                m_decHandle = nullptr;
            }
        }
        if (m_decHandle != nullptr) return true;
        OutputDebugStringA("Exception: m_Fun_KitDecCreate m_decHandle == 0!\n");
        return false;
    }
};
