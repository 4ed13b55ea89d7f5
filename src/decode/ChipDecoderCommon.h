// What the decoders over outside libraries of the module's folder share (the MJPEG adapter and
// the two hardware-library decoders): the lock of their process-wide lookups and the copy-out
// and drawing of a library's picture. The library paths come from SiblingLibraryPath.
#pragma once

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
