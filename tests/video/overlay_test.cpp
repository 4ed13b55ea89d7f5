// The display manager's overlays as window pixels over a flat colour: OSD texts, the motion grid,
// analysis and PEA rules with their arrows, draw texts, direction line, hum, image, point and
// regions of interest; which kind is drawn; client lengths, counts, ids and coordinates that once
// read or wrote out of bounds or overflowed; setters racing the drawing.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "VideoTestUtil.h"
#include "fixture_writers.h"
#include "video/DisplayManager.h"

using namespace video_test;

namespace {

constexpr uint32_t kFlat = 0x404040;          // the picture under the overlays
constexpr uint32_t kGreenPx = 0x00FF00;       // COLORREF 0x00FF00
constexpr uint32_t kRedPx = 0xFF0000;         // COLORREF 0x0000FF
constexpr uint32_t kBluePx = 0x0000FF;        // COLORREF 0xFF0000
constexpr uint32_t kYellowPx = 0xFFFF00;      // COLORREF 0x00FFFF

// A window painted flat, with a display manager drawing into it.
struct Scene {
    HWND window;
    int width, height;
    CDisplayManager display{7};
    Scene(int w, int h) : window(OrvPlatform_CreateWindow(0, 0, w, h, TRUE)), width(w), height(h) {
        display.Init(window);
        Paint();
    }
    ~Scene() { OrvPlatform_DestroyWindow(window); }
    void Paint() {
        HDC dc = GetDC(window);
        HBRUSH b = CreateSolidBrush(RGB(0x40, 0x40, 0x40));
        RECT r{0, 0, width, height};
        FillRect(dc, &r, b);
        DeleteObject(b);
        ReleaseDC(window, dc);
    }
    // Paints the flat colour again and draws the overlays once.
    std::vector<uint32_t> Draw() {
        Paint();
        HDC dc = GetDC(window);
        display.DrawOverlays(dc, width, height);
        ReleaseDC(window, dc);
        return Pixels();
    }
    std::vector<uint32_t> Pixels() const {
        std::vector<uint32_t> px = ReadPixels(window);
        for (uint32_t& p : px)
            p &= 0xFFFFFF;
        return px;
    }
    uint32_t At(const std::vector<uint32_t>& px, int x, int y) const { return px[size_t(y) * width + x]; }
};

RECT ChangedBox(const std::vector<uint32_t>& px, int w, int h) {
    RECT box{w, h, -1, -1};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (px[size_t(y) * w + x] != kFlat) {
                box.left = std::min<LONG>(box.left, x);
                box.top = std::min<LONG>(box.top, y);
                box.right = std::max<LONG>(box.right, x + 1);
                box.bottom = std::max<LONG>(box.bottom, y + 1);
            }
    if (box.right < 0) return RECT{};
    return box;
}

size_t CountColour(const std::vector<uint32_t>& px, uint32_t colour) {
    size_t n = 0;
    for (uint32_t p : px)
        n += p == colour;
    return n;
}

OsdTextInput Osd(int x, int y, int height, const char* text, uint32_t transparent = 1) {
    OsdTextInput in{};
    in.xPercent = x;
    in.yPercent = y;
    in.heightPercent = height;
    in.colour = RGB(255, 255, 255);
    std::strncpy(in.text, text, sizeof(in.text) - 1);
    in.fontCode = 1;
    in.transparent = transparent;
    in.background = RGB(0, 0, 255);
    return in;
}

} // namespace

TEST(Overlay, OsdTextPlacementAndHeightLimit) {
    Scene s(400, 300);
    // x 50 %, y 90 %, height 20 %: at (200, 270), the font 30 high (H - y), not 60.
    OsdTextInput in = Osd(50, 90, 20, "Hg", 0);
    ASSERT_EQ(s.display.SetOsdTex(&in), 1u);
    const std::vector<uint32_t> px = s.Draw();
    const RECT box = ChangedBox(px, 400, 300);
    EXPECT_EQ(box.left, 200);
    EXPECT_EQ(box.top, 270);
    EXPECT_EQ(box.bottom, 300); // the opaque cell of 30 rows
    EXPECT_LT(box.right, 260);
    // Ids count on across deletions; deleting an unknown id is fine.
    OsdTextInput b = Osd(0, 0, 10, "b");
    EXPECT_EQ(s.display.SetOsdTex(&b), 2u);
    EXPECT_EQ(s.display.DeleteOsdTex(2), 1);
    EXPECT_EQ(s.display.DeleteOsdTex(99), 1);
    EXPECT_EQ(s.display.SetOsdTex(&b), 3u);
    EXPECT_EQ(s.display.SetOsdTex(nullptr), 0u);
}

