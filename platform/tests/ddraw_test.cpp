// The DirectDraw 7 software devices: enumeration, devices per monitor, surface layouts, blits
// to surfaces and to the clipper's window, device contexts, overlays, loss and mode changes.
#include "ddraw.h"
#include "orvane_platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "../../tests/video/VideoTestUtil.h"

namespace {

using video_test::ExpectedPixel;
using video_test::Near;
using video_test::Yuv;

// Every test here runs against software devices that are reset before and after it, with the
// default monitor layout put back. Tests release their own surfaces and devices, while windows are
// left to the fixture. The helpers hand out plain COM pointers, so the caller owns one reference
// to whatever they return.
class DDraw : public ::testing::Test {
protected:
    void SetUp() override {
        OrvPlatform_DDrawReset();
        // Tests that set no layout of their own count on what this gives: a primary monitor of
        // 1920 x 1080.
        OrvPlatform_SetMonitors(nullptr, 0);
    }
    void TearDown() override {
        for (HWND w : windows_) OrvPlatform_DestroyWindow(w);
        OrvPlatform_DDrawReset();
        OrvPlatform_SetMonitors(nullptr, 0);
        // The counts are read last, after the windows are gone and the devices reset. Objects,
        // surfaces and clippers must all stand at zero by then.
        OrvDDrawCounts counts{};
        OrvPlatform_DDrawGetCounts(&counts);
        EXPECT_EQ(counts.objects, 0);
        EXPECT_EQ(counts.surfaces, 0);
        EXPECT_EQ(counts.clippers, 0);
    }
    // The handle is remembered in windows_, so a test must not destroy the window itself.
    HWND Window(int x, int y, int w, int h) {
        HWND window = OrvPlatform_CreateWindow(x, y, w, h, TRUE);
        windows_.push_back(window);
        return window;
    }
    // A null guid opens the primary monitor's device. EXPECT is used because ASSERT cannot return
    // from a function with a result, so a failed creation is recorded and null comes back to the
    // caller.
    static IDirectDraw7* Open(GUID* guid = nullptr) {
        IDirectDraw7* dd = nullptr;
        EXPECT_EQ(DirectDrawCreateEx(guid, reinterpret_cast<void**>(&dd), IID_IDirectDraw7, nullptr), DD_OK);
        if (dd != nullptr) {
            // DirectDraw wants a cooperative level before any surface is created. DDSCL_NORMAL
            // needs no window, hence the null.
            EXPECT_EQ(dd->SetCooperativeLevel(nullptr, DDSCL_NORMAL), DD_OK);
        }
        return dd;
    }
    static DDSURFACEDESC2 Desc() {
        DDSURFACEDESC2 d;
        std::memset(&d, 0, sizeof(d));
        // DirectDraw tells record versions apart by dwSize, so it must be set before every call
        // that takes the record. The zeroed rest means that no field is claimed until dwFlags
        // names it.
        d.dwSize = sizeof(d);
        return d;
    }
    // A failure is not reported as a test failure here: the caller gets null and, if it passed
    // result, the code. That lets tests ask for surfaces that must be refused.
    static IDirectDrawSurface7* Offscreen(IDirectDraw7* dd, int w, int h, bool yv12, HRESULT* result = nullptr) {
        DDSURFACEDESC2 d = Desc();
        d.dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT;
        d.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN | DDSCAPS_VIDEOMEMORY;
        d.dwWidth = DWORD(w);
        d.dwHeight = DWORD(h);
        d.ddpfPixelFormat.dwSize = sizeof(DDPIXELFORMAT);
        if (yv12) {
            d.ddpfPixelFormat.dwFlags = DDPF_FOURCC;
            d.ddpfPixelFormat.dwFourCC = MAKEFOURCC('Y', 'V', '1', '2');
        } else {
            // The masks put red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7. The top
            // byte belongs to no channel, which is why later comparisons mask it off.
            d.ddpfPixelFormat.dwFlags = DDPF_RGB;
            d.ddpfPixelFormat.dwRGBBitCount = 32;
            d.ddpfPixelFormat.dwRBitMask = 0xFF0000;
            d.ddpfPixelFormat.dwGBitMask = 0xFF00;
            d.ddpfPixelFormat.dwBBitMask = 0xFF;
        }
        IDirectDrawSurface7* s = nullptr;
        HRESULT hr = dd->CreateSurface(&d, &s, nullptr);
        if (result != nullptr) *result = hr;
        return s;
    }
    // No size is given, because a primary surface takes that of the display mode. With a null
    // window it gets no clipper, a case one of the tests needs.
    static IDirectDrawSurface7* Primary(IDirectDraw7* dd, HWND window) {
        DDSURFACEDESC2 d = Desc();
        d.dwFlags = DDSD_CAPS;
        d.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
        IDirectDrawSurface7* p = nullptr;
        EXPECT_EQ(dd->CreateSurface(&d, &p, nullptr), DD_OK);
        if (p != nullptr && window != nullptr) {
            IDirectDrawClipper* c = nullptr;
            EXPECT_EQ(dd->CreateClipper(0, &c, nullptr), DD_OK);
            EXPECT_EQ(c->SetHWnd(0, window), DD_OK);
            EXPECT_EQ(p->SetClipper(c), DD_OK);
            c->Release(); // the primary keeps it
        }
        return p;
    }
    // Fills a locked YV12 surface with one colour.
    static void FillYv12(IDirectDrawSurface7* s, Yuv c) {
        // ASSERT leaves only this helper, not the test that called it, so a failed Lock is
        // followed by the test's further checks.
        DDSURFACEDESC2 d = Desc();
        ASSERT_EQ(s->Lock(nullptr, &d, DDLOCK_WAIT, nullptr), DD_OK);
        uint8_t* m = static_cast<uint8_t*>(d.lpSurface);
        // The planes lie one after the other: Y, then V, then U, the last two with half the pitch
        // and half the rows. With pitch 64 and 32 rows, Y takes 2048 bytes, V the 512 from 2048
        // and U the 512 from 2560. This needs an even height. Using the pitch instead of the width
        // fills the padding too.
        const size_t p = size_t(d.lPitch), h = d.dwHeight;
        std::memset(m, c.y, p * h);
        std::memset(m + p * h, c.v, p / 2 * h / 2);
        std::memset(m + p * h * 5 / 4, c.u, p / 2 * h / 2);
        ASSERT_EQ(s->Unlock(nullptr), DD_OK);
    }
    // x and y are client coordinates and are not checked, so they must lie inside the window. The
    // pixels come as one block whose rows are as long as the client area is wide.
    static uint32_t PixelAt(HWND w, int x, int y) {
        std::vector<uint32_t> px = video_test::ReadPixels(w);
        RECT r{};
        GetClientRect(w, &r);
        return px[size_t(y) * r.right + x];
    }

