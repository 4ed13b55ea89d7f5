/* OrvaneModule: the client interface of the playback library.
 *
 * Every function takes a port 0..159 (except the process-wide ones) and returns 1 for success
 * and 0 for failure, or the value asked for. All integers are fixed-width. */
#ifndef ORVANE_MODULE_H
#define ORVANE_MODULE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(ORVANE_BUILDING_MODULE)
#define ORVANE_API __attribute__((visibility("default")))
#else
#define ORVANE_API
#endif

/* Window handles are the platform library's HWND values, passed as opaque pointers. */
typedef void* ORVANE_HWND;
/* Device contexts handed to draw callbacks. */
typedef void* ORVANE_HDC;

/* ---- records ------------------------------------------------------------------------------ */
#include <stddef.h>

/* One parsed frame as the stream parser (libQuorrel) returns it and the demux callback hands it on.
 * The record and the bytes it points to belong to the parser: they stay valid until the next
 * input, next-frame or reset call on the same parser. The bytes must not be modified.
 *
 *  type 1 video: sub-type 0 key frame, 1 predicted frame; codec 2 H.264, 3 not decoded,
 *                4 H.265, 5 MJPEG. Predicted frames carry their key frame's codec, date,
 *                time stamp, rate and picture size.
 *  type 2 audio: codec is the audio decoder's code (12 PCM 16-bit, 13 ADPCM, 14 A-law,
 *                22 mu-law, 16 AAC, 15/30 PCM passed through, ...); channels, bits and a
 *                non-zero sample rate are always set.
 *  type 3 auxiliary: sub-type 5 user data, 6 analysis text.
 * Dates have four-digit years and the clock as it was shown (the packed date-time's stored
 * one-higher second, minute and hour are taken back). The time stamp counts seconds since
 * 1970-01-01 00:00:00 with the packed date-time read as UTC; 0 means none. */
typedef struct FrameInfo {
    uint8_t* pFrame;        /*   0: the whole frame as it stood in the stream, head included */
    uint8_t* pPayload;      /*   8: the payload (elementary data), inside the whole frame */
    uint32_t nFrameLen;     /*  16: length of the whole frame */
    uint32_t nPayloadLen;   /*  20: payload length (may be 0) */
    uint32_t nType;         /*  24: 1 video, 2 audio, 3 auxiliary */
    uint32_t nSubType;      /*  28 */
    uint32_t nCodec;        /*  32 */
    uint32_t nYear;         /*  36: four digits */
    uint32_t nMonth;        /*  40: 1..12 */
    uint32_t nDay;          /*  44 */
    uint32_t nHour;         /*  48 */
    uint32_t nMinute;       /*  52 */
    uint32_t nSecond;       /*  56 */
    uint32_t nTimeStamp;    /*  60: seconds since 1970, 0 for none */
    uint32_t nFrameRate;    /*  64: frames per second (video) */
    uint32_t nWidth;        /*  68: picture width in pixels when the stream says it, else 0 */
    uint32_t nHeight;       /*  72: picture height in pixels when the stream says it, else 0 */
    uint32_t nSequence;     /*  76: the frame's sequence number when the stream carries one */
    uint32_t nChannels;     /*  80: audio channels */
    uint32_t nBits;         /*  84: audio bits per sample */
    uint32_t nSampleRate;   /*  88: audio sample rate, Hz */
    uint32_t nStreamIndex;  /*  92: the container's stream number (AVI), else 0 */
    uint32_t nCodecFlag;    /*  96: video key frames: the codec again (4 H.265, 5 MJPEG), else 0 */
    uint32_t nReserved;     /* 100: 0 */
    uint64_t nStreamOffset; /* 104: offset of the whole frame in the bytes fed since the last reset */
} FrameInfo;

#if defined(__x86_64__)
#ifdef __cplusplus
#define ORVANE_FRAMEINFO_ASSERT(c) static_assert(c, #c)
#else
#define ORVANE_FRAMEINFO_ASSERT(c) _Static_assert(c, #c)
#endif
ORVANE_FRAMEINFO_ASSERT(offsetof(FrameInfo, pFrame) == 0);
ORVANE_FRAMEINFO_ASSERT(offsetof(FrameInfo, pPayload) == 8);
ORVANE_FRAMEINFO_ASSERT(offsetof(FrameInfo, nFrameLen) == 16);
ORVANE_FRAMEINFO_ASSERT(offsetof(FrameInfo, nPayloadLen) == 20);
ORVANE_FRAMEINFO_ASSERT(offsetof(FrameInfo, nType) == 24);
ORVANE_FRAMEINFO_ASSERT(offsetof(FrameInfo, nSubType) == 28);
ORVANE_FRAMEINFO_ASSERT(offsetof(FrameInfo, nCodec) == 32);
ORVANE_FRAMEINFO_ASSERT(offsetof(FrameInfo, nYear) == 36);
ORVANE_FRAMEINFO_ASSERT(offsetof(FrameInfo, nMonth) == 40);
ORVANE_FRAMEINFO_ASSERT(offsetof(FrameInfo, nDay) == 44);
ORVANE_FRAMEINFO_ASSERT(offsetof(FrameInfo, nHour) == 48);
ORVANE_FRAMEINFO_ASSERT(offsetof(FrameInfo, nMinute) == 52);
ORVANE_FRAMEINFO_ASSERT(offsetof(FrameInfo, nSecond) == 56);
ORVANE_FRAMEINFO_ASSERT(offsetof(FrameInfo, nTimeStamp) == 60);
ORVANE_FRAMEINFO_ASSERT(offsetof(FrameInfo, nFrameRate) == 64);
ORVANE_FRAMEINFO_ASSERT(offsetof(FrameInfo, nWidth) == 68);
ORVANE_FRAMEINFO_ASSERT(offsetof(FrameInfo, nHeight) == 72);
ORVANE_FRAMEINFO_ASSERT(offsetof(FrameInfo, nSequence) == 76);
ORVANE_FRAMEINFO_ASSERT(offsetof(FrameInfo, nChannels) == 80);
ORVANE_FRAMEINFO_ASSERT(offsetof(FrameInfo, nBits) == 84);
ORVANE_FRAMEINFO_ASSERT(offsetof(FrameInfo, nSampleRate) == 88);
ORVANE_FRAMEINFO_ASSERT(offsetof(FrameInfo, nStreamIndex) == 92);
ORVANE_FRAMEINFO_ASSERT(offsetof(FrameInfo, nCodecFlag) == 96);
ORVANE_FRAMEINFO_ASSERT(offsetof(FrameInfo, nReserved) == 100);
ORVANE_FRAMEINFO_ASSERT(offsetof(FrameInfo, nStreamOffset) == 104);
ORVANE_FRAMEINFO_ASSERT(sizeof(FrameInfo) == 112);
#undef ORVANE_FRAMEINFO_ASSERT
#endif

/* ---- port allocation, errors, capabilities ------------------------------------------------ */

/* ---- lifecycle ---------------------------------------------------------------------------- */

/* ---- callbacks ---------------------------------------------------------------------------- */

#ifdef __cplusplus
}
#endif

#endif /* ORVANE_MODULE_H */
