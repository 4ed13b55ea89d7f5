#include "decode/ChipDecoderCommon.h"

#include <cstring>

#include <new>

#include "api/PortManager.h"
#include "video/DDOffscreenRender.h"

std::mutex g_chipLibLookupLock;

namespace {

constexpr int32_t kMaxSide = 16384;

} // namespace

bool ChipPictureReadable(const ChipPicture& pic) {
    if (pic.y == nullptr || pic.u == nullptr || pic.v == nullptr) return false;
    if (pic.width < 1 || pic.width > kMaxSide || pic.height < 1 || pic.height > kMaxSide) return false;
    // The chroma width is rounded up: a picture 5 wide needs 3 chroma bytes a row. This also rules
    // out negative strides.
    return pic.yStride >= pic.width && pic.uvStride >= (pic.width + 1) / 2;
}

void CopyChipPicture(uint8_t* buffer, const ChipPicture& pic) {
    const size_t w = static_cast<size_t>(pic.width), h = static_cast<size_t>(pic.height);
    // Odd sides round down here, so a 5 x 5 picture takes 25 + 4 + 4 bytes. The caller's buffer
    // must hold that much; no size is checked.
    const size_t cw = w / 2, ch = h / 2;
    uint8_t* dst = buffer;
    for (size_t r = 0; r < h; ++r, dst += w)
        std::memcpy(dst, pic.y + r * pic.yStride, w);
    for (size_t r = 0; r < ch; ++r, dst += cw)
        std::memcpy(dst, pic.u + r * pic.uvStride, cw);
    for (size_t r = 0; r < ch; ++r, dst += cw)
        std::memcpy(dst, pic.v + r * pic.uvStride, cw);
}

void DrawChipPicture(IDecode& decoder, const ChipPicture& pic, std::vector<uint8_t>& repack) {
    CAutoLock guard(&decoder.RenderLock());
    bool any = false;
    for (VideoRender* render : decoder.m_pRender)
        any = any || render != nullptr;
    // With nobody to draw for, the repacking below is skipped.
    if (!any) return;
    const uint8_t* y = pic.y;
    const uint8_t* u = pic.u;
    const uint8_t* v = pic.v;
    int32_t stride = pic.yStride;
    if (pic.uvStride * 2 != pic.yStride) {
        // The Y stride is rounded up to even so that its half holds a full chroma row: width 5
        // gives strides 6 and 3.
        const size_t ys = (static_cast<size_t>(pic.width) + 1) & ~static_cast<size_t>(1);
        const size_t cs = ys / 2, ch = (static_cast<size_t>(pic.height) + 1) / 2;
        const size_t cw = (static_cast<size_t>(pic.width) + 1) / 2;
        repack.resize(ys * static_cast<size_t>(pic.height) + 2 * cs * ch);
        uint8_t* dy = repack.data();
        uint8_t* du = dy + ys * static_cast<size_t>(pic.height);
        uint8_t* dv = du + cs * ch;
        for (int32_t r = 0; r < pic.height; ++r)
            std::memcpy(dy + r * ys, pic.y + static_cast<size_t>(r) * pic.yStride,
                        static_cast<size_t>(pic.width));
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
        VideoRender* render = decoder.m_pRender[i];
        if (render == nullptr) continue;
        const RECT rect = decoder.m_rcRegion[i];
        // A region whose right or bottom is zero counts as unset, and the renderer gets null in
        // place of a rectangle.
        const bool hasRect = rect.right != 0 && rect.bottom != 0;
        render->Render(y, u, v, pic.width, pic.height, stride, hasRect ? &rect : nullptr);
    }
}

void MakeDDrawWindowRender(IDecode& decoder, uint32_t port, HWND window, DrawCallback drawHook) {
    CAutoLock guard(&decoder.RenderLock());
    delete decoder.m_pRender[0];
    // Emptied at once, so that the early returns below leave no pointer to the deleted renderer.
    decoder.m_pRender[0] = nullptr;
    if (window == nullptr) return;
    DDOffscreenRender* render = new (std::nothrow) DDOffscreenRender();
    if (render == nullptr) return;
    if (render->Init(port, window, 0, 0, drawHook) != 0) {
        render->Release();
        delete render;
        return;
    }
    decoder.m_pRender[0] = render;
}

int32_t ChipLibraryDecoder::ReleaseDecoder() {
    if (m_decHandle == nullptr) return 0;
    {
        CAutoLock guard(&m_lock);
        try {
            DestroyHandle(m_decHandle);
        } catch (...) {
            OutputDebugStringA("Exception: UnLock unknown exception!\n");
        }
    }
    // Forgotten even when the destroy call threw, so the same handle is never destroyed twice.
    m_decHandle = nullptr;
    return 0;
}

int32_t ChipLibraryDecoder::Reset() {
    ReleaseDecoder();
    // A window change on a client thread writes the window under the render lock: it is read and
    // stored again under it, so a change that comes during the reset is not undone.
    CAutoLock guard(&m_renderLock);
    return Init(m_nPort, m_hWnd, m_pDrawCallback, m_nRenderMode);
}

int32_t ChipLibraryDecoder::SetPictureSize(uint32_t width, uint32_t height) {
    if (width != m_nWidth || height != m_nHeight) {
        // Stored before Reset, because the next library decoder is created from these values.
        m_nWidth = width;
        m_nHeight = height;
        Reset();
    }
    return 0;
}
