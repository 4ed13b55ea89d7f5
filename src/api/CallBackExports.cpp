// The callback exports: each creates the port's callback registry on first use and stores the
// client's function with its user value.
#include <new>

#include "OrvaneModule.h"
#include "api/CallBackManager.h"
#include "api/ExportFrame.h"
#include "api/PortManager.h"
#include "engine/Player.h"

namespace {

// The port's registry, created when missing; null for a bad port or a failed allocation.
CCallBackManager* Registry(int32_t port) {
    if (!IsValidPort(port)) return nullptr;
    CCallBackManager* registry = g_portManager.m_pCallBack[port].load();
    if (registry != nullptr || PortAllocShouldFail()) return registry;
    CCallBackManager* made = new (std::nothrow) CCallBackManager(port);
    if (made == nullptr) return nullptr;
    // Two first setters racing on one port: one registry wins, the other is given back.
    if (!g_portManager.m_pCallBack[port].compare_exchange_strong(registry, made)) {
        delete made;
        return registry;
    }
    return made;
}

// A playing port starts or stops handing decoded pictures out when a picture callback comes or goes.
void RefreshPictures(int32_t port) {
    if (CPlayer* player = g_portManager.m_pPlayer[port]) player->RefreshWantPictures();
}

template <class F> int32_t WithRegistry(int32_t port, F&& store) {
    return GuardExport<int32_t>(0, [&] {
        CCallBackManager* registry = Registry(port);
        return registry != nullptr ? store(registry) : 0;
    });
}

} // namespace

int32_t ORVANE_SetDecCallBack(int32_t port, ORVANE_DecCallBack function) {
    return WithRegistry(port, [&](CCallBackManager* r) {
        r->SetDecCallBack(function, 1);
        RefreshPictures(port);
        return 1;
    });
}

int32_t ORVANE_SetDisplayCallBack(int32_t port, ORVANE_DisplayCallBack function, void* user) {
    return WithRegistry(port, [&](CCallBackManager* r) {
        r->SetDisplayCallBack(function, user);
        RefreshPictures(port);
        return 1;
    });
}

int32_t ORVANE_RigisterDrawFun(int32_t port, ORVANE_DrawCallBack function, void* user) {
    return WithRegistry(port, [&](CCallBackManager* r) { return r->SetDrawCallBack(function, user); });
}

int32_t ORVANE_SetFileRefCallBack(int32_t port, ORVANE_FileRefCallBack function, void* user) {
    return WithRegistry(port, [&](CCallBackManager* r) { return r->SetFileRefCallBack(function, user); });
}

int32_t ORVANE_SetSourceBufCallBack(int32_t port, uint32_t threshold, ORVANE_SourceBufCallBack function,
                                    void* user) {
    return WithRegistry(
        port, [&](CCallBackManager* r) { return r->SetSourceBufCallBack(function, threshold, user); });
}

int32_t ORVANE_SetAudioCallBack(int32_t port, ORVANE_AudioCallBack function, void* user) {
    return WithRegistry(port, [&](CCallBackManager* r) { return r->SetAudioCallBack(function, user); });
}

int32_t ORVANE_SetVerifyCallBack(int32_t port, uint32_t begin, uint32_t end, ORVANE_VerifyCallBack function,
                                 void* user) {
    return WithRegistry(
        port, [&](CCallBackManager* r) { return r->SetVerifyCallBack(function, begin, end, user); });
}

int32_t ORVANE_SetImageSizeChangeCallBack(int32_t port, ORVANE_ImageSizeChangeCallBack function, void* user) {
    return WithRegistry(port,
                        [&](CCallBackManager* r) { return r->SetImageSizeChangeCallBack(function, user); });
}

int32_t ORVANE_SetFileEndCallBack(int32_t port, ORVANE_FileEndCallBack function, void* user) {
    return WithRegistry(port, [&](CCallBackManager* r) { return r->SetFileEndCallBack(function, user); });
}

int32_t ORVANE_SetDemuxCallBack(int32_t port, ORVANE_DemuxCallBack function, void* user) {
    return WithRegistry(port, [&](CCallBackManager* r) { return r->SetDemuxCallBack(function, user); });
}

int32_t ORVANE_ResetSourceBufFlag(int32_t port) {
    return GuardExport<int32_t>(0, [&] {
        if (!IsValidPort(port)) return 0;
        CCallBackManager* registry = g_portManager.m_pCallBack[port];
        if (registry == nullptr || !registry->IsSet(CB_SOURCE_BUF)) return 0;
        return registry->ResetSourceBufFlag();
    });
}

int32_t ORVANE_SetDecCBStream(int32_t port, uint32_t stream) {
    return GuardExport<int32_t>(0, [&] {
        if (g_portManager.CheckPort(port) != 0) return 0;
        g_portManager.m_pPlayer[port]->SetDecCBStream(stream);
        RefreshPictures(port);
        return 1;
    });
}

int32_t OrVANE_SetWaterInfoCallBack(int32_t port, ORVANE_WaterInfoCallBack function, void* user) {
    return GuardExport<int32_t>(0, [&] {
        if (!IsValidPort(port)) return 0;
        CPlayer* player = g_portManager.m_pPlayer[port];
        if (player == nullptr) return 0;
        return player->SetWaterInfoCallBack(function, user);
    });
}
