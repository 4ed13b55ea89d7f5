// CDataManager: key-frame queries, seeking, times of frames and of the file, and the index block.
//
// Notation: n entries, F[i] frame number, O[i] file offset, T[i] time of entry i; S(a, b) the
// seconds between two packed times; ms(i) = S(T[i], DirStartTime) * 1000.
#include "source/DataManager.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "source/MP4StreamOperation.h"

uint32_t CDataManager::EntryMs(size_t i) const {
    return SecondsBetween(m_vecIndex[i]->Time, m_sfile_hdr.DirStartTime) * 1000u;
}

int64_t CDataManager::FindByFrame(uint32_t value) const {
    const size_t n = m_vecIndex.size();
    if (n == 0) return -1;
    for (size_t i = 0; i + 1 < n; ++i) {
        if (m_vecIndex[i]->FrameNum <= value && value < m_vecIndex[i + 1]->FrameNum)
            return static_cast<int64_t>(i);
    }
    return static_cast<int64_t>(n - 1);
}

int64_t CDataManager::FindByTime(uint32_t ms) const {
    const size_t n = m_vecIndex.size();
    if (n == 0) return -1;
    uint32_t cur = EntryMs(0);
    for (size_t i = 0; i + 1 < n; ++i) {
        const uint32_t next = EntryMs(i + 1);
        if (cur <= ms && ms < next) return static_cast<int64_t>(i);
        cur = next;
    }
    return static_cast<int64_t>(n - 1);
}

int64_t CDataManager::FindByOffset(uint32_t offset) const {
    const size_t n = m_vecIndex.size();
    if (n == 0) return -1;
    for (size_t i = 0; i + 1 < n; ++i) {
        if (m_vecIndex[i]->FileOffset <= offset && offset < m_vecIndex[i + 1]->FileOffset)
            return static_cast<int64_t>(i);
    }
    return static_cast<int64_t>(n - 1);
}

int64_t CDataManager::FindKey(uint32_t value, uint32_t mode) const {
    if (mode == 1) return value > m_nTotalFrames ? -1 : FindByFrame(value);
    if (mode == 2) return FindByTime(value);
    return kOtherMode;
}

int32_t CDataManager::GetKeyFramePos(uint32_t value, uint32_t mode, FramePosInfo* out, uint32_t* rate) {
    CReadScope read(m_fileGate);
    if (!read) return 0;
    if (m_nSourceMode.load() != 0 || m_bIndexReady.load() == 0) return 0;
    if (SourceFileType == SOURCE_FILE_MP4) {
        // The MP4 library seeks by whole seconds. Mode 1 takes a frame number, mode 2 milliseconds
        // (not frames); the answer is the wanted frame with its time, since the library finds the
        // key frame only while it reads.
        const uint64_t seconds = SecondsBetween(m_sfile_hdr.DirEndTime, m_sfile_hdr.DirStartTime);
        const uint64_t frames = m_nTotalFrames;
        uint64_t position = 0, frame = 0, ms = 0;
        if (mode == 2) {
            if (value > seconds * 1000u) return 0;
            position = value / 1000u;
            frame = seconds > 0 ? value * frames / (seconds * 1000u) : 0;
            ms = value;
        } else {
            if (value >= frames) return 0;
            position = seconds * value / frames;
            frame = value;
            ms = seconds * 1000u * value / frames;
        }
        if (Mp4SeekFrame(static_cast<int32_t>(position)) <= 0) return 0;
        if (mode != 1 && mode != 2) return 1;
        if (out != nullptr) {
            out->nFilePos = 0;
            out->nFrameNum = static_cast<uint32_t>(frame);
            out->nFrameTime = static_cast<uint32_t>(ms);
        }
        if (rate != nullptr && seconds > 0) *rate = static_cast<uint32_t>(std::max<uint64_t>(1, (frames + seconds / 2) / seconds));
        return 1;
    }
    const int64_t i = FindKey(value, mode);
    if (i == kOtherMode) return 1;
    if (i < 0 || out == nullptr) return 0;
    const FrameIndexEntry* e = m_vecIndex[static_cast<size_t>(i)];
    if (rate != nullptr) *rate = e->FrameRate;
    out->nFilePos = e->FileOffset;
    out->nFrameNum = e->FrameNum;
    out->nFrameTime = EntryMs(static_cast<size_t>(i));
    return 1;
}

