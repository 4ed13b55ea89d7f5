// Play graph display controls: render mode, window change, region frame, display regions and
// colour records of the current video decoder.
//
// Client threads hold the graph's decoder lock (so the play thread cannot delete the decoder
// meanwhile) and then the decoder's render lock (so no picture is drawn through a renderer being
// replaced). A control called from a draw callback on the play thread needs only the render lock:
// that thread is the one that deletes decoders, and it is busy drawing.
#include "decode/IDecode.h"
#include "engine/PlayGraph.h"
#include "video/DisplayManager.h"
#include "video/RenderScope.h"

namespace {
// Holds the decoder lock unless the caller is the play thread.
class DecoderGuard {
public:
    DecoderGuard(CLock& lock, bool needed) : m_pLock(needed ? &lock : nullptr) {
        if (m_pLock != nullptr) m_pLock->Lock();
    }
    ~DecoderGuard() {
        if (m_pLock != nullptr) m_pLock->Unlock();
    }
    DecoderGuard(const DecoderGuard&) = delete;
    DecoderGuard& operator=(const DecoderGuard&) = delete;

private:
    CLock* m_pLock;
};
} // namespace

VideoRender* CPlayGraph::MakeRender(HWND window) {
    return CreateVideoRender(m_nRenderMode.load(), m_nPort.load(), window, 0, 0, &CDisplayManager::DrawHook,
                             m_nWidth.load(), m_nHeight.load());
}

uint32_t CPlayGraph::SetRenderMode(uint32_t mode) {
    m_nRenderMode.store(mode);
    return 1;
}

void CPlayGraph::RectangleRegion(const RECT* rect) {
    DecoderGuard guard(m_decoderLock, !OnPlayThread());
    IDecode* decoder = m_pDecoder;
    if (decoder == nullptr) return;
    CAutoLock render(&decoder->RenderLock());
    if (decoder->m_pRender[0] != nullptr) decoder->m_pRender[0]->RectangleRegion(rect);
}

void CPlayGraph::SetDrawTextEnable(uint8_t enable) {
    DecoderGuard guard(m_decoderLock, !OnPlayThread());
    IDecode* decoder = m_pDecoder;
    if (decoder == nullptr) return;
    CAutoLock render(&decoder->RenderLock());
    if (decoder->m_pRender[0] != nullptr) decoder->m_pRender[0]->SetDrawTextEnable(enable);
}

void CPlayGraph::SetDrawText(uint8_t enable, const void* text, uint32_t a, uint32_t b, uint32_t c) {
    DecoderGuard guard(m_decoderLock, !OnPlayThread());
    IDecode* decoder = m_pDecoder;
    if (decoder == nullptr) return;
    CAutoLock render(&decoder->RenderLock());
    if (decoder->m_pRender[0] != nullptr) decoder->m_pRender[0]->SetDrawText(enable, text, a, b, c);
}

uint32_t CPlayGraph::ChangeWnd(HWND window) {
    // Asked for from a draw callback, inside a renderer's Render on the play thread: changing the
    // window now would free what that renderer is still drawing with. The change is made as soon
    // as the Render ends.
    if (OnPlayThread() && CRenderScope::Defer([this, window] { ChangeWnd(window); })) return 1;
    DecoderGuard guard(m_decoderLock, !OnPlayThread());
    // The graph's window is the one a decoder made later (another codec) draws into, and the
    // decoder's own is the one its Reset (after a damaged frame) moves renderer 0 to: both
    // follow the change, so neither brings the picture back to the old window.
    m_hWnd.store(window);
    IDecode* decoder = m_pDecoder;
    if (decoder == nullptr) return 0;
    CAutoLock render(&decoder->RenderLock());
    decoder->m_hWnd = window;
    VideoRender*& slot = decoder->m_pRender[0];
    if (window == nullptr) {
        VideoRender* old = slot;
        slot = nullptr;
        delete old;
    } else if (slot != nullptr) {
        slot->ChangeWnd(window);
    } else {
        slot = MakeRender(window);
    }
    return 1;
}

uint32_t CPlayGraph::SetDisplayRegion(uint32_t region, HWND window, const RECT* rect, int32_t enable) {
    DecoderGuard guard(m_decoderLock, !OnPlayThread());
    IDecode* decoder = m_pDecoder;
    if (decoder == nullptr || region >= DECODE_REGION_COUNT) return 0;
    CAutoLock render(&decoder->RenderLock());
    if (enable != 0 && rect != nullptr)
        decoder->m_rcRegion[region] = *rect;
    else
        decoder->m_rcRegion[region] = RECT{0, 0, 0, 0};
    if (region == 0) return 1;
    VideoRender*& slot = decoder->m_pRender[region];
    if (window != nullptr) {
        if (slot == nullptr) slot = MakeRender(window);
    } else if (slot != nullptr) {
        VideoRender* old = slot;
        slot = nullptr;
        delete old;
    }
    return 1;
}

int32_t CPlayGraph::SetColor(uint32_t region, uint32_t brightness, uint32_t contrast, uint32_t saturation,
                             uint32_t hue) {
    DecoderGuard guard(m_decoderLock, !OnPlayThread());
    IDecode* decoder = m_pDecoder;
    if (decoder == nullptr || region >= DECODE_REGION_COUNT) return 0;
    // 32-bit arithmetic as the stored records always had, wrapped instead of overflowing.
    auto i32 = [](int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); };
    ColorSetting& c = decoder->m_color[region];
    c.brightness = i32(int64_t{i32(brightness)} * 4 - 256);
    c.contrast = i32(int64_t{i32(contrast)} * 2);
    c.saturation = i32(saturation);
    c.hue = i32(i32(int64_t{i32(hue)} * 45) / 16 - 180);
    return 1;
}

int32_t CPlayGraph::GetColor(uint32_t region, uint32_t* brightness, uint32_t* contrast, uint32_t* saturation,
                             uint32_t* hue) {
    DecoderGuard guard(m_decoderLock, !OnPlayThread());
    IDecode* decoder = m_pDecoder;
    if (decoder == nullptr || region >= DECODE_REGION_COUNT || brightness == nullptr || contrast == nullptr ||
        saturation == nullptr || hue == nullptr)
        return 0;
    auto i32 = [](int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); };
    const ColorSetting& c = decoder->m_color[region];
    *brightness = static_cast<uint32_t>(i32(int64_t{c.brightness} + 256) / 4);
    *contrast = static_cast<uint32_t>(c.contrast / 2);
    *saturation = static_cast<uint32_t>(c.saturation);
    *hue = static_cast<uint32_t>(i32(int64_t{i32(int64_t{c.hue} + 180)} * 16) / 45);
    return 1;
}
