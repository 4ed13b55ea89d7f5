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
 *                non-zero sample rate are always set. AAC is ADTS, or raw frames as AVI keeps
 *                them with the stream's config in nAudioConfig.
 * The payload always lies inside the whole frame: pPayload + nPayloadLen <= pFrame + nFrameLen.
 *  type 3 auxiliary: sub-type 5 user data, 6 analysis text.
 * Dates have four-digit years and the clock as it was shown (the packed date-time's stored
 * one-higher second, minute and hour are taken back). The time stamp counts seconds since
 * 1970-01-01 00:00:00 UTC with the packed date-time read as local time (the process's time
 * zone), so that the local time of a stamp is the recorded clock; 0 means none. */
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
    uint32_t nAudioConfig;  /* 100: raw AAC frames (AVI): 0x10000 | the stream's AudioSpecificConfig
                             *      (its first two bytes, big-endian: object type, rate index,
                             *      channel configuration); 0 for every other frame */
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
ORVANE_FRAMEINFO_ASSERT(offsetof(FrameInfo, nAudioConfig) == 100);
ORVANE_FRAMEINFO_ASSERT(offsetof(FrameInfo, nStreamOffset) == 104);
ORVANE_FRAMEINFO_ASSERT(sizeof(FrameInfo) == 112);
#undef ORVANE_FRAMEINFO_ASSERT
#endif

/* ---- decode record ------------------------------------------------------------------------ */
/* What the decode callback receives beside the data; valid only during the call. */
typedef struct DecodeFrameInfo {
    int32_t width;  /* picture width (video); 0 for audio */
    int32_t height; /* picture height (video); 0 for audio */
    int32_t stamp;  /* the port's played time in ms */
    int32_t type;   /* 3 planar YUV 4:2:0; 100 audio 8-bit; 101 audio 16-bit */
    int32_t rate;   /* playing frame rate (video) or sample rate in Hz (audio) */
} DecodeFrameInfo;

#define ORVANE_FRAME_TYPE_YV12 3
#define ORVANE_FRAME_TYPE_AUDIO8 100
#define ORVANE_FRAME_TYPE_AUDIO16 101

/* Last-error codes of ORVANE_GetLastError. */
#define ORVANE_ERR_NONE 0
#define ORVANE_ERR_NO_OBJECT 2 /* the object the call needs does not exist */
#define ORVANE_ERR_ALLOC 6     /* a per-port object could not be allocated */

/* ---- callback types ----------------------------------------------------------------------- */
typedef void (*ORVANE_DecCallBack)(int32_t port, const uint8_t* data, uint32_t length,
                                   const DecodeFrameInfo* info, uint32_t playedFrames);
typedef void (*ORVANE_DisplayCallBack)(int32_t port, const uint8_t* picture, int32_t size, int32_t width,
                                       int32_t height, uint32_t playedMs, uint32_t type, void* user);
typedef void (*ORVANE_DrawCallBack)(int32_t port, ORVANE_HDC dc, void* user);
typedef void (*ORVANE_FileRefCallBack)(int32_t port, void* user);
typedef void (*ORVANE_SourceBufCallBack)(int32_t port, uint32_t remaining, void* user);
typedef void (*ORVANE_AudioCallBack)(int32_t port, const uint8_t* data, uint32_t length, uint32_t playedMs,
                                     uint32_t type, void* user);
/* Registered and stored; the library never calls it. */
typedef void (*ORVANE_VerifyCallBack)(int32_t port, void* user);
typedef void (*ORVANE_ImageSizeChangeCallBack)(int32_t port, void* user);
typedef void (*ORVANE_FileEndCallBack)(int32_t port, void* user);
/* The frame record is valid only during the call. */
typedef void (*ORVANE_DemuxCallBack)(int32_t port, const FrameInfo* frame, void* user);
/* In-stream data: type 1 user data, 2 checksum mismatch, 3 alerts, 4 trip lines; zero is always 0.
 * The result is ignored. */
typedef int32_t (*ORVANE_WaterInfoCallBack)(uint8_t* data, uint32_t zero, uint32_t size, uint32_t length,
                                            uint32_t type, void* user);

/* ---- overlay records (passed to the overlay exports, little-endian) ----------------------- */
/* A point packed into 32 bits: x in the low 16 bits, y in the high 16 bits, each signed. */
typedef uint32_t PackedPoint;
#define ORVANE_PACK_POINT(x, y) ((PackedPoint)(((uint32_t)(uint16_t)(int16_t)(x)) | ((uint32_t)(uint16_t)(int16_t)(y) << 16)))

