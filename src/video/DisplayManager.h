// The per-port display manager: counts the played and rendered frames, hands decoded pictures to
// the client's display and decode callbacks, keeps the picture size, display type, decode-callback
// mode, overlay mode and display-region records, and runs the draw hook after every picture a
// renderer draws. It also plays the port's decoded sound: the client's audio and decode callbacks
// get every block, and its render manager's wave-out player plays it with the port's volume and
// wave gain. (The overlays join it with the overlay work.)
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OrvaneModule.h"

#include "video/RenderManager.h"
#include "windows.h"

// One display region 0..15 as the display manager sees it; the renderers that draw the regions
// belong to the play graph's decoder.
struct DisplayRegion {
    int32_t m_nId = -1; // the region number while in use, -1 when free
    RECT m_rcSrc{};     // the part of the picture the region shows, in picture pixels
    uint32_t m_bEnable = 0;
};

constexpr int32_t DISPLAY_REGION_COUNT = 16;

// One OSD text as the display manager keeps it (its font is made at its first drawing).
struct OsdText {
    uint32_t id = 0;
    int32_t xPercent = 0;
    int32_t yPercent = 0;
    COLORREF colour = 0;
    char text[256] = {};
    uint32_t fontCode = 0;
    int32_t heightPercent = 0;
    HFONT font = nullptr;
    uint32_t bold = 0;
    uint32_t transparent = 0;
    COLORREF background = 0;
};

struct DrawTextItem {
    std::string text;
    uint32_t green = 0; // 1: green background, 0: red
};

constexpr int32_t OVERLAY_GRID_MAX = 36;
constexpr uint32_t OVERLAY_GRID_BYTES = OVERLAY_GRID_MAX * OVERLAY_GRID_MAX * 4; // 5184
constexpr uint32_t OVERLAY_RULES_BYTES = 740;
constexpr uint32_t OVERLAY_DRAW_TEXT_ALL = 0xFFFFFFFFu;
constexpr uint32_t DISPLAY_PLAYED_NONE = 0xFFFFFFFFu;

class CDisplayManager {
public:
    explicit CDisplayManager(int32_t port);
    ~CDisplayManager();
    CDisplayManager(const CDisplayManager&) = delete;
    CDisplayManager& operator=(const CDisplayManager&) = delete;

    // 0 initialised; 1 for a null window (nothing stored).
    int32_t Init(HWND window);
    // Not initialised any more; counters back to their initial values; every region's
    // renderer view closed (the records stay). 0.
    int32_t Reset();
    // One video notice for n frames. y null: the frame gave no picture and is only counted.
    // With a picture (planes y, u, v of width x height): counted, rendered-frame count + 1, then
    // the client's display callback and decode callback (video mode) get it. 0 handled; 1 for
    // another port, or for a picture while not initialised.
    int32_t OnVideoFrame(int32_t port, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width,
                         int32_t height, uint32_t n);

    // Decode-callback mode: 1 video, 2 audio, 3 both. Stored without a check; returns 1.
    int32_t SetDecCallBackMode(uint32_t mode);
    uint32_t GetDecCallBackMode() const { return m_nDecCBMode.load(); }
    void SetPictureSize(int32_t width, int32_t height);
    int32_t GetPictureWidth() const { return m_nWidth.load(); }
    int32_t GetPictureHeight() const { return m_nHeight.load(); }
    void GetPictureSize(int32_t* width, int32_t* height) const;

    // The played-frame count; a count still at its initial value reads as 0 (at most 30 times
    // in a row without a picture between them).
    uint32_t GetPlayedFrames();
    uint32_t GetRenderedFrames() const { return m_nRenderedFrames.load(); }
    // Taken when 0 <= n < the port's file frame count; otherwise nothing.
    void SetPlayedFrames(int32_t n);

    // 1 for the types 1 (normal) and 2 (quarter size); 0 otherwise, nothing stored.
    int32_t SetDisplayType(uint32_t type);
    uint32_t GetDisplayType() const { return m_nDisplayType.load(); }
    int32_t SetOverlayMode(uint32_t enable, uint32_t colorKey);
    uint32_t GetOverlayMode() const { return m_nRenderType.load() == 1 ? 1 : 0; }
    uint32_t GetColorKey() const { return m_nColorKey.load(); }
    void SetAdaptation(uint8_t) {}
    // Region 0 is the main display's source rectangle; 1..15 the regions. 1 or 0 (refused).
    int32_t SetDisplayRegion(int32_t region, HWND window, const RECT* rect, uint32_t enable);
    DisplayRegion GetRegion(int32_t region) const;
    RECT GetDisplayRect() const;
    // 0; 1 for a region outside 0..15.
    int32_t ShowRegion(int32_t region, const uint8_t* picture);
    // The player's repaint request: 0 done, 1 skipped.
    int32_t renderVideo();
    // Halves a planar YUV 4:2:0 picture in place (every second pixel of every second row).
    static void HalveI420(uint8_t* y, uint8_t* u, uint8_t* v, int32_t width, int32_t height);

