// Makes the folders of a file path before the file is written.
#pragma once

// For every separator ('\\' or '/') in the path, from the first on, the folder named by the path
// up to it is created; failures (an existing folder, a drive name) are ignored.
void MakePathDirectories(const char* path);
