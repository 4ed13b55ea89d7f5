// Display, region, colour and render-mode exports. None takes the port lock: they reach the
// port's objects through a CPortUse and store plain settings the play thread and the renderers
// read.
#include <atomic>

#include "OrvaneModule.h"
#include "api/UnlockedAccess.h"
#include "common/GlobalLocks.h"
#include "engine/PlayGraph.h"
#include "video/DisplayManager.h"
#include "windows.h"

// AsRect reinterprets the client's rectangle in place, so the two structures must match. A field
// added to one of them stops the build here.
static_assert(sizeof(ORVANE_RECT) == sizeof(RECT), "ORVANE_RECT is a RECT");

namespace {

// No copy is made: the result points at the client's own rectangle, and a null rectangle stays
// null.
const RECT* AsRect(const ORVANE_RECT* rect) {
    return reinterpret_cast<const RECT*>(rect);
}

// Port, display object: a missing one gives error 2 and failure.
template <class R, class F> R WithDisplay(int32_t port, R failure, F&& call) {
    return GuardExport<R>(failure, [&]() -> R {
        CPortUse use(port);
        // A port that cannot be used fails without an error code; error 2 is kept for a usable
        // port that lacks its display object.
        if (!use) return failure;
        CDisplayManager* display = use.Display();
        if (display == nullptr) {
            SetPortError(port, 2);
            return failure;
        }
        return call(display);
    });
}

// Exports without a result: port, display object and player must exist; nothing else happens.
template <class F> void WithDisplayAndPlayer(int32_t port, F&& call) {
    // The guard needs a result type, so the lambda returns 0 on every path and the value is
    // dropped. The client gets no sign whether call ran, and no port error is set.
    GuardExport<int32_t>(0, [&]() -> int32_t {
        CPortUse use(port);
        if (!use) return 0;
        CDisplayManager* display = use.Display();
        CPlayer* player = use.Player();
        if (display == nullptr || player == nullptr) return 0;
        call(display, player);
        return 0;
    });
}

} // namespace

int32_t ORVANE_SetRenderMode(int32_t port, uint32_t mode) {
    return WithCheckedPlayer<int32_t>(port, 0, [&](CPlayer* player) -> int32_t {
        CPlayGraph* graph = player->GetGraph();
        if (graph == nullptr) return 0;
        // The port keeps the mode too: every later player of the port gives it to the graph it
        // takes, so the chosen renderer outlives a Stop and Play.
        g_portManager.m_nRenderMode[port].store(mode);
        graph->SetRenderMode(mode);
        return 1;
    });
}

int32_t ORVANE_SetOverlayMode(int32_t port, uint32_t mode, uint32_t colorKey) {
    return WithCheckedPlayer<int32_t>(port, 0, [&](CPlayer* player) -> int32_t {
        // The display object is taken from the player and not from the port use, so a missing one
        // gives a plain 0 here without the error 2 that the overlay getters set.
        CDisplayManager* display = player->GetDisplay();
        if (display == nullptr) return 0;
        display->SetOverlayMode(mode, colorKey);
        return 1;
    });
}

uint32_t ORVANE_GetOverlayMode(int32_t port) {
    return WithDisplay<uint32_t>(port, 0, [](CDisplayManager* d) { return d->GetOverlayMode(); });
}

uint32_t ORVANE_GetColorKey(int32_t port) {
    return WithDisplay<uint32_t>(port, 0, [](CDisplayManager* d) { return d->GetColorKey(); });
}

int32_t ORVANE_SetDisplayType(int32_t port, uint32_t type) {
    // Whatever non-zero value the player returns becomes 1, so clients can compare the result with
    // 1.
    return WithCheckedPlayer<int32_t>(port, 0, [&](CPlayer* player) { return player->SetDisplayType(type) != 0 ? 1 : 0; });
}

uint32_t ORVANE_GetDisplayType(int32_t port) {
    return WithPortPlayer<uint32_t>(port, 0, [](CPlayer* p) { return static_cast<uint32_t>(p->GetDisplayType()); });
}

int32_t ORVANE_SetDisplayRegion(int32_t port, uint32_t region, const ORVANE_RECT* rect, ORVANE_HWND window,
                                int32_t enable) {
    return WithCheckedPlayer<int32_t>(port, 0, [&](CPlayer* player) -> int32_t {
        // Compared as unsigned, before any object is touched, so a region at or above the count
        // changes nothing.
        if (region >= static_cast<uint32_t>(DISPLAY_REGION_COUNT)) return 0;
        CDisplayManager* display = player->GetDisplay();
        CPlayGraph* graph = player->GetGraph();
        // Both objects are required before either is changed, so a missing graph cannot leave the
        // display manager with a region the graph was not told about.
        if (display == nullptr || graph == nullptr) return 0;
        display->SetDisplayRegion(static_cast<int32_t>(region), ToWindow(window), AsRect(rect),
                                  static_cast<uint32_t>(enable));
        // The display manager is updated first, but the client receives the graph's answer.
        return static_cast<int32_t>(graph->SetDisplayRegion(region, ToWindow(window), AsRect(rect), enable));
    });
}

