// Motion-detection search of CDataManager over the grids that follow key frames.
#include <optional>

#include "dm_test_util.h"

using namespace dmtest;

namespace {

const PackedDateTime kT0 = Packed(2022, 6, 1, 8, 0, 0);

struct KeyWithGrid {
    uint32_t frame;
    std::optional<Bytes> grid;    // no value: no F1 block after the key frame
    uint32_t count = 0xFFFFFFFFu; // cell count the block claims; default: the grid's size
};

// A start-code file of 704x576 (or the given size) key frames, each followed by its grid block and
// by a stretch of 0xFF bytes that no search may take for cells; the index is imported.
struct MotionFile {
    ScratchDir dir;
    CDataManager dm;
    std::string path;
    MotionFile(const std::vector<KeyWithGrid>& keys, uint16_t width = 704, uint16_t height = 576) {
        StartCode sc(0);
        std::vector<FrameIndexEntry> entries;
        for (const KeyWithGrid& k : keys) {
            const size_t at = sc.Key(25, width, height, kT0 + k.frame, 100);
            if (k.grid)
                sc.Motion(k.count == 0xFFFFFFFFu ? static_cast<uint32_t>(k.grid->size()) : k.count, *k.grid);
            sc.Pad(300, 0xFF);
            entries.push_back(
                FrameIndexEntry{static_cast<uint32_t>(at), 116, k.frame, 25, kT0 + k.frame / 50});
        }
        sc.Pad(2000, 0xFF);
        path = dir.Write("md.bin", sc.data);
        const Bytes block = IndexBlock(kT0, kT0 + 10, 200, 0, 1, entries);
        EXPECT_EQ(dm.SetIndex(block.data(), static_cast<uint32_t>(block.size())), 1);
        EXPECT_EQ(dm.OpenFile(21, path.c_str()), 3u);
    }
};

// 44 x 36 grid (704 x 576) of zeros with the given cells set.
Bytes Grid(std::initializer_list<std::pair<int, uint8_t>> cells, size_t size = 44 * 36) {
    Bytes g(size, 0);
    for (const auto& c : cells)
        g[static_cast<size_t>(c.first)] = c.second;
    return g;
}
int Cell(int row, int col, int cols = 44) {
    return row * cols + col;
}

const RECT kAll = {0, 0, 704, 576};

} // namespace

TEST(MotionSearch, ThresholdIsBoundedTo255) {
    CDataManager dm;
    EXPECT_EQ(dm.SetMDThreshold(255), 1);
    EXPECT_EQ(dm.SetMDThreshold(256), 0);
}

TEST(MotionSearch, ForwardFromAKeyFrameExaminesTheNextOneFirst) {
    MotionFile f({{0, Grid({{Cell(3, 3), 90}})},
                  {50, Grid({{Cell(3, 3), 60}})},
                  {100, Grid({})},
                  {150, Grid({{Cell(10, 20), 200}})}});
    ASSERT_EQ(f.dm.SetMDRange(0, 199, 1, &kAll), 1);
    ASSERT_EQ(f.dm.SetMDThreshold(50), 1);
    uint32_t level = 0;
    EXPECT_EQ(f.dm.GetMDPosition(1, 100, &level), 150u);
    EXPECT_EQ(level, 200u);
    EXPECT_EQ(f.dm.GetMDPosition(1, 0, &level), 50u); // the frame searched from is not examined
    EXPECT_EQ(level, 60u);
    EXPECT_EQ(f.dm.GetMDPosition(1, 150, &level), 0u);
    ASSERT_EQ(f.dm.SetMDThreshold(201), 1);
    level = 77;
    EXPECT_EQ(f.dm.GetMDPosition(1, 0, &level), 0u);
    EXPECT_EQ(level, 77u); // untouched without a hit
}

