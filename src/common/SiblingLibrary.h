// The outside libraries that the module loads at run time from its own folder: their file names
// and the path of such a library beside the module.
#pragma once

#include <cstdint>

#include "tollan.h"

// The MP4 library (reading and writing functions of tollan.h).
constexpr const char* ORVANE_TOLLAN_FILE_NAME = TOLLAN_LIBRARY_FILE_NAME;
// Size of the path buffers of the loaders (the module's path and the library's path).
constexpr uint32_t ORVANE_LIBRARY_PATH_SIZE = 1280;

// The module's own full path into buffer (size bytes, zeroed first): GetModuleFileNameA of the
// module that holds this code, or the path set by SetModulePathForTest.
void ModuleOwnPath(char* buffer, uint32_t size);
// The library libName in the module's folder: the module's path with its file name (searched for
// below position 1024, case-sensitive) replaced by libName, the rest of the buffer zeroed.
// false when the module's file name is not found in its path or the result does not fit.
bool SiblingLibraryPath(const char* libName, char* buffer, uint32_t size);
// Tests: the module's path as if the module lay there (null: the real path again).
void SetModulePathForTest(const char* path);
