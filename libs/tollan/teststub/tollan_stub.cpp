// A library that looks like libTollan but lacks SeekFrame: the module's loader must refuse it.
#include <cstdint>

extern "C" {
__attribute__((visibility("default"))) int64_t OpenMp4(const char*) {
    return 1;
}
__attribute__((visibility("default"))) int32_t ReadInfo(int64_t, int32_t* d, uint32_t* f) {
    *d = 1;
    *f = 1;
    return 1;
}
__attribute__((visibility("default"))) int32_t ReadFrame(int64_t, uint8_t*, uint8_t*, int32_t*, uint32_t*) {
    return -1;
}
__attribute__((visibility("default"))) void CloseMP4toOpen(int64_t) {}
}
