#include "source/StdStreamFileOpr.h"

int32_t StdStreamFileOpr::BuildIndex(const char*, uint32_t, FrameIndexVector&, uint32_t*, PackedDateTime*, PackedDateTime*, int64_t*)
{
    return 1;
}

uint64_t StdStreamFileOpr::FrameOffset(HANDLE, uint32_t, uint64_t, uint32_t) { return UINT64_MAX; }

void StdStreamFileOpr::GetTimeRange(HANDLE, uint32_t*, PackedDateTime*, PackedDateTime*, int32_t) {}
