// Packed date-time: packing, unpacking and the seconds between two values.
#include <atomic>
#include <ctime>
#include <thread>

#include "reader_test_util.h"

using namespace readers_test;

namespace {

using orvfix::CivilTime;
constexpr auto Tm = CivilTime;

TEST(PackedDateTime, FieldsHoldSecondMinuteHourOneHigher) {
    const PackedDateTime p = PackDateTime(Tm(2021, 3, 4, 5, 6, 7));
    EXPECT_EQ(p & 0x3F, 8u);
    EXPECT_EQ((p >> 6) & 0x3F, 7u);
    EXPECT_EQ((p >> 12) & 0x1F, 6u);
    EXPECT_EQ((p >> 17) & 0x1F, 4u);
    EXPECT_EQ((p >> 22) & 0x0F, 3u);
    EXPECT_EQ(p >> 26, 21u);
    EXPECT_EQ(p, orvfix::PackTime(2021, 3, 4, 5, 6, 7)); // as a recorder stores it

    const struct tm u = UnpackDateTime(p);
    EXPECT_EQ(u.tm_year, 121);
    EXPECT_EQ(u.tm_mon, 2);
    EXPECT_EQ(u.tm_mday, 4);
    EXPECT_EQ(u.tm_hour, 5);
    EXPECT_EQ(u.tm_min, 6);
    EXPECT_EQ(u.tm_sec, 7);
    EXPECT_EQ(u.tm_isdst, -1);
}

TEST(PackedDateTime, RoundTripsThroughLocalTime) {
    const struct {
        int y, mo, d, h, mi, s;
    } cases[] = {{2000, 1, 1, 0, 0, 0},
                 {2021, 3, 4, 5, 6, 7},
                 {2024, 2, 29, 12, 30, 45},
                 {2026, 12, 31, 23, 59, 59},
                 {2063, 6, 15, 8, 0, 1}};
    for (const auto& c : cases) {
        struct tm t = Tm(c.y, c.mo, c.d, c.h, c.mi, c.s);
        const time_t when = timegm(&t);
        const PackedDateTime p = PackLocalTime(when);
        EXPECT_EQ(p, orvfix::PackTime(c.y, c.mo, c.d, c.h, c.mi, c.s)) << c.y << "-" << c.mo << "-" << c.d;
        EXPECT_EQ(PackedToTime(p), when) << c.y << "-" << c.mo << "-" << c.d;
    }
}

TEST(PackedDateTime, FieldsAreCutToTheirWidth) {
    // Year 2064 does not fit six bits: it wraps to 0 without spilling into the other fields.
    const PackedDateTime p = PackDateTime(Tm(2064, 1, 2, 3, 4, 5));
    EXPECT_EQ(p >> 26, 0u);
    EXPECT_EQ(p & 0x03FFFFFF, orvfix::PackTime(2000, 1, 2, 3, 4, 5) & 0x03FFFFFF);
}

TEST(PackedDateTime, ZeroSecondFieldFoldsIntoThePreviousMinute) {
    const PackedDateTime zeroSecond = orvfix::PackTime(2021, 3, 4, 5, 6, 0) & ~0x3Fu; // second field 0
    EXPECT_EQ(UnpackDateTime(zeroSecond).tm_sec, -1);
    EXPECT_EQ(PackedToTime(zeroSecond), PackedToTime(orvfix::PackTime(2021, 3, 4, 5, 5, 59)));
}

TEST(PackedDateTime, SecondsBetween) {
    const PackedDateTime a = orvfix::PackTime(2021, 3, 4, 5, 6, 7);
    const PackedDateTime oneMinuteLater = orvfix::PackTime(2021, 3, 4, 5, 7, 7);
    const PackedDateTime nextDay = orvfix::PackTime(2021, 3, 5, 5, 6, 7);
    EXPECT_EQ(PackedSecondsBetween(oneMinuteLater, a), 60u);
    EXPECT_EQ(PackedSecondsBetween(nextDay, a), 86400u);
    EXPECT_EQ(PackedSecondsBetween(a, oneMinuteLater), 0u); // a start later than the end
    EXPECT_EQ(PackedSecondsBetween(a, a), 0u);
}

} // namespace

// Another thread of the process converting other times with std::localtime (the client, or any
// library beside ours) shares its one result record: the packing must not read that record.
TEST(PackedDateTime, PackingIsNotDisturbedByOtherLocalTimeCallers) {
    const time_t mine = PackedToTime(orvfix::PackTime(2021, 3, 4, 5, 6, 7));
    const PackedDateTime expected = PackLocalTime(mine);
    ASSERT_EQ(expected, orvfix::PackTime(2021, 3, 4, 5, 6, 7));
    std::atomic<bool> done{false};
    std::thread other([&] {
        for (time_t t = 0; !done.load(); t += 86400 * 37 + 3671)
            std::localtime(&t); // NOLINT: the client's own use of the shared record
    });
    int wrong = 0;
    for (int i = 0; i < 200000; ++i)
        wrong += PackLocalTime(mine) != expected;
    done = true;
    other.join();
    EXPECT_EQ(wrong, 0);
}
