#include "common/PathDirectories.h"

#include "windows.h"

void MakePathDirectories(const char* path) {
    if (path == nullptr) return;
    const std::string p(path);
    for (size_t i = 1; i < p.size(); ++i) {
        if (p[i] == '\\' || p[i] == '/') CreateDirectoryA(p.substr(0, i).c_str(), nullptr);
    }
}

std::string NativeFilePath(const char* path) {
    std::string native(path != nullptr ? path : "");
    for (char& c : native)
        if (c == '\\') c = '/';
    return native;
}

std::FILE* OpenPathFile(const char* path, const char* mode) {
    if (path == nullptr || mode == nullptr) return nullptr;
    return std::fopen(NativeFilePath(path).c_str(), mode);
}
