#include "engine/PlayGraph.h"

CPlayGraph::CPlayGraph() = default;

CPlayGraph::~CPlayGraph() = default;

int32_t CPlayGraph::Open(const PlayGraphParams& params) {
    m_nPort = params.port;
    m_pFrameOutput = params.frameOutput;
    m_nPlayMode = params.playMode;
    m_bDecodeOnly = params.decodeOnly;
    m_hWnd = params.window;
    m_bRunning = 1;
    m_bVideoInput = 1;
    m_bSound = 0;
    return 0;
}

int32_t CPlayGraph::Start() {
    return 0;
}

int32_t CPlayGraph::Stop() {
    m_bRunning = 0;
    return 0;
}

int32_t CPlayGraph::Close() {
    return 0;
}

int32_t CPlayGraph::Reset(int32_t /*mode*/) {
    return 0;
}

int32_t CPlayGraph::SetSoundInput(uint32_t on) {
    m_bSound = on;
    return 0;
}

int32_t CPlayGraph::SetVideoInput(uint32_t on) {
    m_bVideoInput = on;
    return 0;
}

int32_t CPlayGraph::InputData(const uint8_t* /*data*/, uint32_t /*length*/) {
    return 0;
}

uint32_t CPlayGraph::ChangeWnd(HWND /*window*/) {
    return 0;
}

int32_t CPlayGraph::StopRecord() {
    return 0;
}

void CPlayGraph::SetWaterInfoCallBack(ORVANE_WaterInfoCallBack callback, void* user) {
    std::lock_guard<std::mutex> guard(m_waterInfoLock);
    m_pWaterInfoCallBack = callback;
    m_pWaterInfoUser = user;
}

void CPlayGraph::GetWaterInfoCallBack(ORVANE_WaterInfoCallBack* callback, void** user) const {
    std::lock_guard<std::mutex> guard(m_waterInfoLock);
    if (callback != nullptr) *callback = m_pWaterInfoCallBack;
    if (user != nullptr) *user = m_pWaterInfoUser;
}
