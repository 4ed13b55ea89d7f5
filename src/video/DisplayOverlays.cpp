// The display manager's overlays: the settings the overlay exports store and the drawing the
// draw hook runs after every picture (OSD texts, then the first enabled overlay kind).
//
// Client threads set the overlays while the play thread draws them: every setter and the whole
// drawing pass hold m_osdLock. Client lengths and counts never index past a field: copies are
// cut to the field's capacity, and the drawing clamps rows and columns to 36, rule points to 36,
// trace and region points to 8 and hum points to 10. Coordinates are computed in 64 bits and
// clamped before they become pixel positions.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "video/DisplayManager.h"

namespace {

// A COLORREF keeps red in its lowest byte and blue in its third, so 0x0000FF is red and 0xFF0000
// is blue.
constexpr COLORREF kGreen = 0x00FF00;
constexpr COLORREF kRed = 0x0000FF;
constexpr COLORREF kBlue = 0xFF0000;
constexpr COLORREF kYellow = 0x00FFFF;
// Far beyond any surface, well inside 32 bits: coordinates are clamped to this before drawing.
constexpr int64_t kCoordinateLimit = int64_t(1) << 28;

// Takes the 64-bit result of products and sums. The bound is 268435456, so a few pixels can still
// be added to a clamped value without leaving 32 bits.
int32_t ClampCoordinate(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, -kCoordinateLimit, kCoordinateLimit));
}
// NaN is tested first because std::clamp passes it through unchanged and converting it to an
// integer is undefined.
int32_t ClampCoordinate(double v) {
    if (!(v == v)) return 0; // NaN
    return static_cast<int32_t>(std::clamp<double>(v, -double(kCoordinateLimit), double(kCoordinateLimit)));
}

// A null source or a short length leaves the remaining bytes as they were. With the 64-byte trace
// array, a length of 16 replaces the first two points and keeps the six older ones.
void CopyCapped(void* to, size_t capacity, const void* from, uint32_t length) {
    if (from == nullptr) return;
    std::memcpy(to, from, std::min<size_t>(capacity, length));
}

// The copy through memcpy lets the value sit at any byte offset, whatever its alignment.
uint32_t ReadU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Selects an object for one step and puts the previous one back afterwards.
class Selected {
public:
    // A null object selects nothing, so the destructor then has nothing to put back.
    Selected(HDC dc, HGDIOBJ object) : m_dc(dc), m_previous(object != nullptr ? SelectObject(dc, object) : nullptr) {}
    // This has to run before the owner deletes the object, since GDI does not free an object that
    // is still selected into a device context. Callers therefore give the selection its own block
    // and delete after it.
    ~Selected() {
        if (m_previous != nullptr) SelectObject(m_dc, m_previous);
    }
    Selected(const Selected&) = delete;
    Selected& operator=(const Selected&) = delete;

private:
    HDC m_dc;
    HGDIOBJ m_previous;
};

// A pen made for one step: selected, used, then the previous pen is back and it is deleted.
class StepPen {
public:
    // Members are initialised in declaration order, and m_previous reads m_pen, so m_pen must stay
    // declared before it.
    StepPen(HDC dc, int style, int width, COLORREF colour)
        : m_dc(dc), m_pen(CreatePen(style, width, colour)),
          m_previous(m_pen != nullptr ? SelectObject(dc, m_pen) : nullptr) {}
    ~StepPen() {
        if (m_previous != nullptr) SelectObject(m_dc, m_previous);
        if (m_pen != nullptr) DeleteObject(m_pen);
    }
    StepPen(const StepPen&) = delete;
    StepPen& operator=(const StepPen&) = delete;
    // Test this before drawing: when CreatePen failed, the context still holds the earlier pen and
    // lines would come out in its style.
    explicit operator bool() const { return m_pen != nullptr; }

private:
    HDC m_dc;
    HPEN m_pen;
    HGDIOBJ m_previous;
};

void Line(HDC dc, POINT a, POINT b) {
    MoveToEx(dc, a.x, a.y, nullptr);
    LineTo(dc, b.x, b.y);
}

} // namespace

// ---- settings ----

uint32_t CDisplayManager::SetOsdTex(const OsdTextInput* input) {
    // Ids are handed out from 1 upwards, so 0 tells the caller that no text was stored.
    if (input == nullptr) return 0;
    std::lock_guard<std::mutex> guard(m_osdLock);
    OsdText text;
    text.id = m_nNextOsdId++;
    text.xPercent = input->xPercent;
    text.yPercent = input->yPercent;
    text.colour = input->colour;
    std::memcpy(text.text, input->text, 255);
    // The terminator bounds the strlen in DrawOsdTexts even when the client filled the whole
    // field.
    text.text[255] = '\0';
    text.fontCode = input->fontCode;
    text.heightPercent = input->heightPercent;
    text.bold = input->bold;
    text.transparent = input->transparent;
    text.background = input->background;
    m_vecOsd.push_back(text);
    return text.id;
}

