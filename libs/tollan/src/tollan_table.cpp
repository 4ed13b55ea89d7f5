// libTollan's handle table and the packed date-time.
#include <unordered_map>

#include "tollan_internal.h"
#include "tollan_reader.h"
#include "tollan_writer.h"

namespace tollan {

// Keeps open files in one map from id to shared entry, guarded by a lock of its own. Because
// lookups hand out shared pointers, a removed entry lives until the last call using it ends. The
// packed local time used in frame heads is made here too.
Entry::Entry() = default;
Entry::~Entry() = default;

namespace {
std::mutex g_tableLock;
std::unordered_map<int64_t, std::shared_ptr<Entry>>& Table() {
    static auto* table = new std::unordered_map<int64_t, std::shared_ptr<Entry>>(); // lives to exit
    return *table;
}
int64_t g_nextId = 1;
} // namespace

int64_t AddEntry(std::shared_ptr<Entry> entry) {
    std::lock_guard<std::mutex> lock(g_tableLock);
    const int64_t id = g_nextId++; // ids are never given out twice, so a stale one stays unknown
    Table().emplace(id, std::move(entry));
    return id;
}

std::shared_ptr<Entry> FindEntry(int64_t id) {
    if (id < 1) return nullptr;
    std::lock_guard<std::mutex> lock(g_tableLock);
    auto it = Table().find(id);
    return it == Table().end() ? nullptr : it->second;
}

std::shared_ptr<Entry> RemoveEntry(int64_t id) {
    std::lock_guard<std::mutex> lock(g_tableLock);
    auto it = Table().find(id);
    if (it == Table().end()) return nullptr;
    std::shared_ptr<Entry> entry = std::move(it->second);
    Table().erase(it);
    return entry;
}

uint32_t PackLocalTime(time_t t) {
    struct tm tm{};
    if (localtime_r(&t, &tm) == nullptr) return 0;
    const uint32_t year = tm.tm_year >= 100 ? static_cast<uint32_t>(tm.tm_year - 100) : 0;
    // From the low end: second, minute and hour, each plus 1, then day, month and years since
    // 2000, in 6, 6, 5, 5, 4 and 6 bits. 2024 stores 24; years before 2000 store 0.
    return static_cast<uint32_t>(tm.tm_sec + 1) | static_cast<uint32_t>(tm.tm_min + 1) << 6 |
           static_cast<uint32_t>(tm.tm_hour + 1) << 12 | static_cast<uint32_t>(tm.tm_mday) << 17 |
           static_cast<uint32_t>(tm.tm_mon + 1) << 22 | (year & 0x3F) << 26;
}

} // namespace tollan
