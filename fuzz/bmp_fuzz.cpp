// Fuzzes the BMP loader behind LoadImageA: the input is the whole file (held in a memory file, no
// disk); a bitmap that loads is measured, selected and alpha-blended (per-pixel and constant
// alpha) onto a window, which reads every one of its pixels.
#include <cstdint>
#include <cstdio>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "orvane_platform.h"
#include "windows.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int fd = ::memfd_create("bmp_fuzz", 0);
    static HWND window = OrvPlatform_CreateWindow(0, 0, 64, 48, TRUE);
    if (fd < 0 || window == nullptr) return 0;
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    HBITMAP bitmap = static_cast<HBITMAP>(
        LoadImageA(nullptr, path.c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE | LR_CREATEDIBSECTION));
    if (bitmap == nullptr) return 0;
    BITMAP info{};
    GetObjectA(bitmap, sizeof(info), &info);
    HDC windowDc = GetDC(window);
    HDC memory = CreateCompatibleDC(windowDc);
    HGDIOBJ old = SelectObject(memory, bitmap);
    const int w = info.bmWidth < 64 ? info.bmWidth : 64, h = info.bmHeight < 48 ? info.bmHeight : 48;
    AlphaBlend(windowDc, 0, 0, w, h, memory, 0, 0, info.bmWidth, info.bmHeight,
               BLENDFUNCTION{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA});
    AlphaBlend(windowDc, 3, 2, 64, 48, memory, 0, 0, w, h, BLENDFUNCTION{AC_SRC_OVER, 0, 77, 0});
    SelectObject(memory, old);
    DeleteDC(memory);
    ReleaseDC(window, windowDc);
    DeleteObject(bitmap);
    return 0;
}