    std::vector<HWND> windows_;
};

// The three vectors run in parallel, with one entry for each callback. nullGuid is kept apart
// because a null pointer is stored as a zeroed GUID, which could not be told from a real zeroed
// one.
struct Enumerated {
    std::vector<bool> nullGuid;
    std::vector<GUID> guids;
    std::vector<HMONITOR> monitors;
};
// The GUID is copied by value so that it can be used after the enumeration has ended. Returning
// TRUE asks for the next device; FALSE would end the enumeration.
BOOL Collect(GUID* guid, LPSTR, LPSTR, LPVOID context, HMONITOR monitor) {
    auto* e = static_cast<Enumerated*>(context);
    e->nullGuid.push_back(guid == nullptr);
    e->guids.push_back(guid ? *guid : GUID{});
    e->monitors.push_back(monitor);
    return TRUE;
}

TEST_F(DDraw, EnumerationGivesTheDriverThenOneDevicePerMonitorInLayoutOrder) {
    const RECT two[] = {{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}};
    ASSERT_TRUE(OrvPlatform_SetMonitors(two, 2));
    Enumerated plain;
    EXPECT_EQ(DirectDrawEnumerateExA(&Collect, &plain, 0), DD_OK);
    // Without the flag only the driver entry with its null guid is reported, even though two
    // monitors are set.
    EXPECT_EQ(plain.nullGuid, std::vector<bool>({true}));

    Enumerated all;
    EXPECT_EQ(DirectDrawEnumerateExA(&Collect, &all, DDENUM_ATTACHEDSECONDARYDEVICES), DD_OK);
    // ASSERT, because the lines below index entries 1 and 2.
    ASSERT_EQ(all.nullGuid, std::vector<bool>({true, false, false}));
    // x = 5 lies on the first monitor and x = 2000 on the second, which starts at 1920. The
    // entries must therefore follow the order of the layout.
    EXPECT_EQ(all.monitors[1], MonitorFromPoint(POINT{5, 5}, MONITOR_DEFAULTTONULL));
    EXPECT_EQ(all.monitors[2], MonitorFromPoint(POINT{2000, 5}, MONITOR_DEFAULTTONULL));
    EXPECT_NE(std::memcmp(&all.guids[1], &all.guids[2], sizeof(GUID)), 0);
    // The guid is fixed by the index: the same on a second enumeration.
    Enumerated again;
    DirectDrawEnumerateExA(&Collect, &again, DDENUM_ATTACHEDSECONDARYDEVICES);
    EXPECT_EQ(std::memcmp(&all.guids[2], &again.guids[2], sizeof(GUID)), 0);

    // The second device reports its monitor's mode; null and all-zero guids the primary's.
    const RECT modes[] = {{0, 0, 1920, 1080}, {1920, 0, 3200, 1024}};
    ASSERT_TRUE(OrvPlatform_SetMonitors(modes, 2));
    GUID zero{};
    // all.guids[2] was collected under the earlier layout and must still open the second monitor.
    // That one now spans 1920 to 3200, so its width is 1280.
    for (GUID* guid : {static_cast<GUID*>(nullptr), &zero, &all.guids[2]}) {
        IDirectDraw7* dd = Open(guid);
        ASSERT_NE(dd, nullptr);
        DDSURFACEDESC2 mode = Desc();
        EXPECT_EQ(dd->GetDisplayMode(&mode), DD_OK);
        EXPECT_EQ(mode.dwWidth, guid == &all.guids[2] ? 1280u : 1920u);
        EXPECT_EQ(mode.ddpfPixelFormat.dwRGBBitCount, 32u);
        dd->Release();
    }
    GUID foreign{1, 2, 3, {4}};
    void* dd = nullptr;
    EXPECT_EQ(DirectDrawCreateEx(&foreign, &dd, IID_IDirectDraw7, nullptr), DDERR_INVALIDDIRECTDRAWGUID);
    EXPECT_EQ(dd, nullptr);
}

TEST_F(DDraw, SurfaceLayoutsPitchesAndRecordSizes) {
    IDirectDraw7* dd = Open();
    DDSURFACEDESC2 bad = Desc();
    bad.dwSize = 124; // the DirectDraw 1 record
    IDirectDrawSurface7* s = nullptr;
    EXPECT_EQ(dd->CreateSurface(&bad, &s, nullptr), DDERR_INVALIDPARAMS);
    // align is the pitch alignment in bytes and pitch the expected result. YV12 counts one byte
    // per pixel: 352 rounds up to 6 * 64 = 384. RGB32 counts four: 705 * 4 = 2820 rounds up to
    // 2880. Width 3 with alignment 1 still gives 4, so that half the pitch is whole and holds the
    // two chroma samples of a row.
    struct Case {
        int w, h;
        bool yv12;
        int align;
        LONG pitch;
    } cases[] = {{352, 288, true, 64, 384}, {1, 1, true, 64, 64}, {705, 3, false, 64, 2880}, {3, 2, true, 1, 4},
                 {1920, 1080, true, 0, 1920}};
    for (const Case& c : cases) {
        // Must come before the surface is created, since the pitch of the new surface is what each
        // case checks.
        OrvPlatform_DDrawSetPitchAlignment(c.align);
        IDirectDrawSurface7* surface = Offscreen(dd, c.w, c.h, c.yv12);
        ASSERT_NE(surface, nullptr) << c.w;
        DDSURFACEDESC2 d = Desc();
        ASSERT_EQ(surface->Lock(nullptr, &d, DDLOCK_WAIT, nullptr), DD_OK);
        EXPECT_EQ(d.lPitch, c.pitch) << c.w;
        EXPECT_EQ(d.dwWidth, DWORD(c.w));
        EXPECT_EQ(d.ddpfPixelFormat.dwFlags, c.yv12 ? DDPF_FOURCC : DDPF_RGB);
        // Every byte of the layout can be written: the last U row ends inside the block.
        uint8_t* m = static_cast<uint8_t*>(d.lpSurface);
        if (c.yv12) {
            // For 352 x 288 with pitch 384, U starts at 138240 and its 144 rows of 192 bytes end
            // at 165888, which is pitch * height * 3 / 2. The row count is rounded up so that an
            // odd height keeps its last chroma row.
            const size_t u = size_t(d.lPitch) * c.h * 5 / 4;
            std::memset(m + u, 1, size_t(d.lPitch / 2) * ((c.h + 1) / 2));
        } else {
            std::memset(m, 1, size_t(d.lPitch) * c.h);
        }
        // A surface can be locked once at a time. DDLOCK_WAIT does not change that: the second
        // Lock returns an error instead of waiting for an Unlock that this same thread would have
        // to make.
        EXPECT_EQ(surface->Lock(nullptr, &d, DDLOCK_WAIT, nullptr), DDERR_SURFACEBUSY);
        EXPECT_EQ(surface->Unlock(nullptr), DD_OK);
        EXPECT_EQ(surface->Unlock(nullptr), DDERR_NOTLOCKED);
        DDSURFACEDESC2 g = Desc();
        EXPECT_EQ(surface->GetSurfaceDesc(&g), DD_OK);
        EXPECT_EQ(g.ddpfPixelFormat.dwFlags, d.ddpfPixelFormat.dwFlags);
        surface->Release();
    }
    HRESULT hr = DD_OK;
    EXPECT_EQ(Offscreen(dd, 0, 10, true, &hr), nullptr);
    EXPECT_EQ(hr, DDERR_INVALIDPARAMS);
    dd->Release();
}

TEST_F(DDraw, BltConvertsYv12WithTheGdiColoursAndStretches) {
    IDirectDraw7* dd = Open();
    IDirectDrawSurface7* yv12 = Offscreen(dd, 64, 32, true);
    IDirectDrawSurface7* rgb = Offscreen(dd, 128, 64, false);
    const Yuv red = video_test::Palette()[0];
    FillYv12(yv12, red);
    // Null rectangles stand for the whole surface on both sides, so 64 x 32 fills 128 x 64.
    EXPECT_EQ(rgb->Blt(nullptr, yv12, nullptr, 0, nullptr), DD_OK); // 2x stretch
    DDSURFACEDESC2 d = Desc();
    ASSERT_EQ(rgb->Lock(nullptr, &d, DDLOCK_WAIT, nullptr), DD_OK);
    const uint32_t* px = static_cast<const uint32_t*>(d.lpSurface);
    // First, middle and last rows and columns are sampled, so a stretch that stops short shows up.
    // lPitch is in bytes and px steps by four, hence the division. The tolerance of 2 leaves room
    // for rounding in the colour conversion.
    for (int y : {0, 31, 63})
        for (int x : {0, 64, 127})
            EXPECT_TRUE(Near(px[size_t(y) * (d.lPitch / 4) + x], ExpectedPixel(red), 2)) << x << "," << y;
    rgb->Unlock(nullptr);

    // One column wider than the 64 of the source: rectangles that leave the surface are refused,
    // not clipped. The same goes for the destination below, which runs to 200 on a surface 128
    // wide, and for one of zero width.
    RECT outside{0, 0, 65, 32};
    EXPECT_EQ(rgb->Blt(nullptr, yv12, &outside, 0, nullptr), DDERR_INVALIDRECT);
    RECT wild{100, 0, 200, 10};
    EXPECT_EQ(rgb->Blt(&wild, yv12, nullptr, DDBLT_ASYNC, nullptr), DDERR_INVALIDRECT);
    RECT empty{5, 5, 5, 9};
    EXPECT_EQ(rgb->Blt(&empty, yv12, nullptr, 0, nullptr), DDERR_INVALIDRECT);

    // A device context over the RGB32 surface draws into its memory (pitch apart).
    HDC dc = nullptr;
    // The surface stays busy until ReleaseDC, so the Blt fails, and the Lock further down has to
    // come after the release.
    ASSERT_EQ(rgb->GetDC(&dc), DD_OK);
    EXPECT_EQ(rgb->Blt(nullptr, yv12, nullptr, 0, nullptr), DDERR_SURFACEBUSY);
    SetPixel(dc, 3, 2, RGB(1, 2, 3));
    EXPECT_EQ(rgb->ReleaseDC(dc), DD_OK);
    ASSERT_EQ(rgb->Lock(nullptr, &d, DDLOCK_WAIT, nullptr), DD_OK);
    // Pixel (3, 2) is two pitches down and three pixels in. RGB(1, 2, 3) keeps red in its low
    // byte, while the surface keeps red highest, so the value read is 0x010203.
    EXPECT_EQ(static_cast<const uint32_t*>(d.lpSurface)[2 * (d.lPitch / 4) + 3] & 0xFFFFFF, 0x010203u);
    rgb->Unlock(nullptr);
    HDC none = nullptr;
    EXPECT_EQ(yv12->GetDC(&none), DDERR_UNSUPPORTED);
    rgb->Release();
    yv12->Release();
    dd->Release();
}

TEST_F(DDraw, PrimaryBltLandsInTheClipperWindowClippedToItsMonitor) {
    const RECT two[] = {{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}};
    ASSERT_TRUE(OrvPlatform_SetMonitors(two, 2));
    // A window across both monitors: only its part on the device's monitor is drawn.
    HWND across = Window(1820, 100, 200, 100);
    HWND other = Window(0, 0, 50, 50);
    IDirectDraw7* dd = Open();
    IDirectDrawSurface7* yv12 = Offscreen(dd, 32, 32, true);
    const Yuv green = video_test::Palette()[1];
    FillYv12(yv12, green);

    IDirectDrawSurface7* bare = Primary(dd, nullptr);
    RECT whole{0, 0, 1920, 1080};
    EXPECT_EQ(bare->Blt(&whole, yv12, nullptr, DDBLT_ASYNC, nullptr), DD_OK); // no clipper: nothing lands
    EXPECT_EQ(PixelAt(other, 10, 10), 0u);
    bare->Release();

    IDirectDrawSurface7* primary = Primary(dd, across);
    // The destination on a primary is in screen coordinates, while PixelAt takes client ones.
    // Client column 99 is screen column 1919, the last on the device's monitor, and column 100 is
    // 1920, the first beyond it.
    RECT windowRect{1820, 100, 2020, 200}; // stretched 32 -> 200 x 100
    EXPECT_EQ(primary->Blt(&windowRect, yv12, nullptr, DDBLT_ASYNC, nullptr), DD_OK);
    EXPECT_TRUE(Near(PixelAt(across, 5, 5), ExpectedPixel(green), 2));
    EXPECT_TRUE(Near(PixelAt(across, 99, 99), ExpectedPixel(green), 2));
    EXPECT_EQ(PixelAt(across, 100, 5), 0u); // on the other monitor
    EXPECT_EQ(PixelAt(other, 10, 10), 0u);  // not the clipper's window
    primary->Release();
    yv12->Release();
    dd->Release();
}

TEST_F(DDraw, LostSurfacesAndDisplayModeChanges) {
    IDirectDraw7* dd = Open();
    HWND window = Window(0, 0, 64, 64);
    IDirectDrawSurface7* primary = Primary(dd, window);
    IDirectDrawSurface7* yv12 = Offscreen(dd, 64, 64, true);
    // Loss hits the primary and the offscreen surface alike. Each has to be restored by its own
    // Restore call before it can be used again.
    OrvPlatform_DDrawLoseSurfaces();
    DDSURFACEDESC2 d = Desc();
    EXPECT_EQ(yv12->Lock(nullptr, &d, DDLOCK_WAIT, nullptr), DDERR_SURFACELOST);
    EXPECT_EQ(primary->Blt(nullptr, yv12, nullptr, 0, nullptr), DDERR_SURFACELOST);
    HDC dc = nullptr;
    EXPECT_EQ(primary->GetDC(&dc), DDERR_SURFACELOST);
    EXPECT_EQ(yv12->IsLost(), DDERR_SURFACELOST);
    EXPECT_EQ(yv12->Restore(), DD_OK);
    EXPECT_EQ(primary->Restore(), DD_OK);
    EXPECT_EQ(yv12->IsLost(), DD_OK);
    EXPECT_EQ(yv12->Lock(nullptr, &d, DDLOCK_WAIT, nullptr), DD_OK);
    yv12->Unlock(nullptr);

    const HMONITOR before = MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST);
    ASSERT_TRUE(OrvPlatform_ChangeDisplayMode(0, 1280, 720));
    EXPECT_EQ(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), before); // the handle stays
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1280);
    EXPECT_EQ(yv12->IsLost(), DDERR_SURFACELOST);
    // A primary is tied to the mode it was created in, so it cannot come back at 1280 x 720. The
    // offscreen surface has a size of its own and can.
    EXPECT_EQ(primary->Restore(), DDERR_WRONGMODE); // made at 1920 x 1080
    EXPECT_EQ(yv12->Restore(), DD_OK);
    DDSURFACEDESC2 mode = Desc();
    dd->GetDisplayMode(&mode);
    EXPECT_EQ(mode.dwWidth, 1280u);
    ASSERT_TRUE(OrvPlatform_ChangeDisplayMode(0, 1920, 1080));
    EXPECT_EQ(primary->Restore(), DD_OK); // the mode it was made in again
    primary->Release();
    yv12->Release();
    dd->Release();
}

