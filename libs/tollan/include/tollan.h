/* libTollan: reading and writing of MP4 files for the playback module, over FFmpeg's libavformat
 * and libavcodec. The module loads it at run time from its own folder (TOLLAN_LIBRARY_FILE_NAME)
 * and looks the functions up by name; the typedefs below are the exact signatures.
 *
 * Handles. OpenMp4 and StartMP4 answer ids of 1 and more from one table of the library (0 means
 * failure). Every function checks its handle against that table: an id that was never given out,
 * was closed already, or is of the other kind (a reading handle passed to WriteFrame) fails cleanly
 * with the result stated below. Each handle has a mutex of its own, held by every call on it, so
 * calls from different threads on one handle (the play thread's ReadFrame and a client's
 * SeekFrame) run one after another; calls on different handles run in parallel. Closing waits for
 * a call in progress on that handle.
 *
 * ---- reading ----------------------------------------------------------------------------------
 * int64_t OpenMp4(const char* path)
 *   Opens the file for reading: 1 or more, or 0 when it cannot be opened as MP4/MOV or has no H.264
 *   or H.265 video track (the first such track is the one delivered).
 *
 * int32_t ReadInfo(int64_t h, int32_t* duration, uint32_t* frameCount)
 *   1 on success, 0 for a bad handle or null pointers (nothing written then).
 *   *frameCount: the number of video samples in the file's sample tables (fragmented files
 *   included). *duration: whole seconds from the first video sample's time stamp to the end of the
 *   last (its stamp plus one frame step), rounded down. The frame step is the median of the steps
 *   between successive video stamps; the frame rate is 1 / step, rounded, kept in 1..255.
 *
 * int32_t ReadFrame(int64_t h, uint8_t* frame, uint8_t* head, int32_t* headLen, uint32_t* frameNumber)
 *   Delivers the next sample of the file in file order, as a start-code packet: up to 16 head bytes
 *   into head, their count into *headLen, and the payload (or a piece of it) into frame, which must
 *   hold TOLLAN_MAX_PIECE bytes. Answers the number of bytes written into frame (0..1,048,576), or
 *   -1 at the end of the file, on a read error or for a bad handle / null pointer. Samples that are
 *   not delivered (below) are passed over inside the call. All fields little-endian.
 *
 *   Video sync sample, 16-byte head:
 *     0..3  00 00 01 FD
 *     4     codec: 2 H.264, 4 H.265
 *     5     frames per second (1..255, from the median step above)
 *     6     picture width / 8, 0 when that is above 255
 *     7     picture height / 8, 0 when that is above 255
 *     8..11 PackedDateTime of the local time (time of OpenMp4 + the sample's presentation time
 *           from the first video sample, whole seconds): second+1 in bits 0-5, minute+1 in 6-11,
 *           hour+1 in 12-16, day of month in 17-21, month (January = 1) in 22-25, year-2000 in 26-31
 *     12..15 u32 length of the whole payload
 *   Other video sample, 8-byte head: 00 00 01 FC, u32 length of the whole payload.
 *   Video payload: Annex-B. Each NAL unit of the sample follows a 00 00 00 01 start code in place
 *     of its 1-, 2- or 4-byte length field. A sync sample that carries no parameter set of its own
 *     is preceded by the track's parameter sets (H.264 SPS and PPS, H.265 VPS, SPS and PPS), each
 *     after 00 00 00 01.
 *   Audio, 8-byte head: 00 00 01 F0, codec, sample-rate index, u16 length of this piece's payload.
 *     Rate index 1..9 = 4000, 8000, 11025, 16000, 20000, 22050, 32000, 44100, 48000 Hz.
 *     AAC: codec 16, one sample per frame, its payload a 7-byte ADTS header (no CRC; profile, rate
 *       and channels from the track's AudioSpecificConfig, frame length = 7 + sample bytes) and the
 *       raw AAC sample. Samples that do not fit the 16-bit length are not delivered.
 *     Mono G.711 A-law: codec 14; mono G.711 mu-law: codec 22; mono signed 16-bit PCM: codec 12,
 *       little-endian (big-endian tracks are swapped). These come in pieces of at most
 *       TOLLAN_AUDIO_PIECE bytes, each piece with a head of its own.
 *     Other audio codecs, other sample rates and tracks of more than one channel (AAC excepted) are
 *     not delivered; neither is any other kind of track.
 *   Pieces. A video payload longer than TOLLAN_MAX_PIECE - 16 bytes comes in pieces of at most
 *     TOLLAN_MAX_PIECE bytes over successive calls: the head (with the whole payload's length) with
 *     the first piece, *headLen 0 with the others. A video payload longer than
 *     TOLLAN_MAX_SAMPLE - 16 bytes is not delivered at all.
 *   *frameNumber: the 0-based number of the video sample in the track (also after seeks; every
 *     piece of a sample has its number); for audio the number of the last video sample delivered
 *     (0 before the first).
 *
 * int32_t SeekFrame(int64_t h, int32_t mode, int64_t position, int32_t flags)
 *   mode -1: position is seconds from the first video sample; the next ReadFrame delivers from the
 *   last video sync sample at or before that time (and the audio from there on). Answers 1, or 0
 *   for a position below 0 or past the duration, another mode, a bad handle, or a failed seek.
 *   Pieces of a sample not yet delivered are dropped. flags is not used (0).
 *
 * int32_t SeekKeyFrame(int64_t h, uint32_t frame, uint32_t* keyFrame)
 *   The frame-exact seek. frame is a video frame number in presentation order (0-based, the order
 *   in which a decoder gives the pictures; for a stream without reordering the sample number).
 *   The next ReadFrame delivers from the video sync sample at or before that frame (and the audio
 *   from there on): the last sync sample in decoding order whose picture is shown at or before
 *   the frame and from which the frame can be decoded. When the frame is a leading picture of a
 *   sync sample (an open group's picture decoded after the sync sample but shown before it), the
 *   sync sample before is taken. The leading pictures of the sync sample sought to are not
 *   delivered (they cannot be decoded from there, and no later picture refers to them), so a
 *   decoder fed from there gives the pictures shown from the sync sample on, in their order.
 *   *keyFrame: the presentation number of the sync sample's picture; the frame is the
 *   (frame - *keyFrame + 1)-th picture the decoder gives. Answers 1, or 0 for a frame at or past
 *   the frame count, a bad handle, a null keyFrame or a failed seek (*keyFrame not written).
 *   Pieces of a sample not yet delivered are dropped. ReadFrame reports sample numbers (decoding
 *   order): the sync sample's is below *keyFrame by the number of its leading pictures, and the
 *   numbers of the leading pictures left out are passed over.
 *
 * int32_t FrameAtTime(int64_t h, uint32_t milliseconds, uint32_t* frame)
 *   The frame shown at milliseconds from the first video picture, counted at the frame step
 *   above (milliseconds / step, rounded down), at most frameCount - 1. Answers 1, or 0 for a bad
 *   handle, a null frame or a file without video samples. Seeks nothing.
 *
 * void CloseMP4toOpen(int64_t h)
 *   Closes a reading handle; a bad handle is ignored.
 *
 * ---- writing ----------------------------------------------------------------------------------
 * int64_t StartMP4(const char* path)
 *   Creates the file (the mp4 muxer, brand isom, one moov written at the end, not fragmented):
 *   1 or more, or 0 when the file cannot be made.
 *
 * int32_t WriteFrame(int64_t h, const FrameInfo* frame)
 *   Takes one frame record of the stream parser (quorrel.h): 1 written or held, 0 dropped,
 *   -1 for a bad handle or a null record.
 *   Video (type 1), codec 2 (H.264) or 4 (H.265), payload in Annex-B:
 *     nothing is recorded before a key frame (sub-type 0) that carries its parameter sets; that
 *     frame makes the track: the parameter sets are its extradata, the picture size comes from the
 *     SPS. Later frames of another codec are dropped, and so is MJPEG (codec 5). Time base
 *     1/90000, 90000 / fps per frame (fps from the record, 25 outside 4..100). Each sample's
 *     presentation time is its place in the bitstream's picture order (the picture order counts
 *     of its slices, counted anew from each IDR picture), so streams with B-frames keep their
 *     showing order; the decoding times run behind by the stream's reordering depth (the depth
 *     its parameter sets state, or the largest one seen in the first 32 pictures). H.265 leading
 *     pictures (RASL) of a first clean random access picture are dropped: they refer to pictures
 *     before the recording. Pictures are held until their place is known (16 pictures later).
 *   Audio (type 2), taken once the video track exists:
 *     AAC (16) with an ADTS header is stored without it (its profile, rate and channels make the
 *     track); without ADTS it is taken as AAC-LC at the record's rate and channels.
 *     A-law (14), mu-law (22) and 16-bit PCM (12) are decoded and encoded to AAC-LC (on a thread
 *     of the writer's own; the file is written on another).
 *     Other codes, the rates 4000 and 20000 Hz and rates AAC does not know are dropped (one trace
 *     line to stderr per recording).
 *   The file's header is written at the first audio frame taken or once 2 s of video are held,
 *   whichever comes first; video is held until then. Sound that starts after the header is not
 *   recorded.
 *   Disk room for the samples and for the index the trailer writes is taken before the samples
 *   are handed to the muxer (the file is extended ahead and cut to its end when closed): when
 *   the disk is full, or a write fails, nothing more is recorded (0 from then on) and the file
 *   is finished over the samples before. Video goes in groups after which every picture shown
 *   so far is written, so a cut file shows an unbroken run of pictures.
 *
 * int32_t WriteMP4(int64_t h)
 *   Does nothing; answers 0.
 *
 * int32_t CloseMP4(int64_t h)
 *   Pads and flushes the last AAC frame, writes the held frames and the trailer and closes the
 *   file: 1; 0 when the recording met a full disk or a write error (the file is finished over
 *   the samples written before) or when nothing was recorded (no video sample; the file is
 *   removed, unless it is not a regular file); -1 for an unknown handle. The handle is gone
 *   afterwards in each case but the last.
 */
