// Play graph analysis data: the frame checksum, the tagged analysis text ("ivalert" alerts and
// "trip" lines) and the reports to the client's water-info callback.
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/PlayGraph.h"

namespace {

// These limits equal the sizes of m_alerts and m_tripLines, the arrays ReportAnalysis passes in.
// The parser is given no array size, so the limits and the arrays must change together.
constexpr uint32_t kMaxAlerts = 10;
constexpr uint32_t kMaxTripLines = 20;
constexpr int32_t kValueChars = 99; // a value buffer holds 99 characters and the terminator

// text[start .. end), at most 99 characters, into a terminated buffer of 100.
void CopyValue(const char* text, int32_t start, int32_t end, char out[100]) {
    // Clearing all 100 bytes supplies the terminator, since at most 99 characters are copied. An
    // empty range leaves an empty string.
    std::memset(out, 0, 100);
    const int32_t n = std::min(end - start, kValueChars);
    if (n > 0) std::memcpy(out, text + start, static_cast<size_t>(n));
}

// Reads a leading decimal number: "12ab" gives 12, and an empty or non-numeric value gives 0.
int32_t Number(const char* text, int32_t start, int32_t end) {
    char value[100];
    CopyValue(text, start, end, value);
    return static_cast<int32_t>(std::strtol(value, nullptr, 10));
}

// A value of two numbers separated by a comma looked for in its first 100 characters: x from the
// characters before it, y from those after it, each read from its own text. No comma: 0, 0.
void Pair(const char* text, int32_t start, int32_t end, int32_t* x, int32_t* y) {
    *x = 0;
    *y = 0;
    const int32_t limit = std::min(end, start + 100);
    for (int32_t i = start; i < limit; ++i) {
        if (text[i] != ',') continue;
        *x = Number(text, start, i);
        *y = Number(text, i + 1, end);
        return;
    }
}

} // namespace

uint32_t Crc32(const uint8_t* data, uint32_t length) {
    // An empty payload has checksum 0, so in CheckExtensionCrc it matches only a stored value of
    // 0.
    if (data == nullptr || length == 0) return 0;
    return static_cast<uint32_t>(::crc32(0L, data, length));
}

// Finds the bare name, not the angle brackets, and derives the value's bounds from the two places
// where it occurs. In "<p0>1,2</p0>" the name is at 1 and 9, so the value is [4, 7). The closing
// name needs at least one character after it, because a match at the very end of the text is not
// tried.
int32_t CPlayGraph::FindTagValue(const char* text, uint32_t length, const char* name, int32_t* start,
                                 int32_t* end) {
    if (text == nullptr || name == nullptr || start == nullptr || end == nullptr) return -1;
    const int64_t L = static_cast<int64_t>(std::strlen(name));
    // Signed bounds: a text shorter than the name has nothing to search.
    const int64_t last = static_cast<int64_t>(std::min<uint32_t>(length, 0x7FFFFFFFu)) - L;
    if (L == 0) return -1;
    for (int64_t i = 0; i < last; ++i) {
        if (std::memcmp(text + i, name, static_cast<size_t>(L)) != 0) continue;
        // Skips the name and the one character after it, normally ">".
        const int64_t s = i + L + 1;
        for (int64_t j = s; j < last; ++j) {
            if (std::memcmp(text + j, name, static_cast<size_t>(L)) != 0) continue;
            // Steps back over "</". An empty element such as "<p0></p0>" gives e equal to s and is
            // accepted as an empty value.
            const int64_t e = j - 2;
            // The name again right after its opening tag is no closing tag.
            if (e < s) break;
            *start = static_cast<int32_t>(s);
            *end = static_cast<int32_t>(e);
            return 0;
        }
    }
    return -1;
}

