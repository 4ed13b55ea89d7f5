/*
 * Decodes H.265 access units through a library loaded at run time. Init prepares the renderer and
 * the process-wide function pointers, while the library decoder is created by the first DecodeH265
 * call that finds no handle, so a changed picture size takes effect on the next frame. Parameters,
 * input and output all pass through raw byte records with fixed offsets, which presume 64-bit
 * pointers. A picture is checked for readable planes and strides before it is drawn or copied.
 */
#include "decode/ChipH265VideoDecoder.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common/DebugPrint.h"

namespace {

// The H.265 library, looked up once per process.
std::atomic<uint32_t> g_bH265LibLoaded{0};
std::atomic<IH265DCreateFn> g_pH265Create{nullptr};
std::atomic<IH265DDeleteFn> g_pH265Delete{nullptr};
std::atomic<IH265DDecodeAUFn> g_pH265DecodeAU{nullptr};
std::atomic<IH265DDecodeFrameFn> g_pH265DecodeFrame{nullptr};
std::atomic<IH265DGetVersionFn> g_pH265GetVersion{nullptr};
std::atomic<uint32_t> g_nH265Lookups{0};
char g_szH265LibPath[1280];

// Handed to the library together with H265Free as its allocator; the two must stay a matching
// pair, since memory from malloc may only go back through free.
void* H265Alloc(uint32_t size) {
    return std::malloc(size);
}
void H265Free(void* memory) {
    std::free(memory);
}
// Discards the library's messages, while still giving it a function to call.
void H265Log(const char*) {}

} // namespace

void ResetChipH265LookupForTest() {
    // Waits for a lookup in progress, so the pointers are not cleared halfway through being
    // filled.
    std::lock_guard<std::mutex> lookup(g_chipLibLookupLock);
    g_bH265LibLoaded.store(0);
    g_pH265Create.store(nullptr);
    g_pH265Delete.store(nullptr);
    g_pH265DecodeAU.store(nullptr);
    g_pH265DecodeFrame.store(nullptr);
    g_pH265GetVersion.store(nullptr);
    g_nH265Lookups.store(0);
}

uint32_t ChipH265LookupCountForTest() {
    return g_nH265Lookups.load();
}

ChipH265VideoDecoder::~ChipH265VideoDecoder() {
    // Called here because the virtual DestroyHandle is no longer this class's version once the
    // base destructor runs.
    ReleaseDecoder();
}

int32_t ChipH265VideoDecoder::Init(uint32_t port, HWND window, DrawCallback drawHook, uint32_t renderMode) {
    m_nPort = port;
    m_hWnd = window;
    m_pDrawCallback = drawHook;
    // Kept so that Reset can pass the same mode back to Init.
    m_nRenderMode = renderMode;
    MakeDDrawWindowRender(*this, port, window, drawHook);
    {
        CAutoLock guard(&m_lock);
        const bool found = RunLibraryLookup(
            g_bH265LibLoaded, g_nH265Lookups, g_szH265LibPath, sizeof(g_szH265LibPath),
            ORVANE_H265_LIBRARY_NAME, [](HMODULE lib) {
                // When the library did not load, the pointers stay null, the trace still prints
                // them, and the check at the end of Init returns -1.
                if (lib != nullptr) {
                    g_pH265Create.store(ProcAs<IH265DCreateFn>(lib, "IH265D_CreateDll"));
                    g_pH265Delete.store(ProcAs<IH265DDeleteFn>(lib, "IH265D_DeleteDll"));
                    g_pH265DecodeAU.store(ProcAs<IH265DDecodeAUFn>(lib, "IH265D_DecodeAUDll"));
                    g_pH265DecodeFrame.store(ProcAs<IH265DDecodeFrameFn>(lib, "IH265D_DecodeFrameDll"));
                    g_pH265GetVersion.store(ProcAs<IH265DGetVersionFn>(lib, "IH265D_GetVersionDll"));
                }
                // The addresses as numbers: the low 32 bits of each.
                DebugPrint("%d %d %d %d \n",
                           static_cast<int>(reinterpret_cast<uintptr_t>(g_pH265Create.load())),
                           static_cast<int>(reinterpret_cast<uintptr_t>(g_pH265Delete.load())),
                           static_cast<int>(reinterpret_cast<uintptr_t>(g_pH265DecodeAU.load())),
                           static_cast<int>(reinterpret_cast<uintptr_t>(g_pH265DecodeFrame.load())));
            });
        if (!found) return -1;
    }
    // The version function is looked up but not required. The check runs on each Init, so it also
    // reports the result of a lookup made earlier by another port.
    const bool four = g_pH265Create.load() != nullptr && g_pH265Delete.load() != nullptr &&
                      g_pH265DecodeAU.load() != nullptr && g_pH265DecodeFrame.load() != nullptr;
    return four ? 0 : -1;
}

