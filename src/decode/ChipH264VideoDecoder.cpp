/*
 * Decodes H.264 access units through a kit library that is loaded at run time, and finds where one
 * access unit ends in a byte stream. Init sets up the renderer and fills the process-wide function
 * pointers, so it has to succeed before DecodeH264 can work. The library decoder itself is made by
 * the first DecodeH264 call that finds no handle, with the size stored at that moment. Each
 * decoded picture is read from a raw record at fixed offsets, checked, and then drawn or copied.
 * SplitAccessUnit uses neither the kit nor any object state.
 */
#include "decode/ChipH264VideoDecoder.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/DebugPrint.h"

namespace {

// The H.264 kit, looked up once per process.
std::atomic<uint32_t> g_bH264KitLoaded{0};
std::atomic<KitDecCreateFn> g_pKitDecCreate{nullptr};
std::atomic<KitDecAUFn> g_pKitDecAU{nullptr};
std::atomic<KitDecFrameFn> g_pKitDecFrame{nullptr};
std::atomic<KitDecDestroyFn> g_pKitDecDestroy{nullptr};
std::atomic<uint32_t> g_nH264Lookups{0};
char g_szH264KitPath[1280];

// Reads an unsigned Exp-Golomb code from the bytes after a NAL head; 0xFFFFFFFF when it runs
// past the end.
uint32_t ReadUe(const uint8_t* p, int32_t bytes) {
    const int64_t bits = static_cast<int64_t>(bytes) * 8;
    int64_t at = 0;
    auto bit = [&](int64_t i) { return (p[i / 8] >> (7 - i % 8)) & 1; };
    int zeros = 0;
    while (at < bits && bit(at) == 0) {
        ++zeros;
        ++at;
        // More zeros would shift 1u by 32 or more below, which is undefined.
        if (zeros > 31) return 0xFFFFFFFFu;
    }
    // Index at + zeros is the last bit of the code, so it must still lie inside the data.
    if (at + zeros >= bits) return 0xFFFFFFFFu;
    ++at; // the one bit
    uint32_t value = 0;
    for (int i = 0; i < zeros; ++i, ++at)
        value = value << 1 | static_cast<uint32_t>(bit(at));
    return (1u << zeros) - 1 + value;
}

} // namespace

void ResetChipH264LookupForTest() {
    // Taken so that the pointers are not cleared while a lookup on another thread is filling them.
    std::lock_guard<std::mutex> lookup(g_chipLibLookupLock);
    g_bH264KitLoaded.store(0);
    g_pKitDecCreate.store(nullptr);
    g_pKitDecAU.store(nullptr);
    g_pKitDecFrame.store(nullptr);
    g_pKitDecDestroy.store(nullptr);
    g_nH264Lookups.store(0);
}

uint32_t ChipH264LookupCountForTest() {
    return g_nH264Lookups.load();
}

ChipH264VideoDecoder::~ChipH264VideoDecoder() {
    // Has to happen in this destructor: DestroyHandle is virtual, and this class's version is gone
    // by the time the base destructor runs.
    ReleaseDecoder();
}

int32_t ChipH264VideoDecoder::Init(uint32_t port, HWND window, DrawCallback drawHook, uint32_t) {
    m_nPort = port;
    m_hWnd = window;
    m_pDrawCallback = drawHook;
    MakeDDrawWindowRender(*this, port, window, drawHook);
    {
        CAutoLock guard(&m_lock);
        const bool found =
            RunLibraryLookup(g_bH264KitLoaded, g_nH264Lookups, g_szH264KitPath, sizeof(g_szH264KitPath),
                             ORVANE_H264_KIT_LIBRARY_NAME, [](HMODULE lib) {
                                 if (lib == nullptr) return;
                                 g_pKitDecCreate.store(ProcAs<KitDecCreateFn>(lib, "KitDecCreate"));
                                 g_pKitDecAU.store(ProcAs<KitDecAUFn>(lib, "KitDecAU"));
                                 g_pKitDecFrame.store(ProcAs<KitDecFrameFn>(lib, "KitDecFrame"));
                                 g_pKitDecDestroy.store(ProcAs<KitDecDestroyFn>(lib, "KitDecDestroy"));
                             });
        // Only a module path without the expected file name ends here. A library that does not
        // load still counts as looked up, so later calls do not try again and fail at the check
        // below.
        if (!found) return -1;
    }
    const bool all = g_pKitDecCreate.load() != nullptr && g_pKitDecAU.load() != nullptr &&
                     g_pKitDecFrame.load() != nullptr && g_pKitDecDestroy.load() != nullptr;
    return all ? 0 : -1;
}

