/* libOrvaneMjpeg: the MJPEG decoder library the module loads from its own folder at run time.
 *
 * Three C functions (the only symbols the library exports):
 *   MJPEGDecCreate(params)  -> a decoder handle, or null when it cannot be made;
 *   MJPEGDecFrame(handle, data, length, 0, picture, 0) -> 0 when one JPEG picture was decoded
 *                           into *picture, non-zero when not (nothing in *picture is then valid);
 *   MJPEGDecDestroy(handle) -> 0; a null handle is ignored.
 *
 * Every picture comes out as 8-bit planar YUV 4:2:0: JPEG 4:2:0 as decoded, 4:2:2, 4:4:4 and
 * greyscale converted (grey gets neutral chroma 128). Other subsamplings (4:4:0, 4:1:1), sides
 * above 16384 and data that is no JPEG give no picture. A picture whose data was cut or damaged
 * but could still be decoded (a TurboJPEG warning) is given; an error gives none.
 *
 * The planes belong to the handle and stay valid until its next MJPEGDecFrame or its destruction.
 * The U and V planes are (height + 1) / 2 rows of (width + 1) / 2 bytes with a stride of exactly
 * half the Y stride; the Y stride is the width rounded up to a multiple of 32.
 * Calls on one handle must not overlap; different handles are independent.
 */
#ifndef ORVANE_MJPEG_H
#define ORVANE_MJPEG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creation parameters, 40 bytes. Width and height are the caller's expected picture size; the
 * decoder takes every picture at the size its JPEG header gives, so they are informational. */
typedef struct MJPEGDecCreateParam {
    uint64_t reserved0;     /* 0: zero */
    uint32_t width;         /* 8 */
    uint32_t height;        /* 12 */
    uint8_t reserved[24];   /* 16: zero */
} MJPEGDecCreateParam;

#pragma pack(push, 4)
/* The decoded picture, 164 bytes; the fields not listed stay zero. */
typedef struct MJPEGDecPicture {
    uint8_t* y;             /* 0: Y plane */
    uint8_t* u;             /* 8: U plane */
    uint8_t* v;             /* 16: V plane */
    uint32_t width;         /* 24: pixels */
    int32_t height;         /* 28: rows */
    uint32_t yStride;       /* 32: bytes between Y rows */
    uint32_t uvStride;      /* 36: bytes between U (and V) rows: yStride / 2 */
    int32_t kind;           /* 40: picture kind, always 0 (a whole progressive picture) */
    uint8_t reserved[120];  /* 44: zero */
} MJPEGDecPicture;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(MJPEGDecCreateParam) == 40, "create parameters are 40 bytes");
static_assert(offsetof(MJPEGDecCreateParam, width) == 8, "width at 8");
static_assert(offsetof(MJPEGDecCreateParam, height) == 12, "height at 12");
static_assert(sizeof(MJPEGDecPicture) == 164, "the picture record is 164 bytes");
static_assert(offsetof(MJPEGDecPicture, u) == 8, "U at 8");
static_assert(offsetof(MJPEGDecPicture, v) == 16, "V at 16");
static_assert(offsetof(MJPEGDecPicture, width) == 24, "width at 24");
static_assert(offsetof(MJPEGDecPicture, height) == 28, "height at 28");
static_assert(offsetof(MJPEGDecPicture, yStride) == 32, "Y stride at 32");
static_assert(offsetof(MJPEGDecPicture, uvStride) == 36, "chroma stride at 36");
static_assert(offsetof(MJPEGDecPicture, kind) == 40, "kind at 40");
#endif

/* The largest picture side the library decodes. */
#define MJPEG_MAX_SIDE 16384

typedef void* (*MJPEGDecCreateFn)(const MJPEGDecCreateParam* params);
typedef int32_t (*MJPEGDecFrameFn)(void* handle, const uint8_t* data, uint32_t length, uint64_t reserved,
                                   MJPEGDecPicture* picture, uint32_t flags);
typedef int32_t (*MJPEGDecDestroyFn)(void* handle);

#if defined(ORVANE_BUILDING_MJPEG)
#define ORVANE_MJPEG_API __attribute__((visibility("default")))
#else
#define ORVANE_MJPEG_API
#endif

ORVANE_MJPEG_API void* MJPEGDecCreate(const MJPEGDecCreateParam* params);
ORVANE_MJPEG_API int32_t MJPEGDecFrame(void* handle, const uint8_t* data, uint32_t length, uint64_t reserved,
                                       MJPEGDecPicture* picture, uint32_t flags);
ORVANE_MJPEG_API int32_t MJPEGDecDestroy(void* handle);

#ifdef __cplusplus
}
#endif

#endif
