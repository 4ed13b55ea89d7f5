// CDataManager's ties to the rest of the port: the file-index-ready callback and the debug trace.
#include "source/DataManager.h"

#include <cstdarg>
#include <cstdio>

void CDataManager::NotifyFileIndexReady(int32_t port)
{
    (void)port;
}

void CDataManager::Trace(const char* format, ...)
{
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    OutputDebugStringA(line);
}
