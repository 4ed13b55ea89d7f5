// The Windows-shaped services of libOrvanePlatform, as the product code uses them.
// Each function keeps the Windows meaning the product relies on: argument order, results
// and error codes. Only what the product calls is declared here.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(ORVANE_PLATFORM_BUILD)
#define WINAPI_EXPORT __attribute__((visibility("default")))
#else
#define WINAPI_EXPORT
#endif

extern "C" {

// ---- basic types -------------------------------------------------------------------------
typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef int32_t LONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uintptr_t UINT_PTR;
typedef uintptr_t DWORD_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef void* HANDLE;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;
// Wide text is UTF-16, as on Windows (u"..." literals).
typedef char16_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef DWORD* LPDWORD;
typedef struct HWND__* HWND;
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct HMONITOR__* HMONITOR;
typedef struct HDC__* HDC;
typedef intptr_t (*FARPROC)();

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define INFINITE 0xFFFFFFFFu
#define MAX_PATH 260

typedef struct tagRECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
} RECT, *LPRECT;

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT;

typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    };
    LONGLONG QuadPart;
} LARGE_INTEGER;

typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *LPSYSTEMTIME;

// ---- errors ------------------------------------------------------------------------------
#define ERROR_SUCCESS 0
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_TOO_MANY_OPEN_FILES 4
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_GEN_FAILURE 31
#define ERROR_HANDLE_EOF 38
#define ERROR_NOT_SUPPORTED 50
#define ERROR_FILE_EXISTS 80
#define ERROR_INVALID_PARAMETER 87
#define ERROR_DISK_FULL 112
#define ERROR_INSUFFICIENT_BUFFER 122
#define ERROR_INVALID_NAME 123
#define ERROR_MOD_NOT_FOUND 126
#define ERROR_PROC_NOT_FOUND 127
#define ERROR_NEGATIVE_SEEK 131
#define ERROR_ALREADY_EXISTS 183
#define ERROR_BAD_EXE_FORMAT 193
#define ERROR_FILENAME_EXCED_RANGE 206
#define ERROR_INVALID_WINDOW_HANDLE 1400
#define ERROR_INVALID_MONITOR_HANDLE 1461
#define ERROR_NOT_ENOUGH_QUOTA 1816
WINAPI_EXPORT DWORD GetLastError();
WINAPI_EXPORT void SetLastError(DWORD code);

// ---- files -------------------------------------------------------------------------------
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x1u
#define FILE_SHARE_WRITE 0x2u
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_NORMAL 0x80u
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_FILE_SIZE 0xFFFFFFFFu
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu

// Opens or creates a file; INVALID_HANDLE_VALUE on failure (GetLastError tells why).
// The share mode is accepted but not enforced (the system has no mandatory file locks).
// A directory cannot be opened (ERROR_ACCESS_DENIED). CREATE_ALWAYS and OPEN_ALWAYS succeed on
// an existing file with GetLastError() == ERROR_ALREADY_EXISTS; CREATE_NEW then fails with
// ERROR_FILE_EXISTS.
WINAPI_EXPORT HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, void* security, DWORD disposition,
                                 DWORD flags, HANDLE templ);
// Reads at the file pointer and advances it. TRUE with *read = 0 at end of file.
WINAPI_EXPORT BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, void* overlapped);
WINAPI_EXPORT BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, void* overlapped);
// Positioned read that leaves the file pointer alone (pread); the product's fast path for index walks.
WINAPI_EXPORT BOOL ReadFileAt(HANDLE file, ULONGLONG offset, LPVOID buffer, DWORD toRead, LPDWORD read);
WINAPI_EXPORT DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD method);
WINAPI_EXPORT BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPos, DWORD method);
// Low 32 bits of the size; the high part goes to *high when given.
WINAPI_EXPORT DWORD GetFileSize(HANDLE file, LPDWORD high);
WINAPI_EXPORT BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
WINAPI_EXPORT BOOL CloseHandle(HANDLE handle);
// Deletes a file; folders, devices and pipes are refused.
WINAPI_EXPORT BOOL DeleteFileA(LPCSTR name);
// The file ends at its pointer (cut, or grown with zeros).
WINAPI_EXPORT BOOL SetEndOfFile(HANDLE file);
// Creates one directory; '/' and '\\' both separate path parts.
WINAPI_EXPORT BOOL CreateDirectoryA(LPCSTR path, void* security);

// ---- modules -----------------------------------------------------------------------------
// An already loaded shared object whose file name (or full path) is name; null gives the main
// executable. "USER32", "KERNEL32", "GDI32" and "WINMM" (with or without ".dll", any case)
// name this platform library, so functions looked up there at run time are found.
WINAPI_EXPORT HMODULE GetModuleHandleA(LPCSTR name);
// Full path of the module (the shared object the handle names); a null module is the main
// executable, as on Windows. Returns the characters written, 0 on failure. A buffer too small
// gets size-1 characters and a terminator; the result is then size, with
// ERROR_INSUFFICIENT_BUFFER.
WINAPI_EXPORT DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);
// The handle of the shared object that contains the given address (our stand-in for the
// module handle the loader gives DllMain).
WINAPI_EXPORT HMODULE GetModuleOfAddress(const void* address);
// Loads a shared object (dlopen). A name without a slash is searched the way the dynamic
// loader searches (already loaded objects, RPATH, LD_LIBRARY_PATH, the system folders), not
// in the module's folder; give a full path to load a file beside the module.
WINAPI_EXPORT HMODULE LoadLibraryA(LPCSTR name);
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008u
// LoadLibraryA with Windows load flags. The file handle must be null. The loader already finds
// a library's own dependencies through the paths recorded in it, which is what the altered
// search path asks for, so the flags change nothing here.
WINAPI_EXPORT HMODULE LoadLibraryExA(LPCSTR name, HANDLE file, DWORD flags);
WINAPI_EXPORT FARPROC GetProcAddress(HMODULE module, LPCSTR name);
WINAPI_EXPORT BOOL FreeLibrary(HMODULE module);