/* ORVANE_SetOsdTex: one OSD text, placed and sized in percent of the drawn area. */
typedef struct OsdTextInput {
    int32_t xPercent;       /*   0: left edge, percent of the drawn width */
    int32_t yPercent;       /*   4: top edge, percent of the drawn height */
    uint32_t colour;        /*   8: COLORREF 0x00BBGGRR */
    char text[256];         /*  12: the first 255 characters are drawn (UTF-8, or GBK) */
    uint32_t fontCode;      /* 268: 1 Arial, 2 Serif, 3 Sans, 101 SimSun, 102 SimHei */
    int32_t heightPercent;  /* 272: font height, percent of the drawn height */
    uint8_t reserved[12];   /* 276: not read */
    uint32_t bold;          /* 288: non-zero: bold */
    uint32_t transparent;   /* 292: non-zero: no background */
    uint32_t background;    /* 296: COLORREF of the background when not transparent */
} OsdTextInput;

/* ORVANE_SetAnalysiLine: four of these (740 bytes with 20 unread bytes after them); the points
 * are in 0..8192 units of the window. */
typedef struct AnalysisRule {
    uint8_t reserved0[8];   /*   0 */
    uint32_t present;       /*   8 */
    uint8_t reserved1[16];  /*  12 */
    uint32_t enabled;       /*  28 */
    uint32_t pointCount;    /*  32: at most 36 */
    PackedPoint points[36]; /*  36 */
} AnalysisRule;

/* ORVANE_SetPEARule's rule record. */
typedef struct PeaRuleHeader {
    uint32_t ruleDone;   /*  0 */
    uint32_t pointCount; /*  4: trace or region points, at most 8 */
    uint32_t unused;     /*  8 */
    uint32_t peaType;    /* 12: 0 line rules, 1 region */
    uint32_t direction;  /* 16: 0 both ways, 1, 2 */
} PeaRuleHeader;

/* ORVANE_SetPEARule, type 0: eight of these. */
typedef struct PeaLineRule {
    uint32_t enabled;  /*  0 */
    uint32_t bothWays; /*  4 */
    uint32_t unused;   /*  8 */
    PackedPoint a;     /* 12 */
    PackedPoint b;     /* 16 */
} PeaLineRule;

/* ORVANE_SetPEARule, type 1. */
typedef struct PeaRegion {
    uint32_t unused;       /* 0 */
    PackedPoint points[8]; /* 4 */
} PeaRegion;

typedef struct ORVANE_POINT {
    int32_t x;
    int32_t y;
} ORVANE_POINT;

/* ORVANE_SetHum: a polygon in window pixels. */
typedef struct HumPolygon {
    ORVANE_POINT points[10]; /*  0 */
    uint32_t pointCount;     /* 80: at most 10 */
} HumPolygon;

/* ORVANE_SetROI: eight of these, in window pixels. */
typedef struct RoiRecord {
    int32_t left, top, right, bottom; /*  0 */
    uint32_t unused;                  /* 16 */
    uint32_t enabled;                 /* 20 */
    uint8_t reserved[8];              /* 24 */
} RoiRecord;

/* ---- analysis records (water-info reports 3 and 4) ---------------------------------------- */
typedef struct AnalysisAlert {
    char alerttime[100]; /*   0: NUL-terminated when shorter than 100 */
    char entrytime[100]; /* 100 */
    int32_t event;       /* 200 */
    int32_t x;           /* 204 */
    int32_t y;           /* 208 */
    int32_t width;       /* 212 */
    int32_t height;      /* 216 */
    int32_t direction;   /* 220 */
    int32_t speed;       /* 224 */
} AnalysisAlert;

typedef struct TripLine {
    int32_t p0x, p0y;  /*  0 */
    int32_t p1x, p1y;  /*  8 */
    int32_t direction; /* 16 */
    int32_t enable;    /* 20: 1 when the text begins with "true" */
} TripLine;

