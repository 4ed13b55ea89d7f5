// DirectDraw 7 as the product uses it: a software device per monitor of the platform's monitor
// layout. Surfaces live in memory; blits to the primary surface land in the client pixels of the
// window bound to its clipper; overlays are drawn into that window when shown and at every Flip.
// Records keep the Windows field order and size; codes and flags keep their Windows values.
// Every interface is reference-counted, and the calls on one object are serialised.
#pragma once

#include "windows.h"

extern "C" {

// Names the constants, records and abstract interfaces through which a caller drives the devices.
// The usual path starts at DirectDrawEnumerateExA or a null guid, goes through DirectDrawCreateEx
// to an IDirectDraw7, and from there to its surfaces and clippers. SetCooperativeLevel has to come
// before CreateSurface. Descriptions travel in records whose dwSize the caller fills in and whose
// dwFlags tell which other fields count, so flags and fields must be changed together. Calls
// report through HRESULT, except for the reference counts.
typedef LONG HRESULT;
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

#define DD_OK 0
// The hex literals are unsigned in C++; the cast to HRESULT turns them negative, which is what
// FAILED tests and what lets a returned value compare equal. This code and the next three share
// their values with COM's E_FAIL, E_NOTIMPL, E_OUTOFMEMORY and E_INVALIDARG, so comparing cannot
// tell the two families apart.
#define DDERR_GENERIC ((HRESULT)0x80004005)
#define DDERR_UNSUPPORTED ((HRESULT)0x80004001)
#define DDERR_OUTOFMEMORY ((HRESULT)0x8007000E)
#define DDERR_INVALIDPARAMS ((HRESULT)0x80070057)
#define DDERR_INVALIDCAPS ((HRESULT)0x88760064)
#define DDERR_INVALIDOBJECT ((HRESULT)0x88760082)
#define DDERR_INVALIDPIXELFORMAT ((HRESULT)0x88760091)
#define DDERR_INVALIDRECT ((HRESULT)0x88760096)
#define DDERR_NOTFOUND ((HRESULT)0x887600FF)
#define DDERR_NOTFLIPPABLE ((HRESULT)0x8876014A)
#define DDERR_NOOVERLAYHW ((HRESULT)0x8876014F)
#define DDERR_SURFACEBUSY ((HRESULT)0x887601AE)
// Not a permanent failure: the surface object still exists, but it needs Restore and then fresh
// contents before drawing can go on.
#define DDERR_SURFACELOST ((HRESULT)0x887601C2)
#define DDERR_WASSTILLDRAWING ((HRESULT)0x8876021C)
#define DDERR_NOCLIPPERATTACHED ((HRESULT)0x88760238)
#define DDERR_NOTAOVERLAYSURFACE ((HRESULT)0x88760244)
#define DDERR_NOTLOCKED ((HRESULT)0x88760248)
// Restore gives this for a primary surface while the display mode differs from the one it was made
// in, so repeating Restore helps only once that mode is back; otherwise the surface has to be made
// anew.
#define DDERR_WRONGMODE ((HRESULT)0x8876024B)
#define DDERR_DCALREADYCREATED ((HRESULT)0x8876026C)
#define DDERR_NOCOOPERATIVELEVELSET ((HRESULT)0x887600D4)
#define DDERR_INVALIDDIRECTDRAWGUID ((HRESULT)0x88760231)

typedef struct _GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
} GUID;
// A reference, so the id is passed without taking its address and there is no null case.
typedef const GUID& REFIID;

// {15E65EC0-3B9C-11D2-B92F-00609797EA5B}
inline constexpr GUID IID_IDirectDraw7 = {0x15e65ec0, 0x3b9c, 0x11d2, {0xb9, 0x2f, 0x00, 0x60, 0x97, 0x97, 0xea, 0x5b}};

// ---- flags ----
#define DDENUM_ATTACHEDSECONDARYDEVICES 0x00000001u