void ChipH264VideoDecoder::DestroyHandle(void* handle) {
    KitDecDestroyFn destroy = g_pKitDecDestroy.load();
    if (destroy != nullptr) destroy(handle);
}

int32_t ChipH264VideoDecoder::DecodeH264(const uint8_t* data, uint32_t length, uint8_t* picture,
                                         int32_t bufferWidth, int32_t bufferHeight) {
    KitDecAUFn decode = g_pKitDecAU.load();
    if (decode == nullptr) return -1;
    if (m_decHandle == nullptr) {
        std::memset(m_createParam, 0, sizeof(m_createParam));
        // Sizes are passed in units of 16, plus one, which covers any remainder: 352 x 288 gives
        // 23 and 19.
        WriteRecordU32(m_createParam, 8, m_nWidth / 16 + 1);
        WriteRecordU32(m_createParam, 12, m_nHeight / 16 + 1);
        WriteRecordU32(m_createParam, 16, 4);
        KitDecCreateFn create = g_pKitDecCreate.load();
        // A missing create function yields null, which CreateHandle traces and reports like a
        // failed creation.
        if (!CreateHandle([&]() -> void* { return create != nullptr ? create(m_createParam) : nullptr; }))
            return -1;
    }
    try {
        // Zeroed, so if the kit reports success without filling it in, the sizes are 0 and the
        // call ends with 0 below.
        alignas(8) uint8_t record[256] = {};
        if (decode(m_decHandle, data, length, 0, record, 0) != 0) {
            OutputDebugStringA("m_Fun_KitDecAU   nError = -1\n");
            return -1;
        }
        const uint32_t width = ReadRecord<uint32_t>(record, 24), height = ReadRecord<uint32_t>(record, 28);
        const uint32_t cutWidth = ReadRecord<uint32_t>(record, 44),
                       cutHeight = ReadRecord<uint32_t>(record, 52);
        // Cut amounts larger than the picture leave nothing to show.
        if (cutWidth >= width || cutHeight >= height || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) return 0;
        ChipPicture pic;
        // Each plane pointer takes 8 bytes in the record, so these offsets hold only where
        // pointers are 64-bit.
        pic.y = ReadRecord<const uint8_t*>(record, 0);
        pic.u = ReadRecord<const uint8_t*>(record, 8);
        pic.v = ReadRecord<const uint8_t*>(record, 16);
        // The plane pointers stay as they are, so the cut comes off the right and bottom edges:
        // height 1088 with a cut of 8 shows 1080 rows.
        pic.width = static_cast<int32_t>(width - cutWidth);
        pic.height = static_cast<int32_t>(height - cutHeight);
        pic.yStride = RecordSide(record, 32);
        pic.uvStride = RecordSide(record, 36);
        if (!ChipPictureReadable(pic)) return 0;
        ShowPicture(pic, picture, bufferWidth, bufferHeight);
        return 1;
    } catch (...) {
        OutputDebugStringA("Exception: m_Fun_KitDecAU unknown exception!\n");
        return -1;
    }
}

int32_t ChipH264VideoDecoder::SplitAccessUnit(const uint8_t* data, int32_t length) {
    if (data == nullptr || length <= 0) return -1;
    const int32_t limit = std::min(length, CHIP_H264_SPLIT_LIMIT);
    bool sliceSeen = false;
    uint32_t previousMb = 0;
    // The condition keeps data[i + 3], the NAL head after a three-byte start code, inside the
    // scanned stretch.
    for (int32_t i = 0; i + 3 < limit;) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) {
            ++i;
            continue;
        }
        // A zero just before the start code makes it the four-byte form, and that zero belongs to
        // the next unit.
        const int32_t start = i > 0 && data[i - 1] == 0 ? i - 1 : i;
        const uint8_t type = data[i + 3] & 0x1F;
        if (type == 1 || type == 5) {
            // first_mb_in_slice: a slice that does not continue the picture starts the next unit.
            const uint32_t mb = ReadUe(data + i + 4, limit - (i + 4));
            // Slices starting at macroblocks 0, 60 and 0 split before the third; an equal number
            // counts as a new picture too.
            if (sliceSeen && mb <= previousMb) return start;
            sliceSeen = true;
            previousMb = mb;
        } else if ((type == 7 || type == 8 || type == 9) && sliceSeen) {
            // Parameter sets (7, 8) and the delimiter (9) end a unit only after a slice; before
            // one they belong to the unit being measured.
            return start;
        }
        i += 3;
    }
    return -1;
}
