// The recording writers the play graph makes for a record type. The raw, AVI and MP4 writers
// are not part of this build yet, so every recording fails cleanly at StartRecord.
#include "record/DecodeConver.h"

DecodeConver* CreateDecodeConver(uint32_t) {
    return nullptr;
}
