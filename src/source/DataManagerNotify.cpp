// CDataManager's ties to the rest of the port: the file-index-ready callback and the debug trace.
#include "source/DataManager.h"

#include <cstdarg>
#include <cstdio>

#include "api/CallBackManager.h"
#include "api/PortManager.h"
#include "common/DebugPrint.h"

void CDataManager::NotifyFileIndexReady(int32_t port) {
    if (!IsValidPort(port)) return;
    CCallBackManager* callbacks = g_portManager.m_pCallBack[port].load();
    if (callbacks != nullptr && callbacks->IsSet(CB_FILE_REF)) callbacks->OnFileRef();
}

void CDataManager::Trace(const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    DebugPrint("%s", line);
}