// ---- profile strings ---------------------------------------------------------------------
// Reads key of section from an INI file (sections and keys case-insensitive). Copies at most
// size-1 characters and a terminator; returns the characters copied. The default is used when
// the file, section or key is missing.
WINAPI_EXPORT DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer,
                                             DWORD size, LPCSTR fileName);

// ---- trace, time -------------------------------------------------------------------------
// The one trace sink: captured by orvane_platform.h's hook, printed to stderr when ORVANE_TRACE=1.
WINAPI_EXPORT void OutputDebugStringA(LPCSTR text);
// Milliseconds of a monotonic clock, 32 bits, wrapping about every 49.7 days.
WINAPI_EXPORT DWORD GetTickCount();
WINAPI_EXPORT ULONGLONG GetTickCount64();
WINAPI_EXPORT void Sleep(DWORD ms);
WINAPI_EXPORT void GetLocalTime(LPSYSTEMTIME time);

// ---- events and waits ----------------------------------------------------------------------
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
WINAPI_EXPORT HANDLE CreateEventA(void* security, BOOL manualReset, BOOL initialState, LPCSTR name);
WINAPI_EXPORT BOOL SetEvent(HANDLE event);
WINAPI_EXPORT BOOL ResetEvent(HANDLE event);
WINAPI_EXPORT DWORD WaitForSingleObject(HANDLE handle, DWORD ms);

// ---- threads -----------------------------------------------------------------------------
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
WINAPI_EXPORT HANDLE GetCurrentThread();
// Best effort: TRUE even where the system does not allow the change.
WINAPI_EXPORT BOOL SetThreadPriority(HANDLE thread, int priority);

// ---- multimedia timers -------------------------------------------------------------------
typedef UINT MMRESULT;
#define TIMERR_NOERROR 0
#define TIMERR_NOCANDO 97
#define MMSYSERR_NOERROR 0
#define MMSYSERR_INVALPARAM 11
#define TIME_ONESHOT 0x0000u
#define TIME_PERIODIC 0x0001u
#define TIME_CALLBACK_FUNCTION 0x0000u
#define TIME_CALLBACK_EVENT_SET 0x0010u
#define TIME_CALLBACK_EVENT_PULSE 0x0020u
#define TIME_KILL_SYNCHRONOUS 0x0100u
typedef struct timecaps_tag {
    UINT wPeriodMin;
    UINT wPeriodMax;
} TIMECAPS, *LPTIMECAPS;
typedef void (*LPTIMECALLBACK)(UINT timerId, UINT msg, DWORD_PTR user, DWORD_PTR dw1, DWORD_PTR dw2);
// The multimedia clock: the same milliseconds as GetTickCount.
WINAPI_EXPORT DWORD timeGetTime();
WINAPI_EXPORT MMRESULT timeGetDevCaps(LPTIMECAPS caps, UINT size);
WINAPI_EXPORT MMRESULT timeBeginPeriod(UINT period);
WINAPI_EXPORT MMRESULT timeEndPeriod(UINT period);
// A periodic (or one-shot) timer thread; returns the timer id, 0 on failure. Function
// callbacks only (the event kinds are refused). A delay of 1..1000000 ms.
WINAPI_EXPORT MMRESULT timeSetEvent(UINT delay, UINT resolution, LPTIMECALLBACK callback, DWORD_PTR user,
                                    UINT flags);
// Stops the timer and waits for a tick that is running (unless called from that tick).
WINAPI_EXPORT MMRESULT timeKillEvent(UINT timerId);

// ---- windows -----------------------------------------------------------------------------
#define WM_USER 0x0400u
WINAPI_EXPORT BOOL IsWindow(HWND window);
WINAPI_EXPORT BOOL IsWindowVisible(HWND window);
WINAPI_EXPORT BOOL IsIconic(HWND window);
// Client rectangle: (0, 0, width, height).
WINAPI_EXPORT BOOL GetClientRect(HWND window, LPRECT rect);
// Window rectangle in screen coordinates.
WINAPI_EXPORT BOOL GetWindowRect(HWND window, LPRECT rect);
WINAPI_EXPORT BOOL ClientToScreen(HWND window, POINT* point);
WINAPI_EXPORT BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
WINAPI_EXPORT BOOL InvalidateRect(HWND window, const RECT* rect, BOOL erase);

// ---- monitors ----------------------------------------------------------------------------
#define MONITOR_DEFAULTTONULL 0
#define MONITOR_DEFAULTTOPRIMARY 1
#define MONITOR_DEFAULTTONEAREST 2
#define MONITORINFOF_PRIMARY 1
typedef struct tagMONITORINFO {
    DWORD cbSize;
    RECT rcMonitor;
    RECT rcWork;
    DWORD dwFlags;
} MONITORINFO, *LPMONITORINFO;
typedef BOOL (*MONITORENUMPROC)(HMONITOR monitor, HDC dc, LPRECT rect, LPARAM data);
WINAPI_EXPORT HMONITOR MonitorFromWindow(HWND window, DWORD flags);
WINAPI_EXPORT HMONITOR MonitorFromRect(const RECT* rect, DWORD flags);
WINAPI_EXPORT HMONITOR MonitorFromPoint(POINT point, DWORD flags);
WINAPI_EXPORT BOOL GetMonitorInfoA(HMONITOR monitor, LPMONITORINFO info);
WINAPI_EXPORT BOOL EnumDisplayMonitors(HDC dc, const RECT* clip, MONITORENUMPROC proc, LPARAM data);

// ---- system metrics ------------------------------------------------------------------------
#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_XVIRTUALSCREEN 76
#define SM_YVIRTUALSCREEN 77
#define SM_CXVIRTUALSCREEN 78
#define SM_CYVIRTUALSCREEN 79
#define SM_CMONITORS 80
// Sizes of the monitor layout: the primary monitor, the virtual screen, the monitor count.
WINAPI_EXPORT int GetSystemMetrics(int index);

