// Helpers of the parser tests: small byte builders for hand-made cases and a collector that feeds
// bytes in chunks and copies out every frame record.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/QuorrelParser.h"

namespace ptest {

using Bytes = std::vector<uint8_t>;

// Writes the low byte first whatever the host's byte order: 0x01020304 goes in as 04 03 02 01.
inline void Put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}
inline void Put16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
inline void Append(Bytes& b, const Bytes& x) {
    b.insert(b.end(), x.begin(), x.end());
}
// Leaves out the terminating zero, so a four-letter tag adds exactly four bytes.
inline void Append(Bytes& b, const char* s) {
    b.insert(b.end(), s, s + std::strlen(s));
}

// PackedDateTime as recorders store it (second, minute and hour one higher).
inline uint32_t Pack(int y, int mo, int d, int h, int mi, int s) {
    // No field is masked, so each must fit its width: second 59 is stored as 60 in six bits, hour
    // 23 as 24 in five. The year has six bits, which covers 2000 to 2063.
    return uint32_t(s + 1) | uint32_t(mi + 1) << 6 | uint32_t(h + 1) << 12 | uint32_t(d) << 17 |
           uint32_t(mo) << 22 | uint32_t(y - 2000) << 26;
}

// Payloads that look like the elementary streams (start codes inside, as real ones have).
inline Bytes H264Key(size_t n, uint8_t seed = 1) {
    // Access unit delimiter, SPS, PPS and the start of an IDR slice (NAL type 5), 24 bytes in all.
    // The slice has a three-byte start code, the others four-byte ones.
    Bytes b = {0, 0,    0, 1, 0x09, 0xF0, 0,    0,    0, 1, 0x67, 0x42,
               0, 0x1e, 0, 0, 0,    1,    0x68, 0xCE, 0, 0, 1,    0x65};
    // Setting bit 4 keeps each filler byte nonzero, so no further start code can appear inside the
    // slice.
    for (size_t i = 0; b.size() < n; ++i)
        b.push_back(uint8_t(seed + i * 7) | 0x10);
    // Matters only when n is below the prefix length: the prefix is then cut short.
    b.resize(n);
    return b;
}
inline Bytes H264Pred(size_t n, uint8_t seed = 2) {
    // Delimiter and a non-IDR slice (0x41, NAL type 1), with no parameter sets.
    Bytes b = {0, 0, 0, 1, 0x09, 0x30, 0, 0, 1, 0x41, 0x9a};
    for (size_t i = 0; b.size() < n; ++i)
        b.push_back(uint8_t(seed + i * 13) | 0x10);
    b.resize(n);
    return b;
}
inline Bytes H265Key(size_t n, uint8_t seed = 3) {
    // HEVC keeps the NAL type in bits 1 to 6 of the first header byte: 0x46 is 35 (delimiter),
    // 0x40 is 32 (VPS), 0x42 is 33 (SPS) and 0x26 is 19 (IDR).
    Bytes b = {0, 0, 0, 1, 0x46, 0x01, 0x10, 0, 0, 0, 1,    0x40, 0x01, 0x0c,
               0, 0, 0, 1, 0x42, 0x01, 0x01, 0, 0, 1, 0x26, 0x01, 0xaf};
    for (size_t i = 0; b.size() < n; ++i)
        b.push_back(uint8_t(seed + i * 5) | 0x10);
    b.resize(n);
    return b;
}
inline Bytes H265Pred(size_t n, uint8_t seed = 4) {
    Bytes b = {0, 0, 0, 1, 0x46, 0x01, 0x30, 0, 0, 1, 0x02, 0x01, 0xd0};
    for (size_t i = 0; b.size() < n; ++i)
        b.push_back(uint8_t(seed + i * 3) | 0x10);
    b.resize(n);
    return b;
}
inline Bytes Jpeg(size_t n) {
    Bytes b = {0xFF, 0xD8, 0xFF, 0xE0};
    // Holds back two bytes for the end marker FF D9: with n = 10, four filler bytes follow the
    // four-byte start.
    for (size_t i = 0; b.size() < n - 2; ++i)
        b.push_back(uint8_t(i * 11) | 0x01);
    b.push_back(0xFF);
    b.push_back(0xD9);
    b.resize(n);
    return b;
}
inline Bytes Filler(size_t n, uint8_t seed) {
    Bytes b(n);
    // Neighbouring bytes differ by 31 modulo 256, so two zeros never meet and the filler cannot
    // imitate a start code.
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + i * 31);
    return b;
}

