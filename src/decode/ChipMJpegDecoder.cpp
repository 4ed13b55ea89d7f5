#include "decode/ChipMJpegDecoder.h"

#include <cstring>
#include <string>

#include "api/PortManager.h"
#include "common/DebugPrint.h"
#include "orvane_mjpeg.h"

std::mutex g_chipLibLookupLock;
std::atomic<uint32_t> g_bMjpegLibLoaded{0};
char g_szDecoderLibPath[1280];

namespace {

void DecoderModuleAnchor() {}

std::atomic<MJPEGDecCreateFn> g_pMjpegCreate{nullptr};
std::atomic<MJPEGDecDestroyFn> g_pMjpegDestroy{nullptr};
std::atomic<MJPEGDecFrameFn> g_pMjpegFrame{nullptr};
std::atomic<uint32_t> g_nMjpegLookups{0};

std::mutex g_modulePathOverrideLock;
std::string g_modulePathOverride;
bool g_bModulePathOverride = false;

// A library function's address as its own type (FARPROC is a placeholder type).
template <class F> F ProcAs(HMODULE lib, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
}

bool LibraryPresent() {
    return g_pMjpegCreate.load() != nullptr && g_pMjpegDestroy.load() != nullptr &&
           g_pMjpegFrame.load() != nullptr;
}

// The fields of the library's picture record the adapter reads, checked.
struct PictureView {
    const uint8_t* y;
    const uint8_t* u;
    const uint8_t* v;
    int32_t width;
    int32_t height;
    int32_t yStride;
    int32_t uvStride;
};

} // namespace

struct ChipMJpegDecoder::Picture : PictureView {};

void GetDecoderModulePath(char* path, uint32_t size) {
    if (path == nullptr || size == 0) return;
    {
        std::lock_guard<std::mutex> guard(g_modulePathOverrideLock);
        if (g_bModulePathOverride) {
            std::strncpy(path, g_modulePathOverride.c_str(), size - 1);
            path[size - 1] = '\0';
            return;
        }
    }
    HMODULE module = GetModuleOfAddress(reinterpret_cast<const void*>(&DecoderModuleAnchor));
    GetModuleFileNameA(module, path, size);
    path[size - 1] = '\0';
}

void SetDecoderModulePathForTest(const char* path) {
    std::lock_guard<std::mutex> guard(g_modulePathOverrideLock);
    g_bModulePathOverride = path != nullptr;
    g_modulePathOverride = path != nullptr ? path : "";
}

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
        std::lock_guard<std::mutex> lookup(g_chipLibLookupLock);
        if (g_bMjpegLibLoaded.load() == 0) {
            g_nMjpegLookups.fetch_add(1);
            std::memset(g_szDecoderLibPath, 0, sizeof(g_szDecoderLibPath));
            GetDecoderModulePath(g_szDecoderLibPath, sizeof(g_szDecoderLibPath));
            const int32_t n = FindModuleFolder(g_szDecoderLibPath);
            // Not found: the flag stays clear, so the next Init looks again.
            if (n < 0) return -1;
            std::memset(g_szDecoderLibPath + n, 0, sizeof(g_szDecoderLibPath) - n);
            std::strncpy(g_szDecoderLibPath + n, ORVANE_MJPEG_LIBRARY_NAME,
                         sizeof(g_szDecoderLibPath) - n - 1);
            HMODULE lib = LoadLibraryA(g_szDecoderLibPath);
            if (lib != nullptr) {
                g_pMjpegCreate.store(ProcAs<MJPEGDecCreateFn>(lib, "MJPEGDecCreate"));
                g_pMjpegDestroy.store(ProcAs<MJPEGDecDestroyFn>(lib, "MJPEGDecDestroy"));
                g_pMjpegFrame.store(ProcAs<MJPEGDecFrameFn>(lib, "MJPEGDecFrame"));
            }
            g_bMjpegLibLoaded.store(1);
        }
    }
    return LibraryPresent() ? 0 : -1;
}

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
    if (m_decHandle == nullptr) return 0;
    {
        CAutoLock guard(&m_lock);
        MJPEGDecDestroyFn destroy = g_pMjpegDestroy.load();
        try {
            if (destroy != nullptr) destroy(m_decHandle);
        } catch (...) {
            OutputDebugStringA("Exception: UnLock unknown exception!\n");
        }
    }
    m_decHandle = nullptr;
    return 0;
}

int32_t ChipMJpegDecoder::Reset() {
    Release();
    return Init(m_nPort, m_hWnd, m_pDrawCallback, m_nRenderMode);
}

int32_t ChipMJpegDecoder::SetPictureSize(uint32_t width, uint32_t height) {
    if (width != m_nWidth || height != m_nHeight) {
        m_nWidth = width;
        m_nHeight = height;
        Reset();
    }
    return 0;
}

