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

// ---- tick clock ----------------------------------------------------------------------------
// Adds offset milliseconds to GetTickCount/timeGetTime/GetTickCount64 (tests of the 32-bit wrap).
WINAPI_EXPORT void OrvPlatform_SetTickOffset(ULONGLONG offset);

// ---- multimedia timer bookkeeping ----------------------------------------------------------
// Number of timeBeginPeriod requests not yet ended (for tests of resolution bookkeeping).
WINAPI_EXPORT int OrvPlatform_TimerPeriodRequests();

} // extern "C"