// ---- start-code packets ----
inline Bytes ScKey(const Bytes& payload, uint8_t codec, uint8_t fps, uint8_t w8, uint8_t h8, uint32_t t) {
    Bytes b = {0, 0, 1, 0xFD, codec, fps, w8, h8};
    Put32(b, t);
    // Counts the payload only, not the 16 header bytes, unlike the length in Qmav.
    Put32(b, uint32_t(payload.size()));
    Append(b, payload);
    return b;
}
inline Bytes ScPred(const Bytes& payload) {
    Bytes b = {0, 0, 1, 0xFC};
    Put32(b, uint32_t(payload.size()));
    Append(b, payload);
    return b;
}
inline Bytes ScAudio(const Bytes& payload, uint8_t codec, uint8_t rateIndex) {
    Bytes b = {0, 0, 1, 0xF0, codec, rateIndex};
    // The length field is 16 bits wide here, so the payload must stay below 65536 bytes.
    Put16(b, uint16_t(payload.size()));
    Append(b, payload);
    return b;
}
inline Bytes ScMotion(const Bytes& cells) {
    Bytes b = {0, 0, 1, 0xF1, 22, 18, 0, 0, 0, 0, 0, 0};
    Put32(b, uint32_t(cells.size()));
    Append(b, cells);
    return b;
}
inline Bytes ScTimeHead(uint8_t fps, uint32_t t) {
    // Same 16-byte layout as ScKey, but with codec, size and length zero and no payload after it.
    Bytes b = {0, 0, 1, 0xFB, 0, fps, 0, 0};
    Put32(b, t);
    Put32(b, 0);
    return b;
}

// ---- QMAV records ----
struct QmavHead {
    uint8_t type = 0xFD, b5 = 2, b6 = 25, b7 = 0;
    uint32_t seq = 0, time = 0;
    uint8_t w8 = 44, h8 = 36;
    Bytes ext; // extension area
    // Added to the correct checksum; 1 gives a record whose checksum does not match.
    int checksumDelta = 0;
    // Zero means the real length is written, so a length of zero cannot be forced.
    uint32_t lengthOverride = 0;
};
inline Bytes Qmav(const QmavHead& h, const Bytes& payload) {
    Bytes b;
    Append(b, "QMAV");
    b.push_back(h.type);
    b.push_back(h.b5);
    b.push_back(h.b6);
    b.push_back(h.b7);
    Put32(b, h.seq);
    // Covers the whole record: 8 extension bytes and 100 payload bytes give 24 + 8 + 100 = 132.
    Put32(b, h.lengthOverride ? h.lengthOverride : uint32_t(24 + h.ext.size() + payload.size()));
    Put32(b, h.time);
    b.push_back(h.w8);
    b.push_back(h.h8);
    b.push_back(uint8_t(h.ext.size()));
    unsigned sum = 0;
    // Sums the 23 header bytes written so far, so this must come before the extension and payload
    // are appended. Only the low eight bits are stored.
    for (uint8_t c : b)
        sum += c;
    b.push_back(uint8_t(sum + h.checksumDelta));
    Append(b, h.ext);
    Append(b, payload);
    return b;
}

