// Container sniffing of CDataManager::OpenFile: which marker at which position gives which
// container code and data start.
#include "dm_test_util.h"

using namespace dmtest;

namespace {

// Bytes laid over the 0x55 filler at offset `at`. Marks are written in list order, so an
// overlapping later one would win.
struct Mark {
    size_t at;
    Bytes bytes;
};

// One file to build and what opening it must give. Type 0 means no container was recognised; the
// open itself still succeeds.
struct SniffCase {
    const char* what;
    size_t size;
    std::vector<Mark> marks;
    uint32_t type;
    // Also the read offset expected right after the open.
    uint32_t dataStart;
};

Bytes Code(uint8_t c) {
    return {0x00, 0x00, 0x01, c};
}
// The form lands 8 bytes after the mark's offset, behind a little-endian size. That size, 1000,
// does not match the file, and the AVI cases expect recognition all the same.
Bytes Riff(const char* form) {
    Bytes b = Text("RIFF");
    PushLe32(b, 1000);
    Bytes f = Text(form);
    b.insert(b.end(), f.begin(), f.end());
    return b;
}
// The box size is big-endian with only its low byte set, so 0x20 announces 32 bytes although just
// 12 are written.
Bytes Ftyp(uint8_t boxSize, const char* brand) {
    Bytes b = {0, 0, 0, boxSize};
    Bytes t = Text("ftyp");
    Bytes m = Text(brand);
    b.insert(b.end(), t.begin(), t.end());
    b.insert(b.end(), m.begin(), m.end());
    return b;
}
const Bytes kAsf = {0x30, 0x26, 0xB2, 0x75};

std::vector<SniffCase> Cases() {
    std::vector<SniffCase> c;
    // Head test: a packet code at 128 or 1024 wins without a scan, even over earlier markers.
    for (uint8_t code : {0xFD, 0xF0, 0xFB, 0xFC}) {
        c.push_back({"code at 128", 4096, {{128, Code(code)}}, 1, 128});
        c.push_back({"code at 1024", 4096, {{1024, Code(code)}}, 1, 1024});
    }
    // The scan alone would stop at offset 20 with type 5. F0 also yields type 1 only through the
    // head test: at 200, in "F0 alone", it leaves the type 0.
    c.push_back({"F0 at 128 beats earlier JFAV", 4096, {{20, Text("JFAV")}, {128, Code(0xF0)}}, 1, 128});
    c.push_back({"FD at 1024 beats earlier FD", 4096, {{40, Code(0xFD)}, {1024, Code(0xFD)}}, 1, 1024});
    c.push_back({"FA at 128 is found by the scan", 4096, {{128, Code(0xFA)}}, 1, 128});
    // Scan markers at several positions.
    for (size_t at : {size_t(0), size_t(7), size_t(300), size_t(2000)}) {
        for (uint8_t code : {0xFD, 0xFB, 0xFC, 0xFA})
            c.push_back({"start-code in scan", 4096, {{at, Code(code)}}, 1, static_cast<uint32_t>(at)});
        c.push_back({"F2", 4096, {{at, Code(0xF2)}}, 3, static_cast<uint32_t>(at)});
        c.push_back({"ASF GUID", 4096, {{at, kAsf}}, 4, static_cast<uint32_t>(at)});
        c.push_back({"JFAV", 4096, {{at, Text("JFAV")}}, 5, static_cast<uint32_t>(at)});
        // AVI and ftyp files keep data start 0 wherever the marker sits, unlike the markers above,
        // which give their own offset.
        c.push_back({"RIFF AVI", 4096, {{at, Riff("AVI ")}}, 6, 0});
        c.push_back({"ftyp isom 0x20", 4096, {{at, Ftyp(0x20, "isom")}}, 7, 0});
        c.push_back({"ftyp isom 0x1C", 4096, {{at, Ftyp(0x1C, "isom")}}, 7, 0});
    }
    c.push_back({"JFAV at 64", 4096, {{64, Text("JFAV")}}, 5, 64});
    // Forms and brands that are passed over.
    c.push_back({"RIFF WAVE passed over", 4096, {{0, Riff("WAVE")}}, 0, 0});
    // A rejected form must not end the scan, or the marker at 500 would be missed.
    c.push_back({"RIFF WAVE then JFAV", 4096, {{0, Riff("WAVE")}, {500, Text("JFAV")}}, 5, 500});
    c.push_back({"ftyp mp42 passed over", 4096, {{0, Ftyp(0x20, "mp42")}}, 0, 0});
    c.push_back({"ftyp box of other size", 4096, {{0, Ftyp(0x18, "isom")}}, 0, 0});
    // The first stopping marker wins.
    c.push_back({"FD before JFAV", 4096, {{50, Code(0xFD)}, {100, Text("JFAV")}}, 1, 50});
    c.push_back({"JFAV before RIFF AVI", 4096, {{30, Text("JFAV")}, {100, Riff("AVI ")}}, 5, 30});
    // The first 00 00 01 F0 before the stop gives the data start, whatever type was found.
    c.push_back({"F0 then FD", 4096, {{200, Code(0xF0)}, {300, Code(0xFD)}}, 1, 200});
    c.push_back({"F0 then JFAV", 4096, {{200, Code(0xF0)}, {300, Text("JFAV")}}, 5, 200});
    // The second F0 at 250 must not replace the start taken from 200.
    c.push_back({"two F0 then F2", 4096, {{200, Code(0xF0)}, {250, Code(0xF0)}, {300, Code(0xF2)}}, 3, 200});
    c.push_back({"F0 alone", 4096, {{200, Code(0xF0)}}, 0, 200});
    c.push_back({"F0 after the stop", 4096, {{300, Code(0xFD)}, {400, Code(0xF0)}}, 1, 300});
    // Only MPEG-4 VOP codes: type 4 from offset 0.
    c.push_back({"B6 only", 4096, {{100, Code(0xB6)}, {900, Code(0xB6)}}, 4, 0});
    // B6 is only a fallback: a later stopping marker overrides both its type and its offset 0.
    c.push_back({"B6 then F2", 4096, {{100, Code(0xB6)}, {900, Code(0xF2)}}, 3, 900});
    c.push_back({"nothing", 4096, {}, 0, 0});
    // The size limit: 1025 bytes is the smallest file that opens.
    c.push_back({"1025 bytes", 1025, {{10, Text("JFAV")}}, 5, 10});
    // The 2 MiB scan window.
    c.push_back({"JFAV ending at 2 MiB", 2097152 + 4096, {{2097148, Text("JFAV")}}, 5, 2097148});
    // The tag would end at 2097154, two bytes beyond the window of 2097152, so it must not match
    // even though the file holds it whole.
    c.push_back({"JFAV straddling 2 MiB", 2097152 + 4096, {{2097150, Text("JFAV")}}, 0, 0});
    c.push_back({"JFAV past 2 MiB", 2097152 + 4096, {{2097152, Text("JFAV")}}, 0, 0});
    return c;
}

} // namespace

