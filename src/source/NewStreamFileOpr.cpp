// Index build of start-code packet files.
//
// Packets follow back to back, each beginning 00 00 01 and a type byte:
//   FD key video frame : 16-byte head, fps at 5, width/8 at 6, height/8 at 7, time at 8..11,
//                        payload length at 12..15
//   FC other video     :  8-byte head, payload length at 4..7
//   F0 audio           :  8-byte head, u16 payload length at 6..7
//   F1 motion grid     : 16-byte head, cell count at 12..15 (right after a key frame)
// The walk reads one head per packet and jumps over the payload; bytes that do not begin a packet
// cost one byte of resynchronisation.
#include "source/NewStreamFileOpr.h"

#include <algorithm>

#include "source/FileWindow.h"

using namespace orvane_source;

namespace {

constexpr uint32_t kHeadBytes = 16;
constexpr uint32_t kMaxPacket = 1024000; // longest packet the walk accepts
constexpr uint64_t kTimeScanFirst = 4u << 20;
constexpr uint64_t kTimeScanLast = 2u << 20;
constexpr uint32_t kTimeScanStep = 4096;

inline bool IsStartCode(const uint8_t* p) {
    return p[0] == 0 && p[1] == 0 && p[2] == 1;
}

// Length of a whole packet from its head; 0 for an impossible length.
inline uint32_t PacketLength(uint32_t payload, uint32_t head) {
    const uint64_t length = static_cast<uint64_t>(payload) + head;
    return length > kMaxPacket || length < 5 ? 0 : static_cast<uint32_t>(length);
}

} // namespace

int32_t NewStreamFileOpr::BuildIndex(const char* fileName, uint32_t dataStart, FrameIndexVector& index,
                                     uint32_t* totalFrames, PackedDateTime* start, PackedDateTime* end,
                                     int64_t* dataEnd) {
    if (!totalFrames || !start || !end || !dataEnd) return 1;
    IndexWalk walk(fileName, index, *dataEnd);
    if (!walk.Opened()) return 1;

    const size_t first = walk.First();
    const int64_t limit = *dataEnd;
    int64_t pos = dataStart;
    uint32_t frames = 0;
    int64_t walkEnd = 0;

    for (;;) {
        const uint8_t* head = nullptr;
        const IndexWalk::Step step = walk.NextHead(m_bRun, pos, kHeadBytes, 3, IsStartCode, &head);
        if (step == IndexWalk::kFailed) return walk.Fail();
        if (step == IndexWalk::kEnd) {
            walkEnd = pos;
            break;
        }

        switch (head[3]) {
        case 0xFD: {
            const uint32_t length = ReadU32(head + 12) + kHeadBytes; // 32-bit as the format stores it
            FrameIndexEntry entry{static_cast<uint32_t>(pos), length, frames, head[5], ReadU32(head + 8)};
            ++frames; // counted before the length is judged
            if (length > kMaxPacket || length < 5) {
                ++pos;
                break;
            }
            pos += length;
            if (pos <= limit) // a key frame cut off by the end of the data is not indexed
                index.push_back(new FrameIndexEntry(entry));
            break;
        }
        case 0xFC: {
            const int32_t length = static_cast<int32_t>(ReadU32(head + 4) + 8);
            if (length > static_cast<int32_t>(kMaxPacket) || length < 5) {
                ++pos;
                break;
            }
            pos += length;
            // Frames before the first key frame are not counted.
            if (walk.Added() && pos <= limit) ++frames;
            break;
        }
        case 0xF0:
            pos += static_cast<int64_t>(ReadU16(head + 6)) + 8;
            break;
        case 0xF1: {
            // A motion grid is skipped whole: its cell bytes may hold 00 00 01 xx patterns that
            // would otherwise be taken for packets.
            const uint32_t length = PacketLength(ReadU32(head + 12), kHeadBytes);
            pos += length ? length : 1;
            break;
        }
        default:
            ++pos;
            break;
        }
    }

    // The data end holds where the walk stopped even when no index comes of it: a file opened without
    // an index is still played from its data start up to there.
    *dataEnd = walkEnd;
    if (!walk.Added()) return 1;
    const FrameIndexEntry* last = index.back();
    if (static_cast<int32_t>(last->FrameRate) <= 0) return walk.Fail();
    time_t t = PackedToTime(last->Time);
    t += static_cast<time_t>((frames - last->FrameNum) / last->FrameRate);
    const PackedDateTime endTime = PackLocalTime(t);

    *start = index[first]->Time;
    *end = endTime;
    // The index always closes with an entry at the data end that carries the total frame count.
    index.push_back(new FrameIndexEntry{static_cast<uint32_t>(walkEnd), 0, frames, 0, endTime});
    *totalFrames = frames;
    return 0;
}

