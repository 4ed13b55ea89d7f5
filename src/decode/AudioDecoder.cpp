#include "decode/AudioDecoder.h"
#include "common/DebugPrint.h"

#include <neaacdec.h>

#include <array>
#include <cstdio>
#include <cstring>

namespace {

// The xor undoes the A-law bit inversion, and a set top bit means positive. Code 0x00 becomes
// 0x55: the low bits give 80, segment 5 gives (80 + 264) << 4 = 5504, and the clear top bit makes
// it -5504.
constexpr int16_t ALawExpand(uint8_t code) {
    const uint8_t a = code ^ 0x55;
    int32_t t = (a & 0x0F) << 4;
    const int32_t segment = (a & 0x70) >> 4;
    if (segment == 0)
        t += 8;
    else
        t = (t + 0x108) << (segment - 1);
    return static_cast<int16_t>((a & 0x80) != 0 ? t : -t);
}

// The code is stored inverted, and 0x84 is a bias that is added before the shift and taken off
// after it. Code 0x00 becomes 0xFF: (120 + 132) << 7 = 32256, less the bias 32124, negative
// because the inverted top bit is set.
constexpr int16_t MuLawExpand(uint8_t code) {
    const uint8_t u = static_cast<uint8_t>(~code);
    const int32_t t = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
    return static_cast<int16_t>((u & 0x80) != 0 ? 0x84 - t : t - 0x84);
}

template <int16_t (*F)(uint8_t)> constexpr std::array<int16_t, 256> MakeTable() {
    std::array<int16_t, 256> table{};
    for (int i = 0; i < 256; ++i) table[static_cast<size_t>(i)] = F(static_cast<uint8_t>(i));
    return table;
}

// ITU-T G.711 expansions to 16-bit linear samples.
constexpr std::array<int16_t, 256> kALawTable = MakeTable<ALawExpand>();
constexpr std::array<int16_t, 256> kMuLawTable = MakeTable<MuLawExpand>();
static_assert(kALawTable[0x00] == -5504 && kALawTable[0x55] == -8 && kALawTable[0xD5] == 8);
static_assert(kMuLawTable[0x00] == -32124 && kMuLawTable[0x80] == 32124 && kMuLawTable[0x7F] == 0 &&
              kMuLawTable[0xFF] == 0);

NeAACDecHandle Handle(void* h) {
    return static_cast<NeAACDecHandle>(h);
}

} // namespace

const int32_t AudioDecoder::AdaptTable[8] = {230, 230, 230, 230, 307, 409, 512, 614};

AudioDecoder::AudioDecoder() {
    m_hAacDecoder = NeAACDecOpen();
}

AudioDecoder::~AudioDecoder() {
    if (m_hAacDecoder != nullptr) NeAACDecClose(Handle(m_hAacDecoder));
    m_hAacDecoder = nullptr;
}

int16_t AudioDecoder::ALawSample(uint8_t code) {
    return kALawTable[code];
}

int16_t AudioDecoder::MuLawSample(uint8_t code) {
    return kMuLawTable[code];
}

int32_t AudioDecoder::DecodeG711A(const uint8_t* src, int16_t* dst, uint32_t count, uint32_t* outBytes) {
    for (uint32_t i = 0; i < count; ++i) dst[i] = kALawTable[src[i]];
    if (outBytes != nullptr) *outBytes = 2 * count;
    return 1;
}

int32_t AudioDecoder::DecodeG711U(const uint8_t* src, int16_t* dst, uint32_t count, uint32_t* outBytes) {
    // MuLawSample's table, read in the loop itself so that the loop stays a plain table walk.
    for (uint32_t i = 0; i < count; ++i) dst[i] = kMuLawTable[src[i]];
    if (outBytes != nullptr) *outBytes = 2 * count;
    return 1;
}