TEST(Overlay, OsdTextsOutsideTheDrawnAreaDrawNothing) {
    struct Case {
        int x, y, h;
    } cases[] = {{0, 100, 10}, {0, 150, 10}, {0, 250, 10}, {-5, 10, 10}, {100, 10, 10}, {10, 10, -20}, {INT_MAX, 10, 10}, {10, INT_MAX, 10}, {10, 10, INT_MIN}, {INT_MIN, INT_MIN, INT_MAX}};
    for (const Case& c : cases) {
        Scene s(200, 100);
        OsdTextInput in = Osd(c.x, c.y, c.h, "text", 0);
        s.display.SetOsdTex(&in);
        const std::vector<uint32_t> px = s.Draw();
        EXPECT_EQ(CountColour(px, kFlat), px.size()) << c.x << " " << c.y << " " << c.h;
    }
}

TEST(Overlay, OsdTextOfHeightZeroIsDrawnAtTheDefaultSize) {
    // 0 % of the height, and 1 % of a drawing 50 high, both make a font of height 0: the text is
    // drawn in GDI's default cell, in place.
    struct Case {
        int w, h, heightPercent;
    } cases[] = {{200, 100, 0}, {200, 50, 1}};
    for (const Case& c : cases) {
        Scene s(c.w, c.h);
        OsdTextInput in = Osd(10, 20, c.heightPercent, "Hg", 0);
        s.display.SetOsdTex(&in);
        const RECT box = ChangedBox(s.Draw(), c.w, c.h);
        // The cell GDI gives a font of height 0 with this face.
        HDC dc = GetDC(s.window);
        LOGFONTA lf{};
        std::strcpy(lf.lfFaceName, "Arial");
        lf.lfWeight = FW_BOLD;
        HFONT font = CreateFontIndirectA(&lf);
        HGDIOBJ old = SelectObject(dc, font);
        SIZE cell{};
        ASSERT_TRUE(GetTextExtentPoint32A(dc, "Hg", 2, &cell));
        SelectObject(dc, old);
        DeleteObject(font);
        ReleaseDC(s.window, dc);
        ASSERT_GT(cell.cy, 0);
        EXPECT_EQ(box.left, c.w / 10) << c.h;
        EXPECT_EQ(box.top, c.h / 5) << c.h;
        EXPECT_EQ(box.bottom - box.top, std::min<LONG>(cell.cy, c.h - c.h / 5)) << c.h;
        EXPECT_EQ(box.right - box.left, cell.cx) << c.h;
    }
}

TEST(Overlay, OsdBackgroundModeStaysAsTheStepsLeaveIt) {
    Scene s(200, 100);
    OsdTextInput a = Osd(0, 0, 20, "a", 1), b = Osd(0, 50, 20, "b", 0);
    s.display.SetOsdTex(&a);
    s.display.SetOsdTex(&b);
    HDC dc = GetDC(s.window);
    s.display.DrawOverlays(dc, 200, 100);
    // The second text is not transparent, but only sets its colour: the mode stays transparent.
    EXPECT_EQ(GetBkMode(dc), TRANSPARENT);
    EXPECT_EQ(GetBkColor(dc), RGB(0, 0, 255));
    EXPECT_EQ(GetCurrentObject(dc, OBJ_FONT), GetStockObject(SYSTEM_FONT));
    ReleaseDC(s.window, dc);
    const std::vector<uint32_t> px = s.Pixels();
    EXPECT_EQ(CountColour(px, kBluePx), 0u);
}