    // The draw hook every renderer calls after a picture: the client's draw callback of the port
    // on the device context that shows the picture, then the port's overlays on top. Ports
    // outside 0..159 get nothing.
    static void DrawHook(uint32_t port, HDC dc, int32_t drawWidth, int32_t drawHeight, int32_t pictureWidth,
                         int32_t pictureHeight);

    // ---- overlay settings (client threads; all under m_osdLock, as is the drawing pass) ----
    // Lengths beyond a field's capacity are cut to it; null data stores nothing.
    uint32_t SetOsdTex(const OsdTextInput* input);
    int32_t DeleteOsdTex(uint32_t id);
    void SetDrawTextEnable(uint8_t enable);
    // id 0xFFFFFFFF removes every draw text; an id already present keeps its text. 1.
    int32_t SetDrawText(uint8_t enable, const char* text, uint32_t length, uint32_t id, uint8_t green);
    // Reads exactly 5184 bytes of grid (36 x 36 u32). 1.
    int32_t SetMontion(uint8_t enable, uint32_t rows, uint32_t cols, const void* grid, uint32_t length);
    void GetMontion(void* out, uint32_t length);
    // Reads exactly 740 bytes of rules.
    void SetAnalysiLine(uint8_t enable, uint32_t ruleDone, uint32_t traceCount, const void* rules,
                        uint32_t rulesLength, const void* trace, uint32_t traceLength);
    void SetPEARule(uint8_t enable, const void* header, uint32_t headerLength, const void* rulePoints,
                    uint32_t rulePointsLength, const void* trace, uint32_t traceLength);
    void SetHum(uint8_t enable, const void* hum, uint32_t length);
    void SetImage(uint8_t enable, const char* path);
    void SetPoint(uint8_t enable, const void* point, uint32_t length);
    void SetDirectionLine(uint8_t enable, uint32_t bothWays, const void* line, uint32_t length);
    void SetROI(uint8_t enable, const void* rois, uint32_t length);
    // The main render manager's frame of the region; it has no renderer here: nothing.
    void RectangleRegion(const RECT*) {}

    // Draws the OSD texts and the first enabled overlay kind into dc (drawWidth x drawHeight).
    void DrawOverlays(HDC dc, int32_t drawWidth, int32_t drawHeight);
    static void ToPoint(uint32_t packed, POINT* out);

    // ---- sound -------------------------------------------------------------------------------
    // One decoded PCM block: the audio and decode callbacks, then the wave-out player (after the
    // wave gain); a new format reopens the player. 0; 1 for another port.
    int32_t OnAudioFrame(int32_t port, const uint8_t* data, uint32_t len, uint32_t bits, uint32_t sampleRate,
                         uint32_t channels);
    // 1 opened or no format yet; 0 the open failed.
    int32_t OpenAudio();
    int32_t CloseAudio();
    // The volume word of both channels, applied to the wave-out device. 1.
    int32_t SetVolume(uint16_t volume);
    uint32_t GetVolume() const { return m_nVolume.load() & 0xFFFF; }
    uint32_t GetVolumeWord() const { return m_nVolume.load(); }
    int32_t SetWaveCoef(int32_t coef);
    int32_t GetWaveCoef() const { return m_nWaveCoef.load(); }
    // The format of the last audio block (0s before the first).
    void GetAudioFormat(uint32_t* bits, uint32_t* sampleRate, uint32_t* channels) const;
    CRenderManager& GetRender() { return m_render; }
    // Back to no format, as constructed (tests: the manager outlives the players of its port).
    void ClearAudioFormat() { m_audioFormat.store(0); }
    // The wave gain (coef + 100) / 100 in place, for 8 and 16 bits (1); any other bits: 0.
    static int32_t AdjustWave(uint8_t* data, uint32_t len, uint32_t bits, int32_t coef);

    bool IsInit() const { return m_bInit.load() != 0; }
    HWND GetWindow() const { return m_hWnd.load(); }

    const int32_t m_nPort;

private:
    // n more frames played.
    void AddPlayedFrames(uint32_t n);
    // The quarter-size picture of the display type 2 (the renderers draw the full pictures).
    void PrepareQuarter(const uint8_t* y, int32_t width, int32_t height);

