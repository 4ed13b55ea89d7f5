// Fuzzes the analysis text parser and its tag finder: the input is the text itself (a heap block
// of exactly its length), parsed whole and from every cut of its first bytes; then the same text
// goes through a play graph as the payload of QMAV analysis, user-data and key-frame records
// (with the CRC tag of the extension area), as a stream with a water-info callback.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "engine/PlayGraph.h"
#include "fixture_writers.h"

namespace {
int32_t Sink(uint8_t* data, uint32_t, uint32_t size, uint32_t length, uint32_t, void*) {
    // Touch every byte the report hands over.
    uint8_t acc = 0;
    for (uint32_t i = 0; i < size; ++i)
        acc = static_cast<uint8_t>(acc ^ data[i]);
    volatile uint8_t sink = acc;
    (void)sink;
    return length > size ? 1 : 0;
}
void Nothing(uint32_t, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    std::unique_ptr<char[]> text(new char[size ? size : 1]);
    std::memcpy(text.get(), data, size);
    AnalysisAlert alerts[10];
    TripLine trips[20];
    uint32_t tc = 0, ac = 0;
    CPlayGraph::ParseAnalysisXml(text.get(), static_cast<uint32_t>(size), alerts, trips, &tc, &ac);
    if (ac > 10 || tc > 20) __builtin_trap();
    for (size_t cut = 0; cut < size && cut < 64; ++cut)
        CPlayGraph::ParseAnalysisXml(text.get(), static_cast<uint32_t>(cut), alerts, trips, &tc, &ac);
    int32_t s = 0, e = 0;
    for (const char* name : {"ivalert", "trip", "speed", "p0", "enable"})
        if (CPlayGraph::FindTagValue(text.get(), static_cast<uint32_t>(size), name, &s, &e) == 0 &&
            (s < 0 || e < s || static_cast<size_t>(e) > size))
            __builtin_trap();

    static CPlayGraph* graph = [] {
        auto* g = new CPlayGraph();
        PlayGraphParams p{12, &Nothing, 3, 2, 1, nullptr, 0};
        g->Open(p);
        g->Start();
        g->SetWaterInfoCallBack(&Sink, nullptr);
        return g;
    }();
    orvfix::QmavWriter w;
    const std::string payload(reinterpret_cast<const char*>(data), size);
    w.AnalysisText(payload, 1);
    w.UserData(orvfix::Bytes(data, data + size), 2);
    orvfix::QmavOptions bad;
    bad.badCrc = size % 2 == 1;
    if (size > 0 && size < 60) bad.extraTags.assign(size / 4 * 4, 0x80);
    w.Key(orvfix::Bytes(data, data + size), 3, 25, 352, 288, orvfix::PackTime(2024, 1, 2, 3, 4, 5), 3, bad);
    graph->InputData(w.Data().data(), static_cast<uint32_t>(w.Data().size()));
    return 0;
}
