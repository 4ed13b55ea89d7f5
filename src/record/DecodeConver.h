// The recording-writer interface: one writer per recording, chosen by record type (0 raw,
// 2 AVI, 4 MP4). The play graph opens it on the client's path, hands it every frame it processes
// and closes it when the recording stops.
#pragma once

#include <cstdint>

#include "OrvaneModule.h"

class DecodeConver {
public:
    DecodeConver() = default;
    DecodeConver(const DecodeConver&) = delete;
    DecodeConver& operator=(const DecodeConver&) = delete;

    // Creates the output file: 1 on success; anything below 1 is a failure.
    virtual int32_t Open(const char* path) = 0;
    // Finishes and closes the output; on a writer already closed it does nothing.
    virtual int32_t Close() = 0;
    // One frame: for video the decoded picture (or null) with its size and the stream's frame
    // rate, for audio the decoded PCM block; always the parser's frame record.
    virtual int32_t proc(const uint8_t* data, uint32_t length, uint32_t width, uint32_t height,
                         uint32_t frameRate, const FrameInfo* frame) = 0;
    // A head the client gives the recording, written before any frame (raw recordings); 0 when
    // the writer takes none.
    virtual int32_t WriteHead(const uint8_t*, uint32_t) { return 0; }
    // After Close: true when the recording lost frames to a write error (it stopped writing
    // there and kept what was written before) or holds nothing to read (its file is removed).
    virtual bool Failed() const { return false; }
    virtual ~DecodeConver() = default;
};

// The writer of a record type (0, 2 or 4), or null when that writer is not available.
DecodeConver* CreateDecodeConver(uint32_t type);
