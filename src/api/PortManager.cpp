#include "api/PortManager.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "api/CallBackManager.h"
#include "common/CpuFeatures.h"
#include "common/DebugPrint.h"
#include "engine/Player.h"
#include "source/DataManager.h"
#include "video/DisplayManager.h"
#include "windows.h"

std::atomic<int32_t> g_nPortAllocSkip{0};
std::atomic<int32_t> g_nPortAllocFail{0};

bool PortAllocShouldFail() {
    int32_t skip = g_nPortAllocSkip.load();
    while (skip > 0) {
        if (g_nPortAllocSkip.compare_exchange_weak(skip, skip - 1)) return false;
    }
    int32_t fail = g_nPortAllocFail.load();
    while (fail > 0) {
        if (g_nPortAllocFail.compare_exchange_weak(fail, fail - 1)) return true;
    }
    return false;
}

namespace {

// Any address inside this module finds the module's own file.
void ModuleAnchor() {}

// Per-port allocation that reports failure as null, never as an exception.
template <class T, class... A> T* NewPortObject(A&&... args) {
    if (PortAllocShouldFail()) return nullptr;
    try {
        return new (std::nothrow) T(std::forward<A>(args)...);
    } catch (...) {
        // A constructor that fails (its own allocation, for one) counts as a failed allocation.
        return nullptr;
    }
}

// Decimal conversion of a configuration value: leading blanks and a sign allowed, stops at
// the first non-digit, no digits gives 0.
uint32_t ConfigNumber(const char* text) {
    return static_cast<uint32_t>(std::strtol(text, nullptr, 10));
}

} // namespace

CPortManager::CPortManager() {
    char path[ORVANE_MODULE_PATH_SIZE];
    std::memset(path, 0, sizeof(path));
    // The module's handle is the shared object that holds this code.
    HMODULE module = GetModuleOfAddress(reinterpret_cast<const void*>(&ModuleAnchor));
    GetModuleFileNameA(module, path, ORVANE_MODULE_PATH_SIZE);
    path[ORVANE_MODULE_PATH_SIZE - 1] = '\0';
    Init(path);
}

CPortManager::CPortManager(const char* modulePath) {
    Init(modulePath != nullptr ? modulePath : "");
}

void CPortManager::Init(const char* modulePath) {
    m_nSoundPort = -1;
    m_nTimerType1Count = 16;
    uint32_t picQuality = 0;
    uint32_t fluency = 3;

    std::memset(m_szModulePath, 0, sizeof(m_szModulePath));
    std::strncpy(m_szModulePath, modulePath, ORVANE_MODULE_PATH_SIZE - 1);

    int32_t n = FindModuleName(m_szModulePath);
    if (n >= 0) {
        // Keep the folder with its trailing separator.
        std::memset(m_szModulePath + n, 0, ORVANE_MODULE_PATH_SIZE - n);
        std::memset(g_szConfigPath, 0, sizeof(g_szConfigPath));
        std::memcpy(g_szConfigPath, m_szModulePath, n);
        std::strcpy(g_szConfigPath + n, ORVANE_CONFIG_FILE_NAME);

        char text[100];
        std::memset(text, 0, sizeof(text));
        GetPrivateProfileStringA("String", "PicQuality", "0", text, sizeof(text), g_szConfigPath);
        picQuality = ConfigNumber(text);
        std::memset(text, 0, sizeof(text));
        GetPrivateProfileStringA("String", "Fluency", "4", text, sizeof(text), g_szConfigPath);
        fluency = ConfigNumber(text);
    }

    for (int32_t port = 0; port < ORVANE_MAX_PORT; ++port) {
        m_pPlayer[port] = nullptr;
        m_pDataManager[port] = nullptr;
        m_pDisplay[port] = nullptr;
        m_pCallBack[port] = nullptr;
        m_pFileEndMsg[port] = nullptr;
        m_pImageSizeMsg[port] = nullptr;
        m_nStopping[port] = 0;
        m_nLastError[port] = 0;
        m_nPicQuality[port] = picQuality;
        m_nStreamOpenMode[port] = 0;
        m_nFluency[port] = fluency;
    }
    m_bDDrawInit = 0;
    InitCaps();
}

void CPortManager::InitCaps() {
    m_nCaps = 127;
    if (HasMmx()) m_nCaps += 256;
    if (HasSse()) m_nCaps |= 128;
    m_nSdkVersion = 0x31801;
}