#define DDSCL_FULLSCREEN 0x00000001u
#define DDSCL_NORMAL 0x00000008u
#define DDSCL_EXCLUSIVE 0x00000010u

// Each DDSD bit marks a field of DDSURFACEDESC2 as filled in. A plain surface with its own size
// and format needs caps, height, width and pixel format: 0x1 + 0x2 + 0x4 + 0x1000 = 0x1007.
#define DDSD_CAPS 0x00000001u
#define DDSD_HEIGHT 0x00000002u
#define DDSD_WIDTH 0x00000004u
#define DDSD_PITCH 0x00000008u
#define DDSD_BACKBUFFERCOUNT 0x00000020u
#define DDSD_LPSURFACE 0x00000800u
#define DDSD_PIXELFORMAT 0x00001000u

// These bits combine: a primary surface with a flip chain asks for PRIMARYSURFACE, FLIP and
// COMPLEX, 0x200 + 0x10 + 0x8 = 0x218, together with DDSD_BACKBUFFERCOUNT. BACKBUFFER is then what
// GetAttachedSurface is asked for.
#define DDSCAPS_BACKBUFFER 0x00000004u
#define DDSCAPS_COMPLEX 0x00000008u
#define DDSCAPS_FLIP 0x00000010u
#define DDSCAPS_FRONTBUFFER 0x00000020u
#define DDSCAPS_OFFSCREENPLAIN 0x00000040u
#define DDSCAPS_OVERLAY 0x00000080u
#define DDSCAPS_PRIMARYSURFACE 0x00000200u
#define DDSCAPS_SYSTEMMEMORY 0x00000800u
#define DDSCAPS_VIDEOMEMORY 0x00004000u
#define DDSCAPS_VISIBLE 0x00008000u

#define DDPF_FOURCC 0x00000004u
#define DDPF_RGB 0x00000040u

// Puts the first character in the lowest byte, so 'Y','V','1','2' gives 0x32315659 and reads
// "YV12" in little-endian memory. The BYTE cast keeps a negative char from spreading sign bits
// over the other characters; the DWORD cast makes the shift by 24 unsigned.
#define MAKEFOURCC(a, b, c, d) \
    ((DWORD)(BYTE)(a) | ((DWORD)(BYTE)(b) << 8) | ((DWORD)(BYTE)(c) << 16) | ((DWORD)(BYTE)(d) << 24))

// The DDCAPS bits belong in dwCaps of the record GetCaps fills, the DDCKEYCAPS bits in dwCKeyCaps
// and the DDFXCAPS bits in dwFXCaps. Their values overlap, so a bit tested against the wrong field
// gives a meaningless answer.
#define DDCAPS_BLT 0x00000040u
#define DDCAPS_BLTFOURCC 0x00000100u
#define DDCAPS_BLTSTRETCH 0x00000200u
#define DDCAPS_OVERLAY 0x00000800u
#define DDCAPS_OVERLAYFOURCC 0x00002000u
#define DDCAPS_OVERLAYSTRETCH 0x00004000u
#define DDCAPS_COLORKEY 0x00400000u

#define DDCKEYCAPS_DESTBLT 0x00000001u
#define DDCKEYCAPS_DESTOVERLAY 0x00000010u

#define DDFXCAPS_BLTSHRINKX 0x00000200u
#define DDFXCAPS_BLTSHRINKXN 0x00000400u
#define DDFXCAPS_BLTSHRINKY 0x00000800u
#define DDFXCAPS_BLTSHRINKYN 0x00001000u
#define DDFXCAPS_BLTSTRETCHX 0x00002000u
#define DDFXCAPS_BLTSTRETCHXN 0x00004000u
#define DDFXCAPS_BLTSTRETCHY 0x00008000u
#define DDFXCAPS_BLTSTRETCHYN 0x00010000u

// Zero, so it adds nothing to a flag word and cannot be tested with &.
#define DDLOCK_SURFACEMEMORYPTR 0x00000000u
#define DDLOCK_WAIT 0x00000001u

