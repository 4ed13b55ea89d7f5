#include "source/NewStreamFileOpr.h"

int32_t NewStreamFileOpr::BuildIndex(const char*, uint32_t, FrameIndexVector&, uint32_t*, PackedDateTime*, PackedDateTime*, int64_t*)
{
    return 1;
}

uint64_t NewStreamFileOpr::FrameOffset(HANDLE, uint32_t, uint64_t, uint32_t) { return UINT64_MAX; }

void NewStreamFileOpr::GetTimeRange(HANDLE, uint32_t*, PackedDateTime*, PackedDateTime*, int32_t) {}
