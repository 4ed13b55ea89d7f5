// The port manager: the root object of the library. It owns every per-port object (player,
// data manager, display manager, callback registry, notification records), the per-port locks,
// last errors and settings, and the process-wide singletons.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "common/Lock.h"
#include "common/NotifyMessage.h"

class CPlayer;
class CDataManager;
class CDisplayManager;
class CCallBackManager;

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
    // when an allocation failed (error 6; only what this call created is undone).
    int32_t CheckPort(int32_t port);
    uint32_t GetCaps() const { return m_nCaps; }
    uint32_t GetLastError(int32_t port) const { return IsValidPort(port) ? m_nLastError[port] : 0; }
    uint32_t GetSdkVersion() const { return m_nSdkVersion; }
    // Position of the module's file name in the path, or -1.
    static int32_t FindModuleName(const char* path);

    // Unload: stop every player (joining its threads) and delete every per-port object. Runs
    // once; the destructor calls it too.
    void Teardown();

    int32_t m_nSoundPort;
    std::vector<uint32_t> m_soundSharePorts;
    uint32_t m_nFluency[ORVANE_MAX_PORT];
    uint32_t m_nPicQuality[ORVANE_MAX_PORT];
    uint32_t m_nStreamOpenMode[ORVANE_MAX_PORT];
    int32_t m_nTimerType1Count;
    uint32_t m_nCaps;
    uint32_t m_nSdkVersion;
    char m_szModulePath[ORVANE_MODULE_PATH_SIZE];
    uint32_t m_bDDrawInit;
    uint32_t m_nLastError[ORVANE_MAX_PORT];
    CLock m_portLock[ORVANE_MAX_PORT];
    CPlayer* m_pPlayer[ORVANE_MAX_PORT];
    CDataManager* m_pDataManager[ORVANE_MAX_PORT];
    CDisplayManager* m_pDisplay[ORVANE_MAX_PORT];
    // Published atomically: a client may register its first callback while the port plays.
    std::atomic<CCallBackManager*> m_pCallBack[ORVANE_MAX_PORT];
    NotifyMessage* m_pFileEndMsg[ORVANE_MAX_PORT];
    NotifyMessage* m_pImageSizeMsg[ORVANE_MAX_PORT];
    // Above 0 while an export stops the port's player under the port lock: an engine thread of
    // the port (a client callback) that asks for the lock then is refused instead of waiting
    // for a thread that waits for it.
    std::atomic<int32_t> m_nStopping[ORVANE_MAX_PORT];
    // The JPEG writer, the microphone capture and the file converter singletons join with the
    // snapshot, capture and conversion work; Teardown stops their threads before deleting them.

private:
    void Init(const char* modulePath);
    void InitCaps();
    bool m_bTornDown = false;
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
