#include "api/PortManager.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "api/CallBackManager.h"
#include "audio/AudioCapture.h"
#include "record/AVIConver.h"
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
        m_nGeneration[port] = 0;
        m_nUsers[port][0] = 0;
        m_nUsers[port][1] = 0;
        m_nLastError[port] = 0;
        m_nPicQuality[port] = picQuality;
        m_nStreamOpenMode[port] = 0;
        m_nRenderMode[port] = 4;
        m_nFluency[port] = fluency;
    }
    m_bDDrawInit = 0;
    InitCaps();
    PrepareFileEndThreads();
    DebugPrint("OrvaneModule: load: port manager, picture quality %u, fluency %u\n", picQuality, fluency);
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
    std::lock_guard<std::mutex> objects(m_objectLock[port]);

    // Everything missing is made first and published only when all of it was made, so that a
    // failure frees only what this call made and no other thread ever saw it (an existing
    // object, a playing player for one, is never touched).
    CDataManager* data = nullptr;
    CDisplayManager* display = nullptr;
    NotifyMessage* sizeMsg = nullptr;
    NotifyMessage* endMsg = nullptr;
    CPlayer* player = nullptr;
    bool failed = false;
    auto make = [&failed](auto*& out, bool missing, auto&&... args) {
        if (failed || !missing) return;
        using T = std::remove_pointer_t<std::remove_reference_t<decltype(out)>>;
        out = NewPortObject<T>(std::forward<decltype(args)>(args)...);
        failed = out == nullptr;
    };
    make(data, m_pDataManager[port] == nullptr);
    make(display, m_pDisplay[port] == nullptr, port);
    make(sizeMsg, m_pImageSizeMsg[port] == nullptr);
    make(endMsg, m_pFileEndMsg[port] == nullptr);
    // The player takes the data manager and display manager it is given below.
    make(player, m_pPlayer[port] == nullptr, port);
    if (failed) {
        m_nLastError[port] = 6;
        delete data;
        delete display;
        delete sizeMsg;
        delete endMsg;
        return 1;
    }
    if (data != nullptr) m_pDataManager[port] = data;
    if (display != nullptr) m_pDisplay[port] = display;
    if (sizeMsg != nullptr) m_pImageSizeMsg[port] = sizeMsg;
    if (endMsg != nullptr) m_pFileEndMsg[port] = endMsg;
    if (player != nullptr) {
        player->SetDataManager(m_pDataManager[port]);
        player->SetDisplay(m_pDisplay[port]);
        m_pPlayer[port] = player;
    } else {
        // An existing player gets the objects made now in place of ones taken from under it.
        if (data != nullptr) m_pPlayer[port]->SetDataManager(data);
        if (display != nullptr) m_pPlayer[port]->SetDisplay(display);
    }
    return 0;
}

CCallBackManager* CPortManager::CheckCallBack(int32_t port) {
    if (!IsValidPort(port)) return nullptr;
    if (CCallBackManager* registry = m_pCallBack[port]) return registry;
    std::lock_guard<std::mutex> objects(m_objectLock[port]);
    if (CCallBackManager* registry = m_pCallBack[port]) return registry;
    CCallBackManager* made = NewPortObject<CCallBackManager>(port);
    if (made != nullptr) m_pCallBack[port] = made;
    return made;
}

CPlayer* CPortManager::TakePlayer(int32_t port) {
    if (!IsValidPort(port)) return nullptr;
    std::lock_guard<std::mutex> objects(m_objectLock[port]);
    return m_pPlayer[port].exchange(nullptr);
}

CDataManager* CPortManager::TakeDataManager(int32_t port) {
    if (!IsValidPort(port)) return nullptr;
    std::lock_guard<std::mutex> objects(m_objectLock[port]);
    CDataManager* data = m_pDataManager[port].exchange(nullptr);
    if (CPlayer* player = m_pPlayer[port]; player != nullptr && player->GetDataManager() == data)
        player->SetDataManager(nullptr);
    return data;
}

template <class T> void CPortManager::RetireInto(int32_t port, std::vector<T*> Retired::*list, T* object) {
    if (object == nullptr) return;
    if (!IsValidPort(port)) {
        delete object;
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m_retireLock[port]);
        try {
            (m_retired[port].*list).push_back(object);
        } catch (...) {
            // No room to keep it: it stays allocated (a leak is safe; freeing it under an export
            // that still uses it is not).
            DebugPrint("OrvaneModule: port %d: a removed object could not be queued\n", port);
            return;
        }
    }
    Collect(port);
}

void CPortManager::Retire(int32_t port, CPlayer* player) {
    RetireInto(port, &Retired::players, player);
}
void CPortManager::Retire(int32_t port, CDataManager* data) {
    RetireInto(port, &Retired::data, data);
}
void CPortManager::Retire(int32_t port, CDisplayManager* display) {
    RetireInto(port, &Retired::displays, display);
}
void CPortManager::Retire(int32_t port, NotifyMessage* message) {
    RetireInto(port, &Retired::messages, message);
}

