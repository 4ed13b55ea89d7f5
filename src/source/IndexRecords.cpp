// Packing and unpacking of the 32-bit calendar time of recording files.
#include "source/IndexRecords.h"

#include <time.h>

PackedDateTime PackDateTime(const struct tm& t) {
    // Second, minute and hour are stored one higher than the clock shows.
    const uint32_t second = static_cast<uint32_t>(t.tm_sec + 1) & 0x3F;
    const uint32_t minute = static_cast<uint32_t>(t.tm_min + 1) & 0x3F;
    const uint32_t hour = static_cast<uint32_t>(t.tm_hour + 1) & 0x1F;
    const uint32_t day = static_cast<uint32_t>(t.tm_mday) & 0x1F;
    const uint32_t month = static_cast<uint32_t>(t.tm_mon + 1) & 0x0F;
    const uint32_t year = static_cast<uint32_t>(t.tm_year - 100) & 0x3F;
    return second | (minute << 6) | (hour << 12) | (day << 17) | (month << 22) | (year << 26);
}

struct tm UnpackDateTime(PackedDateTime p) {
    struct tm t = {};
    t.tm_sec = static_cast<int>(p & 0x3F) - 1;
    t.tm_min = static_cast<int>((p >> 6) & 0x3F) - 1;
    t.tm_hour = static_cast<int>((p >> 12) & 0x1F) - 1;
    t.tm_mday = static_cast<int>((p >> 17) & 0x1F);
    t.tm_mon = static_cast<int>((p >> 22) & 0x0F) - 1;
    t.tm_year = static_cast<int>((p >> 26) & 0x3F) + 100;
    t.tm_isdst = -1; // the calendar conversion decides daylight saving
    return t;
}

time_t PackedToTime(PackedDateTime p) {
    struct tm t = UnpackDateTime(p);
    return std::mktime(&t);
}

uint32_t PackedSecondsBetween(PackedDateTime end, PackedDateTime start) {
    const time_t e = PackedToTime(end);
    const time_t s = PackedToTime(start);
    if (e == static_cast<time_t>(-1) || s == static_cast<time_t>(-1) || e <= s) return 0;
    const long long d = static_cast<long long>(e) - static_cast<long long>(s);
    return d > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(d);
}

PackedDateTime PackLocalTime(time_t t) {
    // localtime_r writes into our own record: no result shared between threads.
    struct tm local = {};
    if (localtime_r(&t, &local) == nullptr) return 0;
    return PackDateTime(local);
}
