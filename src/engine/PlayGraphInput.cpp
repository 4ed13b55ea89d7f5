// Play graph input: the parser feed, frame dispatch, time stamps, frame rate and the choice of
// the video decoder.
#include <new>

#include "common/DebugPrint.h"
#include "decode/IDecode.h"
#include "engine/PlayGraph.h"
#include "video/DisplayManager.h"

namespace {
IDecode* MakeVideoDecoder(uint32_t codec) {
    PlayGraphDecoderFactory factory = g_pPlayGraphDecoderFactory.load();
    if (factory != nullptr) return factory(codec);
    return CreateFfmpegVideoDecoder(codec);
}
} // namespace

int32_t CPlayGraph::InputData(const uint8_t* data, uint32_t length) {
    m_playThreadId.store(std::this_thread::get_id());
    // Resets asked for by client threads are made here, where nothing else uses the parser.
    ApplyParserReset();
    if (data == nullptr || length == 0) return 0;
    m_parser.InputData(data, length);
    DispatchFrames();
    return 0;
}

int32_t CPlayGraph::EndOfStream() {
    m_playThreadId.store(std::this_thread::get_id());
    ApplyParserReset();
    if (Halted() || m_bSeekRetry) return 0;
    if (m_parser.GetStreamKind() == 2 && (m_nCodec == 2 || m_nCodec == 4)) {
        // Access unit delimiters begin a unit, which ends the one the parser still holds (the
        // second one closes the first, so the parser need not wait for more bytes).
        static const uint8_t kH264Aud[] = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x09, 0xF0};
        static const uint8_t kH265Aud[] = {0, 0, 0, 1, 0x46, 0x01, 0x50, 0, 0, 0, 1, 0x46, 0x01, 0x50};
        if (m_nCodec == 2)
            m_parser.InputData(kH264Aud, sizeof(kH264Aud));
        else
            m_parser.InputData(kH265Aud, sizeof(kH265Aud));
        DispatchFrames();
        if (m_bSeekRetry) return 0;
    }
    IDecode* decoder = m_pDecoder;
    if (decoder == nullptr || m_nCodec == 3 || !m_bKeyFrameSeen.load()) return 0;
    if (!m_bDecodeOnly.load() && !m_bVideoInput.load()) return 0;
    // Each call gives one held picture (shown one frame step after the one before); 0 once none
    // is left.
    bool paced = m_nPlayMode.load() != 2;
    for (int i = 0; i < 64; ++i) {
        // Pictures before a seek's target, or shown before an earlier drain, come out unseen: no
        // pacing, no pause hold.
        const bool hidden = m_nSeekSkip > 0 || m_nSeekKeyTag > 0;
        NoteWakes();
        if (!hidden) {
            if (m_bPaused.load())
                m_bPaceFromNow = true;
            else if (paced)
                PaceHeldPicture();
            HoldWhilePaused(decoder);
        }
        if (Halted()) return 0;
        // From here the decoder drops its references: frames the file gets later are decoded on
        // from the kept ones.
        m_bDrained = true;
        if (DecodePart(decoder, nullptr, 0, nullptr, false) <= 0) break;
    }
    SettleOwedFrames();
    return 0;
}

void CPlayGraph::DispatchFrames() {
    uint32_t port = m_nPort.load();
    for (;;) {
        NoteWakes();
        // A seek that needs to start earlier takes no more frames from here.
        if (Halted() || m_bSeekRetry) return;
        FrameInfo* fi = m_parser.GetNextFrame();
        m_pFrameInfo = fi;
        if (fi == nullptr) return;
        // A record whose payload pointer is missing carries nothing.
        uint32_t payloadLen = fi->pPayload != nullptr ? fi->nPayloadLen : 0;
        if (fi->nType == 3 && fi->nFrameLen == 0) continue;
        // User data goes to the water-info callback and no further.
        if (fi->nType == 3 && fi->nSubType == 5) {
            ReportUserData(fi);
            continue;
        }
        if (payloadLen == 0) {
            m_bKeyFrameSeen.store(0);
            continue;
        }
        // Analysis text: parsed and reported (when a callback is set); the frame goes no further.
        if (fi->nType == 3 && fi->nSubType == 6) {
            ReportAnalysis(fi);
            continue;
        }
        // QMAV records carry a CRC-32 of their payload in the extension area.
        if (m_parser.GetStreamKind() == 8) CheckExtensionCrc(fi);
        if (fi->nType == 1 && fi->nSubType == 0) {
            OnKeyFrame(fi);
        } else if (fi->nType == 1 && fi->nSubType == 1 && m_bFirstKeyDone.load()) {
            m_nFramesSinceKey.fetch_add(1);
        }
        if (port == 99 || port == 100 || m_bHaveKeyFrame.load()) ProcessFrame(fi);
    }
}