// ---- GDI ---------------------------------------------------------------------------------
// Device contexts over 32-bit BGRX surfaces: a window's pixels (GetDC, GetWindowDC) or a bitmap
// selected into a memory DC. Windows here have no frame, so a window's whole area and its
// client area are the same pixels: GetWindowDC and GetDC both have their origin at the client's
// top-left corner, and drawing through either lands where the client area shows it.
// Every primitive is clipped to its surface. Stale or foreign handles fail (null, FALSE or 0)
// with ERROR_INVALID_HANDLE; no call crashes on one. Calls may come from any thread; each call
// on one DC is serialised, and a window's pixels are locked while a primitive writes them (a
// resize or a pixel read on another thread waits for the primitive).
// Colours are COLORREF 0x00BBGGRR; a surface pixel is 0x00RRGGBB (bytes B, G, R, X).
typedef DWORD COLORREF;
typedef void* HGDIOBJ;
typedef struct HBITMAP__* HBITMAP;
typedef struct HPEN__* HPEN;
typedef struct HBRUSH__* HBRUSH;

#define RGB(r, g, b) ((COLORREF)(((BYTE)(r)) | ((DWORD)(BYTE)(g) << 8) | ((DWORD)(BYTE)(b) << 16)))
#define GetRValue(c) ((BYTE)((c)&0xFF))
#define GetGValue(c) ((BYTE)(((c) >> 8) & 0xFF))
#define GetBValue(c) ((BYTE)(((c) >> 16) & 0xFF))
#define CLR_INVALID 0xFFFFFFFFu

typedef struct tagBITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight; // positive: bottom-up rows; negative: top-down
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
} BITMAPINFOHEADER;

typedef struct tagRGBQUAD {
    BYTE rgbBlue;
    BYTE rgbGreen;
    BYTE rgbRed;
    BYTE rgbReserved;
} RGBQUAD;

typedef struct tagBITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
} BITMAPINFO;

typedef struct tagBITMAP {
    LONG bmType;
    LONG bmWidth;
    LONG bmHeight;
    LONG bmWidthBytes;
    WORD bmPlanes;
    WORD bmBitsPixel;
    LPVOID bmBits; // a DIB section's pixels; null for other bitmaps
} BITMAP;

#define BI_RGB 0
#define DIB_RGB_COLORS 0
#define SRCCOPY 0x00CC0020u
#define GDI_ERROR 0xFFFFFFFFu

// Stretch modes: all of them pick the nearest source pixel (none blends).
#define BLACKONWHITE 1
#define WHITEONBLACK 2
#define COLORONCOLOR 3
#define HALFTONE 4
#define STRETCH_ANDSCANS BLACKONWHITE
#define STRETCH_ORSCANS WHITEONBLACK
#define STRETCH_DELETESCANS COLORONCOLOR
#define STRETCH_HALFTONE HALFTONE

#define PS_SOLID 0
#define PS_NULL 5
#define PS_INSIDEFRAME 6

#define WHITE_BRUSH 0
#define LTGRAY_BRUSH 1
#define GRAY_BRUSH 2
#define DKGRAY_BRUSH 3
#define BLACK_BRUSH 4
#define NULL_BRUSH 5
#define HOLLOW_BRUSH NULL_BRUSH
#define WHITE_PEN 6
#define BLACK_PEN 7
#define NULL_PEN 8

// A DC on the window's pixels; released with ReleaseDC. Null for a bad window.
WINAPI_EXPORT HDC GetDC(HWND window);
// The same surface as GetDC (no frame here, see above); released with ReleaseDC.
WINAPI_EXPORT HDC GetWindowDC(HWND window);
// 1 when the DC came from GetDC/GetWindowDC of that window and is now freed, else 0.
WINAPI_EXPORT int ReleaseDC(HWND window, HDC dc);
// A memory DC (dc may be null). It starts with a 1x1 default bitmap, the black pen, the white
// brush, the position (0, 0) and the stretch mode BLACKONWHITE.
WINAPI_EXPORT HDC CreateCompatibleDC(HDC dc);
// Frees a memory DC; the objects selected into it stay valid (they are the caller's).
WINAPI_EXPORT BOOL DeleteDC(HDC dc);
// A 32-bit bitmap of width x height, black. A zero size gives a 1x1 bitmap; a negative size or a
// side above 16384 fails.
WINAPI_EXPORT HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height);
// A 32-bit or 8-bit BI_RGB DIB section (other formats fail); *bits gets its zeroed pixel block,
// rows of width x 4 bytes (8-bit: width bytes rounded up to 4, palette indices into the
// biClrUsed (0: 256) colours after the header), bottom row first for a positive height. Drawing
// on an 8-bit section stores each pixel as the index of the nearest colour. The section handle
// must be null.
WINAPI_EXPORT HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section,
                                       DWORD offset);
// Selects a bitmap (memory DCs only; a bitmap can be in one DC at a time), pen or brush; returns
// the object it replaces, null on failure.
WINAPI_EXPORT HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
// Frees a bitmap, pen or brush. A bitmap still selected into a DC is not freed (FALSE); a pen or
// brush still selected keeps working in that DC until it is replaced. Stock objects: TRUE, kept.
WINAPI_EXPORT BOOL DeleteObject(HGDIOBJ object);
WINAPI_EXPORT HGDIOBJ GetStockObject(int index);
// Fills a BITMAP for a bitmap handle; returns the bytes written, 0 on failure.
WINAPI_EXPORT int GetObjectA(HGDIOBJ object, int size, LPVOID out);
// Returns the previous mode, 0 on failure.
WINAPI_EXPORT int SetStretchBltMode(HDC dc, int mode);
WINAPI_EXPORT int GetStretchBltMode(HDC dc);
// Draws a BI_RGB DIB of 24 bits (rows padded to 4 bytes) or 32 bits per pixel, bottom-up
// (positive height) or top-down (negative height). The source rectangle is in DIB coordinates:
// for a bottom-up DIB ySrc counts rows from the bottom. Only SRCCOPY and DIB_RGB_COLORS; the
// extents must be positive (no mirroring). Returns the source rows drawn, 0 on failure.
WINAPI_EXPORT int StretchDIBits(HDC dc, int xDest, int yDest, int destWidth, int destHeight, int xSrc, int ySrc,
                                int srcWidth, int srcHeight, const void* bits, const BITMAPINFO* info, UINT usage,
                                DWORD rop);
