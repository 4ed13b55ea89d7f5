// Client file paths: folders made before a file is written, and files opened by such a path.
//
// One rule for every file the library opens or makes: '\\' separates folders as '/' does, as on
// the original platform, so "dir\\sub\\file" names file in dir/sub/. The platform's file
// functions (CreateFileA, CreateDirectoryA, AVIFileOpenA, ...) and the MP4 library follow it
// themselves; the C library's fopen is reached through OpenPathFile.
#pragma once

#include <cstdio>
#include <string>

// For every separator ('\\' or '/') in the path, from the first on, the folder named by the path
// up to it is created; failures (an existing folder, a drive name) are ignored.
void MakePathDirectories(const char* path);

// The path with every '\\' made a '/'.
std::string NativeFilePath(const char* path);

// fopen(path, mode) with the path's backslashes read as folder separators; null for a null path.
std::FILE* OpenPathFile(const char* path, const char* mode);
