/*
 * Writes received frames unchanged to one file and, after a write error, cuts that file back to a
 * frame boundary. Open comes first, then an optional WriteHead, then proc for each frame, which
 * passes accepted ones to WriteData, and finally Close. The file handle and the byte counts are
 * shared under m_lock, which FailLocked expects its caller to hold already.
 */
#include "record/FileNoConvert.h"

#include "common/PathDirectories.h"
#include "windows.h"

CFileNoConvert::~CFileNoConvert() {
    Close();
}

int32_t CFileNoConvert::Open(const char* path) {
    if (path == nullptr) return -1;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_pFile != nullptr) std::fclose(m_pFile);
    m_pFile = OpenPathFile(path, "wb+");
    m_bOpen = m_pFile != nullptr;
    m_nFrames = 0;
    m_bKeyFrameSeen = 0;
    m_path = path;
    m_nWritten = m_nKept = 0;
    m_frameEnds.clear();
    m_bFailed = false;
    return m_bOpen ? 1 : -1;
}

// Closing comes first: it pushes out what stdio can still write, so the size read below is final,
// and it frees the file for the exclusive open.
void CFileNoConvert::FailLocked() {
    m_bFailed = true;
    if (m_pFile != nullptr) std::fclose(m_pFile);
    m_pFile = nullptr;
    m_bOpen = false;
    // What stdio still held when the write failed reached the disk in part, in order: the file
    // ends with the last frame that is on the disk whole.
    HANDLE file = CreateFileA(m_path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    LARGE_INTEGER size;
    if (GetFileSizeEx(file, &size)) {
        uint64_t whole = m_nKept;
        // The ends are in ascending order, so the last match wins. With 40000 bytes kept, ends at
        // 41000 and 42500 and 42000 bytes on disk, the cut is at 41000.
        for (uint64_t end : m_frameEnds)
            if (end <= static_cast<uint64_t>(size.QuadPart)) whole = end;
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(whole);
        if (size.QuadPart > at.QuadPart && SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) SetEndOfFile(file);
    }
    CloseHandle(file);
}

int32_t CFileNoConvert::Close() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_pFile != nullptr) {
        // The last frames reach the disk here: a close that fails lost them.
        const bool flushed = std::fflush(m_pFile) == 0;
        if (std::fclose(m_pFile) != 0 || !flushed) {
            // fclose has already released the handle even though it failed; clearing it keeps
            // FailLocked from closing it twice.
            m_pFile = nullptr;
            FailLocked();
        }
    }
    m_pFile = nullptr;
    m_bOpen = false;
    return 0;
}

int32_t CFileNoConvert::WriteHead(const uint8_t* data, uint32_t length) {
    if (data == nullptr || length == 0) return 0;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_pFile == nullptr) return -1;
    if (std::fwrite(data, length, 1, m_pFile) != 1) {
        FailLocked();
        return -1;
    }
    m_nWritten += length;
    // The head's end is recorded like a frame's, so a later cut can keep the head whole.
    m_frameEnds.push_back(m_nWritten);
    return 1;
}

void CFileNoConvert::WriteData(const uint8_t* buffer, uint32_t length) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_bOpen || m_pFile == nullptr || buffer == nullptr || length == 0) return;
    if (std::fwrite(buffer, length, 1, m_pFile) != 1) {
        FailLocked();
        return;
    }
    m_nWritten += length;
    m_frameEnds.push_back(m_nWritten);
    ++m_nFrames;
    // A successful flush moves the kept mark up to everything written and empties the list, which
    // therefore stays short.
    if (m_nFrames % 40 == 0) {
        if (std::fflush(m_pFile) != 0) {
            FailLocked();
            return;
        }
        m_nKept = m_nWritten;
        m_frameEnds.clear();
    }
}

int32_t CFileNoConvert::proc(const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, const FrameInfo* frame) {
    if (frame == nullptr) return -1;
    // Until a frame with nType 1 and nSubType 0 arrives nothing is written: some frames return -1,
    // others fall through to the check below and return 1. Afterwards every type is written.
    if (!m_bKeyFrameSeen) {
        if (frame->nType == 1) {
            if (frame->nSubType != 0) return -1;
            m_bKeyFrameSeen = 1;
        } else if (frame->nType == 2 && frame->nSubType != 0) {
            return -1;
        }
    }
    if (!m_bKeyFrameSeen) return 1;
    WriteData(frame->pFrame, frame->nFrameLen);
    return 1;
}
