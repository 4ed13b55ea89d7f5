// libTollan internals: the handle table shared by the reading and the writing side.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

namespace tollan {

class Mp4Reader;
class Mp4Writer;

// One open file. The mutex is held by every call on the handle; the table lock only while the
// entry is looked up, added or removed, so calls on different handles do not wait for each other.
struct Entry {
    std::mutex lock;
    std::unique_ptr<Mp4Reader> reader;
    std::unique_ptr<Mp4Writer> writer;
    Entry();
    ~Entry();
};

// A new id (1 or more) for the entry, or 0.
int64_t AddEntry(std::shared_ptr<Entry> entry);
// The entry of an id, or null for one never given out or already removed.
std::shared_ptr<Entry> FindEntry(int64_t id);
// Takes the entry out of the table; null when unknown.
std::shared_ptr<Entry> RemoveEntry(int64_t id);

// A file name as the module passes it, for the system: '\\' separates folders as '/' does (the
// paths are written for the original platform), so every backslash becomes a slash.
inline std::string NativePath(const char* path) {
    std::string native(path);
    for (char& c : native)
        if (c == '\\') c = '/';
    return native;
}

// PackedDateTime of a local time.
uint32_t PackLocalTime(time_t t);

} // namespace tollan
