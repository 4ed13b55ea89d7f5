/*
 * Gives decoders fallback answers for the media they do not handle, and deletes renderers under
 * the render lock, nulling each entry against a second delete.
 */
#include "decode/IDecode.h"

int32_t IDecode::DecodeVideo(const uint8_t*, uint32_t, uint8_t*, int32_t*, int32_t*, bool) {
    return -1;
}

int32_t IDecode::DecodeAudio(const uint8_t*, uint32_t, uint8_t*, uint32_t*, uint32_t*) {
    return 0;
}

void IDecode::ReleaseRenderers() {
    CAutoLock guard(&m_renderLock);
    for (VideoRender*& render : m_pRender) {
        delete render;
        render = nullptr;
    }
}

IDecode::~IDecode() {
    ReleaseRenderers();
}
