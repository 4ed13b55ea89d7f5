// The port manager: the root object of the library. It owns every per-port object (player,
// data manager, display manager, callback registry, notification records), the per-port locks,
// last errors and settings, and the process-wide singletons.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/AtomicPtr.h"
#include "common/Lock.h"
#include "common/NotifyMessage.h"
#include "record/JpegWriter.h"

class CPlayer;
class CDataManager;
class CDisplayManager;
class CCallBackManager;
class AudioCapture;
class AVIConver;

constexpr int32_t ORVANE_MAX_PORT = 160;
constexpr uint32_t ORVANE_MODULE_PATH_SIZE = 1280;
// The module's own file name, searched for in its path to find the module's folder.
constexpr const char* ORVANE_MODULE_FILE_NAME = "libOrvaneModule.so";
constexpr const char* ORVANE_CONFIG_FILE_NAME = "playConfig.ini";

inline bool IsValidPort(int32_t port) {
    return port >= 0 && port < ORVANE_MAX_PORT;
}

class CPortManager {
public:
    // Reads the module's own path and the configuration beside it.
    CPortManager();
    // As above with a given module path (the module itself passes its own).
    explicit CPortManager(const char* modulePath);
    // Stops every player and its threads, then deletes every per-port object.
    ~CPortManager();
    CPortManager(const CPortManager&) = delete;
    CPortManager& operator=(const CPortManager&) = delete;

    // Makes sure the port's data manager, display manager, both notification records and player
    // exist. 0 when they all exist afterwards; 1 for a port outside 0..159 (nothing stored) or
    // when an allocation failed (error 6; only what this call created is undone). Serialised
    // per port with every other creation and removal of the port's objects.
    int32_t CheckPort(int32_t port);
    // The port's callback registry, created when missing (serialised as above); null for a bad
    // port or a failed allocation.
    CCallBackManager* CheckCallBack(int32_t port);

    // ---- the port-object rule (see "Port objects reached by unlocked exports" below) ----
    // Counts an export in / out of the port, in the port's current generation (returned by
    // EnterPort, given back to LeavePort). Out: the last one of a generation to leave frees what
    // only that generation may still use.
    uint32_t EnterPort(int32_t port);
    void LeavePort(int32_t port, uint32_t generation);
    // Takes the object out of the port's table (under the per-port object lock) and returns it;
    // null when the table had none. The player also drops its pointer to a data manager taken.
    CPlayer* TakePlayer(int32_t port);
    CDataManager* TakeDataManager(int32_t port);
    // Frees an object already taken out of the table once every export that was counted into
    // the port before it was taken out has left (those counted in later cannot have found it):
    // at once when none is inside, else when the last of them leaves. Never waits.
    void Retire(int32_t port, CPlayer* player);
    void Retire(int32_t port, CDataManager* data);
    void Retire(int32_t port, CDisplayManager* display);
    void Retire(int32_t port, NotifyMessage* message);
    // Exports counted into the port now (tests).
    int32_t GetPortUsers(int32_t port) const { return m_nUsers[port][0].load() + m_nUsers[port][1].load(); }
    // Players taken out of the port that wait for the exports that may still use them (tests).
    size_t RetiredPlayers(int32_t port);
    uint32_t GetCaps() const { return m_nCaps; }
    uint32_t GetLastError(int32_t port) const { return IsValidPort(port) ? m_nLastError[port].load() : 0; }
    uint32_t GetSdkVersion() const { return m_nSdkVersion; }
    // Position of the module's file name in the path, or -1.
    static int32_t FindModuleName(const char* path);
    // The BMP snapshot writer: a planar YUV 4:2:0 picture into a 24-bit BMP file (the path's
    // folders made first). 1 written; 0 when the file cannot be made, or for a null picture, a
    // zero size or side, or a side above 32768 (the file stays empty then).
    uint8_t ConvertToBmpFile(const uint8_t* picture, uint32_t size, uint32_t width, uint32_t height,
                             const char* path);

    // Unload: stop every player (joining its threads) and delete every per-port object. Runs
    // once; the destructor calls it too.
    void Teardown();

