// The play graph's stream parser: one libQuorrel instance turning stream bytes into FrameInfo records.
#pragma once

#include <cstdint>

#include "OrvaneModule.h"
#include "quorrel.h"

class QuorrelParser {
public:
    QuorrelParser() = default;
    ~QuorrelParser();
    QuorrelParser(const QuorrelParser&) = delete;
    QuorrelParser& operator=(const QuorrelParser&) = delete;

    // Makes the parser instance; 0 on success, -1 when it could not be made.
    int32_t Create();
    void Destroy();
    // The parser copies the bytes: the chunk may be reused as soon as InputData returns, whether
    // or not every frame was taken out before.
    void InputData(const uint8_t* data, uint32_t length);
    // The next whole frame, or null when none is left; the record (and what it points to) stays
    // valid until the next InputData, GetNextFrame or Reset.
    FrameInfo* GetNextFrame();
    // a = 1 keeps what was learned about the stream, a = 0 starts from scratch; b names the
    // format when known (5 start-code packets, 6 AVI, 8 QMAV), else 0.
    void Reset(uint32_t a, uint32_t b);
    // 5 start-code packets (stamps count seconds since 1970), 8 QMAV (frames carry the extension
    // area), 6 AVI, 0 not known yet. Safe from any thread.
    int32_t GetStreamKind() const;

private:
    QuorrelHandle m_hParser = nullptr;
};
