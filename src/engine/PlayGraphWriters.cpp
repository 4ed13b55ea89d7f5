// The recording writers the play graph makes for a record type: raw (0) and MP4 (4). The AVI
// writer (2) is not part of this build yet, so an AVI recording fails cleanly at StartRecord.
#include <new>

#include "record/DecodeConver.h"
#include "record/FileNoConvert.h"
#include "record/MP4Conver.h"

DecodeConver* CreateDecodeConver(uint32_t type) {
    switch (type) {
    case 0:
        return new (std::nothrow) CFileNoConvert();
    case 4:
        return new (std::nothrow) CMP4Conver();
    default:
        return nullptr;
    }
}