uint64_t NewStreamFileOpr::FrameOffset(HANDLE file, uint32_t firstFrame, uint64_t startOffset,
                                       uint32_t wantedFrame) {
    return WalkToFrameEnd(file, firstFrame, startOffset, wantedFrame, kHeadBytes, kNoOffset,
                          [](const uint8_t* head, bool* isFrame) -> uint64_t {
                              if (!IsStartCode(head)) return 1;
                              switch (head[3]) {
                              case 0xFD:
                              case 0xFC: {
                                  const bool key = head[3] == 0xFD;
                                  *isFrame = true;
                                  return (key ? 16u : 8u) +
                                         static_cast<uint64_t>(ReadU32(head + (key ? 12 : 4)));
                              }
                              case 0xF0:
                                  return static_cast<uint64_t>(ReadU16(head + 6)) + 8;
                              case 0xF1:
                                  return static_cast<uint64_t>(ReadU32(head + 12)) + 16;
                              default:
                                  return 1;
                              }
                          });
}

namespace {

// The time of a key-frame or time head (00 00 01 FD / FB) found in buf[0, scan); 12 head bytes must
// be held. Searches forward for the first or backward for the last.
const uint8_t* FindTimeHead(const uint8_t* buf, size_t held, size_t scan, bool last) {
    if (held < 12) return nullptr;
    const size_t limit = std::min(scan, held - 11);
    const uint8_t* found = nullptr;
    for (size_t i = 0; i < limit; ++i) {
        const uint8_t* p = buf + i;
        if (IsStartCode(p) && (p[3] == 0xFD || p[3] == 0xFB)) {
            found = p;
            if (!last) break;
        }
    }
    return found;
}

} // namespace

void NewStreamFileOpr::GetTimeRange(HANDLE file, uint32_t* frames, PackedDateTime* start, PackedDateTime* end,
                                    int32_t startOffset) {
    uint64_t size = 0;
    if (!frames || !start || !end || !file || file == INVALID_HANDLE_VALUE || !FileSize64(file, &size))
        return;
    std::vector<uint8_t> buf(kTimeScanStep + 12);
    const uint64_t from = startOffset > 0 ? static_cast<uint64_t>(startOffset) : 0;

    bool haveStart = false;
    for (uint64_t off = from; off < size && off < from + kTimeScanFirst; off += kTimeScanStep) {
        DWORD got = 0;
        if (!ReadFileAt(file, off, buf.data(), static_cast<DWORD>(buf.size()), &got)) break;
        if (const uint8_t* p = FindTimeHead(buf.data(), got, kTimeScanStep, false)) {
            *start = ReadU32(p + 8);
            haveStart = true;
            break;
        }
    }
    if (!haveStart) return;

    const uint64_t lowest = size > kTimeScanLast ? size - kTimeScanLast : 0;
    uint64_t off = size > kTimeScanStep ? size - kTimeScanStep : 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFileAt(file, off, buf.data(), static_cast<DWORD>(buf.size()), &got)) break;
        if (const uint8_t* p = FindTimeHead(buf.data(), got, kTimeScanStep, true)) {
            PackedDateTime t = ReadU32(p + 8);
            const uint32_t second = t & 0x3F;
            t = (t & ~0x3Fu) | std::min<uint32_t>(second + 1, 60);
            *end = t;
            *frames = PackedSecondsBetween(t, *start) * p[5];
            return;
        }
        if (off <= lowest || off < kTimeScanStep) break;
        off -= kTimeScanStep;
    }
    *start = 0;
}
