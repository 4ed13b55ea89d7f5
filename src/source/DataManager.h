// Per-port source of bytes: an opened recording file with its frame index, or a live-stream ring buffer.
// (Interface placeholder: the members the exports call; the media-source work fills it in.)
#pragma once

#include <cstdint>

class CDataManager {
public:
    CDataManager() = default;
    ~CDataManager() = default;

    uint32_t OpenFile(int32_t /*port*/, const char* /*name*/) { return 0; }
    int32_t CloseFile() { return 0; }
    int32_t OpenStream(const uint8_t* /*head*/, uint32_t /*headLen*/, uint32_t /*bufSize*/) { return 0; }
    int32_t CloseStream() { return 0; }
    int32_t GetSourceMode() const { return m_nSourceMode; }

private:
    int32_t m_nSourceMode = -1;
};
