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
WINAPI_EXPORT BOOL DeleteFileA(LPCSTR name);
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

} // extern "C"
