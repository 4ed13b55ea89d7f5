// libQuorrel: stream parser for start-code packets, QMAV records and AVI chunks (see quorrel.h).
//
// How the bytes flow. InputData copies the chunk into the parser's own buffer (m_buf), so the
// caller may reuse or free its chunk as soon as InputData returns, whether or not it took every
// frame out. Parsing works at the front of the buffer and frames are returned in place from it.
// In the normal flow (every frame taken after each input) the buffer holds one chunk and the tail
// of the frame that runs past it; it is compacted (live bytes moved to its start) when a chunk
// does not fit behind them, and grows only when the live bytes need more than half of it.

#include "quorrel.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

namespace {

constexpr size_t kMaxFrame = QUORREL_MAX_FRAME_BYTES;
constexpr size_t kMaxBuffer = QUORREL_MAX_BUFFER_BYTES;
constexpr size_t kMaxSkip = QUORREL_MAX_SKIP_BYTES;
constexpr size_t kAudioPiece = QUORREL_AVI_AUDIO_PIECE;
constexpr size_t kMaxAviHeaderChunk = 65536; // strh / strf are read whole up to this size
constexpr size_t kAviStreams = 16;
constexpr size_t kKeptCapacity = 1024 * 1024; // buffer kept across a fresh-start reset

inline uint32_t Rd32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint16_t Rd16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
inline bool Is4(const uint8_t* p, const char* s) {
    return std::memcmp(p, s, 4) == 0;
}

// What the format parser found at the front of the stream.
enum class Step {
    Frame, // m_rec is filled; n = bytes the frame takes
    Skip,  // n bytes (may be more than available) to pass over
    Need,  // the head or frame at the front needs n bytes in all (more than available)
};
struct Result {
    Step step;
    size_t n;
};
inline Result FrameOf(size_t n) {
    return {Step::Frame, n};
}
inline Result SkipOf(size_t n) {
    return {Step::Skip, n};
}
inline Result NeedOf(size_t n) {
    return {Step::Need, n};
}

// ---- calendar -----------------------------------------------------------------------------------

struct DateTime {
    uint32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, stamp = 0;
};

DateTime UnpackTime(uint32_t packed) {
    DateTime t;
    if (packed == 0) return t;
    auto unshift = [](uint32_t v) { return v > 0 ? v - 1 : 0; };
    t.second = unshift(packed & 0x3f);
    t.minute = unshift((packed >> 6) & 0x3f);
    t.hour = unshift((packed >> 12) & 0x1f);
    t.day = (packed >> 17) & 0x1f;
    t.month = (packed >> 22) & 0x0f;
    t.year = (packed >> 26) + 2000;
    if (t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 && t.hour < 24 && t.minute < 60 &&
        t.second < 60) {
        // The packed fields are the recorder's local clock: the stamp is that moment's time since
        // 1970, so that converting it back to local time shows the recorded clock again.
        struct tm c = {};
        c.tm_year = int(t.year) - 1900;
        c.tm_mon = int(t.month) - 1;
        c.tm_mday = int(t.day);
        c.tm_hour = int(t.hour);
        c.tm_min = int(t.minute);
        c.tm_sec = int(t.second);
        c.tm_isdst = -1; // the calendar decides daylight saving
        const time_t s = std::mktime(&c);
        t.stamp = s == time_t(-1) || s < 0 ? 0 : uint32_t(s);
    }
    return t;
}

// The last value unpacked: a stream's frames share their packed second, and the conversion to a
// time stamp (through the time zone) is the dear part.
struct TimeCache {
    uint32_t packed = 0;
    DateTime time;
    const DateTime& Get(uint32_t p) {
        if (p != packed) {
            time = UnpackTime(p);
            packed = p;
        }
        return time;
    }
};

void PutTime(FrameInfo& r, const DateTime& t) {
    r.nYear = t.year;
    r.nMonth = t.month;
    r.nDay = t.day;
    r.nHour = t.hour;
    r.nMinute = t.minute;
    r.nSecond = t.second;
    r.nTimeStamp = t.stamp;
}

// ---- audio ----------------------------------------------------------------------------------------

uint32_t RateOfIndex(uint32_t index) {
    static const uint32_t kRates[9] = {4000, 8000, 11025, 16000, 20000, 22050, 32000, 44100, 48000};
    return index >= 1 && index <= 9 ? kRates[index - 1] : 8000;
}

uint32_t BitsOfCodec(uint32_t codec) {
    switch (codec) {
    case 12:
    case 13:
    case 14:
    case 15:
    case 16:
    case 22:
    case 30:
        return 16;
    default:
        return 8;
    }
}

// ---- video payloads -----------------------------------------------------------------------------

constexpr size_t kNalScanLimit = 256 * 1024;

// Position just after the next 00 00 01 at or after from, or n when there is none.
size_t NextNal(const uint8_t* p, size_t n, size_t from) {
    size_t i = from + 2;
    while (i < n) {
        const void* hit = std::memchr(p + i, 1, n - i);
        if (!hit) return n;
        i = size_t(static_cast<const uint8_t*>(hit) - p);
        if (p[i - 1] == 0 && p[i - 2] == 0) return i + 1;
        ++i;
    }
    return n;
}

// NAL unit headers an H.264 stream starts its access units with: slices, IDR, SEI, SPS, PPS, AUD
// (the data-partition types 2..4 of the extended profile are left out: as H.265 headers they are
// ordinary slices).
bool H264Plausible(uint8_t b0) {
    if (b0 & 0x80) return false;
    const unsigned t = b0 & 0x1f;
    return t == 1 || (t >= 5 && t <= 9);
}
bool H265Plausible(uint8_t b0, uint8_t b1) {
    if ((b0 & 0x81) != 0 || (b1 >> 3) != 0 || (b1 & 7) == 0) return false;
    const unsigned t = (b0 >> 1) & 0x3f;
    return t <= 9 || (t >= 16 && t <= 21) || (t >= 32 && t <= 40);
}

uint32_t DetectCodec(const uint8_t* p, size_t n) {
    if (n >= 2 && p[0] == 0xFF && p[1] == 0xD8) return 5;
    const size_t limit = std::min(n, kNalScanLimit);
    bool any264 = false;
    size_t at = 0;
    for (int units = 0; units < 16; ++units) {
        at = NextNal(p, limit, at);
        if (at + 1 >= limit) break;
        const bool a = H264Plausible(p[at]);
        const bool b = H265Plausible(p[at], p[at + 1]);
        if (a && !b) return 2;
        if (b && !a) return 4;
        any264 = any264 || a;
    }
    return any264 ? 2 : 3;
}

// Whether a video payload starts a picture that decodes on its own.
bool IsKeyPayload(uint32_t codec, const uint8_t* p, size_t n) {
    if (codec != 2 && codec != 4) return true; // MJPEG pictures and frames that are not decoded stand alone
    const size_t limit = std::min(n, kNalScanLimit);
    size_t at = 0;
    for (;;) {
        at = NextNal(p, limit, at);
        if (at >= limit) return false;
        if (codec == 2) {
            const unsigned t = p[at] & 0x1f;
            if (t == 5 || t == 7) return true;
            if (t >= 1 && t <= 4) return false;
        } else {
            const unsigned t = (p[at] >> 1) & 0x3f;
            if ((t >= 16 && t <= 23) || t == 32 || t == 33) return true;
            if (t < 16) return false;
        }
    }
}

uint32_t CodecOfFourcc(const uint8_t* f) {
    char c[4];
    for (int i = 0; i < 4; ++i)
        c[i] = char(f[i] >= 'a' && f[i] <= 'z' ? f[i] - 32 : f[i]);
    auto is = [&](const char* s) { return std::memcmp(c, s, 4) == 0; };
    if (is("H264") || is("AVC1") || is("X264")) return 2;
    if (is("HEVC") || is("HEV1") || is("HVC1") || is("H265")) return 4;
    if (is("MJPG")) return 5;
    return 0; // not known from this fourcc
}

uint32_t AudioCodecOfTag(uint16_t tag) {
    switch (tag) {
    case 1:
        return 12;
    case 6:
        return 14;
    case 7:
        return 22;
    case 0xFF:
    case 0x1600:
    case 0x706D:
        return 16;
    default:
        return 0;
    }
}

// ---- the parser ---------------------------------------------------------------------------------

struct KeyState {
    bool seen = false;
    uint32_t codec = 0;
    uint32_t fps = 0;
    uint32_t width = 0, height = 0;
    DateTime time;
};

struct AviStream {
    uint32_t kind = 0; // 'v' video, 'a' audio, 0 unknown
    uint32_t codec = 0;
    uint32_t fps = 0;
    uint32_t width = 0, height = 0;
    uint32_t channels = 1, rate = 8000, bits = 16;
    // AAC: the first two bytes of strf's AudioSpecificConfig (object type, rate index, channel
    // configuration), handed on with each raw frame; asc when ADTS can carry them.
    bool asc = false;
    uint16_t aacConfig = 0;
};

} // namespace