TEST_F(DDraw, InjectedFailuresCapsAndCounts) {
    // The last argument is the number of calls let through before the failure: 0 hits the next
    // call, 1 the one after it. The failure is used up once it has happened, so the Open below
    // succeeds.
    OrvPlatform_DDrawFailCall("DirectDrawCreateEx", DDERR_GENERIC, 0);
    void* raw = nullptr;
    EXPECT_EQ(DirectDrawCreateEx(nullptr, &raw, IID_IDirectDraw7, nullptr), DDERR_GENERIC);
    IDirectDraw7* dd = Open(); // once only
    OrvPlatform_DDrawFailCall("CreateSurface", DDERR_OUTOFMEMORY, 1); // the second from now
    HRESULT hr = DD_OK;
    IDirectDrawSurface7* first = Offscreen(dd, 8, 8, true, &hr);
    EXPECT_EQ(hr, DD_OK);
    EXPECT_EQ(Offscreen(dd, 8, 8, true, &hr), nullptr);
    EXPECT_EQ(hr, DDERR_OUTOFMEMORY);
    OrvDDrawCounts counts{};
    // The refused CreateSurface must leave nothing behind: only the device and the first surface
    // are counted.
    OrvPlatform_DDrawGetCounts(&counts);
    EXPECT_EQ(counts.objects, 1);
    EXPECT_EQ(counts.surfaces, 1);

    DDCAPS caps;
    std::memset(&caps, 0, sizeof(caps));
    caps.dwSize = sizeof(caps);
    EXPECT_EQ(dd->GetCaps(&caps, nullptr), DD_OK);
    EXPECT_EQ(caps.dwCaps & (DDCAPS_BLT | DDCAPS_BLTFOURCC | DDCAPS_OVERLAY | DDCAPS_OVERLAYSTRETCH),
              DDCAPS_BLT | DDCAPS_BLTFOURCC | DDCAPS_OVERLAY | DDCAPS_OVERLAYSTRETCH);
    EXPECT_TRUE(caps.dwCKeyCaps & DDCKEYCAPS_DESTOVERLAY);
    // The new caps apply to a device that is already open, and they replace the old set instead of
    // adding to it.
    OrvPlatform_DDrawSetCaps(DDCAPS_BLT, 0, 0);
    EXPECT_EQ(dd->GetCaps(&caps, nullptr), DD_OK);
    EXPECT_EQ(caps.dwCaps, DDCAPS_BLT);
    EXPECT_EQ(caps.dwFXCaps, 0u);
    caps.dwSize = 316;
    EXPECT_EQ(dd->GetCaps(&caps, nullptr), DDERR_INVALIDPARAMS);
    first->Release();
    dd->Release();
}