#ifdef __cplusplus
#define ORVANE_RECORD_ASSERT(c) static_assert(c, #c)
#else
#define ORVANE_RECORD_ASSERT(c) _Static_assert(c, #c)
#endif
ORVANE_RECORD_ASSERT(sizeof(PackedPoint) == 4);
ORVANE_RECORD_ASSERT(offsetof(OsdTextInput, text) == 12);
ORVANE_RECORD_ASSERT(offsetof(OsdTextInput, fontCode) == 268);
ORVANE_RECORD_ASSERT(offsetof(OsdTextInput, heightPercent) == 272);
ORVANE_RECORD_ASSERT(offsetof(OsdTextInput, bold) == 288);
ORVANE_RECORD_ASSERT(offsetof(OsdTextInput, transparent) == 292);
ORVANE_RECORD_ASSERT(offsetof(OsdTextInput, background) == 296);
ORVANE_RECORD_ASSERT(sizeof(OsdTextInput) == 300);
ORVANE_RECORD_ASSERT(offsetof(AnalysisRule, present) == 8);
ORVANE_RECORD_ASSERT(offsetof(AnalysisRule, enabled) == 28);
ORVANE_RECORD_ASSERT(offsetof(AnalysisRule, pointCount) == 32);
ORVANE_RECORD_ASSERT(offsetof(AnalysisRule, points) == 36);
ORVANE_RECORD_ASSERT(sizeof(AnalysisRule) == 180);
ORVANE_RECORD_ASSERT(sizeof(PeaRuleHeader) == 20);
ORVANE_RECORD_ASSERT(offsetof(PeaLineRule, a) == 12);
ORVANE_RECORD_ASSERT(sizeof(PeaLineRule) == 20);
ORVANE_RECORD_ASSERT(sizeof(PeaRegion) == 36);
ORVANE_RECORD_ASSERT(offsetof(HumPolygon, pointCount) == 80);
ORVANE_RECORD_ASSERT(sizeof(HumPolygon) == 84);
ORVANE_RECORD_ASSERT(offsetof(RoiRecord, enabled) == 20);
ORVANE_RECORD_ASSERT(sizeof(RoiRecord) == 32);
ORVANE_RECORD_ASSERT(offsetof(AnalysisAlert, event) == 200);
ORVANE_RECORD_ASSERT(offsetof(AnalysisAlert, speed) == 224);
ORVANE_RECORD_ASSERT(sizeof(AnalysisAlert) == 228);
ORVANE_RECORD_ASSERT(offsetof(TripLine, enable) == 20);
ORVANE_RECORD_ASSERT(sizeof(TripLine) == 24);
#undef ORVANE_RECORD_ASSERT

/* ---- port allocation, errors, capabilities ------------------------------------------------ */
/* Hands out the lowest free port 1..159 (port 0 is never handed out); 0 when none is free. */
ORVANE_API int32_t ORVANE_GetPort(uint32_t* port);
/* Marks the port free again; releases no object. */
ORVANE_API int32_t ORVANE_FreePort(int32_t port);
ORVANE_API uint32_t ORVANE_GetLastError(int32_t port);
ORVANE_API uint32_t ORVANE_GetCaps(void);
ORVANE_API uint32_t ORVANE_GetSdkVersion(void);
ORVANE_API uint32_t ORVANE_GetFileHeadLength(void);
/* End of file is posted with the port as both message parameters. */
ORVANE_API int32_t ORVANE_SetFileEndMsg(int32_t port, ORVANE_HWND window, uint32_t message);
ORVANE_API int32_t ORVANE_SetImageSizeChangeMsg(int32_t port, ORVANE_HWND window, uint32_t message);

/* ---- lifecycle ---------------------------------------------------------------------------- */
/* A port's life: open a file or a stream, set callbacks, play, feed a stream, stop, close. The
 * frame index of a file is built before ORVANE_OpenFile returns. A failed open keeps the port's
 * (empty) source. */
ORVANE_API int32_t ORVANE_OpenFile(int32_t port, const char* fileName);
/* Stops a playing port first. 1 when the port held a file, 0 for a stream or nothing open; the
 * port's source is released in both cases. */
ORVANE_API int32_t ORVANE_CloseFile(int32_t port);
/* bufferSize must be 51200..102400000 bytes; head and headLength are not used. */
ORVANE_API int32_t ORVANE_OpenStream(int32_t port, const uint8_t* head, uint32_t headLength,
                                     uint32_t bufferSize);
/* Stops a playing port first; 1 whenever the port had a source. */
ORVANE_API int32_t ORVANE_CloseStream(int32_t port);
/* Needs an opened file or stream; re-arms the source-buffer callback. */
ORVANE_API int32_t ORVANE_Play(int32_t port, ORVANE_HWND window);
/* Ends the play thread and waits for it; drops the decode callback (the others stay). Must not be
 * called from a callback of the same port. */
