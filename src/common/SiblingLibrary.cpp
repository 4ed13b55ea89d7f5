/*
 * Builds the path of a library lying beside the module by overwriting the file name in the
 * module's own path. SiblingLibraryPath has ModuleOwnPath fill the caller's buffer and then edits
 * it in place. A path set for tests, guarded by g_overrideLock, takes precedence over the real
 * one.
 */
#include "common/SiblingLibrary.h"

#include <cstring>
#include <mutex>
#include <string>

#include "api/PortManager.h"
#include "windows.h"

namespace {

// Any address inside this module finds the module's own file.
void SiblingAnchor() {}

std::mutex g_overrideLock;
std::string g_overridePath;
bool g_override = false;

} // namespace

void SetModulePathForTest(const char* path) {
    std::lock_guard<std::mutex> lock(g_overrideLock);
    g_override = path != nullptr;
    g_overridePath = path != nullptr ? path : "";
}

void ModuleOwnPath(char* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) return;
    std::memset(buffer, 0, size);
    {
        std::lock_guard<std::mutex> lock(g_overrideLock);
        if (g_override) {
            // The buffer is already zeroed, so stopping at size - 1 leaves a terminator even when
            // the path is cut.
            std::strncpy(buffer, g_overridePath.c_str(), size - 1);
            return;
        }
    }
    HMODULE module = GetModuleOfAddress(reinterpret_cast<const void*>(&SiblingAnchor));
    GetModuleFileNameA(module, buffer, size);
    buffer[size - 1] = '\0';
}

bool SiblingLibraryPath(const char* libName, char* buffer, uint32_t size) {
    if (libName == nullptr || buffer == nullptr || size < 2) return false;
    ModuleOwnPath(buffer, size);
    const int32_t pos = CPortManager::FindModuleName(buffer);
    if (pos < 0) return false;
    const size_t nameLen = std::strlen(libName);
    // The extra byte is the terminator: a 12-character name at position 10 needs a buffer of at
    // least 23.
    if (static_cast<size_t>(pos) + nameLen + 1 > size) return false;
    std::memset(buffer + pos, 0, size - static_cast<uint32_t>(pos));
    std::memcpy(buffer + pos, libName, nameLen);
    return true;
}
