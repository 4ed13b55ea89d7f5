// libFuzzer target of the audio decoder. The input is a stream of audio frames: an ADTS stream
// (any .aac file is a seed as it stands) is cut at its frame heads, anything else into frames of
// 1..4096 bytes; the last byte chooses the codec code and the stream's sample rate, and every
// frame goes through one decoder, so its AAC state (initialisation, rate changes, errors) carries
// over. Each output must stay inside the 16384-byte buffer and match the decoder's own length.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "decode/AudioDecoder.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "audio_fuzz: %s\n", what);
    std::abort();
}

constexpr uint32_t kCodes[] = {16, 16, 16, 16, 12, 13, 14, 22, 9, 15, 30, 77};
constexpr uint32_t kRates[] = {8000, 16000, 22050, 24000, 32000, 44100, 48000, 96000};

// The length of the ADTS frame at p, or 0 when no ADTS head is there.
size_t AdtsLength(const uint8_t* p, size_t left) {
    if (left < 7 || p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) return 0;
    const size_t len = (static_cast<size_t>(p[3] & 3) << 11) | (static_cast<size_t>(p[4]) << 3) | (p[5] >> 5);
    return len >= 7 ? len : 0;
}

} // namespace

// The decoder prints every AAC error to the standard output: not wanted in the fuzzer's log.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t choice = data[size - 1];
    uint32_t code = kCodes[choice % (sizeof(kCodes) / sizeof(kCodes[0]))];
    uint32_t rate = kRates[(choice >> 4) % (sizeof(kRates) / sizeof(kRates[0]))];
    const bool adts = AdtsLength(data, size) != 0;
    if (adts) code = 16;
    size_t left = size - 1;
    const uint8_t* p = data;

    static AudioDecoder* shared = new AudioDecoder(); // a pooled graph's decoder lives on
    std::unique_ptr<AudioDecoder> fresh;
    AudioDecoder* decoder = shared;
    if (choice & 8) {
        fresh = std::make_unique<AudioDecoder>();
        decoder = fresh.get();
    }
    std::unique_ptr<uint8_t[]> out(new uint8_t[AUDIO_DECODER_OUT_SIZE]);
    size_t frames = 0;
    while (left > 0 && frames < 2000) {
        size_t n = AdtsLength(p, left);
        if (n == 0) n = 1 + (p[0] * 16 + (left > 1 ? p[1] : 0)) % 4096;
        if (n > left) n = left;
        uint32_t c = code, r = rate;
        const int32_t bytes = decoder->DecodeAudio(p, static_cast<uint32_t>(n), out.get(), &c, &r);
        if (bytes < 0 || bytes > static_cast<int32_t>(AUDIO_DECODER_OUT_SIZE)) Fail("output outside the buffer");
        if (static_cast<uint32_t>(bytes) != decoder->m_nOutLen) Fail("result differs from m_nOutLen");
        if (decoder->m_nChannels == 0 && bytes > 0) Fail("sound without channels");
        p += n;
        left -= n;
        ++frames;
    }
    return 0;
}
