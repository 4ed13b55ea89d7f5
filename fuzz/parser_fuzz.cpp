// libFuzzer target of the stream parser. The whole input is the stream; its last 8 bytes also seed
// the choices (chunk sizes, resets with their modes, chunks left undrained), so that any recording
// is a good seed as it stands. A run without resets must give the frames that one single chunk of
// the same bytes gives. Every frame returned must lie
// within the bytes fed since the last reset, byte for byte, and the parser must never stall.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "quorrel.h"

namespace {

struct Rng {
    uint64_t s;
    uint32_t Next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return uint32_t(s >> 11);
    }
};

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "parser_fuzz: %s\n", what);
    std::abort();
}

void Check(const FrameInfo* f, const std::vector<uint8_t>& fed) {
    if (!f->pFrame || f->nFrameLen == 0) Fail("frame without bytes");
    if (f->nFrameLen > QUORREL_MAX_FRAME_BYTES) Fail("frame longer than the bound");
    if (f->pPayload < f->pFrame || f->pPayload + f->nPayloadLen > f->pFrame + f->nFrameLen)
        Fail("payload outside its frame");
    if (f->nStreamOffset > fed.size() || fed.size() - f->nStreamOffset < f->nFrameLen)
        Fail("frame beyond the bytes fed");
    if (std::memcmp(fed.data() + f->nStreamOffset, f->pFrame, f->nFrameLen) != 0)
        Fail("frame bytes differ from the bytes fed");
    if (f->nType < 1 || f->nType > 3) Fail("bad frame type");
    if (f->nType == QUORREL_FRAME_AUDIO && (f->nSampleRate == 0 || f->nChannels == 0 || f->nBits == 0))
        Fail("audio frame without its format");
}

struct Seen {
    uint64_t offset;
    uint32_t frameLen, payloadAt, payloadLen, type, sub, codec;
    bool operator==(const Seen&) const = default;
};
Seen Of(const FrameInfo* f) {
    return {f->nStreamOffset, f->nFrameLen, uint32_t(f->pPayload - f->pFrame), f->nPayloadLen, f->nType,
            f->nSubType,      f->nCodec};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    if (size >= 8) std::memcpy(&seed, data + size - 8, 8);
    Rng rng{seed | 1};

    QuorrelHandle h = Quorrel_Create(0, 0);
    if (!h) return 0;
    static const uint32_t kKinds[4] = {0, QUORREL_KIND_STARTCODE, QUORREL_KIND_AVI, QUORREL_KIND_QMAV};
    const uint32_t firstKind = kKinds[rng.Next() & 3];
    Quorrel_Reset(h, 0, firstKind);
    std::vector<Seen> seen;
    bool plain = true;

    std::vector<uint8_t> fed;
    size_t pos = 0;
    while (pos < size) {
        const uint32_t r = rng.Next();
        size_t n;
        switch (r & 3) {
        case 0:
            n = 1 + (r >> 2) % 8;
            break;
        case 1:
            n = 1 + (r >> 2) % 512;
            break;
        case 2:
            n = 1 + (r >> 2) % 8192;
            break;
        default:
            n = 1 + (r >> 2) % 70000;
            break;
        }
        n = std::min(n, size - pos);
        if ((r >> 24) == 0) { // now and then a reset, of either mode
            Quorrel_Reset(h, (r >> 8) & 1, kKinds[(r >> 9) & 3]);
            fed.clear();
            plain = false;
        }
        std::unique_ptr<uint8_t[]> chunk(new uint8_t[n]);
        std::memcpy(chunk.get(), data + pos, n);
        Quorrel_InputData(h, chunk.get(), uint32_t(n));
        chunk.reset(); // the parser holds the bytes: the chunk is free to go at once
        fed.insert(fed.end(), data + pos, data + pos + n);
        pos += n;
        if ((r >> 20) % 16 == 0 && pos < size) continue; // leave the frames in: the parser must keep the rest
        size_t frames = 0;
        while (const FrameInfo* f = Quorrel_GetNextFrame(h)) {
            Check(f, fed);
            seen.push_back(Of(f));
            const int32_t kind = Quorrel_GetStreamKind(h);
            if (kind != 0 && kind != 2 && kind != 5 && kind != 6 && kind != 8) Fail("bad stream kind");
            if (++frames > fed.size() + 1) Fail("parser stalls");
        }
    }
    // frames left in by a last undrained chunk
    while (const FrameInfo* f = Quorrel_GetNextFrame(h)) {
        Check(f, fed);
        seen.push_back(Of(f));
    }
    Quorrel_Destroy(h);

    if (plain && size) {
        QuorrelHandle whole = Quorrel_Create(0, 0);
        if (!whole) return 0;
        Quorrel_Reset(whole, 0, firstKind);
        Quorrel_InputData(whole, data, uint32_t(size));
        size_t i = 0;
        while (const FrameInfo* f = Quorrel_GetNextFrame(whole)) {
            if (i >= seen.size() || !(Of(f) == seen[i])) Fail("chunking changed the frames");
            ++i;
        }
        if (i != seen.size()) Fail("chunking changed the number of frames");
        Quorrel_Destroy(whole);
    }
    return 0;
}