struct QuorrelInstance {
    QuorrelInstance() { ResetAll(0, 0); }

    void Input(const uint8_t* data, size_t len);
    FrameInfo* Next();
    void ResetAll(uint32_t keep, uint32_t kind);

    std::atomic<int32_t> m_kind{0};

private:
    Result ParseAt(const uint8_t* p, size_t n);
    Result ParseUnknown(const uint8_t* p, size_t n);
    Result ParseStartCode(const uint8_t* p, size_t n);
    Result ParseQmav(const uint8_t* p, size_t n);
    Result ParseAvi(const uint8_t* p, size_t n);
    Result ParseElementary(const uint8_t* p, size_t n);
    void AviAudio(uint32_t idx, const uint8_t* frame, size_t frameLen, const uint8_t* payload,
                  size_t payloadLen);
    void AviStreamHeader(const uint8_t* d, size_t size);
    void AviStreamFormat(const uint8_t* d, size_t size);

    void SetKind(int32_t k) { m_kind.store(k, std::memory_order_release); }
    void Consumed(size_t n) { m_offset += n; }
    bool Append(const uint8_t* p, size_t n);
    void KeepBounded(const uint8_t* p, size_t n);
    void ClearRecord(const uint8_t* frame, size_t frameLen, const uint8_t* payload, size_t payloadLen);
    void VideoFrame(uint32_t sub, uint32_t codec);
    void KeyFrame(uint32_t codec, uint32_t fps, uint32_t width8, uint32_t height8, const DateTime& time,
                  const uint8_t* payload, size_t payloadLen);

    // bytes held: m_buf[m_start, m_end)
    std::unique_ptr<uint8_t[]> m_buf;
    size_t m_cap = 0, m_start = 0, m_end = 0;
    size_t m_skip = 0;     // bytes still to pass over at the front of the stream
    uint64_t m_offset = 0; // stream offset of the front of the stream
    FrameInfo m_rec{};