TEST(MotionSearch, BackwardNeverExaminesTheFirstEntry) {
    MotionFile f({{0, Grid({{Cell(0, 0), 250}})},
                  {50, Grid({{Cell(5, 5), 80}})},
                  {100, Grid({})},
                  {150, Grid({{Cell(1, 1), 99}})}});
    ASSERT_EQ(f.dm.SetMDRange(0, 199, 1, &kAll), 1);
    ASSERT_EQ(f.dm.SetMDThreshold(70), 1);
    uint32_t level = 0;
    EXPECT_EQ(f.dm.GetMDPosition(0, 100, &level), 50u);
    EXPECT_EQ(level, 80u);
    EXPECT_EQ(f.dm.GetMDPosition(0, 0xFFFFFFFFu, &level), 150u);
    ASSERT_EQ(f.dm.SetMDThreshold(81), 1);
    // 50 is below the threshold now; frame 0 has a hit but is never looked at.
    EXPECT_EQ(f.dm.GetMDPosition(0, 100, &level), 0u);
}

TEST(MotionSearch, RectangleSelectsTheCellsItTouches) {
    struct {
        RECT rect;
        int row, col;
        bool hit;
    } cases[] = {
        {{0, 0, 704, 576}, 35, 43, true}, // columns 0..43, rows 0..35
        {{0, 0, 704, 576}, 0, 0, true},
        {{8, 8, 24, 24}, 1, 1, true}, // columns 0..1, rows 0..1
        {{8, 8, 24, 24}, 0, 0, true},
        {{8, 8, 24, 24}, 0, 2, false},
        {{8, 8, 24, 24}, 2, 0, false},
        {{16, 16, 17, 17}, 1, 1, true},             // one pixel of cell (1, 1)
        {{17, 17, 16, 16}, 1, 1, false},            // empty rectangle
        {{-100, -100, 20000, 20000}, 35, 43, true}, // cells outside the grid are not compared
        {{-2147483647 - 1, -2147483647 - 1, 2147483647, 2147483647}, 20, 20, true},
    };
    for (const auto& c : cases) {
        MotionFile f({{0, Grid({})}, {50, Grid({{Cell(c.row, c.col), 9}})}});
        ASSERT_EQ(f.dm.SetMDRange(0, 199, 1, &c.rect), 1);
        ASSERT_EQ(f.dm.SetMDThreshold(5), 1);
        uint32_t level = 0;
        EXPECT_EQ(f.dm.GetMDPosition(1, 0, &level), c.hit ? 50u : 0u)
            << c.rect.left << "," << c.rect.top << "," << c.rect.right << "," << c.rect.bottom << " cell "
            << c.row << "," << c.col;
    }
}

TEST(MotionSearch, ThresholdZeroHitsTheFirstCellOfTheRectangle) {
    MotionFile f({{0, Grid({})}, {50, Grid({{Cell(2, 3), 4}, {Cell(2, 4), 200}})}});
    const RECT r = {48, 32, 96, 64}; // columns 3..5, rows 2..3
    ASSERT_EQ(f.dm.SetMDRange(0, 199, 1, &r), 1);
    ASSERT_EQ(f.dm.SetMDThreshold(0), 1);
    uint32_t level = 99;
    EXPECT_EQ(f.dm.GetMDPosition(1, 0, &level), 50u);
    EXPECT_EQ(level, 4u);
}

TEST(MotionSearch, AKeyFrameWithoutGridEndsTheSearch) {
    MotionFile f({{0, Grid({})}, {50, std::nullopt}, {100, Grid({{Cell(1, 1), 200}})}});
    ASSERT_EQ(f.dm.SetMDRange(0, 199, 1, &kAll), 1);
    ASSERT_EQ(f.dm.SetMDThreshold(10), 1);
    uint32_t level = 0;
    EXPECT_EQ(f.dm.GetMDPosition(1, 0, &level), 0u);
    EXPECT_EQ(f.dm.GetMDPosition(1, 50, &level), 100u);
}

// A 1920x1080 picture has a 120 x 67 grid of 8040 cells: every cell is read and compared, the last
// one included, without running past the grid buffer.
TEST(MotionSearch, LargeGridIsReadWhole) {
    const int cols = 120, rows = 67;
    Bytes grid(cols * rows, 0);
    grid[Cell(rows - 1, cols - 1, cols)] = 222;
    MotionFile f({{0, Grid({})}, {50, grid}}, 1920, 1080);
    const RECT all = {0, 0, 1920, 1080};
    ASSERT_EQ(f.dm.SetMDRange(0, 199, 1, &all), 1);
    ASSERT_EQ(f.dm.SetMDThreshold(200), 1);
    uint32_t level = 0;
    EXPECT_EQ(f.dm.GetMDPosition(1, 0, &level), 50u);
    EXPECT_EQ(level, 222u);
}

