/*
 * Owns one libQuorrel handle from Create to Destroy and forwards the feeding, fetching, reset and
 * stream-kind calls straight to it.
 */
#include "engine/QuorrelParser.h"

QuorrelParser::~QuorrelParser() {
    Destroy();
}

int32_t QuorrelParser::Create() {
    // A second Create keeps the existing handle, so the parser's state survives it.
    if (!m_hParser) m_hParser = Quorrel_Create(0, 0);
    return m_hParser ? 0 : -1;
}

void QuorrelParser::Destroy() {
    if (m_hParser) {
        Quorrel_Destroy(m_hParser);
        m_hParser = nullptr;
    }
}

void QuorrelParser::InputData(const uint8_t* data, uint32_t length) {
    Quorrel_InputData(m_hParser, data, length);
}

FrameInfo* QuorrelParser::GetNextFrame() {
    return Quorrel_GetNextFrame(m_hParser);
}

void QuorrelParser::Reset(uint32_t a, uint32_t b) {
    Quorrel_Reset(m_hParser, a, b);
}

int32_t QuorrelParser::GetStreamKind() const {
    return Quorrel_GetStreamKind(m_hParser);
}