// SRCCOPY from one DC's surface to another's (or the same); nearest-pixel stretching; positive
// extents only. The source part outside its surface is not drawn.
WINAPI_EXPORT BOOL StretchBlt(HDC dest, int xDest, int yDest, int destWidth, int destHeight, HDC src, int xSrc,
                              int ySrc, int srcWidth, int srcHeight, DWORD rop);
WINAPI_EXPORT BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC src, int xSrc, int ySrc, DWORD rop);
// Pens: PS_SOLID, PS_INSIDEFRAME (drawn as solid) and PS_NULL; a width of 0 or 1 draws one pixel
// wide, a wider pen draws a width x width square at every point of a line.
WINAPI_EXPORT HPEN CreatePen(int style, int width, COLORREF color);
WINAPI_EXPORT HBRUSH CreateSolidBrush(COLORREF color);
WINAPI_EXPORT BOOL MoveToEx(HDC dc, int x, int y, POINT* previous);
// A line with the selected pen from the current position to (x, y), (x, y) itself excluded; the
// current position becomes (x, y). A wide pen's line of no length draws its square (a dot).
WINAPI_EXPORT BOOL LineTo(HDC dc, int x, int y);
// Outline with the pen on the edge pixels of [left, right) x [top, bottom), inside filled with the
// brush. With the null pen the filled area is [left, right - 1) x [top, bottom - 1).
WINAPI_EXPORT BOOL Rectangle(HDC dc, int left, int top, int right, int bottom);
// Fills [left, right) x [top, bottom) with the brush; returns nonzero on success.
WINAPI_EXPORT int FillRect(HDC dc, const RECT* rect, HBRUSH brush);
// The colour written, or CLR_INVALID outside the surface or on a bad DC.
WINAPI_EXPORT COLORREF SetPixel(HDC dc, int x, int y, COLORREF color);
WINAPI_EXPORT COLORREF GetPixel(HDC dc, int x, int y);
// Drawing is never batched here: TRUE.
WINAPI_EXPORT BOOL GdiFlush();

// ---- DC state: saved states, background mode, graphics mode, world transform ----------------
// SaveDC pushes the selected objects, the modes, the world transform and the current position;
// it returns the new level (1 for the first), 0 on failure. RestoreDC(dc, -1) restores the last
// saved state, another negative value that many states back, a positive value that level; the
// restored state and every later one leave the stack. FALSE for a level that was not saved.
WINAPI_EXPORT int SaveDC(HDC dc);
WINAPI_EXPORT BOOL RestoreDC(HDC dc, int savedDc);
#define TRANSPARENT 1
#define OPAQUE 2
// Background mode of text and hatched brushes (OPAQUE by default); returns the previous mode, 0
// on failure.
WINAPI_EXPORT int SetBkMode(HDC dc, int mode);
WINAPI_EXPORT int GetBkMode(HDC dc);
#define GM_COMPATIBLE 1
#define GM_ADVANCED 2
// GM_COMPATIBLE by default. In GM_ADVANCED the world transform applies, and Rectangle includes
// its right and bottom edges (as Windows draws it then). Going back to GM_COMPATIBLE fails (0)
// while the transform is not the identity. Returns the previous mode, 0 on failure.
WINAPI_EXPORT int SetGraphicsMode(HDC dc, int mode);
WINAPI_EXPORT int GetGraphicsMode(HDC dc);
typedef struct tagXFORM {
    float eM11;
    float eM12;
    float eM21;
    float eM22;
    float eDx;
    float eDy;
} XFORM;
// device x = eM11 x + eDx, device y = eM22 y + eDy. Only in GM_ADVANCED, and only axis-aligned
// unit scales: eM12 = eM21 = 0, eM11 and eM22 1 or -1, whole-number offsets; anything else
// fails (FALSE, ERROR_INVALID_PARAMETER). Every primitive follows it: points and line ends go
// through it as they are; areas (FillRect, blits, the rectangle filled by Rectangle) map
// their pixel squares, so a blit through eM22 = -1 lands mirrored top to bottom. Blit sources
// follow the source DC's transform the same way.
WINAPI_EXPORT BOOL SetWorldTransform(HDC dc, const XFORM* xform);
WINAPI_EXPORT BOOL GetWorldTransform(HDC dc, XFORM* xform);

// Bounds accumulation: while it is on, every drawing primitive adds the device area its output
// may touch (a line's box widened by its pen, a rectangle, a fill, a pixel, a text cell widened
// by its height on every side, a blit's destination) to the DC's bounding rectangle. Reading
// pixels adds nothing. The state is the DC's own and is not saved by SaveDC.
#define DCB_RESET 0x0001u
#define DCB_ACCUMULATE 0x0002u
#define DCB_DIRTY DCB_ACCUMULATE
#define DCB_SET (DCB_RESET | DCB_ACCUMULATE)
#define DCB_ENABLE 0x0004u
#define DCB_DISABLE 0x0008u
// DCB_RESET empties the rectangle, DCB_ACCUMULATE adds rect (logical), DCB_ENABLE / DCB_DISABLE
// switch accumulation on or off (off when a DC is made). Returns the state before the call
// (DCB_SET or DCB_RESET, with DCB_ENABLE or DCB_DISABLE); 0 for a bad DC or both switches.
WINAPI_EXPORT UINT SetBoundsRect(HDC dc, const RECT* rect, UINT flags);
// The bounding rectangle, clipped to the DC's surface, in logical coordinates ({0, 0, 0, 0} when
// empty), and DCB_SET when it is not empty or DCB_RESET when it is, with DCB_ENABLE or
// DCB_DISABLE; DCB_RESET in flags empties it afterwards. 0 for a bad DC or a null rect.
WINAPI_EXPORT UINT GetBoundsRect(HDC dc, LPRECT rect, UINT flags);