// Returns 1 whether or not the id was found.
int32_t CDisplayManager::DeleteOsdTex(uint32_t id) {
    std::lock_guard<std::mutex> guard(m_osdLock);
    for (auto it = m_vecOsd.begin(); it != m_vecOsd.end(); ++it) {
        if (it->id != id) continue;
        // OsdText has no destructor, because the vector copies it freely, so the font must be
        // released by hand before the record goes. The lock keeps this apart from a drawing pass
        // that may have the font selected.
        if (it->font != nullptr) DeleteObject(it->font);
        m_vecOsd.erase(it);
        break;
    }
    return 1;
}

// Only the switch changes; the stored texts stay and show again when it is turned back on.
void CDisplayManager::SetDrawTextEnable(uint8_t enable) {
    std::lock_guard<std::mutex> guard(m_osdLock);
    m_bShowDrawText = enable;
}

int32_t CDisplayManager::SetDrawText(uint8_t enable, const char* text, uint32_t /*length*/, uint32_t id,
                                     uint8_t green) {
    std::lock_guard<std::mutex> guard(m_osdLock);
    // The switch covers the whole overlay, not this one text, and it is stored even when the call
    // only clears the texts.
    m_bShowDrawText = enable;
    if (id == OVERLAY_DRAW_TEXT_ALL) {
        m_mapDrawText.clear();
        return 1;
    }
    // A null text is no text: the id stays free.
    if (text != nullptr)
        m_mapDrawText.emplace(static_cast<int32_t>(id), DrawTextItem{std::string(text), green != 0 ? 1u : 0u});
    return 1;
}

int32_t CDisplayManager::SetMontion(uint8_t enable, uint32_t rows, uint32_t cols, const void* grid,
                                    uint32_t /*length*/) {
    std::lock_guard<std::mutex> guard(m_osdLock);
    m_bShowMontion = enable;
    // The counts are stored as given, and each use clamps them. A count above 0x7FFFFFFF turns
    // negative here and draws no cells.
    m_nGridRows = static_cast<int32_t>(rows);
    m_nGridCols = static_cast<int32_t>(cols);
    // The client's length is not looked at: the grid is always 36 x 36 cells.
    if (grid != nullptr) std::memcpy(m_grid, grid, OVERLAY_GRID_BYTES);
    return 1;
}

// The cells are copied row by row, 36 to a row whatever column count is in use. A length of 100
// returns the first 25 cells and leaves the rest of the output untouched.
void CDisplayManager::GetMontion(void* out, uint32_t length) {
    if (out == nullptr) return;
    std::lock_guard<std::mutex> guard(m_osdLock);
    std::memcpy(out, m_grid, std::min<uint32_t>(length, OVERLAY_GRID_BYTES));
}

void CDisplayManager::SetAnalysiLine(uint8_t enable, uint32_t ruleDone, uint32_t traceCount, const void* rules,
                                     uint32_t /*rulesLength*/, const void* trace, uint32_t traceLength) {
    std::lock_guard<std::mutex> guard(m_osdLock);
    m_bShowRule = enable;
    m_nRuleDone = ruleDone;
    m_nTraceCount = static_cast<int32_t>(traceCount);
    // Kind 2 makes DrawOverlays choose DrawAnalysisLine and makes Scaled convert coordinates. The
    // trace, its count and the done flag are shared with SetPEARule, so the later of the two calls
    // decides what is drawn.
    m_nRuleKind = 2;
    CopyCapped(m_trace, sizeof(m_trace), trace, traceLength);
    if (rules != nullptr) std::memcpy(m_analysisRules, rules, OVERLAY_RULES_BYTES);
}

void CDisplayManager::SetPEARule(uint8_t enable, const void* header, uint32_t headerLength, const void* rulePoints,
                                 uint32_t rulePointsLength, const void* trace, uint32_t traceLength) {
    std::lock_guard<std::mutex> guard(m_osdLock);
    // Zeroed first, so a missing or short header reads as type 0, direction 0 and no trace points
    // for the fields it does not cover.
    PeaRuleHeader h{};
    CopyCapped(&h, sizeof(h), header, headerLength);
    m_nRuleDone = h.ruleDone;
    m_nTraceCount = static_cast<int32_t>(h.pointCount);
    m_nPeaType = h.peaType;
    m_nPeaDirection = h.direction;
    m_nRuleKind = 1;
    m_bShowRule = enable;
    CopyCapped(m_trace, sizeof(m_trace), trace, traceLength);
    // The type from the header decides which field the rule points go to. With a type other than 0
    // or 1 they are not stored, and DrawPEARule draws nothing.
    if (m_nPeaType == 0)
        CopyCapped(m_peaLines, sizeof(m_peaLines), rulePoints, rulePointsLength);
    else if (m_nPeaType == 1)
        CopyCapped(&m_peaRegion, sizeof(m_peaRegion), rulePoints, rulePointsLength);
}

void CDisplayManager::SetHum(uint8_t enable, const void* hum, uint32_t length) {
    std::lock_guard<std::mutex> guard(m_osdLock);
    m_bShowHum = enable;
    CopyCapped(&m_hum, sizeof(m_hum), hum, length);
}

