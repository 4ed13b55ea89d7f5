// Memory under churn: sixteen client threads, each on its own port, open a recording or a live
// stream, play it with a decode callback (the stream fed in random chunks), stop after a random
// time and close, over and over. Every interval the program prints the process's resident size,
// so that growth over a long run shows (a client runs for weeks: the footprint must stay flat).
//
// Usage: churn_bench [--minutes M (default 10)] [--interval S (default 30)] [--threads N (16)]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "OrvaneModule.h"
#include "fixture_writers.h"

using Clock = std::chrono::steady_clock;
using orvfix::Bytes;

namespace {

// Finds the line of /proc/self/status that starts with field and returns its number in kB, or -1
// if there is none. The field has to include the colon, as in "VmRSS:"; strtol then skips the
// blanks after it and stops at the unit.
long StatusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
    return -1;
}

// Atomic because the callbacks of all ports add to it at once.
std::atomic<long> g_pictures{0};
void CountPicture(int32_t, const uint8_t*, uint32_t, const DecodeFrameInfo* info, uint32_t) {
    if (info != nullptr && info->type == ORVANE_FRAME_TYPE_YV12) g_pictures++;
}

// Read once a round, so a client finishes its current play and closes its port before it ends.
std::atomic<bool> g_stop{false};
std::atomic<long> g_plays{0};

// One client's endless round of open, play and close. The port must belong to this thread alone,
// and stream has to outlive it; main guarantees both by its numbering and by joining. Each client
// has its own generator, so none is shared between threads.
void Client(int32_t port, const std::string& file, const Bytes* stream, uint32_t seed) {
    std::mt19937 random(seed);
    while (!g_stop.load()) {
        const bool live = random() % 2 == 0;
        if (live) {
            // After a failed open there is nothing to close, so the round starts over with a new
            // draw.
            if (ORVANE_OpenStream(port, nullptr, 0, 1024 * 1024) != 1) continue;
        } else if (ORVANE_OpenFile(port, file.c_str()) != 1) {
            continue;
        }
        ORVANE_SetDecCallBack(port, &CountPicture);
        if (ORVANE_Play(port, nullptr) == 1) {
            g_plays++;
            // Between 20 and 319 ms, so many plays are cut off in mid-stream.
            const auto end = Clock::now() + std::chrono::milliseconds(20 + random() % 300);
            size_t at = 0;
            while (Clock::now() < end) {
                if (live && at < stream->size()) {
                    // From 1 to 32768 bytes, cut to what is left. A refused piece leaves the
                    // offset alone and is tried again with a newly drawn length; once everything
                    // is fed, the loop only waits for the end time.
                    const size_t n = std::min<size_t>(stream->size() - at, 1 + random() % 32768);
                    if (ORVANE_InputData(port, stream->data() + at, static_cast<uint32_t>(n)) == 1) at += n;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        // Reached even when Play failed, since the port is open by then. The close call has to
        // match the way it was opened.
        ORVANE_Stop(port);
        if (live)
            ORVANE_CloseStream(port);
        else
            ORVANE_CloseFile(port);
    }
}

} // namespace

int main(int argc, char** argv) {
    double minutes = 10;
    int interval = 30, threads = 16;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--minutes") == 0) minutes = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--interval") == 0) interval = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--threads") == 0) threads = std::max(1, std::atoi(argv[++i]));
    }
    const std::string media = orvfix::MediaPath("h264_352x288_25.h264");
    if (media.empty()) {
        std::fprintf(stderr, "churn_bench: the media could not be made (ffmpeg missing?)\n");
        return 1;
    }
    orvfix::RecordingOptions o;
    o.codec = 2;
    o.width = 352;
    o.height = 288;
    o.fps = 25;
    // The same bytes serve as the file and as the live stream.
    const Bytes recording = orvfix::MakeStartCodeFile(orvfix::VideoFrames(orvfix::LoadFile(media), 2), o);
    char pattern[] = "/tmp/orvane_churn_XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string file = dir + "/churn.rec";
    if (!orvfix::SaveFile(file, recording)) return 1;

    std::printf("churn: %d threads for %.1f min; resident size every %d s\n", threads, minutes, interval);
    std::fflush(stdout);
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    // Ports count up from 10, so 16 threads use 10 to 25, and each gets its own seed.
    for (int i = 0; i < threads; ++i)
        clients.emplace_back(Client, 10 + i, file, &recording, 1234u + i);
    const auto end = start + std::chrono::duration<double>(minutes * 60);
    long first = -1, last = -1;
    // The end is checked only between sleeps, so a run lasts whole intervals: 1 minute with an
    // interval of 45 s takes 90 s.
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::seconds(interval));
        last = StatusKb("VmRSS:");
        // The baseline is the first sample and not the size at start, so the growth of starting up
        // is not taken for a leak.
        if (first < 0) first = last;
        std::printf("%7.1f min  RSS %7.1f MB  plays %ld  pictures %ld\n",
                    std::chrono::duration<double>(Clock::now() - start).count() / 60, last / 1024.0, g_plays.load(),
                    g_pictures.load());
        std::fflush(stdout);
    }
    // Joined before the peak is read, so the peak also covers the last plays, and before the
    // recording and the file go away.
    g_stop = true;
    for (auto& t : clients)
        t.join();
    std::printf("churn: resident size %.1f MB after the first interval, %.1f MB at the end, peak %.1f MB\n",
                first / 1024.0, last / 1024.0, StatusKb("VmHWM:") / 1024.0);
    std::remove(file.c_str());
    std::remove(dir.c_str());
    return 0;
}
