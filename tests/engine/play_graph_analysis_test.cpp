// In-stream data reported to the water-info callback from QMAV recordings: user data, checksum
// mismatches, alerts and trip lines; the tag finder and the parser on crafted texts.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "GraphTestUtil.h"
#include "engine/PlayGraph.h"

using namespace graphtest;

namespace {

// One call of the callback. The data is a copy, so it can be examined after the callback has
// returned. For alerts and trip lines, size is the whole record block and length the part that is
// filled.
struct Report {
    uint32_t zero, size, length, type;
    void* user;
    std::vector<uint8_t> data;
};
// There is no lock: the tests read the list right after feeding, so they rely on the callback
// running inside InputData on the same thread.
std::vector<Report>& Reports() {
    static std::vector<Report> r;
    return r;
}
int32_t Record(uint8_t* data, uint32_t zero, uint32_t size, uint32_t length, uint32_t type, void* user) {
    // Copies size bytes, not length, because the callback passes the full block even when few
    // records are filled: one alert gives size 2280 and length 228.
    Reports().push_back({zero, size, length, type, user, std::vector<uint8_t>(data, data + size)});
    return 0;
}

class GraphAnalysis : public GraphFixture {
protected:
    GraphAnalysis() : GraphFixture(12) {}
    void SetUp() override {
        GraphFixture::SetUp();
        Reports().clear();
        Open();
        // The address of m_user is just a recognisable value; a test checks that it comes back
        // unchanged as the user pointer.
        graph->SetWaterInfoCallBack(&Record, &m_user);
    }
    // This overload hides the base fixture's Feed, so a list of StreamFrame cannot be passed by
    // that name in these tests.
    void Feed(const orvfix::QmavWriter& w) {
        graph->InputData(w.Data().data(), static_cast<uint32_t>(w.Data().size()));
    }
    void FeedText(const std::string& text) {
        orvfix::QmavWriter w;
        w.AnalysisText(text, 1);
        Feed(w);
    }
    int m_user = 0;
};

// Reads a record in place from the copied bytes, without a range check. The index must stay below
// 10 for alerts (2280 / 228) and, in TripAt, below 20 for trip lines (480 / 24).
const AnalysisAlert& AlertAt(const Report& r, size_t i) {
    return reinterpret_cast<const AnalysisAlert*>(r.data.data())[i];
}
const TripLine& TripAt(const Report& r, size_t i) {
    return reinterpret_cast<const TripLine*>(r.data.data())[i];
}

} // namespace

TEST(Crc32, CheckValue) {
    const char* text = "123456789";
    // 0xCBF43926 is the standard check value of CRC-32 for these nine digits; another polynomial,
    // start value or bit order would give a different result. Empty input must give 0 without
    // touching the null pointer.
    EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t*>(text), 9), 0xCBF43926u);
    EXPECT_EQ(Crc32(nullptr, 0), 0u);
}