ORVANE_API int32_t ORVANE_Stop(int32_t port);
/* Stream bytes; accepted only while the port plays. 0 when refused. */
ORVANE_API int32_t ORVANE_InputData(int32_t port, const uint8_t* data, uint32_t length);
ORVANE_API int32_t ORVANE_InputVideoData(int32_t port, const uint8_t* data, uint32_t length);
ORVANE_API int32_t ORVANE_InputAudioData(int32_t port, const uint8_t* data, uint32_t length);
ORVANE_API int32_t ORVANE_ResetSourceBuffer(int32_t port);
ORVANE_API int32_t ORVANE_ChangeWnd(int32_t port, ORVANE_HWND window);

/* ---- callbacks ---------------------------------------------------------------------------- */
/* Each setter returns 1 for a valid port; a null function switches the callback off. */
ORVANE_API int32_t ORVANE_SetDecCallBack(int32_t port, ORVANE_DecCallBack function);
/* Decode-callback stream: 1 video only, 2 audio only, 3 both (the default). */
ORVANE_API int32_t ORVANE_SetDecCBStream(int32_t port, uint32_t stream);
ORVANE_API int32_t ORVANE_SetDisplayCallBack(int32_t port, ORVANE_DisplayCallBack function, void* user);
ORVANE_API int32_t ORVANE_RigisterDrawFun(int32_t port, ORVANE_DrawCallBack function, void* user);
ORVANE_API int32_t ORVANE_SetFileRefCallBack(int32_t port, ORVANE_FileRefCallBack function, void* user);
/* Called once when the stream buffer has drained to threshold bytes or below; re-armed by
 * ORVANE_ResetSourceBufFlag and ORVANE_Play. */
ORVANE_API int32_t ORVANE_SetSourceBufCallBack(int32_t port, uint32_t threshold,
                                               ORVANE_SourceBufCallBack function, void* user);
ORVANE_API int32_t ORVANE_ResetSourceBufFlag(int32_t port);
ORVANE_API int32_t ORVANE_SetAudioCallBack(int32_t port, ORVANE_AudioCallBack function, void* user);
ORVANE_API int32_t ORVANE_SetVerifyCallBack(int32_t port, uint32_t begin, uint32_t end,
                                            ORVANE_VerifyCallBack function, void* user);
ORVANE_API int32_t ORVANE_SetImageSizeChangeCallBack(int32_t port, ORVANE_ImageSizeChangeCallBack function,
                                                     void* user);
ORVANE_API int32_t ORVANE_SetFileEndCallBack(int32_t port, ORVANE_FileEndCallBack function, void* user);
ORVANE_API int32_t ORVANE_SetDemuxCallBack(int32_t port, ORVANE_DemuxCallBack function, void* user);
/* Needs the port's player; a null function gives 0. */
ORVANE_API int32_t OrVANE_SetWaterInfoCallBack(int32_t port, ORVANE_WaterInfoCallBack function, void* user);

/* ---- playback controls and positions ------------------------------------------------------ */
/* These take no port lock; seeks leave a request that the play thread carries out. Pause and the
 * single steps hold the picture on screen. */