// The file is not touched here; DrawImage loads it at the next picture. A null path becomes an
// empty one, which makes DrawImage release the bitmap it holds.
void CDisplayManager::SetImage(uint8_t enable, const char* path) {
    std::lock_guard<std::mutex> guard(m_osdLock);
    m_bShowImage = enable;
    m_strImage = path != nullptr ? path : "";
}

void CDisplayManager::SetPoint(uint8_t enable, const void* point, uint32_t length) {
    std::lock_guard<std::mutex> guard(m_osdLock);
    m_bShowPoint = enable;
    CopyCapped(&m_point, sizeof(m_point), point, length);
}

void CDisplayManager::SetDirectionLine(uint8_t enable, uint32_t bothWays, const void* line, uint32_t length) {
    std::lock_guard<std::mutex> guard(m_osdLock);
    m_bShowDirLine = enable;
    m_bDirLineBoth = bothWays != 0 ? 1 : 0;
    // The line is two packed points of 4 bytes each, unpacked by ToPoint when it is drawn.
    CopyCapped(m_dirLine, sizeof(m_dirLine), line, length);
}

void CDisplayManager::SetROI(uint8_t enable, const void* rois, uint32_t length) {
    std::lock_guard<std::mutex> guard(m_osdLock);
    m_bShowROI = enable;
    CopyCapped(m_roi, sizeof(m_roi), rois, length);
}

// ---- drawing ----

void CDisplayManager::ToPoint(uint32_t packed, POINT* out) {
    if (out == nullptr) return;
    // x is the low half and y the high half, both signed: 0xFFF60064 gives x = 100 (0x0064) and y
    // = -10 (0xFFF6).
    out->x = static_cast<int16_t>(packed & 0xFFFFu);
    out->y = static_cast<int16_t>(packed >> 16);
}

// The lock is held through all GDI work, so setters wait for the pass to end. The drawing helpers
// must not take m_osdLock themselves, because std::mutex cannot be locked twice by one thread.
void CDisplayManager::DrawOverlays(HDC dc, int32_t drawWidth, int32_t drawHeight) {
    if (dc == nullptr) return;
    std::lock_guard<std::mutex> guard(m_osdLock);
    if (!m_vecOsd.empty()) DrawOsdTexts(dc, drawWidth, drawHeight);
    // The order of this chain is the priority. With the motion grid and the ROI boxes both
    // enabled, only the grid is drawn; the OSD texts above are independent of it.
    if (m_bShowMontion) {
        CalcMotionGrid();
        DrawMotionGrid(dc);
    } else if (m_bShowRule) {
        if (m_nRuleKind == 2)
            DrawAnalysisLine(m_analysisRules, dc);
        else if (m_nRuleKind == 1)
            DrawPEARule(dc);
    } else if (m_bShowDrawText) {
        DrawTexts(dc);
    } else if (m_bShowDirLine) {
        // Needed before drawing because Scaled may use the reference size that RefreshGeometry
        // computes.
        RefreshGeometry();
        DrawDirectionLine(dc);
    } else if (m_bShowHum) {
        DrawHum(dc);
    } else if (m_bShowImage) {
        DrawImage(dc);
    } else if (m_bShowPoint) {
        RefreshGeometry();
        DrawPoint(dc, m_point);
    } else if (m_bShowROI) {
        DrawROI(dc);
    }
}

void CDisplayManager::DrawOsdTexts(HDC dc, int32_t width, int32_t height) {
    // The font found in the context serves twice: as the template for new fonts and as the one
    // selected again at the end.
    HGDIOBJ remembered = GetCurrentObject(dc, OBJ_FONT);
    for (OsdText& text : m_vecOsd) {
        SetTextColor(dc, text.colour);
        if (text.transparent != 0)
            SetBkMode(dc, TRANSPARENT);
        else
            SetBkColor(dc, text.background);
        // Positions and height are percentages of the drawn area, multiplied in 64 bits before the
        // division: 5 percent of 1080 gives a height of 54.
        int64_t fontHeight = int64_t(text.heightPercent) * height / 100;
        const int64_t x = int64_t(text.xPercent) * width / 100;
        const int64_t y = int64_t(text.yPercent) * height / 100;
        // A text whose origin lies outside the drawn area, or whose height is negative, draws
        // nothing. A height of 0 (a small percentage of a small drawing) makes a font of height
        // 0, which GDI draws at its default size.
        if (x < 0 || x >= width || y < 0 || y >= height || fontHeight < 0) continue;
        // The font is cut to the room below its origin: with y = 1000 in a height of 1080, a
        // height of 120 becomes 80.
        if (fontHeight > height - y) fontHeight = height - y;
        if (text.font == nullptr) {
            LOGFONTA lf{};
            // Starting from the current font keeps its character set and other attributes; only
            // face, height, width and, for bold texts, weight are replaced.
            if (remembered != nullptr) GetObjectA(remembered, sizeof(lf), &lf);
            const char* face = nullptr;
            switch (text.fontCode) {
            case 1:
                face = "Arial";
                break;
            case 2:
                face = "Serif";
                break;
            case 3:
                face = "Sans";
                break;
            case 101:
                face = "\xCB\xCE\xCC\xE5"; // SimSun in code page 936
                break;
            case 102:
                face = "\xBA\xDA\xCC\xE5"; // SimHei in code page 936
                break;
            default:
                break; // the remembered font's face
            }
            if (face != nullptr) {
                // Clearing the field and copying at most one byte less than its size guarantees a
                // terminated face name.
                std::memset(lf.lfFaceName, 0, sizeof(lf.lfFaceName));
                std::strncpy(lf.lfFaceName, face, sizeof(lf.lfFaceName) - 1);
            }
            // A positive lfHeight is matched against the cell height, and the zero width lets GDI
            // pick the width that fits the font's proportions.
            lf.lfHeight = static_cast<LONG>(fontHeight);
            lf.lfWidth = 0;
            if (text.bold != 0) lf.lfWeight = FW_BOLD;
            // Made once and kept: later sizes of the drawing do not change it.
            text.font = CreateFontIndirectA(&lf);
        }
        // If the font could not be made, the text is drawn with whichever font is selected now,
        // and creation is tried again at the next picture.
        if (text.font != nullptr) SelectObject(dc, text.font);
        TextOutA(dc, static_cast<int>(x), static_cast<int>(y), text.text, static_cast<int>(std::strlen(text.text)));
    }
    // The texts' fonts must not stay selected after the pass, because DeleteOsdTex may delete them
    // as soon as the lock is free.
    if (remembered != nullptr) SelectObject(dc, remembered);
}

