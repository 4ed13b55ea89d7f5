#include "record/FileNoConvert.h"

#include "common/PathDirectories.h"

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
    return m_bOpen ? 1 : -1;
}

int32_t CFileNoConvert::Close() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_pFile != nullptr) std::fclose(m_pFile);
    m_pFile = nullptr;
    m_bOpen = false;
    return 0;
}

int32_t CFileNoConvert::WriteHead(const uint8_t* data, uint32_t length) {
    if (data == nullptr || length == 0) return 0;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_pFile == nullptr) return -1;
    return std::fwrite(data, length, 1, m_pFile) == 1 ? 1 : -1;
}

void CFileNoConvert::WriteData(const uint8_t* buffer, uint32_t length) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_bOpen || m_pFile == nullptr || buffer == nullptr || length == 0) return;
    (void)std::fwrite(buffer, length, 1, m_pFile);
    ++m_nFrames;
    if (m_nFrames % 40 == 0) std::fflush(m_pFile);
}

int32_t CFileNoConvert::proc(const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, const FrameInfo* frame) {
    if (frame == nullptr) return -1;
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
