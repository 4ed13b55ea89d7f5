// Play graph frame processing: the video path with its pacing, the H.265 split, the decoding
// and the hand-out of pictures, and the audio path (decode, record, sound switch, output).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "api/CallBackManager.h"
#include "api/PortManager.h"
#include "decode/AudioDecoder.h"
#include "decode/IDecode.h"
#include "engine/PlayGraph.h"

namespace {
DWORD Now() {
    PlayGraphTickSource tick = g_pPlayGraphTickSource.load();
    return tick != nullptr ? tick() : GetTickCount();
}

// A double moved into i32 range before the conversion (an out-of-range conversion is undefined).
int32_t ToInt32(double v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// The NAL unit types an Annex B frame holds (bit t for type t) and the type of its first slice
// (-1 without one).
struct NalScan {
    uint64_t types = 0;
    int firstSlice = -1;
    bool Has(int t) const { return (types >> t) & 1; }
};
NalScan ScanNals(const uint8_t* data, uint32_t length, bool hevc) {
    NalScan scan;
    if (data == nullptr) return scan;
    for (uint32_t i = 0; i + 3 < length; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        const int t = hevc ? (data[i + 3] >> 1) & 0x3F : data[i + 3] & 0x1F;
        scan.types |= uint64_t(1) << t;
        const bool slice = hevc ? t < 32 : (t >= 1 && t <= 5);
        if (slice && scan.firstSlice < 0) scan.firstSlice = t;
        i += 2;
    }
    return scan;
}

int64_t ToInt64(double v) {
    if (!(v == v)) return 0;
    if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}
} // namespace

int32_t CPlayGraph::ProcessFrame(const FrameInfo* fi) {
    if (fi->nType == 1) {
        if (m_bDecodeOnly.load() || m_bVideoInput.load()) ProcessVideo(fi);
    } else if (fi->nType == 2) {
        ProcessAudio(fi);
    }
    return 0;
}

void CPlayGraph::EmptyNotice() {
    FrameOutputCallback output = m_pFrameOutput.load();
    if (output != nullptr) output(m_nPort.load(), nullptr, 0, 1, 0, 0, 0);
}

int32_t CPlayGraph::NotifyDemux(const FrameInfo* fi) {
    uint32_t port = m_nPort.load();
    if (!IsValidPort(static_cast<int32_t>(port))) return -1;
    CCallBackManager* callbacks = g_portManager.m_pCallBack[port].load();
    if (callbacks == nullptr || !callbacks->IsSet(9) || !m_bKeyFrameSeen.load()) return -1;
    callbacks->OnDemux(fi);
    return 0;
}

uint8_t* CPlayGraph::EnsurePicture() {
    int32_t w = m_nWidth.load(), h = m_nHeight.load();
    int32_t capW = w > PLAYGRAPH_PICTURE_MIN_WIDTH ? w : PLAYGRAPH_PICTURE_MIN_WIDTH;
    int32_t capH = h > PLAYGRAPH_PICTURE_MIN_HEIGHT ? h : PLAYGRAPH_PICTURE_MIN_HEIGHT;
    if (m_pPicture != nullptr && capW <= m_nPicCapWidth && capH <= m_nPicCapHeight) return m_pPicture.get();
    m_pPicture.reset();
    m_nPicCapWidth = m_nPicCapHeight = 0;
    // Left uninitialised on purpose: only the pages a picture is copied into are ever touched.
    m_pPicture.reset(new (std::nothrow) uint8_t[static_cast<size_t>(capW) * capH * 3 / 2]);
    if (m_pPicture == nullptr) return nullptr;
    m_nPicCapWidth = capW;
    m_nPicCapHeight = capH;
    return m_pPicture.get();
}

void CPlayGraph::ProcessVideo(const FrameInfo* fi) {
    // Predicted frames after a loss of the reference wait for the next key frame. (Before the
    // target of a seek is shown nothing is counted: the counter already names the target.)
    if (!m_bKeyFrameSeen.load()) {
        if (m_bFirstKeyDone.load() && !m_bSeekShowPending) EmptyNotice();
        return;
    }
    if (m_bFast.load() && fi->nSubType != 0) return;
    NotifyDemux(fi);
    IDecode* decoder = m_pDecoder; // only this thread changes it
    if (m_nCodec == 3 || decoder == nullptr) return;
    if ((m_bSeekAtKey || m_bSeekCountRasl) && !FollowSeekIntoOpenGop(fi, decoder)) return;
    // The frame's tag goes with it through the decoder while a seek counts by tags.
    decoder->SetFrameTag(m_nTagNext >= 0 ? m_nTagNext++ : -1);
    if (fi->nSubType == 0) {
        // A key frame needs nothing before it: the kept frames start again here. Pictures the
        // decoder still holds from before it come out first.
        m_keptBytes.clear();
        m_keptLengths.clear();
        m_bKeeping = m_nPlayMode.load() == 0;
        m_nHeldAtKey = m_nDecoderIn > m_nDecoderOut ? m_nDecoderIn - m_nDecoderOut : 0;
        m_nOutSinceKey = 0;
        m_bDrained = false;
    } else if (m_bDrained) {
        m_bDrained = false;
        if (!m_bKeeping) {
            // The references went with the drain and were not kept: wait for the next key frame.
            m_bKeyFrameSeen.store(0);
            EmptyNotice();
            return;
        }
        ReplayKeptFrames(decoder);
    }

    const uint8_t* data = fi->pPayload;
    uint32_t length = fi->nPayloadLen;
    // Frames decoded unseen before a seek's target are neither paced nor held.
    const bool shows = m_nSeekSkip == 0 && m_nSeekKeyTag == 0;
    const bool paced = m_nPlayMode.load() != 2;
    // The decode time of a paced frame counts when it gives a picture the client sees.
    bool timed = false;
    uint32_t decodeStart = 0;
    if (shows) {
        // A paused graph is not paced: a step shows its picture at once.
        if (m_bPaused.load()) {
            m_bPaceFromNow = true;
        } else if (paced) {
            Pace(fi);
            timed = true;
        }
        HoldWhilePaused(decoder);
        if (Halted()) return; // a seek or a stop came while held
        decodeStart = Now();
    }
    if (paced) {
        if (fi->nCodec == 4) {
            int32_t n = SplitH265AccessUnit(data, static_cast<int32_t>(length));
            if (n > 0 && static_cast<uint32_t>(n) != length) {
                OutputDebugStringA("\n!!!!!! double frame!!!!!!");
                // The first picture is handed out like any other, but the frame is recorded once.
                DecodePart(decoder, data, static_cast<uint32_t>(n), fi, false);
                data += n;
                length -= static_cast<uint32_t>(n);
            }
        }
    }
    int32_t r = DecodePart(decoder, data, length, fi, true);
    if (timed && r > 0) NoteDecodeTime(fi->nSubType == 0 ? 0 : 1, Now() - decodeStart);
    if (r == 0 || r == -11 || r == -12) {
        NoPictureYet();
    } else if (r < 0) {
        if (!m_bSeekShowPending) EmptyNotice();
        m_nWidth.store(0);
        m_nHeight.store(0);
        decoder->Reset();
        m_nOwedFrames = 0;
        m_nDecoderIn = m_nDecoderOut = 0;
        m_bKeyFrameSeen.store(0);
    }
}

bool CPlayGraph::FollowSeekIntoOpenGop(const FrameInfo* fi, IDecode* decoder) {
    const bool hevc = fi->nCodec == 4;
    const uint32_t length = fi->pPayload != nullptr ? fi->nPayloadLen : 0;
    if (m_bSeekAtKey) {
        // The seek's key frame (the first frame after it).
        m_bSeekAtKey = false;
        if (fi->nSubType != 0 || (fi->nCodec != 2 && !hevc)) return true;
        const NalScan scan = ScanNals(fi->pPayload, length, hevc);
        if (!hevc) {
            // An I frame without IDR (a recovery point): B-frames after it may be shown before it
            // and need the group before; the decoder drops them when it starts here.
            if (!scan.Has(5) && m_bSeekMayRetry && decoder->TagsPictures()) {
                m_bSeekRetry = true;
                return false;
            }
        } else if (scan.Has(21) || scan.Has(16) || scan.Has(17) || scan.Has(18)) {
            // A CRA (or BLA) key frame: the RASL pictures after it are dropped by the decoder.
            m_bSeekCountRasl = true;
        }
        return true;
    }
    // A frame after the CRA key frame: RASL pictures (and RADL) come before the trailing ones.
    const int type = ScanNals(fi->pPayload, length, hevc).firstSlice;
    if (!m_bSeekShowPending || (type != 6 && type != 7 && type != 8 && type != 9)) {
        m_bSeekCountRasl = false;
        return true;
    }
    if (type == 8 || type == 9) {
        // A RASL picture is shown before the key frame but never comes out of the decoder here:
        // the seek's target is a later picture, one fewer to pass, or this one (which needs the
        // group before; without one the next picture is shown).
        if (m_nSeekSkip == 0) {
            m_bSeekCountRasl = false;
            if (!m_bSeekMayRetry || !decoder->TagsPictures()) return true;
            m_bSeekRetry = true;
            return false;
        }
        --m_nSeekSkip;
    }
    return true;
}

void CPlayGraph::NoPictureYet() {
    // The picture may come out with a later frame (reordering): counted then, once.
    if (++m_nOwedFrames <= PLAYGRAPH_MAX_HELD_FRAMES) return;
    --m_nOwedFrames;
    if (!m_bSeekShowPending) EmptyNotice();
}

void CPlayGraph::SettleOwedFrames() {
    // After the drain no picture is left: frames that never gave one are counted now.
    for (; m_nOwedFrames > 0; --m_nOwedFrames)
        if (!m_bSeekShowPending) EmptyNotice();
}

void CPlayGraph::HoldWhilePaused(IDecode* decoder) {
    uint64_t served = 0;
    {
        std::lock_guard<std::mutex> lock(m_waitLock);
        served = m_nRequestSeq;
    }
    if (m_bPictureRequest.load()) served = 0; // a request that waits already is answered too
    for (;;) {
        if (VideoHoldEnds()) return;
        uint64_t seq = 0;
        {
            std::lock_guard<std::mutex> lock(m_waitLock);
            seq = m_nRequestSeq;
        }
        if (seq != served) {
            served = seq;
            if (m_bPictureRequest.load()) ServeShownPicture(decoder);
        }
        std::unique_lock<std::mutex> lock(m_waitLock);
        const uint64_t wake = m_nWakeCount;
        m_waitCv.wait_for(lock, std::chrono::milliseconds(100),
                          [&] { return VideoHoldEnds() || m_nWakeCount != wake || m_nRequestSeq != served; });
    }
}

void CPlayGraph::ServeShownPicture(IDecode* decoder) {
    if (decoder == nullptr || m_bDecodeOnly.load()) return;
    uint8_t* picture = EnsurePicture();
    if (picture == nullptr) return;
    int32_t w = m_nPicCapWidth, h = m_nPicCapHeight;
    if (decoder->CopyShownPicture(picture, &w, &h) > 0 && w > 0 && h > 0) ServeRequest(picture, w, h);
}

void CPlayGraph::KeepFrame(const uint8_t* data, uint32_t length) {
    if (!m_bKeeping || data == nullptr || length == 0) return;
    if (m_keptBytes.size() + length > PLAYGRAPH_MAX_KEPT_BYTES) {
        m_bKeeping = false;
        m_keptBytes.clear();
        m_keptLengths.clear();
        return;
    }
    try {
        m_keptBytes.insert(m_keptBytes.end(), data, data + length);
        m_keptLengths.push_back(length);
    } catch (const std::bad_alloc&) {
        m_bKeeping = false;
        m_keptBytes.clear();
        m_keptLengths.clear();
    }
}

int32_t CPlayGraph::Decode(IDecode* decoder, const uint8_t* data, uint32_t length, uint8_t* picture,
                           int32_t* width, int32_t* height, bool alsoDraw) {
    const bool drain = data == nullptr || length == 0;
    if (!drain) ++m_nDecoderIn;
    const int32_t r = decoder->DecodeVideo(data, length, picture, width, height, alsoDraw);
    if (r > 0) {
        ++m_nDecoderOut;
        ++m_nOutSinceKey;
    } else if (drain) {
        m_nDecoderIn = m_nDecoderOut = 0; // drained: the decoder holds nothing now
    }
    return r;
}

void CPlayGraph::ReplayKeptFrames(IDecode* decoder) {
    // The pictures of this group shown before the drain come out of the decoder again, hidden:
    // the first picture shown after them is the first one the client has not seen yet. (What came
    // out after the key frame began with the pictures held from before it, which a decoder that
    // starts at the key frame does not give again.)
    m_nSeekSkip = m_nOutSinceKey > m_nHeldAtKey ? m_nOutSinceKey - m_nHeldAtKey : 0;
    m_nHeldAtKey = 0;
    m_nOutSinceKey = 0;
    size_t at = 0;
    for (uint32_t length : m_keptLengths) {
        if (Halted()) break;
        int32_t w = 0, h = 0;
        // A buffer of size 0 x 0 takes no copy, and without alsoDraw nothing is drawn.
        uint8_t none = 0;
        const int32_t r = Decode(decoder, m_keptBytes.data() + at, length, &none, &w, &h, false);
        at += length;
        if (r > 0 && m_nSeekSkip > 0) --m_nSeekSkip;
        if (r < 0 && r != -11 && r != -12) break;
    }
}

int32_t CPlayGraph::DecodePart(IDecode* decoder, const uint8_t* data, uint32_t length, const FrameInfo* fi,
                               bool last) {
    const bool drain = data == nullptr || length == 0;
    KeepFrame(data, length);
    if (m_nSeekSkip > 0 || m_nSeekKeyTag > 0) {
        // Before a seek's target (or shown before an end-of-file drain): decoded into a 0 x 0
        // buffer, which takes no copy and draws nothing; the picture is not handed out, recorded
        // or counted.
        int32_t w = 0, h = 0;
        uint8_t none = 0;
        int32_t r = Decode(decoder, data, length, &none, &w, &h, false);
        if (r <= 0) return r;
        if (drain && m_nOwedFrames > 0) --m_nOwedFrames;
        if (w > 0 && h > 0 && (w != m_nWidth.load() || h != m_nHeight.load())) {
            m_nWidth.store(w);
            m_nHeight.store(h);
        }
        if (m_nSeekKeyTag > 0) {
            // A picture of a frame before the seek's key frame only served as a reference.
            const int64_t tag = decoder->PictureTag();
            if (tag >= 0 && tag < m_nSeekKeyTag) return r;
            // From the key frame's group on every picture counts; without a skip left this one
            // is the target.
            m_nSeekKeyTag = 0;
            m_nTagNext = -1;
            if (m_nSeekSkip == 0) return ShowPicture(decoder, data, length, fi, last, true);
        }
        --m_nSeekSkip;
        return r;
    }
    return ShowPicture(decoder, data, length, fi, last, false);
}

int32_t CPlayGraph::ShowPicture(IDecode* decoder, const uint8_t* data, uint32_t length, const FrameInfo* fi,
                                bool last, bool presentLast) {
    const bool drain = data == nullptr || length == 0;
    bool decodeOnly = m_bDecodeOnly.load() != 0;
    bool request = m_bPictureRequest.load() != 0;
    bool want = m_bWantPictures.load() != 0;
    uint8_t* picture = nullptr;
    if (decodeOnly || request || want) picture = EnsurePicture();
    int32_t w = picture != nullptr ? m_nPicCapWidth : m_nWidth.load();
    int32_t h = picture != nullptr ? m_nPicCapHeight : m_nHeight.load();
    int32_t capW = w, capH = h;
    // In a window the picture is drawn as well when it is also wanted as data.
    const bool alsoDraw = picture != nullptr && !decodeOnly;
    int32_t r = presentLast ? decoder->PresentLastPicture(picture, &w, &h, alsoDraw)
                            : Decode(decoder, data, length, picture, &w, &h, alsoDraw);
    if (r <= 0) {
        // A frame that reached the decoder is recorded whatever came out of it (a key frame
        // whose picture is held back for reordering, a frame the decoder refused).
        if (last && !drain) RecordFrame(fi, nullptr);
        return r;
    }
    m_nDecodedFrames.fetch_add(1);
    // A picture of the drain belongs to a frame given before (counted already when it was
    // decoded unseen); a paused graph used one step.
    if (!presentLast && drain && m_nOwedFrames > 0) --m_nOwedFrames;
    m_bSeekShowPending = false;
    if (m_bPaused.load() && m_nStepCredit.load() > 0) m_nStepCredit.fetch_sub(1);
    bool copied = picture != nullptr && w > 0 && h > 0 && w <= capW && h <= capH;
    if (copied && request) ServeRequest(picture, w, h);
    // The stored size follows the pictures; the buffer grows when a picture did not fit.
    if ((w != m_nWidth.load() || h != m_nHeight.load()) && w > 0 && h > 0) {
        m_nWidth.store(w);
        m_nHeight.store(h);
        if (m_pPicture != nullptr && (w > m_nPicCapWidth || h > m_nPicCapHeight)) {
            EnsurePicture();
            picture = nullptr; // the old buffer is gone with this picture
            copied = false;
        }
    }
    FrameOutputCallback output = m_pFrameOutput.load();
    if (output != nullptr) {
        if (want && copied)
            output(m_nPort.load(), picture, static_cast<uint32_t>(static_cast<size_t>(w) * h * 3 / 2), 1,
                   static_cast<uint32_t>(w), static_cast<uint32_t>(h), 0);
        else
            output(m_nPort.load(), nullptr, 0, 1, 0, 0, 0);
    }
    // A picture the drain gives belongs to a frame recorded when it was handed over.
    if (last && !drain) RecordFrame(fi, copied ? picture : nullptr);
    return r;
}

void CPlayGraph::RecordFrame(const FrameInfo* fi, const uint8_t* picture) {
    switch (m_nFileType.load()) {
    case 4:
        WriteRecord(nullptr, 0, m_pFrameInfo);
        break;
    case 0:
    case 2: {
        const uint32_t bytes =
            static_cast<uint32_t>(static_cast<size_t>(m_nWidth.load()) * m_nHeight.load() * 3 / 2);
        WriteRecord(picture, picture != nullptr ? bytes : 0, fi);
        break;
    }
    default:
        break;
    }
}

void CPlayGraph::NoteDecodeTime(int kind, uint32_t ms) {
    // Longer than a second is a stall (a paused client callback, say), not a decode time.
    if (ms > 1000) return;
    double& mean = m_dDecodeMs[kind];
    mean = mean < 0 ? ms : mean + (static_cast<double>(ms) - mean) / 8.0;
}

void CPlayGraph::Pace(const FrameInfo* fi) {
    bool key = fi->nSubType == 0;
    uint32_t now = Now();
    if (m_bPaceRestart && key) {
        m_nDueTick.store(now);
        m_bPaceRestart = 0;
        m_nFrameInterval = 1000 / m_filerate.load();
    }
    if (m_bPaceFromNow) {
        // The first frame shown after a seek or a step is due now, the next ones one step apart.
        m_nDueTick.store(now);
        m_bPaceFromNow = false;
    }
    double factor = m_dSpeedFactor.load();
    // A fixed playing rate takes the place of the stream's rate.
    const uint32_t fixed = m_nFixedFps.load();
    const uint32_t interval = fixed != 0 ? 1000 / fixed : m_nFrameInterval;
    int32_t step = ToInt32(interval * factor);
    uint32_t due = m_nDueTick.load();
    int32_t wait = static_cast<int32_t>(due - now);
    due += static_cast<uint32_t>(step);
    if (key) {
        if (m_nPrevSubType == 0) {
            int32_t d = static_cast<int32_t>(m_nPrevKeyTimeStamp - fi->nTimeStamp);
            if (m_nPrevKeyDelta != 0 && d == m_nPrevKeyDelta)
                due = static_cast<uint32_t>(ToInt64(static_cast<double>(due) + d * factor * 1000.0));
            m_nPrevKeyDelta = d;
        }
        m_nPrevKeyTimeStamp = fi->nTimeStamp;
    }
    m_nDueTick.store(due);
    m_nPrevSubType = static_cast<int32_t>(fi->nSubType);
    // The wait ends early by the expected decode time of this kind of frame (never more than a
    // frame step), so that the picture, not the start of its decoding, comes out when due.
    const double expected = m_dDecodeMs[key ? 0 : 1];
    if (expected > 0 && step > 0) wait -= std::min(static_cast<int32_t>(std::lround(expected)), step);
    char trace[100];
    std::snprintf(trace, sizeof(trace), "\n t=%d", wait);
    OutputDebugStringA(trace);
    if (wait > 0) PaceWait(static_cast<uint32_t>(wait));
}

void CPlayGraph::PaceHeldPicture() {
    if (m_bPaceRestart) return; // no key frame was paced yet
    uint32_t now = Now();
    if (m_bPaceFromNow) {
        m_nDueTick.store(now);
        m_bPaceFromNow = false;
    }
    uint32_t due = m_nDueTick.load();
    int32_t wait = static_cast<int32_t>(due - now);
    const uint32_t fixed = m_nFixedFps.load();
    const uint32_t interval = fixed != 0 ? 1000 / fixed : m_nFrameInterval;
    m_nDueTick.store(due + static_cast<uint32_t>(ToInt32(interval * m_dSpeedFactor.load())));
    if (wait > 0) PaceWait(static_cast<uint32_t>(wait));
}

void CPlayGraph::PaceWait(uint32_t ms) {
    // No legitimate frame step is longer; crafted stamps must not hold the play thread for days.
    if (ms > PLAYGRAPH_MAX_PACE_WAIT_MS) ms = PLAYGRAPH_MAX_PACE_WAIT_MS;
    PlayGraphPaceHook hook = g_pPlayGraphPaceHook.load();
    if (hook != nullptr) {
        hook(m_nPort.load(), ms);
        return;
    }
    std::unique_lock<std::mutex> lock(m_waitLock);
    if (PlayGraphWaitObserver observer = g_pPlayGraphWaitObserver.load()) observer(m_nPort.load(), ms);
    m_waitCv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return PaceWaitEnds(); });
}