void CDisplayManager::RefreshGeometry() {
    RECT window{};
    // The call fails for a null or destroyed window; the geometry then works from an empty
    // rectangle.
    if (!GetWindowRect(m_hWnd.load(), &window)) window = RECT{};
    m_rcWindow = window;
    if (window.right != m_rcGrid.right && window.bottom != m_rcGrid.bottom) {
        m_rcGrid = window;
        const int64_t w = int64_t(window.right) - window.left, h = int64_t(window.bottom) - window.top;
        // The lower bound of 1 keeps the divisions below defined when a client stored 0 rows or
        // columns. A window 1000 wide with 16 columns gives cells of 62.5 pixels.
        const int32_t cols = std::clamp(m_nGridCols, 1, OVERLAY_GRID_MAX);
        const int32_t rows = std::clamp(m_nGridRows, 1, OVERLAY_GRID_MAX);
        m_dCellWidth = double(w) / cols;
        m_dCellHeight = double(h) / rows;
        // The reference size is the pixel size that Scaled maps the 8192 units onto.
        m_nRefWidth = ClampCoordinate(w);
        m_nRefHeight = ClampCoordinate(h);
    }
}

void CDisplayManager::CalcMotionGrid() {
    RefreshGeometry();
}

void CDisplayManager::DrawMotionGrid(HDC dc) {
    // Here the lower bound is 0, unlike in RefreshGeometry, so a grid without rows or columns
    // draws nothing.
    const int32_t rows = std::clamp(m_nGridRows, 0, OVERLAY_GRID_MAX);
    const int32_t cols = std::clamp(m_nGridCols, 0, OVERLAY_GRID_MAX);
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < cols; ++c)
            DrawMotionCell(r, c, m_grid[r][c], dc);
}

void CDisplayManager::DrawMotionCell(int32_t row, int32_t col, uint32_t flag, HDC dc) {
    const int32_t rows = std::clamp(m_nGridRows, 0, OVERLAY_GRID_MAX);
    const int32_t cols = std::clamp(m_nGridCols, 0, OVERLAY_GRID_MAX);
    const double left = col * m_dCellWidth, top = row * m_dCellHeight;
    const int64_t gridWidth = int64_t(m_rcGrid.right) - m_rcGrid.left;
    const int64_t gridHeight = int64_t(m_rcGrid.bottom) - m_rcGrid.top;
    // Inner edges are truncated, while the last column takes the full grid width so that rounding
    // cannot leave it a pixel short. With 16 columns over 1000 pixels, column 0 spans 0 to 62,
    // column 1 spans 62 to 125 and column 15 spans 937 to 1000. Rows work the same way.
    const int32_t right = col == cols - 1 ? ClampCoordinate(gridWidth) : ClampCoordinate(std::trunc(left + m_dCellWidth));
    const int32_t bottom =
        row == rows - 1 ? ClampCoordinate(gridHeight) : ClampCoordinate(std::trunc(top + m_dCellHeight));
    // A nonzero flag hatches the cell. A zero flag uses the stock null brush, which leaves only
    // the outline and must not be deleted.
    HBRUSH hatch = flag != 0 ? CreateHatchBrush(HS_FDIAGONAL, kBlue) : nullptr;
    HGDIOBJ brush = flag != 0 ? static_cast<HGDIOBJ>(hatch) : GetStockObject(NULL_BRUSH);
    {
        StepPen pen(dc, PS_SOLID, 1, kGreen);
        Selected selected(dc, brush);
        // In opaque mode GDI would fill the gaps between hatch lines with the background colour
        // and hide the picture there.
        SetBkMode(dc, TRANSPARENT);
        if (brush != nullptr && pen)
            Rectangle(dc, ClampCoordinate(std::trunc(left)), ClampCoordinate(std::trunc(top)), right, bottom);
    }
    // Runs after the block above has put the previous brush back, so the hatch is no longer
    // selected.
    if (hatch != nullptr) DeleteObject(hatch);
}