// ---- OpenGL through WGL ------------------------------------------------------------------
// Contexts are Mesa OpenGL contexts on EGL (4.5 compatibility, surfaceless); each one draws into
// a framebuffer object of its own the size of the window's client area, and SwapBuffers copies
// that framebuffer into the window's pixels. The GL entry points come from the GL library (GLEW
// finds them); wglGetProcAddress is not provided.
typedef struct HGLRC__* HGLRC;
typedef struct tagPIXELFORMATDESCRIPTOR {
    WORD nSize;
    WORD nVersion;
    DWORD dwFlags;
    BYTE iPixelType;
    BYTE cColorBits;
    BYTE cRedBits;
    BYTE cRedShift;
    BYTE cGreenBits;
    BYTE cGreenShift;
    BYTE cBlueBits;
    BYTE cBlueShift;
    BYTE cAlphaBits;
    BYTE cAlphaShift;
    BYTE cAccumBits;
    BYTE cAccumRedBits;
    BYTE cAccumGreenBits;
    BYTE cAccumBlueBits;
    BYTE cAccumAlphaBits;
    BYTE cDepthBits;
    BYTE cStencilBits;
    BYTE cAuxBuffers;
    BYTE iLayerType;
    BYTE bReserved;
    DWORD dwLayerMask;
    DWORD dwVisibleMask;
    DWORD dwDamageMask;
} PIXELFORMATDESCRIPTOR, *LPPIXELFORMATDESCRIPTOR;
#define PFD_DOUBLEBUFFER 0x00000001u
#define PFD_DRAW_TO_WINDOW 0x00000004u
#define PFD_SUPPORT_OPENGL 0x00000020u
#define PFD_TYPE_RGBA 0
#define PFD_MAIN_PLANE 0
#define ERROR_INVALID_PIXEL_FORMAT 2000
#define ERROR_BUSY 170
// The one pixel format (1: RGBA8, depth 16, double-buffered) for a version-1 RGBA descriptor
// asking for a window and OpenGL; 0 for anything else or a bad DC.
WINAPI_EXPORT int ChoosePixelFormat(HDC dc, const PIXELFORMATDESCRIPTOR* descriptor);
// Records the format on the DC's window. The format it already has again: TRUE; another: FALSE.
WINAPI_EXPORT BOOL SetPixelFormat(HDC dc, int format, const PIXELFORMATDESCRIPTOR* descriptor);
// The format recorded on the DC's window; 0 when none.
WINAPI_EXPORT int GetPixelFormat(HDC dc);
// A context for the DC's window, which needs a pixel format; null on failure.
WINAPI_EXPORT HGLRC wglCreateContext(HDC dc);
// FALSE while the context is current on another thread; released first when current here.
WINAPI_EXPORT BOOL wglDeleteContext(HGLRC context);
// Makes the context current on the calling thread for the DC's window and binds its framebuffer
// at the window's client size (at least 1x1; re-made when the size changed). The first
// make-current of a context sets the viewport to that size, as WGL does. A new framebuffer is
// black with alpha 0. FALSE when the context is current on another thread.
// wglMakeCurrent(any, NULL) releases the thread's context.
WINAPI_EXPORT BOOL wglMakeCurrent(HDC dc, HGLRC context);
WINAPI_EXPORT HGLRC wglGetCurrentContext();
// Reads the current context's framebuffer into the window's client pixels (rows top-down) under
// the surface lock, in one pass straight into the window where the driver reads rows top-down;
// the fourth byte is then the framebuffer's alpha (the pixel format has no alpha bits: a client
// that wants the window's X byte 0 draws alpha 0), else 0. FALSE when no context is current for
// the DC's window.
WINAPI_EXPORT BOOL SwapBuffers(HDC dc);

// ---- wave-out ----------------------------------------------------------------------------
// Windows x64 layouts: WAVEFORMATEX is 18 bytes (packed), WAVEHDR 48. The sound goes to the
// backend of orvane_platform.h (ALSA, a null device that paces like a card, or the test
// backend); WAVE_MAPPER is the one device.
typedef struct HWAVEOUT__* HWAVEOUT;
typedef HWAVEOUT* LPHWAVEOUT;
#pragma pack(push, 1)
typedef struct tWAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
} WAVEFORMATEX, *LPWAVEFORMATEX;
#pragma pack(pop)
typedef const WAVEFORMATEX* LPCWAVEFORMATEX;
typedef struct wavehdr_tag {
    LPSTR lpData;
    DWORD dwBufferLength;
    DWORD dwBytesRecorded;
    DWORD_PTR dwUser;
    DWORD dwFlags;
    DWORD dwLoops;
    struct wavehdr_tag* lpNext;
    DWORD_PTR reserved;
} WAVEHDR, *LPWAVEHDR;

#define WAVE_FORMAT_PCM 1
#define WAVE_MAPPER ((UINT)-1)
#define WAVE_FORMAT_QUERY 0x0001u
#define CALLBACK_NULL 0x00000000u
#define CALLBACK_EVENT 0x00050000u
#define WHDR_DONE 0x00000001u
#define WHDR_PREPARED 0x00000002u
#define WHDR_BEGINLOOP 0x00000004u
#define WHDR_ENDLOOP 0x00000008u
#define WHDR_INQUEUE 0x00000010u
#define MMSYSERR_ERROR 1
#define MMSYSERR_BADDEVICEID 2
#define MMSYSERR_INVALHANDLE 5
#define MMSYSERR_NODRIVER 6
#define MMSYSERR_NOMEM 7
#define MMSYSERR_INVALFLAG 10
#define WAVERR_BADFORMAT 32
#define WAVERR_STILLPLAYING 33
#define WAVERR_UNPREPARED 34

