// The handle table and the thread's last error.
#include "internal.h"

#include <cerrno>

namespace orvane_platform {

namespace {
constexpr uint64_t kTag = 0x4Full << 56;   // never a user-space pointer, never -1 or -2
constexpr uint64_t kTagMask = 0xFFull << 56;
// Slot index plus one must fit the low 24 bits of a handle, so the highest index is 0xFFFFFE.
constexpr size_t kMaxSlots = (1u << 24) - 1;
thread_local DWORD t_lastError = 0;
} // namespace

HandleTable& HandleTable::instance() {
    // Never destroyed: handles may be used by threads and destructors of other libraries
    // while this one unloads.
    static HandleTable* table = new HandleTable();
    return *table;
}

// Packs the tag into bits 56 to 63, the generation into bits 24 to 55 and index + 1 into bits 0 to
// 23. Slot 0 in generation 1 gives 0x4F00000001000001.
void* HandleTable::encode(size_t index, uint32_t generation) {
    return reinterpret_cast<void*>(kTag | (uint64_t(generation) << 24) | uint64_t(index + 1));
}

bool HandleTable::decode(const void* handle, size_t& index, uint32_t& generation) const {
    uint64_t value = reinterpret_cast<uintptr_t>(handle);
    if ((value & kTagMask) != kTag) return false;
    uint64_t low = value & 0xFFFFFF;
    // encode stores index + 1, so zero here names no slot, and subtracting one would wrap around.
    if (low == 0) return false;
    index = size_t(low - 1);
    // The shift leaves 40 bits; the cast to 32 cuts off the tag and keeps the generation.
    generation = uint32_t(value >> 24);
    return true;
}

void* HandleTable::insert(std::shared_ptr<Object> object) {
    if (!object) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    size_t index;
    if (!free_.empty()) {
        index = free_.back();
        free_.pop_back();
    } else {
        if (slots_.size() >= kMaxSlots) return nullptr;
        slots_.emplace_back();
        index = slots_.size() - 1;
    }
    Slot& slot = slots_[index];
    // The generation moves on here, not in remove, so a slot's first handle carries 1. Until the
    // slot is reused, a closed handle still matches its generation and finds only the null object.
    slot.generation = (slot.generation + 1) & 0xFFFFFFFFu;
    slot.object = std::move(object);
    return encode(index, slot.generation);
}

std::shared_ptr<Object> HandleTable::find(const void* handle) const {
    size_t index;
    uint32_t generation;
    if (!decode(handle, index, generation)) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= slots_.size() || slots_[index].generation != generation) return nullptr;
    return slots_[index].object;
}

std::shared_ptr<Object> HandleTable::remove(const void* handle) {
    size_t index;
    uint32_t generation;
    if (!decode(handle, index, generation)) return nullptr;
    std::shared_ptr<Object> object;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The null check matters for a second remove of the same handle: without it the index
        // would enter free_ twice and two later inserts would share one slot.
        if (index >= slots_.size() || slots_[index].generation != generation || !slots_[index].object) return nullptr;
        object = std::move(slots_[index].object);
        slots_[index].object.reset();
        free_.push_back(index);
    }
    return object; // released by the caller, outside the table lock
}

// Several errno values share one code, so the mapping cannot be reversed; any value not listed
// becomes ERROR_GEN_FAILURE.
DWORD errorFromErrno(int error) {
    switch (error) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ETXTBSY: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ELOOP: return ERROR_INVALID_NAME;
    default: return ERROR_GEN_FAILURE;
    }
}

} // namespace orvane_platform

using namespace orvane_platform;

extern "C" {

WINAPI_EXPORT DWORD GetLastError() { return t_lastError; }
WINAPI_EXPORT void SetLastError(DWORD code) { t_lastError = code; }

} // extern "C"

extern "C" {

WINAPI_EXPORT BOOL CloseHandle(HANDLE handle) {
    // This must come before the lookup: the top byte of -2 is 0xFF, so decode would reject it as
    // invalid.
    if (handle == kCurrentThreadPseudoHandle) return TRUE; // closing the pseudo handle does nothing
    std::shared_ptr<Object> object = HandleTable::instance().find(handle);
    // Windows and modules have their own release calls; only kernel objects close here.
    if (!object || (object->kind != Kind::File && object->kind != Kind::Event && object->kind != Kind::Thread))
        return fail(ERROR_INVALID_HANDLE, FALSE);
    // Another thread may close the handle after the find above; remove decides under the lock, so
    // one caller succeeds and the other gets ERROR_INVALID_HANDLE.
    if (!HandleTable::instance().remove(handle)) return fail(ERROR_INVALID_HANDLE, FALSE);
    return TRUE;
}

} // extern "C"
