#include "decode/FfmpegVideoDecoder.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/DebugPrint.h"
#include "common/GlobalLocks.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
}
#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>

namespace {

// Copies one plane of a picture out to the caller. Large planes go with non-temporal stores: with
// ordinary stores a 1080p copy-out pushes the codec's reference pictures out of the cache and the
// next decode pays for it again (the caller's buffer is written once and read later, if at all).
void CopyPlane(uint8_t* dst, const uint8_t* src, size_t bytes) {
#if defined(__SSE2__)
    if (bytes >= 256 * 1024) {
        const size_t head = (16 - (reinterpret_cast<uintptr_t>(dst) & 15)) & 15;
        std::memcpy(dst, src, head);
        dst += head;
        src += head;
        bytes -= head;
        size_t i = 0;
        for (; i + 64 <= bytes; i += 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 48), d);
        }
        _mm_sfence();
        std::memcpy(dst + i, src + i, bytes - i);
        return;
    }
#endif
    std::memcpy(dst, src, bytes);
}

// The no-play switch is written by a client thread while play threads read it.
bool NoPlay() {
    return std::atomic_ref<uint32_t>(g_bNoPlay).load(std::memory_order_relaxed) != 0;
}

} // namespace

FfmpegVideoDecoder::FfmpegVideoDecoder(int codecId, CLock& codecLock, bool isH265)
    : m_nCodecId(codecId), m_codecLock(codecLock), m_bH265(isH265) {
    // The packet only ever points at the caller's bytes for one call; it never owns them.
    m_packet = av_packet_alloc();
    if (m_packet == nullptr) DebugPrint("FfmpegVideoDecoder: av_packet_alloc failed\n");
}

FfmpegVideoDecoder::~FfmpegVideoDecoder() {
    if (m_packet != nullptr) {
        m_packet->data = nullptr;
        m_packet->size = 0;
        av_packet_free(&m_packet);
    }
    CloseCodec();
    // ~IDecode releases the renderers.
}

FfmpegH264VideoDecoder::FfmpegH264VideoDecoder()
    : FfmpegVideoDecoder(AV_CODEC_ID_H264, g_ffmpegH264Lock, false) {}

FfmpegH265VideoDecoder::FfmpegH265VideoDecoder()
    : FfmpegVideoDecoder(AV_CODEC_ID_HEVC, g_ffmpegH265Lock, true) {}

int32_t FfmpegVideoDecoder::Init(uint32_t port, HWND window, DrawCallback drawHook, uint32_t renderMode) {
    try {
        {
            // The window is written under the render lock, as the graph's window change does.
            CAutoLock guard(&m_renderLock);
            m_nPort = port;
            m_hWnd = window;
            m_pDrawCallback = drawHook;
            m_nRenderMode = renderMode;
            AttachWindow();
        }
        OpenCodec();
    } catch (...) {
        DebugPrint("FfmpegVideoDecoder: Init failed\n");
    }
    return 0;
}

void FfmpegVideoDecoder::AttachWindow() {
    if (m_hWnd == nullptr) {
        delete m_pRender[0];
        m_pRender[0] = nullptr;
    } else if (m_pRender[0] != nullptr) {
        // A Reset, or a window renderer the display controls made: keep the object.
        m_pRender[0]->ChangeWnd(m_hWnd);
    } else {
        m_pRender[0] = CreateVideoRender(m_nRenderMode, m_nPort, m_hWnd, static_cast<int32_t>(m_nWidth),
                                         static_cast<int32_t>(m_nHeight), m_pDrawCallback,
                                         static_cast<int32_t>(m_nWidth), static_cast<int32_t>(m_nHeight));
    }
}

void FfmpegVideoDecoder::OpenCodec() {
    CAutoLock guard(&m_codecLock);
    if (m_pCodecCtx != nullptr || m_pFrame != nullptr) CloseCodec();
    m_bDraining = false;
    if (m_packet == nullptr) {
        // The construction-time allocation failed: a Reset tries again.
        m_packet = av_packet_alloc();
        if (m_packet == nullptr) {
            DebugPrint("FfmpegVideoDecoder: av_packet_alloc failed\n");
            return;
        }
    }
    m_pCodec = avcodec_find_decoder(static_cast<AVCodecID>(m_nCodecId));
    if (m_bH265)
        DebugPrint("\navcodec_find_decoder %d", static_cast<int>(reinterpret_cast<intptr_t>(m_pCodec)));
    if (m_pCodec == nullptr) {
        DebugPrint("FfmpegVideoDecoder: no decoder for codec %d\n", m_nCodecId);
        return;
    }
    AVCodecContext* ctx = avcodec_alloc_context3(m_pCodec);
    if (ctx == nullptr) {
        DebugPrint("FfmpegVideoDecoder: avcodec_alloc_context3 failed\n");
        return;
    }
    // One decoding thread: pictures come out with the packet that completes them, no frame delay.
    ctx->thread_count = 1;
    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr) {
        DebugPrint("FfmpegVideoDecoder: av_frame_alloc failed\n");
        avcodec_free_context(&ctx);
        return;
    }
    const int r = avcodec_open2(ctx, m_pCodec, nullptr);
    if (r < 0) {
        DebugPrint("FfmpegVideoDecoder: avcodec_open2 failed %d\n", r);
        av_frame_free(&frame);
        avcodec_free_context(&ctx);
        return;
    }
    m_pCodecCtx = ctx;
    m_pFrame = frame;
}

