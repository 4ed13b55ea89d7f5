// The video decoders the play graph makes for a key frame's codec.
#include "engine/PlayGraph.h"

IDecode* CreateFfmpegVideoDecoder(uint32_t) {
    return nullptr;
}
