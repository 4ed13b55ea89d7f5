// Opening and closing files on CDataManager: names, handles, large files, damaged files.
#include <random>

#include "dm_test_util.h"
#include "fixture_writers.h"

using namespace dmtest;

TEST(OpenFile, NamesAndMissingFiles) {
    CDataManager dm;
    EXPECT_EQ(dm.OpenFile(1, nullptr), 0u);
    // One character more than the longest accepted name. The same manager serves every attempt, so
    // a refusal must leave it able to open a file later.
    const std::string longName(516, 'a');
    EXPECT_EQ(dm.OpenFile(1, longName.c_str()), 0u);
    EXPECT_EQ(dm.OpenFile(1, "/nonexistent/dir/file.bin"), 0u);
    EXPECT_EQ(dm.GetSourceMode(), -1);
    EXPECT_EQ(dm.CloseFile(), 0);
    uint8_t buf[8];
    EXPECT_EQ(dm.ReadData(buf, sizeof(buf)), -3);

    // 515 characters fit.
    ScratchDir dir;
    // The name is split because Linux file systems commonly limit one component to 255 bytes. The
    // two directories and their slashes take 402 characters, so the scratch path may have at most
    // 112, or nothing is left for the last name. With 20 characters the last name gets 93.
    std::string path = dir.File("");
    path += std::string(200, 'b') + "/" + std::string(200, 'c') + "/";
    std::filesystem::create_directories(path);
    path += std::string(515 - path.size(), 'd');
    ASSERT_EQ(path.size(), 515u);
    Bytes file(2000, 0x55);
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    // An opened file answers 3, a closed one 1.
    EXPECT_EQ(dm.OpenFile(1, path.c_str()), 3u);
    EXPECT_EQ(dm.CloseFile(), 1);
}