void CPlayGraph::WaitUntil(uint32_t ms, bool (CPlayGraph::*ends)() const) {
    std::unique_lock<std::mutex> lock(m_waitLock);
    m_waitCv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return (this->*ends)(); });
}

bool CPlayGraph::HoldAudioWhilePaused() {
    // A paused graph holds the play thread here; Start, Stop and Reset wake it at once.
    for (;;) {
        if (StopBegun()) return false;
        if (m_bPaused.load() == 0 || m_bRunning.load() == 0) return true;
        // Single steps drop the sound, and so does a paused seek until its target is shown: only
        // the video hold stops at a picture.
        if (m_bStepping.load() != 0 || m_nStepCredit.load() > 0) return false;
        // A client's picture request (a snapshot) is answered with the picture on screen here
        // too: a paused file whose next frame is sound holds the play thread in this loop.
        if (m_bPictureRequest.load()) ServeShownPicture(m_pDecoder);
        WaitUntil(15, &CPlayGraph::AudioHoldEnds);
        NoteWakes();
    }
}

int32_t CPlayGraph::SplitH265AccessUnit(const uint8_t* data, int32_t length) {
    if (data == nullptr) return -100;
    uint64_t window = 0;
    bool pictureSeen = false;
    for (int32_t i = 0; i < length; ++i) {
        window = (window << 8) | data[i];
        if (i < 5 || ((window >> 24) & 0xFFFFFF) != 0x000001) continue;
        uint32_t type = (data[i - 2] >> 1) & 0x3F;
        bool opensUnit = (type >= 32 && type <= 37) || type == 39 || (type >= 41 && type <= 44) ||
                         (type >= 48 && type <= 55);
        bool slice = type <= 9 || (type >= 16 && type <= 21);
        if (opensUnit) {
            if (pictureSeen) return i - 5;
        } else if (slice && (data[i] & 0x80) != 0) {
            if (pictureSeen) return i - 5;
            pictureSeen = true;
        }
    }
    return -100;
}

