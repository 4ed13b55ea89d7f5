// Index build of AVI files.
//
// The frame rate comes from the video stream header ('strh' of type 'vids': dwScale 20 and dwRate
// 24 bytes after the type), the key frames from the legacy index chunk 'idx1' that follows the
// 'movi' list. The reader expects the classic layout in which the header area is 2048 bytes and the
// 'movi' list tag stands at 2044, and takes the 'idx1' offsets as relative to that tag. AVI files
// carry no wall-clock time, so the index times start at the moment the index is built.
#include "source/AviStreamOperation.h"

#include <mutex>

#include "source/FileWindow.h"

using namespace orvane_source;

namespace {

constexpr uint32_t kHeaderArea = 2048;
constexpr uint32_t kMoviTagOffset = 2044; // where the 'idx1' offsets count from
constexpr uint32_t kScaleAfterType = 20;
constexpr uint32_t kRateAfterType = 24;
constexpr uint32_t kIndexEntryBytes = 16;

std::mutex g_nowLock;
std::function<time_t()> g_now; // empty: the system clock

time_t Now() {
    {
        std::lock_guard<std::mutex> lock(g_nowLock);
        if (g_now) return g_now();
    }
    return std::time(nullptr);
}

inline uint32_t Tag(const char* s) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 8) | static_cast<uint8_t>(s[3]);
}

inline bool IsVideoChunk(const uint8_t* id) {
    return !memcmp(id, "00db", 4) || !memcmp(id, "00dc", 4);
}

} // namespace

void AviStreamOperation::SetNowSource(std::function<time_t()> now) {
    std::lock_guard<std::mutex> lock(g_nowLock);
    g_now = std::move(now);
}

int32_t AviStreamOperation::BuildIndex(const char* fileName, uint32_t dataStart, FrameIndexVector& index,
                                       uint32_t* totalFrames, PackedDateTime* start, PackedDateTime* end,
                                       int64_t* dataEnd) {
    if (!totalFrames || !start || !end || !dataEnd) return 1;
    HANDLE file = OpenForIndex(fileName);
    if (!file) return 1;
    FileCloser closer(file);
    uint64_t size = 0; // 64-bit: the index of a large file lies past 4 GiB
    if (!FileSize64(file, &size) || dataStart > size) return 1;

    // The header area. A file shorter than it gives what it has.
    uint8_t head[kHeaderArea] = {};
    DWORD got = 0;
    if (!ReadFileAt(file, dataStart, head, kHeaderArea, &got)) return 1;

    // Frame rate from the first video stream header. Its scale and rate must lie inside the bytes read.
    int32_t fps = 0;
    uint32_t shift = 0;
    for (uint32_t i = 0; i < got; ++i) {
        shift = (shift << 8) | head[i];
        if (i >= 3 && shift == Tag("vids")) {
            const uint32_t type = i - 3;
            if (type + kRateAfterType + 4 > got) return 1;
            const int32_t scale = static_cast<int32_t>(ReadU32(head + type + kScaleAfterType));
            const int32_t rate = static_cast<int32_t>(ReadU32(head + type + kRateAfterType));
            if (scale != 0) fps = static_cast<int32_t>(static_cast<int64_t>(rate) / scale);
            break;
        }
    }
    // Every index time divides by the rate: without one there is nothing to index. A negative
    // rate (a negative dwRate or dwScale) would run the times backwards: refused the same way.
    if (fps <= 0) return 1;

    // The 'idx1' size field follows the 'movi' list, whose size stands just before its tag.
    uint64_t indexPos = static_cast<uint64_t>(dataStart) + kHeaderArea;
    for (uint32_t i = 0; i + 4 <= got; ++i) {
        if (!memcmp(head + i, "movi", 4)) {
            if (i < 4) return 1;
            indexPos = static_cast<uint64_t>(dataStart) + i + 4 + ReadU32(head + i - 4);
            break;
        }
    }
    *dataEnd = static_cast<int64_t>(indexPos);

    // The entries are read through a window: what a file claims for its index costs no memory
    // beyond the window, however large the claim.
    FileWindow window(file);
    const uint8_t* sizeField = indexPos > size || size - indexPos < 4 ? nullptr : window.Get(indexPos, 4);
    if (!sizeField) return 1;
    const uint64_t indexBytes = ReadU32(sizeField);
    if (indexBytes > size - indexPos - 4) // an index larger than what the file holds after it
        return 1;
    const size_t first = index.size();
    const time_t now = Now();
    uint32_t counter = 0;
    const uint64_t count = indexBytes / kIndexEntryBytes;
    for (uint64_t n = 0; n < count; ++n) {
        const uint8_t* e = window.Get(indexPos + 4 + n * kIndexEntryBytes, kIndexEntryBytes);
        if (!e) {
            DropEntriesFrom(index, first);
            return 1;
        }
        if (!IsVideoChunk(e)) continue;
        const uint32_t flags = ReadU32(e + 4);
        if (flags != 0) {
            const time_t t = now + static_cast<time_t>(static_cast<int64_t>(counter) / fps);
            index.push_back(new FrameIndexEntry{ReadU32(e + 8) + kMoviTagOffset, ReadU32(e + 12), counter, 0,
                                                PackLocalTime(t)});
        }
        ++counter;
    }
    if (index.size() == first) return 1;
    *totalFrames = counter;
    *start = index[first]->Time;
    *end = index.back()->Time;
    return 0;
}

uint64_t AviStreamOperation::FrameOffset(HANDLE file, uint32_t firstFrame, uint64_t startOffset,
                                         uint32_t wantedFrame) {
    return WalkToFrameEnd(file, firstFrame, startOffset, wantedFrame, 8, kNoOffset,
                          [](const uint8_t* h, bool* isFrame) -> uint64_t {
                              const uint64_t chunk = static_cast<uint64_t>(ReadU32(h + 4)) + 8;
                              *isFrame = IsVideoChunk(h);
                              return *isFrame || !memcmp(h, "01wb", 4) ? chunk : 1;
                          });
}

void AviStreamOperation::GetTimeRange(HANDLE, uint32_t*, PackedDateTime*, PackedDateTime*, int32_t) {}