// A second OpenFile on the same data manager closes the first file's handle, and a data manager
// deleted without CloseFile closes its file too.
TEST(OpenFile, HandlesAreClosedOnReopenAndInTheDestructor) {
    ScratchDir dir;
    const std::string a = dir.Write("a.bin", Bytes(3000, 0x55));
    const std::string b = dir.Write("b.bin", Bytes(4000, 0x66));
    // The count covers the whole process, so it is taken as a baseline before a manager exists.
    const size_t before = OpenDescriptors();
    {
        CDataManager dm;
        ASSERT_EQ(dm.OpenFile(2, a.c_str()), 3u);
        const size_t one = OpenDescriptors();
        // One descriptor remains after opening: whatever building the index needed besides it has
        // been given back.
        EXPECT_EQ(one, before + 1);
        ASSERT_EQ(dm.OpenFile(2, b.c_str()), 3u);
        // An unchanged count means the first file was closed when the second was opened.
        EXPECT_EQ(OpenDescriptors(), one);
        EXPECT_EQ(dm.GetDataEnd(), 4000);
        uint8_t buf[16];
        ASSERT_EQ(dm.ReadData(buf, sizeof(buf)), 16);
        EXPECT_EQ(buf[0], 0x66); // reads the second file
    }
    EXPECT_EQ(OpenDescriptors(), before);
    {
        CDataManager dm;
        ASSERT_EQ(dm.OpenFile(2, a.c_str()), 3u);
        EXPECT_EQ(dm.CloseFile(), 1);
        EXPECT_EQ(OpenDescriptors(), before);
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

// The size test and the data end use the whole 64-bit size: a file of 4 GiB + 512 bytes is neither
// refused as a 512-byte file nor cut to 512 bytes, and its last bytes can be read.
TEST(OpenFile, FilesOfFourGigabytesAndMoreUseTheWholeSize) {
    ScratchDir dir;
    const std::string path = dir.File("big.bin");
    // 4,294,967,808 bytes. The low 32 bits alone are 512, which is under the 1024-byte limit, so a
    // cut size would make OpenFile refuse the file.
    const uint64_t size = (1ull << 32) + 512;
    {
        std::ofstream out(path, std::ios::binary);
        // Seeking ahead and writing four bytes sets the full length without writing 4 GiB; the gap
        // reads as zeros, and on most Linux file systems it takes no disk space.
        out.seekp(static_cast<std::streamoff>(size - 4));
        const char tail[4] = {'T', 'A', 'I', 'L'};
        out.write(tail, 4);
    }
    ASSERT_EQ(std::filesystem::file_size(path), size);
    CDataManager dm;
    ASSERT_EQ(dm.OpenFile(4, path.c_str()), 3u);
    EXPECT_EQ(dm.GetDataEnd(), static_cast<int64_t>(size));
    EXPECT_EQ(dm.GetSourceFileType(), 0u);
    // Near the end of the data, past 4 GiB.
    dm.SetPos(1.0f - 1.0f / 16777216.0f);
    // The position set is 1 - 2^-24, the largest float below 1. That share of the size lies about
    // 256 bytes before the end, hence still past 4 GiB, and leaves little to read.
    EXPECT_GT(dm.GetReadOffset(), static_cast<int64_t>(1ull << 32));
    Bytes got;
    std::vector<uint8_t> buf(65536);
    for (;;) {
        const int32_t n = dm.ReadData(buf.data(), 65536);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(std::string(got.end() - 4, got.end()), "TAIL");
    EXPECT_GT(dm.GetPos(), 0.999f);
    std::filesystem::remove(path);
}

TEST(OpenFile, StreamModeCloseFileClosesNothing) {
    CDataManager dm;
    // 51200 is the smallest ring that OpenStream accepts.
    ASSERT_EQ(dm.OpenStream(nullptr, 0, 51200), 1);
    EXPECT_EQ(dm.CloseFile(), 0);
    EXPECT_EQ(dm.GetSourceMode(), 1);
    const uint8_t b = 1;
    // The ring still takes data, so the refused CloseFile left the buffer alone.
    EXPECT_EQ(dm.InputData(&b, 1), 1);
    EXPECT_EQ(dm.CloseStream(), 1);
    EXPECT_EQ(dm.CloseStream(), 1); // still stream mode, no buffer left
}

namespace {

// Four groups of one key frame, one motion block, 24 predicted frames and one audio frame, the key
// time going up by one from group to group.
Bytes StartCodeFile() {
    orvfix::StartCodeWriter w(128);
    const uint32_t t = orvfix::PackTime(2023, 1, 2, 3, 4, 5);
    for (int k = 0; k < 4; ++k) {
        w.Key(Bytes(3000, 0x10), 2, 25, 352, 288, t + k);
        w.Motion(18, 22, Bytes(18 * 22, 3));
        for (int p = 0; p < 24; ++p)
            w.Pred(Bytes(400, 0x20));
        w.Audio(Bytes(320, 0x30), 1, 2);
    }
    return w.Data();
}

Bytes QmavFile() {
    orvfix::QmavWriter w(true);
    const uint32_t t = orvfix::PackTime(2023, 1, 2, 3, 4, 5);
    // Runs on across the groups: the 100 frames are numbered 100 to 199 without a gap.
    uint32_t seq = 100;
    for (int k = 0; k < 4; ++k) {
        w.Key(Bytes(3000, 0x10), 2, 25, 352, 288, t + k, seq++);
        for (int p = 0; p < 24; ++p)
            w.Pred(Bytes(400, 0x20), 2, t + k, seq++);
    }
    return w.Data();
}

// Key frames at 0, 25 and 50, so the last group is cut short at ten frames.
Bytes AviFile() {
    orvfix::AviWriter w("H264", 352, 288, 25000, 1000);
    for (int k = 0; k < 60; ++k)
        w.Video(Bytes(k % 25 == 0 ? 3000 : 400, 0x10), k % 25 == 0);
    return w.Finish();
}

// Carries just enough to be recognised as MP4; the bytes after the brand are filler and form no
// valid box.
Bytes Mp4File() {
    Bytes b = {0, 0, 0, 0x20};
    const Bytes rest = Text("ftypisom");
    b.insert(b.end(), rest.begin(), rest.end());
    b.resize(6000, 0x42);
    return b;
}

// Every operation a client or the play thread may call on an opened file.
void Exercise(CDataManager& dm) {
    std::vector<uint8_t> buf(65536);
    // The limit ends the loop even if a damaged file kept handing out data without reaching an
    // end.
    for (int i = 0; i < 1000; ++i) {
        const int32_t n = dm.ReadData(buf.data(), 65536);
        if (n <= 0) break;
    }
    FramePosInfo p{};
    uint32_t rate = 0;
    // The start, small values, one in the middle and the largest 32-bit value, which is -1 when
    // taken as signed and wraps to 0 when 1 is added. Results are ignored, as damaged input may
    // rightly give either answer; what counts is that the calls return.
    for (uint32_t v : {0u, 1u, 30u, 1000u, 0xFFFFFFFFu}) {
        dm.GetKeyFramePos(v, 1, &p, &rate);
        dm.GetNextKeyFramePos(v, 1, &p);
        dm.GetKeyFramePos(v, 2, &p, &rate);
        dm.GetFrameTime(v, 1);
        dm.SeekToFrame(v);
        dm.GetFrameOffset(v);
    }
    dm.GetFrameTime(0, 0);
    dm.SetPos(0.5f);
    dm.GetPos();
    dm.SetReadLimit(0xFFFFFFFFu);
    dm.ReadChunk(buf.data());
    uint32_t len = 0;
    // Asked with a null buffer, GetIndex gives the length needed; the second call fills a block of
    // that length. With length 0 the second call is left out, because the data pointer of an empty
    // vector may be null.
    dm.GetIndex(nullptr, &len);
    std::vector<uint8_t> block(len);
    if (len != 0) {
        EXPECT_EQ(dm.GetIndex(block.data(), &len), 1);
    }
    time_t s = 0, e = 0;
    dm.GetFileStartTime(&s, &e);
    const RECT all = {0, 0, 704, 576};
    // The range and threshold are set before the positions are asked for, so the searches run with
    // the widest frame range.
    dm.SetMDRange(0, 0xFFFFFFFFu, 1, &all);
    dm.SetMDThreshold(0);
    uint32_t level = 0;
    dm.GetMDPosition(1, 0, &level);
    dm.GetMDPosition(0, 0xFFFFFFFFu, &level);
}

} // namespace

// Damaged and cut files of every kind open (or, when too short, are refused) and every operation
// on them gives a clean answer.
TEST(OpenFile, DamagedAndTruncatedFilesOpenOrFailCleanly) {
    ScratchDir dir;
    const std::pair<const char*, Bytes> kinds[] = {
        {"startcode", StartCodeFile()}, {"qmav", QmavFile()}, {"avi", AviFile()}, {"mp4", Mp4File()}};
    // A fixed seed gives the same damage on every run, so a failing variant can be reproduced from
    // its number.
    std::mt19937 rng(1234);
    int k = 0;
    for (const auto& [name, whole] : kinds) {
        std::vector<Bytes> variants;
        // 1024 bytes is the longest length refused and 1025 the shortest accepted. The cuts at
        // half and at one byte less than the whole are meant to end inside a frame or an index.
        for (size_t cut : {size_t(1024), size_t(1025), size_t(1500), whole.size() / 2, whole.size() - 1})
            variants.emplace_back(whole.begin(),
                                  whole.begin() + static_cast<std::ptrdiff_t>(std::min(cut, whole.size())));
        for (int flips = 0; flips < 6; ++flips) {
            Bytes damaged = whole;
            // The draws come from one generator shared by the kinds and variants, so adding or
            // reordering a variant changes the damage of those after it.
            for (int i = 0; i < 40; ++i)
                damaged[rng() % damaged.size()] = static_cast<uint8_t>(rng());
            variants.push_back(damaged);
        }
        Bytes zeroedHeads = whole; // every length field of the first kilobytes made huge
        // Offsets 12, 28, 44 and so on up to 4092. The value is 16 below 2^32, so adding a header
        // of 16 bytes or more in 32 bits wraps around to a small number.
        for (size_t i = 0; i + 4 <= std::min<size_t>(zeroedHeads.size(), 4096); i += 4)
            if (i % 16 == 12) PutLe32(zeroedHeads, i, 0xFFFFFFF0u);
        variants.push_back(zeroedHeads);
        variants.push_back(whole);
        for (const Bytes& v : variants) {
            const std::string path = dir.Write(std::string(name) + std::to_string(k++) + ".bin", v);
            CDataManager dm;
            const uint32_t r = dm.OpenFile(5, path.c_str());
            EXPECT_EQ(r, v.size() > 1024 ? 3u : 0u) << name << " " << v.size();
            if (r != 0) {
                // A damaged header must not push the start of the data beyond the end of the file,
                // as the later reads and seeks begin from there.
                EXPECT_LE(dm.GetDataStart(), static_cast<uint32_t>(v.size()));
                Exercise(dm);
                EXPECT_EQ(dm.CloseFile(), 1);
            }
        }
    }
}