POINT CDisplayManager::Scaled(POINT p) const {
    // Only kind 2 uses coordinates in 8192nds of the reference size: for 1920 x 1080 the point
    // (4096, 2048) becomes (960, 270). Other kinds are taken as pixels. The direction line and
    // point overlays pass through here too, so the last stored rule kind applies to them as well.
    if (m_nRuleKind != 2) return p;
    return POINT{ClampCoordinate(int64_t(p.x) * m_nRefWidth / 8192), ClampCoordinate(int64_t(p.y) * m_nRefHeight / 8192)};
}

int32_t CDisplayManager::TraceCount() const {
    // The count comes from the client unchecked: 0xFFFFFFFF was stored as -1 and reads as 0 here,
    // and 20 reads as 8, the size of m_trace.
    return std::clamp(m_nTraceCount, 0, 8);
}

// Scaling happens here, so callers pass the stored coordinates and must not scale them first.
void CDisplayManager::DrawRuleLine(HDC dc, POINT a, POINT b, COLORREF colour) {
    a = Scaled(a);
    b = Scaled(b);
    StepPen pen(dc, PS_SOLID, 4, colour);
    if (pen) Line(dc, a, b);
}

void CDisplayManager::DrawPoint(HDC dc, POINT p) {
    p = Scaled(p);
    // The green 8 x 8 square comes first and the yellow 6 x 6 square covers its middle, leaving a
    // green border one pixel wide.
    for (int dy = -4; dy <= 3; ++dy)
        for (int dx = -4; dx <= 3; ++dx)
            SetPixel(dc, ClampCoordinate(int64_t(p.x) + dx), ClampCoordinate(int64_t(p.y) + dy), kGreen);
    for (int dy = -3; dy <= 2; ++dy)
        for (int dx = -3; dx <= 2; ++dx)
            SetPixel(dc, ClampCoordinate(int64_t(p.x) + dx), ClampCoordinate(int64_t(p.y) + dy), kYellow);
}

void CDisplayManager::DrawAnalysisLine(const uint8_t* rules, HDC dc) {
    RefreshGeometry();
    for (int i = 0; i < 4; ++i) {
        const uint8_t* rule = rules + size_t(i) * sizeof(AnalysisRule);
        // Both words must be nonzero for the record to be drawn. The point count follows at offset
        // 32 and the packed points start at offset 36, 4 bytes each.
        if (ReadU32(rule + 8) == 0 || ReadU32(rule + 28) == 0) continue;
        const uint32_t count = std::min<uint32_t>(ReadU32(rule + 32), 36);
        if (count == 0) continue;
        POINT points[36];
        for (uint32_t k = 0; k < count; ++k)
            ToPoint(ReadU32(rule + 36 + 4 * k), &points[k]);
        for (uint32_t k = 0; k + 1 < count; ++k)
            DrawRuleLine(dc, points[k], points[k + 1], kYellow);
        // Closes the shape from the last point to the first: four points give three lines in the
        // loop and this one as the fourth.
        DrawRuleLine(dc, points[count - 1], points[0], kYellow);
    }
    // The trace is drawn only while the rule is not done, and it stays open: one point gives a
    // marker, three points give two lines, none gives nothing.
    if (m_nRuleDone == 0) {
        const int32_t count = TraceCount();
        if (count == 1) {
            DrawPoint(dc, m_trace[0]);
        } else {
            for (int32_t k = 0; k + 1 < count; ++k)
                DrawRuleLine(dc, m_trace[k], m_trace[k + 1], kGreen);
        }
    }
}

// No RefreshGeometry is needed here, because with rule kind 1 Scaled returns the points unchanged.
void CDisplayManager::DrawPEARule(HDC dc) {
    const int32_t count = TraceCount();
    if (m_nPeaType == 0) {
        for (const PeaLineRule& rule : m_peaLines) {
            if (rule.enabled == 0) continue;
            POINT a, b;
            ToPoint(rule.a, &a);
            ToPoint(rule.b, &b);
            DrawRuleLine(dc, a, b, kGreen);
            if (rule.bothWays != 0) {
                DrawArrowLine(dc, a, b, kRed);
                DrawArrowLine(dc, b, a, kRed);
            } else {
                DrawArrowLine(dc, a, b, kRed);
            }
        }
        // An odd count marks the last trace point on its own. The parity comes from the stored
        // count, which can be negative (-1 % 2 is -1, not 0), so the check on the clamped count is
        // what keeps the index valid.
        if (m_nTraceCount % 2 != 0 && count > 0) DrawPoint(dc, m_trace[count - 1]);
    } else if (m_nPeaType == 1) {
        // A finished region is drawn from m_peaRegion, with the trace count as its number of
        // points, and needs at least three. Until then the trace itself is drawn as an open line.
        if (m_nRuleDone == 1) {
            if (count > 2) DrawPEARuleItem(dc);
        } else if (count == 1) {
            DrawPoint(dc, m_trace[0]);
        } else {
            for (int32_t k = 0; k + 1 < count; ++k)
                DrawRuleLine(dc, m_trace[k], m_trace[k + 1], kYellow);
        }
    }
}

