#include "decode/ChipMJpegDecoder.h"

#include <cstring>
#include <string>

#include "api/PortManager.h"
#include "common/DebugPrint.h"
#include "orvane_mjpeg.h"

std::atomic<uint32_t> g_bMjpegLibLoaded{0};
char g_szDecoderLibPath[1280];

namespace {

// Atomic because decoding and handle destruction load these without taking g_chipLibLookupLock.
std::atomic<MJPEGDecCreateFn> g_pMjpegCreate{nullptr};
std::atomic<MJPEGDecDestroyFn> g_pMjpegDestroy{nullptr};
std::atomic<MJPEGDecFrameFn> g_pMjpegFrame{nullptr};
std::atomic<uint32_t> g_nMjpegLookups{0};

bool LibraryPresent() {
    return g_pMjpegCreate.load() != nullptr && g_pMjpegDestroy.load() != nullptr &&
           g_pMjpegFrame.load() != nullptr;
}

} // namespace

// Takes the lookup lock so that the fields are not cleared in the middle of a lookup. Adapters
// that hold a handle must be released first: afterwards DestroyHandle finds no address to call.
void ResetMjpegLibLookupForTest() {
    std::lock_guard<std::mutex> lookup(g_chipLibLookupLock);
    g_bMjpegLibLoaded.store(0);
    g_pMjpegCreate.store(nullptr);
    g_pMjpegDestroy.store(nullptr);
    g_pMjpegFrame.store(nullptr);
    g_nMjpegLookups.store(0);
}

uint32_t MjpegLibLookupCountForTest() {
    return g_nMjpegLookups.load();
}

int32_t ChipMJpegDecoder::FindModuleFolder(const char* path) {
    return CPortManager::FindModuleName(path);
}

// Released here, while virtual calls still reach this class's DestroyHandle; in the base
// destructor that override is already gone.
ChipMJpegDecoder::~ChipMJpegDecoder() {
    Release();
}

int32_t ChipMJpegDecoder::Init(uint32_t port, HWND window, DrawCallback drawHook, uint32_t renderMode) {
    m_nPort = port;
    m_hWnd = window;
    m_pDrawCallback = drawHook;
    m_nRenderMode = renderMode;
    {
        CAutoLock guard(&m_lock);
        const bool found =
            RunLibraryLookup(g_bMjpegLibLoaded, g_nMjpegLookups, g_szDecoderLibPath,
                             sizeof(g_szDecoderLibPath), ORVANE_MJPEG_LIBRARY_NAME, [](HMODULE lib) {
                                 if (lib == nullptr) return;
                                 g_pMjpegCreate.store(ProcAs<MJPEGDecCreateFn>(lib, "MJPEGDecCreate"));
                                 g_pMjpegDestroy.store(ProcAs<MJPEGDecDestroyFn>(lib, "MJPEGDecDestroy"));
                                 g_pMjpegFrame.store(ProcAs<MJPEGDecFrameFn>(lib, "MJPEGDecFrame"));
                             });
        if (!found) return -1;
    }
    // Checked even after a successful lookup, because a single name may be missing: create and
    // destroy without frame still gives -1.
    return LibraryPresent() ? 0 : -1;
}

// The caller holds m_renderLock. The renderer gets the stored m_nWidth x m_nHeight, not the size
// of the decoded picture.
void ChipMJpegDecoder::EnsureWindowRender() {
    // Made at the first picture rather than at Init: every play graph initialises its adapter at
    // Open, and most never see an MJPEG frame.
    if (m_hWnd == nullptr || m_pRender[0] != nullptr) return;
    try {
        m_pRender[0] = CreateVideoRender(m_nRenderMode, m_nPort, m_hWnd, static_cast<int32_t>(m_nWidth),
                                         static_cast<int32_t>(m_nHeight), m_pDrawCallback,
                                         static_cast<int32_t>(m_nWidth), static_cast<int32_t>(m_nHeight));
    } catch (...) {
        // Without a window renderer the pictures are still decoded and copied out.
        m_pRender[0] = nullptr;
    }
}