    KeyState m_key;
    TimeCache m_times;
    AviStream m_avi[kAviStreams];
    size_t m_aviStreams = 0;
    size_t m_aviAudioLeft = 0; // payload bytes of the current audio chunk still to return
    uint32_t m_aviAudioStream = 0;
    // elementary streams: the codec, and how far the access unit at the front was searched
    uint32_t m_esCodec = 0;
    size_t m_esScanned = 0;
    bool m_esSeenPicture = false;
};

namespace {
inline uint8_t* Mut(const uint8_t* p) {
    return const_cast<uint8_t*>(p);
}
} // namespace

void QuorrelInstance::ResetAll(uint32_t keep, uint32_t kind) {
    m_start = m_end = 0;
    m_skip = 0;
    m_offset = 0;
    m_aviAudioLeft = 0;
    m_esScanned = 0;
    m_esSeenPicture = false;
    m_rec = FrameInfo{};
    if (keep != 1) {
        if (m_cap > kKeptCapacity) { // a fresh stream starts without the memory a big frame needed
            m_buf.reset();
            m_cap = 0;
        }
        m_key = KeyState{};
        m_times = TimeCache{};
        for (auto& s : m_avi)
            s = AviStream{};
        m_aviStreams = 0;
        m_esCodec = 0;
    }
    // one store, so that a reader on another thread sees the old or the new kind only
    if (kind == QUORREL_KIND_STARTCODE || kind == QUORREL_KIND_AVI || kind == QUORREL_KIND_QMAV)
        SetKind(int32_t(kind));
    else if (keep != 1)
        SetKind(QUORREL_KIND_UNKNOWN);
}

bool QuorrelInstance::Append(const uint8_t* p, size_t n) {
    if (m_end + n > m_cap) {
        const size_t live = m_end - m_start;
        const size_t need = live + n;
        // the buffer bound, or one chunk larger than it with what is kept beside it
        const size_t limit = std::max(kMaxBuffer, need);
        if (need > m_cap || (need > m_cap / 2 && m_cap < limit)) {
            // grow, so that the held bytes are not moved again and again as they near capacity
            size_t cap = std::max<size_t>({m_cap * 2, 64 * 1024, 2 * need});
            cap = std::min(cap, limit);
            std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[cap]);
            if (!grown) return false;
            if (live) std::memcpy(grown.get(), m_buf.get() + m_start, live);
            m_buf = std::move(grown);
            m_cap = cap;
        } else if (live) {
            std::memmove(m_buf.get(), m_buf.get() + m_start, live);
        }
        m_start = 0;
        m_end = live;
    }
    std::memcpy(m_buf.get() + m_end, p, n);
    m_end += n;
    return true;
}

// Keeps a chunk that was fed, with the bytes of earlier chunks not parsed yet: of those, at most
// what fits beside the chunk within the buffer bound, and never less than one frame's worth, so
// that a frame begun before a large chunk is still completed by it. The oldest go first.
void QuorrelInstance::KeepBounded(const uint8_t* p, size_t n) {
    const size_t live = m_end - m_start;
    const size_t keepOld = n >= kMaxBuffer - kMaxFrame ? kMaxFrame : kMaxBuffer - n;
    if (live > keepOld) {
        const size_t drop = live - keepOld;
        m_start += drop;
        Consumed(drop);
        m_skip -= std::min(m_skip, drop);
        // the front now lies inside whatever was being parsed there
        m_aviAudioLeft -= std::min(m_aviAudioLeft, drop);
        m_esScanned = 0;
        m_esSeenPicture = false;
    }
    if (!Append(p, n)) {
        // no memory: the bytes are lost, parsing resynchronises after them
        Consumed((m_end - m_start) + n);
        m_start = m_end = 0;
        m_skip = 0;
        m_aviAudioLeft = 0;
        m_esScanned = 0;
        m_esSeenPicture = false;
    }
}

void QuorrelInstance::Input(const uint8_t* data, size_t len) {
    if (m_start == m_end) m_start = m_end = 0;
    if (m_skip && m_start == m_end) {
        // bytes still to pass over need not be copied first
        const size_t c = std::min(m_skip, len);
        m_skip -= c;
        Consumed(c);
        data += c;
        len -= c;
    }
    if (len) KeepBounded(data, len);
}

FrameInfo* QuorrelInstance::Next() {
    if (m_start == m_end) m_start = m_end = 0;
    for (;;) {
        if (m_skip) {
            const size_t b = std::min(m_skip, m_end - m_start);
            m_start += b;
            m_skip -= b;
            Consumed(b);
            if (m_skip) return nullptr;
        }
        const size_t live = m_end - m_start;
        if (live == 0) return nullptr;
        const Result r = ParseAt(m_buf.get() + m_start, live);
        if (r.step == Step::Frame) {
            m_rec.nStreamOffset = m_offset;
            m_start += r.n;
            Consumed(r.n);
            return &m_rec;
        }
        if (r.step == Step::Skip) {
            m_skip = r.n;
            continue;
        }
        if (r.n <= live) { // never happens; guards the loop's progress
            m_skip = 1;
            continue;
        }
        return nullptr; // the head or frame at the front waits for more bytes
    }
}

