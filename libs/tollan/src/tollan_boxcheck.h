// A check of an MP4 file's box sizes and table counts before libavformat opens it.
#pragma once

namespace tollan {

// False when the file cannot be opened or states tables or boxes larger than the bytes it holds
// (see tollan_boxcheck.cpp). Pipes and devices are not walked and pass.
bool Mp4BoxesPlausible(const char* path);

} // namespace tollan