// Bit 3 of the nibble is the sign and the low three bits are the multiple of the step. With sample
// 100 and step 16, nibble 0xC gives 100 - 4 * 16 = 36, and the next step is (307 * 16) >> 8 = 19.
int16_t AudioDecoder::AdpcmStep(uint8_t nibble, int32_t* sample, int16_t* step) {
    const int32_t m = nibble & 7;
    const int32_t delta = m * static_cast<int32_t>(*step);
    int32_t s = (nibble & 8) != 0 ? *sample - delta : *sample + delta;
    if (s > 32767) s = 32767;
    if (s < -32768) s = -32768;
    *sample = s;
    // The step is 16 bits of state: a product above 32767 wraps.
    int16_t next = static_cast<int16_t>((AdaptTable[m] * static_cast<int32_t>(*step)) >> 8);
    // A step of zero could never grow again, so 16 is the floor; a product that wrapped to a
    // negative value is lifted to it too.
    if (next < 16) next = 16;
    *step = next;
    return static_cast<int16_t>(s);
}

int32_t AudioDecoder::DecodeAdpcm(const uint8_t* src, int16_t* dst, uint32_t length, uint32_t* outBytes) {
    if (length <= 4) {
        if (outBytes != nullptr) *outBytes = 0;
        return 1;
    }
    // The head holds the starting sample and step, both little-endian. The starting sample is only
    // the base for the first nibble and is not written out, so 6 bytes give 4 samples.
    int32_t sample = static_cast<int16_t>(src[0] | (src[1] << 8));
    int16_t step = static_cast<int16_t>(src[2] | (src[3] << 8));
    uint32_t n = 0;
    for (uint32_t i = 4; i < length; ++i) {
        dst[n++] = AdpcmStep(src[i] & 0x0F, &sample, &step);
        dst[n++] = AdpcmStep(src[i] >> 4, &sample, &step);
    }
    if (outBytes != nullptr) *outBytes = 2 * n;
    return 1;
}

int32_t AudioDecoder::DecodeAudio(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* codec,
                                  uint32_t* sampleRate) {
    const uint32_t code = codec != nullptr ? *codec : 0;
    // For AAC the count is left to DecodeAac, which sets it on each of its paths.
    if (code != 16) m_nChannels = 1;
    // Cleared first, so that a refused frame does not leave the previous frame's length behind.
    m_nOutLen = 0;
    if (data == nullptr || out == nullptr || length == 0) {
        if (code == 16) m_nChannels = 1;
        return 0;
    }
    uint32_t bytes = 0;
    switch (code) {
    case 12:
        // Every byte, an odd last one included: the result is the length.
        if (length > AUDIO_DECODER_OUT_SIZE) return 0;
        std::memcpy(out, data, length);
        bytes = length;
        break;
    case 13:
        // ADPCM grows about fourfold: the longest accepted frame, 4095 bytes, gives 4 * 4091 =
        // 16364 bytes, within the output buffer.
        if (length >= 4096) return 0;
        DecodeAdpcm(data, reinterpret_cast<int16_t*>(out), length, &bytes);
        break;
    case 14:
        if (length >= 4096) return 0;
        DecodeG711A(data, reinterpret_cast<int16_t*>(out), length, &bytes);
        break;
    case 22:
        // The 64-bit product cannot wrap for a huge length; 8192 codes are the most that fit.
        if (2ull * length > AUDIO_DECODER_OUT_SIZE) return 0;
        DecodeG711U(data, reinterpret_cast<int16_t*>(out), length, &bytes);
        break;
    case 16:
        bytes = static_cast<uint32_t>(DecodeAac(data, length, out, sampleRate != nullptr ? *sampleRate : 0));
        break;
    case 9:
    case 11:
        return 0;
    case 15:
    case 30:
        if (length >= 8192) return 0;
        std::memcpy(out, data, length);
        bytes = length;
        break;
    // A null codec pointer arrives here as code 0 and is copied as well. Exactly 8192 bytes are
    // accepted here, while codes 15 and 30 refuse that length.
    default:
        if (length > 8192) return 0;
        std::memcpy(out, data, length);
        bytes = length;
        break;
    }
    m_nOutLen = bytes;
    return static_cast<int32_t>(bytes);
}