void FfmpegVideoDecoder::CloseCodec() {
    CAutoLock guard(&m_codecLock);
    if (m_pCodecCtx != nullptr) avcodec_free_context(&m_pCodecCtx); // closes it and drops held pictures
    if (m_pFrame != nullptr) av_frame_free(&m_pFrame);
    if (m_pShown != nullptr) av_frame_free(&m_pShown);
    m_pCodecCtx = nullptr;
    m_pFrame = nullptr;
    m_bDraining = false;
    m_bHavePicture = false;
}

int32_t FfmpegVideoDecoder::Reset() {
    CloseCodec();
    try {
        {
            // A client thread may change the window meanwhile (under the render lock): the window
            // is read under that lock and renderer 0 follows it there, so a change is never undone
            // by a reset that read the old window.
            CAutoLock guard(&m_renderLock);
            AttachWindow();
        }
        OpenCodec();
    } catch (...) {
        DebugPrint("FfmpegVideoDecoder: Init failed\n");
    }
    return 0;
}

void FfmpegVideoDecoder::KeepShown() {
    // A reference, not a copy: the codec's buffer stays alive until the next shown picture.
    if (m_pShown == nullptr) m_pShown = av_frame_alloc();
    if (m_pShown == nullptr) return;
    av_frame_unref(m_pShown);
    if (av_frame_ref(m_pShown, m_pFrame) < 0) av_frame_unref(m_pShown);
}

void FfmpegVideoDecoder::Flush() {
    if (m_pCodecCtx == nullptr) return;
    avcodec_flush_buffers(m_pCodecCtx);
    m_bDraining = false;
    m_bHavePicture = false;
}

int32_t FfmpegVideoDecoder::CopyShownPicture(uint8_t* picture, int32_t* width, int32_t* height) {
    if (picture == nullptr || width == nullptr || height == nullptr || m_pShown == nullptr ||
        m_pShown->data[0] == nullptr || m_pFrame == nullptr)
        return 0;
    try {
        // TakePicture reads m_pFrame: it looks at the shown picture for this call.
        std::swap(m_pFrame, m_pShown);
        Picture pic{};
        const bool ok = TakePicture(&pic);
        std::swap(m_pFrame, m_pShown);
        if (!ok || pic.width > *width || pic.height > *height) return 0;
        CopyOut(pic, picture);
        *width = pic.width;
        *height = pic.height;
        return 1;
    } catch (...) {
        return 0;
    }
}

int32_t FfmpegVideoDecoder::SetPictureSize(uint32_t width, uint32_t height) {
    if (width != m_nWidth || height != m_nHeight) {
        m_nWidth = width;
        m_nHeight = height;
        Reset();
    }
    return 0;
}

int FfmpegVideoDecoder::ReceiveOne(const AVPacket* packet, bool* sendError) {
    *sendError = false;
    bool have = false;
    for (int tries = 0;; ++tries) {
        const int r = avcodec_send_packet(m_pCodecCtx, packet);
        if (r >= 0) break;
        if (r == AVERROR(EAGAIN) && tries < 4) {
            // Pictures wait to be taken before FFmpeg accepts more input (a packet that held more
            // than one picture): take one so that this packet is not lost.
            const int rr = avcodec_receive_frame(m_pCodecCtx, m_pFrame);
            if (rr < 0) {
                *sendError = true;
                return rr;
            }
            have = true;
            continue;
        }
        *sendError = true;
        return r;
    }
    if (have) return 1;
    const int r = avcodec_receive_frame(m_pCodecCtx, m_pFrame);
    if (r >= 0) return 1;
    if (r == AVERROR(EAGAIN)) return 0;
    return r;
}

