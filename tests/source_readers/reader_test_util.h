// Helpers of the reader tests: temporary files and one call of a reader's index build.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "fixture_writers.h"
#include "source/IFileOperator.h"
#include "source/IndexRecords.h"

namespace readers_test {

using orvfix::Bytes;

// Index times are local time; the tests read them as UTC whichever way the binary is started.
struct PinUtc {
    PinUtc() {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};
inline PinUtc g_pinUtc;

// A file under the temporary directory, removed when the object goes.
class TempFile {
public:
    explicit TempFile(const Bytes& data = {}) {
        static int serial = 0;
        const char* dir = std::getenv("TMPDIR");
        m_path = std::string(dir && *dir ? dir : "/tmp") + "/orvane_readers_" + std::to_string(::getpid()) +
                 "_" + std::to_string(serial++) + ".bin";
        Write(data);
    }
    ~TempFile() { std::remove(m_path.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    void Write(const Bytes& data) {
        std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    // Writes bytes at an offset, leaving a hole (a sparse stretch) before them when past the end.
    void WriteAt(uint64_t offset, const Bytes& data) {
        std::fstream out(m_path, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(offset));
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    uint64_t Size() const {
        std::ifstream in(m_path, std::ios::binary | std::ios::ate);
        return static_cast<uint64_t>(in.tellg());
    }
    const char* Path() const { return m_path.c_str(); }

private:
    std::string m_path;
};

// What one BuildIndex call gave back; the entries are copied and freed.
struct Built {
    int32_t result = -100;
    std::vector<FrameIndexEntry> entries;
    uint32_t totalFrames = 0;
    PackedDateTime start = 0;
    PackedDateTime end = 0;
    int64_t dataEnd = 0;
};

inline Built BuildWith(IFileOperator& reader, const char* path, uint32_t dataStart, int64_t dataEnd) {
    Built b;
    FrameIndexVector index;
    b.dataEnd = dataEnd;
    b.result = reader.BuildIndex(path, dataStart, index, &b.totalFrames, &b.start, &b.end, &b.dataEnd);
    for (FrameIndexEntry* e : index) {
        b.entries.push_back(*e);
        delete e;
    }
    return b;
}

template <class Reader> Built Build(const TempFile& file, uint32_t dataStart = 0) {
    Reader reader;
    return BuildWith(reader, file.Path(), dataStart, static_cast<int64_t>(file.Size()));
}

template <class Reader> Built Build(const Bytes& data, uint32_t dataStart = 0) {
    TempFile file(data);
    return Build<Reader>(file, dataStart);
}

// A reader fails on a missing file, builds a good one, and after Stop fails every build, adding
// no entry.
inline void ExpectFailsOnMissingFileAndAfterStop(IFileOperator& reader, const Bytes& good) {
    EXPECT_EQ(BuildWith(reader, "/nonexistent/orvane/file.bin", 0, 5000).result, 1);
    TempFile file(good);
    EXPECT_EQ(BuildWith(reader, file.Path(), 0, static_cast<int64_t>(file.Size())).result, 0);
    reader.Stop();
    const Built b = BuildWith(reader, file.Path(), 0, static_cast<int64_t>(file.Size()));
    EXPECT_EQ(b.result, 1);
    EXPECT_TRUE(b.entries.empty());
}

inline Bytes Filled(size_t n, uint8_t value) {
    return Bytes(n, value);
}

inline void PutU32(Bytes& b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutTag(Bytes& b, size_t at, const char* tag) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(tag[i]);
}
inline uint32_t GetU32(const Bytes& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Seconds since the epoch of a packed time (UTC in these tests).
inline time_t Seconds(PackedDateTime p) {
    return PackedToTime(p);
}

} // namespace readers_test