int32_t CPlayGraph::ParseAnalysisXml(const char* text, uint32_t length, AnalysisAlert* alerts, TripLine* trips,
                                     uint32_t* tripCount, uint32_t* alertCount) {
    // The counts are zeroed before the other checks, so a caller sees 0 even when the call fails.
    if (tripCount != nullptr) *tripCount = 0;
    if (alertCount != nullptr) *alertCount = 0;
    if (text == nullptr || alerts == nullptr || trips == nullptr || tripCount == nullptr || alertCount == nullptr)
        return -1;
    length = std::min<uint32_t>(length, 0x7FFFFFFFu);
    int32_t s = 0, e = 0;
    // This lookup only chooses the form, and "ivalert" wins when both names are present. The
    // bounds found here are not used afterwards: the elements are searched from the start of the
    // text.
    const bool alertForm = FindTagValue(text, length, "ivalert", &s, &e) == 0;
    if (!alertForm && FindTagValue(text, length, "trip", &s, &e) != 0) return -1;

    // Looks an element up in text[cursor .. length); its value's bounds relative to the text.
    uint32_t cursor = 0;
    // The loops below run only while cursor < length, which keeps length - cursor from wrapping.
    auto find = [&](const char* name, int32_t* vs, int32_t* ve) {
        if (FindTagValue(text + cursor, length - cursor, name, vs, ve) != 0) return false;
        *vs += static_cast<int32_t>(cursor);
        *ve += static_cast<int32_t>(cursor);
        return true;
    };
    if (alertForm) {
        while (*alertCount < kMaxAlerts && cursor < length) {
            static const char* const kNames[8] = {"alerttime", "entrytime", "event", "position",
                                                  "width",     "height",    "direction", "speed"};
            int32_t vs[8], ve[8];
            // All eight lookups start at the same cursor, so the elements may come in any order.
            // The record is filled only once all are found; a missing one ends the parse and keeps
            // the complete alerts before it.
            for (int k = 0; k < 8; ++k)
                if (!find(kNames[k], &vs[k], &ve[k])) return *alertCount > 0 ? 0 : -1;
            AnalysisAlert& a = alerts[*alertCount];
            CopyValue(text, vs[0], ve[0], a.alerttime);
            CopyValue(text, vs[1], ve[1], a.entrytime);
            a.event = Number(text, vs[2], ve[2]);
            Pair(text, vs[3], ve[3], &a.x, &a.y);
            a.width = Number(text, vs[4], ve[4]);
            a.height = Number(text, vs[5], ve[5]);
            a.direction = Number(text, vs[6], ve[6]);
            a.speed = Number(text, vs[7], ve[7]);
            ++*alertCount;
            // ve[7] is at the "<" of "</speed>", so adding 5 lands inside the closing name. The
            // next round then cannot take that name for an opening tag.
            cursor = static_cast<uint32_t>(ve[7]) + 5;
        }
        return *alertCount > 0 ? 0 : -1;
    }
    while (*tripCount < kMaxTripLines && cursor < length) {
        static const char* const kNames[4] = {"p0", "p1", "direction", "enable"};
        int32_t vs[4], ve[4];
        for (int k = 0; k < 4; ++k)
            if (!find(kNames[k], &vs[k], &ve[k])) return *tripCount > 0 ? 0 : -1;
        TripLine& t = trips[*tripCount];
        Pair(text, vs[0], ve[0], &t.p0x, &t.p0y);
        Pair(text, vs[1], ve[1], &t.p1x, &t.p1y);
        t.direction = Number(text, vs[2], ve[2]);
        // Only a value starting with lower-case "true" enables the line.
        t.enable = ve[3] - vs[3] >= 4 && std::memcmp(text + vs[3], "true", 4) == 0 ? 1 : 0;
        ++*tripCount;
        // The same step past the start of the closing name, here inside "</enable>".
        cursor = static_cast<uint32_t>(ve[3]) + 6;
    }
    return *tripCount > 0 ? 0 : -1;
}

// For the array reports, size is the whole buffer and length the part that was filled. The
// callback is fetched again here, so one dropped since the caller's check is not called.
void CPlayGraph::ReportWaterInfo(uint8_t* data, uint32_t size, uint32_t length, uint32_t type) {
    ORVANE_WaterInfoCallBack callback = nullptr;
    void* user = nullptr;
    GetWaterInfoCallBack(&callback, &user);
    if (callback != nullptr) callback(data, 0, size, length, type, user);
}