bool FfmpegVideoDecoder::TakePicture(Picture* out) {
    const AVFrame* f = m_pFrame;
    const int w = f->width;
    const int h = f->height;
    if (w <= 0 || h <= 0 || f->data[0] == nullptr || f->data[1] == nullptr || f->data[2] == nullptr)
        return false;

    const int format = f->format;
    const bool planar420 = format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
    if (planar420 && f->linesize[0] > 0 && f->linesize[1] * 2 == f->linesize[0] &&
        f->linesize[2] == f->linesize[1]) {
        // FFmpeg's own planes, as the renderers take them: no copy.
        *out = {f->data[0], f->data[1], f->data[2], w, h, f->linesize[0]};
        return true;
    }
    const bool known = planar420 || format == AV_PIX_FMT_YUV422P || format == AV_PIX_FMT_YUVJ422P ||
                       format == AV_PIX_FMT_YUV444P || format == AV_PIX_FMT_YUVJ444P ||
                       format == AV_PIX_FMT_YUV420P10LE;
    if (!known) {
        if (format != m_nUnsupportedFormat) {
            m_nUnsupportedFormat = format;
            const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
            DebugPrint("FfmpegVideoDecoder: pixel format %s (%d) is not shown\n",
                       name != nullptr ? name : "?", format);
        }
        return false;
    }

    // Convert into a 4:2:0 picture of our own: luma rows `stride` apart, chroma rows stride / 2.
    const size_t stride = (static_cast<size_t>(w) + 31) & ~static_cast<size_t>(31);
    const size_t chromaRows = (static_cast<size_t>(h) + 1) / 2;
    const size_t lumaBytes = stride * h;
    const size_t chromaBytes = stride / 2 * chromaRows;
    try {
        if (m_convert.size() < lumaBytes + 2 * chromaBytes) m_convert.resize(lumaBytes + 2 * chromaBytes);
    } catch (const std::bad_alloc&) {
        DebugPrint("FfmpegVideoDecoder: no memory for a %dx%d picture\n", w, h);
        return false;
    }
    uint8_t* y = m_convert.data();
    uint8_t* u = y + lumaBytes;
    uint8_t* v = u + chromaBytes;
    const int s = static_cast<int>(stride);
    const int cs = s / 2;
    int r = -1;
    switch (format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
        r = libyuv::I420Copy(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2],
                             f->linesize[2], y, s, u, cs, v, cs, w, h);
        break;
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P:
        r = libyuv::I422ToI420(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2],
                               f->linesize[2], y, s, u, cs, v, cs, w, h);
        break;
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUVJ444P:
        r = libyuv::I444ToI420(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2],
                               f->linesize[2], y, s, u, cs, v, cs, w, h);
        break;
    case AV_PIX_FMT_YUV420P10LE:
        // Line sizes count bytes; libyuv counts 16-bit samples.
        r = libyuv::I010ToI420(reinterpret_cast<const uint16_t*>(f->data[0]), f->linesize[0] / 2,
                               reinterpret_cast<const uint16_t*>(f->data[1]), f->linesize[1] / 2,
                               reinterpret_cast<const uint16_t*>(f->data[2]), f->linesize[2] / 2, y, s, u, cs,
                               v, cs, w, h);
        break;
    default:
        break;
    }
    if (r != 0) {
        DebugPrint("FfmpegVideoDecoder: conversion of pixel format %d failed\n", format);
        return false;
    }
    *out = {y, u, v, w, h, s};
    return true;
}

void FfmpegVideoDecoder::CopyOut(const Picture& pic, uint8_t* buffer) const {
    // Packed planar 4:2:0: w x h luma, then (w / 2) x (h / 2) of U at w x h and of V at w x h x 5 / 4.
    const size_t w = static_cast<size_t>(pic.width);
    const size_t h = static_cast<size_t>(pic.height);
    const size_t stride = static_cast<size_t>(pic.stride);
    const size_t cstride = stride / 2;
    const size_t cw = w / 2;
    const size_t ch = h / 2;
    uint8_t* dy = buffer;
    uint8_t* du = buffer + w * h;
    uint8_t* dv = buffer + w * h * 5 / 4;
    if (stride == w) {
        CopyPlane(dy, pic.y, w * h);
    } else {
        for (size_t r = 0; r < h; ++r)
            std::memcpy(dy + r * w, pic.y + r * stride, w);
    }
    if (cstride == cw) {
        CopyPlane(du, pic.u, cw * ch);
        CopyPlane(dv, pic.v, cw * ch);
    } else {
        for (size_t r = 0; r < ch; ++r) {
            std::memcpy(du + r * cw, pic.u + r * cstride, cw);
            std::memcpy(dv + r * cw, pic.v + r * cstride, cw);
        }
    }
}

