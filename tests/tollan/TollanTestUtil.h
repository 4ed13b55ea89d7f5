// Helpers of the MP4 library tests: every packet of a file as ReadFrame delivers it, ffmpeg's and
// ffprobe's view of the same file, scratch folders.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture_writers.h"
#include "tollan.h"

namespace tollantest {

using orvfix::Bytes;

struct Packet {
    Bytes head;
    Bytes data;
    uint32_t number = 0;
    uint8_t Type() const { return head.size() >= 4 ? head[3] : 0; }
    uint32_t Le32(size_t at) const {
        return uint32_t(head[at]) | uint32_t(head[at + 1]) << 8 | uint32_t(head[at + 2]) << 16 |
               uint32_t(head[at + 3]) << 24;
    }
};

// Every ReadFrame answer until the first negative one (at most limit).
inline std::vector<Packet> ReadAll(int64_t h, size_t limit = 1000000) {
    std::vector<Packet> out;
    Bytes frame(TOLLAN_MAX_PIECE);
    while (out.size() < limit) {
        uint8_t head[16] = {};
        int32_t headLen = 0;
        uint32_t number = 0xFFFFFFFFu;
        const int32_t n = ReadFrame(h, frame.data(), head, &headLen, &number);
        if (n < 0) break;
        EXPECT_LE(n, static_cast<int32_t>(TOLLAN_MAX_PIECE));
        EXPECT_GE(headLen, 0);
        EXPECT_LE(headLen, 16);
        Packet p;
        p.head.assign(head, head + headLen);
        p.data.assign(frame.data(), frame.data() + n);
        p.number = number;
        out.push_back(std::move(p));
    }
    return out;
}

// Video samples rejoined from their pieces: (head, whole payload, number).
inline std::vector<Packet> VideoSamples(const std::vector<Packet>& packets) {
    std::vector<Packet> out;
    for (const Packet& p : packets) {
        if (p.head.empty()) {
            if (!out.empty()) out.back().data.insert(out.back().data.end(), p.data.begin(), p.data.end());
            continue;
        }
        if (p.Type() == 0xFD || p.Type() == 0xFC) out.push_back(p);
    }
    return out;
}

inline std::string RunText(const std::string& cmd) {
    std::string text;
    FILE* pipe = ::popen((cmd + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return text;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0)
        text.append(buf, n);
    ::pclose(pipe);
    return text;
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        if (nl > at) out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// ffprobe's video packets of a file: "K_" flags and pts_time, in file order.
struct ProbePacket {
    bool key;
    double pts;
};
inline std::vector<ProbePacket> ProbeVideoPackets(const std::string& path) {
    std::vector<ProbePacket> out;
    for (const std::string& l : Lines(RunText("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,flags "
                                          "-of csv=p=0 '" + path + "'"))) {
        const size_t comma = l.find(',');
        if (comma == std::string::npos) continue;
        out.push_back({l.find('K', comma) != std::string::npos, std::atof(l.substr(0, comma).c_str())});
    }
    return out;
}
inline double ProbeVideoDuration(const std::string& path) {
    return std::atof(RunText("ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 '" +
                         path + "'").c_str());
}

// The md5 column of ffmpeg's framemd5: input options, the file, output options.
inline std::vector<std::string> FrameMd5(const std::string& before, const std::string& path,
                                         const std::string& after = "-map 0:v:0") {
    std::vector<std::string> out;
    for (const std::string& l : Lines(RunText("ffmpeg -hide_banner -loglevel error -nostdin " + before + " -i '" + path +
                                          "' " + after + " -f framemd5 -"))) {
        if (l.empty() || l[0] == '#') continue;
        out.push_back(l.substr(l.rfind(',') + 1));
    }
    return out;
}

// A scratch folder per test, removed afterwards.
struct Scratch {
    Scratch() {
        char pattern[] = "/tmp/orv_tollan_XXXXXX";
        path = mkdtemp(pattern);
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string File(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

// Skips the test when the generated media are not there (no ffmpeg).
#define TOLLAN_MEDIA(var, name)                                                                              \
    const std::string var = orvfix::MediaPath(name);                                                         \
    if (var.empty()) GTEST_SKIP() << "media " << name << " not available"

} // namespace tollantest