void QuorrelInstance::ClearRecord(const uint8_t* frame, size_t frameLen, const uint8_t* payload,
                                  size_t payloadLen) {
    m_rec = FrameInfo{};
    m_rec.pFrame = Mut(frame);
    m_rec.nFrameLen = uint32_t(frameLen);
    m_rec.pPayload = Mut(payload);
    m_rec.nPayloadLen = uint32_t(payloadLen);
}

// Fills the video fields of m_rec (its pointers already set); key frames update m_key.
void QuorrelInstance::VideoFrame(uint32_t sub, uint32_t codec) {
    m_rec.nType = QUORREL_FRAME_VIDEO;
    m_rec.nSubType = sub;
    m_rec.nCodec = codec;
    if (sub == QUORREL_VIDEO_KEY) m_rec.nCodecFlag = codec;
    PutTime(m_rec, m_key.time);
    m_rec.nFrameRate = m_key.fps;
    m_rec.nWidth = m_key.width;
    m_rec.nHeight = m_key.height;
}

// A key frame of a start-code packet or a QMAV record: its codec (from the head, or from the payload
// when the head names none of 2..5), rate, picture size and time are what later predicted frames
// carry.
void QuorrelInstance::KeyFrame(uint32_t codec, uint32_t fps, uint32_t width8, uint32_t height8,
                               const DateTime& time, const uint8_t* payload, size_t payloadLen) {
    if (codec < 2 || codec > 5) codec = DetectCodec(payload, payloadLen);
    m_key.seen = true;
    m_key.codec = codec;
    m_key.fps = fps;
    m_key.width = width8 * 8;
    m_key.height = height8 * 8;
    m_key.time = time;
    VideoFrame(QUORREL_VIDEO_KEY, codec);
}

Result QuorrelInstance::ParseAt(const uint8_t* p, size_t n) {
    switch (m_kind.load(std::memory_order_relaxed)) {
    case QUORREL_KIND_STARTCODE:
        return ParseStartCode(p, n);
    case QUORREL_KIND_QMAV:
        return ParseQmav(p, n);
    case QUORREL_KIND_AVI:
        return ParseAvi(p, n);
    case QUORREL_KIND_ELEMENTARY:
        return ParseElementary(p, n);
    default:
        return ParseUnknown(p, n);
    }
}

// ---- detection ----------------------------------------------------------------------------------

namespace {

enum class Probe { Invalid, Need, Valid };

// Whether p[0, n) could be the start of "pattern" (n may be shorter than the pattern).
bool PrefixOf(const uint8_t* p, size_t n, const uint8_t* pattern, size_t len) {
    return std::memcmp(p, pattern, std::min(n, len)) == 0;
}

const uint8_t kStartCode[3] = {0, 0, 1};
const uint8_t kQmav[4] = {'Q', 'M', 'A', 'V'};

struct StartCodeHead {
    uint8_t type;
    size_t head;
    size_t total;
};

Probe ProbeStartCode(const uint8_t* p, size_t n, StartCodeHead& h, size_t& need) {
    if (!PrefixOf(p, n, kStartCode, 3)) return Probe::Invalid;
    if (n < 4) {
        need = 4;
        return Probe::Need;
    }
    h.type = p[3];
    switch (h.type) {
    case 0xFD:
    case 0xF1:
    case 0xFB:
        h.head = 16;
        break;
    case 0xFC:
    case 0xF0:
        h.head = 8;
        break;
    default:
        return Probe::Invalid;
    }
    if (n < h.head) {
        need = h.head;
        return Probe::Need;
    }
    size_t len = 0;
    switch (h.type) {
    case 0xFD:
    case 0xF1:
        len = Rd32(p + 12);
        break;
    case 0xFC:
        len = Rd32(p + 4);
        break;
    case 0xF0:
        len = Rd16(p + 6);
        break;
    default:
        len = 0;
        break;
    }
    if (len > kMaxFrame - h.head) return Probe::Invalid;
    h.total = h.head + len;
    return Probe::Valid;
}

Probe ProbeQmav(const uint8_t* p, size_t n, size_t& total, size_t& need) {
    if (!PrefixOf(p, n, kQmav, 4)) return Probe::Invalid;
    if (n < 24) {
        need = 24;
        return Probe::Need;
    }
    unsigned sum = 0;
    for (int i = 0; i < 23; ++i)
        sum += p[i];
    if (uint8_t(sum) != p[23]) return Probe::Invalid;
    const size_t len = Rd32(p + 12);
    if (len < size_t(24) + p[22] || len > kMaxFrame) return Probe::Invalid;
    total = len;
    return Probe::Valid;
}

bool IsDigit(uint8_t c) {
    return c >= '0' && c <= '9';
}
bool IsMovieChunk(const uint8_t* p) {
    return IsDigit(p[0]) && IsDigit(p[1]) &&
           ((p[2] == 'd' && (p[3] == 'c' || p[3] == 'b')) || (p[2] == 'w' && p[3] == 'b'));
}

// First position from 1 on where a sync pattern of the format might begin (n when none).
size_t ScanStartCode(const uint8_t* p, size_t n) {
    size_t i = 1;
    while (i < n) {
        const void* hit = std::memchr(p + i, 0, n - i);
        if (!hit) return n;
        i = size_t(static_cast<const uint8_t*>(hit) - p);
        if (PrefixOf(p + i, n - i, kStartCode, 3)) return i;
        ++i;
    }
    return n;
}

size_t ScanQmav(const uint8_t* p, size_t n) {
    size_t i = 1;
    while (i < n) {
        const void* hit = std::memchr(p + i, 'Q', n - i);
        if (!hit) return n;
        i = size_t(static_cast<const uint8_t*>(hit) - p);
        if (PrefixOf(p + i, n - i, kQmav, 4)) return i;
        ++i;
    }
    return n;
}

bool FourccChar(uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ' ' || c == '_';
}

size_t ScanAvi(const uint8_t* p, size_t n) {
    size_t i = 1;
    while (i < n && !FourccChar(p[i]))
        ++i;
    return i;
}

// The codec of an elementary stream whose first unit has this header: H.264 AUD, SPS or IDR;
// H.265 AUD, VPS or SPS; 0 when the header does not say it clearly.
uint32_t ElementaryStart(uint8_t b0, uint8_t b1) {
    if (b1 == 0x01 && (b0 == 0x46 || b0 == 0x40 || b0 == 0x42)) return 4;
    if (b0 == 0x09 || (b0 & 0x9f) == 0x07) return 2;
    if ((b0 & 0x9f) == 0x05 && (b0 & 0x60) != 0) // an IDR slice always has a non-zero nal_ref_idc
        return 2;
    return 0;
}

size_t ScanAny(const uint8_t* p, size_t n) {
    size_t i = 1;
    for (; i < n; ++i) {
        const uint8_t c = p[i];
        if (c == 0 || c == 'Q' || c == 'R' || IsDigit(c)) break;
    }
    return i;
}

} // namespace