void FfmpegVideoDecoder::Draw(const Picture& pic) {
    if (m_bH265 && NoPlay()) {
        // No-play switch: the H.265 decoder gives its renderers up instead of drawing.
        ReleaseRenderers();
        m_bNoPlayReleased = true;
        return;
    }
    CAutoLock guard(&m_renderLock);
    if (m_bNoPlayReleased) {
        // Drawing is switched on again: the window's renderer is made anew (the regions' stay
        // dropped until the client sets them again).
        m_bNoPlayReleased = false;
        if (m_pRender[0] == nullptr && m_hWnd != nullptr)
            m_pRender[0] = CreateVideoRender(m_nRenderMode, m_nPort, m_hWnd, pic.width, pic.height, m_pDrawCallback,
                                             pic.width, pic.height);
    }
    for (int i = 0; i < DECODE_REGION_COUNT; ++i) {
        VideoRender* render = m_pRender[i];
        if (render == nullptr) continue;
        const RECT rect = m_rcRegion[i];
        const bool hasRect = rect.right != 0 && rect.bottom != 0;
        render->Render(pic.y, pic.u, pic.v, pic.width, pic.height, pic.stride, hasRect ? &rect : nullptr);
    }
}

int32_t FfmpegVideoDecoder::DecodeVideo(const uint8_t* data, uint32_t length, uint8_t* picture,
                                        int32_t* width, int32_t* height, bool alsoDraw) {
    try {
        return DecodeImpl(data, length, picture, width, height, alsoDraw);
    } catch (...) {
        // Nothing may leave the play thread's decode call (a renderer or an allocation failing).
        return -1;
    }
}

int32_t FfmpegVideoDecoder::DecodeImpl(const uint8_t* data, uint32_t length, uint8_t* picture, int32_t* width,
                                       int32_t* height, bool alsoDraw) {
    // Without an open codec (allocation or open failed) there is nothing FFmpeg could be given.
    if (m_pCodecCtx == nullptr || m_pFrame == nullptr || m_packet == nullptr) return -1;

    const bool drain = data == nullptr || length == 0;
    int32_t result = 1;
    m_bHavePicture = false;
    if (drain) {
        // End of stream: hand out the pictures the codec still holds, one per call.
        int r = 0;
        if (!m_bDraining) {
            r = avcodec_send_packet(m_pCodecCtx, nullptr);
            if (r >= 0 || r == AVERROR_EOF) m_bDraining = true;
        }
        if (m_bDraining) r = avcodec_receive_frame(m_pCodecCtx, m_pFrame);
        if (r < 0 || !m_bDraining) {
            // Drained (or the codec refused): ready for a new stream.
            avcodec_flush_buffers(m_pCodecCtx);
            m_bDraining = false;
            return 0;
        }
    } else {
        if (length > static_cast<uint32_t>(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
            if (!m_bH265) DebugPrint("len=%d\n", -1);
            return -1;
        }
        if (m_bDraining) {
            // A new stream after a partial drain: what the old one still held is dropped.
            avcodec_flush_buffers(m_pCodecCtx);
            m_bDraining = false;
        }
        // FFmpeg copies the bytes of a packet it does not own, so the caller's buffer needs no padding.
        m_packet->data = const_cast<uint8_t*>(data);
        m_packet->size = static_cast<int>(length);
        m_packet->pts = m_nNextTag >= 0 ? m_nNextTag : AV_NOPTS_VALUE;
        bool sendError = false;
        const int got = ReceiveOne(m_packet, &sendError);
        m_packet->data = nullptr;
        m_packet->size = 0;
        if (got < 0) {
            if (m_bH265) return sendError ? 0 : got; // a refused packet is dropped
            DebugPrint("len=%d\n", got);
            return -1;
        }
        if (got == 0) {
            // The codec holds the picture back (reordering); it comes out with a later packet.
            if (m_bH265) return AVERROR(EAGAIN);
            DebugPrint(" got_picture fail\n");
            return 0;
        }
        result = m_bH265 ? 1 : static_cast<int32_t>(length); // H.264: the bytes consumed
    }

    m_nPictureTag = m_pFrame->pts != AV_NOPTS_VALUE && m_pFrame->pts >= 0 ? m_pFrame->pts : -1;
    m_bHavePicture = true;
    return Present(picture, width, height, alsoDraw, result);
}

int32_t FfmpegVideoDecoder::PresentLastPicture(uint8_t* picture, int32_t* width, int32_t* height,
                                               bool alsoDraw) {
    if (!m_bHavePicture || m_pFrame == nullptr) return 0;
    try {
        return Present(picture, width, height, alsoDraw, 1);
    } catch (...) {
        return -1;
    }
}

int32_t FfmpegVideoDecoder::Present(uint8_t* picture, int32_t* width, int32_t* height, bool alsoDraw,
                                    int32_t result) {
    Picture pic{};
    if (!TakePicture(&pic)) return 0;

    const bool fits = width != nullptr && height != nullptr && pic.width <= *width && pic.height <= *height;
    if (width != nullptr) *width = pic.width;
    if (height != nullptr) *height = pic.height;
    bool shown = true;
    if (picture != nullptr) {
        if (fits) CopyOut(pic, picture);
        if (alsoDraw) Draw(pic);
        shown = fits || alsoDraw;
    } else {
        Draw(pic);
    }
    if (shown) KeepShown();
    return result;
}