TEST_F(DDraw, OverlayShowsTheFrontBufferKeyedAndAtEveryFlip) {
    HWND window = Window(100, 100, 64, 64);
    IDirectDraw7* dd = Open();
    IDirectDrawSurface7* primary = Primary(dd, window);
    // Builds a flip chain of a front buffer and one back buffer, both 32 x 32. As in Offscreen, a
    // refusal is passed on through result with a null surface.
    auto overlay = [&](DWORD fourcc, HRESULT* result) {
        DDSURFACEDESC2 d = Desc();
        d.dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | DDSD_BACKBUFFERCOUNT | DDSD_PIXELFORMAT;
        d.ddsCaps.dwCaps = DDSCAPS_OVERLAY | DDSCAPS_FLIP | DDSCAPS_COMPLEX | DDSCAPS_VIDEOMEMORY;
        d.dwBackBufferCount = 1;
        d.dwWidth = 32;
        d.dwHeight = 32;
        d.ddpfPixelFormat.dwSize = sizeof(DDPIXELFORMAT);
        d.ddpfPixelFormat.dwFlags = DDPF_FOURCC;
        d.ddpfPixelFormat.dwFourCC = fourcc;
        IDirectDrawSurface7* s = nullptr;
        *result = dd->CreateSurface(&d, &s, nullptr);
        return s;
    };
    const DWORD onlyYv12 = MAKEFOURCC('Y', 'V', '1', '2');
    // Narrows the accepted overlay formats to YV12, so that asking for UYVY fails with a pixel
    // format error.
    OrvPlatform_DDrawSetOverlayFourCCs(&onlyYv12, 1);
    HRESULT hr = DD_OK;
    EXPECT_EQ(overlay(MAKEFOURCC('U', 'Y', 'V', 'Y'), &hr), nullptr);
    EXPECT_EQ(hr, DDERR_INVALIDPIXELFORMAT);
    IDirectDrawSurface7* front = overlay(onlyYv12, &hr);
    ASSERT_NE(front, nullptr);
    DDSCAPS2 caps{DDSCAPS_BACKBUFFER, 0, 0, {0}};
    IDirectDrawSurface7* back = nullptr;
    // GetAttachedSurface adds a reference, so back needs a Release of its own at the end, besides
    // that of front.
    ASSERT_EQ(front->GetAttachedSurface(&caps, &back), DD_OK);

    // The window's left half carries the key colour: only there does the overlay show.
    HDC dc = GetDC(window);
    HBRUSH key = CreateSolidBrush(RGB(255, 0, 255));
    RECT left{0, 0, 32, 64};
    FillRect(dc, &left, key);
    DeleteObject(key);
    ReleaseDC(window, dc);

    const Yuv blue = video_test::Palette()[2], grey = video_test::Palette()[3];
    // The picture goes into the back buffer and Flip brings it to the front. After that, back
    // stands for the buffer now hidden, so the next frame can be written through the same pointer.
    FillYv12(back, blue);
    EXPECT_EQ(front->Flip(nullptr, DDFLIP_WAIT), DD_OK);
    DDOVERLAYFX fx;
    std::memset(&fx, 0, sizeof(fx));
    fx.dwSize = sizeof(fx);
    // Low and high are equal, so exactly one colour is the key. DDOVER_KEYDESTOVERRIDE makes the
    // overlay take it from this record and not from the destination surface.
    fx.dckDestColorkey.dwColorSpaceLowValue = fx.dckDestColorkey.dwColorSpaceHighValue = 0xFF00FF;
    RECT dest{100, 100, 164, 164}; // the window, on the primary monitor
    EXPECT_EQ(front->UpdateOverlay(nullptr, primary, &dest, DDOVER_SHOW | DDOVER_DDFX | DDOVER_KEYDESTOVERRIDE, &fx),
              DD_OK);
    // The 32 x 32 picture is stretched over the 64 x 64 window. Column 10 lies in the keyed half,
    // which ends at 32, and column 40 outside it.
    EXPECT_TRUE(Near(PixelAt(window, 10, 10), ExpectedPixel(blue), 2));
    EXPECT_EQ(PixelAt(window, 40, 10), 0u); // not the key: untouched
    // Drawn again at every Flip (the key pixels are picture pixels now: nothing else changes).
    FillYv12(back, grey);
    HDC again = GetDC(window);
    FillRect(again, &left, reinterpret_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    // The first frame has replaced the key colour in the left half, so the key is painted again
    // for the next Flip to find.
    HBRUSH key2 = CreateSolidBrush(RGB(255, 0, 255));
    FillRect(again, &left, key2);
    DeleteObject(key2);
    ReleaseDC(window, again);
    // No second UpdateOverlay is made: Flip itself draws the new frame, with the destination and
    // key given before.
    EXPECT_EQ(front->Flip(nullptr, DDFLIP_WAIT), DD_OK);
    EXPECT_TRUE(Near(PixelAt(window, 10, 10), ExpectedPixel(grey), 2));

    OrvPlatform_DDrawLoseSurfaces();
    EXPECT_EQ(front->Flip(nullptr, DDFLIP_WAIT), DDERR_SURFACELOST);
    EXPECT_EQ(front->UpdateOverlay(nullptr, primary, &dest, DDOVER_SHOW, nullptr), DDERR_SURFACELOST);
    back->Release();
    front->Release();
    primary->Release();
    dd->Release();
}

TEST_F(DDraw, PrimaryDeviceContextIsItsOwnMemory) {
    // The colour-key poke: a pixel set through the primary's DC reads back through Lock.
    HWND window = Window(0, 0, 16, 16);
    IDirectDraw7* dd = Open();
    IDirectDrawSurface7* primary = Primary(dd, window);
    HDC dc = nullptr;
    ASSERT_EQ(primary->GetDC(&dc), DD_OK);
    // The COLORREF holds red in its low byte, yet Lock must read 0x123456 with red highest. Three
    // different channel values make a swapped order show.
    SetPixel(dc, 0, 0, RGB(0x12, 0x34, 0x56));
    EXPECT_EQ(primary->ReleaseDC(dc), DD_OK);
    DDSURFACEDESC2 d = Desc();
    ASSERT_EQ(primary->Lock(nullptr, &d, DDLOCK_WAIT, nullptr), DD_OK);
    // The surface is as wide as the display mode, not as the clipper's 16 pixel window.
    EXPECT_EQ(d.dwWidth, 1920u);
    EXPECT_EQ(*static_cast<const uint32_t*>(d.lpSurface) & 0xFFFFFF, 0x123456u);
    primary->Unlock(nullptr);
    EXPECT_EQ(PixelAt(window, 0, 0), 0u); // not the window's pixels
    primary->Release();
    dd->Release();
}

// A YV12 picture blitted whole at 1:1 onto an RGB32 surface is converted when something needs
// its pixels: each way of reading, drawing on, overwriting the surface or its source, and each
// blit onto the window (1:1, stretched, clipped) sees the picture as it was when blitted.
TEST_F(DDraw, Yv12BlitSeenAsOfItsTimeByEveryReader) {
    const RECT two[] = {{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}};
    ASSERT_TRUE(OrvPlatform_SetMonitors(two, 2));
    const int w = 64, h = 32;
    const Yuv red = video_test::Palette()[0], green = video_test::Palette()[1];
    const uint32_t redPx = ExpectedPixel(red), greenPx = ExpectedPixel(green);
    IDirectDraw7* dd = Open();
    IDirectDrawSurface7* yv12 = Offscreen(dd, w, h, true);
    IDirectDrawSurface7* rgb = Offscreen(dd, w, h, false);
    IDirectDrawSurface7* other = Offscreen(dd, w, h, false);
    auto at = [&](IDirectDrawSurface7* s, int x, int y) {
        DDSURFACEDESC2 d = Desc();
        EXPECT_EQ(s->Lock(nullptr, &d, DDLOCK_WAIT, nullptr), DD_OK);
        const uint32_t p = static_cast<const uint32_t*>(d.lpSurface)[size_t(y) * (d.lPitch / 4) + x];
        s->Unlock(nullptr);
        return p;
    };
    // Blits the red picture onto rgb, then gives the source green pixels.
    auto redThenGreen = [&] {
        FillYv12(yv12, red);
        EXPECT_EQ(rgb->Blt(nullptr, yv12, nullptr, 0, nullptr), DD_OK);
        FillYv12(yv12, green);
    };

    // Read through Lock, after the source was written.
    redThenGreen();
    EXPECT_TRUE(Near(at(rgb, 5, 5), redPx, 2));
    // Onto another surface.
    redThenGreen();
    EXPECT_EQ(other->Blt(nullptr, rgb, nullptr, 0, nullptr), DD_OK);
    EXPECT_TRUE(Near(at(other, 40, 20), redPx, 2));
    // Part of it overwritten: the rest keeps the picture.
    redThenGreen();
    RECT left{0, 0, 16, 32};
    EXPECT_EQ(rgb->Blt(&left, yv12, nullptr, 0, nullptr), DD_OK);
    EXPECT_TRUE(Near(at(rgb, 5, 5), greenPx, 2));
    EXPECT_TRUE(Near(at(rgb, 40, 5), redPx, 2));
    // A pixel drawn through the device context lands on the picture.
    redThenGreen();
    HDC dc = nullptr;
    ASSERT_EQ(rgb->GetDC(&dc), DD_OK);
    SetPixel(dc, 3, 2, RGB(1, 2, 3));
    EXPECT_EQ(rgb->ReleaseDC(dc), DD_OK);
    EXPECT_EQ(at(rgb, 3, 2) & 0xFFFFFF, 0x010203u);
    EXPECT_TRUE(Near(at(rgb, 4, 2), redPx, 2));
    // A DIB drawn over the whole surface replaces it.
    redThenGreen();
    ASSERT_EQ(rgb->GetDC(&dc), DD_OK);
    std::vector<uint32_t> blue(size_t(w) * h, 0x0000FFu);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    EXPECT_EQ(StretchDIBits(dc, 0, 0, w, h, 0, 0, w, h, blue.data(), &info, DIB_RGB_COLORS, SRCCOPY), h);
    EXPECT_EQ(rgb->ReleaseDC(dc), DD_OK);
    EXPECT_EQ(at(rgb, 30, 30) & 0xFFFFFF, 0x0000FFu);

    // Onto windows: 1:1 whole, stretched, and across the monitor's edge (clipped).
    struct Case {
        const char* name;
        int x, width, height; // the window, on the first monitor from x
        int drawnWidth;       // columns on the first monitor
    } cases[] = {{"one to one", 100, w, h, w}, {"stretched", 100, 2 * w, 2 * h, 2 * w}, {"clipped", 1900, w, h, 20}};
    for (const Case& c : cases) {
        HWND window = Window(c.x, 100, c.width, c.height);
        IDirectDrawSurface7* primary = Primary(dd, window);
        for (bool drawn : {false, true}) {
            redThenGreen();
            ASSERT_EQ(rgb->GetDC(&dc), DD_OK);
            if (drawn) SetPixel(dc, 1, 1, RGB(1, 2, 3));
            EXPECT_EQ(rgb->ReleaseDC(dc), DD_OK);
            RECT to{c.x, 100, c.x + c.width, 100 + c.height};
            EXPECT_EQ(primary->Blt(&to, rgb, nullptr, 0, nullptr), DD_OK);
            const std::vector<uint32_t> px = video_test::ReadPixels(window);
            for (int y : {0, c.height / 2, c.height - 1})
                for (int x : {0, c.drawnWidth / 2, c.drawnWidth - 1}) {
                    if (drawn && x < 4 && y < 4) continue;
                    EXPECT_TRUE(Near(px[size_t(y) * c.width + x], redPx, 2)) << c.name << " " << x << "," << y;
                }
            if (c.drawnWidth < c.width) EXPECT_EQ(px[size_t(c.width) - 1], 0u) << c.name; // the other monitor
            if (drawn && c.width == w) EXPECT_EQ(px[size_t(c.width) + 1] & 0xFFFFFF, 0x010203u) << c.name;
            // The window and a Lock of the surface agree.
            if (c.width == w)
                EXPECT_EQ(at(rgb, 0, h - 1) & 0xFFFFFF, px[size_t(c.height - 1) * c.width] & 0xFFFFFF) << c.name;
        }
        primary->Release();
    }

    // After a 1:1 blit onto a window the surface still holds the picture, whatever then happens
    // to the window: drawn over, resized, destroyed, or the surface blitted onto another window.
    struct Change {
        const char* name;
        void (*apply)(HWND window, HWND second, IDirectDrawSurface7* primary2, IDirectDrawSurface7* surface);
    } changes[] = {
        {"drawn over",
         [](HWND window, HWND, IDirectDrawSurface7*, IDirectDrawSurface7*) {
             HDC wdc = GetDC(window);
             RECT all{0, 0, 64, 32};
             FillRect(wdc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
             ReleaseDC(window, wdc);
         }},
        {"resized", [](HWND window, HWND, IDirectDrawSurface7*, IDirectDrawSurface7*) {
             OrvPlatform_ResizeWindow(window, 8, 8);
         }},
        {"destroyed", [](HWND window, HWND, IDirectDrawSurface7*, IDirectDrawSurface7*) {
             OrvPlatform_DestroyWindow(window);
         }},
        {"blitted elsewhere", [](HWND, HWND, IDirectDrawSurface7* primary2, IDirectDrawSurface7* surface) {
             RECT to{300, 300, 364, 332};
             EXPECT_EQ(primary2->Blt(&to, surface, nullptr, 0, nullptr), DD_OK);
         }},
    };
    HWND second = Window(300, 300, w, h);
    IDirectDrawSurface7* primary2 = Primary(dd, second);
    for (const Change& change : changes) {
        HWND window = OrvPlatform_CreateWindow(100, 100, w, h, TRUE);
        IDirectDrawSurface7* primary = Primary(dd, window);
        // The surface's own pixels are written green first, so that a picture lost shows.
        FillYv12(yv12, green);
        RECT most{0, 0, w, h - 1};
        EXPECT_EQ(rgb->Blt(&most, yv12, nullptr, 0, nullptr), DD_OK);
        redThenGreen();
        RECT to{100, 100, 100 + w, 100 + h};
        EXPECT_EQ(primary->Blt(&to, rgb, nullptr, 0, nullptr), DD_OK);
        change.apply(window, second, primary2, rgb);
        EXPECT_TRUE(Near(at(rgb, 10, 10), redPx, 2)) << change.name;
        EXPECT_TRUE(Near(at(rgb, w - 1, h - 1), redPx, 2)) << change.name;
        primary->Release();
        OrvPlatform_DestroyWindow(window);
    }
    EXPECT_TRUE(Near(PixelAt(second, 5, 5), redPx, 2));
    primary2->Release();
    other->Release();
    rgb->Release();
    yv12->Release();
    dd->Release();
}

// The renderer's round (fill, blit to RGB32, device context, blit onto the window) on one thread
// while others draw on and resize the window and read the RGB32 surface: the surface always
// holds one of the pictures blitted onto it.
TEST_F(DDraw, KeptConversionsAgainstWindowDrawingAndReadersOnOtherThreads) {
    const int w = 64, h = 32;
    HWND window = Window(0, 0, w, h);
    IDirectDraw7* dd = Open();
    IDirectDrawSurface7* yv12 = Offscreen(dd, w, h, true);
    IDirectDrawSurface7* rgb = Offscreen(dd, w, h, false);
    IDirectDrawSurface7* primary = Primary(dd, window);
    const Yuv colours[] = {video_test::Palette()[0], video_test::Palette()[1]};
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0}, wrong{0};
    std::thread drawer([&] {
        for (int i = 0; !stop.load(); ++i) {
            HDC wdc = GetDC(window);
            RECT spot{40, 20, 44, 24};
            FillRect(wdc, &spot, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
            ReleaseDC(window, wdc);
            if (i % 8 == 0) OrvPlatform_ResizeWindow(window, i % 16 == 0 ? w / 2 : w, h);
            std::this_thread::yield();
        }
    });
    std::thread reader([&] {
        while (!stop.load()) {
            DDSURFACEDESC2 d = Desc();
            if (rgb->Lock(nullptr, &d, DDLOCK_WAIT, nullptr) != DD_OK) continue;
            const uint32_t p = static_cast<const uint32_t*>(d.lpSurface)[5 * (d.lPitch / 4) + 5];
            rgb->Unlock(nullptr);
            if (rounds.load() > 0 && !Near(p, ExpectedPixel(colours[0]), 2) && !Near(p, ExpectedPixel(colours[1]), 2))
                ++wrong;
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 300; ++i) {
        FillYv12(yv12, colours[i % 2]);
        while (rgb->Blt(nullptr, yv12, nullptr, 0, nullptr) == DDERR_SURFACEBUSY) std::this_thread::yield();
        HDC dc = nullptr;
        while (rgb->GetDC(&dc) == DDERR_SURFACEBUSY) std::this_thread::yield();
        if (i % 5 == 0) SetPixel(dc, 0, 0, RGB(1, 2, 3));
        rgb->ReleaseDC(dc);
        RECT to{0, 0, w, h};
        while (primary->Blt(&to, rgb, nullptr, 0, nullptr) == DDERR_SURFACEBUSY) std::this_thread::yield();
        ++rounds;
    }
    stop.store(true);
    drawer.join();
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
    primary->Release();
    rgb->Release();
    yv12->Release();
    dd->Release();
}

} // namespace
