// Buffered positioned reads for the index walks of the file readers.
//
// A walk asks for a few head bytes at a time. They are served from a window of the file that is
// refilled with one positioned read whenever the wanted bytes fall outside it, so a walk costs one
// read call per window (or per payload it jumps over), never one per byte, and payloads larger than
// the window are skipped without being read. The window never moves the handle's file pointer.
#pragma once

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

} // namespace orvane_source
