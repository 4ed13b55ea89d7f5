// The video decoders the play graph makes for a key frame's codec.
#include "decode/FfmpegVideoDecoder.h"
#include "engine/PlayGraph.h"

IDecode* CreateFfmpegVideoDecoder(uint32_t codec) {
    if (codec == 2) return new FfmpegH264VideoDecoder();
    if (codec == 4) return new FfmpegH265VideoDecoder();
    return nullptr;
}
