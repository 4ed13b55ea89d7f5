// The library's process-wide objects, defined in one place so that they are constructed in
// this order at load: the sound exports' lock (it outlives everything of the library), the port
// manager, the port-allocation lock, the FFmpeg H.264 and H.265 open-and-close locks, the
// play-graph pool, the overlay renderer's lock and the audio-device lock. The process-attach work
// runs after all of them.
//
// At unload the port manager is torn down first, while the pool and the global locks still
// exist (deleting a player gives its graph back to the pool); then the pool deletes its
// graphs; the locks go last. The teardown object defined at the end of this file is destroyed
// first and does the first two steps; the locks' own destructors then run in reverse order.
// The registry of file-end threads is constructed inside the port manager's constructor, so it
// is destroyed after the port manager: the teardown joins those threads through it.
#include <cstring>

#include "api/PortManager.h"
#include "common/DebugPrint.h"
#include "common/GlobalLocks.h"
#include "engine/PlayGraphPool.h"
#include "video/openglRender.h"

namespace {

// A trace line between the constructions (and, at unload, after the locks are gone).
struct LoadStep {
    LoadStep(const char* loaded, const char* unloaded) : m_unloaded(unloaded) {
        DebugPrint("OrvaneModule: load: %s\n", loaded);
    }
    ~LoadStep() {
        if (m_unloaded != nullptr) DebugPrint("OrvaneModule: unload: %s\n", m_unloaded);
    }
    const char* m_unloaded;
};

} // namespace

// Zero-initialised before any constructor runs; the port manager writes the configuration path.
uint32_t g_bPortInUse[ORVANE_MAX_PORT];
char g_szConfigPath[ORVANE_CONFIG_PATH_SIZE];
uint32_t g_bNoPlay = 0;

// The sound exports' lock comes before everything else, so it goes after everything else: the
// teardown stops players under it, and a file-end callback (its threads are joined last) may
// still call a sound or stop export while the unload runs.
CLock g_soundLock;
CPortManager g_portManager;

namespace {

// The port manager traces its own load (with the configuration it took; nothing in it is
// secret); this marker follows the global locks' destruction at unload.
struct PortManagerStep {
    ~PortManagerStep() { DebugPrint("OrvaneModule: unload: global locks deleted\n"); }
};

} // namespace

static PortManagerStep s_stepPortManager;
CLock g_portLock;
CLock g_ffmpegH264Lock;
CLock g_ffmpegH265Lock;
static LoadStep s_stepCodecLocks("port and codec locks", nullptr);
CPlayGraphPool g_playGraphPool;
CLock g_ddOverlayLock;
CLock g_renderManagerLock;
static LoadStep s_stepDeviceLocks("overlay and audio-device locks", nullptr);

namespace {

constexpr uint32_t kProcessAttach = 1;

// The module entry: on process attach every port is free. Nothing happens for the other reasons.
int32_t DllMain(void* /*module*/, uint32_t reason, void* /*reserved*/) {
    if (reason == kProcessAttach) std::memset(g_bPortInUse, 0, sizeof(g_bPortInUse));
    return 1;
}

struct ModuleLifetime {
    ModuleLifetime() {
        DllMain(nullptr, kProcessAttach, nullptr);
        DebugPrint("OrvaneModule: load: process attach\n");
    }
    ~ModuleLifetime() {
        g_portManager.Teardown();
        g_playGraphPool.Teardown();
        // No renderer is left: what they shared goes too (nothing of this copy may stay behind
        // an unload).
        ReleaseTextCanvas();
    }
};

} // namespace

int32_t OrvaneProcessAttach() {
    return DllMain(nullptr, kProcessAttach, nullptr);
}

static ModuleLifetime s_moduleLifetime;