// Opens the device (or, with WAVE_FORMAT_QUERY, only asks whether it plays the format: phwo may
// then be null). Accepted: tag 1, 1..8 channels, 8 or 16 bits, 1000..192000 Hz; only the 18 bytes
// of the format are read (cbSize is ignored). CALLBACK_EVENT: dwCallback is an event set after
// the open, after each played block and at the close; CALLBACK_NULL: none.
WINAPI_EXPORT MMRESULT waveOutOpen(LPHWAVEOUT phwo, UINT deviceId, LPCWAVEFORMATEX format, DWORD_PTR callback,
                                   DWORD_PTR instance, DWORD flags);
// Blocks still queued: WAVERR_STILLPLAYING (nothing closes).
WINAPI_EXPORT MMRESULT waveOutClose(HWAVEOUT device);
WINAPI_EXPORT MMRESULT waveOutPrepareHeader(HWAVEOUT device, LPWAVEHDR header, UINT size);
// A queued block: WAVERR_STILLPLAYING.
WINAPI_EXPORT MMRESULT waveOutUnprepareHeader(HWAVEOUT device, LPWAVEHDR header, UINT size);
// Unprepared: WAVERR_UNPREPARED. Clears WHDR_DONE and sets WHDR_INQUEUE; blocks play and become
// WHDR_DONE in write order. The device reads the data while the block is queued.
WINAPI_EXPORT MMRESULT waveOutWrite(HWAVEOUT device, LPWAVEHDR header, UINT size);
// Stops the sound; returns once every queued block is marked WHDR_DONE.
WINAPI_EXPORT MMRESULT waveOutReset(HWAVEOUT device);
// One process-wide volume word (left in the low 16 bits, right in the high 16; 0xFFFFFFFF at
// start), read and set through any open device and kept after it closes.
WINAPI_EXPORT MMRESULT waveOutGetVolume(HWAVEOUT device, LPDWORD volume);
WINAPI_EXPORT MMRESULT waveOutSetVolume(HWAVEOUT device, DWORD volume);

// ---- GDI fonts and text, hatch brushes, alpha blending, bitmap files ------------------------
// Every DC starts with the stock SYSTEM_FONT (height 16, weight 700, face "System"), text colour
// black, background colour white and the background mode OPAQUE.
typedef struct HFONT__* HFONT;
#define LF_FACESIZE 32
typedef struct tagLOGFONTA {
    LONG lfHeight; // > 0: cell height (ascent + descent); < 0: em height; 0: 16 (cell)
    LONG lfWidth;  // not used: glyphs keep their own proportions
    LONG lfEscapement;
    LONG lfOrientation;
    LONG lfWeight; // 600 and above draws bold
    BYTE lfItalic;
    BYTE lfUnderline;
    BYTE lfStrikeOut;
    BYTE lfCharSet;
    BYTE lfOutPrecision;
    BYTE lfClipPrecision;
    BYTE lfQuality;
    BYTE lfPitchAndFamily;
    char lfFaceName[LF_FACESIZE]; // UTF-8 or GBK (code page 936)
} LOGFONTA, *LPLOGFONTA;

#define FW_DONTCARE 0
#define FW_NORMAL 400
#define FW_SEMIBOLD 600
#define FW_BOLD 700
#define DEFAULT_CHARSET 1
#define GB2312_CHARSET 134
#define SYSTEM_FONT 13
#define OBJ_PEN 1
#define OBJ_BRUSH 2
#define OBJ_FONT 6
#define OBJ_BITMAP 7

// Faces come from fontconfig: "Arial", "Sans", "System" and an empty name give DejaVu Sans,
// "Serif" DejaVu Serif, 宋体 (GBK CB CE CC E5) AR PL UMing CN and 黑体 (GBK BA DA CC E5)
// WenQuanYi Zen Hei; other names are looked up by fontconfig. Characters a face lacks are drawn
// from DejaVu Sans. Faces are opened once per process and glyphs are cached, so a font made for
// one drawing step reads no file.
WINAPI_EXPORT HFONT CreateFontIndirectA(const LOGFONTA* font);
WINAPI_EXPORT HFONT CreateFontA(int height, int width, int escapement, int orientation, int weight,
                                DWORD italic, DWORD underline, DWORD strikeOut, DWORD charSet,
                                DWORD outPrecision, DWORD clipPrecision, DWORD quality, DWORD pitchAndFamily,
                                LPCSTR face);
// The wide forms: the face name is UTF-16. lfItalic slants the glyphs, lfUnderline draws the
// face's underline below the base line.
typedef struct tagLOGFONTW {
    LONG lfHeight;
    LONG lfWidth;
    LONG lfEscapement;
    LONG lfOrientation;
    LONG lfWeight;
    BYTE lfItalic;
    BYTE lfUnderline;
    BYTE lfStrikeOut;
    BYTE lfCharSet;
    BYTE lfOutPrecision;
    BYTE lfClipPrecision;
    BYTE lfQuality;
    BYTE lfPitchAndFamily;
    WCHAR lfFaceName[LF_FACESIZE];
} LOGFONTW, *LPLOGFONTW;
WINAPI_EXPORT HFONT CreateFontIndirectW(const LOGFONTW* font);
WINAPI_EXPORT HFONT CreateFontW(int height, int width, int escapement, int orientation, int weight,
                                DWORD italic, DWORD underline, DWORD strikeOut, DWORD charSet,
                                DWORD outPrecision, DWORD clipPrecision, DWORD quality, DWORD pitchAndFamily,
                                LPCWSTR face);
// Device capabilities: LOGPIXELSX and LOGPIXELSY are 96, BITSPIXEL the bit count of the surface
// (a memory DC: its bitmap's); 0 for a bad DC or another index.
#define BITSPIXEL 12
#define LOGPIXELSX 88
#define LOGPIXELSY 90
WINAPI_EXPORT int GetDeviceCaps(HDC dc, int index);
// The object of that kind selected into the DC; null for a bad DC or kind.
WINAPI_EXPORT HGDIOBJ GetCurrentObject(HDC dc, UINT kind);