int32_t ChipMJpegDecoder::Release() {
    return ReleaseDecoder();
}

int32_t ChipMJpegDecoder::CopyShownPicture(uint8_t* picture, int32_t* width, int32_t* height) {
    if (picture == nullptr || width == nullptr || height == nullptr) return 0;
    CAutoLock guard(&m_lock);
    if (!m_bShown || m_decHandle == nullptr || m_shown.width > *width || m_shown.height > *height) return 0;
    CopyChipPicture(picture, m_shown);
    *width = m_shown.width;
    *height = m_shown.height;
    return 1;
}

void ChipMJpegDecoder::DestroyHandle(void* handle) {
    m_bShown = false;
    MJPEGDecDestroyFn destroy = g_pMjpegDestroy.load();
    if (destroy != nullptr) destroy(handle);
}

int32_t ChipMJpegDecoder::DecodeVideo(const uint8_t* data, uint32_t length, uint8_t* picture, int32_t* width,
                                      int32_t* height, bool alsoDraw) {
    // Every JPEG picture stands alone: at the end of a stream nothing is held back.
    if (data == nullptr || length == 0) return 0;
    if (m_decHandle == nullptr) {
        std::memset(m_createParam, 0, sizeof(m_createParam));
        std::memcpy(m_createParam + 8, &m_nWidth, 4);
        std::memcpy(m_createParam + 12, &m_nHeight, 4);
        MJPEGDecCreateFn create = g_pMjpegCreate.load();
        if (!CreateHandle([&]() -> void* {
                return create != nullptr ? create(reinterpret_cast<const MJPEGDecCreateParam*>(m_createParam))
                                         : nullptr;
            }))
            return -1;
    }
    MJPEGDecFrameFn frame = g_pMjpegFrame.load();
    if (frame == nullptr) return 0;

    alignas(8) uint8_t record[164];
    std::memset(record, 0, sizeof(record));
    {
        CAutoLock guard(&m_lock);
        m_bShown = false;
    }
    int32_t r = -1;
    try {
        r = frame(m_decHandle, data, length, 0, reinterpret_cast<MJPEGDecPicture*>(record), 0);
    } catch (...) {
        r = -1;
    }
    if (r != 0) return 0;
    const MJPEGDecPicture& out = *reinterpret_cast<const MJPEGDecPicture*>(record);
    if (out.kind > 4) return 0;
    // Only a picture the adapter can read safely is taken.
    if (out.width > MJPEG_MAX_SIDE || out.yStride > 0x7FFFFFFFu || out.uvStride > 0x7FFFFFFFu) return 0;
    ChipPicture pic;
    pic.y = out.y;
    pic.u = out.u;
    pic.v = out.v;
    pic.width = static_cast<int32_t>(out.width);
    pic.height = out.height;
    pic.yStride = static_cast<int32_t>(out.yStride);
    pic.uvStride = static_cast<int32_t>(out.uvStride);
    if (!ChipPictureReadable(pic)) return 0;

    const bool fits = width != nullptr && height != nullptr && pic.width <= *width && pic.height <= *height;
    if (width != nullptr) *width = pic.width;
    if (height != nullptr) *height = pic.height;
    try {
        if (picture != nullptr && fits) CopyChipPicture(picture, pic);
        if (picture == nullptr || fits || alsoDraw) {
            CAutoLock guard(&m_lock);
            m_shown = pic;
            m_bShown = true;
        }
        if (picture == nullptr || alsoDraw) {
            {
                CAutoLock guard(&m_renderLock);
                EnsureWindowRender();
            }
            DrawChipPicture(*this, pic, m_repack);
        }
    } catch (...) {
        // A renderer failing, or the repack buffer not growing: the picture still came out.
    }
    return 1;
}