/* pause 1 pauses, 0 resumes; any other value gives 0. */
ORVANE_API int32_t ORVANE_Pause(int32_t port, uint32_t pause);
/* One speed level faster / slower (levels 0..8, 4 normal; at 8 only key frames are shown). */
ORVANE_API int32_t ORVANE_Fast(int32_t port);
ORVANE_API int32_t ORVANE_Slow(int32_t port);
/* Shows exactly one more picture and holds it. */
ORVANE_API int32_t ORVANE_NextFrame(int32_t port);
/* There is no backward play: 1 with a player, nothing else. */
ORVANE_API int32_t ORVANE_Back(int32_t port);
/* Shows the frame before the one on screen and holds it (indexed files only). */
ORVANE_API int32_t ORVANE_PrevFrame(int32_t port);
/* Position 0..1 of an indexed file: the frame at that fraction of the frame count. */
ORVANE_API int32_t ORVANE_SetPlayPos(int32_t port, float position);
ORVANE_API float ORVANE_GetPlayPos(int32_t port);
/* Played time in seconds / milliseconds. */
ORVANE_API uint32_t ORVANE_GetPlayedTime(int32_t port);
ORVANE_API uint32_t ORVANE_GetPlayedTimeEx(int32_t port);
/* Seek to a time of an indexed file, in milliseconds from its start. */
ORVANE_API int32_t ORVANE_SetPlayedTimeEx(int32_t port, uint32_t milliseconds);
ORVANE_API uint32_t ORVANE_GetPlayedFrames(int32_t port);
/* On an indexed file the frames played: N + 1 while frame N is on screen. */
ORVANE_API uint32_t ORVANE_GetCurrentFrameNum(int32_t port);
/* Seek to a frame of an indexed file; that frame is the next picture shown. */
ORVANE_API int32_t ORVANE_SetCurrentFrameNum(int32_t port, uint32_t frame);
/* The time stamp (seconds since 1970) of the current key frame. */
ORVANE_API uint64_t ORVANE_GetCurTimeStamp(int32_t port);
ORVANE_API uint32_t ORVANE_GetPlayFPS(int32_t port);
/* 1..250 a fixed playing rate, 0 the stream's own rate. */
ORVANE_API int32_t ORVANE_SetPlayFPS(int32_t port, uint32_t fps);
ORVANE_API int32_t ORVANE_RefreshPlay(int32_t port);
ORVANE_API uint32_t ORVANE_GetSourceBufferRemain(int32_t port);
/* kind 1 empties a stream's buffers, 3 the video queue. */
ORVANE_API int32_t ORVANE_ResetBuffer(int32_t port, uint32_t kind);
/* kinds 1, 2: the stream buffer's size in bytes; 3: frames in the video queue. */
ORVANE_API uint32_t ORVANE_GetBufferValue(int32_t port, uint32_t kind);
/* count 6..50. */
ORVANE_API int32_t ORVANE_SetDisplayBuf(int32_t port, uint32_t count);
ORVANE_API uint32_t ORVANE_GetDisplayBuf(int32_t port);
/* level 1..7. */
ORVANE_API int32_t ORVANE_AdjustFluency(int32_t port, int32_t level);
/* At most 16 ports hold timer type 1. */
ORVANE_API int32_t ORVANE_SetTimerType(int32_t port, uint32_t type);
ORVANE_API int32_t ORVANE_GetTimerType(int32_t port, uint32_t* type);

/* ---- file, index and queries -------------------------------------------------------------- */
/* A key frame of the index: its file offset, frame number and milliseconds from the file start. */
typedef struct FramePosInfo {
    uint32_t nFilePos;
    uint32_t nFrameNum;
    uint32_t nFrameTime;
} FramePosInfo;

typedef struct ORVANE_RECT {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} ORVANE_RECT;

/* The file's length in seconds. */
ORVANE_API uint32_t ORVANE_GetFileTime(int32_t port);
/* The file's first and last time, seconds since 1970 (local time of the recording). */
ORVANE_API int32_t ORVANE_GetFileStartTime(int32_t port, int64_t* start, int64_t* end);
ORVANE_API uint32_t ORVANE_GetFileTotalFrames(int32_t port);
/* type 1: value is a frame number; 2: milliseconds. The key frame at or before the value / after it. */
ORVANE_API int32_t ORVANE_GetKeyFramePos(int32_t port, uint32_t value, uint32_t type, FramePosInfo* pos);
ORVANE_API int32_t ORVANE_GetNextKeyFramePos(int32_t port, uint32_t value, uint32_t type, FramePosInfo* pos);
/* The frame index block (20-byte head, 20 bytes per key frame); a null buffer asks for the length.
 * *length on entry is the buffer's size: a non-zero one below the block's writes nothing, stores
 * the size needed and gives 0; 0 on entry means a buffer of the size a query reported. */
ORVANE_API int32_t ORVANE_GetRefValue(int32_t port, uint8_t* buffer, uint32_t* length);
/* Imports a block of ORVANE_GetRefValue before ORVANE_OpenFile of the same file. */
ORVANE_API int32_t ORVANE_SetRefValue(int32_t port, const uint8_t* buffer, uint32_t length);
/* Motion-detection search range: key frames of first and last (type as ORVANE_GetKeyFramePos) and
 * the picture rectangle. */
ORVANE_API int32_t ORVANE_SetMDRange(int32_t port, ORVANE_RECT rect, uint32_t first, uint32_t last,
                                     uint32_t type);