#define DDBLT_ASYNC 0x00000200u
// The wait flags are not interchangeable: Lock and Flip use 0x1, Blt uses 0x01000000.
#define DDBLT_WAIT 0x01000000u

#define DDFLIP_WAIT 0x00000001u

#define DDOVER_HIDE 0x00000200u
#define DDOVER_KEYDEST 0x00000400u
// Takes the key from dckDestColorkey of the DDOVERLAYFX record, whereas DDOVER_KEYDEST uses the
// one set on the destination surface.
#define DDOVER_KEYDESTOVERRIDE 0x00000800u
#define DDOVER_SHOW 0x00004000u
#define DDOVER_DDFX 0x00080000u

// ---- records ----
typedef struct _DDCOLORKEY {
    // Both ends belong to the range; a single colour has the same value in both.
    DWORD dwColorSpaceLowValue;
    DWORD dwColorSpaceHighValue;
} DDCOLORKEY;

typedef struct _DDPIXELFORMAT {
    DWORD dwSize;
    DWORD dwFlags;
    DWORD dwFourCC;
    // DDPF_RGB or DDPF_FOURCC in dwFlags decides how this and the following unions are read; with
    // DDPF_FOURCC, dwFourCC names the layout.
    union {
        DWORD dwRGBBitCount;
        DWORD dwYUVBitCount;
    };
    union {
        DWORD dwRBitMask;
        DWORD dwYBitMask;
    };
    union {
        DWORD dwGBitMask;
        DWORD dwUBitMask;
    };
    union {
        DWORD dwBBitMask;
        DWORD dwVBitMask;
    };
    union {
        DWORD dwRGBAlphaBitMask;
        DWORD dwYUVAlphaBitMask;
    };
} DDPIXELFORMAT;

typedef struct _DDSCAPS {
    DWORD dwCaps;
} DDSCAPS;

typedef struct _DDSCAPS2 {
    DWORD dwCaps;
    DWORD dwCaps2;
    DWORD dwCaps3;
    union {
        DWORD dwCaps4;
        DWORD dwVolumeDepth;
    };
} DDSCAPS2;

typedef struct _DDSURFACEDESC2 {
    DWORD dwSize;
    DWORD dwFlags;
    DWORD dwHeight;
    DWORD dwWidth;
    union {
        // Bytes from one row to the next, not the width in bytes. With the default 64-byte
        // alignment, a 100-pixel RGB32 row holds 400 bytes but has a pitch of 448, so step rows by
        // this value.
        LONG lPitch;
        DWORD dwLinearSize;
    };
    union {
        DWORD dwBackBufferCount;
        DWORD dwDepth;
    };
    union {
        DWORD dwMipMapCount;
        DWORD dwRefreshRate;
        DWORD dwSrcVBHandle;
    };
    DWORD dwAlphaBitDepth;
    DWORD dwReserved;
    // Usable only between Lock and Unlock. As an 8-byte pointer it starts at offset 40, after 4
    // bytes of padding.
    LPVOID lpSurface;
    union {
        DDCOLORKEY ddckCKDestOverlay;
        DWORD dwEmptyFaceColor;
    };
    DDCOLORKEY ddckCKDestBlt;
    DDCOLORKEY ddckCKSrcOverlay;
    DDCOLORKEY ddckCKSrcBlt;
    union {
        DDPIXELFORMAT ddpfPixelFormat;
        DWORD dwFVF;
    };
    DDSCAPS2 ddsCaps;
    DWORD dwTextureStage;
} DDSURFACEDESC2;

