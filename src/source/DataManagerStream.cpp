// CDataManager: the play thread's reads (file and stream) and the live-stream ring buffer.
//
// Ring buffer: L = m_nBufLen bytes, R = m_nReadPos the offset of the next byte to read (0 <= R < L),
// W = m_nWritePos a write count (R <= W <= R + L, the next byte goes to W mod L). Bytes waiting are
// W - R. Client threads write (InputData) while the play thread reads (ReadData) and the reader's
// wrap rewrites W, so m_bufLock covers every copy and every update of R, W, L and the buffer.
#include "source/DataManager.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace {
constexpr uint32_t kMaxResult = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
}

int32_t CDataManager::ReadData(uint8_t* out, uint32_t want) {
    // An open, close or index import on a client thread rewrites the file handle, the reader and
    // the header this reads: meanwhile the play thread gets nothing now and reads again later.
    CReadScope read(m_fileGate);
    if (!read) return 0;
    const int32_t mode = m_nSourceMode.load();
    if (mode == 0) {
        if (SourceFileType == SOURCE_FILE_MP4) return Mp4ReadData(out, want);
        if (out == nullptr) return -1;
        const int64_t offset = m_nReadOffset.load();
        int64_t dataEnd = m_nDataEnd.load();
        if (offset >= dataEnd) {
            // A file that is still being written: follow it once it grew by more than 2048 bytes.
            LARGE_INTEGER size{};
            if (m_hFile != nullptr && GetFileSizeEx(m_hFile, &size) && dataEnd + 2048 < size.QuadPart) {
                dataEnd = size.QuadPart;
                m_nDataEnd = dataEnd;
            }
            if (offset >= dataEnd) return 0;
        }
        if (m_hFile == nullptr) return -1;
        const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(
            {static_cast<int64_t>(want), dataEnd - offset, static_cast<int64_t>(kMaxResult)}));
        if (n == 0) return 0;
        DWORD got = 0;
        if (!ReadFileAt(m_hFile, static_cast<uint64_t>(offset), out, n, &got)) return -1;
        if (got > n) got = n;
        m_nReadOffset = offset + got;
        return static_cast<int32_t>(got);
    }
    if (mode == 1) {
        std::lock_guard<std::mutex> lock(m_bufLock);
        if (out == nullptr || m_pStreamBuf == nullptr) return 0;
        const uint32_t L = m_nBufLen;
        const uint32_t R = m_nReadPos;
        const uint32_t W = m_nWritePos;
        if (W <= R) return 0;
        const uint32_t n = std::min({want, W - R, kMaxResult});
        if (n == 0) return 0;
        if (L - R > n) {
            std::memcpy(out, m_pStreamBuf + R, n);
            m_nReadPos = R + n;
        } else {
            // The read reaches the end of the buffer: the tail, then the start.
            const uint32_t first = L - R;
            std::memcpy(out, m_pStreamBuf + R, first);
            if (n > first) std::memcpy(out + first, m_pStreamBuf, n - first);
            m_nReadPos = n - first;
            m_nWritePos = W % L;
        }
        return static_cast<int32_t>(n);
    }
    return -3;
}

int32_t CDataManager::OpenStream(const uint8_t* /*head*/, uint32_t /*headLen*/, uint32_t bufLen) {
    if (bufLen < kMinStreamBuf || bufLen > kMaxStreamBuf) return 0;
    std::lock_guard<std::mutex> lock(m_bufLock);
    m_nSourceMode = 1;
    m_nBufLen = bufLen;
    if (m_pStreamBuf == nullptr || m_nBufCapacity < bufLen) {
        delete[] m_pStreamBuf;
        m_nBufCapacity = 0;
        m_pStreamBuf = new (std::nothrow) uint8_t[bufLen];
        if (m_pStreamBuf != nullptr) m_nBufCapacity = bufLen;
        Trace("-----new m_pStreamBuf %u m_nBufLen %d------\n",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_pStreamBuf)), static_cast<int>(bufLen));
    }
    m_nReadPos = 0;
    m_nWritePos = 0;
    if (m_pStreamBuf == nullptr) {
        m_nBufLen = 0;
        return 0;
    }
    // Not cleared: only bytes written are ever read, so the pages of a large buffer stay
    // untouched (and cost no memory) until stream data fills them.
    return 1;
}

void CDataManager::RingStore(const uint8_t* data, uint32_t len) {
    if (len == 0) return;
    const uint32_t L = m_nBufLen;
    const uint32_t W = m_nWritePos;
    if (W < L && W + len > L) {
        const uint32_t first = L - W;
        std::memcpy(m_pStreamBuf + W, data, first);
        std::memcpy(m_pStreamBuf, data + first, len - first);
    } else {
        std::memcpy(m_pStreamBuf + (W % L), data, len);
    }
    m_nWritePos = W + len;
}

int32_t CDataManager::InputData(const uint8_t* data, uint32_t len) {
    if (data == nullptr) return 0;
    std::lock_guard<std::mutex> lock(m_bufLock);
    const uint32_t L = m_nBufLen;
    if (m_pStreamBuf == nullptr || len > L || m_nWritePos - m_nReadPos > L - len)
        return 0; // refused whole: nothing is stored partly
    RingStore(data, len);
    return 1;
}

int32_t CDataManager::InputData2(const uint8_t* head, uint32_t headLen, const uint8_t* data, uint32_t len) {
    if ((head == nullptr && headLen != 0) || (data == nullptr && len != 0)) return 0;
    std::lock_guard<std::mutex> lock(m_bufLock);
    const uint64_t total = static_cast<uint64_t>(headLen) + len;
    const uint32_t L = m_nBufLen;
    if (m_pStreamBuf == nullptr || total > L || m_nWritePos - m_nReadPos > L - static_cast<uint32_t>(total))
        return 0; // neither part is stored
    RingStore(head, headLen);
    RingStore(data, len);
    return 1;
}

uint32_t CDataManager::GetBufferSize() const {
    if (m_nSourceMode.load() != 1) return 0;
    std::lock_guard<std::mutex> lock(m_bufLock);
    return m_nBufLen;
}

uint32_t CDataManager::GetBufferRemain() const {
    if (m_nSourceMode.load() != 1) return 0;
    std::lock_guard<std::mutex> lock(m_bufLock);
    return m_nWritePos - m_nReadPos;
}

int32_t CDataManager::ResetBuffer() {
    if (m_nSourceMode.load() != 1) return 0;
    std::lock_guard<std::mutex> lock(m_bufLock);
    m_nReadPos = 0;
    m_nWritePos = 0;
    return 1;
}

int32_t CDataManager::CloseStream() {
    if (m_nSourceMode.load() != 1) return 0;
    std::lock_guard<std::mutex> lock(m_bufLock);
    if (m_pStreamBuf != nullptr) {
        Trace("----CDataManager::CloseStream delete[] m_pStreamBuf %u-----\n",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_pStreamBuf)));
        delete[] m_pStreamBuf;
        m_pStreamBuf = nullptr;
    }
    m_nBufCapacity = 0;
    m_nBufLen = 0;
    m_nReadPos = 0;
    m_nWritePos = 0;
    return 1;
}
