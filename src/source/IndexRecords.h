// Frame index records and the packed date-time of recording files.
#pragma once

#include <cstdint>
#include <ctime>
#include <vector>

// 32-bit calendar time: second+1 in bits 0-5, minute+1 in 6-11, hour+1 in 12-16, day in 17-21,
// month (January = 1) in 22-25, year-2000 in 26-31.
typedef uint32_t PackedDateTime;

// One key frame of the index; the same 20 bytes in memory and in the exported index block.
struct FrameIndexEntry {
    uint32_t FileOffset;
    uint32_t Length;
    uint32_t FrameNum;
    uint32_t FrameRate;
    PackedDateTime Time;
};
static_assert(sizeof(FrameIndexEntry) == 20);

// The data manager's index: entries in file order, owned by the data manager.
typedef std::vector<FrameIndexEntry*> FrameIndexVector;

PackedDateTime PackDateTime(const struct tm& t);
struct tm UnpackDateTime(PackedDateTime p);
// mktime(end) - mktime(start) when positive, else 0.
uint32_t PackedSecondsBetween(PackedDateTime end, PackedDateTime start);
// PackDateTime of the local time of t (thread-safe).
PackedDateTime PackLocalTime(time_t t);
// mktime of UnpackDateTime(p): the packed value as a calendar time, read as local time.
time_t PackedToTime(PackedDateTime p);
