// The FFmpeg H.264 and H.265 video decoders (libavcodec send/receive interface). Each decoded
// picture is drawn through the decoder's renderers or copied out as packed planar YUV 4:2:0.
//
// Decoding never drains the codec in mid-stream: a packet whose picture FFmpeg still holds back
// (B-frame reordering) gives no picture, and that picture comes out with a later packet, so every
// frame of a stream comes out, in order. At the end of a stream the caller takes the pictures
// still held with DecodeVideo(nullptr, 0, ...) calls (one picture per call, 0 when none is left);
// after that the decoder accepts a new stream. Reset and destruction drop whatever is held.
#pragma once

#include <cstdint>
#include <vector>

#include "decode/IDecode.h"

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

// The part the two decoders share; they differ in the codec, its lock and a few rules.
class FfmpegVideoDecoder : public IDecode {
public:
    int32_t Init(uint32_t port, HWND window, DrawCallback drawHook, uint32_t renderMode) override;
    int32_t DecodeVideo(const uint8_t* data, uint32_t length, uint8_t* picture, int32_t* width,
                        int32_t* height, bool alsoDraw = false) override;
    int32_t Reset() override;
    void Flush() override;
    int32_t CopyShownPicture(uint8_t* picture, int32_t* width, int32_t* height) override;
    int32_t SetPictureSize(uint32_t width, uint32_t height) override;
    // The tag travels as the packet's pts and comes back as the picture's.
    bool TagsPictures() const override { return true; }
    void SetFrameTag(int64_t tag) override { m_nNextTag = tag; }
    int64_t PictureTag() const override { return m_nPictureTag; }
    int32_t PresentLastPicture(uint8_t* picture, int32_t* width, int32_t* height, bool alsoDraw) override;
    ~FfmpegVideoDecoder() override;

    // True while a codec context is open.
    bool IsOpen() const { return m_pCodecCtx != nullptr; }

    uint32_t m_nWidth = 352;
    uint32_t m_nHeight = 288;

protected:
    // codecId: AV_CODEC_ID_H264 or AV_CODEC_ID_HEVC; lock: the codec's process-wide open/close lock.
    FfmpegVideoDecoder(int codecId, CLock& codecLock, bool isH265);
    void OpenCodec();
    // Renderer 0 for m_hWnd: made, moved to it or (no window) released. Under the render lock.
    void AttachWindow();
    void CloseCodec();

    const AVCodec* m_pCodec = nullptr;
    AVCodecContext* m_pCodecCtx = nullptr;
    AVFrame* m_pFrame = nullptr;
    AVFrame* m_pShown = nullptr; // a reference to the picture last drawn or copied out
    AVPacket* m_packet = nullptr;
    int m_nCodecId;
    CLock& m_codecLock;
    bool m_bH265;
    std::vector<uint8_t> m_convert; // 8-bit 4:2:0 copy of a picture in another pixel format

private:
    // The decoded picture as 8-bit planar 4:2:0 planes with chroma rows half the luma stride.
    struct Picture {
        const uint8_t* y;
        const uint8_t* u;
        const uint8_t* v;
        int32_t width;
        int32_t height;
        int32_t stride;
    };
    // Sends the packet (null: start draining) and receives at most one picture into m_pFrame.
    // 1 a picture, 0 none yet, AVERROR_EOF drained, other negative: FFmpeg's error;
    // *sendError tells whether the error came from sending.
    int ReceiveOne(const AVPacket* packet, bool* sendError);
    // Takes m_pFrame as 8-bit 4:2:0 (as it is, or converted into m_convert); false for a pixel
    // format the decoder cannot show (traced once per format).
    bool TakePicture(Picture* out);
    void CopyOut(const Picture& pic, uint8_t* buffer) const;
    void Draw(const Picture& pic);
    // The picture in m_pFrame was drawn or copied out: keep a reference for CopyShownPicture.
    void KeepShown();
    int32_t DecodeImpl(const uint8_t* data, uint32_t length, uint8_t* picture, int32_t* width,
                       int32_t* height, bool alsoDraw);
    // Copies and draws the picture in m_pFrame as DecodeVideo's arguments ask; result when it
    // could be taken, else 0.
    int32_t Present(uint8_t* picture, int32_t* width, int32_t* height, bool alsoDraw, int32_t result);

    bool m_bNoPlayReleased = false; // the no-play switch took the renderers (play thread only)
    bool m_bDraining = false;      // the end-of-stream packet was sent; the codec gives held pictures
    int m_nUnsupportedFormat = -1; // last pixel format traced as not supported
    int64_t m_nNextTag = -1;       // the tag of the next frame (-1: none)
    int64_t m_nPictureTag = -1;    // the tag of the last picture out (-1: none)
    bool m_bHavePicture = false;   // m_pFrame holds the last picture out
};

class FfmpegH264VideoDecoder : public FfmpegVideoDecoder {
public:
    FfmpegH264VideoDecoder();
};

class FfmpegH265VideoDecoder : public FfmpegVideoDecoder {
public:
    FfmpegH265VideoDecoder();
};