TEST(Overlay, MotionGridCellsAndHatch) {
    Scene s(400, 320);
    std::vector<uint32_t> grid(36 * 36, 0);
    grid[0] = 1;            // row 0, column 0
    grid[1 * 36 + 15] = 1;  // row 1, the last column
    ASSERT_EQ(s.display.SetMontion(1, 16, 16, grid.data(), 4), 1);
    std::vector<uint32_t> px = s.Draw();
    // Cells 25 x 20: green outlines, the last column ends at 400.
    EXPECT_EQ(s.At(px, 0, 5), kGreenPx);
    EXPECT_EQ(s.At(px, 24, 5), kGreenPx);
    EXPECT_EQ(s.At(px, 25, 5), kGreenPx);
    EXPECT_EQ(s.At(px, 399, 30), kGreenPx);
    EXPECT_EQ(s.At(px, 12, 0), kGreenPx);
    EXPECT_EQ(s.At(px, 12, 19), kGreenPx);
    // Inside a set cell: blue where (x - y) mod 8 = 0, the picture elsewhere (transparent mode).
    for (int y = 1; y < 19; ++y)
        for (int x = 1; x < 24; ++x)
            ASSERT_EQ(s.At(px, x, y), ((x - y) % 8 + 8) % 8 == 0 ? kBluePx : kFlat) << x << "," << y;
    EXPECT_EQ(s.At(px, 379 + 8, 20 + 7), kBluePx); // (387 - 27) mod 8 = 0 in row 1's last cell
    // An empty cell shows the picture.
    EXPECT_EQ(s.At(px, 40 + 8, 8), kFlat);
    // Rows 4 and columns 6 read only those flags of the 36-wide grid (cell size unchanged).
    grid.assign(36 * 36, 0);
    grid[3 * 36 + 5] = 1; // drawn
    grid[3 * 36 + 6] = 1; // column 6: not drawn
    grid[4 * 36 + 0] = 1; // row 4: not drawn
    s.display.SetMontion(1, 4, 6, grid.data(), 5184);
    px = s.Draw();
    // The last column and the last row reach the window's edges: cell (3, 5) is 125..400 x 60..320.
    int blue = 0;
    for (int y = 61; y < 319; ++y)
        for (int x = 126; x < 399; ++x) {
            ASSERT_EQ(s.At(px, x, y), ((x - y) % 8 + 8) % 8 == 0 ? kBluePx : kFlat) << x << "," << y;
            blue += s.At(px, x, y) == kBluePx;
        }
    EXPECT_EQ(CountColour(px, kBluePx), size_t(blue));
    EXPECT_EQ(s.At(px, 399, 319), kGreenPx);
    EXPECT_EQ(s.At(px, 125, 100), kGreenPx);
    EXPECT_EQ(s.At(px, 110, 70), kFlat); // cell (3, 4) is empty
    // A wider window: the old cell width stays until the bottom edge changes too.
    std::vector<uint32_t> out(36 * 36);
    s.display.GetMontion(out.data(), 5184 * 4);
    EXPECT_EQ(out, grid);
    s.display.GetMontion(nullptr, 10);
}

TEST(Overlay, GridKeepsItsCellSizeUntilBothEdgesMove) {
    Scene s(400, 320);
    std::vector<uint32_t> grid(36 * 36, 0);
    s.display.SetMontion(1, 16, 16, grid.data(), 0);
    s.Draw();
    OrvPlatform_ResizeWindow(s.window, 480, 320);
    s.width = 480;
    std::vector<uint32_t> px = s.Draw();
    EXPECT_EQ(s.At(px, 25, 5), kGreenPx); // old 25-pixel cells
    EXPECT_EQ(s.At(px, 30, 5), kFlat);
    OrvPlatform_ResizeWindow(s.window, 480, 336);
    s.height = 336;
    px = s.Draw();
    EXPECT_EQ(s.At(px, 30, 5), kGreenPx); // 30-pixel cells now
    EXPECT_EQ(s.At(px, 25, 5), kFlat);
}

TEST(Overlay, ScaledPointAndPeaPointAndMarker) {
    Scene s(800, 600);
    // Analysis line set last: trace point (4096, 4096) in 0..8192 units is drawn at (400, 300).
    std::vector<uint8_t> rules(740, 0);
    POINT trace[8] = {{4096, 4096}};
    s.display.SetAnalysiLine(1, 0, 1, rules.data(), 740, trace, sizeof(trace));
    std::vector<uint32_t> px = s.Draw();
    EXPECT_EQ(s.At(px, 400, 300), kYellowPx);
    EXPECT_EQ(s.At(px, 397, 297), kYellowPx);
    EXPECT_EQ(s.At(px, 402, 302), kYellowPx);
    EXPECT_EQ(s.At(px, 396, 296), kGreenPx);
    EXPECT_EQ(s.At(px, 403, 303), kGreenPx);
    EXPECT_EQ(s.At(px, 404, 304), kFlat);
    EXPECT_EQ(CountColour(px, kYellowPx), 36u);
    EXPECT_EQ(CountColour(px, kGreenPx), 28u);
    // PEA rule set last (region being drawn, one point): unscaled, so (4096, 4096) is off the window.
    PeaRuleHeader h{0, 1, 0, 1, 0};
    s.display.SetPEARule(1, &h, sizeof(h), nullptr, 0, trace, sizeof(trace));
    px = s.Draw();
    EXPECT_EQ(CountColour(px, kFlat), px.size());
    // The point overlay refreshes the window geometry before it scales (with the analysis line
    // set last), so it lands at (400, 300) even as the first thing drawn.
    Scene t(800, 600);
    t.display.SetAnalysiLine(0, 1, 0, rules.data(), 740, nullptr, 0);
    POINT p{4096, 4096};
    t.display.SetPoint(1, &p, sizeof(p));
    px = t.Draw();
    EXPECT_EQ(t.At(px, 400, 300), kYellowPx);
}

