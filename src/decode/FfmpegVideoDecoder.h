// The FFmpeg H.264 and H.265 video decoders (libavcodec send/receive interface). Each decoded
// picture is drawn through the decoder's renderers or copied out as packed planar YUV 4:2:0.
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
    int32_t SetPictureSize(uint32_t width, uint32_t height) override;
    ~FfmpegVideoDecoder() override;

    // True while a codec context is open.
    bool IsOpen() const { return m_pCodecCtx != nullptr; }

    uint32_t m_nWidth = 352;
    uint32_t m_nHeight = 288;

protected:
    // codecId: AV_CODEC_ID_H264 or AV_CODEC_ID_HEVC; lock: the codec's process-wide open/close lock.
    FfmpegVideoDecoder(int codecId, CLock& codecLock, bool isH265);
    void OpenCodec();
    void CloseCodec();

    const AVCodec* m_pCodec = nullptr;
    AVCodecContext* m_pCodecCtx = nullptr;
    AVFrame* m_pFrame = nullptr;
    AVPacket* m_packet = nullptr;
    int m_nCodecId;
    CLock& m_codecLock;
    bool m_bH265;
    std::vector<uint8_t> m_convert; // 8-bit 4:2:0 copy of a picture in another pixel format
};

class FfmpegH264VideoDecoder : public FfmpegVideoDecoder {
public:
    FfmpegH264VideoDecoder();
};

class FfmpegH265VideoDecoder : public FfmpegVideoDecoder {
public:
    FfmpegH265VideoDecoder();
};