void ChipH265VideoDecoder::DestroyHandle(void* handle) {
    IH265DDeleteFn destroy = g_pH265Delete.load();
    if (destroy != nullptr) destroy(handle);
}

int32_t ChipH265VideoDecoder::DecodeH265(const uint8_t* data, uint32_t length, uint8_t* picture,
                                         int32_t bufferWidth, int32_t bufferHeight) {
    IH265DDecodeAUFn decode = g_pH265DecodeAU.load();
    if (decode == nullptr) return -1;
    if (m_decHandle == nullptr) {
        std::memset(m_createParam, 0, sizeof(m_createParam));
        // Fills the first 44 bytes of the parameters, with width at offset 4 and height at 8. The
        // tenth field turns 1 for large pictures: 2560 x 1440 is 3686400 and sets it, 1920 x 1080
        // is 2073600 and does not. The product is taken in 64 bits so that it cannot wrap before
        // the comparison.
        const uint32_t fields[11] = {
            0, m_nWidth, m_nHeight, 2, 2,
            2, 2,        8,         0, static_cast<uint64_t>(m_nWidth) * m_nHeight > 3500000u ? 1u : 0u,
            1};
        std::memcpy(m_createParam, fields, sizeof(fields));
        const IH265DAllocFn alloc = &H265Alloc;
        const IH265DFreeFn release = &H265Free;
        const IH265DLogFn log = &H265Log;
        // The function addresses themselves are copied in, 8 bytes each.
        std::memcpy(m_createParam + 56, &alloc, 8);
        std::memcpy(m_createParam + 64, &release, 8);
        std::memcpy(m_createParam + 72, &log, 8);
        IH265DCreateFn create = g_pH265Create.load();
        if (!CreateHandle([&]() -> void* {
                void* handle = nullptr;
                // The library returns a status and hands the handle back through its first
                // argument; with a non-zero status the handle is ignored and creation counts as
                // failed.
                return create != nullptr && create(&handle, m_createParam) == 0 ? handle : nullptr;
            }))
            return -1;
    }
    try {
        alignas(8) uint8_t in[32] = {};
        alignas(8) uint8_t out[128] = {};
        // Copies the pointer, not the stream bytes, so data must stay valid during the decode
        // call.
        std::memcpy(in, &data, 8);
        WriteRecordU32(in, 8, length);
        if (decode(m_decHandle, in, out) != 0) {
            OutputDebugStringA("m_Fun_KitDecAU   nError = -1\n");
            return -1;
        }
        // The library took the data but has no picture to show yet. That still counts as success,
        // so a result of 1 does not promise that the caller's buffer was written.
        if (ReadRecord<uint32_t>(out, 20) != 0) {
            OutputDebugStringA("stOutArgs.eDecodeStatus!=IH265D_GETDISPLAY\n");
            return 1;
        }
        ChipPicture pic;
        pic.width = RecordSide(out, 24);
        pic.height = RecordSide(out, 28);
        pic.yStride = RecordSide(out, 32);
        pic.uvStride = RecordSide(out, 36);
        pic.y = ReadRecord<const uint8_t*>(out, 96);
        pic.u = ReadRecord<const uint8_t*>(out, 104);
        pic.v = ReadRecord<const uint8_t*>(out, 112);
        // The output record starts zeroed, so planes the library did not fill in are null and are
        // refused here.
        if (!ChipPictureReadable(pic)) return 0;
        // A picture larger than the caller's buffer is not copied, yet the result is still 1.
        ShowPicture(pic, picture, bufferWidth, bufferHeight);
        return 1;
    } catch (...) {
        OutputDebugStringA("Exception: m_Fun_KitDecAU unknown exception!\n");
        return -1;
    }
}
