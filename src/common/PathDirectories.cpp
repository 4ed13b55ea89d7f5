/*
 * Creates parent folders outermost first: "a/b/c.txt" makes "a", then "a/b", never the last part.
 */
#include "common/PathDirectories.h"

#include <string>

#include "windows.h"

void MakePathDirectories(const char* path) {
    if (path == nullptr) return;
    const std::string p(path);
    for (size_t i = 1; i < p.size(); ++i) {
        if (p[i] == '\\' || p[i] == '/') CreateDirectoryA(p.substr(0, i).c_str(), nullptr);
    }
}
