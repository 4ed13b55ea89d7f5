/*
 * Passes frame records to an MP4 library whose functions are looked up at run time. Open loads the
 * library if needed and starts a file; the handle it gets is what proc and Close pass back to the
 * library. The function pointers are shared by the whole process, while each object has its own
 * handle, and its m_lock serialises the calls on it. A zero handle means no file is open.
 */
#include "record/MP4Conver.h"

#include <atomic>

#include "api/PortManager.h"
#include "common/SiblingLibrary.h"
#include "windows.h"

namespace {

typedef int64_t (*StartMP4Fn)(const char* path);
typedef int32_t (*WriteFrameFn)(int64_t h, const FrameInfo* frame);
typedef int32_t (*WriteMP4Fn)(int64_t h);
typedef int32_t (*CloseMP4Fn)(int64_t h);

// The library's writing functions, looked up once per process under g_loadLock; a failed load is
// tried again by the next Open.
std::mutex g_loadLock;
std::atomic<bool> g_loaded{false};
StartMP4Fn g_pStartMP4 = nullptr;
WriteFrameFn g_pWriteFrame = nullptr;
WriteMP4Fn g_pWriteMP4 = nullptr;
CloseMP4Fn g_pCloseMP4 = nullptr;
char g_szLibPath[ORVANE_LIBRARY_PATH_SIZE];

template <class Fn> Fn Lookup(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

bool LoadOnce() {
    if (g_loaded.load(std::memory_order_acquire)) return true;
    std::lock_guard<std::mutex> lock(g_loadLock);
    // Another thread may have finished loading while this one waited for the lock.
    if (g_loaded.load(std::memory_order_relaxed)) return true;
    if (!SiblingLibraryPath(ORVANE_TOLLAN_FILE_NAME, g_szLibPath, sizeof(g_szLibPath))) return false;
    HMODULE module = LoadLibraryExA(g_szLibPath, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) return false;
    StartMP4Fn start = Lookup<StartMP4Fn>(module, "StartMP4");
    WriteFrameFn write = Lookup<WriteFrameFn>(module, "WriteFrame");
    WriteMP4Fn writeMp4 = Lookup<WriteMP4Fn>(module, "WriteMP4");
    CloseMP4Fn close = Lookup<CloseMP4Fn>(module, "CloseMP4");
    // WriteFrame may be missing: Open still succeeds then, and proc returns -1 for each frame.
    if (start == nullptr || writeMp4 == nullptr || close == nullptr) {
        FreeLibrary(module);
        return false;
    }
    g_pStartMP4 = start;
    g_pWriteFrame = write;
    g_pWriteMP4 = writeMp4;
    g_pCloseMP4 = close;
    // Stored after the four pointers: a thread whose acquire load sees true also sees them filled
    // in.
    g_loaded.store(true, std::memory_order_release); // stays loaded for the process
    return true;
}

} // namespace

void ResetMp4WriterLibraryForTest() {
    std::lock_guard<std::mutex> lock(g_loadLock);
    g_loaded.store(false);
}

int32_t CMP4Conver::FindModuleName(const char* path) {
    return CPortManager::FindModuleName(path);
}

CMP4Conver::~CMP4Conver() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_hWriter != 0 && g_loaded.load()) g_pCloseMP4(m_hWriter);
    m_hWriter = 0;
}

int32_t CMP4Conver::Open(const char* path) {
    if (path == nullptr) return 0;
    std::lock_guard<std::mutex> guard(m_lock);
    if (!LoadOnce()) return 0;
    // A file still open is closed first, its result dropped, so its handle is not lost when the
    // new one replaces it.
    if (m_hWriter != 0) g_pCloseMP4(m_hWriter);
    m_bFailed = false;
    m_hWriter = g_pStartMP4(path);
    return m_hWriter != 0 ? 1 : 0;
}

int32_t CMP4Conver::Close() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_hWriter == 0) return -1;
    const int32_t r = g_pCloseMP4(m_hWriter);
    m_hWriter = 0;
    // Only 1 counts as whole: a result of 0 makes Failed() true until the next Open that gets the
    // library. A second Close returns -1 above and leaves the flag alone.
    m_bFailed = r != 1;
    return r;
}

// Only the frame record is used; the raw data, sizes and rate are ignored. The lock is held
// through the write, so Close cannot end the file in the middle of a frame.
int32_t CMP4Conver::proc(const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, const FrameInfo* frame) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_hWriter == 0 || g_pWriteFrame == nullptr || frame == nullptr) return -1;
    return g_pWriteFrame(m_hWriter, frame);
}
