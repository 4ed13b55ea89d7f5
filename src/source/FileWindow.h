// Buffered positioned reads for the index walks of the file readers.
//
// A walk asks for a few head bytes at a time. They are served from a window of the file that is
// refilled with one positioned read whenever the wanted bytes fall outside it, so a walk costs one
// read call per window (or per payload it jumps over), never one per byte, and payloads larger than
// the window are skipped without being read. The window never moves the handle's file pointer.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "windows.h"
#include "source/IndexRecords.h"

namespace orvane_source {

class FileWindow {
public:
    static constexpr uint32_t kDefaultSize = 64 * 1024;

    explicit FileWindow(HANDLE file, uint32_t size = kDefaultSize) : m_file(file), m_buf(size) {}

    // n bytes at pos, or nullptr when the read failed or the file ended before pos + n.
    const uint8_t* Get(uint64_t pos, uint32_t n) {
        if (pos >= m_base && pos - m_base <= m_len && m_len - (pos - m_base) >= n)
            return m_buf.data() + (pos - m_base);
        if (n > m_buf.size()) m_buf.resize(n);
        DWORD got = 0;
        m_base = pos;
        m_len = 0;
        if (!ReadFileAt(m_file, pos, m_buf.data(), static_cast<DWORD>(m_buf.size()), &got)) return nullptr;
        m_len = got;
        return m_len >= n ? m_buf.data() : nullptr;
    }

    // The bytes already in the window from pos on (count 0 when pos is outside it).
    const uint8_t* Held(uint64_t pos, uint64_t* count) const {
        if (pos < m_base || pos - m_base >= m_len) {
            *count = 0;
            return nullptr;
        }
        *count = m_len - (pos - m_base);
        return m_buf.data() + (pos - m_base);
    }

private:
    HANDLE m_file;
    std::vector<uint8_t> m_buf;
    uint64_t m_base = 0;
    uint64_t m_len = 0;
};

// Closes a reader's own file handle on every return.
class FileCloser {
public:
    explicit FileCloser(HANDLE file) : m_file(file) {}
    ~FileCloser() {
        if (m_file && m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
    }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;

private:
    HANDLE m_file;
};

inline HANDLE OpenForIndex(const char* fileName) {
    if (!fileName) return nullptr;
    HANDLE file = CreateFileA(fileName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

inline uint32_t ReadU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint16_t ReadU16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Removes the entries a failed build appended after the first `from` ones.
inline void DropEntriesFrom(FrameIndexVector& index, size_t from) {
    for (size_t i = from; i < index.size(); ++i)
        delete index[i];
    index.resize(from);
}

// Size of an open file, 64-bit; false when it cannot be had.
inline bool FileSize64(HANDLE file, uint64_t* size) {
    LARGE_INTEGER li;
    if (!GetFileSizeEx(file, &li) || li.QuadPart < 0) return false;
    *size = static_cast<uint64_t>(li.QuadPart);
    return true;
}

// The frame of an index build shared by the start-code and QMAV walks: the reader's own handle and
// window, the entries that stood in the index before the build (a failed build keeps only those)
// and the end of the data.
class IndexWalk {
public:
    enum Step { kHead, kEnd, kFailed };
    // Bytes that cannot start a head and lie closer than this to the data end are garbage.
    static constexpr int64_t kGarbageTail = 1024;

    IndexWalk(const char* fileName, FrameIndexVector& index, int64_t limit)
        : m_file(OpenForIndex(fileName)), m_closer(m_file), m_window(m_file), m_index(index),
          m_first(index.size()), m_limit(limit) {}
    IndexWalk(const IndexWalk&) = delete;
    IndexWalk& operator=(const IndexWalk&) = delete;

    bool Opened() const { return m_file != nullptr; }
    size_t First() const { return m_first; }
    bool Added() const { return m_index.size() > m_first; }
    // Drops what the build added; the build's failure result.
    int32_t Fail() {
        DropEntriesFrom(m_index, m_first);
        return 1;
    }

    // From pos on, the next place where isSync holds for headBytes head bytes. Bytes that fail it
    // cost one byte of resynchronisation each, tested in memory as far as the window holds syncBytes
    // of them. kEnd when fewer than headBytes (or, resynchronising, fewer than kGarbageTail) bytes
    // are left before the data end; kFailed when a read failed or run was cleared.
    template <class IsSync>
    Step NextHead(const std::atomic<uint32_t>& run, int64_t& pos, uint32_t headBytes, uint32_t syncBytes,
                  IsSync isSync, const uint8_t** head) {
        for (;;) {
            if (!run) return kFailed;
            if (m_limit - pos < headBytes) return kEnd;
            const uint8_t* h = m_window.Get(static_cast<uint64_t>(pos), headBytes);
            if (!h) return kFailed;
            if (isSync(h)) {
                *head = h;
                return kHead;
            }
            if (m_limit - pos < kGarbageTail) return kEnd;
            ++pos;
            uint64_t held = 0;
            const uint8_t* p = m_window.Held(static_cast<uint64_t>(pos), &held);
            while (held >= syncBytes && m_limit - pos >= kGarbageTail && !isSync(p)) {
                ++pos;
                ++p;
                --held;
            }
        }
    }

private:
    HANDLE m_file;
    FileCloser m_closer;
    FileWindow m_window;
    FrameIndexVector& m_index;
    size_t m_first;
    int64_t m_limit;
};

// No offset: a walk that failed or did not find its frame.
constexpr uint64_t kNoOffset = UINT64_MAX;

// The frame walk of FrameOffset: from the key frame (firstFrame, startOffset) on, the offset just
// after wantedFrame. step(head, &isFrame) answers the bytes the unit at the head takes (1 to pass
// one byte) and whether it is a frame that counts. kNoOffset when a read fails; notFound when the
// file ends first.
template <class Step>
uint64_t WalkToFrameEnd(HANDLE file, uint32_t firstFrame, uint64_t startOffset, uint32_t wantedFrame,
                        uint32_t headBytes, uint64_t notFound, Step step) {
    uint64_t size = 0;
    if (!file || file == INVALID_HANDLE_VALUE || !FileSize64(file, &size)) return kNoOffset;
    FileWindow window(file);
    uint64_t pos = startOffset;
    uint32_t frame = firstFrame;
    while (pos < size) {
        const uint8_t* h = window.Get(pos, headBytes);
        if (!h) return kNoOffset;
        bool isFrame = false;
        const uint64_t length = step(h, &isFrame);
        if (isFrame) {
            if (frame == wantedFrame) return pos + length;
            ++frame;
        }
        pos += length;
    }
    return notFound;
}

} // namespace orvane_source