TEST(Overlay, AnalysisRulePolygonAndTrace) {
    Scene s(819, 819); // 0..8192 units become tenths
    std::vector<uint8_t> rules(740, 0);
    AnalysisRule r{};
    r.present = 1;
    r.enabled = 1;
    r.pointCount = 3;
    r.points[0] = ORVANE_PACK_POINT(1000, 1000);
    r.points[1] = ORVANE_PACK_POINT(5000, 1000);
    r.points[2] = ORVANE_PACK_POINT(1000, 5000);
    std::memcpy(rules.data() + 180, &r, sizeof(r)); // the second record
    POINT trace[8] = {{6000, 6000}, {7000, 6000}};
    s.display.SetAnalysiLine(1, 0, 2, rules.data(), 12, trace, sizeof(trace));
    std::vector<uint32_t> px = s.Draw();
    EXPECT_EQ(s.At(px, 300, 100), kYellowPx); // the top edge
    EXPECT_EQ(s.At(px, 100, 300), kYellowPx); // the left edge
    EXPECT_EQ(s.At(px, 299, 299), kYellowPx); // the diagonal edge
    EXPECT_EQ(s.At(px, 650, 600), kGreenPx);  // the trace
    // Rule done: no trace.
    s.display.SetAnalysiLine(1, 1, 2, rules.data(), 740, trace, sizeof(trace));
    px = s.Draw();
    EXPECT_EQ(s.At(px, 650, 600), kFlat);
}

TEST(Overlay, ArrowAcrossAHorizontalSegment) {
    // A PEA line rule from (100, 100) to (200, 100): green shaft 4 wide, a red arrow crossing it at
    // (150, 100) from (150, 125) (head, pointing down) to (150, 75), barbs to (140, 115) and (160, 115).
    Scene s(300, 200);
    PeaRuleHeader h{0, 0, 0, 0, 0};
    PeaLineRule lines[8] = {};
    lines[2] = PeaLineRule{1, 0, 0, ORVANE_PACK_POINT(100, 100), ORVANE_PACK_POINT(200, 100)};
    s.display.SetPEARule(1, &h, 20, lines, sizeof(lines), nullptr, 0);
    std::vector<uint32_t> px = s.Draw();
    EXPECT_EQ(s.At(px, 120, 100), kGreenPx);
    EXPECT_EQ(s.At(px, 120, 98), kGreenPx);
    EXPECT_EQ(s.At(px, 150, 120), kRedPx);
    EXPECT_EQ(s.At(px, 150, 80), kRedPx);
    EXPECT_EQ(s.At(px, 150, 70), kFlat);
    EXPECT_EQ(s.At(px, 150, 130), kFlat);
    EXPECT_EQ(s.At(px, 145, 120), kRedPx); // barb towards (140, 115)
    EXPECT_EQ(s.At(px, 155, 120), kRedPx); // barb towards (160, 115)
    EXPECT_EQ(s.At(px, 145, 80), kFlat);   // no barb at the tail
    // Both ways: a second arrow, pointing up (its barbs near y 85).
    lines[2].bothWays = 1;
    s.display.SetPEARule(1, &h, 20, lines, sizeof(lines), nullptr, 0);
    px = s.Draw();
    EXPECT_EQ(s.At(px, 145, 80), kRedPx);
}

TEST(Overlay, PeaRegionDirections) {
    // A rectangle region; its longest edge (the first of two equal ones) is (100, 100)-(300, 100),
    // and every other point lies below it. Direction 1 draws the arrow (A, B) (pointing down),
    // 2 the arrow (B, A) (pointing up), 0 both.
    PeaRegion region{};
    region.points[0] = ORVANE_PACK_POINT(100, 100);
    region.points[1] = ORVANE_PACK_POINT(300, 100);
    region.points[2] = ORVANE_PACK_POINT(300, 200);
    region.points[3] = ORVANE_PACK_POINT(100, 200);
    struct Case {
        uint32_t direction;
        bool down, up;
    } cases[] = {{0, true, true}, {1, true, false}, {2, false, true}, {7, false, false}};
    for (const Case& c : cases) {
        Scene s(400, 300);
        PeaRuleHeader h{1, 4, 0, 1, c.direction};
        s.display.SetPEARule(1, &h, sizeof(h), &region, sizeof(region), nullptr, 0);
        const std::vector<uint32_t> px = s.Draw();
        EXPECT_EQ(s.At(px, 150, 100), kYellowPx) << c.direction; // the outline, 2 wide
        EXPECT_EQ(s.At(px, 100, 150), kYellowPx) << c.direction;
        EXPECT_EQ(s.At(px, 195, 120) == kRedPx, c.down) << c.direction;
        EXPECT_EQ(s.At(px, 195, 80) == kRedPx, c.up) << c.direction;
    }
}