typedef struct _DDCAPS_DX7 {
    DWORD dwSize;
    DWORD dwCaps;
    DWORD dwCaps2;
    DWORD dwCKeyCaps;
    DWORD dwFXCaps;
    DWORD dwFXAlphaCaps;
    DWORD dwPalCaps;
    DWORD dwSVCaps;
    DWORD dwAlphaBltConstBitDepths;
    DWORD dwAlphaBltPixelBitDepths;
    DWORD dwAlphaBltSurfaceBitDepths;
    DWORD dwAlphaOverlayConstBitDepths;
    DWORD dwAlphaOverlayPixelBitDepths;
    DWORD dwAlphaOverlaySurfaceBitDepths;
    DWORD dwZBufferBitDepths;
    DWORD dwVidMemTotal;
    DWORD dwVidMemFree;
    DWORD dwMaxVisibleOverlays;
    DWORD dwCurrVisibleOverlays;
    DWORD dwNumFourCCCodes;
    DWORD dwAlignBoundarySrc;
    DWORD dwAlignSizeSrc;
    DWORD dwAlignBoundaryDest;
    DWORD dwAlignSizeDest;
    DWORD dwAlignStrideAlign;
    DWORD dwRops[8];
    DDSCAPS ddsOldCaps;
    DWORD dwMinOverlayStretch;
    DWORD dwMaxOverlayStretch;
    DWORD dwMinLiveVideoStretch;
    DWORD dwMaxLiveVideoStretch;
    DWORD dwMinHwCodecStretch;
    DWORD dwMaxHwCodecStretch;
    DWORD dwReserved1;
    DWORD dwReserved2;
    DWORD dwReserved3;
    DWORD dwSVBCaps;
    DWORD dwSVBCKeyCaps;
    DWORD dwSVBFXCaps;
    DWORD dwSVBRops[8];
    DWORD dwVSBCaps;
    DWORD dwVSBCKeyCaps;
    DWORD dwVSBFXCaps;
    DWORD dwVSBRops[8];
    DWORD dwSSBCaps;
    DWORD dwSSBCKeyCaps;
    DWORD dwSSBFXCaps;
    DWORD dwSSBRops[8];
    DWORD dwMaxVideoPorts;
    DWORD dwCurrVideoPorts;
    DWORD dwSVBCaps2;
    DWORD dwNLVBCaps;
    DWORD dwNLVBCaps2;
    DWORD dwNLVBCKeyCaps;
    DWORD dwNLVBFXCaps;
    DWORD dwNLVBRops[8];
    DDSCAPS2 ddsCaps;
} DDCAPS;

// Declared early because DDOVERLAYFX holds pointers to it.
struct IDirectDrawSurface7;

typedef struct _DDOVERLAYFX {
    DWORD dwSize;
    DWORD dwAlphaEdgeBlendBitDepth;
    DWORD dwAlphaEdgeBlend;
    DWORD dwReserved;
    DWORD dwAlphaDestConstBitDepth;
    union {
        DWORD dwAlphaDestConst;
        IDirectDrawSurface7* lpDDSAlphaDest;
    };
    DWORD dwAlphaSrcConstBitDepth;
    union {
        DWORD dwAlphaSrcConst;
        IDirectDrawSurface7* lpDDSAlphaSrc;
    };
    DDCOLORKEY dckDestColorkey;
    DDCOLORKEY dckSrcColorkey;
    DWORD dwDDFX;
    DWORD dwFlags;
} DDOVERLAYFX;

// Blit effects are not supported here: Blt takes a null effects record only.
struct _DDBLTFX;
// Stays an incomplete type, so callers can pass a pointer but cannot create a record.
typedef struct _DDBLTFX DDBLTFX;

static_assert(sizeof(GUID) == 16);
static_assert(sizeof(DDPIXELFORMAT) == 32);
// Holds for 8-byte pointers: 128 bytes of fields, 4 of padding before lpSurface and 4 at the end.
// A 32-bit build would stop here.
static_assert(sizeof(DDSURFACEDESC2) == 136);
static_assert(sizeof(DDCAPS) == 380);
static_assert(sizeof(DDOVERLAYFX) == 72);

} // extern "C"