// The cell count of a block is taken only as far as the grid has cells and the block holds bytes:
// a claim beyond rows x columns reads no more, and the bytes after a short block are not cells.
TEST(MotionSearch, CellCountIsBoundedByTheGridAndTheBlock) {
    {
        // Claims 100,000 cells; only 44 x 36 are read. Bytes after the grid are 0xFF.
        MotionFile f({{0, Grid({})}, {50, Grid({}), 100000}});
        ASSERT_EQ(f.dm.SetMDRange(0, 199, 1, &kAll), 1);
        ASSERT_EQ(f.dm.SetMDThreshold(1), 1);
        uint32_t level = 0;
        EXPECT_EQ(f.dm.GetMDPosition(1, 0, &level), 0u);
    }
    {
        // Holds 10 cells (all 0); the 0xFF bytes behind them are not taken for the rest of the grid.
        MotionFile f({{0, Grid({})}, {50, Bytes(10, 0)}, {100, Grid({{Cell(20, 20), 5}})}});
        ASSERT_EQ(f.dm.SetMDRange(0, 199, 1, &kAll), 1);
        ASSERT_EQ(f.dm.SetMDThreshold(1), 1);
        uint32_t level = 0;
        EXPECT_EQ(f.dm.GetMDPosition(1, 0, &level), 100u);
        EXPECT_EQ(level, 5u);
    }
}

// A lookup that finds nothing: the first bound becomes frame 0 and the last bound is open.
TEST(MotionSearch, RangeFromFailedLookups) {
    MotionFile f({{0, Grid({})}, {50, Grid({})}, {100, Grid({})}, {150, Grid({{Cell(4, 4), 100}})}});
    ASSERT_EQ(f.dm.SetMDRange(60, 60, 1, &kAll), 1);
    EXPECT_EQ(f.dm.GetMDFirstFrame(), 50u);
    EXPECT_EQ(f.dm.GetMDLastFrame(), 100u);
    ASSERT_EQ(f.dm.SetMDThreshold(50), 1);
    uint32_t level = 0;
    EXPECT_EQ(f.dm.GetMDPosition(1, 0, &level), 0u); // 150 lies past the range
    // After the last key frame there is no next one: no upper bound.
    ASSERT_EQ(f.dm.SetMDRange(60, 160, 1, &kAll), 1);
    EXPECT_EQ(f.dm.GetMDLastFrame(), 0xFFFFFFFFu);
    EXPECT_EQ(f.dm.GetMDPosition(1, 0, &level), 150u);
    // A first value out of range finds nothing: the range starts at frame 0.
    ASSERT_EQ(f.dm.SetMDRange(500, 160, 1, &kAll), 1);
    EXPECT_EQ(f.dm.GetMDFirstFrame(), 0u);
    EXPECT_EQ(f.dm.GetMDLastFrame(), 0xFFFFFFFFu);
    // Lookups by time work the same way.
    ASSERT_EQ(f.dm.SetMDRange(0, 1000, 2, &kAll), 1); // key frames one second apart
    EXPECT_EQ(f.dm.GetMDFirstFrame(), 0u);
    EXPECT_EQ(f.dm.GetMDLastFrame(), 100u);
    EXPECT_EQ(f.dm.SetMDRange(0, 0, 1, nullptr), 0);
}

TEST(MotionSearch, NothingWithoutIndexOrFile) {
    CDataManager fresh;
    uint32_t level = 0;
    EXPECT_EQ(fresh.GetMDPosition(1, 0, &level), 0u);
    MotionFile f({{0, Grid({})}, {50, Grid({{Cell(1, 1), 9}})}});
    ASSERT_EQ(f.dm.SetMDRange(0, 199, 1, &kAll), 1);
    ASSERT_EQ(f.dm.SetMDThreshold(1), 1);
    ASSERT_EQ(f.dm.GetMDPosition(1, 0, &level), 50u);
    std::filesystem::remove(f.path); // the search opens the file again by name
    EXPECT_EQ(f.dm.GetMDPosition(1, 0, &level), 0u);
}