TEST(Overlay, DrawTextRowsById) {
    Scene s(300, 200);
    ASSERT_EQ(s.display.SetDrawText(1, "abc", 3, 3, 1), 1);
    std::vector<uint32_t> px = s.Draw();
    // Id 3 stands in the fourth row: its green box from y 72, left + 1, text of 17 rows.
    const RECT box = ChangedBox(px, 300, 200);
    EXPECT_EQ(box.top, 72);
    EXPECT_EQ(box.left, 1);
    EXPECT_LE(box.right, 72);
    EXPECT_LE(box.bottom, 72 + 24);
    EXPECT_EQ(s.At(px, 1, 72), kGreenPx);
    // An id already present keeps its text and colour; after removing all the new one is stored.
    s.display.SetDrawText(1, "a much longer text", 0, 3, 0);
    px = s.Draw();
    EXPECT_EQ(s.At(px, 1, 72), kGreenPx);
    EXPECT_EQ(s.display.SetDrawText(1, nullptr, 0, OVERLAY_DRAW_TEXT_ALL, 0), 1);
    s.display.SetDrawText(1, "xyz", 0, 3, 0);
    px = s.Draw();
    EXPECT_EQ(s.At(px, 1, 72), kRedPx);
    // Huge and negative ids: nothing drawn for them, and no pass over the ids in between.
    s.display.SetDrawText(1, "far", 0, 2000000000u, 1);
    s.display.SetDrawText(1, "negative", 0, 0x80000000u, 1);
    s.display.SetDrawText(1, nullptr, 0, 1, 1); // no text: id 1 stays free
    px = s.Draw();
    EXPECT_EQ(ChangedBox(px, 300, 200).top, 72);
    EXPECT_EQ(ChangedBox(px, 300, 200).bottom <= 96, true);
    s.display.SetDrawText(1, "one", 0, 1, 1);
    px = s.Draw();
    EXPECT_EQ(s.At(px, 1, 24), kGreenPx);
}

TEST(Overlay, OnlyTheFirstEnabledKindIsDrawn) {
    Scene s(200, 200);
    std::vector<uint32_t> grid(36 * 36, 0);
    HumPolygon hum{};
    hum.points[0] = {150, 150};
    hum.points[1] = {190, 150};
    hum.points[2] = {190, 190};
    hum.pointCount = 3;
    s.display.SetHum(1, &hum, sizeof(hum));
    POINT p{20, 20};
    s.display.SetPoint(1, &p, sizeof(p));
    std::vector<uint32_t> px = s.Draw();
    EXPECT_GT(CountColour(px, kRedPx), 100u); // the hum
    EXPECT_EQ(CountColour(px, kYellowPx), 0u); // no point
    s.display.SetMontion(1, 2, 2, grid.data(), 5184);
    px = s.Draw();
    EXPECT_EQ(CountColour(px, kRedPx), 0u);
    EXPECT_GT(CountColour(px, kGreenPx), 100u);
    // Reset (at a stop) switches every kind off; the OSD texts stay.
    OsdTextInput osd = Osd(0, 0, 20, "osd");
    s.display.SetOsdTex(&osd);
    s.display.Reset();
    px = s.Draw();
    EXPECT_EQ(CountColour(px, kGreenPx), 0u);
    EXPECT_GT(CountColour(px, 0xFFFFFF), 10u);
    s.display.SetPoint(1, &p, 8);
    px = s.Draw();
    EXPECT_EQ(s.At(px, 20, 20), kYellowPx);
}

TEST(Overlay, HumRoiAndDirectionLine) {
    Scene s(300, 200);
    HumPolygon hum{};
    hum.points[0] = {50, 50};
    hum.pointCount = 1; // one point: a dot
    s.display.SetHum(1, &hum, sizeof(hum));
    std::vector<uint32_t> px = s.Draw();
    EXPECT_EQ(CountColour(px, kRedPx), 36u);
    hum.pointCount = 0; // none: nothing
    s.display.SetHum(1, &hum, sizeof(hum));
    px = s.Draw();
    EXPECT_EQ(CountColour(px, kFlat), px.size());
    s.display.SetHum(0, nullptr, 0);
    RoiRecord rois[8] = {};
    rois[1] = RoiRecord{20, 30, 120, 90, 0, 1, {}};
    s.display.SetROI(1, rois, sizeof(rois));
    px = s.Draw();
    EXPECT_EQ(s.At(px, 70, 30), kGreenPx);
    EXPECT_EQ(s.At(px, 20, 60), kGreenPx);
    EXPECT_EQ(s.At(px, 70, 90), kGreenPx);
    EXPECT_EQ(s.At(px, 120, 60), kGreenPx);
    EXPECT_EQ(s.At(px, 70, 60), kFlat);
    s.display.SetROI(0, nullptr, 0);
    // Direction line (100, 100)-(200, 100): green line, red arrow.
    PackedPoint line[2] = {ORVANE_PACK_POINT(100, 100), ORVANE_PACK_POINT(200, 100)};
    s.display.SetDirectionLine(1, 0, line, sizeof(line));
    px = s.Draw();
    EXPECT_EQ(s.At(px, 120, 100), kGreenPx);
    EXPECT_EQ(s.At(px, 150, 120), kRedPx);
    EXPECT_EQ(s.At(px, 150, 80), kRedPx);
    EXPECT_EQ(s.At(px, 145, 80), kFlat);
}

