// The audio decoder every play graph makes at its construction: one audio frame of a port's
// stream to 16-bit PCM. 16-bit PCM (12), a 4-bit ADPCM with sign-and-magnitude nibbles (13),
// G.711 A-law (14) and mu-law (22), AAC through FAAD2 (16); codes 9 and 11 give nothing and the
// others are copied unchanged. The G.711 and ADPCM expansions are also static, for the file
// conversion thread.
#pragma once

#include <cstdint>

#include "decode/IDecode.h"

// The output buffer a caller passes holds this many bytes; no frame gives more.
constexpr uint32_t AUDIO_DECODER_OUT_SIZE = 16384;

constexpr uint32_t AAC_ADTS_HEAD_BYTES = 7;

class AudioDecoder : public IDecode {
public:
    // Opens the AAC handle; rate 8000, channels 1, not initialised.
    AudioDecoder();
    ~AudioDecoder() override;

    int32_t Init(uint32_t, HWND, DrawCallback, uint32_t) override { return 0; }
    int32_t Reset() override { return 0; }
    int32_t SetPictureSize(uint32_t, uint32_t) override { return 0; }
    // The bytes written to out (at most AUDIO_DECODER_OUT_SIZE), also kept in m_nOutLen; 0 for
    // nothing (a refused length, codes 9 and 11, an AAC frame that gave no sound).
    int32_t DecodeAudio(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* codec,
                        uint32_t* sampleRate) override;

    // count A-law / mu-law bytes to count samples; *outBytes = 2 x count. 1.
    static int32_t DecodeG711A(const uint8_t* src, int16_t* dst, uint32_t count, uint32_t* outBytes);
    static int32_t DecodeG711U(const uint8_t* src, int16_t* dst, uint32_t count, uint32_t* outBytes);
    static int16_t MuLawSample(uint8_t code);
    static int16_t ALawSample(uint8_t code);
    // One ADPCM frame of length bytes (head of 4, then two nibbles a byte, the low one first);
    // *outBytes = 4 x (length - 4), 0 for a frame of 4 bytes or less. 1.
    static int32_t DecodeAdpcm(const uint8_t* src, int16_t* dst, uint32_t length, uint32_t* outBytes);
    // One nibble: the new sample (also stored in *sample) and the step adapted in place.
    static int16_t AdpcmStep(uint8_t nibble, int32_t* sample, int16_t* step);

    // A raw AAC frame (as AVI keeps it) with a 7-byte ADTS head made from its stream's
    // AudioSpecificConfig (its first two bytes, big-endian), the form DecodeAudio reads. out holds
    // AAC_ADTS_HEAD_BYTES + length bytes; the length written, 0 when the config does not fit ADTS
    // (object type 1..4, rate index 0..12) or the frame is longer than ADTS can state.
    static uint32_t MakeAdtsFrame(const uint8_t* raw, uint32_t length, uint16_t audioConfig, uint8_t* out);

    static const int32_t AdaptTable[8];

    uint32_t m_nOutLen = 0;
    void* m_hAacDecoder = nullptr; // FAAD2 handle
    uint32_t m_nAacInitCount = 0;
    uint32_t m_nAacSampleRate = 8000;
    uint32_t m_nChannels = 1;

private:
    int32_t DecodeAac(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t rate);
    // FAAD2 cannot be initialised twice on one handle: every init after the first gets a fresh one.
    bool m_bAacHandleUsed = false;
    // A failed AAC frame: the next one initialises again.
    bool m_bAacReinit = false;
};
