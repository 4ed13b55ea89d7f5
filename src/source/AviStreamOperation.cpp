// Index build of AVI files.
//
// The frame rate comes from the video stream header ('strh' of type 'vids': dwScale 20 and dwRate
// 24 bytes after the type), the key frames from the legacy index chunk 'idx1' that follows the
// 'movi' list. The system's own files have the classic layout in which the header area is 2048
// bytes and the 'movi' list tag stands at 2044, and their 'idx1' offsets are taken as relative to
// that tag. Files of other writers put the 'movi' list elsewhere: for them the RIFF chunks are
// walked to the stream headers, the 'movi' lists and the index, the legacy 'idx1' or the OpenDML
// super index ('indx' with its 'ix##' chunks, which also covers the 'AVIX' extensions of large
// files), and the same frame index is built from what they say. AVI files carry no wall-clock
// time, so the index times start at the moment the index is built.
#include "source/AviStreamOperation.h"

#include <algorithm>
#include <mutex>
#include <vector>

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

// ---- RIFF walk of other writers' files ------------------------------------------------------

constexpr uint32_t kKeyFlag = 0x10;          // AVIIF_KEYFRAME of an 'idx1' entry
constexpr uint32_t kDeltaBit = 0x80000000u;  // an 'ix##' entry's size: not a key frame
constexpr uint32_t kMaxRiffs = 4096;         // 'AVIX' extensions looked at
constexpr uint32_t kMaxIndexChunks = 1u << 20;

struct VideoChunk {
    uint64_t pos; // the chunk's head
    uint32_t size;
    bool key;
};

// What the walk found: the video stream, its OpenDML index, the 'movi' lists and the 'idx1'.
struct RiffLayout {
    int32_t fps = 0;
    int32_t stream = -1; // number of the first video stream
    uint64_t indx = 0;   // payload of its 'indx' chunk, 0 when none
    uint32_t indxSize = 0;
    uint64_t moviTag = 0; // the first 'movi' tag, which 'idx1' offsets count from
    uint64_t moviEnd = 0; // end of the last 'movi' list
    uint64_t idx1 = 0;    // payload of the 'idx1' chunk, 0 when none
    uint32_t idx1Size = 0;
};

bool Is4(const uint8_t* p, const char* tag) {
    return std::memcmp(p, tag, 4) == 0;
}

// The stream headers inside 'hdrl': the first 'vids' stream, its rate and its 'indx'.
void WalkHeaderList(FileWindow& w, uint64_t pos, uint64_t end, RiffLayout& out) {
    int32_t number = 0;
    while (pos + 12 <= end) {
        const uint8_t* h = w.Get(pos, 12);
        if (!h) return;
        const uint64_t size = ReadU32(h + 4);
        const uint64_t next = pos + 8 + size + (size & 1);
        if (Is4(h, "LIST") && Is4(h + 8, "strl")) {
            const uint64_t listEnd = std::min(end, pos + 8 + size);
            bool video = false;
            for (uint64_t c = pos + 12; c + 8 <= listEnd;) {
                const uint8_t* ch = w.Get(c, 8);
                if (!ch) return;
                const uint32_t csize = ReadU32(ch + 4);
                if (Is4(ch, "strh") && csize >= kRateAfterType + 4 && out.stream < 0) {
                    const uint8_t* sh = w.Get(c + 8, kRateAfterType + 4);
                    if (sh && Is4(sh, "vids")) {
                        video = true;
                        out.stream = number;
                        const int32_t scale = static_cast<int32_t>(ReadU32(sh + kScaleAfterType));
                        const int32_t rate = static_cast<int32_t>(ReadU32(sh + kRateAfterType));
                        out.fps = scale != 0 ? static_cast<int32_t>(static_cast<int64_t>(rate) / scale) : 0;
                    }
                } else if (Is4(ch, "indx") && video && out.indx == 0) {
                    out.indx = c + 8;
                    out.indxSize = csize;
                }
                c += 8 + static_cast<uint64_t>(csize) + (csize & 1);
            }
            ++number;
        }
        if (next <= pos) return;
        pos = next;
    }
}