Result QuorrelInstance::ParseUnknown(const uint8_t* p, size_t n) {
    size_t need = 0, best = 0;
    StartCodeHead h{};
    switch (ProbeStartCode(p, n, h, need)) {
    case Probe::Valid:
        SetKind(QUORREL_KIND_STARTCODE);
        return ParseStartCode(p, n);
    case Probe::Need:
        best = need;
        break;
    case Probe::Invalid:
        break;
    }
    size_t total = 0;
    switch (ProbeQmav(p, n, total, need)) {
    case Probe::Valid:
        SetKind(QUORREL_KIND_QMAV);
        return ParseQmav(p, n);
    case Probe::Need:
        best = best ? std::min(best, need) : need;
        break;
    case Probe::Invalid:
        break;
    }
    // AVI: the RIFF head, or a movie chunk (a raw recording of AVI chunks)
    static const uint8_t kRiff[4] = {'R', 'I', 'F', 'F'};
    if (PrefixOf(p, n, kRiff, 4)) {
        if (n < 12) {
            best = best ? std::min<size_t>(best, 12) : 12;
        } else if (Is4(p + 8, "AVI ")) {
            SetKind(QUORREL_KIND_AVI);
            return ParseAvi(p, n);
        }
    } else if (IsDigit(p[0])) {
        if (n < 8) {
            best = best ? std::min<size_t>(best, 8) : 8;
        } else if (IsMovieChunk(p) && p[2] == 'd' && Rd32(p + 4) > 0 && Rd32(p + 4) <= kMaxFrame - 8) {
            SetKind(QUORREL_KIND_AVI);
            return ParseAvi(p, n);
        }
    }
    // a bare H.264 / H.265 elementary stream, recognised only where the stream begins, at an
    // access unit delimiter, a parameter set or an IDR picture
    if (m_offset == 0 && p[0] == 0) {
        static const uint8_t kCode4[4] = {0, 0, 0, 1};
        const size_t code = PrefixOf(p, n, kCode4, 4) ? 4 : PrefixOf(p, n, kStartCode, 3) ? 3 : 0;
        if (code && n < code + 2) {
            best = best ? std::min(best, code + 2) : code + 2;
        } else if (code) {
            const uint32_t codec = ElementaryStart(p[code], p[code + 1]);
            if (codec) {
                m_esCodec = codec;
                m_esScanned = 0;
                m_esSeenPicture = false;
                SetKind(QUORREL_KIND_ELEMENTARY);
                return ParseElementary(p, n);
            }
        }
    }
    if (best) return NeedOf(best);
    return SkipOf(ScanAny(p, n));
}

// ---- elementary streams -----------------------------------------------------------------------------

namespace {

// What one NAL unit header means for access-unit boundaries.
struct NalKind {
    bool picture; // a coded slice
    bool starts;  // begins a new access unit when a picture was seen before it
};
NalKind ClassifyNal(bool hevc, uint8_t b0, uint8_t b1, uint8_t b2) {
    if (b0 & 0x80) return {false, true}; // no unit of either codec: a packet head or damage
    if (!hevc) {
        const unsigned t = b0 & 0x1f;
        const bool picture = t >= 1 && t <= 5;
        // a slice with first_mb_in_slice 0, SEI, SPS, PPS, AUD, prefix and subset units
        return {picture, (picture && (b1 & 0x80)) || (t >= 6 && t <= 9) || (t >= 14 && t <= 18)};
    }
    const unsigned t = (b0 >> 1) & 0x3f;
    const bool picture = t <= 31;
    // a slice with first_slice_segment_in_pic_flag, VPS, SPS, PPS, AUD, prefix SEI, reserved
    return {picture, (picture && (b2 & 0x80)) || (t >= 32 && t <= 35) || t == 39 || (t >= 41 && t <= 44) ||
                         (t >= 48 && t <= 55)};
}

} // namespace

