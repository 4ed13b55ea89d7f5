// The callback exports: each creates the port's callback registry on first use and stores the
// client's function with its user value.
#include <new>

#include "OrvaneModule.h"
#include "api/CallBackManager.h"
#include "api/ExportFrame.h"
#include "api/PortManager.h"
#include "engine/Player.h"

namespace {

// A playing port starts or stops handing decoded pictures out when a picture callback comes or goes.
void RefreshPictures(const CPortUse& use) {
    // With no player on the port this does nothing; the registration already stored in the
    // registry is unaffected.
    if (CPlayer* player = use.Player()) player->RefreshWantPictures();
}

// The setters take no port lock: the registry (created when missing) and the player are held
// through a CPortUse.
template <class F> int32_t WithRegistry(int32_t port, F&& store) {
    return GuardExport<int32_t>(0, [&] {
        // The use lives until the lambda returns, so the registry and any player stay held for the
        // whole of store. Passing true below asks for a missing registry to be created; if there
        // is still none, store is not run and the export gives 0.
        CPortUse use(port);
        CCallBackManager* registry = use.CallBack(true);
        return registry != nullptr ? store(use, registry) : 0;
    });
}

} // namespace

// This callback has no user value. A null function still gives 1: the registry then keeps a null
// pointer and a cleared enabled flag, which is how a client unregisters.
int32_t ORVANE_SetDecCallBack(int32_t port, ORVANE_DecCallBack function) {
    return WithRegistry(port, [&](const CPortUse& use, CCallBackManager* r) {
        r->SetDecCallBack(function, 1);
        // The refresh has to follow the store, so that the player works from the new registration
        // and not the one just replaced.
        RefreshPictures(use);
        return 1;
    });
}

int32_t ORVANE_SetDisplayCallBack(int32_t port, ORVANE_DisplayCallBack function, void* user) {
    return WithRegistry(port, [&](const CPortUse& use, CCallBackManager* r) {
        r->SetDisplayCallBack(function, user);
        RefreshPictures(use);
        return 1;
    });
}

// Returns the registry's own result, which is 1 for a null function too, since that counts as
// clearing the callback. The player's picture output is not refreshed here, unlike for the decode
// and display callbacks.
int32_t ORVANE_RigisterDrawFun(int32_t port, ORVANE_DrawCallBack function, void* user) {
    return WithRegistry(
        port, [&](const CPortUse&, CCallBackManager* r) { return r->SetDrawCallBack(function, user); });
}

int32_t ORVANE_SetFileRefCallBack(int32_t port, ORVANE_FileRefCallBack function, void* user) {
    return WithRegistry(
        port, [&](const CPortUse&, CCallBackManager* r) { return r->SetFileRefCallBack(function, user); });
}

int32_t ORVANE_SetSourceBufCallBack(int32_t port, uint32_t threshold, ORVANE_SourceBufCallBack function,
                                    void* user) {
    return WithRegistry(port, [&](const CPortUse&, CCallBackManager* r) {
        // The registry takes the function before the threshold, the reverse of the export's
        // parameter order.
        return r->SetSourceBufCallBack(function, threshold, user);
    });
}

int32_t ORVANE_SetAudioCallBack(int32_t port, ORVANE_AudioCallBack function, void* user) {
    return WithRegistry(
        port, [&](const CPortUse&, CCallBackManager* r) { return r->SetAudioCallBack(function, user); });
}

int32_t ORVANE_SetVerifyCallBack(int32_t port, uint32_t begin, uint32_t end, ORVANE_VerifyCallBack function,
                                 void* user) {
    return WithRegistry(port, [&](const CPortUse&, CCallBackManager* r) {
        // As with the source buffer, the function moves to the front here. The two bounds are
        // stored exactly as given and replaced together with the function.
        return r->SetVerifyCallBack(function, begin, end, user);
    });
}

int32_t ORVANE_SetImageSizeChangeCallBack(int32_t port, ORVANE_ImageSizeChangeCallBack function, void* user) {
    return WithRegistry(port, [&](const CPortUse&, CCallBackManager* r) {
        return r->SetImageSizeChangeCallBack(function, user);
    });
}

int32_t ORVANE_SetFileEndCallBack(int32_t port, ORVANE_FileEndCallBack function, void* user) {
    return WithRegistry(
        port, [&](const CPortUse&, CCallBackManager* r) { return r->SetFileEndCallBack(function, user); });
}

int32_t ORVANE_SetDemuxCallBack(int32_t port, ORVANE_DemuxCallBack function, void* user) {
    return WithRegistry(
        port, [&](const CPortUse&, CCallBackManager* r) { return r->SetDemuxCallBack(function, user); });
}

int32_t ORVANE_ResetSourceBufFlag(int32_t port) {
    return GuardExport<int32_t>(0, [&] {
        CPortUse use(port);
        // Called without true, so asking for a reset does not create a registry on a port that has
        // none.
        CCallBackManager* registry = use.CallBack();
        // IsSet and the reset lock the registry separately, so a setter may clear the function in
        // between; the reset therefore tests the function again itself.
        if (registry == nullptr || !registry->IsSet(CB_SOURCE_BUF)) return 0;
        return registry->ResetSourceBufFlag();
    });
}

int32_t ORVANE_SetDecCBStream(int32_t port, uint32_t stream) {
    return GuardExport<int32_t>(0, [&] {
        CPortUse use(port);
        // A stop may take the player found or made here out of the port at any time; the check
        // then makes the next one.
        CPlayer* player = nullptr;
        // Three tries bound the wait when stops keep removing the player. A failing check ends the
        // export at once, while a check that passes but leaves no player to fetch leads to another
        // try.
        for (int attempt = 0; attempt < 3 && player == nullptr; ++attempt) {
            if (use.Check() != 0) return 0;
            player = use.Player();
        }
        if (player == nullptr) return 0;
        player->SetDecCBStream(stream);
        RefreshPictures(use);
        return 1;
    });
}

// This one bypasses the registry helper and goes to the player, so without a player it fails with
// 0 and no registry is created for it.
int32_t OrVANE_SetWaterInfoCallBack(int32_t port, ORVANE_WaterInfoCallBack function, void* user) {
    return GuardExport<int32_t>(0, [&] {
        CPortUse use(port);
        CPlayer* player = use.Player();
        if (player == nullptr) return 0;
        return player->SetWaterInfoCallBack(function, user);
    });
}
