// Index build of QMAV framed files.
//
// Every record begins with a 24-byte header: "QMAV", type (FD key video, FC other video, FE the
// third frame type, anything else a record of no interest here), 3 bytes, u32 sequence at 8,
// u32 record length at 12 (header included, 5..512,000), packed time at 16, 3 bytes, and at 23 the
// low byte of the sum of bytes 0..22. The walk reads one header per record and jumps over the rest.
#include "source/StdStreamFileOpr.h"

#include <algorithm>
#include <cstring>

#include "source/FileWindow.h"

using namespace orvane_source;

namespace {

constexpr uint32_t kHeaderBytes = 24;
constexpr int32_t kMinRecord = 5;
constexpr int32_t kMaxRecord = 512000;
constexpr uint8_t kKeyFrame = 0xFD;
constexpr uint8_t kOtherFrame = 0xFC;
constexpr uint8_t kThirdFrame = 0xFE;

inline bool IsMagic(const uint8_t* p) {
    return p[0] == 'Q' && p[1] == 'M' && p[2] == 'A' && p[3] == 'V';
}

// Record length of a valid header, 0 when the header is not valid (magic already matched).
int32_t ValidLength(const uint8_t* h) {
    const int32_t length = static_cast<int32_t>(ReadU32(h + 12));
    if (length < kMinRecord || length > kMaxRecord) return 0;
    uint32_t sum = 0;
    for (int i = 0; i < 23; ++i)
        sum += h[i];
    return (sum & 0xFF) == h[23] ? length : 0;
}

inline bool IsFrameType(uint8_t type) {
    return type == kKeyFrame || type == kOtherFrame || type == kThirdFrame;
}

} // namespace

int32_t StdStreamFileOpr::BuildIndex(const char* fileName, uint32_t dataStart, FrameIndexVector& index,
                                     uint32_t* totalFrames, PackedDateTime* start, PackedDateTime* end,
                                     int64_t* dataEnd) {
    if (!totalFrames || !start || !end || !dataEnd) return 1;
    IndexWalk walk(fileName, index, *dataEnd);
    if (!walk.Opened()) return 1;

    int64_t pos = dataStart;
    bool haveBase = false;
    uint32_t base = 0;
    uint32_t lastSequence = 0;
    PackedDateTime firstTime = 0;
    PackedDateTime lastTime = 0;

    for (;;) {
        const uint8_t* h = nullptr;
        const IndexWalk::Step step = walk.NextHead(m_bRun, pos, kHeaderBytes, 4, IsMagic, &h);
        if (step == IndexWalk::kFailed) return walk.Fail();
        if (step == IndexWalk::kEnd) {
            *dataEnd = pos;
            break;
        }
        const int32_t length = ValidLength(h);
        if (!length) {
            ++pos;
            continue;
        }
        const uint8_t type = h[4];
        const uint32_t sequence = ReadU32(h + 8);
        const PackedDateTime time = ReadU32(h + 16);
        if (type == kKeyFrame) {
            if (!haveBase) {
                haveBase = true;
                base = sequence;
                firstTime = time;
            }
            index.push_back(new FrameIndexEntry{static_cast<uint32_t>(pos), 0, sequence - base, 0, time});
        }
        // The file's totals run from the first key frame to the last frame record after it.
        if (haveBase && IsFrameType(type)) {
            lastSequence = sequence;
            lastTime = time;
        }
        pos += length;
    }

    if (!walk.Added()) return 1;
    *start = firstTime;
    *end = lastTime;
    // Frame numbers are sequence numbers counted from the first key frame; a last record numbered below
    // it (a wrapped or foreign counter) leaves the span of the key frames.
    *totalFrames = lastSequence >= base ? lastSequence - base + 1 : index.back()->FrameNum + 1;
    return 0;
}

uint64_t StdStreamFileOpr::FrameOffset(HANDLE file, uint32_t firstFrame, uint64_t startOffset,
                                       uint32_t wantedFrame) {
    // A file that ends before the frame answers 0 here.
    return WalkToFrameEnd(file, firstFrame, startOffset, wantedFrame, kHeaderBytes, 0,
                          [](const uint8_t* h, bool* isFrame) -> uint64_t {
                              const int32_t length = IsMagic(h) ? ValidLength(h) : 0;
                              if (!length) return 1;
                              *isFrame = h[4] == kKeyFrame || h[4] == kOtherFrame;
                              return static_cast<uint64_t>(length);
                          });
}

void StdStreamFileOpr::GetTimeRange(HANDLE file, uint32_t* frames, PackedDateTime* start, PackedDateTime* end,
                                    int32_t startOffset) {
    constexpr uint32_t kWindow = 4116;
    constexpr uint32_t kStep = 4086; // windows overlap so that a header never falls between two
    constexpr uint64_t kFirst = 4u << 20;
    constexpr uint64_t kLast = 2u << 20;
    uint64_t size = 0;
    if (!frames || !start || !end || !file || file == INVALID_HANDLE_VALUE || !FileSize64(file, &size))
        return;
    std::vector<uint8_t> buf(kWindow);
    const uint64_t from = startOffset > 0 ? static_cast<uint64_t>(startOffset) : 0;

    auto headerAt = [&](DWORD got, uint32_t i) { return i + kHeaderBytes <= got && IsMagic(buf.data() + i); };

    bool haveStart = false;
    uint32_t firstSequence = 0;
    for (uint64_t off = from; off < size && off < from + kFirst && !haveStart; off += kStep) {
        DWORD got = 0;
        if (!ReadFileAt(file, off, buf.data(), kWindow, &got)) break;
        for (uint32_t i = 0; i < std::min<uint32_t>(got, kStep); ++i) {
            if (headerAt(got, i) && buf[i + 4] == kKeyFrame) {
                *start = ReadU32(buf.data() + i + 16);
                firstSequence = ReadU32(buf.data() + i + 8);
                haveStart = true;
                break;
            }
        }
    }
    if (!haveStart) {
        *frames = 0;
        return;
    }

    const uint64_t lowest = size > kLast ? size - kLast : 0;
    uint64_t off = size > kWindow ? size - kWindow : 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFileAt(file, off, buf.data(), kWindow, &got)) break;
        int64_t found = -1;
        for (uint32_t i = 0; i < got; ++i)
            if (headerAt(got, i) && IsFrameType(buf[i + 4])) found = i;
        if (found >= 0) {
            *end = ReadU32(buf.data() + found + 16);
            *frames = ReadU32(buf.data() + found + 8) - firstSequence;
            return;
        }
        if (off <= lowest || off == 0) break;
        off = off > kStep ? off - kStep : 0;
    }
    *start = 0;
}