int32_t ORVANE_RefreshPlayEx(int32_t port, uint32_t region) {
    return WithPortPlayer<int32_t>(port, 0, [&](CPlayer* player) {
        // The player's own result is not passed on: 1 means that a player was found and asked to
        // repaint.
        player->RefreshPlayEx(region);
        return 1;
    });
}

void ORVANE_RectangleRegion(int32_t port, const ORVANE_RECT* rect) {
    WithDisplayAndPlayer(port, [&](CDisplayManager* display, CPlayer* player) {
        display->RectangleRegion(AsRect(rect));
        // The display object gets the rectangle in any case; the graph gets it too if the player
        // has one at this moment.
        if (CPlayGraph* graph = player->GetGraph()) graph->RectangleRegion(AsRect(rect));
    });
}

int32_t ORVANE_SetColor(int32_t port, uint32_t region, uint32_t brightness, uint32_t contrast, uint32_t saturation,
                        uint32_t hue) {
    if (!IsValidPort(port)) return 0;
    // The graph's answer: 0 while there is no picture decoder or for a region outside 0..15.
    return WithCheckedPlayer<int32_t>(port, 0, [&](CPlayer* player) -> int32_t {
        CPlayGraph* graph = player->GetGraph();
        return graph != nullptr ? graph->SetColor(region, brightness, contrast, saturation, hue) : 0;
    });
}

int32_t ORVANE_GetColor(int32_t port, uint32_t region, uint32_t* brightness, uint32_t* contrast,
                        uint32_t* saturation, uint32_t* hue) {
    if (!IsValidPort(port)) return 0;
    return WithCheckedPlayer<int32_t>(port, 0, [&](CPlayer* player) -> int32_t {
        CPlayGraph* graph = player->GetGraph();
        return graph != nullptr ? graph->GetColor(region, brightness, contrast, saturation, hue) : 0;
    });
}

int32_t ORVANE_GetPictureSize(int32_t port, uint32_t* width, uint32_t* height) {
    return WithPortPlayer<int32_t>(port, 0, [&](CPlayer* player) -> int32_t {
        // Both pointers are needed; with one of them null neither is written and the export gives
        // 0.
        if (width == nullptr || height == nullptr) return 0;
        return player->GetPictureSize(width, height) != 0 ? 1 : 0;
    });
}

void ORVANE_GetVideoParameter(int32_t port, uint32_t* width, uint32_t* height) {
    WithDisplayAndPlayer(port, [&](CDisplayManager*, CPlayer* player) {
        // With no result to return, failure shows in the outputs alone: if a pointer is null, or
        // the display object or player is missing, this code leaves them untouched. A client
        // should set them beforehand.
        if (width != nullptr && height != nullptr) player->GetPictureSize(width, height);
    });
}

int32_t ORVANE_SetPicQuality(int32_t port, uint32_t quality) {
    if (!IsValidPort(port)) return 0;
    // The setting belongs to the port, so it can be stored without a player. The field is a plain
    // uint32_t reached without a lock; atomic_ref makes each access whole, and other concurrent
    // users must go through atomic_ref as well. The port test above also keeps the index inside
    // the array.
    std::atomic_ref<uint32_t>(g_portManager.m_nPicQuality[port]).store(quality);
    return 1;
}

int32_t ORVANE_GetPictureQuality(int32_t port, uint32_t* quality) {
    if (!IsValidPort(port) || quality == nullptr) return 0;
    *quality = std::atomic_ref<uint32_t>(g_portManager.m_nPicQuality[port]).load();
    return 1;
}

int32_t ORVANE_InitDDrawDevice(void) {
    // Initialising just sets a flag, so repeated calls do no harm and are not counted: a single
    // release clears it again.
    std::atomic_ref<uint32_t>(g_portManager.m_bDDrawInit).store(1);
    return 1;
}

int32_t ORVANE_ReleaseDDrawDevice(void) {
    std::atomic_ref<uint32_t>(g_portManager.m_bDDrawInit).store(0);
    return 1;
}

uint32_t ORVANE_GetDDrawDeviceTotalNums(void) {
    return 0; // the port manager keeps no device list of its own
}

int32_t ORVANE_NOPlay(uint32_t value) {
    // Process-wide, not per port. Relaxed order suffices for a lone switch, but a reader must not
    // conclude from it that other data written earlier is visible. The export returns 0 whatever
    // value is stored.
    std::atomic_ref<uint32_t>(g_bNoPlay).store(value, std::memory_order_relaxed);
    return 0;
}

void ORVANE_SetAdaptation(int32_t port, uint8_t flag) {
    GuardExport<int32_t>(0, [&]() -> int32_t {
        CPortUse use(port);
        if (!use) return 0;
        // The flag goes straight to the player and is not kept for the port, so a call made while
        // there is no player has no effect later.
        if (CPlayer* player = use.Player()) player->SetAdaptation(flag);
        return 0;
    });
}
