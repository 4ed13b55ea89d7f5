// Client side of libOrvanePlatform: what a test or an example program uses to make windows,
// look at their pixels, take the messages the library posts and capture the trace sink.
#pragma once

#include "windows.h"

extern "C" {

// ---- trace sink ----------------------------------------------------------------------------
// Every OutputDebugStringA text is passed to the hook (when set), on the calling thread.
typedef void (*OrvTraceHook)(const char* text, void* user);
WINAPI_EXPORT void OrvPlatform_SetTraceHook(OrvTraceHook hook, void* user);

// ---- windows -------------------------------------------------------------------------------
// A window is an in-memory 32-bit BGRX surface the size of its client area.
WINAPI_EXPORT HWND OrvPlatform_CreateWindow(int x, int y, int width, int height, BOOL visible);
WINAPI_EXPORT BOOL OrvPlatform_DestroyWindow(HWND window);
WINAPI_EXPORT BOOL OrvPlatform_MoveWindow(HWND window, int x, int y);
WINAPI_EXPORT BOOL OrvPlatform_ResizeWindow(HWND window, int width, int height);
WINAPI_EXPORT BOOL OrvPlatform_ShowWindow(HWND window, BOOL visible);
WINAPI_EXPORT BOOL OrvPlatform_MinimizeWindow(HWND window, BOOL minimized);
// Copies the client pixels (BGRX rows of width*4 bytes, top row first) into buffer.
// Returns the bytes copied, 0 on a bad window or a buffer too small.
WINAPI_EXPORT size_t OrvPlatform_ReadClientPixels(HWND window, uint32_t* buffer, size_t bufferPixels);
WINAPI_EXPORT int OrvPlatform_GetInvalidateCount(HWND window);

typedef struct OrvPostedMessage {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
} OrvPostedMessage;
// Takes the oldest posted message of the window; FALSE when the queue is empty.
WINAPI_EXPORT BOOL OrvPlatform_TakeMessage(HWND window, OrvPostedMessage* out);

// ---- monitors ------------------------------------------------------------------------------
// Replaces the monitor layout (the first is the primary); by default one 1920x1080 monitor.
WINAPI_EXPORT BOOL OrvPlatform_SetMonitors(const RECT* rects, int count);

// ---- surface access for renderers ----------------------------------------------------------
// Locks the window's client surface (BGRX, top row first) and gives its size and the stride in
// pixels; null for a bad window. While locked, resizing and pixel reads from other threads wait
// for OrvPlatform_UnlockSurface; a second lock from the same thread fails (null). Destroying the
// window while locked is safe: the surface lives until it is unlocked.
WINAPI_EXPORT uint32_t* OrvPlatform_LockSurface(HWND window, int* width, int* height, int* stride);
WINAPI_EXPORT BOOL OrvPlatform_UnlockSurface(HWND window);

// ---- DirectDraw software devices ---------------------------------------------------------
// One device per monitor. What a test can set (OrvPlatform_DDrawReset restores every default):
// the capability bits GetCaps reports (by default every blit, stretch, FourCC blit, overlay and
// destination colour-key bit), the FourCCs an overlay surface can have (default UYVY, YUY2,
// YV12), the pitch alignment of new surfaces (default 64 bytes; 0 restores it) and failures.
WINAPI_EXPORT void OrvPlatform_DDrawReset();
WINAPI_EXPORT void OrvPlatform_DDrawSetCaps(DWORD caps, DWORD fxCaps, DWORD colorKeyCaps);
WINAPI_EXPORT void OrvPlatform_DDrawSetOverlayFourCCs(const DWORD* fourccs, int count);
WINAPI_EXPORT void OrvPlatform_DDrawSetPitchAlignment(int bytes);
// The call named (its method or function name: "DirectDrawCreateEx", "SetCooperativeLevel",
// "CreateSurface", "GetCaps", "CreateClipper", "SetHWnd", "SetClipper", "Lock", "Blt", "GetDC",
// "Flip", "UpdateOverlay", "Restore", "DirectDrawEnumerateExA", ...) fails once with result after
// `skip` further calls of that name have succeeded. Several may be queued.
WINAPI_EXPORT void OrvPlatform_DDrawFailCall(const char* call, LONG result, int skip);
// Called by DirectDrawEnumerateExA before it reports the device of monitor `index` (tests of
// what happens while an enumeration is under way).
typedef void (*OrvDDrawEnumerateHook)(int index, void* user);
WINAPI_EXPORT void OrvPlatform_DDrawSetEnumerateHook(OrvDDrawEnumerateHook hook, void* user);
// Called at the start of every call that OrvPlatform_DDrawFailCall can name, with that name, on
// the calling thread (tests that hold a thread inside a DirectDraw call).
typedef void (*OrvDDrawCallHook)(const char* call, void* user);
WINAPI_EXPORT void OrvPlatform_DDrawSetCallHook(OrvDDrawCallHook hook, void* user);
// Loses every live surface: Lock, Blt, Flip, GetDC and UpdateOverlay answer DDERR_SURFACELOST
// until the surface is restored.
WINAPI_EXPORT void OrvPlatform_DDrawLoseSurfaces();
// A display-mode change of monitor `index`: its size changes (its handle and origin stay) and the
// surfaces of its devices are lost; a primary surface restores with DDERR_WRONGMODE while the
// mode differs from the one it was made in.
WINAPI_EXPORT BOOL OrvPlatform_ChangeDisplayMode(int index, int width, int height);
typedef struct OrvDDrawCounts {
    int objects;  // live DirectDraw objects
    int surfaces; // live surfaces (a flip chain counts its back buffer too)
    int clippers;
} OrvDDrawCounts;
WINAPI_EXPORT void OrvPlatform_DDrawGetCounts(OrvDDrawCounts* counts);

// ---- tick clock ----------------------------------------------------------------------------
// Adds offset milliseconds to GetTickCount/timeGetTime/GetTickCount64 (tests of the 32-bit wrap).
WINAPI_EXPORT void OrvPlatform_SetTickOffset(ULONGLONG offset);

// ---- multimedia timer bookkeeping ----------------------------------------------------------
// Number of timeBeginPeriod requests not yet ended (for tests of resolution bookkeeping).
WINAPI_EXPORT int OrvPlatform_TimerPeriodRequests();
// The next count timeSetEvent calls fail (return 0) / the next count timeBeginPeriod calls fail
// (TIMERR_NOCANDO), as on a system out of timers. 0 switches it off.
WINAPI_EXPORT void OrvPlatform_FailTimerStarts(int count);
WINAPI_EXPORT void OrvPlatform_FailTimerPeriods(int count);

// ---- sound backends ------------------------------------------------------------------------
// The backend of the wave devices, chosen at each open: the one set here, else ORVANE_SOUND
// (alsa, null or test), else ALSA when its device opens (ORVANE_ALSA_DEVICE, default "default"),
// else the null device. ALSA is opened at the first block written, so a device opened only to
// set the volume never touches the card; its messages go to the trace sink.
#define ORV_SOUND_AUTO 0
#define ORV_SOUND_ALSA 1
#define ORV_SOUND_NULL 2
#define ORV_SOUND_TEST 3
WINAPI_EXPORT void OrvPlatform_SetSoundBackend(int backend);
// The backend the next open gets (ORV_SOUND_ALSA, _NULL or _TEST).
WINAPI_EXPORT int OrvPlatform_GetSoundBackend();

// ---- wave-out test backend -----------------------------------------------------------------
// Logs every open (queries included), write (with its bytes), reset and close, and plays
// nothing. Blocks complete at once (the default) or when OrvWaveTest_Complete says so.
#define ORV_WAVE_EVENT_OPEN 1
#define ORV_WAVE_EVENT_QUERY 2
#define ORV_WAVE_EVENT_WRITE 3
#define ORV_WAVE_EVENT_RESET 4
#define ORV_WAVE_EVENT_CLOSE 5
typedef struct OrvWaveEvent {
    int kind;
    HWAVEOUT device;     // null for a query
    uint32_t serial;     // 1, 2, ... for each device opened since the last OrvWaveTest_Reset
    WAVEFORMATEX format; // open and query
    DWORD bytes;         // write: the block's length
    uint64_t timeUs;     // steady clock, microseconds
} OrvWaveEvent;
// Clears the log and every setting below (completion at once, nothing refused or failing, data
// kept); the volume word is left as it is.
WINAPI_EXPORT void OrvWaveTest_Reset();
WINAPI_EXPORT void OrvWaveTest_SetAutoComplete(BOOL atOnce);
// Completes up to count of the oldest queued blocks of every open device (device null) or of one
// device, in write order; returns how many were completed.
WINAPI_EXPORT int OrvWaveTest_Complete(HWAVEOUT device, int count);
// Blocks queued and not yet done on the device (null: all devices).
WINAPI_EXPORT int OrvWaveTest_Queued(HWAVEOUT device);
// Every format is refused (WAVERR_BADFORMAT) while set.
WINAPI_EXPORT void OrvWaveTest_RefuseFormats(BOOL refuse);
#define ORV_WAVE_FAIL_OPEN 1
#define ORV_WAVE_FAIL_PREPARE 2
#define ORV_WAVE_FAIL_WRITE 3
#define ORV_WAVE_FAIL_GETVOLUME 4
// The next count calls of the kind fail (MMSYSERR_ERROR).
WINAPI_EXPORT void OrvWaveTest_FailNext(int what, int count);
// Whether write events keep a copy of their bytes (default TRUE).
WINAPI_EXPORT void OrvWaveTest_KeepData(BOOL keep);
WINAPI_EXPORT int OrvWaveTest_EventCount();
// Event index (0 oldest); its bytes (write events) are copied into data up to cap bytes. FALSE
// for an index out of range.
WINAPI_EXPORT BOOL OrvWaveTest_GetEvent(int index, OrvWaveEvent* out, uint8_t* data, size_t cap);
// Called on the writing thread with every write event (null: none); the bench's time stamps.
typedef void (*OrvWaveWriteHook)(const OrvWaveEvent* event, const uint8_t* data, void* user);
WINAPI_EXPORT void OrvWaveTest_SetWriteHook(OrvWaveWriteHook hook, void* user);
// The process-wide volume word, read and preset without a device (every backend).
WINAPI_EXPORT DWORD OrvPlatform_GetWaveVolume();
WINAPI_EXPORT void OrvPlatform_SetWaveVolume(DWORD volume);

// ---- wave-in test backend ------------------------------------------------------------------
// The test's capture device: one device (unless set otherwise); buffers are filled from the
// 16-bit mono samples the test supplies (silence when none are left; each sample repeated for
// every channel, 8-bit formats take the high byte + 128), either when the test pumps or, in real
// time, one buffer per its length at the format's byte rate.
// Clears the samples and every setting below.
WINAPI_EXPORT void OrvWaveInTest_Reset();
WINAPI_EXPORT void OrvWaveInTest_Supply(const int16_t* samples, size_t count);
WINAPI_EXPORT void OrvWaveInTest_SetRealTime(BOOL realTime);
// Lets the started devices fill up to count buffers and waits (up to 2 s) until they are
// delivered; returns how many were.
WINAPI_EXPORT int OrvWaveInTest_Pump(int count);
// How many capture devices waveInGetNumDevs reports (default 1; 0: no device).
WINAPI_EXPORT void OrvWaveInTest_SetDeviceCount(int count);
// Every format is refused (WAVERR_BADFORMAT) while set.
WINAPI_EXPORT void OrvWaveInTest_RefuseFormats(BOOL refuse);
#define ORV_WAVEIN_FAIL_OPEN 1
#define ORV_WAVEIN_FAIL_START 2
#define ORV_WAVEIN_FAIL_RESET 3
// The next count calls of the kind fail (MMSYSERR_ERROR).
WINAPI_EXPORT void OrvWaveInTest_FailNext(int what, int count);
// Wave-in devices open now (every backend), and WIM_DATA calls made since the last reset.
WINAPI_EXPORT int OrvWaveInTest_OpenDevices();
WINAPI_EXPORT int OrvWaveInTest_DataCallbacks();

// ---- OpenGL contexts ---------------------------------------------------------------------
// Makes the next call of one kind fail once (ChoosePixelFormat gives 0, SetPixelFormat FALSE,
// wglCreateContext null).
#define ORV_WGL_CHOOSE_PIXEL_FORMAT 1
#define ORV_WGL_SET_PIXEL_FORMAT 2
#define ORV_WGL_CREATE_CONTEXT 3
WINAPI_EXPORT void OrvPlatform_FailNextWgl(int call);
typedef struct OrvGlCounters {
    int liveContexts;       // created and not yet deleted
    int currentContexts;    // current on some thread now
    long long makeCurrents; // successful wglMakeCurrent calls with a context
    long long swaps;        // successful SwapBuffers calls
} OrvGlCounters;
WINAPI_EXPORT void OrvPlatform_GetGlCounters(OrvGlCounters* out);

} // extern "C"