TEST_F(GraphAnalysis, UserDataIsReportedAsType1) {
    orvfix::QmavWriter w;
    w.UserData({1, 2, 3, 4, 5}, 1);
    Feed(w);
    ASSERT_EQ(Reports().size(), 1u);
    const Report& r = Reports()[0];
    EXPECT_EQ(r.type, 1u);
    EXPECT_EQ(r.zero, 0u);
    EXPECT_EQ(r.size, 5u);
    EXPECT_EQ(r.length, 5u);
    EXPECT_EQ(r.user, &m_user);
    EXPECT_EQ(r.data, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

TEST_F(GraphAnalysis, ChecksumMismatchReportsThePlayedTime) {
    const uint32_t t = orvfix::PackTime(2024, 5, 6, 7, 8, 9);
    struct Case {
        orvfix::QmavOptions options;
        bool report;
    } cases[4];
    cases[0].report = false;         // a good CRC
    cases[1].options.badCrc = true;  // off by one bit
    cases[1].report = true;
    cases[2].options.badCrc = true;  // after a 4-byte tag
    // With another tag in front, the checksum is no longer the first tag, so it has to be found by
    // walking the tags and not at a fixed place.
    cases[2].options.extraTags = {0x80, 0, 0, 0};
    cases[2].report = true;
    cases[3].options.crcTag = false; // no tag: nothing tested
    cases[3].report = false;
    for (const Case& c : cases) {
        // Each case starts with an empty list, so a report left by the case before cannot satisfy
        // the count.
        Reports().clear();
        orvfix::QmavWriter w;
        w.Key(Script(kPicture), 2, 25, 352, 288, t, 1, c.options);
        Feed(w);
        ASSERT_EQ(Reports().size(), c.report ? 1u : 0u);
        if (!c.report) continue;
        const Report& r = Reports()[0];
        EXPECT_EQ(r.type, 2u);
        EXPECT_EQ(r.size, 4u);
        EXPECT_EQ(r.length, 4u);
        uint32_t ms = 0;
        std::memcpy(&ms, r.data.data(), 4);
        // The played time is read after the report was made, so the reported value may be smaller
        // but must not be larger. An exact value would depend on how fast the test runs.
        EXPECT_LE(ms, static_cast<uint32_t>(graph->GetPlayedTime()));
    }
}

TEST_F(GraphAnalysis, OneAlertWithItsFields) {
    orvfix::AlertText a;
    FeedText(orvfix::AlertXml({a}));
    ASSERT_EQ(Reports().size(), 1u);
    const Report& r = Reports()[0];
    EXPECT_EQ(r.type, 3u);
    // The block has room for 10 alerts of 228 bytes, and one of them is filled.
    EXPECT_EQ(r.size, 2280u);
    EXPECT_EQ(r.length, 228u);
    const AnalysisAlert& got = AlertAt(r, 0);
    EXPECT_STREQ(got.alerttime, a.alertTime.c_str());
    EXPECT_STREQ(got.entrytime, a.entryTime.c_str());
    EXPECT_EQ(got.event, 3);
    EXPECT_EQ(got.x, 1000);
    EXPECT_EQ(got.y, 20);
    EXPECT_EQ(got.width, 50);
    EXPECT_EQ(got.height, 80);
    EXPECT_EQ(got.direction, 1);
    EXPECT_EQ(got.speed, 7);
}

TEST_F(GraphAnalysis, CountsAreCappedAndBlocksChosen) {
    // Eleven alerts go in and ten come out, 10 x 228 = 2280, so the extra record is dropped and
    // not written past the block.
    FeedText(orvfix::AlertXml(std::vector<orvfix::AlertText>(11)));
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0].type, 3u);
    EXPECT_EQ(Reports()[0].length, 2280u);
    Reports().clear();
    std::vector<orvfix::TripText> trips(21);
    // Index 19 is the last trip line that fits. Marking it shows that the twentieth record is
    // still filled while the twenty-first is dropped: 20 x 24 = 480 bytes.
    trips[19].x0 = 77;
    FeedText(orvfix::TripXml(trips));
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0].type, 4u);
    EXPECT_EQ(Reports()[0].size, 480u);
    EXPECT_EQ(Reports()[0].length, 480u);
    EXPECT_EQ(TripAt(Reports()[0], 19).p0x, 77);
    EXPECT_EQ(TripAt(Reports()[0], 0).p1y, 200);
    Reports().clear();
    // Both blocks: the alerts.
    FeedText(orvfix::TripXml({orvfix::TripText{}}) + orvfix::AlertXml({orvfix::AlertText{}}));
    // The trip block stood first in the text, so the choice of alerts does not follow the order of
    // the blocks.
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0].type, 3u);
}

TEST_F(GraphAnalysis, TripEnableAndMissingElements) {
    // The expected values show a case-sensitive comparison of the leading characters: "true" and
    // "trueish" enable a line, "TRUE" and "1" do not.
    std::vector<orvfix::TripText> trips(4);
    trips[0].enable = "TRUE";
    trips[1].enable = "1";
    trips[2].enable = "trueish";
    trips[3].enable = "true";
    FeedText(orvfix::TripXml(trips));
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(TripAt(Reports()[0], 0).enable, 0);
    EXPECT_EQ(TripAt(Reports()[0], 1).enable, 0);
    EXPECT_EQ(TripAt(Reports()[0], 2).enable, 1);
    EXPECT_EQ(TripAt(Reports()[0], 3).enable, 1);
    Reports().clear();
    // A second alert without speed ends the parse after the first.
    std::string text = orvfix::AlertXml({orvfix::AlertText{}});
    text += "<ivalert><alert><alerttime>x</alerttime><entrytime>y</entrytime><event>1</event>"
            "<position>1,2</position><width>3</width><height>4</height><direction>5</direction></alert></ivalert>";
    FeedText(text);
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0].length, 228u);
    Reports().clear();
    // No complete record, or no block at all: nothing.
    FeedText("<ivalert><alert><alerttime>x</alerttime></alert></ivalert>");
    FeedText("<other>1</other>");
    EXPECT_TRUE(Reports().empty());
}