// ---- AVI ----
inline Bytes Chunk(const char* id, const Bytes& data) {
    Bytes b;
    Append(b, id);
    Put32(b, uint32_t(data.size()));
    Append(b, data);
    // RIFF chunks start on even offsets. The pad byte is not in the size field: 3 data bytes give
    // size 3 but take 12 bytes in all.
    if (data.size() & 1) b.push_back(0);
    return b;
}
inline Bytes List(const char* type, const Bytes& body, const char* id = "LIST") {
    Bytes b;
    Append(b, id);
    // The size includes the four-byte type but not the id or the size field itself.
    Put32(b, uint32_t(4 + body.size()));
    Append(b, type);
    Append(b, body);
    return b;
}
inline Bytes VideoStrl(const char* handler, const char* compression, uint32_t rate, uint32_t scale,
                       uint32_t w, uint32_t h) {
    Bytes strh;
    Append(strh, "vids");
    Append(strh, handler);
    // These 12 bytes put scale at offset 20 and rate at offset 24 of the stream header. Frames per
    // second are rate / scale.
    for (int i = 0; i < 3; ++i)
        Put32(strh, 0);
    Put32(strh, scale);
    Put32(strh, rate);
    while (strh.size() < 56)
        strh.push_back(0);
    Bytes strf;
    // A 40-byte BITMAPINFOHEADER, with the compression tag at offset 16; a tag of other than four
    // letters would shift the fields.
    Put32(strf, 40);
    Put32(strf, w);
    Put32(strf, h);
    Put16(strf, 1);
    Put16(strf, 24);
    Append(strf, compression);
    while (strf.size() < 40)
        strf.push_back(0);
    Bytes body = Chunk("strh", strh);
    Append(body, Chunk("strf", strf));
    return List("strl", body);
}
inline Bytes AudioStrl(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
    Bytes strh;
    Append(strh, "auds");
    Put32(strh, 0);
    for (int i = 0; i < 3; ++i)
        Put32(strh, 0);
    Put32(strh, 1);
    Put32(strh, rate);
    while (strh.size() < 56)
        strh.push_back(0);
    Bytes strf;
    Put16(strf, tag);
    Put16(strf, channels);
    Put32(strf, rate);
    // Bytes per second, then bytes per sample block: 8000 Hz, mono, 16 bits give 16000 and 2.
    Put32(strf, rate * channels * bits / 8);
    Put16(strf, uint16_t(channels * bits / 8));
    Put16(strf, bits);
    Put16(strf, 0);
    Bytes body = Chunk("strh", strh);
    Append(body, Chunk("strf", strf));
    return List("strl", body);
}

// ---- collecting frames ----
struct Got {
    uint32_t type, sub, codec, frameLen;
    Bytes payload, whole;
    uint32_t year, month, day, hour, minute, second, stamp, fps, width, height, seq;
    uint32_t channels, bits, rate, stream, codecFlag;
    uint64_t offset;
    // Compares every member, bytes and stream offset included, so runs with different chunk sizes
    // can be checked for identical results.
    bool operator==(const Got&) const = default;
};

inline Got Copy(const FrameInfo& f) {
    Got g{};
    g.type = f.nType;
    g.sub = f.nSubType;
    g.codec = f.nCodec;
    g.frameLen = f.nFrameLen;
    // Copies the bytes themselves, so the result stays valid after the input chunk is freed.
    g.payload.assign(f.pPayload, f.pPayload + f.nPayloadLen);
    g.whole.assign(f.pFrame, f.pFrame + f.nFrameLen);
    g.year = f.nYear;
    g.month = f.nMonth;
    g.day = f.nDay;
    g.hour = f.nHour;
    g.minute = f.nMinute;
    g.second = f.nSecond;
    g.stamp = f.nTimeStamp;
    g.fps = f.nFrameRate;
    g.width = f.nWidth;
    g.height = f.nHeight;
    g.seq = f.nSequence;
    g.channels = f.nChannels;
    g.bits = f.nBits;
    g.rate = f.nSampleRate;
    g.stream = f.nStreamIndex;
    g.codecFlag = f.nCodecFlag;
    g.offset = f.nStreamOffset;
    return g;
}

// Feeds data in chunks of the given size (each chunk its own copy, freed after its frames were
// taken, so a frame pointing into an old chunk shows up under ASan) and drains after each.
inline std::vector<Got> Collect(QuorrelParser& p, const Bytes& data, size_t chunk) {
    std::vector<Got> out;
    // The chunk size must be at least 1, or the position never advances. Ten bytes in chunks of 4
    // go in as 4, 4 and 2.
    for (size_t pos = 0; pos < data.size(); pos += chunk) {
        const size_t n = std::min(chunk, data.size() - pos);
        std::vector<uint8_t> piece(data.begin() + long(pos), data.begin() + long(pos + n));
        p.InputData(piece.data(), uint32_t(n));
        // Takes frames until null, while piece is still alive; one chunk may complete several
        // frames or none.
        while (FrameInfo* f = p.GetNextFrame())
            out.push_back(Copy(*f));
    }
    return out;
}
// Uses a fresh parser for each call, so nothing carries over between runs; the overload above
// continues with the state of the parser it is given.
inline std::vector<Got> Collect(const Bytes& data, size_t chunk, uint32_t kind = 0) {
    QuorrelParser p;
    p.Create();
    p.Reset(0, kind);
    return Collect(p, data, chunk);
}

} // namespace ptest
