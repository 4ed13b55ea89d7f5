// File, index and query exports: the file's times, frames and key frames, the index block, the
// motion-detection search, the two query commands, the codec and the stream open mode. None
// takes the port lock.
#include <cstring>
#include <ctime>

#include "OrvaneModule.h"
#include "api/UnlockedAccess.h"

namespace {

constexpr int32_t kQueryDateTime = 1;
constexpr int32_t kQueryFrameRate = 2;
constexpr uint32_t kDateTimeBytes = 24;
constexpr uint32_t kFrameRateBytes = 4;

// Shared path for the exports that return a plain number. The cast brings whatever integer type
// the data manager's method returns to uint32_t, and the 0 handed to the helper is the fallback
// result, so a caller cannot tell the fallback from a real 0.
template <class F> uint32_t OnData(int32_t port, F&& call) {
    return WithPortData<uint32_t>(port, 0, [&](CDataManager* d) { return static_cast<uint32_t>(call(d)); });
}

} // namespace

uint32_t ORVANE_GetFileTime(int32_t port) {
    return OnData(port, [](CDataManager* d) { return d->GetFileTime(); });
}

int32_t ORVANE_GetFileStartTime(int32_t port, int64_t* start, int64_t* end) {
    return WithPortData<int32_t>(port, 0, [&](CDataManager* d) {
        if (start == nullptr || end == nullptr) return 0;
        // The times go into locals first, so *start and *end are written only together and only on
        // success; after a 0 the caller's values are unchanged.
        time_t first = 0, last = 0;
        if (d->GetFileStartTime(&first, &last) == 0) return 0;
        *start = static_cast<int64_t>(first);
        *end = static_cast<int64_t>(last);
        return 1;
    });
}

uint32_t ORVANE_GetFileTotalFrames(int32_t port) {
    return OnData(port, [](CDataManager* d) { return d->GetFileTotalFrames(); });
}

int32_t ORVANE_GetKeyFramePos(int32_t port, uint32_t value, uint32_t type, FramePosInfo* pos) {
    // Any non-zero result becomes exactly 1, the form in which these exports report success.
    return WithPortData<int32_t>(port, 0, [&](CDataManager* d) { return d->GetKeyFramePos(value, type, pos) != 0 ? 1 : 0; });
}

int32_t ORVANE_GetNextKeyFramePos(int32_t port, uint32_t value, uint32_t type, FramePosInfo* pos) {
    return WithPortData<int32_t>(port, 0,
                                 [&](CDataManager* d) { return d->GetNextKeyFramePos(value, type, pos) != 0 ? 1 : 0; });
}

int32_t ORVANE_GetRefValue(int32_t port, uint8_t* buffer, uint32_t* length) {
    return WithPortData<int32_t>(port, 0, [&](CDataManager* d) { return d->GetIndex(buffer, length) != 0 ? 1 : 0; });
}

int32_t ORVANE_SetRefValue(int32_t port, const uint8_t* buffer, uint32_t length) {
    return WithCheckedData<int32_t>(port, 0, [&](CDataManager* d) { return d->SetIndex(buffer, length) != 0 ? 1 : 0; });
}

int32_t ORVANE_SetMDRange(int32_t port, ORVANE_RECT rect, uint32_t first, uint32_t last, uint32_t type) {
    return WithPortData<int32_t>(port, 0, [&](CDataManager* d) {
        // The data manager takes its own RECT by pointer, and this copy lives only until the call
        // returns.
        const RECT r{rect.left, rect.top, rect.right, rect.bottom};
        return d->SetMDRange(first, last, type, &r) != 0 ? 1 : 0;
    });
}

int32_t ORVANE_SetMDThreShold(int32_t port, uint32_t threshold) {
    return WithPortData<int32_t>(port, 0, [&](CDataManager* d) { return d->SetMDThreshold(threshold) != 0 ? 1 : 0; });
}

uint32_t ORVANE_GetMDPosition(int32_t port, uint32_t direction, uint32_t from, uint32_t* value) {
    return OnData(port, [&](CDataManager* d) { return d->GetMDPosition(direction, from, value); });
}

// Reports the reply's size through *returned before testing the length, so a caller can learn how
// much room a command needs. With command 1 and length 10, *returned becomes 24, the buffer stays
// untouched and the result is still 1: compare *returned with the length to know whether data was
// written. A command other than 1 or 2 also gives 1 but leaves *returned as it was.
int32_t ORVANE_QueryInfo(int32_t port, int32_t command, uint8_t* buffer, int32_t length, uint32_t* returned) {
    return WithPortPlayer<int32_t>(port, 0, [&](CPlayer* p) {
        if (buffer == nullptr || returned == nullptr) return 0;
        if (command == kQueryDateTime) {
            *returned = kDateTimeBytes;
            // The size is cast to signed so that a negative length counts as too short; compared
            // as unsigned it would pass as a huge one.
            if (length >= static_cast<int32_t>(kDateTimeBytes)) p->QueryInfo(buffer, length);
        } else if (command == kQueryFrameRate) {
            *returned = kFrameRateBytes;
            if (length >= static_cast<int32_t>(kFrameRateBytes)) {
                const uint32_t rate = p->GetFileFrameRate();
                // Low byte first, whatever the byte order of the machine: a rate of 25 is stored
                // as 25, 0, 0, 0. The byte copy also puts no alignment demand on the caller's
                // buffer.
                const uint8_t bytes[4] = {static_cast<uint8_t>(rate), static_cast<uint8_t>(rate >> 8),
                                          static_cast<uint8_t>(rate >> 16), static_cast<uint8_t>(rate >> 24)};
                std::memcpy(buffer, bytes, sizeof(bytes));
            }
        }
        return 1;
    });
}

int32_t ORVANE_GetH265(int32_t port) {
    return WithCheckedPlayer<int32_t>(port, 0, [](CPlayer* p) { return static_cast<int32_t>(p->GetH265()); });
}

int32_t ORVANE_SetStreamOpenMode(int32_t port, uint32_t mode) {
    // The player itself is not used: the mode is kept in the port manager's table, from which
    // ORVANE_GetStreamOpenMode reads it without needing a player.
    return WithCheckedPlayer<int32_t>(port, 0, [&](CPlayer*) {
        g_portManager.m_nStreamOpenMode[port] = mode;
        return 1;
    });
}

uint32_t ORVANE_GetStreamOpenMode(int32_t port) {
    return IsValidPort(port) ? g_portManager.m_nStreamOpenMode[port].load() : 0;
}
