// Reader of QMAV framed files: records that each begin with a 24-byte "QMAV" header.
#pragma once

#include "source/IFileOperator.h"

class StdStreamFileOpr : public IFileOperator {
public:
    ORVANE_FILE_OPERATOR_MEMBERS
};