// The chunks of the file from dataStart: 'RIFF' 'AVI ' and its 'AVIX' extensions.
bool WalkRiff(FileWindow& w, uint64_t fileSize, uint64_t dataStart, RiffLayout& out) {
    uint64_t riff = dataStart;
    for (uint32_t n = 0; n < kMaxRiffs && riff + 12 <= fileSize; ++n) {
        const uint8_t* h = w.Get(riff, 12);
        if (!h || !Is4(h, "RIFF") || !Is4(h + 8, n == 0 ? "AVI " : "AVIX")) break;
        // A size that runs past the file (one still being written) ends at the file's end.
        const uint64_t riffEnd = std::min<uint64_t>(fileSize, riff + 8 + ReadU32(h + 4));
        for (uint64_t pos = riff + 12; pos + 8 <= riffEnd;) {
            const uint8_t* c = w.Get(pos, 8);
            if (!c) return false;
            const uint64_t size = ReadU32(c + 4);
            if (Is4(c, "LIST") && size >= 4) {
                const uint8_t* t = w.Get(pos + 8, 4);
                if (!t) return false;
                const uint64_t listEnd = std::min(riffEnd, pos + 8 + size);
                if (Is4(t, "hdrl") && n == 0) WalkHeaderList(w, pos + 12, listEnd, out);
                if (Is4(t, "movi")) {
                    if (out.moviTag == 0) out.moviTag = pos + 8;
                    out.moviEnd = listEnd;
                }
            } else if (Is4(c, "idx1") && n == 0 && out.idx1 == 0) {
                out.idx1 = pos + 8;
                out.idx1Size = static_cast<uint32_t>(std::min<uint64_t>(size, riffEnd - (pos + 8)));
            }
            pos += 8 + size + (size & 1);
        }
        riff = riffEnd + (riffEnd & 1);
    }
    return out.stream >= 0 && out.moviTag != 0;
}

// The video chunks of one OpenDML standard index ('ix##' or an 'indx' of chunks): entries of
// {offset from the base to the chunk's data, size with the delta bit}.
// Every chunk takes at least its 8-byte head in the file: more index entries than that name
// chunks twice (index chunks that a super index names again and again), and the index is refused.
bool ReadStandardIndex(FileWindow& w, uint64_t payload, uint64_t bytes, uint64_t most, std::vector<VideoChunk>& out) {
    if (bytes < 24) return false;
    const uint8_t* h = w.Get(payload, 24);
    if (!h) return false;
    const uint16_t longs = ReadU16(h);
    if (h[3] != 1 || longs < 2) return false; // AVI_INDEX_OF_CHUNKS
    const uint64_t entryBytes = 4ull * longs;
    const uint64_t count = std::min<uint64_t>(ReadU32(h + 4), (bytes - 24) / entryBytes);
    const uint64_t base = static_cast<uint64_t>(ReadU32(h + 12)) | (static_cast<uint64_t>(ReadU32(h + 16)) << 32);
    if (count > most || out.size() > most - count) return false;
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* e = w.Get(payload + 24 + i * entryBytes, 8);
        if (!e) return false;
        const uint32_t offset = ReadU32(e);
        const uint32_t size = ReadU32(e + 4);
        if (base + offset < 8) return false;
        out.push_back({base + offset - 8, size & ~kDeltaBit, (size & kDeltaBit) == 0});
    }
    return true;
}

// The video chunks of the OpenDML index: a super index of 'ix##' chunks, or chunks in place.
bool ReadOpenDml(FileWindow& w, uint64_t fileSize, const RiffLayout& l, std::vector<VideoChunk>& out) {
    if (l.indx == 0 || l.indxSize < 24) return false;
    const uint8_t* h = w.Get(l.indx, 24);
    if (!h) return false;
    const uint64_t most = fileSize / 8;
    if (h[3] == 1) return ReadStandardIndex(w, l.indx, l.indxSize, most, out);
    if (h[3] != 0 || ReadU16(h) < 4) return false; // AVI_INDEX_OF_INDEXES, 16-byte entries
    const uint64_t entryBytes = 4ull * ReadU16(h);
    const uint64_t count = std::min<uint64_t>({ReadU32(h + 4), (l.indxSize - 24) / entryBytes, kMaxIndexChunks});
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* e = w.Get(l.indx + 24 + i * entryBytes, 12);
        if (!e) return false;
        const uint64_t at = static_cast<uint64_t>(ReadU32(e)) | (static_cast<uint64_t>(ReadU32(e + 4)) << 32);
        if (at == 0) continue; // an unused slot
        if (at > fileSize || fileSize - at < 8) return false;
        const uint8_t* c = w.Get(at, 8);
        if (!c || c[0] != 'i' || c[1] != 'x') return false;
        const uint64_t bytes = std::min<uint64_t>(ReadU32(c + 4), fileSize - at - 8);
        if (!ReadStandardIndex(w, at + 8, bytes, most, out)) return false;
    }
    return !out.empty();
}

