// Fuzzes the MP4 library's reading functions: the input is written to a file, opened, its counts
// read, every packet delivered (bounded), a seek made and the reading continued, then closed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

#include "tollan.h"

namespace {

// The process id in the name keeps fuzzers running side by side from overwriting each other's
// input.
const std::string& InputPath() {
    static const std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        return std::string(tmp && *tmp ? tmp : "/tmp") + "/orvane_mp4_fuzz_" + std::to_string(::getpid()) + ".mp4";
    }();
    // Registered after path is constructed, so at exit the handler runs before path is destroyed
    // and can still read it.
    static const bool removeAtExit = [] {
        std::atexit([] { std::remove(path.c_str()); });
        return true;
    }();
    (void)removeAtExit;
    return path;
}

// frame must hold TOLLAN_MAX_PIECE bytes, since its size is not passed on.
void ReadSome(int64_t h, std::vector<uint8_t>& frame, int limit) {
    for (int i = 0; i < limit; ++i) {
        uint8_t head[16] = {};
        int32_t headLen = 0;
        uint32_t number = 0;
        const int32_t n = ReadFrame(h, frame.data(), head, &headLen, &number);
        // Only a negative result ends the loop early; zero counts towards limit like a packet.
        if (n < 0) break;
        if (n > static_cast<int32_t>(TOLLAN_MAX_PIECE) || headLen < 0 || headLen > 16) std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)quiet;
    const std::string& path = InputPath();
    // Mode wb truncates, so a shorter input keeps no tail of the previous one.
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    if (size > 0) std::fwrite(data, 1, size, f);
    // Closing flushes the buffered bytes before OpenMp4 reads the path.
    std::fclose(f);
    static std::vector<uint8_t> frame(TOLLAN_MAX_PIECE);
    const int64_t h = OpenMp4(path.c_str());
    if (h < 1) return 0;
    int32_t duration = 0;
    uint32_t frames = 0;
    ReadInfo(h, &duration, &frames);
    ReadSome(h, frame, 300);
    SeekFrame(h, -1, duration > 0 ? duration / 2 : 0, 0);
    ReadSome(h, frame, 100);
    // Widening before the addition keeps a duration of 2147483647 from overflowing: it gives
    // 2147483648.
    SeekFrame(h, -1, static_cast<int64_t>(duration) + 1, 0);
    CloseMP4toOpen(h);
    return 0;
}