ORVANE_API int32_t ORVANE_SetMDThreShold(int32_t port, uint32_t threshold);
ORVANE_API uint32_t ORVANE_GetMDPosition(int32_t port, uint32_t direction, uint32_t from, uint32_t* value);
/* command 1: 24 bytes, six u32 year..second of the current frame; 2: the file's frame rate (u32).
 * *returned gets the length the command needs; a smaller buffer is left untouched. */
ORVANE_API int32_t ORVANE_QueryInfo(int32_t port, int32_t command, uint8_t* buffer, int32_t length,
                                    uint32_t* returned);
ORVANE_API int32_t ORVANE_GetH265(int32_t port);
/* Non-zero: a stream is paced like a file. */
ORVANE_API int32_t ORVANE_SetStreamOpenMode(int32_t port, uint32_t mode);
ORVANE_API uint32_t ORVANE_GetStreamOpenMode(int32_t port);

/* ---- snapshots and recording -------------------------------------------------------------- */
/* A file of the port's next decoded picture: type 1 a 24-bit BMP, any other a JPEG (quality 75,
 * 4:2:0). Waits up to a second for the picture; without one, the request stays with the player
 * for the display callback path for up to 5 more seconds (a stop of the port ends the wait, 0). */
ORVANE_API int32_t ORVANE_CatchPic(int32_t port, const char* fileName, uint32_t type);
/* A planar YUV 4:2:0 picture (width x height of Y, then (width / 2) x (height / 2) of U and V)
 * into a BMP or JPEG file; the path's folders are made. size is the buffer's length: one below
 * the picture's bytes gives 0 and no file; size 0 gives 0 and an empty file for the BMP, and for
 * the JPEG states nothing (the whole picture is read). Sides above 32768 are refused. */
ORVANE_API int32_t ORVANE_ConvertToBmpFile(const uint8_t* picture, uint32_t size, uint32_t width, uint32_t height,
                                           const char* fileName);
ORVANE_API int32_t ORVANE_ConvertToJpgFile(const uint8_t* picture, int32_t size, uint32_t width, uint32_t height,
                                           const char* fileName);
/* Records what the port plays from its next key frame: type 0 raw (the received frames), 2 AVI,
 * 4 MP4; 1, 3 and 5 or above give 0. */
ORVANE_API int32_t ORVANE_StartDataRecord(int32_t port, const char* fileName, uint32_t type);
/* A raw recording whose file begins with the client's 1024-byte header (null: none). */
ORVANE_API int32_t ORVANE_StartDataRecord_V2(int32_t port, const char* fileName, const uint8_t* header);
ORVANE_API int32_t ORVANE_StopDataRecord(int32_t port);

/* ---- file conversion ---------------------------------------------------------------------- */
/* Progress of a conversion, on the conversion thread: after every byte of the source (bytes read
 * so far, the source's size), then once more with (size, size) at its end. Keep it cheap. */
typedef void (*ORVANE_ConvertProgressCallBack)(uint32_t bytesRead, uint32_t fileSize, void* user);
/* Converts a file of start-code packets of the older layout (00 00 01 FC key video with three
 * head words, FD other video with one, FA A-law sound with one) into an AVI file: H.264 and
 * 16-bit 8000 Hz mono PCM, from the first key frame on. Type 2 converts, on a thread of its own,
 * and gives 1 once it has started; other types below 5 give 1 and do nothing. 0 for a null path,
 * a source path of 256 bytes or more, a type of 5 or above, a destination that cannot be made,
 * or while a conversion runs (one at a time in the process). */
ORVANE_API int32_t ORVANE_ConvertFile(const char* source, const char* destination, int32_t type,
                                      ORVANE_ConvertProgressCallBack callback, void* user);

