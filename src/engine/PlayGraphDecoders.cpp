// The video decoders the play graph makes for a key frame's codec.
#include <new>

#include "decode/ChipMJpegDecoder.h"
#include "decode/FfmpegVideoDecoder.h"
#include "engine/PlayGraph.h"
#include "video/DisplayManager.h"

// The caller owns the result and must Init it. Null for other codecs makes SelectDecoder retry at
// the next key frame.
IDecode* CreateFfmpegVideoDecoder(uint32_t codec) {
    if (codec == 2) return new FfmpegH264VideoDecoder();
    if (codec == 4) return new FfmpegH265VideoDecoder();
    return nullptr;
}

void CPlayGraph::PrepareMJpegDecoder() {
    IDecode* decoder = nullptr;
    {
        CAutoLock guard(&m_decoderLock);
        // A decoder left from an earlier call is kept and initialised again.
        if (m_pMJpegDecoder == nullptr) m_pMJpegDecoder = new (std::nothrow) ChipMJpegDecoder();
        decoder = m_pMJpegDecoder;
    }
    if (decoder == nullptr) return;
    if (decoder->Init(m_nPort.load(), m_hWnd.load(), &CDisplayManager::DrawHook, m_nRenderMode.load()) == 0) return;
    CAutoLock guard(&m_decoderLock);
    // Init failed: m_pDecoder must let go before the delete, since display controls use it under
    // this lock.
    if (m_pDecoder == m_pMJpegDecoder) m_pDecoder = nullptr;
    delete m_pMJpegDecoder;
    m_pMJpegDecoder = nullptr;
}