int32_t AudioDecoder::DecodeAac(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t rate) {
    if (m_nAacInitCount == 0 || rate != m_nAacSampleRate || m_bAacReinit) {
        if (m_bAacHandleUsed || m_hAacDecoder == nullptr) {
            if (m_hAacDecoder != nullptr) NeAACDecClose(Handle(m_hAacDecoder));
            m_hAacDecoder = NeAACDecOpen();
            m_bAacHandleUsed = false;
        }
        if (m_hAacDecoder == nullptr) {
            m_nChannels = 1;
            return 0;
        }
        m_bAacHandleUsed = true;
        unsigned long reportedRate = 0;
        unsigned char reportedChannels = 0;
        const long result = NeAACDecInit(Handle(m_hAacDecoder), const_cast<unsigned char*>(data), length,
                                         &reportedRate, &reportedChannels);
        if (result >= 0) {
            m_nChannels = reportedChannels;
            ++m_nAacInitCount;
            m_nAacSampleRate = rate;
            m_bAacReinit = false;
        } else {
            m_bAacReinit = true;
        }
    }
    if (m_nAacInitCount == 0 || m_bAacReinit) {
        m_nChannels = 1;
        return 0;
    }
    NeAACDecFrameInfo info;
    std::memset(&info, 0, sizeof(info));
    void* decoded = NeAACDecDecode(Handle(m_hAacDecoder), &info, const_cast<unsigned char*>(data), length);
    if (info.error != 0) {
        DebugPrint("_____________________________%s\n", NeAACDecGetErrorMessage(info.error));
        m_nChannels = 1;
        m_bAacReinit = true;
        return 0;
    }
    if (decoded == nullptr || info.samples == 0) {
        m_nChannels = 1;
        return 0;
    }
    const int16_t* samples = static_cast<const int16_t*>(decoded);
    const uint64_t count = info.samples;
    // FAAD2 doubles the rate of AAC at 24 kHz and below: then every other sample is kept, so the
    // sound lasts as long as the stream says. At the stream's own rate every sample is kept.
    const bool halve = rate != 0 && info.samplerate == 2ull * rate;
    const uint64_t bytes = halve ? count : 2 * count;
    if (bytes > AUDIO_DECODER_OUT_SIZE) {
        m_nChannels = 1;
        return 0;
    }
    if (halve) {
        int16_t* dst = reinterpret_cast<int16_t*>(out);
        for (uint64_t i = 0; i < count / 2; ++i) dst[i] = samples[2 * i];
    } else {
        std::memcpy(out, samples, static_cast<size_t>(bytes));
    }
    m_nChannels = info.channels;
    return static_cast<int32_t>(bytes);
}

uint32_t AudioDecoder::MakeAdtsFrame(const uint8_t* raw, uint32_t length, uint16_t audioConfig, uint8_t* out) {
    const uint32_t object = (audioConfig >> 11) & 0x1F;   // ADTS profile + 1
    const uint32_t rateIndex = (audioConfig >> 7) & 0x0F;
    const uint32_t channels = (audioConfig >> 3) & 0x0F; // channel configuration
    const uint32_t total = AAC_ADTS_HEAD_BYTES + length;
    if (raw == nullptr || out == nullptr || object < 1 || object > 4 || rateIndex > 12 || total > 0x1FFF) return 0;
    out[0] = 0xFF;
    out[1] = 0xF1; // MPEG-4, no CRC
    out[2] = static_cast<uint8_t>(((object - 1) << 6) | (rateIndex << 2) | ((channels >> 2) & 1));
    out[3] = static_cast<uint8_t>(((channels & 3) << 6) | ((total >> 11) & 3));
    out[4] = static_cast<uint8_t>((total >> 3) & 0xFF);
    out[5] = static_cast<uint8_t>(((total & 7) << 5) | 0x1F); // buffer fullness 0x7FF: variable rate
    out[6] = 0xFC;
    std::memcpy(out + AAC_ADTS_HEAD_BYTES, raw, length);
    return total;
}