void ChipMJpegDecoder::CopyPicture(uint8_t* buffer, const Picture& pic) {
    const size_t w = static_cast<size_t>(pic.width), h = static_cast<size_t>(pic.height);
    const size_t cw = w / 2, ch = h / 2;
    uint8_t* dst = buffer;
    for (size_t r = 0; r < h; ++r, dst += w)
        std::memcpy(dst, pic.y + r * pic.yStride, w);
    for (size_t r = 0; r < ch; ++r, dst += cw)
        std::memcpy(dst, pic.u + r * pic.uvStride, cw);
    for (size_t r = 0; r < ch; ++r, dst += cw)
        std::memcpy(dst, pic.v + r * pic.uvStride, cw);
}

void ChipMJpegDecoder::Draw(const Picture& pic) {
    CAutoLock guard(&m_renderLock);
    EnsureWindowRender();
    bool any = false;
    for (VideoRender* render : m_pRender)
        any = any || render != nullptr;
    if (!any) return;
    const uint8_t* y = pic.y;
    const uint8_t* u = pic.u;
    const uint8_t* v = pic.v;
    int32_t stride = pic.yStride;
    if (pic.uvStride * 2 != pic.yStride) {
        // The renderers take chroma rows at half the Y stride: repack the picture that way.
        const size_t ys = (static_cast<size_t>(pic.width) + 1) & ~static_cast<size_t>(1);
        const size_t cs = ys / 2, ch = (static_cast<size_t>(pic.height) + 1) / 2;
        const size_t cw = (static_cast<size_t>(pic.width) + 1) / 2;
        m_repack.resize(ys * pic.height + 2 * cs * ch);
        uint8_t* dy = m_repack.data();
        uint8_t* du = dy + ys * pic.height;
        uint8_t* dv = du + cs * ch;
        for (int32_t r = 0; r < pic.height; ++r)
            std::memcpy(dy + r * ys, pic.y + static_cast<size_t>(r) * pic.yStride, pic.width);
        for (size_t r = 0; r < ch; ++r) {
            std::memcpy(du + r * cs, pic.u + r * pic.uvStride, cw);
            std::memcpy(dv + r * cs, pic.v + r * pic.uvStride, cw);
        }
        y = dy;
        u = du;
        v = dv;
        stride = static_cast<int32_t>(ys);
    }
    for (int i = 0; i < DECODE_REGION_COUNT; ++i) {
        VideoRender* render = m_pRender[i];
        if (render == nullptr) continue;
        const RECT rect = m_rcRegion[i];
        const bool hasRect = rect.right != 0 && rect.bottom != 0;
        render->Render(y, u, v, pic.width, pic.height, stride, hasRect ? &rect : nullptr);
    }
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
        if (create != nullptr) {
            CAutoLock guard(&m_lock);
            try {
                m_decHandle = create(reinterpret_cast<const MJPEGDecCreateParam*>(m_createParam));
            } catch (...) {
                OutputDebugStringA("Exception: m_Fun_KitDecCreate unknown exception!\n");
                m_decHandle = nullptr;
            }
        }
        if (m_decHandle == nullptr) {
            OutputDebugStringA("Exception: m_Fun_KitDecCreate m_decHandle == 0!\n");
            return -1;
        }
    }
    MJPEGDecFrameFn frame = g_pMjpegFrame.load();
    if (frame == nullptr) return 0;

    alignas(8) uint8_t record[164];
    std::memset(record, 0, sizeof(record));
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
    if (out.y == nullptr || out.u == nullptr || out.v == nullptr) return 0;
    if (out.width < 1 || out.width > MJPEG_MAX_SIDE || out.height < 1 || out.height > MJPEG_MAX_SIDE)
        return 0;
    if (out.yStride < out.width || out.uvStride < (out.width + 1) / 2) return 0;
    Picture pic{};
    pic.y = out.y;
    pic.u = out.u;
    pic.v = out.v;
    pic.width = static_cast<int32_t>(out.width);
    pic.height = out.height;
    pic.yStride = static_cast<int32_t>(out.yStride);
    pic.uvStride = static_cast<int32_t>(out.uvStride);

    const bool fits = width != nullptr && height != nullptr && pic.width <= *width && pic.height <= *height;
    if (width != nullptr) *width = pic.width;
    if (height != nullptr) *height = pic.height;
    try {
        if (picture != nullptr) {
            if (fits) CopyPicture(picture, pic);
            if (alsoDraw) Draw(pic);
        } else {
            Draw(pic);
        }
    } catch (...) {
        // A renderer failing, or the repack buffer not growing: the picture still came out.
    }
    return 1;
}