// Outlines the region, then puts direction arrows on its longest edge. Which way a single arrow
// points depends on where the other points lie relative to that edge.
void CDisplayManager::DrawPEARuleItem(HDC dc) {
    const int32_t n = TraceCount();
    if (n < 1) return;
    POINT p[8];
    for (int32_t k = 0; k < n; ++k)
        ToPoint(m_peaRegion.points[k], &p[k]);
    {
        StepPen pen(dc, PS_SOLID, 2, kYellow);
        if (pen) {
            for (int32_t k = 0; k + 1 < n; ++k)
                Line(dc, p[k], p[k + 1]);
            Line(dc, p[n - 1], p[0]);
        }
    }
    // The longest edge (the closing edge is not one), the first of equal ones.
    int32_t b = 0;
    // Starting below zero lets the first edge win even when its length is 0, as with coinciding
    // points. Squared lengths order the edges just as real lengths would, so no root is needed.
    int64_t longest = -1;
    for (int32_t k = 0; k + 1 < n; ++k) {
        const int64_t dx = int64_t(p[k + 1].x) - p[k].x, dy = int64_t(p[k + 1].y) - p[k].y;
        const int64_t length = dx * dx + dy * dy;
        if (length > longest) {
            longest = length;
            b = k;
        }
    }
    // Past this point p[b + 1] is read, which needs at least two points.
    if (n < 2) return;
    const POINT A = p[b], B = p[b + 1];
    const int64_t x1 = A.x, y1 = A.y, x2 = B.x, y2 = B.y;
    const uint32_t d = m_nPeaDirection;
    if (d == 0) {
        DrawArrowLine(dc, A, B, kRed);
        DrawArrowLine(dc, B, A, kRed);
        return;
    }
    // The region's points on either side of the line through A and B (tolerance 3).
    int32_t side1 = 0, side2 = 0;
    // The difference v - t is the cross product for the line A-B, so its sign tells the side and
    // the edge's own ends give 0. For A(0,0), B(10,0) and a third point (5,8), t = -80 and v = 0,
    // so the point counts for side1. In the vertical case the tolerance is 3 pixels; otherwise it
    // applies to the cross product, not to a distance.
    for (int32_t k = 0; k < n; ++k) {
        const int64_t x = p[k].x, y = p[k].y;
        if (x1 == x2) {
            if (x > x1 + 3) ++side1;
            if (x < x1 - 3) ++side2;
        } else {
            const int64_t t = y * (x1 - x2);
            const int64_t v = (y1 - y2) * x + (x1 * y2 - x2 * y1);
            if (v > t + 3) ++side1;
            if (v < t - 3) ++side2;
        }
    }
    // When no point is clear of the line, both counts are 0 and this branch takes direction 1 as
    // well as 2. In the example above side2 is 0, so direction 1 draws from A to B here and
    // direction 2 from B to A below.
    if ((side1 == 0 && d == 2) || (side2 == 0 && d == 1)) {
        DrawArrowLine(dc, A, B, kRed);
        return;
    }
    if ((side1 == 0 && d == 1) || (side2 == 0 && d == 2)) {
        DrawArrowLine(dc, B, A, kRed);
        return;
    }
    // Both sides: count the crossings of a ray from the edge's midpoint with the other edges.
    const int64_t mx = (x1 + x2) / 2, my = (y1 + y2) / 2;
    int32_t crossings = 0;
    for (int32_t k = 0; k + 1 < n; ++k) {
        if (k == b) continue;
        const int64_t ax = p[k].x, ay = p[k].y, bx = p[k + 1].x, by = p[k + 1].y;
        // The ray runs to the right, or downwards when the longest edge is horizontal, so it never
        // runs along that edge. Another edge counts only if both its ends lie on the ray's side of
        // the midpoint and it reaches across the ray.
        if (y1 != y2) {
            if (ax >= mx && bx >= mx && ((ay >= my && by <= my) || (ay <= my && by >= my))) ++crossings;
        } else {
            if (ay > my && by >= my && ((ax >= mx && bx <= mx) || (ax <= mx && bx >= mx))) ++crossings;
        }
    }
    // True when A is the upper end, or the left end of a level edge. Choosing by this makes the
    // arrow independent of the order in which the two ends are stored.
    const bool aFirst = y1 < y2 || (y1 == y2 && x1 < x2);
    const bool odd = crossings % 2 != 0;
    bool forward; // draw (A, B)
    // With direction 1 and an even number of crossings the arrow is drawn from the upper end to
    // the lower one. An odd number reverses it, and direction 2 reverses it again. Directions
    // above 2 draw no arrow.
    if (d == 1)
        forward = odd ? !aFirst : aFirst;
    else if (d == 2)
        forward = odd ? aFirst : !aFirst;
    else
        return;
    if (forward)
        DrawArrowLine(dc, A, B, kRed);
    else
        DrawArrowLine(dc, B, A, kRed);
}

