// The raw recording writer: the received frames, whole and unchanged (stream heads included),
// from the first video key frame on. An optional client head of 1024 bytes comes first.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "record/DecodeConver.h"

class CFileNoConvert : public DecodeConver {
public:
    CFileNoConvert() = default;
    ~CFileNoConvert() override;

    // fopen(path, "wb+"): 1, or -1 when it cannot be made (no folders are made here).
    int32_t Open(const char* path) override;
    // 0.
    int32_t Close() override;
    int32_t proc(const uint8_t* data, uint32_t length, uint32_t width, uint32_t height, uint32_t frameRate,
                 const FrameInfo* frame) override;
    int32_t WriteHead(const uint8_t* data, uint32_t length) override;
    // Writes one block; the file is flushed after every 40th.
    void WriteData(const uint8_t* buffer, uint32_t length);
    // A write, flush or close that failed (a full disk, say) stops the recording; the file is
    // cut back to the frames known to be on the disk.
    bool Failed() const override { return m_bFailed; }

private:
    // Called under the lock when a write failed: closes the file and cuts it back to m_nKept.
    void FailLocked();

    std::mutex m_lock; // Close never closes the file under a write
    FILE* m_pFile = nullptr;
    bool m_bOpen = false;
    uint32_t m_nFrames = 0;
    uint8_t m_bKeyFrameSeen = 0;
    std::string m_path;
    uint64_t m_nWritten = 0; // bytes handed to the file
    uint64_t m_nKept = 0;    // bytes known to be on the disk (at the last flush that succeeded)
    std::vector<uint64_t> m_frameEnds; // where the frames written since then end
    bool m_bFailed = false;
};