int32_t CDataManager::GetNextKeyFramePos(uint32_t value, uint32_t mode, FramePosInfo* out) {
    CReadScope read(m_fileGate);
    if (!read) return 0;
    if (m_nSourceMode.load() != 0 || m_bIndexReady.load() == 0) return 0;
    const int64_t i = FindKey(value, mode);
    if (i == kOtherMode) return 1;
    if (i < 0 || out == nullptr) return 0;
    const size_t next = static_cast<size_t>(i) + 1;
    if (next >= m_vecIndex.size()) return 0;
    const FrameIndexEntry* e = m_vecIndex[next];
    out->nFilePos = e->FileOffset;
    out->nFrameNum = e->FrameNum;
    out->nFrameTime = EntryMs(next);
    return 1;
}

uint32_t CDataManager::GetFrameTime(uint32_t frame, uint8_t byFrame) {
    CReadScope read(m_fileGate);
    if (!read) return 0;
    const size_t n = m_vecIndex.size();
    const uint32_t whole = SecondsBetween(m_sfile_hdr.DirEndTime, m_sfile_hdr.DirStartTime);
    if (byFrame != 0) {
        if (SourceFileType == SOURCE_FILE_MP4) {
            if (m_nTotalFrames == 0) return 0;
            return static_cast<uint32_t>(static_cast<uint64_t>(whole) * Mp4CurrentFrame() / m_nTotalFrames);
        }
        const int64_t found = FindByFrame(frame);
        if (found < 0) return 0;
        const size_t i = static_cast<size_t>(found);
        if (i + 1 < n) {
            // Linear between the two key frames; F[i] <= frame < F[i+1], so the divisor is at least 1.
            const FrameIndexEntry* a = m_vecIndex[i];
            const FrameIndexEntry* b = m_vecIndex[i + 1];
            const uint64_t span = SecondsBetween(b->Time, a->Time);
            return SecondsBetween(a->Time, m_sfile_hdr.DirStartTime) +
                   static_cast<uint32_t>(span * (frame - a->FrameNum) / (b->FrameNum - a->FrameNum));
        }
        return whole;
    }
    const int64_t found = FindByOffset(static_cast<uint32_t>(m_nReadOffset.load()));
    if (found < 0) return 0;
    const size_t i = static_cast<size_t>(found);
    if (i + 1 < n) return SecondsBetween(m_vecIndex[i]->Time, m_sfile_hdr.DirStartTime);
    return whole;
}

int32_t CDataManager::SeekToFrame(uint32_t frame) {
    CReadScope read(m_fileGate);
    // An open or import rewriting the index meanwhile: no key frame, as for the other members.
    if (!read) return -1;
    if (m_nSourceMode.load() != 0 || m_bIndexReady.load() == 0 || frame >= m_nTotalFrames) return -1;
    if (SourceFileType == SOURCE_FILE_MP4) {
        // The MP4 library seeks to the sync sample at or before the frame and names its frame.
        uint32_t key = 0;
        if (m_pMp4Reader != nullptr && m_pMp4Reader->SeekKeyFrame(frame, &key) > 0 && key <= frame) {
            m_nReadOffset = key;
            return static_cast<int32_t>(key);
        }
        // A library without that seek: nothing is sought, the reader's frame is the answer.
        const uint32_t current = Mp4CurrentFrame();
        m_nReadOffset = current;
        return static_cast<int32_t>(current);
    }
    // Only a pair of entries around the frame counts; the last entry alone is not taken.
    const size_t n = m_vecIndex.size();
    for (size_t i = 0; i + 1 < n; ++i) {
        if (m_vecIndex[i]->FrameNum <= frame && frame < m_vecIndex[i + 1]->FrameNum) {
            m_nReadOffset = m_vecIndex[i]->FileOffset;
            return static_cast<int32_t>(m_vecIndex[i]->FrameNum);
        }
    }
    return -1;
}

