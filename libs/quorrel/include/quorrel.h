/* libQuorrel: the stream parser that turns recording and live-stream bytes into frame records.
 *
 * Operations, in the order a caller uses them:
 *   Quorrel_Create(0, 0)            a new parser (NULL when out of memory)
 *   Quorrel_Reset(h, a, b)          drop every byte and frame held so far (see below)
 *   Quorrel_InputData(h, data, n)   hand the next bytes of the stream to the parser
 *   Quorrel_GetNextFrame(h)         the next whole frame, or NULL when none is left
 *   Quorrel_GetStreamKind(h)        what the parser found the stream to be (any thread)
 *   Quorrel_Destroy(h)
 * After every InputData the caller takes frames until NULL. Any chunking of the same bytes gives
 * the same frames. Every operation accepts a NULL handle and then does nothing (or answers
 * NULL / 0). Threads: GetStreamKind may be asked from any thread at any time; every other
 * operation on a handle must come from one thread at a time (a Reset made on another thread while
 * frames are being taken is a race: such a caller hands the reset to the thread that takes them,
 * or holds a lock of its own around both).
 *
 * Memory and lifetimes. InputData copies the bytes it is given into the parser's own buffer:
 * the caller may overwrite or free its chunk as soon as InputData returns, also when it did not
 * take every frame out before feeding again (a play thread that reads every chunk into one
 * buffer, or that stops taking frames while it is told to stop, relies on this). Frames are
 * returned from that buffer. The record and every pointer in it stay valid until the next
 * InputData, GetNextFrame, Reset or Destroy on the same handle: a caller that keeps a frame
 * longer copies it. A frame whose length field says more than QUORREL_MAX_FRAME_BYTES is
 * treated as damage: the parser resynchronises past its head and never buffers it. Bytes that a
 * caller feeds without taking the frames out are kept up to QUORREL_MAX_BUFFER_BYTES; beyond that
 * the oldest are dropped. A single chunk larger than that is kept whole, beside at most
 * QUORREL_MAX_FRAME_BYTES of earlier bytes (so a frame begun before it is still completed).
 *
 * Reset(a, b). a = 1 drops the bytes but keeps what was learned about the stream (its format, the
 * AVI stream table, the last key frame's codec and time), for a seek inside the same stream; after
 * it the bytes must resume at a frame or chunk head. a = 0 starts from scratch. b names the format
 * when the caller knows it (QUORREL_KIND_STARTCODE, QUORREL_KIND_AVI, QUORREL_KIND_QMAV); 0 or any
 * other value leaves it to detection. A new parser detects.
 *
 * Damage. Nothing the bytes say can make the parser read outside what it was given, stall or grow
 * without bound: a head that is not valid costs one byte of resynchronisation, and the parser then
 * looks for the next head of the stream's format.
 *
 * ---- formats ----------------------------------------------------------------------------------
 * The format is detected at the first valid head and then kept until Reset(0, x) (the one change
 * made on the way: an elementary stream that turns out to hold start-code packets). All multi-byte
 * fields are little-endian. PackedDateTime: second+1 in bits 0-5, minute+1 in 6-11, hour+1 in
 * 12-16, day in 17-21, month (January = 1) in 22-25, year-2000 in 26-31.
 *
 * Start-code packets (stream kind 5; time stamps are seconds since 1970, the packed date-time read
 * as local time, so that the local time of a stamp is the recorded clock). Each packet starts
 * 00 00 01 and a type byte; packets are cut by their length fields, never by a later 00 00 01:
 *   FD key video, 16-byte head: 4 codec (0, or any code but 2..5: detect from the payload),
 *      5 fps, 6 width/8, 7 height/8, 8..11 PackedDateTime, 12..15 u32 payload length.
 *   FC predicted video, 8-byte head: 4..7 u32 payload length.
 *   F0 audio, 8-byte head: 4 audio codec, 5 sample-rate index, 6..7 u16 payload length.
 *      (The port-100 head 00 00 01 F0 1E 02 is 8 kHz 16-bit mono PCM.)
 *   F1 motion-detection block, 16-byte head: 12..15 u32 length; skipped.
 *   FB time head, 16 bytes: 5 fps, 8..11 PackedDateTime; skipped.
 *   Any other byte costs one byte of resynchronisation.
 *
 * QMAV records (stream kind 8; the whole frame carries the extension area). A QMAV file's 16-byte
 * head ("JFAV"...) is passed over by resynchronisation. Record = 24-byte header, extension area,
 * payload:
 *   0..3   "QMAV"
 *   4      type: FD key video, FC predicted video, FE audio, FB auxiliary; any other type is a
 *          valid record that is skipped whole
 *   5      video codec (as in FD above) / audio codec / auxiliary sub-type (5 user data,
 *          6 analysis text)
 *   6      video fps / audio sample-rate index
 *   7      audio channels (0 is read as 1)
 *   8..11  u32 sequence number
 *   12..15 u32 record length: header + extension area + payload, 24 + byte 22 at least
 *   16..19 PackedDateTime
 *   20, 21 picture width/8, height/8
 *   22     extension-area length in bytes
 *   23     checksum: the low 8 bits of the sum of bytes 0..22
 *   24..   extension area: 4-byte tags opened by 0x80, 0x81 or 0x83, then the 8-byte CRC tag
 *          88 c0 c1 c2 c3 00 00 02 holding the CRC-32 (ISO-HDLC) of the payload, c0 lowest.
 *          The parser does not test the CRC: the frame is returned and its reader tests it.
 *   A header with a wrong magic, checksum or length costs one byte of resynchronisation.
 *
 * AVI (stream kind 6). RIFF "AVI " and the lists hdrl, strl, movi and rec are entered; strh and
 * strf fill the stream table (stream n is the n-th strh): video codec from the handler or the
 * compression fourcc (H264/avc1/X264 -> 2, HEVC/hev1/hvc1/H265 -> 4, MJPG -> 5, else 3; case is
 * ignored), fps = dwRate / dwScale, picture size, and the audio format (tag 1 -> PCM 12,
 * 6 -> A-law 14, 7 -> mu-law 22, 0xFF/0x1600/0x706D -> AAC 16, other tags 0) with its channels,
 * rate and bits. Chunks "##dc" and "##db" are video frames of stream ##, "##wb" audio; the whole
 * frame is the chunk with its 8-byte head. Key frames are found from the payload (H.264 IDR or
 * SPS, H.265 IRAP, VPS or SPS; MJPEG and undecoded codecs always). Audio chunks above
 * QUORREL_AVI_AUDIO_PIECE bytes are returned in pieces of at most that many bytes (the first
 * piece's whole frame starts at the chunk head). Video chunks of size 0 carry nothing and are
 * passed over. JUNK, idx1, avih, indx, ix##, vprp, strd, strn, dmlh and other lists are skipped
 * by their size (up to QUORREL_MAX_SKIP_BYTES). A movie chunk of a stream the table does not
 * know (the bytes of a raw recording, or after Reset(0, x) in the middle of a file) takes its
 * codec from the payload. AVI frames carry no date: the time fields are 0. AAC chunks (code 16)
 * are raw frames with the AudioSpecificConfig in strf (as ffmpeg writes them): a whole chunk of
 * at most QUORREL_AVI_AUDIO_PIECE bytes that is not ADTS already is returned as it stands (its
 * payload inside the whole frame, as for every frame), with nAudioConfig = 0x10000 | the config's
 * first two bytes (object type 1..4, one of the 13 ADTS rate indexes, channel configuration), from
 * which a reader that wants ADTS makes the frame's 7-byte head. Every other frame has
 * nAudioConfig 0.
 *
 * Bare H.264 / H.265 elementary streams (stream kind 2), recognised only where the stream begins
 * (offset 0 after a fresh start) with a 00 00 01 or 00 00 00 01 start code and an access unit
 * delimiter, a parameter set (H.265 VPS or SPS) or an H.264 IDR slice. Frames are access units,
 * cut where the next one begins (a delimiter, parameter set or SEI after a picture, or a slice that
 * starts a new picture), so a unit is returned only once the next one's start has arrived: the
 * stream's last unit stays in the parser. Whole frame = payload = the unit with its start codes;
 * key frames as for AVI; no rate, size or time. A valid start-code packet head switches the stream
 * to kind 5.
 *
 * Sample-rate index (start-code and QMAV audio): 1..9 -> 4000, 8000, 11025, 16000, 20000, 22050,
 * 32000, 44100, 48000 Hz; any other index is read as 8000 Hz. Audio bits are 16 for the codes
 * decoded to 16-bit PCM or passed through as PCM (12, 13, 14, 15, 16, 22, 30), else 8.
 * Codec detection from a video payload: JPEG SOI -> 5; else the first NAL unit headers that only
 * one of H.264 and H.265 allows decide (2 or 4); nothing decisive -> 3.
 */