void CPlayGraph::OnKeyFrame(const FrameInfo* fi) {
    if (fi->nCodec != m_nCodec) SelectDecoder(fi->nCodec);
    uint32_t stamp = fi->nTimeStamp;
    if (m_nFirstTimeStamp.load() == 0) m_nFirstTimeStamp.store(stamp);
    if (stamp != 0) m_nCurTimeStamp.store(stamp);
    m_nFramesSinceKey.store(0);
    m_bKeyFrameSeen.store(1);
    m_bHaveKeyFrame.store(1);
    m_nCodecFlag.store(fi->nCodecFlag);
    if (fi->nCodecFlag == 5 && m_nCodec == 5) SetCurrentDecoder(m_pMJpegDecoder);
    if (fi->nFrameRate != m_filerate.load()) {
        uint32_t rate = fi->nFrameRate;
        DebugPrint("m_filerate %d \n", static_cast<int>(rate));
        if (rate < 4 || rate > 100) rate = 25;
        m_filerate.store(rate);
        if (m_nFixedFps.load() == 0 && !m_bDecodeOnly.load())
            m_playClock.SetFps(static_cast<int32_t>(m_nSpeedStep.load() * rate / 25));
    }
    m_bFirstKeyDone.store(1);
    {
        std::lock_guard<std::mutex> guard(m_timeLock);
        m_keyDateTime[0] = fi->nYear;
        m_keyDateTime[1] = fi->nMonth;
        m_keyDateTime[2] = fi->nDay;
        m_keyDateTime[3] = fi->nHour;
        m_keyDateTime[4] = fi->nMinute;
        m_keyDateTime[5] = fi->nSecond;
    }
    m_nKeyTimeStamp.store(stamp);
}

void CPlayGraph::SetCurrentDecoder(IDecode* decoder) {
    CAutoLock guard(&m_decoderLock);
    m_pDecoder = decoder;
}

void CPlayGraph::SelectDecoder(uint32_t codec) {
    {
        // The old decoder goes with its renderers; no display control can be inside it now.
        CAutoLock guard(&m_decoderLock);
        IDecode* old = m_pDecoder;
        if (old != nullptr && old != m_pMJpegDecoder) {
            if (old == m_pH264Decoder) m_pH264Decoder = nullptr;
            if (old == m_pH265Decoder) m_pH265Decoder = nullptr;
            m_pDecoder = nullptr;
            delete old;
        }
        m_pDecoder = nullptr;
    }
    m_nCodec = codec;
    m_nDecoderIn = m_nDecoderOut = 0;
    IDecode** slot = codec == 2 ? &m_pH264Decoder : codec == 4 ? &m_pH265Decoder : nullptr;
    if (slot != nullptr) {
        if (*slot == nullptr) {
            IDecode* decoder = nullptr;
            try {
                decoder = MakeVideoDecoder(codec);
                if (decoder != nullptr)
                    decoder->Init(m_nPort.load(), m_hWnd.load(), &CDisplayManager::DrawHook,
                                  m_nRenderMode.load());
            } catch (const std::bad_alloc&) {
                delete decoder;
                decoder = nullptr;
            }
            if (decoder == nullptr) {
                // Nothing to decode with: the next key frame of this codec tries again.
                m_nCodec = 0;
                return;
            }
            CAutoLock guard(&m_decoderLock);
            *slot = decoder;
        }
        SetCurrentDecoder(*slot);
    } else if (codec == 5) {
        SetCurrentDecoder(m_pMJpegDecoder);
    }
}

void CPlayGraph::DeleteVideoDecoders() {
    CAutoLock guard(&m_decoderLock);
    m_pDecoder = nullptr;
    delete m_pH264Decoder;
    m_pH264Decoder = nullptr;
    delete m_pH265Decoder;
    m_pH265Decoder = nullptr;
    delete m_pMJpegDecoder;
    m_pMJpegDecoder = nullptr;
}