size_t CPortManager::RetiredPlayers(int32_t port) {
    if (!IsValidPort(port)) return 0;
    std::lock_guard<std::mutex> guard(m_retireLock[port]);
    return m_retired[port].players.size() + m_draining[port].players.size();
}

uint32_t CPortManager::EnterPort(int32_t port) {
    for (;;) {
        const uint32_t generation = m_nGeneration[port].load();
        m_nUsers[port][generation].fetch_add(1);
        // Counted in the generation that is current after the count: a flip in between counts
        // this export in the new one instead.
        if (m_nGeneration[port].load() == generation) return generation;
        LeavePort(port, generation);
    }
}

void CPortManager::LeavePort(int32_t port, uint32_t generation) {
    if (m_nUsers[port][generation].fetch_sub(1) == 1) Collect(port);
}

void CPortManager::Collect(int32_t port) {
    for (;;) {
        Retired freed;
        {
            std::lock_guard<std::mutex> guard(m_retireLock[port]);
            const uint32_t current = m_nGeneration[port].load();
            const uint32_t previous = current ^ 1;
            if (!m_draining[port].Empty()) {
                // Retired before the last flip: free once the generation current before it is
                // empty (its last export to leave comes back here).
                if (m_nUsers[port][previous].load() != 0) return;
                std::swap(freed, m_draining[port]);
            } else if (!m_retired[port].Empty()) {
                // A flip needs the other generation empty (an export still counted there from
                // before the last flip would otherwise be taken for a later one).
                if (m_nUsers[port][previous].load() != 0) return;
                m_nGeneration[port].store(previous);
                std::swap(m_draining[port], m_retired[port]);
                continue; // the generation current before this flip may be empty already
            } else {
                return;
            }
        }
        Free(freed); // outside the lock: a player's destructor gives its graph back to the pool
    }
}

void CPortManager::Free(Retired& retired) {
    // A player goes before the objects it uses.
    for (CPlayer* player : retired.players)
        delete player;
    for (CDataManager* data : retired.data)
        delete data;
    for (CDisplayManager* display : retired.displays)
        delete display;
    for (NotifyMessage* message : retired.messages)
        delete message;
    retired = Retired{};
}

CPortUse::CPortUse(int32_t port) : m_nPort(port), m_bValid(IsValidPort(port)) {
    if (m_bValid) m_nGeneration = g_portManager.EnterPort(port);
}

CPortUse::~CPortUse() {
    if (m_bValid) g_portManager.LeavePort(m_nPort, m_nGeneration);
}

CPlayer* CPortUse::Player() const {
    return m_bValid ? g_portManager.m_pPlayer[m_nPort].load() : nullptr;
}

CDataManager* CPortUse::Data() const {
    return m_bValid ? g_portManager.m_pDataManager[m_nPort].load() : nullptr;
}

CDisplayManager* CPortUse::Display() const {
    return m_bValid ? g_portManager.m_pDisplay[m_nPort].load() : nullptr;
}

CCallBackManager* CPortUse::CallBack(bool create) const {
    if (!m_bValid) return nullptr;
    return create ? g_portManager.CheckCallBack(m_nPort) : g_portManager.m_pCallBack[m_nPort].load();
}

int32_t CPortUse::Check() const {
    return m_bValid ? g_portManager.CheckPort(m_nPort) : 1;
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
        // Deleting a player gives its play graph back to the pool, which still exists. At unload
        // no export runs any more: what is still queued for removal goes too.
        Retired all;
        {
            std::lock_guard<std::mutex> guard(m_retireLock[port]);
            std::swap(all, m_retired[port]);
        }
        Free(all);
        {
            std::lock_guard<std::mutex> guard(m_retireLock[port]);
            std::swap(all, m_draining[port]);
        }
        Free(all);
        delete m_pPlayer[port].exchange(nullptr);
        delete m_pDataManager[port].exchange(nullptr);
        delete m_pDisplay[port].exchange(nullptr);
        delete m_pImageSizeMsg[port].exchange(nullptr);
        delete m_pFileEndMsg[port].exchange(nullptr);
        delete m_pCallBack[port].exchange(nullptr);
    }
    delete m_pAudioCapture;
    m_pAudioCapture = nullptr;
    {
        // A conversion still running stops at its next source byte; its thread is joined
        // before the converter goes.
        std::lock_guard<std::mutex> guard(m_converterLock);
        if (m_pConverter != nullptr) m_pConverter->CancelConvert();
        delete m_pConverter;
        m_pConverter = nullptr;
    }
    m_soundSharePorts.clear();
    DebugPrint("OrvaneModule: unload: port manager torn down, %d players stopped\n", stopped);
}

CPortManager::~CPortManager() {
    Teardown();
}