#ifndef TOLLAN_H
#define TOLLAN_H

#include <stdint.h>

#include "OrvaneModule.h" /* FrameInfo */

#ifdef __cplusplus
extern "C" {
#endif

/* The library's file name, looked for in the module's own folder. */
#define TOLLAN_LIBRARY_FILE_NAME "libTollan.so"

#define TOLLAN_MAX_PIECE 1048576u             /* most bytes ReadFrame writes into frame */
#define TOLLAN_MAX_SAMPLE (4u * 1024u * 1024u) /* longest video sample delivered, head included */
#define TOLLAN_AUDIO_PIECE 4096u              /* longest G.711 / PCM piece */

#define TOLLAN_API __attribute__((visibility("default")))

TOLLAN_API int64_t OpenMp4(const char* path);
TOLLAN_API int32_t ReadInfo(int64_t h, int32_t* duration, uint32_t* frameCount);
TOLLAN_API int32_t ReadFrame(int64_t h, uint8_t* frame, uint8_t* head, int32_t* headLen, uint32_t* frameNumber);
TOLLAN_API int32_t SeekFrame(int64_t h, int32_t mode, int64_t position, int32_t flags);
TOLLAN_API int32_t SeekKeyFrame(int64_t h, uint32_t frame, uint32_t* keyFrame);
TOLLAN_API int32_t FrameAtTime(int64_t h, uint32_t milliseconds, uint32_t* frame);
TOLLAN_API void CloseMP4toOpen(int64_t h);

TOLLAN_API int64_t StartMP4(const char* path);
TOLLAN_API int32_t WriteFrame(int64_t h, const FrameInfo* frame);
TOLLAN_API int32_t WriteMP4(int64_t h);
TOLLAN_API int32_t CloseMP4(int64_t h);

typedef int64_t (*TollanOpenMp4Fn)(const char*);
typedef int32_t (*TollanReadInfoFn)(int64_t, int32_t*, uint32_t*);
typedef int32_t (*TollanReadFrameFn)(int64_t, uint8_t*, uint8_t*, int32_t*, uint32_t*);
typedef int32_t (*TollanSeekFrameFn)(int64_t, int32_t, int64_t, int32_t);
typedef int32_t (*TollanSeekKeyFrameFn)(int64_t, uint32_t, uint32_t*);
typedef int32_t (*TollanFrameAtTimeFn)(int64_t, uint32_t, uint32_t*);
typedef void (*TollanCloseMp4ToOpenFn)(int64_t);
typedef int64_t (*TollanStartMp4Fn)(const char*);
typedef int32_t (*TollanWriteFrameFn)(int64_t, const FrameInfo*);
typedef int32_t (*TollanWriteMp4Fn)(int64_t);
typedef int32_t (*TollanCloseMp4Fn)(int64_t);

#ifdef __cplusplus
}
#endif

#endif /* TOLLAN_H */
