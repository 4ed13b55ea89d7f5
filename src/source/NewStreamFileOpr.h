// Reader of start-code packet files (00 00 01 FD key frames, FC other frames, F0 audio, F1 motion grids).
#pragma once

#include "source/IFileOperator.h"

class NewStreamFileOpr : public IFileOperator {
public:
    ORVANE_FILE_OPERATOR_MEMBERS

    // Seconds from start to end, 0 when end is not later.
    static uint32_t SecondsBetween(PackedDateTime end, PackedDateTime start) {
        return PackedSecondsBetween(end, start);
    }
};