// The video chunks of 'idx1': entries of the video stream, their offsets from the 'movi' tag (or,
// as some writers store them, from the file's start: told by where the chunk really is).
bool ReadIdx1(FileWindow& w, const RiffLayout& l, const char id[2], std::vector<VideoChunk>& out) {
    if (l.idx1 == 0) return false;
    const uint64_t count = l.idx1Size / kIndexEntryBytes;
    uint64_t base = l.moviTag;
    bool baseKnown = false;
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* e = w.Get(l.idx1 + i * kIndexEntryBytes, kIndexEntryBytes);
        if (!e) return false;
        if (e[0] != id[0] || e[1] != id[1] || !(e[3] == 'c' || e[3] == 'b') || e[2] != 'd') continue;
        uint8_t chunkId[4];
        std::memcpy(chunkId, e, 4);
        const uint32_t offset = ReadU32(e + 8);
        const uint32_t size = ReadU32(e + 12);
        const uint32_t flags = ReadU32(e + 4);
        if (!baseKnown) {
            baseKnown = true;
            const uint8_t* at = w.Get(l.moviTag + offset, 4);
            if (!(at && std::memcmp(at, chunkId, 4) == 0)) {
                const uint8_t* abs = w.Get(offset, 4);
                if (abs && std::memcmp(abs, chunkId, 4) == 0) base = 0;
            }
        }
        out.push_back({base + offset, size, (flags & kKeyFlag) != 0});
    }
    return !out.empty();
}

// The frame index of another writer's file; 1 when the walk finds no video stream, 'movi' list or
// index to build it from (nothing appended then).
int32_t BuildFromRiff(HANDLE file, uint64_t fileSize, uint32_t dataStart, time_t now, FrameIndexVector& index,
                      uint32_t* totalFrames, PackedDateTime* start, PackedDateTime* end, int64_t* dataEnd) {
    FileWindow w(file);
    RiffLayout l;
    if (!WalkRiff(w, fileSize, dataStart, l) || l.fps <= 0 || l.stream > 99) return 1;
    const char id[2] = {static_cast<char>('0' + l.stream / 10), static_cast<char>('0' + l.stream % 10)};
    std::vector<VideoChunk> chunks;
    // The OpenDML index covers every 'AVIX' part; the legacy one only the first.
    if (!ReadOpenDml(w, fileSize, l, chunks)) {
        chunks.clear();
        if (!ReadIdx1(w, l, id, chunks)) return 1;
    }
    const size_t first = index.size();
    uint32_t counter = 0;
    for (const VideoChunk& c : chunks) {
        // An empty video chunk (a writer's stand-in for a frame it dropped, as ffmpeg writes at
        // the start of a file whose sound begins first) holds no picture: frames are counted as a
        // decoder gives them, so that frame N is the decoder's picture N.
        if (c.size == 0) continue;
        // The index stores 32-bit offsets: a key frame past 4 GiB cannot be a seek target.
        if (c.key && c.pos <= 0xFFFFFFFFull) {
            const time_t t = now + static_cast<time_t>(static_cast<int64_t>(counter) / l.fps);
            index.push_back(new FrameIndexEntry{static_cast<uint32_t>(c.pos), c.size, counter, 0, PackLocalTime(t)});
        }
        ++counter;
    }
    if (index.size() == first) return 1;
    *totalFrames = counter;
    *start = index[first]->Time;
    *end = index.back()->Time;
    *dataEnd = static_cast<int64_t>(l.moviEnd);
    return 0;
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

    // Another writer's file (the 'movi' list tag not where the system's own writer puts it):
    // the RIFF walk builds its index; when it finds none, the classic reading below still runs.
    const bool ownLayout = got >= kHeaderArea && !memcmp(head + kMoviTagOffset, "movi", 4);
    if (!ownLayout && BuildFromRiff(file, size, dataStart, Now(), index, totalFrames, start, end, dataEnd) == 0)
        return 0;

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