/* ---- microphone capture ------------------------------------------------------------------- */
/* The wave header of a filled capture buffer, as Windows x64 lays it out. */
typedef struct ORVANE_WAVEHDR {
    char* lpData;             /*  0: the buffer */
    uint32_t dwBufferLength;  /*  8 */
    uint32_t dwBytesRecorded; /* 12: bytes the device recorded (16-bit samples) */
    uintptr_t dwUser;         /* 16 */
    uint32_t dwFlags;         /* 24 */
    uint32_t dwLoops;         /* 28 */
    void* lpNext;             /* 32 */
    uintptr_t reserved;       /* 40 */
} ORVANE_WAVEHDR;
#if defined(__x86_64__) && defined(__cplusplus)
static_assert(sizeof(ORVANE_WAVEHDR) == 48, "the wave header is 48 bytes");
static_assert(offsetof(ORVANE_WAVEHDR, dwBytesRecorded) == 12, "dwBytesRecorded at 12");
static_assert(offsetof(ORVANE_WAVEHDR, dwUser) == 16, "dwUser at 16");
static_assert(offsetof(ORVANE_WAVEHDR, dwFlags) == 24, "dwFlags at 24");
#endif
/* One filled buffer of mono PCM: data and bytes (8-bit captures: unsigned samples, half the
 * recorded bytes), the user value, the buffer's header. Runs on the capture driver's thread; it
 * must return quickly. ORVANE_StopAudioCapture called from it returns 0 and stops nothing. */
typedef void (*ORVANE_AudioCaptureCallBack)(const uint8_t* data, uint32_t bytes, void* user,
                                            const ORVANE_WAVEHDR* header);
/* Records mono PCM from the default microphone (8 or 16 bits, any rate the device takes) into ten
 * buffers of bufferLength bytes (320..4096, anything else 4096). 1 started; 0 when a capture is
 * already running (it goes on unchanged), there is no device, or the format is refused. */
ORVANE_API int32_t ORVANE_StartAudioCapture(ORVANE_AudioCaptureCallBack callback, uint32_t bitsPerSample,
                                            uint32_t samplesPerSecond, int32_t bufferLength, void* user);
/* Stops the capture; no callback runs once it has returned. 0 before any start. */
ORVANE_API int32_t ORVANE_StopAudioCapture(void);

/* ---- sound -------------------------------------------------------------------------------- */
/* A port's sound is given to one port exclusively (ORVANE_PlaySound) or shared by any number of
 * ports (ORVANE_PlaySoundShare); the two modes exclude each other. ORVANE_Stop leaves both. */
ORVANE_API int32_t ORVANE_PlaySound(int32_t port);                      /* ordinal 16 */
ORVANE_API int32_t ORVANE_StopSound(void);                              /* ordinal 15 */
ORVANE_API int32_t ORVANE_PlaySoundShare(int32_t port);                 /* ordinal 40 */
ORVANE_API int32_t ORVANE_StopSoundShare(int32_t port);                 /* ordinal 41 */
/* The volume of both channels, 0..0xFFFF (a fresh port has 0x7FFF). */
ORVANE_API int32_t ORVANE_SetVolume(int32_t port, uint16_t volume);     /* ordinal 14 */
ORVANE_API uint32_t ORVANE_GetVolume(int32_t port);                     /* ordinal 44 */
/* -100..100: decoded samples are scaled by (coefficient + 100) / 100. */
ORVANE_API int32_t ORVANE_AdjustWaveAudio(int32_t port, int32_t coefficient); /* ordinal 72 */

/* ---- display, regions, colour, render mode ------------------------------------------------- */
/* Render mode of the windows' renderers made from now on: 0 DirectDraw, 2 GDI, 4 OpenGL (the
 * default); other values give GDI. Per port. */
ORVANE_API int32_t ORVANE_SetRenderMode(int32_t port, uint32_t mode);
ORVANE_API int32_t ORVANE_SetOverlayMode(int32_t port, uint32_t mode, uint32_t colorKey);
ORVANE_API uint32_t ORVANE_GetOverlayMode(int32_t port);
ORVANE_API uint32_t ORVANE_GetColorKey(int32_t port);
/* 1 normal, 2 quarter size; other types give 0. */
ORVANE_API int32_t ORVANE_SetDisplayType(int32_t port, uint32_t type);
ORVANE_API uint32_t ORVANE_GetDisplayType(int32_t port);
/* Region 0 is the window's source rectangle, 1..15 further windows (null window: removed). */
ORVANE_API int32_t ORVANE_SetDisplayRegion(int32_t port, uint32_t region, const ORVANE_RECT* rect, ORVANE_HWND window,
                                           int32_t enable);
ORVANE_API int32_t ORVANE_RefreshPlayEx(int32_t port, uint32_t region);
/* A green frame of the rectangle on the window's picture; an empty one removes it. */
ORVANE_API void ORVANE_RectangleRegion(int32_t port, const ORVANE_RECT* rect);
/* Colour values 0..128, 64 neutral; stored per region and read back only. 1 / 0 (no picture yet). */
ORVANE_API int32_t ORVANE_SetColor(int32_t port, uint32_t region, uint32_t brightness, uint32_t contrast,
                                   uint32_t saturation, uint32_t hue);
