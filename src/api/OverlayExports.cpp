// Overlay and analysis-drawing exports: each hands the client's data to one setter of the port's
// display manager (which cuts lengths to its fields and guards them with its overlay lock). A
// port without a display manager (or, for the draw texts, without a player) stores nothing and
// sets no error.
#include <cstring>
#include <string>
#include <vector>

#include "OrvaneModule.h"
#include "api/UnlockedAccess.h"
#include "video/DisplayManager.h"

namespace {

// A fixed-size record the display manager reads whole, from a client buffer of `length` bytes.
// Length 0 says nothing of the buffer (callers may pass 0 for a length they never filled in): the
// whole record is read from it. A non-zero length below the record reads only that many bytes;
// the rest of the record is zero.
class BoundedRecord {
public:
    BoundedRecord(const void* data, uint32_t length, uint32_t recordBytes) : m_data(data) {
        if (data == nullptr || length == 0 || length >= recordBytes) return;
        m_copy.assign(recordBytes, 0);
        std::memcpy(m_copy.data(), data, length);
        m_data = m_copy.data();
    }
    const void* get() const { return m_data; }

private:
    const void* m_data;
    std::vector<uint8_t> m_copy;
};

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
    return OnDisplayWithPlayer<int32_t>(port, 0, [&](CDisplayManager* d) {
        // A non-zero length bounds the text (it need not end in a terminator within it); 0 reads
        // the text to its terminator.
        if (text == nullptr || length == 0) return d->SetDrawText(enable, text, length, id, green);
        const std::string bounded(text, strnlen(text, length));
        return d->SetDrawText(enable, bounded.c_str(), length, id, green);
    });
}

int32_t ORVANE_SetMontion(int32_t port, uint8_t enable, uint32_t rows, uint32_t cols, const void* grid,
                          uint32_t length) {
    return OnDisplay<int32_t>(port, 0, [&](CDisplayManager* d) {
        const BoundedRecord cells(grid, length, OVERLAY_GRID_BYTES);
        return d->SetMontion(enable, rows, cols, cells.get(), length);
    });
}

// With no display manager the buffer keeps what it held and nothing reports it, so a caller that
// must notice this fills the buffer with a known value first.
void ORVANE_GetMontion(int32_t port, void* out, uint32_t length) {
    OnDisplay(port, [&](CDisplayManager* d) { d->GetMontion(out, length); });
}

void ORVANE_SetAnalysiLine(int32_t port, uint8_t enable, uint32_t ruleDone, uint32_t traceCount, const void* rules,
                           uint32_t rulesLength, const void* trace, uint32_t traceLength) {
    OnDisplay(port, [&](CDisplayManager* d) {
        const BoundedRecord rulesRecord(rules, rulesLength, OVERLAY_RULES_BYTES);
        d->SetAnalysiLine(enable, ruleDone, traceCount, rulesRecord.get(), rulesLength, trace, traceLength);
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
