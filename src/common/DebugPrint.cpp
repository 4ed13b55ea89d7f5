#include "common/DebugPrint.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "windows.h"

int32_t DebugPrint(const char* format, ...) {
    char text[256];
    std::memset(text, 0, sizeof(text));
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        // vsnprintf writes at most 255 characters and the terminating zero.
        std::vsnprintf(text, sizeof(text), format, args);
        va_end(args);
    }
    OutputDebugStringA(text);
    return 0;
}