ORVANE_API int32_t ORVANE_GetColor(int32_t port, uint32_t region, uint32_t* brightness, uint32_t* contrast,
                                   uint32_t* saturation, uint32_t* hue);
ORVANE_API int32_t ORVANE_GetPictureSize(int32_t port, uint32_t* width, uint32_t* height);
ORVANE_API void ORVANE_GetVideoParameter(int32_t port, uint32_t* width, uint32_t* height);
ORVANE_API int32_t ORVANE_SetPicQuality(int32_t port, uint32_t quality);
ORVANE_API int32_t ORVANE_GetPictureQuality(int32_t port, uint32_t* quality);
ORVANE_API int32_t ORVANE_InitDDrawDevice(void);
ORVANE_API int32_t ORVANE_ReleaseDDrawDevice(void);
ORVANE_API uint32_t ORVANE_GetDDrawDeviceTotalNums(void);
/* Process-wide: non-zero stops the H.265 and DirectDraw drawing of every port, 0 resumes it
 * (the H.265 window renderer is made again at its next picture). Always 0. */
ORVANE_API int32_t ORVANE_NOPlay(uint32_t value);
ORVANE_API void ORVANE_SetAdaptation(int32_t port, uint8_t flag);

/* ---- overlays and analysis drawing --------------------------------------------------------- */
/* Each needs the port's objects (created by any export that creates them, e.g. ORVANE_OpenFile);
 * without them nothing is stored and no error is set. Lengths beyond a record's capacity are
 * cut to it; a null pointer is no data. */
/* The new text's id (1, 2, 3, ...); 0 without objects. */
ORVANE_API uint32_t ORVANE_SetOsdTex(int32_t port, const OsdTextInput* text);
ORVANE_API int32_t ORVANE_DeleteOsdTex(int32_t port, uint32_t id);
/* These two need the port's player too (between Play and Stop). */
ORVANE_API void ORVANE_SetDrawTextEnable(int32_t port, uint8_t enable);
/* id 0xFFFFFFFF removes every draw text; an id already present keeps its text. A non-zero
 * length bounds the text (at most that many bytes are read); 0 reads it to its terminator. */
ORVANE_API int32_t ORVANE_SetDrawText(int32_t port, uint8_t enable, const char* text, uint32_t length, uint32_t id,
                                      uint8_t green);
/* grid: 36 x 36 u32 cells, row-major (5184 bytes). length 0 reads all 5184 bytes; a non-zero
 * length below that reads only length bytes, the other cells being 0. */
ORVANE_API int32_t ORVANE_SetMontion(int32_t port, uint8_t enable, uint32_t rows, uint32_t cols, const void* grid,
                                     uint32_t length);
ORVANE_API void ORVANE_GetMontion(int32_t port, void* out, uint32_t length);
/* rules: four AnalysisRule records and 20 more bytes (740 bytes); rulesLength 0 reads all 740, a
 * non-zero one below that reads only rulesLength bytes, the rest being 0. trace: POINTs. */
ORVANE_API void ORVANE_SetAnalysiLine(int32_t port, uint8_t enable, uint32_t ruleDone, uint32_t traceCount,
                                      const void* rules, uint32_t rulesLength, const void* trace,
                                      uint32_t traceLength);
ORVANE_API void ORVANE_SetPEARule(int32_t port, uint8_t enable, const PeaRuleHeader* rule, uint32_t ruleLength,
                                  const void* points, uint32_t pointsLength, const void* trace, uint32_t traceLength);
ORVANE_API void ORVANE_SetHum(int32_t port, uint8_t enable, const HumPolygon* hum, uint32_t length);
/* A 32-bit BMP with premultiplied alpha, blended at the top-left of every picture. */
ORVANE_API void ORVANE_SetImage(int32_t port, uint8_t enable, const char* fileName);
ORVANE_API void ORVANE_SetDirectionLine(int32_t port, uint8_t enable, uint32_t bothWays, const PackedPoint* line,
                                        uint32_t length);
ORVANE_API void ORVANE_SetPoint(int32_t port, uint8_t enable, const ORVANE_POINT* point, uint32_t length);
ORVANE_API void ORVANE_SetROI(int32_t port, uint8_t enable, const RoiRecord* rois, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif /* ORVANE_MODULE_H */