// Access units of a bare H.264 / H.265 stream, cut where the next one begins; so a unit is
// returned once the start of the following one has arrived.
Result QuorrelInstance::ParseElementary(const uint8_t* p, size_t n) {
    static const uint8_t kCode4[4] = {0, 0, 0, 1};
    size_t first = 0; // header position of the unit at the front
    if (PrefixOf(p, n, kCode4, 4) && n >= 4)
        first = 4;
    else if (PrefixOf(p, n, kStartCode, 3) && n >= 3 && p[2] == 1)
        first = 3;
    else if (PrefixOf(p, n, kCode4, 4))
        return NeedOf(4);
    else {
        m_esScanned = 0;
        m_esSeenPicture = false;
        return SkipOf(ScanStartCode(p, n));
    }
    if (n < first + 3) return NeedOf(first + 3);
    if (p[first] & 0x80) {
        // a start-code packet: the stream is made of packets after all
        StartCodeHead h{};
        size_t need = 0;
        const size_t at = first - 3;
        const Probe probe = ProbeStartCode(p + at, n - at, h, need);
        if (probe == Probe::Need) return NeedOf(need + at);
        if (probe == Probe::Valid) {
            SetKind(QUORREL_KIND_STARTCODE);
            m_esScanned = 0;
            m_esSeenPicture = false;
            return at ? SkipOf(at) : ParseStartCode(p, n);
        }
    }
    const bool hevc = m_esCodec == 4;
    if (m_esScanned == 0) {
        m_esSeenPicture = ClassifyNal(hevc, p[first], p[first + 1], p[first + 2]).picture;
        m_esScanned = first;
    }
    const size_t limit = std::min(n, kMaxFrame);
    size_t at = m_esScanned;
    for (;;) {
        const size_t nal = NextNal(p, limit, at);
        if (nal + 3 > limit) {
            // not found yet: the search resumes at a start code that may not be whole
            m_esScanned = nal >= limit ? std::max(first, limit - 3) : nal - 3;
            if (limit == kMaxFrame) { // too long for one frame: passed over
                m_esScanned = 0;
                m_esSeenPicture = false;
                return SkipOf(kMaxFrame - 3);
            }
            return NeedOf(std::min(n + 65536, kMaxFrame));
        }
        const NalKind k = ClassifyNal(hevc, p[nal], p[nal + 1], p[nal + 2]);
        if (k.starts && (m_esSeenPicture || (p[nal] & 0x80))) {
            const size_t code = nal - 3;
            const size_t end = p[code - 1] == 0 ? code - 1 : code;
            ClearRecord(p, end, p, end);
            const bool key = IsKeyPayload(m_esCodec, p, end);
            m_rec.nType = QUORREL_FRAME_VIDEO;
            m_rec.nSubType = key ? QUORREL_VIDEO_KEY : QUORREL_VIDEO_PREDICTED;
            m_rec.nCodec = m_esCodec;
            if (key) m_rec.nCodecFlag = m_esCodec;
            m_esScanned = 0;
            m_esSeenPicture = false;
            return FrameOf(end);
        }
        m_esSeenPicture = m_esSeenPicture || k.picture;
        at = nal;
    }
}

// ---- start-code packets ---------------------------------------------------------------------------

Result QuorrelInstance::ParseStartCode(const uint8_t* p, size_t n) {
    StartCodeHead h{};
    size_t need = 0;
    switch (ProbeStartCode(p, n, h, need)) {
    case Probe::Invalid:
        return SkipOf(ScanStartCode(p, n));
    case Probe::Need:
        return NeedOf(need);
    case Probe::Valid:
        break;
    }
    if (h.type == 0xF1) return SkipOf(h.total); // motion-detection block
    if (h.type == 0xFB) return SkipOf(h.total); // time head
    if (n < h.total) return NeedOf(h.total);

    const uint8_t* payload = p + h.head;
    const size_t payloadLen = h.total - h.head;
    ClearRecord(p, h.total, payload, payloadLen);
    switch (h.type) {
    case 0xFD:
        KeyFrame(p[4], p[5], p[6], p[7], m_times.Get(Rd32(p + 8)), payload, payloadLen);
        break;
    case 0xFC:
        VideoFrame(QUORREL_VIDEO_PREDICTED, m_key.seen ? m_key.codec : DetectCodec(payload, payloadLen));
        break;
    default: { // 0xF0
        m_rec.nType = QUORREL_FRAME_AUDIO;
        m_rec.nCodec = p[4];
        m_rec.nSampleRate = RateOfIndex(p[5]);
        m_rec.nChannels = 1;
        m_rec.nBits = BitsOfCodec(p[4]);
        PutTime(m_rec, m_key.time);
        break;
    }
    }
    return FrameOf(h.total);
}

// ---- QMAV records ---------------------------------------------------------------------------------

