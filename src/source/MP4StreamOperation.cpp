#include "source/MP4StreamOperation.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/SiblingLibrary.h"
#include "source/IndexRecords.h"

namespace {

// The library as this process loaded it, shared by the MP4 readers of all ports.
std::mutex g_loadLock;
// Guards g_fns: the table is filled before this turns true with release order, so a thread that
// sees true with acquire order also sees the complete table.
std::atomic<bool> g_loaded{false};
TollanReadFunctions g_fns{};
HMODULE g_module = nullptr;
char g_libPath[ORVANE_LIBRARY_PATH_SIZE];
std::atomic<uint32_t> g_loadCount{0};

template <class Fn> Fn Lookup(HMODULE module, const char* name) {
    // The cast checks no signature, so Fn must match the exported function exactly.
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

} // namespace

bool MP4StreamOperation::LoadLibraryOnce() {
    if (g_loaded.load(std::memory_order_acquire)) return true;
    std::lock_guard<std::mutex> lock(g_loadLock);
    if (g_loaded.load(std::memory_order_relaxed)) return true;
    if (!SiblingLibraryPath(ORVANE_TOLLAN_FILE_NAME, g_libPath, sizeof(g_libPath))) return false;
    HMODULE module = LoadLibraryExA(g_libPath, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) return false;
    g_loadCount.fetch_add(1);
    TollanReadFunctions fns{};
    fns.OpenMp4 = Lookup<TollanOpenMp4Fn>(module, "OpenMp4");
    fns.ReadInfo = Lookup<TollanReadInfoFn>(module, "ReadInfo");
    fns.SeekFrame = Lookup<TollanSeekFrameFn>(module, "SeekFrame");
    fns.ReadFrame = Lookup<TollanReadFrameFn>(module, "ReadFrame");
    fns.CloseMP4toOpen = Lookup<TollanCloseMp4ToOpenFn>(module, "CloseMP4toOpen");
    fns.SeekKeyFrame = Lookup<TollanSeekKeyFrameFn>(module, "SeekKeyFrame");
    fns.FrameAtTime = Lookup<TollanFrameAtTimeFn>(module, "FrameAtTime");
    if (fns.OpenMp4 == nullptr || fns.ReadInfo == nullptr || fns.SeekFrame == nullptr || fns.ReadFrame == nullptr ||
        fns.CloseMP4toOpen == nullptr) {
        FreeLibrary(module);
        return false;
    }
    g_fns = fns;
    g_module = module;
    g_loaded.store(true, std::memory_order_release); // never freed: readers keep the addresses
    return true;
}

void MP4StreamOperation::SetFunctionsForTest(const TollanReadFunctions* functions) {
    std::lock_guard<std::mutex> lock(g_loadLock);
    if (functions != nullptr) {
        g_fns = *functions;
        g_loaded.store(true, std::memory_order_release);
    } else {
        // The flag drops before the table is emptied, the reverse of the order used when
        // installing functions.
        g_loaded.store(false, std::memory_order_release);
        g_fns = TollanReadFunctions{};
    }
}

uint32_t MP4StreamOperation::LibraryLoadCount() {
    return g_loadCount.load();
}

MP4StreamOperation::MP4StreamOperation()
    : m_hMp4(0), m_hModule(nullptr), m_frameBuf(new uint8_t[kFrameBufSize]()), m_nFrameLen(0), m_nFramePos(0),
      m_nCurFrame(0), m_head{}, m_nHeadLen(0), m_nHeadPos(0) {}

MP4StreamOperation::~MP4StreamOperation() {
    // The table may have been reset since the handle was opened; the handle is then dropped
    // without a close call.
    if (m_hMp4 >= 1 && g_loaded.load(std::memory_order_acquire) && g_fns.CloseMP4toOpen != nullptr)
        g_fns.CloseMP4toOpen(m_hMp4);
    m_hMp4 = 0;
}

// The handle stays open after success, because ReadData and SeekFrame work on it. A null name
// still closes the earlier handle and clears the read state before failing.
int32_t MP4StreamOperation::BuildIndex(const char* fileName, uint32_t, FrameIndexVector&, uint32_t* totalFrames,
                                       PackedDateTime* start, PackedDateTime* end, int64_t* dataEnd) {
    if (!LoadLibraryOnce()) return -1;
    m_hModule = g_module;
    // A handle of an earlier build is closed before the next is opened, so none is left behind.
    if (m_hMp4 >= 1) g_fns.CloseMP4toOpen(m_hMp4);
    m_hMp4 = 0;
    m_nFrameLen = m_nFramePos = 0;
    m_nHeadLen = m_nHeadPos = 0;
    m_nCurFrame = 0;
    if (fileName == nullptr) return -1;
    const int64_t handle = g_fns.OpenMp4(fileName);
    if (handle < 1) return -1;
    m_hMp4 = handle;
    int32_t duration = 0;
    uint32_t frames = 0;
    const int32_t info = g_fns.ReadInfo(m_hMp4, &duration, &frames);
    if (totalFrames != nullptr) *totalFrames = frames;
    if (dataEnd != nullptr) *dataEnd = duration;
    // The frame count and duration are already written by now, even on this failure, and the
    // handle remains held until the next build or the destructor closes it.
    if (info <= 0) return -1;
    const time_t now = time(nullptr);
    if (start != nullptr) *start = PackLocalTime(now);
    // The range is made up from the current clock: a duration of 90 gives an end 90 seconds after
    // the start, a negative one an end equal to the start.
    if (end != nullptr) *end = PackLocalTime(now + std::max<int32_t>(duration, 0));
    return 0;
}

uint64_t MP4StreamOperation::FrameOffset(HANDLE, uint32_t, uint64_t, uint32_t) {
    return static_cast<uint64_t>(-6);
}

// Leaves every output untouched, so callers must not expect values from it.
void MP4StreamOperation::GetTimeRange(HANDLE, uint32_t*, PackedDateTime*, PackedDateTime*, int32_t) {}

int32_t MP4StreamOperation::ReadData(uint8_t* out, uint32_t want) {
    if (m_hMp4 < 1 || out == nullptr || want == 0) return 0;
    // Both parts must be used up before the buffers are overwritten. With a 16-byte head, 1000
    // frame bytes and want 600, the first call returns 16 + 584, the second the remaining 416, and
    // the third fetches again.
    if (m_nHeadPos >= m_nHeadLen && m_nFramePos >= m_nFrameLen) {
        // Nothing of the last frame is left: fetch the next one.
        std::memset(m_head, 0, sizeof(m_head));
        int32_t headLen = 0;
        uint32_t number = m_nCurFrame.load();
        const int32_t n = g_fns.ReadFrame(m_hMp4, m_frameBuf.get(), m_head, &headLen, &number);
        m_nCurFrame = number;
        m_nFramePos = m_nHeadPos = 0;
        if (n < 0) {
            // The positions were just set to 0, so keeping the old lengths would hand out the
            // previous frame again. With zero lengths the next call asks the library once more.
            m_nFrameLen = m_nHeadLen = 0;
            return 0;
        }
        // Never trust the counts beyond the buffers they describe.
        m_nFrameLen = std::min<int32_t>(n, static_cast<int32_t>(kFrameBufSize));
        m_nHeadLen = std::clamp<int32_t>(headLen, 0, kHeadSize);
    }
    // The head first, then the frame's bytes, never more than want in all.
    uint32_t done = 0;
    const uint32_t headRest = static_cast<uint32_t>(m_nHeadLen - m_nHeadPos);
    if (headRest > 0) {
        const uint32_t n = std::min(want, headRest);
        std::memcpy(out, m_head + m_nHeadPos, n);
        m_nHeadPos += static_cast<int32_t>(n);
        done += n;
    }
    const uint32_t frameRest = static_cast<uint32_t>(m_nFrameLen - m_nFramePos);
    if (done < want && frameRest > 0) {
        const uint32_t n = std::min(want - done, frameRest);
        std::memcpy(out + done, m_frameBuf.get() + m_nFramePos, n);
        m_nFramePos += static_cast<int32_t>(n);
        done += n;
    }
    return static_cast<int32_t>(done);
}

int32_t MP4StreamOperation::SeekFrame(int32_t position) {
    if (m_hMp4 < 1) return 0;
    return g_fns.SeekFrame(m_hMp4, -1, position, 0);
}

int32_t MP4StreamOperation::SeekKeyFrame(uint32_t frame, uint32_t* keyFrame) {
    if (m_hMp4 < 1 || keyFrame == nullptr || g_fns.SeekKeyFrame == nullptr) return 0;
    uint32_t key = 0;
    if (g_fns.SeekKeyFrame(m_hMp4, frame, &key) <= 0) return 0;
    // The rest of the frame read before the seek belongs to the old position.
    m_nFrameLen = m_nFramePos = 0;
    m_nHeadLen = m_nHeadPos = 0;
    *keyFrame = key;
    return 1;
}

int32_t MP4StreamOperation::FrameAtTime(uint32_t milliseconds, uint32_t* frame) const {
    if (m_hMp4 < 1 || frame == nullptr || g_fns.FrameAtTime == nullptr) return 0;
    return g_fns.FrameAtTime(m_hMp4, milliseconds, frame) > 0 ? 1 : 0;
}
