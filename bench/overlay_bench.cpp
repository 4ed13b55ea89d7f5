// Overlay drawing cost beside one GDI picture draw, on a 1920x1080 window: one GDIRender::Render
// of a 1080p picture, then the display manager's overlay pass on the window DC with four
// 40-character OSD texts at 5 % height alone and with each overlay kind at its largest in turn.
// Medians of the passes; goals: OSD texts <= 0.2x a picture draw, each kind with them <= 0.5x,
// the full-window image <= 1.0x.
//
// Usage: overlay_bench [passes]   (default 40)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "fixture_writers.h"
#include "orvane_platform.h"
#include "video/DisplayManager.h"
#include "video/GDIRender.h"

namespace {

// One size serves the window, the test picture and the overlay pass, so the costs being compared
// cover the same area.
constexpr int kW = 1920, kH = 1080;

// Needs at least one pass, since the middle element of an empty list does not exist; main clamps
// the argument to 1. With 40 passes it returns element 20 of the sorted times, the upper of the
// two middle ones.
double MedianMs(int passes, const std::function<void()>& run) {
    std::vector<double> ms;
    run(); // warm: fonts, glyphs, the image
    for (int i = 0; i < passes; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

OsdTextInput Osd(int x, int y) {
    OsdTextInput in{};
    in.xPercent = x;
    in.yPercent = y;
    in.heightPercent = 5;
    in.colour = RGB(255, 255, 255);
    // The literal is exactly 40 characters long and is copied without its terminating null; any
    // room left in the field stays zero from the initialisation above.
    std::memcpy(in.text, "OSD 2024-05-06 07:08:09 camera 01 ABCDEF", 40);
    in.fontCode = 1;
    in.transparent = 1;
    return in;
}

} // namespace

int main(int argc, char** argv) {
    const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    HWND window = OrvPlatform_CreateWindow(0, 0, kW, kH, TRUE);

    // One GDI picture draw of a 1080p picture.
    std::vector<uint8_t> yuv(size_t(kW) * kH * 3 / 2);
    // The values run through 0..250 and repeat only after 251 bytes, so the picture is not one
    // flat colour. Byte 36, for example, is 252 % 251 = 1.
    for (size_t i = 0; i < yuv.size(); ++i)
        yuv[i] = uint8_t(i * 7 % 251);
    GDIRender render;
    render.Init(0, window, kW, kH, nullptr);
    // The three planes lie back to back in yuv: 2073600 bytes of Y, then 518400 each of U and V.
    const uint8_t* y = yuv.data();
    const uint8_t* u = y + size_t(kW) * kH;
    const uint8_t* v = u + size_t(kW) * kH / 4;
    // This time is the divisor of every ratio printed below.
    const double draw = MedianMs(passes, [&] { render.Render(y, u, v, kW, kH, kW, nullptr); });

    CDisplayManager display(3);
    display.Init(window);
    // The window DC is fetched and released inside the timed pass, so its cost counts as part of
    // overlay drawing.
    auto pass = [&] {
        HDC dc = GetWindowDC(window);
        display.DrawOverlays(dc, kW, kH);
        ReleaseDC(window, dc);
    };
    const OsdTextInput osd[4] = {Osd(2, 2), Osd(60, 2), Osd(2, 90), Osd(60, 90)};
    for (const OsdTextInput& o : osd)
        display.SetOsdTex(&o);
    // The four texts stay set from here on, so each later figure is the cost of the texts plus one
    // overlay kind.
    const double osdOnly = MedianMs(passes, pass);

    std::printf("overlay_bench: %dx%d window, median of %d passes\n", kW, kH, passes);
    std::printf("  GDI picture draw (1080p)           %8.3f ms\n", draw);
    std::printf("  OSD texts (4 x 40 chars, 5 %%)      %8.3f ms  %.3fx  (goal <= 0.2x)\n", osdOnly, osdOnly / draw);

    // The image: an unchanged 1920x1080 32-bit premultiplied BMP.
    const std::string image =
        (std::filesystem::temp_directory_path() / ("orv_overlay_bench_" + std::to_string(::getpid()) + ".bmp")).string();
    // Premultiplied pixels need colour values no higher than their alpha, which dividing alpha by
    // 2, 3 and 4 ensures. At x = 100, yy = 100, alpha is 200 and the colours are 100, 66 and 50.
    orvfix::SaveFile(image, orvfix::MakeBmp(kW, kH, 32, false, [](int x, int yy) {
                         const uint32_t a = uint32_t((x + yy) & 0xFF);
                         return (a << 24) | ((a / 2) << 16) | ((a / 3) << 8) | (a / 4);
                     }));

    // 36 * 36 cells of 4 bytes make the 5184 bytes passed to SetMontion below; change both
    // together.
    std::vector<uint32_t> grid(36 * 36, 1);
    std::vector<uint8_t> rules(740, 0);
    // Each rule's 36 points form a 6 x 6 lattice, shifted by 1800 per rule. Point 7 of rule 0 is
    // (750, 1600), and the last point of rule 3 is (7150, 6000). The four rules are packed one
    // after another and must fit in the 740 bytes; the rest stays zero.
    for (int r = 0; r < 4; ++r) {
        AnalysisRule rule{};
        rule.present = rule.enabled = 1;
        rule.pointCount = 36;
        for (int k = 0; k < 36; ++k)
            rule.points[k] = ORVANE_PACK_POINT(500 + r * 1800 + (k % 6) * 250, 500 + (k / 6) * 1100);
        std::memcpy(rules.data() + r * sizeof(AnalysisRule), &rule, sizeof(rule));
    }
    POINT trace[8];
    for (int k = 0; k < 8; ++k)
        trace[k] = POINT{300 + 900 * k, 7000 - 500 * k};
    // The end points stay inside the 1920x1080 window: the last line, k = 7, joins (1640, 800) and
    // (1700, 270).
    PeaLineRule lines[8];
    for (int k = 0; k < 8; ++k)
        lines[k] = PeaLineRule{1, 1, 0, ORVANE_PACK_POINT(100 + 220 * k, 100 + 100 * k),
                               ORVANE_PACK_POINT(300 + 200 * k, 900 - 90 * k)};
    PeaRegion region{};
    const int rx[8] = {200, 900, 1500, 1700, 1600, 1000, 400, 150}, ry[8] = {150, 100, 200, 500, 900, 1000, 950, 600};
    for (int k = 0; k < 8; ++k)
        region.points[k] = ORVANE_PACK_POINT(rx[k], ry[k]);
    HumPolygon hum{};
    // The points zigzag: even ones have y = 900 and odd ones y = 200, while x goes from 200 to
    // 1550.
    for (int k = 0; k < 10; ++k)
        hum.points[k] = ORVANE_POINT{200 + 150 * k, k % 2 ? 200 : 900};
    hum.pointCount = 10;
    // The records move right and down with k and stay inside the window; the last one holds 1660,
    // 750, 1860 and 920.
    RoiRecord rois[8];
    for (int k = 0; k < 8; ++k)
        rois[k] = RoiRecord{50 + 230 * k, 50 + 100 * k, 250 + 230 * k, 500 + 60 * k, 0, 1, {}};
    const PackedPoint dirLine[2] = {ORVANE_PACK_POINT(300, 300), ORVANE_PACK_POINT(1500, 800)};
    const POINT point{960, 540};

    // Calling set with 1 turns an overlay on, and with 0 turns it off. The lambdas capture by
    // reference, so the arrays above must live until the measuring loop ends.
    struct Kind {
        const char* name;
        std::function<void(uint8_t)> set;
        double goal;
    };
    const Kind kinds[] = {
        {"motion grid 36 x 36, all set", [&](uint8_t on) { display.SetMontion(on, 36, 36, grid.data(), 5184); }, 0.5},
        {"4 rules of 36 points + trace",
         [&](uint8_t on) { display.SetAnalysiLine(on, 0, 8, rules.data(), 740, trace, sizeof(trace)); }, 0.5},
        {"8 two-way PEA lines",
         [&](uint8_t on) {
             PeaRuleHeader h{0, 0, 0, 0, 0};
             display.SetPEARule(on, &h, 20, lines, sizeof(lines), nullptr, 0);
         },
         0.5},
        {"PEA region",
         [&](uint8_t on) {
             PeaRuleHeader h{1, 8, 0, 1, 1};
             display.SetPEARule(on, &h, 20, &region, sizeof(region), nullptr, 0);
         },
         0.5},
        {"20 draw texts of 40 chars",
         [&](uint8_t on) {
             // This call addresses all texts at once. When switching off it is the only call made,
             // because the loop condition also tests on; when switching on, the loop then sets ids
             // 0 to 19 one by one.
             display.SetDrawText(on, nullptr, 0, OVERLAY_DRAW_TEXT_ALL, 0);
             for (uint32_t id = 0; id < 20 && on; ++id)
                 display.SetDrawText(1, "draw text 0123456789 abcdefghij ABCDEFGH", 40, id, uint8_t(id & 1));
         },
         0.5},
        {"direction line", [&](uint8_t on) { display.SetDirectionLine(on, 1, dirLine, sizeof(dirLine)); }, 0.5},
        {"hum of 10 points", [&](uint8_t on) { display.SetHum(on, &hum, sizeof(hum)); }, 0.5},
        {"8 ROIs", [&](uint8_t on) { display.SetROI(on, rois, sizeof(rois)); }, 0.5},
        {"point", [&](uint8_t on) { display.SetPoint(on, &point, sizeof(point)); }, 0.5},
        {"1920x1080 32-bit image", [&](uint8_t on) { display.SetImage(on, image.c_str()); }, 1.0},
    };
    // The texts alone have to meet their own goal first; each kind measured below can only turn
    // the result to false.
    bool allMet = osdOnly / draw <= 0.2;
    for (const Kind& k : kinds) {
        // Each kind is switched off again before the next, so their costs never add up. First-use
        // work, such as loading the image, falls into the untimed warm-up call of MedianMs.
        k.set(1);
        const double ms = MedianMs(passes, pass);
        k.set(0);
        // With a 4 ms picture draw, for example, a 1.5 ms pass gives 0.375 and meets a goal of
        // 0.5.
        const double ratio = ms / draw;
        allMet = allMet && ratio <= k.goal;
        std::printf("  OSD + %-29s %8.3f ms  %.3fx  (goal <= %.1fx)\n", k.name, ms, ratio, k.goal);
    }
    std::printf("  goals %s\n", allMet ? "met" : "NOT met");
    // The image file has to stay until all kinds have been measured, as SetImage is given only its
    // path.
    std::filesystem::remove(image);
    OrvPlatform_DestroyWindow(window);
    // The exit code is 0 even when a goal is missed; the verdict is only in the printed line.
    return 0;
}