bool CPlayGraph::HasWaterInfoCallBack() const {
    ORVANE_WaterInfoCallBack callback = nullptr;
    GetWaterInfoCallBack(&callback, nullptr);
    return callback != nullptr;
}

void CPlayGraph::ReportUserData(const FrameInfo* fi) {
    if (!HasWaterInfoCallBack()) return;
    const uint32_t length = fi->pPayload != nullptr ? fi->nPayloadLen : 0;
    // The payload is passed without a copy; a frame without one is still reported, with null and
    // length 0.
    ReportWaterInfo(fi->pPayload, length, length, 1);
}

void CPlayGraph::ReportAnalysis(const FrameInfo* fi) {
    // Without a callback the text is not even parsed.
    if (!HasWaterInfoCallBack() || fi->pPayload == nullptr) return;
    // The parser does not clear the arrays and the client gets them whole, so entries of an
    // earlier report would otherwise show up behind the new ones.
    std::memset(m_alerts, 0, sizeof(m_alerts));
    std::memset(m_tripLines, 0, sizeof(m_tripLines));
    uint32_t trips = 0, alerts = 0;
    if (ParseAnalysisXml(reinterpret_cast<const char*>(fi->pPayload), fi->nPayloadLen, m_alerts, m_tripLines, &trips,
                         &alerts) == -1)
        return;
    // A successful parse fills exactly one kind, so no trip lines means there is at least one
    // alert.
    if (trips != 0)
        ReportWaterInfo(reinterpret_cast<uint8_t*>(m_tripLines), sizeof(m_tripLines), trips * sizeof(TripLine), 4);
    else
        ReportWaterInfo(reinterpret_cast<uint8_t*>(m_alerts), sizeof(m_alerts), alerts * sizeof(AnalysisAlert), 3);
}

void CPlayGraph::CheckExtensionCrc(const FrameInfo* fi) {
    const uint8_t* f = fi->pFrame;
    const uint32_t frameLen = fi->nFrameLen;
    // The area's length is byte 22; no byte past the frame is read.
    if (f == nullptr || frameLen < 23) return;
    int32_t remaining = f[22];
    uint64_t position = 24;
    // Steps over the 4-byte elements in front of the checksum element. With f[22] = 12 and one
    // 0x80 element, position becomes 28 and remaining 8, and the frame must then hold at least 36
    // bytes.
    while (remaining > 0) {
        if (position >= frameLen) return;
        const uint8_t tag = f[position];
        if (tag != 0x80 && tag != 0x81 && tag != 0x83) break;
        remaining -= 4;
        position += 4;
    }
    if (remaining <= 0 || position + 8 > frameLen) return;
    const uint8_t* t = f + position;
    if (t[0] != 0x88 || t[7] != 2) return;
    // The checksum is stored low byte first in bytes 1 to 4 of the element.
    const uint32_t stored = uint32_t(t[1]) | (uint32_t(t[2]) << 8) | (uint32_t(t[3]) << 16) | (uint32_t(t[4]) << 24);
    const uint32_t payloadLen = fi->pPayload != nullptr ? fi->nPayloadLen : 0;
    if (stored == Crc32(fi->pPayload, payloadLen)) return;
    if (!HasWaterInfoCallBack()) return;
    const uint32_t ms = static_cast<uint32_t>(GetPlayedTime());
    // The report is the played time, low byte first: 1000 becomes E8 03 00 00. Only its low 32
    // bits are kept.
    m_pChecksumReport[0] = uint8_t(ms);
    m_pChecksumReport[1] = uint8_t(ms >> 8);
    m_pChecksumReport[2] = uint8_t(ms >> 16);
    m_pChecksumReport[3] = uint8_t(ms >> 24);
    ReportWaterInfo(m_pChecksumReport, 4, 4, 2);
}