// Draws an arrow across the middle of p-q, at right angles to it. On screen it points to the
// right-hand side of someone going from p to q, so swapping the two points turns it round.
void CDisplayManager::DrawArrowLine(HDC dc, POINT p, POINT q, COLORREF colour) {
    const int64_t mx = (int64_t(p.x) + q.x) / 2, my = (int64_t(p.y) + q.y) / 2;
    int64_t sx, sy;
    // Vertical and horizontal lines are handled apart because the slope would be a division by
    // zero in the one case and its reciprocal in the other. Coinciding points take the vertical
    // branch.
    if (p.x == q.x) {
        sx = 0;
        sy = q.y < p.y ? 1 : -1;
    } else if (p.y == q.y) {
        sy = 0;
        sx = q.x > p.x ? 1 : -1;
    } else {
        sx = q.x > p.x ? 1 : -1;
        sy = q.y < p.y ? 1 : -1;
    }
    int64_t tx, ty, h1x, h1y, h2x, h2y;
    if (p.x == q.x) {
        tx = mx + 50 * sy, ty = my;
        h1x = mx + 40 * sy, h1y = my - 10;
        h2x = mx + 40 * sy, h2y = my + 10;
    } else if (p.y == q.y) {
        tx = mx, ty = my + 50 * sx;
        h1x = mx - 10, h1y = my + 40 * sx;
        h2x = mx + 10, h2y = my + 40 * sx;
    } else {
        // The slope in double rounded to single precision, the root terms in double (w rounded
        // to single), the offsets and sums in single precision.
        const float k = static_cast<float>(double(int64_t(p.y) - q.y) / double(int64_t(p.x) - q.x));
        const double kd = k;
        // 50 / s is the x part of a 50-pixel step at right angles to the line, and w and wk are
        // the parts of a 10-pixel step along it. From (0,0) to (400,300) the slope is 0.75, which
        // gives steps of 30 and 40 across and 8 and 6 along.
        const double s = std::sqrt(1.0 / (kd * kd) + 1.0);
        const float w = static_cast<float>(std::sqrt(100.0 / (kd * kd + 1.0)));
        const float fx = static_cast<float>(mx), fy = static_cast<float>(my);
        const float ox = static_cast<float>(50.0 / s) * static_cast<float>(sy);
        const float oy = std::fabs(ox / k) * static_cast<float>(sx);
        const float ox2 = static_cast<float>(40.0 / s) * static_cast<float>(sy);
        const float oy2 = std::fabs(ox2 / k) * static_cast<float>(sx);
        const float wk = w * k;
        tx = ClampCoordinate(double(std::trunc(fx + ox)));
        ty = ClampCoordinate(double(std::trunc(fy + oy)));
        h1x = ClampCoordinate(double(std::trunc(fx + ox2 + w)));
        h1y = ClampCoordinate(double(std::trunc(fy + oy2 + wk)));
        h2x = ClampCoordinate(double(std::trunc(fx + ox2 - w)));
        h2y = ClampCoordinate(double(std::trunc(fy + oy2 - wk)));
    }
    // Pulls the arrow back by half its length so that it is centred on the midpoint. From (0,0) to
    // (100,0) the midpoint is (50,0) and the first tip is (50,50); the head becomes (50,25), the
    // tail (50,-25) and the barbs end at (40,15) and (60,15).
    const int64_t ax = (tx + mx) / 2, ay = (ty + my) / 2;
    const POINT head{ClampCoordinate(ax), ClampCoordinate(ay)};
    const POINT tail{ClampCoordinate(2 * mx - ax), ClampCoordinate(2 * my - ay)};
    const POINT barb1{ClampCoordinate(h1x + (mx - ax)), ClampCoordinate(h1y + (my - ay))};
    const POINT barb2{ClampCoordinate(h2x + (mx - ax)), ClampCoordinate(h2y + (my - ay))};
    StepPen pen(dc, PS_SOLID, 3, colour);
    if (!pen) return;
    Line(dc, head, tail);
    Line(dc, head, barb1);
    Line(dc, head, barb2);
}

void CDisplayManager::DrawTexts(HDC dc) {
    RECT client{};
    // Without a valid window the rectangle is empty, so the row test below already stops at row 0.
    if (!GetClientRect(m_hWnd.load(), &client)) client = RECT{};
    m_rcClient = client;
    for (const auto& [id, item] : m_mapDrawText) {
        // Ids above 0x7FFFFFFF were stored as negative keys. They sort first in the map, so they
        // are skipped rather than ending the loop.
        if (id < 0) continue;
        // Row id, 24 pixels each; rows below the client area are not drawn (nor any after them).
        const int64_t top = int64_t(client.top) + 24 * int64_t(id);
        // Stopping is enough because the map is walked in ascending id order, so every later row
        // lies lower still.
        if (top >= client.bottom) break;
        SetBkColor(dc, item.green != 0 ? kGreen : kRed);
        SetBkMode(dc, OPAQUE);
        // The box allows 24 pixels for each byte of text: three bytes end 72 pixels from the left
        // side of the client area.
        RECT box{client.left + 1, static_cast<LONG>(top),
                 ClampCoordinate(int64_t(client.left) + 24 * int64_t(item.text.size())),
                 static_cast<LONG>(top + 24)};
        LOGFONTA lf{};
        lf.lfHeight = 17;
        lf.lfWeight = FW_SEMIBOLD;
        HFONT font = CreateFontIndirectA(&lf);
        if (font == nullptr) continue;
        {
            Selected selected(dc, font);
            DrawTextA(dc, item.text.c_str(), static_cast<int>(item.text.size()), &box, DT_SINGLELINE);
        }
        // The inner block has already put the previous font back, so this one can be deleted.
        DeleteObject(font);
    }
}

