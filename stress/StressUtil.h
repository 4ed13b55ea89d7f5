// Shared pieces of the stress programs: arguments, the recording they play, resident size.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixture_writers.h"

namespace stress {

using Clock = std::chrono::steady_clock;
using orvfix::Bytes;

// "--name value" from the command line, or the default.
inline long Arg(int argc, char** argv, const char* name, long fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::strtol(argv[i + 1], nullptr, 10);
    return fallback;
}

// A start-code recording of the generated 352 x 288 H.264 clip; empty without ffmpeg.
inline Bytes Recording() {
    const std::string path = orvfix::MediaPath("h264_352x288_25.h264");
    if (path.empty()) return {};
    orvfix::RecordingOptions o;
    return orvfix::MakeStartCodeFile(orvfix::VideoFrames(orvfix::LoadFile(path), 2), o);
}

// The same recording with a block of sound after every picture (default audio options).
inline Bytes RecordingWithSound() {
    const std::string path = orvfix::MediaPath("h264_352x288_25.h264");
    if (path.empty()) return {};
    orvfix::RecordingOptions o;
    const std::vector<Bytes> frames = orvfix::VideoFrames(orvfix::LoadFile(path), 2);
    for (size_t i = 0; i < frames.size(); ++i)
        o.audio.push_back(Bytes(320, static_cast<uint8_t>(0x55 + i)));
    return orvfix::MakeStartCodeFile(frames, o);
}

// Resident size of this process in MB.
inline double ResidentMb() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Size of this process's address space in MB.
inline double VirtualMb() {
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return static_cast<double>(pages) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Threads of this process.
inline long ThreadCount() {
    long threads = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof(line), f) != nullptr)
            if (std::strncmp(line, "Threads:", 8) == 0) threads = std::strtol(line + 8, nullptr, 10);
        std::fclose(f);
    }
    return threads;
}

inline double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

} // namespace stress