namespace {
std::string TempPath(const std::string& name) {
    return (std::filesystem::temp_directory_path() / ("orv_overlay_" + std::to_string(::getpid()) + "_" + name))
        .string();
}
} // namespace

TEST(Overlay, ImageOverlayBlendsPremultipliedBmpAndFollowsRewrites) {
    Scene s(64, 48);
    HDC dc = GetDC(s.window);
    auto paintWhite = [&] {
        HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
        RECT r{0, 0, 64, 48};
        FillRect(dc, &r, white);
        DeleteObject(white);
    };
    const std::string path = TempPath("image.bmp");
    // BGRA (0, 0, 128, 128): premultiplied red at half opacity, over white: BGR (127, 127, 255).
    ASSERT_TRUE(orvfix::SaveFile(path, orvfix::MakeBmp(16, 8, 32, false, [](int, int) { return 0x80800000u; })));
    s.display.SetImage(1, path.c_str());
    paintWhite();
    s.display.DrawOverlays(dc, 64, 48);
    std::vector<uint32_t> px = s.Pixels();
    EXPECT_TRUE(Near(s.At(px, 5, 5), 0xFF7F7F, 1)) << std::hex << s.At(px, 5, 5);
    EXPECT_EQ(s.At(px, 20, 5), 0xFFFFFFu);
    // A rewritten file (other size) shows on the next picture.
    ASSERT_TRUE(orvfix::SaveFile(path, orvfix::MakeBmp(32, 8, 32, true, [](int, int) { return 0xFF00FF00u; })));
    paintWhite();
    s.display.DrawOverlays(dc, 64, 48);
    px = s.Pixels();
    EXPECT_EQ(s.At(px, 20, 5), 0x00FF00u);
    // A 24-bit file, a damaged one, a missing one and a null path draw nothing.
    orvfix::Bytes cut = orvfix::MakeBmp(16, 8, 32, false, [](int, int) { return 0xFFFFFFFFu; });
    cut.resize(cut.size() - 3);
    const std::vector<orvfix::Bytes> nothing = {orvfix::MakeBmp(16, 8, 24, false, [](int, int) { return 0x0000FFu; }),
                                                cut};
    for (const orvfix::Bytes& file : nothing) {
        ASSERT_TRUE(orvfix::SaveFile(path, file));
        paintWhite();
        s.display.DrawOverlays(dc, 64, 48);
        px = s.Pixels();
        EXPECT_EQ(CountColour(px, 0xFFFFFF), px.size());
    }
    std::filesystem::remove(path);
    for (const char* name : {path.c_str(), static_cast<const char*>(nullptr)}) {
        s.display.SetImage(1, name);
        paintWhite();
        s.display.DrawOverlays(dc, 64, 48);
        px = s.Pixels();
        EXPECT_EQ(CountColour(px, 0xFFFFFF), px.size());
    }
    ReleaseDC(s.window, dc);
}

