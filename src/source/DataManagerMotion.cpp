// CDataManager: the motion-detection search over the grids that follow key frames in start-code
// packet files.
//
// A grid block lies right after a key-frame packet (key offset + 16 + payload length):
//   00 00 01 F1, 8 bytes, u32 cell count, then one motion level byte per 16x16-pixel cell, row by row.
// The grid's shape comes from the key-frame head: columns = byte 6 >> 1, rows = byte 7 >> 1.
#include "source/DataManager.h"

#include <algorithm>
#include <vector>

namespace {

uint32_t LoadLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool ReadExact(HANDLE file, uint64_t offset, uint8_t* buf, uint32_t len) {
    DWORD got = 0;
    return ReadFileAt(file, offset, buf, len, &got) && got >= len;
}

// Closes the search's own handle on every way out.
struct HandleCloser {
    HANDLE h;
    ~HandleCloser() { CloseHandle(h); }
};

} // namespace

int32_t CDataManager::SetMDRange(uint32_t firstValue, uint32_t lastValue, uint32_t mode, const RECT* rect) {
    if (rect == nullptr) return 0;
    // A lookup that finds nothing leaves its answer unwritten: the range then starts at frame 0,
    // and a missing upper key frame means no upper bound.
    FramePosInfo first = {0, 0, 0};
    GetKeyFramePos(firstValue, mode, &first);
    FramePosInfo last = {0, 0xFFFFFFFFu, 0};
    GetNextKeyFramePos(lastValue, mode, &last);
    m_nMDFirstFrame = first.nFrameNum;
    m_nMDLastFrame = last.nFrameNum;
    m_rcMD = *rect;
    return 1;
}

int32_t CDataManager::SetMDThreshold(uint32_t threshold) {
    if (threshold > 255) return 0;
    m_nMDThreshold = threshold;
    return 1;
}

uint32_t CDataManager::GetMDPosition(uint32_t direction, uint32_t fromFrame, uint32_t* value) {
    CReadScope read(m_fileGate);
    if (!read) return 0;
    if (m_bIndexReady.load() == 0) return 0;
    // A handle of the search's own, so the play thread's file position never moves.
    HANDLE file = CreateFileA(m_szFileName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE || file == nullptr) return 0;
    HandleCloser closer{file};

    // Cells the rectangle touches (right and bottom exclusive), as arithmetic shifts.
    const int64_t c0 = static_cast<int64_t>(m_rcMD.left) >> 4;
    const int64_t c1 = ((static_cast<int64_t>(m_rcMD.right) - 1) >> 4) + 1;
    const int64_t r0 = static_cast<int64_t>(m_rcMD.top) >> 4;
    const int64_t r1 = ((static_cast<int64_t>(m_rcMD.bottom) - 1) >> 4) + 1;

    std::vector<uint8_t> grid;
    // 1 hit, 0 no hit (the walk goes on), -1 the search ends.
    auto examine = [&](const FrameIndexEntry* e, uint32_t* level) -> int {
        uint8_t head[16];
        if (!ReadExact(file, e->FileOffset, head, sizeof(head))) return -1;
        const uint32_t columns = head[6] >> 1;
        const uint32_t rows = head[7] >> 1;
        const uint32_t blockOffset = e->FileOffset + 16u + LoadLe32(head + 12); // 32-bit, as the index
        uint8_t block[16];
        if (!ReadExact(file, blockOffset, block, sizeof(block))) return -1;
        if (block[0] != 0x00 || block[1] != 0x00 || block[2] != 0x01 || block[3] != 0xF1) return -1;
        // At most rows x columns cells, and never more than the block says it holds.
        const uint32_t cells = rows * columns;
        const uint32_t want = std::min(LoadLe32(block + 12), cells);
        grid.resize(cells);
        DWORD got = 0;
        if (want == 0 || !ReadFileAt(file, static_cast<uint64_t>(blockOffset) + 16u, grid.data(), want, &got))
            got = 0;
        got = std::min<DWORD>(got, want);
        // Only cells inside the grid and among the bytes read are compared.
        const int64_t rBegin = std::max<int64_t>(r0, 0);
        const int64_t rEnd = std::min<int64_t>(r1, rows);
        const int64_t cBegin = std::max<int64_t>(c0, 0);
        const int64_t cEnd = std::min<int64_t>(c1, columns);
        for (int64_t r = rBegin; r < rEnd; ++r) {
            for (int64_t c = cBegin; c < cEnd; ++c) {
                const uint64_t at = static_cast<uint64_t>(r) * columns + static_cast<uint64_t>(c);
                if (at >= got) return 0; // row by row: every later cell lies further on
                if (grid[at] >= m_nMDThreshold) {
                    *level = grid[at];
                    return 1;
                }
            }
        }
        return 0;
    };

    // 1 the search ends with this entry's frame, 0 it goes on, -1 it ends without a hit.
    uint32_t found = 0;
    auto tryEntry = [&](const FrameIndexEntry* e) -> int {
        uint32_t level = 0;
        const int r = examine(e, &level);
        if (r > 0) {
            if (value != nullptr) *value = level;
            found = e->FrameNum;
        }
        return r;
    };

    const size_t n = m_vecIndex.size();
    if (direction != 0) {
        const uint32_t from = std::max(fromFrame, m_nMDFirstFrame);
        for (size_t i = 0; i < n; ++i) {
            const FrameIndexEntry* e = m_vecIndex[i];
            if (e->FrameNum > m_nMDLastFrame) return 0;
            if (e->FrameNum > from && tryEntry(e) != 0) return found;
        }
        return 0;
    }
    // Backward: down to the second entry; the first entry is never examined.
    const uint32_t from = std::min(fromFrame, m_nMDLastFrame);
    for (size_t i = n; i-- > 1;) {
        const FrameIndexEntry* e = m_vecIndex[i];
        if (e->FrameNum < m_nMDFirstFrame) return 0;
        if (e->FrameNum < from && tryEntry(e) != 0) return found;
    }
    return 0;
}
