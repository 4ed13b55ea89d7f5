// Reader of AVI files: frame rate from the video stream header, key frames from the 'idx1' chunk.
#pragma once

#include <ctime>
#include <functional>

#include "source/IFileOperator.h"

class AviStreamOperation : public IFileOperator {
public:
    ORVANE_FILE_OPERATOR_MEMBERS

    // The index times of an AVI file start at the moment the index is built. Tests set a fixed clock
    // here; an empty function restores the system clock. Applies to every AVI reader of the process.
    static void SetNowSource(std::function<time_t()> now);
};