// The previous colour; CLR_INVALID on failure. (The background mode is SetBkMode's.)
WINAPI_EXPORT COLORREF SetTextColor(HDC dc, COLORREF color);
WINAPI_EXPORT COLORREF GetTextColor(HDC dc);
WINAPI_EXPORT COLORREF SetBkColor(HDC dc, COLORREF color);
WINAPI_EXPORT COLORREF GetBkColor(HDC dc);

// Text of the A functions is UTF-8 when it is valid UTF-8, else GBK. Text goes through the world
// transform pixel by pixel, as Windows draws it under GM_ADVANCED: eM22 = -1 mirrors the glyphs
// top to bottom (and eM11 = -1 left to right) along with their cell. DrawTextA's rectangle and
// AlphaBlend's parts go through it as areas (a blend between a mirrored and an unmirrored part
// is mirrored).
// One line with the selected font, its cell's top-left corner at (x, y), in the text colour
// (anti-aliased onto what is there); OPAQUE first fills the cell box with the background colour.
WINAPI_EXPORT BOOL TextOutA(HDC dc, int x, int y, LPCSTR text, int length);
// TextOutA for UTF-16 text of length code units (a lone surrogate draws U+FFFD).
WINAPI_EXPORT BOOL TextOutW(HDC dc, int x, int y, LPCWSTR text, int length);
typedef struct tagSIZE {
    LONG cx;
    LONG cy;
} SIZE, *LPSIZE;
WINAPI_EXPORT BOOL GetTextExtentPoint32A(HDC dc, LPCSTR text, int length, LPSIZE size);
#define DT_TOP 0x0000u
#define DT_LEFT 0x0000u
#define DT_CENTER 0x0001u
#define DT_RIGHT 0x0002u
#define DT_VCENTER 0x0004u
#define DT_BOTTOM 0x0008u
#define DT_SINGLELINE 0x0020u
#define DT_NOCLIP 0x0100u
#define DT_CALCRECT 0x0400u
// One line placed in the rectangle by the format and clipped to it (unless DT_NOCLIP);
// a length of -1 reads to the terminating zero. The text's height, 0 on failure.
WINAPI_EXPORT int DrawTextA(HDC dc, LPCSTR text, int length, LPRECT rect, UINT format);

// Hatch brushes: the pattern in the brush colour, the other pixels in the background colour when
// the mode is OPAQUE and untouched when TRANSPARENT; the 8 x 8 tile is anchored at the DC origin.
// HS_FDIAGONAL sets the pixels with (x - y) mod 8 = 0.
#define HS_HORIZONTAL 0
#define HS_VERTICAL 1
#define HS_FDIAGONAL 2
#define HS_BDIAGONAL 3
#define HS_CROSS 4
#define HS_DIAGCROSS 5
WINAPI_EXPORT HBRUSH CreateHatchBrush(int style, COLORREF color);

#define AC_SRC_OVER 0x00
#define AC_SRC_ALPHA 0x01
typedef struct _BLENDFUNCTION {
    BYTE BlendOp;
    BYTE BlendFlags;
    BYTE SourceConstantAlpha;
    BYTE AlphaFormat;
} BLENDFUNCTION;
// Source over: d = s' + d (255 - a') / 255 (within 1), with s' and a' the source pixel and
// alpha (AC_SRC_ALPHA: the pixel's own premultiplied alpha, else 255) scaled by the constant
// alpha. Nearest-pixel stretching. FALSE when the source rectangle leaves the source bitmap, for
// per-pixel alpha from a bitmap that is not of 32 bits, or for bad arguments.
WINAPI_EXPORT BOOL AlphaBlend(HDC dest, int xDest, int yDest, int destWidth, int destHeight, HDC src, int xSrc,
                              int ySrc, int srcWidth, int srcHeight, BLENDFUNCTION blend);

#define IMAGE_BITMAP 0
#define LR_DEFAULTCOLOR 0x0000u
#define LR_LOADFROMFILE 0x0010u
#define LR_CREATEDIBSECTION 0x2000u
// Loads a BMP file (IMAGE_BITMAP with LR_LOADFROMFILE; sizes 0, 0): info header of 40, 108 or
// 124 bytes, BI_RGB of 24 or 32 bits or BI_BITFIELDS of 32 bits with byte-wide masks, rows
// bottom-up or top-down, sides up to 16384. Every field is checked against the file's size.
// The result is a DIB section whose BITMAP reports the file's bit count (a 24-bit one has no
// bmBits); null on failure.
WINAPI_EXPORT HANDLE LoadImageA(HINSTANCE instance, LPCSTR name, UINT type, int width, int height, UINT flags);
#define BI_BITFIELDS 3

// ---- file attributes ------------------------------------------------------------------------
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME;
#define FILE_ATTRIBUTE_DIRECTORY 0x10u
typedef enum _GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0 } GET_FILEEX_INFO_LEVELS;
typedef struct _WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime; // 100 ns units since 1601
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
} WIN32_FILE_ATTRIBUTE_DATA;
// Size, times and attributes of a file without opening it.
WINAPI_EXPORT BOOL GetFileAttributesExA(LPCSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info);

// ---- wave-in -----------------------------------------------------------------------------
// The default capture device of the sound backend (ALSA capture, none with the null backend, or
// the test's scripted samples). A driver thread fills the queued headers in order while the
// device is started (dwBytesRecorded, WHDR_DONE) and calls the callback function with WIM_DATA.
typedef struct HWAVEIN__* HWAVEIN;
typedef HWAVEIN* LPHWAVEIN;
typedef void (*LPWAVEINPROC)(HWAVEIN device, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                             DWORD_PTR param2);
typedef struct tagWAVEINCAPSA {
    WORD wMid;
    WORD wPid;
    UINT vDriverVersion;
    char szPname[32];
    DWORD dwFormats;
    WORD wChannels;
    WORD wReserved1;
} WAVEINCAPSA, *LPWAVEINCAPSA;
#ifdef __cplusplus
static_assert(sizeof(WAVEINCAPSA) == 48, "WAVEINCAPSA is 48 bytes");
#endif
#define CALLBACK_FUNCTION 0x00030000u
#define WIM_OPEN 0x3BE
#define WIM_CLOSE 0x3BF
#define WIM_DATA 0x3C0
#define MMSYSERR_ALLOCATED 4

