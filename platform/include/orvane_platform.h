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

// ---- multimedia timer bookkeeping ----------------------------------------------------------
// Number of timeBeginPeriod requests not yet ended (for tests of resolution bookkeeping).
WINAPI_EXPORT int OrvPlatform_TimerPeriodRequests();

} // extern "C"