TEST(Sniffing, EachMarkerAtEachPositionGivesTypeAndDataStart) {
    ScratchDir dir;
    int k = 0;
    for (const SniffCase& sc : Cases()) {
        Bytes file(sc.size, 0x55);
        for (const Mark& m : sc.marks)
            Put(file, m.at, m.bytes);
        // Guards the table itself: a mark running past the end must not have changed the size
        // under test.
        ASSERT_EQ(file.size(), sc.size) << sc.what;
        const std::string path = dir.Write("f" + std::to_string(k++) + ".bin", file);
        CDataManager dm;
        EXPECT_EQ(dm.OpenFile(7, path.c_str()), 3u) << sc.what;
        EXPECT_EQ(dm.GetSourceMode(), 0) << sc.what;
        EXPECT_EQ(dm.GetSourceFileType(), sc.type) << sc.what;
        EXPECT_EQ(dm.GetDataStart(), sc.dataStart) << sc.what;
        EXPECT_EQ(dm.GetReadOffset(), static_cast<int64_t>(sc.dataStart)) << sc.what;
    }
}

TEST(Sniffing, FilesOf1024BytesOrLessAreRefused) {
    ScratchDir dir;
    // 1024 is the largest refused size, the counterpart of the 1025-byte case in the table.
    for (size_t size : {size_t(0), size_t(1), size_t(1024)}) {
        Bytes file(size, 0x55);
        // With a valid marker present, the refusal can only come from the size.
        if (size >= 4) Put(file, 0, Text("JFAV"));
        const std::string path = dir.Write("small.bin", file);
        CDataManager dm;
        EXPECT_EQ(dm.OpenFile(7, path.c_str()), 0u) << size;
        EXPECT_EQ(dm.GetSourceMode(), -1) << size;
        EXPECT_EQ(dm.GetDataEnd(), 0) << size;
        EXPECT_EQ(dm.CloseFile(), 0) << size;
    }
}

TEST(Sniffing, UnrecognisedFileIsReadAsPlainBytesFromTheDataStart) {
    ScratchDir dir;
    Bytes file(3000);
    // Neighbouring bytes differ by 7 modulo 256, so the pattern never forms a start code by
    // itself, and a read beginning one byte off would show.
    for (size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<uint8_t>(i * 7 + 3);
    Put(file, 200, Code(0xF0)); // data start 200, no type
    const std::string path = dir.Write("plain.bin", file);
    CDataManager dm;
    ASSERT_EQ(dm.OpenFile(7, path.c_str()), 3u);
    EXPECT_EQ(dm.IsIndexReady(), 0u);
    EXPECT_EQ(dm.GetDataEnd(), 3000);
    Bytes got;
    uint8_t buf[1000];
    for (;;) {
        const int32_t n = dm.ReadData(buf, sizeof(buf));
        // Stops on an error result, since a negative count would give the insert below a reversed
        // range.
        ASSERT_GE(n, 0);
        if (n == 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    // The data start is the marker's first byte, so its four bytes are delivered too: 3000 - 200 =
    // 2800 bytes in all.
    EXPECT_EQ(got, Bytes(file.begin() + 200, file.end()));
}
