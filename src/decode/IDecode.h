// The decoder interface the play graph drives, and what a video decoder needs to present its
// pictures: the renderers of the port's window (entry 0) and of display regions 1..15, the part of
// the picture each region shows, and one colour record per region.
#pragma once

#include <cstdint>

#include "common/Lock.h"
#include "video/VideoRender.h"
#include "windows.h"

constexpr int DECODE_REGION_COUNT = 16;

// Stored and returned only: no renderer applies them.
struct ColorSetting {
    int32_t brightness = 0;
    int32_t contrast = 128;
    int32_t saturation = 64;
    int32_t hue = 0;
};

class IDecode {
public:
    IDecode() = default;
    IDecode(const IDecode&) = delete;
    IDecode& operator=(const IDecode&) = delete;

    // Stores the four values, then prepares the decoder (video decoders make renderer 0 for a
    // non-null window). 0 on success, negative on failure.
    virtual int32_t Init(uint32_t port, HWND window, DrawCallback drawHook, uint32_t renderMode) = 0;

    // One video frame's payload. picture null: the picture is drawn through every renderer present.
    // picture not null: a packed planar YUV 4:2:0 buffer made for *width x *height; the picture is
    // copied there when it fits (and drawn as well when alsoDraw is true). *width / *height hold the
    // buffer's size on entry and the decoded picture's size on return.
    // Result: > 0 a picture came out, 0 none, -11 / -12 none yet (try the next frame), other
    // negative: a broken decoder state the caller answers with Reset.
    // data null or length 0: the end of the stream; a video decoder that holds pictures back for
    // reordering hands out one of them per call (> 0) until none is left (0).
    virtual int32_t DecodeVideo(const uint8_t* data, uint32_t length, uint8_t* picture, int32_t* width,
                                int32_t* height, bool alsoDraw = false);
    // One audio frame to 16-bit PCM in out (at least 16384 bytes); *codec and *sampleRate are read
    // only. Result: bytes written, 0 when nothing was produced.
    virtual int32_t DecodeAudio(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* codec,
                                uint32_t* sampleRate);

    // Drops the codec state and runs Init again with the stored values; Init's result.
    virtual int32_t Reset() = 0;
    // A seek: the pictures the codec still holds back are dropped; the codec and the renderers
    // stay. The picture last shown stays available to CopyShownPicture.
    virtual void Flush() {}
    // The picture last drawn or copied out, copied into a packed planar YUV 4:2:0 buffer made for
    // *width x *height (which then hold the picture's size). 1 copied, 0 none there or too large.
    virtual int32_t CopyShownPicture(uint8_t* /*picture*/, int32_t* /*width*/, int32_t* /*height*/) { return 0; }
    // Tags: the tag given before a frame's DecodeVideo goes with that frame through the codec, so
    // that each picture tells which frame it belongs to (pictures come out reordered, and a codec
    // may drop pictures it cannot decode). Decoders without tags answer false and -1.
    virtual bool TagsPictures() const { return false; }
    // The tag of the next frame given to DecodeVideo (-1: none).
    virtual void SetFrameTag(int64_t /*tag*/) {}
    // The tag of the frame whose picture the last DecodeVideo gave; -1 without one.
    virtual int64_t PictureTag() const { return -1; }
    // Hands out the picture the last DecodeVideo gave, which was neither copied nor drawn then,
    // as DecodeVideo would have with these arguments: > 0 done, 0 no picture there.
    virtual int32_t PresentLastPicture(uint8_t* /*picture*/, int32_t* /*width*/, int32_t* /*height*/,
                                       bool /*alsoDraw*/) {
        return 0;
    }
    // A different size is stored and followed by Reset; 0.
    virtual int32_t SetPictureSize(uint32_t width, uint32_t height) = 0;
    // Releases every renderer present (entries 0..15) after the implementation's own resources.
    virtual ~IDecode();

    // Held by the drawing part of decoding and by everything that changes m_pRender, so that no
    // renderer is deleted or replaced while a picture is drawn through it.
    CLock& RenderLock() { return m_renderLock; }
    // Releases and empties every renderer entry, under the render lock.
    void ReleaseRenderers();

    RECT m_rcRegion[DECODE_REGION_COUNT]{};
    VideoRender* m_pRender[DECODE_REGION_COUNT]{};
    ColorSetting m_color[DECODE_REGION_COUNT]{};
    HWND m_hWnd = nullptr;
    DrawCallback m_pDrawCallback = nullptr;
    uint32_t m_nPort = 0;
    uint32_t m_nRenderMode = RENDER_MODE_OPENGL;

protected:
    CLock m_renderLock;
};