TEST_F(GraphAnalysis, NoCallbackNoReport) {
    graph->OnReturnToPool(); // forgets the callback
    orvfix::QmavWriter w;
    w.UserData({1}, 1);
    w.AnalysisText(orvfix::AlertXml({orvfix::AlertText{}}), 2);
    Feed(w);
    EXPECT_TRUE(Reports().empty());
}

// The tag finder on texts shorter than the name, names recurring right after their opening tag
// and values longer than the buffers; each text is a heap block of exactly its length, so a read
// past it shows under AddressSanitizer.
TEST(AnalysisParser, CraftedTexts) {
    // An empty text still gets a one-byte block, but the length passed on stays 0, so a finder
    // that looks at that byte would be reading beyond its input.
    auto find = [](const std::string& s, const char* name, int32_t* b, int32_t* e) {
        std::unique_ptr<char[]> block(new char[s.size() ? s.size() : 1]);
        std::memcpy(block.get(), s.data(), s.size());
        return CPlayGraph::FindTagValue(block.get(), static_cast<uint32_t>(s.size()), name, b, e);
    };
    int32_t b = -7, e = -7;
    EXPECT_EQ(find("", "speed", &b, &e), -1);
    EXPECT_EQ(find("spe", "speed", &b, &e), -1);
    EXPECT_EQ(find("<speed>", "speed", &b, &e), -1);
    // The name again right after the opening tag is no closing tag.
    EXPECT_EQ(find("<speed>speed", "speed", &b, &e), -1);
    EXPECT_EQ(find("<p0>p0", "p0", &b, &e), -1);
    EXPECT_EQ(find("<speed>12</speed>", "speed", &b, &e), 0);
    // The offsets enclose the value with the end exclusive: "<speed>" takes positions 0 to 6, "12"
    // takes 7 and 8, and the closing tag begins at 9.
    EXPECT_EQ(b, 7);
    EXPECT_EQ(e, 9);

    AnalysisAlert alerts[10];
    TripLine trips[20];
    // Both counts start at 9, so the 0 and 1 expected below can come only from the parser writing
    // them.
    uint32_t tc = 9, ac = 9;
    const std::string longTime(1000, '7');
    std::string text = "<ivalert><alerttime>" + longTime + "</alerttime><entrytime>e</entrytime><event>" +
                       std::string(500, '9') + "</event><position>" + std::string(300, '1') +
                       ",5</position><width> -12x</width><height>+8</height><direction></direction><speed>1</speed></ivalert>";
    std::unique_ptr<char[]> block(new char[text.size()]);
    std::memcpy(block.get(), text.data(), text.size());
    // The fill pattern has no zero byte, so strlen gives 99 below only if the parser ended the cut
    // text itself. Memory that was zero beforehand would hide a missing terminator.
    std::memset(alerts, 0x55, sizeof(alerts));
    ASSERT_EQ(CPlayGraph::ParseAnalysisXml(block.get(), uint32_t(text.size()), alerts, trips, &tc, &ac), 0);
    EXPECT_EQ(ac, 1u);
    EXPECT_EQ(tc, 0u);
    EXPECT_EQ(std::strlen(alerts[0].alerttime), 99u);
    EXPECT_EQ(alerts[0].x, 0); // no comma within the first 100 characters
    // Numbers may have leading blanks and a sign, and reading stops at the first other character:
    // " -12x" gives -12 and "+8" gives 8. An empty element gives 0 and does not make the record
    // incomplete.
    EXPECT_EQ(alerts[0].width, -12);
    EXPECT_EQ(alerts[0].height, 8);
    EXPECT_EQ(alerts[0].direction, 0);
    // Lengths shorter than the names, a null text, a zero length.
    for (uint32_t n = 0; n < 12; ++n) {
        std::unique_ptr<char[]> cut(new char[n ? n : 1]);
        std::memcpy(cut.get(), "<trip><p0>1", n);
        EXPECT_EQ(CPlayGraph::ParseAnalysisXml(cut.get(), n, alerts, trips, &tc, &ac), -1) << n;
    }
    EXPECT_EQ(CPlayGraph::ParseAnalysisXml(nullptr, 5, alerts, trips, &tc, &ac), -1);
}