void CDisplayManager::DrawDirectionLine(HDC dc) {
    POINT a, b;
    ToPoint(m_dirLine[0], &a);
    ToPoint(m_dirLine[1], &b);
    DrawRuleLine(dc, a, b, kGreen);
    if (m_bDirLineBoth) {
        // The same two points in both orders give two arrows pointing to opposite sides of the
        // line.
        DrawArrowLine(dc, a, b, kRed);
        DrawArrowLine(dc, b, a, kRed);
    } else {
        DrawArrowLine(dc, a, b, kRed);
    }
}

void CDisplayManager::DrawHum(HDC dc) {
    // The stored count comes from the client, so it is cut to the ten points read here. The last
    // line then closes the outline back to the first point.
    const uint32_t count = std::min<uint32_t>(m_hum.pointCount, 10);
    if (count == 0) return;
    StepPen pen(dc, PS_INSIDEFRAME, 6, kRed);
    if (!pen) return;
    auto at = [&](uint32_t i) { return POINT{m_hum.points[i].x, m_hum.points[i].y}; };
    for (uint32_t i = 0; i + 1 < count; ++i)
        Line(dc, at(i), at(i + 1));
    Line(dc, at(count - 1), at(0));
}

void CDisplayManager::DrawImage(HDC dc) {
    // One look at the file per picture: the decoded bitmap is kept until the path, the size or
    // the write time changes.
    WIN32_FILE_ATTRIBUTE_DATA info{};
    // Also covers a file that has disappeared. Clearing m_bImageTried makes the next pass that
    // finds the file load it, even if its size and time are the same as before.
    if (m_strImage.empty() || !GetFileAttributesExA(m_strImage.c_str(), GetFileExInfoStandard, &info)) {
        if (m_hImage != nullptr) DeleteObject(m_hImage);
        m_hImage = nullptr;
        m_bImageTried = false;
        return;
    }
    const uint64_t size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    const uint64_t time = (uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
    // The tried flag also covers failure: a file that could not be decoded leaves a null bitmap
    // and is not read again for every picture, only once its path, size or time changes.
    if (!m_bImageTried || m_strImageLoaded != m_strImage || m_nImageSize != size || m_nImageTime != time) {
        if (m_hImage != nullptr) DeleteObject(m_hImage);
        // LR_CREATEDIBSECTION keeps the file's own pixel format instead of converting it to the
        // display's, so a 32-bit bitmap keeps the alpha channel that AlphaBlend needs.
        m_hImage = static_cast<HBITMAP>(
            LoadImageA(nullptr, m_strImage.c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE | LR_CREATEDIBSECTION));
        m_bImageTried = true;
        m_strImageLoaded = m_strImage;
        m_nImageSize = size;
        m_nImageTime = time;
    }
    if (m_hImage == nullptr) return;
    HDC memory = CreateCompatibleDC(dc);
    if (memory == nullptr) return;
    BITMAP bm{};
    GetObjectA(m_hImage, sizeof(bm), &bm);
    {
        Selected selected(memory, m_hImage);
        // The constant alpha of 255 leaves the blending to each pixel's own alpha, and
        // AC_SRC_ALPHA expects colours already multiplied by it. Source and target sizes are
        // equal, so the image is drawn unscaled at the top left corner.
        AlphaBlend(dc, 0, 0, bm.bmWidth, bm.bmHeight, memory, 0, 0, bm.bmWidth, bm.bmHeight,
                   BLENDFUNCTION{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA});
    }
    // The bitmap is deselected by the end of the block above and outlives this context, as
    // m_hImage is kept for the next picture.
    DeleteDC(memory);
}

void CDisplayManager::DrawROI(HDC dc) {
    StepPen pen(dc, PS_SOLID, 2, kGreen);
    if (!pen) return;
    for (const RoiRecord& roi : m_roi) {
        if (roi.enabled == 0) continue;
        const POINT lt{roi.left, roi.top}, rt{roi.right, roi.top}, lb{roi.left, roi.bottom}, rb{roi.right, roi.bottom};
        // Four separate lines leave the inside untouched, whereas Rectangle would fill it with the
        // context's current brush.
        Line(dc, lt, rt);
        Line(dc, lt, lb);
        Line(dc, lb, rb);
        Line(dc, rt, rb);
    }
}