int32_t CDataManager::GetMp4FrameAtTime(uint32_t milliseconds, uint32_t* frame) {
    CReadScope read(m_fileGate);
    if (!read || frame == nullptr) return 0;
    if (m_nSourceMode.load() != 0 || m_bIndexReady.load() == 0 || SourceFileType != SOURCE_FILE_MP4) return 0;
    return m_pMp4Reader != nullptr ? m_pMp4Reader->FrameAtTime(milliseconds, frame) : 0;
}

int32_t CDataManager::ResetReadPosition() {
    m_nReadOffset = m_sfile_hdr.DataStart;
    // An MP4 file's reader keeps its own place in the file: a play from the start takes it back
    // to the first frame as well (a play after a stop starts again from the start, as for the
    // other containers).
    if (m_nSourceMode.load() == 0 && SourceFileType == SOURCE_FILE_MP4 && m_pMp4Reader != nullptr) {
        uint32_t key = 0;
        if (m_pMp4Reader->SeekKeyFrame(0, &key) == 0) m_pMp4Reader->SeekFrame(0);
    }
    return 1;
}

int32_t CDataManager::SetReadOffset(uint32_t offset) {
    m_nReadOffset = offset;
    return 1;
}

float CDataManager::GetPos() {
    CReadScope read(m_fileGate);
    if (!read) return 0.0f;
    const int64_t dataEnd = m_nDataEnd.load();
    const int64_t dataStart = m_sfile_hdr.DataStart;
    // No data between start and end (or none known yet): position 0 rather than a division by 0.
    if (dataEnd == 0 || dataEnd <= dataStart) return 0.0f;
    const double pos =
        static_cast<double>(m_nReadOffset.load() - dataStart) / static_cast<double>(dataEnd - dataStart);
    return static_cast<float>(pos);
}

int32_t CDataManager::SetPos(float f) {
    CReadScope read(m_fileGate);
    if (!read) return 0;
    const int64_t dataStart = m_sfile_hdr.DataStart;
    const int64_t dataEnd = m_nDataEnd.load();
    double product = 0.0;
    if (f > 0.0f && dataEnd > dataStart) // a negative or NaN fraction is the start
        product = std::floor(static_cast<double>(dataEnd - dataStart) * static_cast<double>(f));
    // Above 1 the offset lies past the data end, where ReadData answers 0; keep it representable.
    const double limit = 4.0e18;
    if (product > limit) product = limit;
    m_nReadOffset = dataStart + static_cast<int64_t>(product);
    return 1;
}

int32_t CDataManager::ReadChunk(uint8_t* out) {
    if (SourceFileType == SOURCE_FILE_MP4 || out == nullptr) return 0;
    const int64_t offset = m_nReadOffset.load();
    if (offset >= m_nReadLimit) return 0;
    const int64_t left = m_nReadLimit - offset;
    const uint32_t n = static_cast<uint32_t>(left < kReadChunkMax ? left : kReadChunkMax);
    if (n == 0 || m_hFile == nullptr) return 0;
    DWORD got = 0;
    if (!ReadFileAt(m_hFile, static_cast<uint64_t>(offset), out, n, &got)) return 0;
    if (got > n) got = n;
    m_nReadOffset = offset + got;
    return static_cast<int32_t>(got);
}

int32_t CDataManager::SetReadLimit(uint32_t limit) {
    m_nReadLimit = limit;
    return 1;
}

