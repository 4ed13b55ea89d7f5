// The process heap under a library whose threads come and go. Every play of a port starts a play
// thread and every end of a file a callback thread; glibc gives threads allocator arenas of their
// own, up to eight per core, and keeps each arena, with the freed memory it cannot give back, for
// the life of the process. A client that opens and closes ports for weeks would see its resident
// size creep up with every arena made. The number of arenas is bounded when the platform library
// is loaded; FFmpeg's picture pools and the engine's buffers keep the allocation rate of a
// playing port low, so a few arenas are shared without contention.
#include <malloc.h>

namespace {

constexpr int kArenaMax = 4;

struct HeapSetup {
    HeapSetup() { mallopt(M_ARENA_MAX, kArenaMax); }
};
const HeapSetup g_heapSetup;

} // namespace