    int32_t m_nSoundPort;
    std::vector<uint32_t> m_soundSharePorts;
    uint32_t m_nFluency[ORVANE_MAX_PORT];
    uint32_t m_nPicQuality[ORVANE_MAX_PORT];
    // Set by a client thread, read by Play on another.
    std::atomic<uint32_t> m_nStreamOpenMode[ORVANE_MAX_PORT];
    // The port's render mode (4 until the client chooses one): each new player gives it to the
    // play graph it takes from the pool, so a mode set for the port outlives a stop and never
    // reaches another port. A render-mode export stores it here and on the playing graph.
    std::atomic<uint32_t> m_nRenderMode[ORVANE_MAX_PORT];
    std::atomic<int32_t> m_nTimerType1Count; // ports holding timer type 1 (at most 16)
    uint32_t m_nCaps;
    uint32_t m_nSdkVersion;
    char m_szModulePath[ORVANE_MODULE_PATH_SIZE];
    uint32_t m_bDDrawInit;
    std::atomic<uint32_t> m_nLastError[ORVANE_MAX_PORT];
    CLock m_portLock[ORVANE_MAX_PORT];
    // The port's object tables. Each entry is read and written atomically; entries are created
    // and removed only under m_objectLock[port] (see the rule below).
    AtomicPtr<CPlayer> m_pPlayer[ORVANE_MAX_PORT];
    AtomicPtr<CDataManager> m_pDataManager[ORVANE_MAX_PORT];
    AtomicPtr<CDisplayManager> m_pDisplay[ORVANE_MAX_PORT];
    AtomicPtr<CCallBackManager> m_pCallBack[ORVANE_MAX_PORT];
    AtomicPtr<NotifyMessage> m_pFileEndMsg[ORVANE_MAX_PORT];
    AtomicPtr<NotifyMessage> m_pImageSizeMsg[ORVANE_MAX_PORT];
    // Above 0 while an export stops the port's player under the port lock: an engine thread of
    // the port (a client callback) that asks for the lock then is refused instead of waiting
    // for a thread that waits for it.
    std::atomic<int32_t> m_nStopping[ORVANE_MAX_PORT];
    // The JPEG writer, the microphone capture and the file converter singletons join with the
    // snapshot, capture and conversion work; Teardown stops their threads before deleting them.
    // The microphone capture (created by the first ORVANE_StartAudioCapture, used under port 0's
    // lock); Teardown deletes it after the ports, which stops a running capture.
    AudioCapture* m_pAudioCapture = nullptr;
    // The JPEG snapshot writer (no state).
    JpegWriter m_jpegWriter;
    // The file converter of ORVANE_ConvertFile (created by its first conversion). The lock covers
    // its creation and the export's busy test, Open and start, so two calls never both start;
    // Teardown stops a running conversion (joining its thread) before deleting it.
    AVIConver* m_pConverter = nullptr;
    std::mutex m_converterLock;

private:
    struct Retired {
        std::vector<CPlayer*> players;
        std::vector<CDataManager*> data;
        std::vector<CDisplayManager*> displays;
        std::vector<NotifyMessage*> messages;
        bool Empty() const { return players.empty() && data.empty() && displays.empty() && messages.empty(); }
    };
    void Init(const char* modulePath);
    void InitCaps();
    template <class T> void RetireInto(int32_t port, std::vector<T*> Retired::*list, T* object);
    // Frees the port's retired objects whose exports have all left (see m_nGeneration).
    void Collect(int32_t port);
    static void Free(Retired& retired);
    bool m_bTornDown = false;
    // Creation on demand and removal of the port's objects (never held while waiting for
    // anything else but the play-graph pool and an allocation).
    std::mutex m_objectLock[ORVANE_MAX_PORT];
    // The exports counted into each port, in two generations, so that a port in use all the time
    // still frees what is taken out of it. The objects retired since the last flip wait in
    // m_retired; a flip to the other generation, made only while no export is counted in that
    // one, moves them to m_draining, which is freed once the generation current before the flip
    // is empty: every export that may have found them (counted in before they were taken out)
    // counted itself in that generation or in one already empty at the flip, and every later
    // one finds the tables without them.
    std::atomic<uint32_t> m_nGeneration[ORVANE_MAX_PORT];
    std::atomic<int32_t> m_nUsers[ORVANE_MAX_PORT][2];
    std::mutex m_retireLock[ORVANE_MAX_PORT];
    Retired m_retired[ORVANE_MAX_PORT];
    Retired m_draining[ORVANE_MAX_PORT];
};