uint32_t CDataManager::GetFrameOffset(uint32_t frame) {
    CReadScope read(m_fileGate);
    if (!read) return 0;
    FramePosInfo key{};
    if (GetKeyFramePos(frame, 1, &key) == 0 || m_pCurReader == nullptr) return 0;
    const uint64_t end = m_pCurReader->FrameOffset(m_hFile, key.nFrameNum, key.nFilePos, frame);
    // The readers answer a negative value when the walk failed.
    if (static_cast<int64_t>(end) < 0 || end > 0xFFFFFFFFull) return 0;
    return static_cast<uint32_t>(end);
}

uint32_t CDataManager::GetFileTime() {
    CReadScope read(m_fileGate);
    if (!read) return 0;
    return m_nSourceMode.load() == 0 ? m_nTotalSeconds : 0;
}

int32_t CDataManager::GetFileStartTime(time_t* start, time_t* end) {
    CReadScope read(m_fileGate);
    if (!read) return 0;
    if (m_nSourceMode.load() != 0 || start == nullptr || end == nullptr) return 0;
    *start = PackedToTime(m_sfile_hdr.DirStartTime);
    *end = PackedToTime(m_sfile_hdr.DirEndTime);
    return 1;
}

int32_t CDataManager::GetIndex(uint8_t* block, uint32_t* len) {
    CReadScope read(m_fileGate);
    if (!read) return 0;
    if (m_nSourceMode.load() != 0 || len == nullptr) return 0;
    // Entries are read only once the index is complete (an open may be building it meanwhile).
    const size_t n = m_bIndexReady.load() != 0 ? m_vecIndex.size() : 0;
    const uint32_t capacity = *len;
    const uint32_t needed = static_cast<uint32_t>(sizeof(FileRefHeader) + sizeof(FrameIndexEntry) * n);
    *len = needed;
    if (block == nullptr) return 0; // the size query
    // A non-zero *len on entry is the buffer's size: one too small gets nothing but the size it
    // needs. 0 on entry means a buffer of the size a query reported.
    if (capacity != 0 && capacity < needed) return 0;
    const FileRefHeader head = {m_sfile_hdr.DirStartTime, m_sfile_hdr.DirEndTime, m_nTotalFrames,
                                m_sfile_hdr.DataStart, SourceFileType};
    std::memcpy(block, &head, sizeof(head));
    uint8_t* p = block + sizeof(head);
    for (size_t i = 0; i < n; ++i) {
        std::memcpy(p, m_vecIndex[i], sizeof(FrameIndexEntry));
        p += sizeof(FrameIndexEntry);
    }
    return 1;
}

int32_t CDataManager::SetIndex(const uint8_t* block, uint32_t len) {
    CWriteScope write(m_fileGate);
    if (!m_vecIndex.empty() || block == nullptr) return 0;
    // The length is checked before anything is computed from it: a block shorter than a head
    // and one entry is refused.
    if (len < sizeof(FileRefHeader) + sizeof(FrameIndexEntry)) return 0;
    const uint32_t n =
        (len - static_cast<uint32_t>(sizeof(FileRefHeader))) / static_cast<uint32_t>(sizeof(FrameIndexEntry));
    FileRefHeader head;
    std::memcpy(&head, block, sizeof(head));
    try {
        m_vecIndex.reserve(n);
        for (uint32_t k = 0; k < n; ++k) {
            FrameIndexEntry* e = new FrameIndexEntry;
            std::memcpy(e, block + sizeof(head) + static_cast<size_t>(k) * sizeof(FrameIndexEntry),
                        sizeof(*e));
            m_vecIndex.push_back(e);
        }
    } catch (...) {
        ClearIndex();
        return 0;
    }
    m_bIndexReady = 1;
    std::memset(&m_sfile_hdr, 0, sizeof(m_sfile_hdr));
    m_sfile_hdr.DirStartTime = head.DirStartTime;
    m_sfile_hdr.DirEndTime = head.DirEndTime;
    m_sfile_hdr.DataStart = head.DataStart;
    m_nTotalFrames = head.TotalFrames;
    // Kept as imported; OpenFile makes a reader current only for the kinds 1, 5, 6 and 7.
    SourceFileType = head.SourceFileType;
    return 1;
}