#ifndef QUORREL_H
#define QUORREL_H

#include <stdint.h>

#include "OrvaneModule.h" /* FrameInfo */

#ifdef __cplusplus
extern "C" {
#endif

#define QUORREL_API __attribute__((visibility("default")))

/* Stream kinds answered by Quorrel_GetStreamKind (Reset's kind argument takes 5, 6 and 8). */
#define QUORREL_KIND_UNKNOWN 0
#define QUORREL_KIND_STARTCODE 5
#define QUORREL_KIND_AVI 6
#define QUORREL_KIND_QMAV 8
#define QUORREL_KIND_ELEMENTARY 2

/* Frame types and the sub-types of the record. */
#define QUORREL_FRAME_VIDEO 1
#define QUORREL_FRAME_AUDIO 2
#define QUORREL_FRAME_AUX 3
#define QUORREL_VIDEO_KEY 0
#define QUORREL_VIDEO_PREDICTED 1
#define QUORREL_AUX_USER_DATA 5
#define QUORREL_AUX_ANALYSIS_TEXT 6

/* Bounds. */
#define QUORREL_MAX_FRAME_BYTES (4u * 1024u * 1024u)  /* longest frame, head included */
#define QUORREL_MAX_BUFFER_BYTES (8u * 1024u * 1024u) /* most bytes held from undrained chunks */
#define QUORREL_MAX_SKIP_BYTES (64u * 1024u * 1024u)  /* longest AVI chunk skipped by its size */
#define QUORREL_AVI_AUDIO_PIECE 4096u

typedef struct QuorrelInstance* QuorrelHandle;

QUORREL_API QuorrelHandle Quorrel_Create(uint32_t reserved0, uint32_t reserved1);
QUORREL_API void Quorrel_Destroy(QuorrelHandle parser);
/* 0 when the bytes were taken, -1 for a NULL handle or a NULL pointer with a non-zero length. */
QUORREL_API int32_t Quorrel_InputData(QuorrelHandle parser, const uint8_t* data, uint32_t length);
QUORREL_API FrameInfo* Quorrel_GetNextFrame(QuorrelHandle parser);
QUORREL_API void Quorrel_Reset(QuorrelHandle parser, uint32_t keepStream, uint32_t kind);
/* Safe from any thread at any time; does not touch the frame record. */
QUORREL_API int32_t Quorrel_GetStreamKind(QuorrelHandle parser);

#ifdef __cplusplus
}
#endif

#endif /* QUORREL_H */