// Client lengths, counts and coordinates beyond every capacity: copies are cut, drawing clamps,
// nothing reads or writes outside a field and no arithmetic overflows (AddressSanitizer and
// UndefinedBehaviorSanitizer builds check it).
TEST(Overlay, OversizedLengthsCountsAndCoordinatesStayInBounds) {
    Scene s(320, 240);
    std::vector<uint8_t> big(1 << 16, 0xFF);
    // Each setter is given a huge length with a buffer exactly its field's capacity.
    std::vector<uint8_t> trace(64, 0x7F), hum(84, 0x7F), point(8, 0x7F), roi(256, 0x7F), lines(160, 0x7F),
        region(36, 0x7F), header(20, 0x7F);
    s.display.SetHum(1, hum.data(), 0xFFFFFFFFu);
    s.display.SetPoint(1, point.data(), 0xFFFFFFFFu);
    s.display.SetDirectionLine(1, 1, point.data(), 0xFFFFFFFFu);
    s.display.SetROI(1, roi.data(), 0xFFFFFFFFu);
    std::vector<uint8_t> rules(740, 0xFF);
    s.display.SetAnalysiLine(1, 0, 0xFFFFFFFFu, rules.data(), 0xFFFFFFFFu, trace.data(), 0xFFFFFFFFu);
    for (uint32_t type : {0u, 1u, 2u}) {
        std::memcpy(header.data() + 12, &type, 4);
        s.display.SetPEARule(1, header.data(), 0xFFFFFFFFu, type == 0 ? lines.data() : region.data(), 0xFFFFFFFFu,
                             trace.data(), 0xFFFFFFFFu);
    }
    std::vector<uint8_t> grid(5184, 0xFF);
    EXPECT_EQ(s.display.SetMontion(1, 0xFFFFFFFFu, 1000, grid.data(), 1), 1);
    // The grid comes back whole, and not one byte more than it is is written, whatever the
    // length asked for.
    std::vector<uint8_t> out(5184 + 64, 0xAB);
    s.display.GetMontion(out.data(), 0xFFFFFFFFu);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 5184), grid);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 5184, out.end()), std::vector<uint8_t>(64, 0xAB));
    // Null data is no data.
    s.display.SetHum(1, nullptr, 84);
    s.display.SetROI(1, nullptr, 256);
    EXPECT_EQ(s.display.SetMontion(1, 1000, 0xFFFFFFFFu, nullptr, 5184), 1);
    s.display.GetMontion(out.data(), 5184);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 5184), grid) << "null data stored something";
    // Drawing every kind with those settings, the kinds one after the other.
    for (int kind = 0; kind < 8; ++kind) {
        s.Draw();
        switch (kind) {
        case 0: s.display.SetMontion(0, 0, 0, nullptr, 0); break;
        case 1: s.display.SetAnalysiLine(1, 0, 0x7FFFFFFF, rules.data(), 0, trace.data(), 64); break;
        case 2: s.display.SetAnalysiLine(0, 0, 0, nullptr, 0, nullptr, 0); break;
        case 3: s.display.SetDirectionLine(0, 0, nullptr, 0); break;
        case 4: s.display.SetHum(0, nullptr, 0); break;
        case 5: s.display.SetImage(0, nullptr); break;
        case 6: s.display.SetPoint(0, nullptr, 0); break;
        default: break;
        }
    }
    // Extreme coordinates in the 0..8192 scaling, the trace, the hum, the ROI and the point.
    POINT extreme[8] = {{INT_MAX, INT_MAX}, {INT_MIN, INT_MIN}, {INT_MAX, INT_MIN}, {INT_MIN, INT_MAX},
                        {0, INT_MAX},       {INT_MAX, 0},       {-1, -1},           {INT_MAX, INT_MAX}};
    s.display.SetAnalysiLine(1, 0, 8, rules.data(), 0, extreme, sizeof(extreme));
    s.Draw();
    s.display.SetAnalysiLine(0, 0, 0, nullptr, 0, nullptr, 0);
    HumPolygon h{};
    for (int i = 0; i < 10; ++i)
        h.points[i] = {i % 2 ? INT_MAX : INT_MIN, i % 3 ? INT_MIN : INT_MAX};
    h.pointCount = 10;
    s.display.SetHum(1, &h, sizeof(h));
    s.Draw();
    s.display.SetHum(0, nullptr, 0);
    RoiRecord r[8];
    for (RoiRecord& x : r)
        x = RoiRecord{INT_MIN, INT_MIN, INT_MAX, INT_MAX, 0, 1, {}};
    s.display.SetROI(1, r, sizeof(r));
    s.Draw();
    s.display.SetROI(0, nullptr, 0);
    // PEA region and lines at the corners of the 16-bit range (edge lengths beyond 32 bits).
    PeaRegion reg{};
    const PackedPoint corners[8] = {ORVANE_PACK_POINT(-32768, -32768), ORVANE_PACK_POINT(32767, -32768),
                                    ORVANE_PACK_POINT(32767, 32767),   ORVANE_PACK_POINT(-32768, 32767),
                                    ORVANE_PACK_POINT(-32768, 0),      ORVANE_PACK_POINT(32767, 1),
                                    ORVANE_PACK_POINT(0, -32768),      ORVANE_PACK_POINT(1, 32767)};
    std::memcpy(reg.points, corners, sizeof(corners));
    for (uint32_t d : {0u, 1u, 2u}) {
        PeaRuleHeader ph{1, 8, 0, 1, d};
        s.display.SetPEARule(1, &ph, sizeof(ph), &reg, sizeof(reg), nullptr, 0);
        s.Draw();
    }
    PeaLineRule pl[8];
    for (int i = 0; i < 8; ++i)
        pl[i] = PeaLineRule{1, 1, 0, corners[i], corners[(i + 3) % 8]};
    PeaRuleHeader ph{0, 0x7FFFFFFF, 0, 0, 0};
    s.display.SetPEARule(1, &ph, sizeof(ph), pl, sizeof(pl), extreme, sizeof(extreme));
    std::vector<uint32_t> px = s.Draw();
    EXPECT_EQ(px.size(), size_t(320) * 240);
    (void)big;
    // After all that the overlays still draw where they should: every kind off draws nothing,
    // and a plain region of interest is drawn on its own edges.
    s.display.SetPEARule(0, nullptr, 0, nullptr, 0, nullptr, 0);
    s.display.SetMontion(0, 0, 0, nullptr, 0);
    s.display.SetAnalysiLine(0, 0, 0, nullptr, 0, nullptr, 0);
    s.display.SetDirectionLine(0, 0, nullptr, 0);
    s.display.SetHum(0, nullptr, 0);
    s.display.SetPoint(0, nullptr, 0);
    s.display.SetROI(0, nullptr, 0);
    px = s.Draw();
    EXPECT_EQ(CountColour(px, kFlat), px.size());
    RoiRecord plain[8] = {};
    plain[1] = RoiRecord{20, 30, 120, 90, 0, 1, {}};
    s.display.SetROI(1, plain, sizeof(plain));
    px = s.Draw();
    EXPECT_EQ(s.At(px, 70, 30), kGreenPx);
    EXPECT_EQ(s.At(px, 120, 60), kGreenPx);
    EXPECT_EQ(s.At(px, 70, 60), kFlat);
    EXPECT_EQ(s.At(px, 300, 200), kFlat);
}

