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
/* (parsed frame record: FrameInfo, added with the stream parser) */

/* ---- port allocation, errors, capabilities ------------------------------------------------ */

/* ---- lifecycle ---------------------------------------------------------------------------- */

/* ---- callbacks ---------------------------------------------------------------------------- */

#ifdef __cplusplus
}
#endif

#endif /* ORVANE_MODULE_H */
