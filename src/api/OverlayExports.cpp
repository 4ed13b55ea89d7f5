// Overlay and analysis-drawing exports: each hands the client's data to one setter of the port's
// display manager (which cuts lengths to its fields and guards them with its overlay lock). A
// port without a display manager (or, for the draw texts, without a player) stores nothing and
// sets no error.
#include "OrvaneModule.h"
#include "api/UnlockedAccess.h"
#include "video/DisplayManager.h"

namespace {

// Runs call on the port's display manager without taking the port's lock. The CPortUse counts this
// export in, so a display manager that another thread takes out of the table meanwhile is not
// freed until the count is back to zero. A port outside the table, a missing display manager and
// an exception in the call all give the same failure value.
template <class R, class F> R OnDisplay(int32_t port, R failure, F&& call) {
    return GuardExport<R>(failure, [&]() -> R {
        CPortUse use(port);
        if (!use) return failure;
        // Read once, so the null test and the call see the same object even if the table entry
        // changes in between. A missing display manager is not made here; CheckPort does that.
        CDisplayManager* display = use.Display();
        if (display == nullptr) return failure;
        return call(display);
    });
}

// Form for setters without a result: the 0 only satisfies the three-argument form and is dropped,
// so the client can't tell a stored value from an ignored one.
template <class F> void OnDisplay(int32_t port, F&& call) {
    OnDisplay<int32_t>(port, 0, [&](CDisplayManager* d) {
        call(d);
        return 0;
    });
}

// As OnDisplay, but the port must also have a player. ORVANE_Stop takes the player out of the
// table and leaves the display manager, so after a stop these calls give the failure value until
// CheckPort makes a new player.
template <class R, class F> R OnDisplayWithPlayer(int32_t port, R failure, F&& call) {
    return GuardExport<R>(failure, [&]() -> R {
        CPortUse use(port);
        if (!use) return failure;
        CDisplayManager* display = use.Display();
        // The player is only tested for presence; the call gets the display manager alone.
        if (display == nullptr || use.Player() == nullptr) return failure;
        return call(display);
    });
}

} // namespace

uint32_t ORVANE_SetOsdTex(int32_t port, const OsdTextInput* text) {
    return OnDisplay<uint32_t>(port, 0, [&](CDisplayManager* d) { return d->SetOsdTex(text); });
}

int32_t ORVANE_DeleteOsdTex(int32_t port, uint32_t id) {
    return OnDisplay<int32_t>(port, 0, [&](CDisplayManager* d) { return d->DeleteOsdTex(id); });
}

void ORVANE_SetDrawTextEnable(int32_t port, uint8_t enable) {
    OnDisplayWithPlayer<int32_t>(port, 0, [&](CDisplayManager* d) {
        d->SetDrawTextEnable(enable);
        return 0;
    });
}

int32_t ORVANE_SetDrawText(int32_t port, uint8_t enable, const char* text, uint32_t length, uint32_t id,
                           uint8_t green) {
    return OnDisplayWithPlayer<int32_t>(port, 0,
                                        [&](CDisplayManager* d) { return d->SetDrawText(enable, text, length, id, green); });
}

int32_t ORVANE_SetMontion(int32_t port, uint8_t enable, uint32_t rows, uint32_t cols, const void* grid,
                          uint32_t length) {
    return OnDisplay<int32_t>(port, 0, [&](CDisplayManager* d) { return d->SetMontion(enable, rows, cols, grid, length); });
}

// With no display manager the buffer keeps what it held and nothing reports it, so a caller that
// must notice this fills the buffer with a known value first.
void ORVANE_GetMontion(int32_t port, void* out, uint32_t length) {
    OnDisplay(port, [&](CDisplayManager* d) { d->GetMontion(out, length); });
}

// Rules and trace each come with their own length and go over in one setter call.
void ORVANE_SetAnalysiLine(int32_t port, uint8_t enable, uint32_t ruleDone, uint32_t traceCount, const void* rules,
                           uint32_t rulesLength, const void* trace, uint32_t traceLength) {
    OnDisplay(port, [&](CDisplayManager* d) {
        d->SetAnalysiLine(enable, ruleDone, traceCount, rules, rulesLength, trace, traceLength);
    });
}

void ORVANE_SetPEARule(int32_t port, uint8_t enable, const PeaRuleHeader* rule, uint32_t ruleLength,
                       const void* points, uint32_t pointsLength, const void* trace, uint32_t traceLength) {
    OnDisplay(port, [&](CDisplayManager* d) {
        d->SetPEARule(enable, rule, ruleLength, points, pointsLength, trace, traceLength);
    });
}

void ORVANE_SetHum(int32_t port, uint8_t enable, const HumPolygon* hum, uint32_t length) {
    OnDisplay(port, [&](CDisplayManager* d) { d->SetHum(enable, hum, length); });
}

void ORVANE_SetImage(int32_t port, uint8_t enable, const char* fileName) {
    OnDisplay(port, [&](CDisplayManager* d) { d->SetImage(enable, fileName); });
}

void ORVANE_SetDirectionLine(int32_t port, uint8_t enable, uint32_t bothWays, const PackedPoint* line,
                             uint32_t length) {
    OnDisplay(port, [&](CDisplayManager* d) { d->SetDirectionLine(enable, bothWays, line, length); });
}

void ORVANE_SetPoint(int32_t port, uint8_t enable, const ORVANE_POINT* point, uint32_t length) {
    OnDisplay(port, [&](CDisplayManager* d) { d->SetPoint(enable, point, length); });
}

void ORVANE_SetROI(int32_t port, uint8_t enable, const RoiRecord* rois, uint32_t length) {
    OnDisplay(port, [&](CDisplayManager* d) { d->SetROI(enable, rois, length); });
}
