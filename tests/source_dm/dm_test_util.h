// Helpers of the data manager tests: scratch files and small byte builders of recording files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "source/DataManager.h"
#include "fixture_writers.h"
#include "source/IndexRecords.h"

namespace dmtest {

using Bytes = std::vector<uint8_t>;

// A scratch folder per test, removed afterwards.
class ScratchDir {
public:
    // The folder name joins suite, test and process id, so test processes running at once stay
    // apart. Two objects alive in the same test would share one folder, and the second would empty
    // it.
    ScratchDir() {
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("orv_dm_") + (info ? info->test_suite_name() : "x") + "_" +
                           (info ? info->name() : "y") + "_" + std::to_string(getpid());
        // Names of parameterised tests contain slashes, which would otherwise turn into nested
        // folders.
        for (char& c : name)
            if (c == '/') c = '_';
        m_path = std::filesystem::temp_directory_path() / name;
        // Clears leftovers of a run that ended without its destructor, since process ids get
        // reused.
        std::filesystem::remove_all(m_path);
        std::filesystem::create_directories(m_path);
    }
    ~ScratchDir() {
        // The error_code overload reports failure without throwing, which a destructor must not
        // do.
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    std::string File(const std::string& name) const { return (m_path / name).string(); }
    std::string Write(const std::string& name, const Bytes& data) const {
        const std::string path = File(name);
        // The stream is closed on return, so the bytes are flushed before the caller opens the
        // path.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        return path;
    }
    static void Append(const std::string& path, const Bytes& data) {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }

private:
    std::filesystem::path m_path;
};

// Overwrites in place and never grows the buffer: at + 4 must not exceed its size.
inline void PutLe32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PushLe32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void Put(Bytes& b, size_t at, const Bytes& what) {
    // Grows with zeros when needed, never shrinks: 4 bytes put at 100 need a size of at least 104.
    if (b.size() < at + what.size()) b.resize(at + what.size());
    std::memcpy(b.data() + at, what.data(), what.size());
}
inline Bytes Text(const char* s) {
    // The terminating zero is left out.
    return Bytes(s, s + std::strlen(s));
}

// Packed time as recorders store it (second, minute and hour one higher).
inline PackedDateTime Packed(int year, int month, int day, int hour, int minute, int second) {
    return PackDateTime(orvfix::CivilTime(year, month, day, hour, minute, second));
}

// Start-code packets, built byte by byte (multi-byte fields little-endian).
struct StartCode {
    Bytes data;
    // The leading zero bytes count in the offsets returned below: with head 128 the first packet
    // is at 128.
    explicit StartCode(size_t head = 0) : data(head, 0) {}
    size_t Key(uint8_t fps, uint16_t width, uint16_t height, PackedDateTime time, uint32_t payload) {
        const size_t at = data.size();
        // Sizes are stored in units of 8 pixels in one byte each, so 1920 x 1080 becomes 240 and
        // 135; 2048 would wrap to 0. The header is 16 bytes, so a payload of 100 makes a 116-byte
        // packet.
        Bytes h = {0, 0, 1, 0xFD, 2, fps, static_cast<uint8_t>(width / 8), static_cast<uint8_t>(height / 8)};
        PushLe32(h, time);
        PushLe32(h, payload);
        data.insert(data.end(), h.begin(), h.end());
        data.insert(data.end(), payload, 0x11);
        return at;
    }
    size_t Pred(uint32_t payload) {
        const size_t at = data.size();
        Bytes h = {0, 0, 1, 0xFC};
        PushLe32(h, payload);
        data.insert(data.end(), h.begin(), h.end());
        data.insert(data.end(), payload, 0x22);
        return at;
    }
    // Motion grid block; count is the cell count the block claims, cells the bytes that follow.
    size_t Motion(uint32_t count, const Bytes& cells) {
        const size_t at = data.size();
        // The count lands at offset 12 and the cells at 16. It is not checked against cells, so a
        // test can claim more than it writes.
        Bytes h = {0, 0, 1, 0xF1, 0, 0, 0, 0, 0, 0, 0, 0};
        PushLe32(h, count);
        data.insert(data.end(), h.begin(), h.end());
        data.insert(data.end(), cells.begin(), cells.end());
        return at;
    }
    void Pad(size_t n, uint8_t v = 0x55) { data.insert(data.end(), n, v); }
};

// An index block as GetIndex writes it.
inline Bytes IndexBlock(PackedDateTime start, PackedDateTime end, uint32_t total, uint32_t dataStart,
                        uint32_t type, const std::vector<FrameIndexEntry>& entries) {
    // Five header fields and five per entry, 4 bytes each: three entries give 20 + 3 * 20 = 80
    // bytes. The kind sits at offset 16.
    Bytes b;
    PushLe32(b, start);
    PushLe32(b, end);
    PushLe32(b, total);
    PushLe32(b, dataStart);
    PushLe32(b, type);
    for (const FrameIndexEntry& e : entries) {
        PushLe32(b, e.FileOffset);
        PushLe32(b, e.Length);
        PushLe32(b, e.FrameNum);
        PushLe32(b, e.FrameRate);
        PushLe32(b, e.Time);
    }
    return b;
}

// Open descriptors of this process (to see file handles that were left open).
inline size_t OpenDescriptors() {
    // The count includes the descriptor the iterator itself holds, so only the difference between
    // two calls is meaningful.
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
         it != std::filesystem::directory_iterator(); ++it)
        ++n;
    return n;
}

} // namespace dmtest
