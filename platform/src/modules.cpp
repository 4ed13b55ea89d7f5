// Module handles over the dynamic loader: GetModuleHandleA, GetModuleFileNameA, LoadLibraryA,
// GetProcAddress, FreeLibrary and GetModuleOfAddress.
//
// An HMODULE is a handle-table entry for one loaded object (one per dynamic-loader handle).
// LoadLibraryA counts its loads; GetModuleHandleA and GetModuleOfAddress take none, as on
// Windows. Before each use the entry is checked against the loader (a no-load dlopen of its
// path), and that reference is held during the use, so a handle of an object that was unloaded
// meanwhile fails with ERROR_INVALID_HANDLE instead of reaching freed loader data.
#include "internal.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <strings.h>
#include <unistd.h>

namespace orvane_platform {
namespace {

struct Module : Object {
    Module(void* dl, std::string p, bool main) : Object(Kind::Module), dlHandle(dl), path(std::move(p)), isMain(main) {}
    void* const dlHandle;     // identity only; never used without a fresh loader reference
    const std::string path;   // full path ("" for the main executable, which /proc/self/exe gives)
    const bool isMain;
    int loads = 0;            // LoadLibraryA references not yet freed (under g_moduleMutex)
};

std::mutex g_moduleMutex; // serialises entry creation and load counting

std::string absolutePath(const char* name) {
    if (!name || !*name) return std::string();
    if (name[0] == '/') return name;
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return name;
    std::string path(cwd);
    if (path.back() != '/') path += '/';
    path += name;
    return path;
}

std::string executablePath() {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return std::string();
    return std::string(buffer, size_t(n));
}

// The loader's name of the object a dlopen handle names ("" for the main program).
std::string loaderName(void* dl) {
    struct link_map* map = nullptr;
    if (::dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return std::string();
    return map->l_name;
}

// Finds or makes the entry for a loader handle; caller holds g_moduleMutex. The loader may give
// a new object the handle value of one unloaded before: an entry with the same handle but
// another path is such a leftover and is dropped.
HMODULE entryFor(void* dl, bool isMain, const std::string& path) {
    HandleTable& table = HandleTable::instance();
    const std::string wanted = isMain ? std::string() : path;
    for (;;) {
        void* found = table.findIf(Kind::Module, [&](const Object& object) {
            return static_cast<const Module&>(object).dlHandle == dl;
        });
        if (!found) break;
        std::shared_ptr<Module> entry = table.find<Module>(found, Kind::Module);
        if (entry && entry->isMain == isMain && entry->path == wanted) return static_cast<HMODULE>(found);
        table.remove(found);
    }
    try {
        return static_cast<HMODULE>(table.insert(std::make_shared<Module>(dl, isMain ? std::string() : path, isMain)));
    } catch (...) {
        return nullptr;
    }
}

void* mainProgramHandle() {
    void* dl = ::dlopen(nullptr, RTLD_LAZY);
    if (dl) ::dlclose(dl); // the main program is never unloaded
    return dl;
}

// The entry of the object whose loader name is name (as the loader reports it).
HMODULE entryForLoaderName(const char* loaderPath) {
    if (!loaderPath || !*loaderPath) {
        void* dl = mainProgramHandle();
        if (!dl) return nullptr;
        std::lock_guard<std::mutex> lock(g_moduleMutex);
        return entryFor(dl, true, std::string());
    }
    void* dl = ::dlopen(loaderPath, RTLD_LAZY | RTLD_NOLOAD);
    if (!dl) return nullptr;
    HMODULE module;
    {
        std::lock_guard<std::mutex> lock(g_moduleMutex);
        module = entryFor(dl, false, absolutePath(loaderPath));
    }
    ::dlclose(dl);
    return module;
}

// A loader reference that keeps the module's object loaded while it is used.
class ModuleRef {
public:
    explicit ModuleRef(HMODULE handle) {
        module_ = HandleTable::instance().find<Module>(handle, Kind::Module);
        if (!module_) return;
        if (module_->isMain) {
            dl_ = ::dlopen(nullptr, RTLD_LAZY);
        } else {
            dl_ = ::dlopen(module_->path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
            if (dl_ && dl_ != module_->dlHandle) {
                ::dlclose(dl_);
                dl_ = nullptr;
            }
        }
        if (!dl_) {
            // The object was unloaded behind this handle: the handle is stale from now on.
            HandleTable::instance().remove(handle);
            module_.reset();
        }
    }
    ~ModuleRef() {
        if (dl_) ::dlclose(dl_);
    }
    ModuleRef(const ModuleRef&) = delete;
    ModuleRef& operator=(const ModuleRef&) = delete;
    explicit operator bool() const { return dl_ != nullptr; }
    const Module& module() const { return *module_; }
    void* dl() const { return dl_; }

private:
    std::shared_ptr<Module> module_;
    void* dl_ = nullptr;
};

const char* baseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// "USER32", "kernel32.dll", ...: the system libraries whose functions this library provides.
bool isSystemAlias(const char* name) {
    static const char* const kAliases[] = {"USER32", "KERNEL32", "GDI32", "WINMM"};
    for (const char* alias : kAliases) {
        size_t n = std::strlen(alias);
        if (::strncasecmp(name, alias, n) == 0 && (name[n] == 0 || ::strcasecmp(name + n, ".dll") == 0)) return true;
    }
    return false;
}

struct NameSearch {
    const char* wanted;
    bool wantedHasSlash;
    std::string found;
    bool hit = false;
};

int matchLoaded(struct dl_phdr_info* info, size_t, void* data) {
    NameSearch& search = *static_cast<NameSearch*>(data);
    const char* name = info->dlpi_name ? info->dlpi_name : "";
    if (!*name) return 0; // the main program is matched by its executable path instead
    bool hit = search.wantedHasSlash ? std::strcmp(name, search.wanted) == 0
                                     : std::strcmp(baseName(name), search.wanted) == 0;
    if (!hit) return 0;
    search.found = name;
    search.hit = true;
    return 1;
}

} // namespace
} // namespace orvane_platform

using namespace orvane_platform;

extern "C" {

WINAPI_EXPORT HMODULE GetModuleOfAddress(const void* address) {
    Dl_info info;
    struct link_map* map = nullptr;
    if (!address || ::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || !map)
        return fail(ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
    HMODULE module = entryForLoaderName(map->l_name);
    if (!module) return fail(ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
    return module;
}

WINAPI_EXPORT HMODULE GetModuleHandleA(LPCSTR name) {
    if (!name) return entryForLoaderName(nullptr);
    if (!*name) return fail(ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
    if (isSystemAlias(name)) return GetModuleOfAddress(reinterpret_cast<const void*>(&GetModuleHandleA));
    NameSearch search{name, std::strchr(name, '/') != nullptr, std::string()};
    ::dl_iterate_phdr(matchLoaded, &search);
    if (search.hit) {
        HMODULE module = entryForLoaderName(search.found.c_str());
        if (module) return module;
    }
    std::string exe = executablePath();
    if (!exe.empty() && (exe == name || std::strcmp(baseName(exe.c_str()), name) == 0)) return entryForLoaderName(nullptr);
    return fail(ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
}

WINAPI_EXPORT DWORD GetModuleFileNameA(HMODULE handle, LPSTR buffer, DWORD size) {
    std::string path;
    if (!handle) {
        path = executablePath();
        if (path.empty()) return fail(ERROR_GEN_FAILURE, DWORD(0));
    } else {
        ModuleRef ref(handle);
        if (!ref) return fail(ERROR_INVALID_HANDLE, DWORD(0));
        path = ref.module().isMain ? executablePath() : ref.module().path;
    }
    if (!buffer || size == 0) return fail(ERROR_INSUFFICIENT_BUFFER, DWORD(0));
    if (path.size() >= size) {
        std::memcpy(buffer, path.data(), size - 1);
        buffer[size - 1] = 0;
        return fail(ERROR_INSUFFICIENT_BUFFER, size);
    }
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return DWORD(path.size());
}

WINAPI_EXPORT HMODULE LoadLibraryA(LPCSTR name) {
    if (!name || !*name) return fail(ERROR_INVALID_PARAMETER, static_cast<HMODULE>(nullptr));
    // As given: a name without a slash goes through the loader's own search.
    void* dl = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
        // The loader gives no error number: a file that exists but does not load is a bad image.
        bool exists = std::strchr(name, '/') && ::access(name, F_OK) == 0;
        return fail(exists ? DWORD(ERROR_BAD_EXE_FORMAT) : DWORD(ERROR_MOD_NOT_FOUND), static_cast<HMODULE>(nullptr));
    }
    std::string loader = loaderName(dl);
    std::lock_guard<std::mutex> lock(g_moduleMutex);
    bool isMain = loader.empty();
    HMODULE module = entryFor(dl, isMain, absolutePath(loader.c_str()));
    std::shared_ptr<Module> entry = HandleTable::instance().find<Module>(module, Kind::Module);
    if (!entry) {
        ::dlclose(dl);
        return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HMODULE>(nullptr));
    }
    ++entry->loads;
    return module;
}

WINAPI_EXPORT HMODULE LoadLibraryExA(LPCSTR name, HANDLE file, DWORD /*flags*/) {
    if (file) return fail(ERROR_INVALID_PARAMETER, static_cast<HMODULE>(nullptr));
    return LoadLibraryA(name);
}

WINAPI_EXPORT FARPROC GetProcAddress(HMODULE handle, LPCSTR name) {
    // Values below 0x10000 are ordinals on Windows; objects here export names only.
    if (reinterpret_cast<uintptr_t>(name) < 0x10000) return fail(ERROR_PROC_NOT_FOUND, static_cast<FARPROC>(nullptr));
    ModuleRef ref(handle);
    if (!ref) return fail(ERROR_INVALID_HANDLE, static_cast<FARPROC>(nullptr));
    void* symbol = ::dlsym(ref.dl(), name);
    if (!symbol) return fail(ERROR_PROC_NOT_FOUND, static_cast<FARPROC>(nullptr));
    return reinterpret_cast<FARPROC>(symbol);
}

WINAPI_EXPORT BOOL FreeLibrary(HMODULE handle) {
    std::lock_guard<std::mutex> lock(g_moduleMutex);
    std::shared_ptr<Module> entry = HandleTable::instance().find<Module>(handle, Kind::Module);
    if (!entry) return fail(ERROR_INVALID_HANDLE, FALSE);
    // A handle from GetModuleHandleA holds no load: there is nothing to release.
    if (entry->loads == 0) return TRUE;
    --entry->loads;
    ::dlclose(entry->dlHandle);
    if (entry->loads == 0 && !entry->isMain) {
        void* still = ::dlopen(entry->path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (still) ::dlclose(still);
        if (still != entry->dlHandle) HandleTable::instance().remove(handle); // unloaded: the handle is stale
    }
    return TRUE;
}

} // extern "C"