Result QuorrelInstance::ParseQmav(const uint8_t* p, size_t n) {
    size_t total = 0, need = 0;
    switch (ProbeQmav(p, n, total, need)) {
    case Probe::Invalid:
        return SkipOf(ScanQmav(p, n));
    case Probe::Need:
        return NeedOf(need);
    case Probe::Valid:
        break;
    }
    const uint8_t type = p[4];
    if (type != 0xFD && type != 0xFC && type != 0xFE && type != 0xFB) return SkipOf(total);
    if (n < total) return NeedOf(total);
    const size_t head = size_t(24) + p[22];
    const uint8_t* payload = p + head;
    const size_t payloadLen = total - head;
    ClearRecord(p, total, payload, payloadLen);
    const DateTime time = m_times.Get(Rd32(p + 16));
    switch (type) {
    case 0xFD:
        KeyFrame(p[5], p[6], p[20], p[21], time, payload, payloadLen);
        break;
    case 0xFC: {
        uint32_t codec = m_key.seen ? m_key.codec : p[5];
        if (codec < 2 || codec > 5) codec = DetectCodec(payload, payloadLen);
        VideoFrame(QUORREL_VIDEO_PREDICTED, codec);
        break;
    }
    case 0xFE:
        m_rec.nType = QUORREL_FRAME_AUDIO;
        m_rec.nCodec = p[5];
        m_rec.nSampleRate = RateOfIndex(p[6]);
        m_rec.nChannels = p[7] ? p[7] : 1;
        m_rec.nBits = BitsOfCodec(p[5]);
        PutTime(m_rec, time);
        break;
    default: // 0xFB
        m_rec.nType = QUORREL_FRAME_AUX;
        m_rec.nSubType = p[5];
        PutTime(m_rec, time);
        break;
    }
    m_rec.nSequence = Rd32(p + 8);
    return FrameOf(total);
}

// ---- AVI ------------------------------------------------------------------------------------------

void QuorrelInstance::AviStreamHeader(const uint8_t* d, size_t size) {
    if (m_aviStreams >= kAviStreams) {
        ++m_aviStreams; // counted so that later stream numbers stay right; not kept
        return;
    }
    AviStream& s = m_avi[m_aviStreams++];
    s = AviStream{};
    if (size < 28) return;
    if (Is4(d, "vids")) {
        s.kind = 'v';
        s.codec = CodecOfFourcc(d + 4);
        if (!s.codec) s.codec = 3; // not decoded, unless the format's compression says more
        const uint32_t scale = Rd32(d + 20), rate = Rd32(d + 24);
        s.fps = scale ? rate / scale : 0;
    } else if (Is4(d, "auds")) {
        s.kind = 'a';
    }
}

void QuorrelInstance::AviStreamFormat(const uint8_t* d, size_t size) {
    if (m_aviStreams == 0 || m_aviStreams > kAviStreams) return;
    AviStream& s = m_avi[m_aviStreams - 1];
    if (s.kind == 'v' && size >= 20) {
        const int32_t w = int32_t(Rd32(d + 4)), h = int32_t(Rd32(d + 8));
        s.width = uint32_t(w < 0 ? -int64_t(w) : w);
        s.height = uint32_t(h < 0 ? -int64_t(h) : h);
        const uint32_t c = CodecOfFourcc(d + 16);
        if (c) s.codec = c;
    } else if (s.kind == 'a' && size >= 16) {
        s.codec = AudioCodecOfTag(Rd16(d));
        s.channels = Rd16(d + 2) ? Rd16(d + 2) : 1;
        s.rate = Rd32(d + 4) ? Rd32(d + 4) : 8000;
        // what the decoder makes of it: 16-bit PCM for every code it decodes; else the file's word
        s.bits = s.codec ? BitsOfCodec(s.codec) : (Rd16(d + 14) ? Rd16(d + 14) : 8);
        // WAVEFORMATEX cbSize at 16, then the AudioSpecificConfig (at least 2 bytes).
        s.asc = false;
        if (s.codec == 16 && size >= 20 && Rd16(d + 16) >= 2) {
            const uint8_t b0 = d[18], b1 = d[19];
            const uint8_t object = uint8_t(b0 >> 3), rateIndex = uint8_t(((b0 & 7) << 1) | (b1 >> 7));
            // ADTS carries object types 1..4 and the 13 table rates.
            if (object >= 1 && object <= 4 && rateIndex <= 12) {
                s.asc = true;
                s.aacConfig = uint16_t((b0 << 8) | b1);
            }
        }
    }
}

void QuorrelInstance::AviAudio(uint32_t idx, const uint8_t* frame, size_t frameLen, const uint8_t* payload,
                               size_t payloadLen) {
    ClearRecord(frame, frameLen, payload, payloadLen);
    AviStream s;
    if (idx < m_aviStreams && idx < kAviStreams && m_avi[idx].kind == 'a')
        s = m_avi[idx];
    else
        s.codec = 12; // a stream the table does not know: 16-bit PCM
    m_rec.nType = QUORREL_FRAME_AUDIO;
    m_rec.nCodec = s.codec;
    m_rec.nChannels = s.channels;
    m_rec.nSampleRate = s.rate;
    m_rec.nBits = s.bits;
    m_rec.nStreamIndex = idx;
    // AVI keeps AAC as raw frames with the config in strf (as ffmpeg writes it). The frame is
    // returned as it stands; the config goes with it, for a reader that needs an ADTS head.
    const bool whole = payload == frame + 8 && payloadLen == frameLen - 8 && m_aviAudioLeft == 0;
    if (s.codec == 16 && s.asc && whole && payloadLen > 0 && payloadLen <= kAudioPiece &&
        !(payloadLen >= 2 && payload[0] == 0xFF && (payload[1] & 0xF6) == 0xF0))
        m_rec.nAudioConfig = 0x10000u | s.aacConfig;
}