// ---- interfaces ----
struct IUnknown {
    // There is no QueryInterface and the destructor is virtual, so the vtable differs from that of
    // Windows COM; callers must be compiled against these declarations.
    virtual DWORD AddRef() = 0;
    virtual DWORD Release() = 0;

protected:
    // Protected, so deleting through an IUnknown pointer does not compile; references are given up
    // with Release.
    virtual ~IUnknown() = default;
};

struct IDirectDrawClipper : IUnknown {
    // Binds the clipper to a window: blits to the primary land only inside its client area.
    virtual HRESULT SetHWnd(DWORD flags, HWND window) = 0;
    virtual HRESULT GetHWnd(HWND* window) = 0;
};

struct IDirectDrawSurface7 : IUnknown {
    // Copies (stretching, converting YV12 to RGB32) the source part onto the destination part;
    // null rectangles mean the whole surface.
    virtual HRESULT Blt(RECT* destRect, IDirectDrawSurface7* source, RECT* sourceRect, DWORD flags,
                        DDBLTFX* fx) = 0;
    virtual HRESULT Flip(IDirectDrawSurface7* target, DWORD flags) = 0;
    virtual HRESULT GetAttachedSurface(DDSCAPS2* caps, IDirectDrawSurface7** surface) = 0;
    virtual HRESULT GetDC(HDC* dc) = 0;
    virtual HRESULT GetSurfaceDesc(DDSURFACEDESC2* desc) = 0;
    virtual HRESULT IsLost() = 0;
    // Pair each successful Lock with an Unlock, and read the pitch from desc every time instead of
    // computing it.
    virtual HRESULT Lock(RECT* rect, DDSURFACEDESC2* desc, DWORD flags, HANDLE event) = 0;
    virtual HRESULT ReleaseDC(HDC dc) = 0;
    // Brings back the memory, not the picture; the caller has to draw it again.
    virtual HRESULT Restore() = 0;
    virtual HRESULT SetClipper(IDirectDrawClipper* clipper) = 0;
    virtual HRESULT Unlock(RECT* rect) = 0;
    virtual HRESULT UpdateOverlay(RECT* sourceRect, IDirectDrawSurface7* dest, RECT* destRect, DWORD flags,
                                  DDOVERLAYFX* fx) = 0;
};

struct IDirectDraw7 : IUnknown {
    virtual HRESULT CreateClipper(DWORD flags, IDirectDrawClipper** clipper, IUnknown* outer) = 0;
    virtual HRESULT CreateSurface(DDSURFACEDESC2* desc, IDirectDrawSurface7** surface, IUnknown* outer) = 0;
    virtual HRESULT GetCaps(DDCAPS* driverCaps, DDCAPS* emulationCaps) = 0;
    virtual HRESULT GetDisplayMode(DDSURFACEDESC2* desc) = 0;
    virtual HRESULT SetCooperativeLevel(HWND window, DWORD flags) = 0;
};

typedef IDirectDraw7* LPDIRECTDRAW7;
typedef IDirectDrawSurface7* LPDIRECTDRAWSURFACE7;
typedef IDirectDrawClipper* LPDIRECTDRAWCLIPPER;

extern "C" {

// Called once per display device: first the primary display driver (null guid), then with
// DDENUM_ATTACHEDSECONDARYDEVICES one device per monitor in layout order. Return nonzero to go on.
typedef BOOL (*LPDDENUMCALLBACKEXA)(GUID* guid, LPSTR description, LPSTR driverName, LPVOID context,
                                    HMONITOR monitor);
// With the secondary-devices flag and two monitors the callback can run three times: once with a
// null guid, then once per monitor, so the primary monitor turns up twice.
WINAPI_EXPORT HRESULT DirectDrawEnumerateExA(LPDDENUMCALLBACKEXA callback, LPVOID context, DWORD flags);
// The device of a guid from the enumeration; a null or all-zero guid opens the primary monitor's
// device. iid must be IID_IDirectDraw7; outer must be null.
WINAPI_EXPORT HRESULT DirectDrawCreateEx(GUID* guid, LPVOID* directDraw, REFIID iid, IUnknown* outer);

} // extern "C"