void CPlayGraph::ProcessAudio(const FrameInfo* fi) {
    if (m_nFixedFps.load() != 0) return;
    // The sound of frames before a seek's target is not heard: the target is shown first.
    if (m_bSeekShowPending) return;
    if (!HoldAudioWhilePaused()) return;
    uint32_t length = fi->pPayload != nullptr ? fi->nPayloadLen : 0;
    if (length == 0 || length > PLAYGRAPH_MAX_AUDIO_FRAME) return;
    if (m_nPlayMode.load() == 2) {
        uint32_t n = m_playClock.m_audioQueue.GetCount();
        if (n > 2) {
            if (++m_nAudioBacklog > 30) {
                m_nAudioBacklog = 0;
                m_playClock.m_audioQueue.Reset();
            }
        } else {
            m_nAudioBacklog = 0;
        }
    }
    NotifyDemux(fi);
    if (m_pAudioDecoder == nullptr || m_audioBuf == nullptr) return;
    uint32_t codec = fi->nCodec;
    uint32_t rate = fi->nSampleRate;
    // A raw AAC frame (AVI) gets the ADTS head the decoder reads, from the config its record carries.
    const uint8_t* payload = fi->pPayload;
    uint8_t adts[AAC_ADTS_HEAD_BYTES + PLAYGRAPH_MAX_AUDIO_FRAME];
    if (fi->nCodec == 16 && (fi->nAudioConfig & 0x10000u) != 0) {
        const uint32_t made =
            AudioDecoder::MakeAdtsFrame(payload, length, static_cast<uint16_t>(fi->nAudioConfig & 0xFFFFu), adts);
        if (made != 0) {
            length = made;
            payload = adts;
        }
    }
    int32_t bytes = m_pAudioDecoder->DecodeAudio(payload, length, m_audioBuf.get(), &codec, &rate);
    // One channel rule for both output paths and the recording: the decoder's count, but 2 when
    // the frame states 2 channels and the decoder differs (a stereo PCM or G.711 stream).
    uint32_t channels = m_pAudioDecoder->m_nChannels;
    if (fi->nChannels == 2 && channels != 2) channels = 2;
    // The recording keeps the sound of a port whose sound is off. An AVI recording stores the
    // decoded block, so its record says what the block is: 16-bit samples, these channels.
    if (m_nFileType.load() == 2) {
        FrameInfo block = *fi;
        block.nChannels = channels;
        block.nBits = 16;
        WriteRecord(m_audioBuf.get(), bytes > 0 ? static_cast<uint32_t>(bytes) : 0, &block);
    } else {
        WriteRecord(m_audioBuf.get(), bytes > 0 ? static_cast<uint32_t>(bytes) : 0, fi);
    }
    const uint32_t playMode = m_nPlayMode.load();
    const bool decodeOnly = m_bDecodeOnly.load() != 0;
    if (m_bSound.load() == 0 && !decodeOnly) {
        if (playMode == 2 || m_bFirstKeyDone.load()) return;
        // Before the first key frame of a file (ports 99 and 100) the sound goes on as silence.
        if (bytes > 0 && bytes <= static_cast<int32_t>(AUDIO_DECODER_OUT_SIZE))
            std::memset(m_audioBuf.get(), 0, static_cast<size_t>(bytes));
    }
    if (bytes < 1 || bytes > static_cast<int32_t>(AUDIO_DECODER_OUT_SIZE)) return;
    if (decodeOnly || playMode == 0) {
        FrameOutputCallback output = m_pFrameOutput.load();
        if (output != nullptr)
            output(m_nPort.load(), m_audioBuf.get(), static_cast<uint32_t>(bytes), 2, fi->nBits, fi->nSampleRate,
                   channels);
        return;
    }
    if (playMode != 1 && playMode != 2) return;
    m_playClock.StartAudioThread();
    FifoFrame frame;
    frame.context = m_audioBuf.get();
    frame.a = fi->nBits;
    frame.b = fi->nSampleRate;
    frame.length = static_cast<uint32_t>(bytes);
    frame.c = channels;
    if (m_playClock.m_audioQueue.Put(&frame)) return;
    if (playMode == 2) return; // a live stream drops the block at once
    WaitUntil(45, &CPlayGraph::StopBegun);
    for (int attempt = 0; attempt < 3 && !StopBegun(); ++attempt) {
        if (m_playClock.m_audioQueue.Put(&frame)) return;
        WaitUntil(15, &CPlayGraph::StopBegun);
    }
}