    // Overlay drawing (under m_osdLock).
    void DrawOsdTexts(HDC dc, int32_t width, int32_t height);
    void RefreshGeometry();
    void CalcMotionGrid();
    void DrawMotionGrid(HDC dc);
    void DrawMotionCell(int32_t row, int32_t col, uint32_t flag, HDC dc);
    void DrawAnalysisLine(const uint8_t* rules, HDC dc);
    void DrawPEARule(HDC dc);
    void DrawPEARuleItem(HDC dc);
    void DrawTexts(HDC dc);
    void DrawDirectionLine(HDC dc);
    void DrawHum(HDC dc);
    void DrawImage(HDC dc);
    void DrawPoint(HDC dc, POINT p);
    void DrawROI(HDC dc);
    void DrawRuleLine(HDC dc, POINT a, POINT b, COLORREF colour);
    void DrawArrowLine(HDC dc, POINT p, POINT q, COLORREF colour);
    POINT Scaled(POINT p) const;
    int32_t TraceCount() const;

    DisplayRegion m_regions[DISPLAY_REGION_COUNT];
    // The quarter-size picture: the play thread and client threads (refreshes) both make it, and
    // a larger picture replaces the buffer, so m_workLock covers the buffer and every copy into it.
    std::mutex m_workLock;
    std::unique_ptr<uint8_t[]> m_pWorkBuf;
    size_t m_nWorkBufLen = 0;
    std::atomic<int32_t> m_nWidth{352};
    std::atomic<int32_t> m_nHeight{288};
    std::atomic<uint32_t> m_nPlayedFrames{DISPLAY_PLAYED_NONE};
    std::atomic<uint32_t> m_nRenderedFrames{0};
    std::atomic<int32_t> m_nPlayedFixCount{0};
    std::atomic<uint32_t> m_nRenderType{0};
    std::atomic<uint32_t> m_nColorKey{0};
    std::atomic<uint32_t> m_nDecCBMode{3};
    std::atomic<uint32_t> m_nDisplayType{1};
    std::atomic<uint8_t> m_bInit{0};
    RECT m_rcDisplay{};
    std::atomic<HWND> m_hWnd{nullptr};
    std::atomic<uint32_t> m_nVolume{0x7FFF7FFFu};
    std::atomic<int32_t> m_nWaveCoef{0};
    // The format of the last audio block: bits in 0..15, channels in 16..31, rate in 32..63, read
    // and written as one word (the play or audio thread writes it, client threads read it).
    std::atomic<uint64_t> m_audioFormat{0};
    CRenderManager m_render;
    // Guards the region records and the main display rectangle (client threads set them while
    // the play thread reads them).
    mutable std::mutex m_regionLock;

    // ---- overlays: every field below is guarded by m_osdLock ----
    std::mutex m_osdLock;
    std::vector<OsdText> m_vecOsd;
    uint32_t m_nNextOsdId = 1;
    RECT m_rcWindow{};
    RECT m_rcGrid{};
    uint8_t m_bShowMontion = 0;
    uint8_t m_bShowRule = 0;
    uint8_t m_bShowDrawText = 0;
    uint8_t m_bShowHum = 0;
    uint8_t m_bShowROI = 0;
    uint8_t m_bShowDirLine = 0;
    uint8_t m_bDirLineBoth = 0;
    uint8_t m_bShowPoint = 0;
    uint8_t m_bShowImage = 0;
    uint32_t m_nRuleDone = 0;
    int32_t m_nGridCols = 16;
    int32_t m_nGridRows = 16;
    uint32_t m_nRuleKind = 0; // 0 none, 1 PEA rule, 2 analysis line
    double m_dCellWidth = 0;
    double m_dCellHeight = 0;
    uint32_t m_grid[OVERLAY_GRID_MAX][OVERLAY_GRID_MAX] = {};
    int32_t m_nTraceCount = 0;
    int32_t m_nRefWidth = 0;
    int32_t m_nRefHeight = 0;
    uint32_t m_nPeaType = 0;
    uint32_t m_nPeaDirection = 0;
    RECT m_rcClient{};
    uint8_t m_analysisRules[OVERLAY_RULES_BYTES] = {};
    PeaLineRule m_peaLines[8] = {};
    PeaRegion m_peaRegion{};
    HumPolygon m_hum{};
    RoiRecord m_roi[8] = {};
    POINT m_point{};
    uint32_t m_dirLine[2] = {};
    POINT m_trace[8] = {};
    std::string m_strImage;
    std::map<int32_t, DrawTextItem> m_mapDrawText;
    // The image overlay's decoded bitmap and the file it came from (path, size, write time):
    // loaded again only when one of them changes.
    HBITMAP m_hImage = nullptr;
    std::string m_strImageLoaded;
    uint64_t m_nImageSize = 0;
    uint64_t m_nImageTime = 0;
    bool m_bImageTried = false;
};