// WAVE_MAPPER or 0; no capture device: MMSYSERR_BADDEVICEID. WAVE_FORMAT_QUERY follows the
// wave-out format rules and opens nothing. CALLBACK_FUNCTION: dwCallback is an LPWAVEINPROC
// called with WIM_OPEN (in the open), WIM_DATA (driver thread; param1 the header) and WIM_CLOSE
// (in the close); CALLBACK_NULL: none.
WINAPI_EXPORT MMRESULT waveInOpen(LPHWAVEIN phwi, UINT deviceId, LPCWAVEFORMATEX format, DWORD_PTR callback,
                                  DWORD_PTR instance, DWORD flags);
// Headers still queued: WAVERR_STILLPLAYING (nothing closes).
WINAPI_EXPORT MMRESULT waveInClose(HWAVEIN device);
WINAPI_EXPORT MMRESULT waveInPrepareHeader(HWAVEIN device, LPWAVEHDR header, UINT size);
// A queued header: WAVERR_STILLPLAYING.
WINAPI_EXPORT MMRESULT waveInUnprepareHeader(HWAVEIN device, LPWAVEHDR header, UINT size);
// Unprepared: WAVERR_UNPREPARED. Queues the buffer (WHDR_INQUEUE, WHDR_DONE cleared).
WINAPI_EXPORT MMRESULT waveInAddBuffer(HWAVEIN device, LPWAVEHDR header, UINT size);
WINAPI_EXPORT MMRESULT waveInStart(HWAVEIN device);
// Stops recording and returns every queued buffer (WHDR_DONE) through the callback before it
// returns; a WIM_DATA call running on the driver thread is waited for. After it has returned no
// callback runs until the next start.
WINAPI_EXPORT MMRESULT waveInReset(HWAVEIN device);
WINAPI_EXPORT UINT waveInGetNumDevs(void);
WINAPI_EXPORT MMRESULT waveInGetDevCapsA(UINT_PTR deviceId, LPWAVEINCAPSA caps, UINT size);

// ---- AVIFile -----------------------------------------------------------------------------
// Writing AVI 1.0 files: hdrl (avih, one strl per stream), JUNK up to offset 2036, LIST movi
// with its tag at 2044 and chunks from 2048, then idx1 with offsets from the movi tag. Only
// creating a new file is supported (OF_WRITE | OF_CREATE). A stream keeps its file alive: the
// last release of the file and its streams writes idx1 and the headers. Results are 0 or a
// negative AVIERR_ code.
typedef LONG HRESULT;
typedef uint32_t ULONG;
typedef struct AVIFileImpl* PAVIFILE;
typedef struct AVIStreamImpl* PAVISTREAM;
typedef struct _AVISTREAMINFOA {
    DWORD fccType;
    DWORD fccHandler;
    DWORD dwFlags;
    DWORD dwCaps;
    WORD wPriority;
    WORD wLanguage;
    DWORD dwScale;
    DWORD dwRate;
    DWORD dwStart;
    DWORD dwLength;
    DWORD dwInitialFrames;
    DWORD dwSuggestedBufferSize;
    DWORD dwQuality;
    DWORD dwSampleSize;
    RECT rcFrame;
    DWORD dwEditCount;
    DWORD dwFormatChangeCount;
    char szName[64];
} AVISTREAMINFOA, *LPAVISTREAMINFOA;
#ifndef OF_READ
#define OF_READ 0x0000
#define OF_WRITE 0x0001
#define OF_CREATE 0x1000
#endif
#define AVIIF_KEYFRAME 0x00000010L
#define AVIERR_OK 0
#define AVIERR_UNSUPPORTED ((HRESULT)0x80044065)
#define AVIERR_BADFORMAT ((HRESULT)0x80044066)
#define AVIERR_MEMORY ((HRESULT)0x80044067)
#define AVIERR_BADPARAM ((HRESULT)0x8004406A)
#define AVIERR_BADSIZE ((HRESULT)0x8004406B)
#define AVIERR_BADHANDLE ((HRESULT)0x8004406C)
#define AVIERR_FILEWRITE ((HRESULT)0x8004406E)
#define AVIERR_FILEOPEN ((HRESULT)0x8004406F)
WINAPI_EXPORT void AVIFileInit(void);
WINAPI_EXPORT void AVIFileExit(void);
// Creates or truncates the file. Any mode other than OF_WRITE | OF_CREATE: AVIERR_UNSUPPORTED.
WINAPI_EXPORT HRESULT AVIFileOpenA(PAVIFILE* file, LPCSTR path, UINT mode, void* handler);
// Streams are numbered in creation order (chunk ids 00dc, 01wb, ...), also after chunks have
// been written; their headers must fit before offset 2028 (AVIERR_BADSIZE).
WINAPI_EXPORT HRESULT AVIFileCreateStreamA(PAVIFILE file, PAVISTREAM* stream, AVISTREAMINFOA* info);
// Only position 0, once per stream (AVIERR_UNSUPPORTED after); the headers must fit before
// offset 2028 (AVIERR_BADSIZE).
WINAPI_EXPORT HRESULT AVIStreamSetFormat(PAVISTREAM stream, LONG position, LPVOID format, LONG size);
// Appends one chunk (padded to even) and its idx1 entry with the flags; the position is not
// used. A file that would grow past 2^31 - 1 bytes: AVIERR_FILEWRITE, nothing written.
WINAPI_EXPORT HRESULT AVIStreamWrite(PAVISTREAM stream, LONG start, LONG samples, LPVOID buffer, LONG size,
                                     DWORD flags, LONG* samplesWritten, LONG* bytesWritten);
// Both return the remaining reference count.
WINAPI_EXPORT ULONG AVIStreamRelease(PAVISTREAM stream);
WINAPI_EXPORT ULONG AVIFileRelease(PAVIFILE file);

} // extern "C"
