#include "source/AviStreamOperation.h"

int32_t AviStreamOperation::BuildIndex(const char*, uint32_t, FrameIndexVector&, uint32_t*, PackedDateTime*, PackedDateTime*, int64_t*)
{
    return 1;
}

uint64_t AviStreamOperation::FrameOffset(HANDLE, uint32_t, uint64_t, uint32_t) { return UINT64_MAX; }

void AviStreamOperation::GetTimeRange(HANDLE, uint32_t*, PackedDateTime*, PackedDateTime*, int32_t) {}
void AviStreamOperation::SetNowSource(std::function<time_t()>) {}