namespace {
// A port's draw callback: paints the whole device context white and counts its calls.
void PaintWhiteAndCount(int32_t port, ORVANE_HDC dc, void* user) {
    auto* calls = static_cast<std::atomic<int>*>(user);
    EXPECT_EQ(port, 159);
    HBRUSH white = CreateSolidBrush(RGB(0xFF, 0xFF, 0xFF));
    RECT all{0, 0, 20, 20};
    FillRect(static_cast<HDC>(dc), &all, white);
    DeleteObject(white);
    ++*calls;
}
} // namespace

// Port numbers beyond the table reach neither a callback nor a display manager: nothing is
// drawn; a port of the table gets its client's drawing.
TEST(Overlay, DrawHookTakesOnlyPortsOfTheTable) {
    std::atomic<int> calls{0};
    ASSERT_EQ(ORVANE_RigisterDrawFun(159, &PaintWhiteAndCount, &calls), 1);
    Scene s(20, 20);
    HDC dc = GetDC(s.window);
    for (uint32_t port : {160u, 161u, 1000u, 0x7FFFFFFFu, 0xFFFFFFFFu})
        CDisplayManager::DrawHook(port, dc, 20, 20, 20, 20);
    std::vector<uint32_t> px = s.Pixels();
    EXPECT_EQ(CountColour(px, kFlat), px.size());
    EXPECT_EQ(calls.load(), 0);
    CDisplayManager::DrawHook(159, dc, 20, 20, 20, 20);
    px = s.Pixels();
    EXPECT_EQ(CountColour(px, 0xFFFFFF), px.size());
    EXPECT_EQ(calls.load(), 1);
    ReleaseDC(s.window, dc);
    EXPECT_EQ(ORVANE_RigisterDrawFun(159, nullptr, nullptr), 1);
}

// A client thread changes every overlay while the play thread draws: one lock keeps the drawing
// pass and the setters apart (ThreadSanitizer runs show no race; without it the draw-text map was
// walked while it changed).
TEST(Overlay, SettersRaceTheDrawing) {
    Scene s(320, 240);
    std::atomic<bool> stop{false};
    std::thread client([&] {
        std::vector<uint8_t> rules(740, 0), grid(5184, 1);
        POINT trace[8] = {{10, 10}, {100, 100}, {200, 50}};
        HumPolygon hum{};
        hum.pointCount = 3;
        hum.points[1] = {100, 100};
        uint32_t i = 0;
        while (!stop.load()) {
            ++i;
            OsdTextInput osd = Osd(int(i % 90), 10, 10, "racing text");
            const uint32_t id = s.display.SetOsdTex(&osd);
            s.display.SetDrawText(1, "text", 4, i % 5, uint8_t(i & 1));
            if (i % 7 == 0) s.display.SetDrawText(1, nullptr, 0, OVERLAY_DRAW_TEXT_ALL, 0);
            s.display.SetMontion(i % 3 == 0, 8, 8, grid.data(), 5184);
            s.display.SetAnalysiLine(i % 3 == 1, 0, 3, rules.data(), 740, trace, sizeof(trace));
            s.display.SetHum(1, &hum, sizeof(hum));
            s.display.SetImage(i % 2, "/nonexistent.bmp");
            s.display.SetPoint(1, &trace[1], 8);
            s.display.SetROI(1, nullptr, 0);
            s.display.DeleteOsdTex(id);
            if (i % 11 == 0) s.display.Reset();
        }
    });
    for (int pass = 0; pass < 300; ++pass) {
        HDC dc = GetDC(s.window);
        s.display.DrawOverlays(dc, 320, 240);
        ReleaseDC(s.window, dc);
    }
    stop = true;
    client.join();
}