// Port objects reached by unlocked exports
// ----------------------------------------
// An export (or engine code on a thread that is not the port's play thread) that does not hold
// the port lock reaches the port's objects only through a CPortUse on its stack:
//
//     CPortUse use(port);                       // counts this call into the port; never waits
//     if (!use) return 0;                       // port outside 0..159
//     CPlayer* player = use.Player();           // null when the port has none
//     CDataManager* data = use.Data();          // also use.Display(), use.CallBack()
//     if (use.Check() != 0) return 0;           // CheckPort: creates what is missing
//     CCallBackManager* r = use.CallBack(true); // the registry, created when missing
//
// Every pointer a CPortUse hands out, and every object reached through one (the player's data
// manager, display manager and play graph), stays valid until the CPortUse goes out of scope,
// even when ORVANE_Stop or a close takes it out of the port meanwhile. Each accessor reads the
// table again, so take a pointer once and use that copy. With it an export may call members that
// are safe without the port lock (atomic request words, the data manager's stream input, the
// registry's setters, the graph's own locked calls); it must not keep a pointer past the scope,
// and must not wait for the port lock (or for the play thread) while it holds a CPortUse: call
// the unlocked part first and let the CPortUse end, or hold the lock the locked way.
//
// Stop and close (under the port lock, the port's threads joined first): take the object out of
// the table (TakePlayer / TakeDataManager), finish with it, and hand it to Retire. It is freed at
// once when no CPortUse of the port exists, else by the last of the CPortUses that began before
// it was taken out to end (later ones cannot have found it), so a port in use without a pause
// still frees what it retires. No
// export waits for another, so a call from a draw or decode callback during a stop returns at
// once. Creation on demand (CheckPort, CheckCallBack) and every removal are serialised per port,
// so two calls never make two players. Exports that hold the port lock may read the tables
// directly: the player and the data manager are only removed under that lock.
class CPortUse {
public:
    explicit CPortUse(int32_t port);
    ~CPortUse();
    CPortUse(const CPortUse&) = delete;
    CPortUse& operator=(const CPortUse&) = delete;
    explicit operator bool() const { return m_bValid; }
    int32_t Port() const { return m_nPort; }

    CPlayer* Player() const;
    CDataManager* Data() const;
    CDisplayManager* Display() const;
    // create: make the registry when the port has none (null still when the allocation fails).
    CCallBackManager* CallBack(bool create = false) const;
    // CheckPort of the port: 0 when every object exists, else 1.
    int32_t Check() const;

private:
    int32_t m_nPort;
    bool m_bValid;
    uint32_t m_nGeneration = 0;
};

// Path buffer of the configuration file: the module's folder followed by "playConfig.ini".
constexpr uint32_t ORVANE_CONFIG_PATH_SIZE = ORVANE_MODULE_PATH_SIZE + 16;

extern CPortManager g_portManager;
extern uint32_t g_bPortInUse[ORVANE_MAX_PORT];
extern CLock g_portLock;
extern char g_szConfigPath[ORVANE_CONFIG_PATH_SIZE];

// Allocation-failure injection for tests: while g_nPortAllocSkip is above 0 the next per-port
// allocations succeed (counting it down); then while g_nPortAllocFail is above 0 they fail
// (counting it down). Both are 0 in normal use, so nothing fails.
extern std::atomic<int32_t> g_nPortAllocSkip;
extern std::atomic<int32_t> g_nPortAllocFail;
// True when the next per-port allocation is to fail (consumes one step of the counters).
bool PortAllocShouldFail();

// Process attach of the module: clears the port-in-use flags. Returns TRUE.
int32_t OrvaneProcessAttach();
