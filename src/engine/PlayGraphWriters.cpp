// The recording writers the play graph makes for a record type: raw (0), AVI (2) and MP4 (4).
#include <new>

#include "record/AVIConver.h"
#include "record/DecodeConver.h"
#include "record/FileNoConvert.h"
#include "record/MP4Conver.h"

DecodeConver* CreateDecodeConver(uint32_t type) {
    switch (type) {
    case 0:
        return new (std::nothrow) CFileNoConvert();
    case 2:
        return new (std::nothrow) AVIConver();
    case 4:
        return new (std::nothrow) CMP4Conver();
    default:
        return nullptr;
    }
}
