#include "engine/PlayGraph.h"

#include <cstring>

CPlayGraph::CPlayGraph() = default;

CPlayGraph::~CPlayGraph() = default;

int32_t CPlayGraph::Open(const PlayGraphParams&) {
    return 0;
}

int32_t CPlayGraph::Pause() {
    return 0;
}

int32_t CPlayGraph::NextFrame() {
    return 0;
}

int32_t CPlayGraph::SetSpeed(uint32_t) {
    return 0;
}

bool CPlayGraph::SetPlayFPS(int32_t fps) {
    return fps >= 0 && fps <= 250;
}

int32_t CPlayGraph::GetBufferedCount(uint32_t* count) {
    if (count != nullptr) *count = 0;
    return 0;
}

uint64_t CPlayGraph::GetPlayedTime() const {
    return 0;
}

uint64_t CPlayGraph::GetCurTimeStamp() const {
    return 0;
}

uint32_t CPlayGraph::GetPlayFPS() const {
    return 0;
}

uint32_t CPlayGraph::GetFileFrameRate() const {
    return 25;
}

int32_t CPlayGraph::GetPictureWidth() const {
    return 352;
}

int32_t CPlayGraph::GetPictureHeight() const {
    return 288;
}

uint32_t CPlayGraph::GetCodecFlag() const {
    return 0;
}

void CPlayGraph::GetCurrentTime(uint8_t* out) const {
    if (out != nullptr) std::memset(out, 0, 24);
}

int32_t CPlayGraph::StartRecord(const char*, uint32_t) {
    return 0;
}

int32_t CPlayGraph::RequestPicture(std::vector<uint8_t>*, int32_t*, int32_t*, uint32_t) {
    return 0;
}

uint32_t CPlayGraph::SetRenderMode(uint32_t) {
    return 1;
}

void CPlayGraph::OnReturnToPool() {
    SetWaterInfoCallBack(nullptr, nullptr);
}

int32_t CPlayGraph::Start() {
    return 0;
}

int32_t CPlayGraph::Stop() {
    return 0;
}

int32_t CPlayGraph::Close() {
    return 0;
}

int32_t CPlayGraph::Reset(int32_t /*mode*/) {
    return 0;
}

int32_t CPlayGraph::SetSoundInput(uint32_t) {
    return 0;
}

int32_t CPlayGraph::SetVideoInput(uint32_t) {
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