Result QuorrelInstance::ParseAvi(const uint8_t* p, size_t n) {
    if (m_aviAudioLeft) {
        // the next piece of a long audio chunk
        const size_t piece = std::min(m_aviAudioLeft, kAudioPiece);
        if (n < piece) return NeedOf(piece);
        AviAudio(m_aviAudioStream, p, piece, p, piece);
        m_aviAudioLeft -= piece;
        return FrameOf(piece);
    }
    const size_t have = std::min<size_t>(n, 8);
    // a chunk head is a fourcc of letters, digits, spaces or '_' and a size
    for (size_t i = 0; i < std::min<size_t>(have, 4); ++i)
        if (!FourccChar(p[i])) return SkipOf(ScanAvi(p, n));
    if (n < 8) return NeedOf(8);
    const size_t size = Rd32(p + 4);
    if (Is4(p, "RIFF") || Is4(p, "LIST")) {
        if (n < 12) return NeedOf(12);
        const uint8_t* t = p + 8;
        if (Is4(p, "RIFF") ? (Is4(t, "AVI ") || Is4(t, "AVIX"))
                           : (Is4(t, "hdrl") || Is4(t, "strl") || Is4(t, "movi") || Is4(t, "rec ")))
            return SkipOf(12); // enter the list
        if (Is4(p, "LIST") && size >= 4 && size <= kMaxSkip) return SkipOf(8 + size);
        return SkipOf(ScanAvi(p, n));
    }
    if (IsMovieChunk(p)) {
        if (size > kMaxFrame - 8) return SkipOf(ScanAvi(p, n));
        const uint32_t idx = uint32_t(p[0] - '0') * 10 + uint32_t(p[1] - '0');
        if (p[2] == 'w') {
            if (size == 0) return SkipOf(8);
            const size_t first = std::min(size, kAudioPiece);
            if (n < 8 + first) return NeedOf(8 + first);
            m_aviAudioLeft = size - first;
            m_aviAudioStream = idx;
            AviAudio(idx, p, 8 + first, p + 8, first);
            return FrameOf(8 + first);
        }
        if (size == 0) return SkipOf(8); // an empty video chunk repeats the previous picture
        if (n < 8 + size) return NeedOf(8 + size);
        const uint8_t* payload = p + 8;
        AviStream* s = nullptr;
        if (idx < m_aviStreams && idx < kAviStreams && m_avi[idx].kind == 'v') s = &m_avi[idx];
        const uint32_t codec = s ? s->codec : DetectCodec(payload, size);
        if (!s && idx < kAviStreams && idx >= m_aviStreams) {
            // a stream the table does not know (a raw recording, or the middle of a file after a
            // fresh start): remember what the payload showed
            while (m_aviStreams <= idx)
                m_avi[m_aviStreams++] = AviStream{};
            s = &m_avi[idx];
            s->kind = 'v';
            s->codec = codec;
        }
        ClearRecord(p, 8 + size, payload, size);
        const bool key = IsKeyPayload(codec, payload, size);
        m_rec.nType = QUORREL_FRAME_VIDEO;
        m_rec.nSubType = key ? QUORREL_VIDEO_KEY : QUORREL_VIDEO_PREDICTED;
        m_rec.nCodec = codec;
        if (key) m_rec.nCodecFlag = codec;
        if (s) {
            m_rec.nFrameRate = s->fps;
            m_rec.nWidth = s->width;
            m_rec.nHeight = s->height;
        }
        m_rec.nStreamIndex = idx;
        return FrameOf(8 + size);
    }
    if (Is4(p, "strh") || Is4(p, "strf")) {
        if (size > kMaxAviHeaderChunk) return SkipOf(ScanAvi(p, n));
        if (n < 8 + size) return NeedOf(8 + size);
        if (p[3] == 'h')
            AviStreamHeader(p + 8, size);
        else
            AviStreamFormat(p + 8, size);
        return SkipOf(8 + size);
    }
    static const char* const kSkipped[] = {"JUNK", "idx1", "avih", "indx", "vprp",
                                           "strd", "strn", "dmlh", "JUNQ"};
    bool known = p[0] == 'i' && p[1] == 'x' && IsDigit(p[2]) && IsDigit(p[3]);
    for (const char* k : kSkipped)
        known = known || Is4(p, k);
    if (IsDigit(p[0]) && IsDigit(p[1]) && ((p[2] == 'p' && p[3] == 'c') || (p[2] == 't' && p[3] == 'x')))
        known = true; // palette changes, subtitles
    if (known && size <= kMaxSkip) return SkipOf(8 + size);
    return SkipOf(ScanAvi(p, n));
}

// ---- C interface ----------------------------------------------------------------------------------

extern "C" {

QUORREL_API QuorrelHandle Quorrel_Create(uint32_t, uint32_t) {
    try {
        return new QuorrelInstance();
    } catch (...) {
        return nullptr;
    }
}

QUORREL_API void Quorrel_Destroy(QuorrelHandle parser) {
    delete parser;
}

QUORREL_API int32_t Quorrel_InputData(QuorrelHandle parser, const uint8_t* data, uint32_t length) {
    if (!parser || (!data && length)) return -1;
    parser->Input(data, length);
    return 0;
}

QUORREL_API FrameInfo* Quorrel_GetNextFrame(QuorrelHandle parser) {
    if (!parser) return nullptr;
    return parser->Next();
}

QUORREL_API void Quorrel_Reset(QuorrelHandle parser, uint32_t keepStream, uint32_t kind) {
    if (parser) parser->ResetAll(keepStream, kind);
}

QUORREL_API int32_t Quorrel_GetStreamKind(QuorrelHandle parser) {
    if (!parser) return QUORREL_KIND_UNKNOWN;
    return parser->m_kind.load(std::memory_order_acquire);
}

} // extern "C"