int32_t CPortManager::FindModuleName(const char* path) {
    if (path == nullptr) return -1;
    const size_t nameLen = std::strlen(ORVANE_MODULE_FILE_NAME);
    for (int32_t pos = 0; pos < 1024; ++pos) {
        if (path[pos] == '\0') break; // nothing past the end of the text can match
        // Exact, case-sensitive bytes; the compare stops at the end of the text.
        if (std::strncmp(path + pos, ORVANE_MODULE_FILE_NAME, nameLen) == 0) return pos;
    }
    return -1;
}

int32_t CPortManager::CheckPort(int32_t port) {
    if (!IsValidPort(port)) return 1;

    // Create what is missing, in order; remember what this call made so that a failure undoes
    // only that and never an object that existed before (a playing player, for one).
    bool madeData = false, madeDisplay = false, madeSizeMsg = false, madeEndMsg = false;
    bool failed = false;
    if (m_pDataManager[port] == nullptr) {
        m_pDataManager[port] = NewPortObject<CDataManager>();
        madeData = m_pDataManager[port] != nullptr;
        failed |= !madeData;
    }
    if (!failed && m_pDisplay[port] == nullptr) {
        m_pDisplay[port] = NewPortObject<CDisplayManager>(port);
        madeDisplay = m_pDisplay[port] != nullptr;
        failed |= !madeDisplay;
    }
    if (!failed && m_pImageSizeMsg[port] == nullptr) {
        m_pImageSizeMsg[port] = NewPortObject<NotifyMessage>();
        madeSizeMsg = m_pImageSizeMsg[port] != nullptr;
        failed |= !madeSizeMsg;
    }
    if (!failed && m_pFileEndMsg[port] == nullptr) {
        m_pFileEndMsg[port] = NewPortObject<NotifyMessage>();
        madeEndMsg = m_pFileEndMsg[port] != nullptr;
        failed |= !madeEndMsg;
    }
    if (!failed && m_pPlayer[port] == nullptr) {
        // The player takes the port's data manager and display manager from the tables.
        m_pPlayer[port] = NewPortObject<CPlayer>(port);
        failed |= m_pPlayer[port] == nullptr;
    } else if (!failed) {
        // An existing player gets the objects made now in place of ones deleted under it.
        if (madeData) m_pPlayer[port]->SetDataManager(m_pDataManager[port]);
        if (madeDisplay) m_pPlayer[port]->SetDisplay(m_pDisplay[port]);
    }
    if (!failed) return 0;

    m_nLastError[port] = 6;
    auto undo = [](bool made, auto*& slot) {
        if (!made) return;
        delete slot;
        slot = nullptr;
    };
    undo(madeData, m_pDataManager[port]);
    undo(madeDisplay, m_pDisplay[port]);
    undo(madeSizeMsg, m_pImageSizeMsg[port]);
    undo(madeEndMsg, m_pFileEndMsg[port]);
    return 1;
}

void CPortManager::Teardown() {
    if (m_bTornDown) return;
    m_bTornDown = true;
    // First stop every player, so that no play thread (nor a thread it started) still runs
    // while the objects it uses are deleted.
    int32_t stopped = 0;
    for (int32_t port = 0; port < ORVANE_MAX_PORT; ++port) {
        if (m_pPlayer[port] != nullptr) {
            m_pPlayer[port]->Stop();
            ++stopped;
        }
    }
    // The file-end threads call into the callback registries deleted below.
    JoinFileEndThreads();
    for (int32_t port = 0; port < ORVANE_MAX_PORT; ++port) {
        // Deleting a player gives its play graph back to the pool, which still exists.
        delete m_pPlayer[port];
        m_pPlayer[port] = nullptr;
        delete m_pDataManager[port];
        m_pDataManager[port] = nullptr;
        delete m_pDisplay[port];
        m_pDisplay[port] = nullptr;
        delete m_pImageSizeMsg[port];
        m_pImageSizeMsg[port] = nullptr;
        delete m_pFileEndMsg[port];
        m_pFileEndMsg[port] = nullptr;
        delete m_pCallBack[port].exchange(nullptr);
    }
    m_soundSharePorts.clear();
    DebugPrint("OrvaneModule: unload: port manager torn down, %d players stopped\n", stopped);
}

CPortManager::~CPortManager() {
    Teardown();
}
