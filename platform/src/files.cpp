// Files over file descriptors, with the Windows results: 64-bit sizes, the file pointer,
// positioned reads, dispositions and the error codes callers test.
#include "internal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane_platform {
namespace {

// Gives Windows file calls their behaviour on top of POSIX descriptors. CreateFileA opens a
// descriptor, wraps it in an entry of the handle table and hands out the handle; later calls look
// that entry up and work on its descriptor. The file position lives in the kernel's open file, so
// ReadFile, WriteFile, SetFilePointer and SetEndOfFile share it, while ReadFileAt leaves it alone.
// Transfers run through transferAll and pointer moves through movePointer. Failures leave through
// fail with a Windows error code, made from errno where a system call failed.
struct File : Object {
    File(int f, bool r, bool w) : Object(Kind::File), fd(f), canRead(r), canWrite(w) {}
    ~File() override {
        // Runs when the last shared_ptr goes, so a transfer still running on another thread keeps
        // the descriptor open and its number cannot be reused under it.
        if (fd >= 0) ::close(fd);
    }
    const int fd;
    // The access asked for at open, tested before the system call so that a handle of the wrong
    // kind gives ERROR_ACCESS_DENIED.
    const bool canRead;
    const bool canWrite;
};

std::shared_ptr<File> findFile(HANDLE handle) { return HandleTable::instance().find<File>(handle, Kind::File); }

bool pathExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// ENOENT means a missing file when the folder exists, a missing folder otherwise.
DWORD openError(int error, const std::string& path) {
    if (error != ENOENT) return errorFromErrno(error);
    size_t slash = path.find_last_of('/');
    // With no slash, or with the root as its folder, the path has no folder that could be missing.
    if (slash == std::string::npos || slash == 0) return ERROR_FILE_NOT_FOUND;
    // For a missing "data/a.txt" the folder tested is "data": if it is there the file is missing,
    // otherwise the path is.
    return pathExists(path.substr(0, slash)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

// Repeats a partial transfer (read, write, pread) until total bytes have moved or the call moves
// nothing; an interrupted call is retried. Returns 0 or the errno of a failure; done holds the bytes
// moved in both cases.
template <class Step> int transferAll(DWORD total, DWORD& done, Step step) {
    done = 0;
    while (done < total) {
        ssize_t n = step(done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        // The next step starts behind what has moved: with a total of 100 and a first transfer of
        // 60, step gets 60 and asks for the remaining 40.
        done += DWORD(n);
    }
    return 0;
}

} // namespace
} // namespace orvane_platform

using namespace orvane_platform;

extern "C" {

WINAPI_EXPORT HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD /*share*/, void* /*security*/, DWORD disposition,
                                 DWORD /*flags*/, HANDLE /*templ*/) {
    if (!name) return fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    if (!*name) return fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
    const bool wantRead = (access & GENERIC_READ) != 0;
    const bool wantWrite = (access & GENERIC_WRITE) != 0;
    int flags = O_CLOEXEC;
    // Without read or write access the file is opened read-only. Such a handle can still be asked
    // for its size, but ReadFile and WriteFile refuse it because both flags are false.
    flags |= wantWrite ? (wantRead ? O_RDWR : O_WRONLY) : O_RDONLY;
    switch (disposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    default: return fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    }
    // Truncation changes the file, so CREATE_ALWAYS and TRUNCATE_EXISTING need write access; the
    // test comes before open so that nothing is cut.
    if ((flags & O_TRUNC) && !wantWrite) return fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
    const std::string native = nativePath(name);
    // Must be tested before open, which may create the file; afterwards an old file and a new one
    // look alike.
    const bool existed = (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) && pathExists(native);
    int fd;
    do {
        fd = ::open(native.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int error = errno;
        if (error == EEXIST && disposition == CREATE_NEW) return fail(ERROR_FILE_EXISTS, INVALID_HANDLE_VALUE);
        return fail(openError(error, native), INVALID_HANDLE_VALUE);
    }
    struct stat st;
    // POSIX lets a folder be opened for reading, so it is turned away here. The descriptor has no
    // owner yet and must be closed by hand on this path and in the catch below.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
    }
    std::shared_ptr<File> file;
    try {
        file = std::make_shared<File>(fd, wantRead, wantWrite);
    } catch (...) {
        ::close(fd);
        return fail(ERROR_NOT_ENOUGH_MEMORY, INVALID_HANDLE_VALUE);
    }
    HANDLE handle = HandleTable::instance().insert(file);
    // No close here: the File owns the descriptor and closes it when the local shared_ptr goes.
    if (!handle) return fail(ERROR_TOO_MANY_OPEN_FILES, INVALID_HANDLE_VALUE);
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

// Reads from the file pointer and moves it on. Reaching the end of the file is a success with a
// smaller count, so callers detect the end by *read being less than toRead, or 0.
WINAPI_EXPORT BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD toRead, LPDWORD read, void* /*overlapped*/) {
    if (read) *read = 0;
    std::shared_ptr<File> file = findFile(handle);
    if (!file) return fail(ERROR_INVALID_HANDLE, FALSE);
    if (!file->canRead) return fail(ERROR_ACCESS_DENIED, FALSE);
    if (!buffer && toRead) return fail(ERROR_INVALID_PARAMETER, FALSE);
    DWORD done = 0;
    int error = transferAll(toRead, done, [&](DWORD at) {
        return ::read(file->fd, static_cast<char*>(buffer) + at, toRead - at);
    });
    // Set before the result is decided, so a transfer that fails halfway still reports the bytes
    // that moved.
    if (read) *read = done;
    return error != 0 ? fail(errorFromErrno(error), FALSE) : TRUE;
}

WINAPI_EXPORT BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD toWrite, LPDWORD written, void* /*overlapped*/) {
    if (written) *written = 0;
    std::shared_ptr<File> file = findFile(handle);
    if (!file) return fail(ERROR_INVALID_HANDLE, FALSE);
    if (!file->canWrite) return fail(ERROR_ACCESS_DENIED, FALSE);
    if (!buffer && toWrite) return fail(ERROR_INVALID_PARAMETER, FALSE);
    DWORD done = 0;
    int error = transferAll(toWrite, done, [&](DWORD at) {
        return ::write(file->fd, static_cast<const char*>(buffer) + at, toWrite - at);
    });
    if (written) *written = done;
    if (error != 0) return fail(errorFromErrno(error), FALSE);
    // A write that moves nothing without an error means the device took no more.
    return done < toWrite ? fail(ERROR_DISK_FULL, FALSE) : TRUE;
}

// Reads at a given offset with pread, which neither uses nor moves the file pointer, so several
// threads can read one handle at different places.
WINAPI_EXPORT BOOL ReadFileAt(HANDLE handle, ULONGLONG offset, LPVOID buffer, DWORD toRead, LPDWORD read) {
    if (read) *read = 0;
    std::shared_ptr<File> file = findFile(handle);
    if (!file) return fail(ERROR_INVALID_HANDLE, FALSE);
    if (!file->canRead) return fail(ERROR_ACCESS_DENIED, FALSE);
    if ((!buffer && toRead) || offset > ULONGLONG(INT64_MAX)) return fail(ERROR_INVALID_PARAMETER, FALSE);
    DWORD done = 0;
    int error = transferAll(toRead, done, [&](DWORD at) -> ssize_t {
        // Cannot wrap: offset is at most INT64_MAX and at is a 32-bit count, so the unsigned
        // 64-bit sum holds both.
        ULONGLONG position = offset + at;
        if (position > ULONGLONG(INT64_MAX)) return 0; // nothing lies past the largest offset
        return ::pread(file->fd, static_cast<char*>(buffer) + at, toRead - at, off_t(position));
    });
    if (read) *read = done;
    return error != 0 ? fail(errorFromErrno(error), FALSE) : TRUE;
}

} // extern "C"

namespace {

// Moves the pointer to base + distance; fails without moving on a bad method or a position
// before the start. limit32: the result must fit 32 bits (SetFilePointer without a high part).
bool movePointer(HANDLE handle, LONGLONG distance, DWORD method, bool limit32, LONGLONG& position) {
    std::shared_ptr<File> file = findFile(handle);
    if (!file) return fail(ERROR_INVALID_HANDLE, false);
    LONGLONG base;
    switch (method) {
    case FILE_BEGIN: base = 0; break;
    case FILE_CURRENT: {
        // A move of zero from the current place changes nothing and returns the position.
        off_t at = ::lseek(file->fd, 0, SEEK_CUR);
        if (at < 0) return fail(errorFromErrno(errno), false);
        base = at;
        break;
    }
    case FILE_END: {
        struct stat st;
        if (::fstat(file->fd, &st) != 0) return fail(errorFromErrno(errno), false);
        base = st.st_size;
        break;
    }
    default: return fail(ERROR_INVALID_PARAMETER, false);
    }
    LONGLONG target;
    if (__builtin_add_overflow(base, distance, &target)) return fail(ERROR_INVALID_PARAMETER, false);
    if (target < 0) return fail(ERROR_NEGATIVE_SEEK, false);
    // The limit is 0xFFFFFFFE because 0xFFFFFFFF is INVALID_SET_FILE_POINTER, which a caller
    // without a high part would take for a failure.
    if (limit32 && target > LONGLONG(0xFFFFFFFEll)) return fail(ERROR_INVALID_PARAMETER, false);
    // The checked target is set as an absolute position, whatever the method was. A target past
    // the end of the file is accepted and does not change its size.
    if (::lseek(file->fd, off_t(target), SEEK_SET) < 0) return fail(errorFromErrno(errno), false);
    position = target;
    return true;
}

} // namespace

extern "C" {

WINAPI_EXPORT DWORD SetFilePointer(HANDLE handle, LONG distance, LONG* distanceHigh, DWORD method) {
    // The low half must be widened as unsigned, or its sign bits would overwrite the high half.
    // High -1 with low 0xFFFFFFF6 gives -10; without a high part, distance itself is signed.
    LONGLONG move = distanceHigh ? LONGLONG((ULONGLONG(uint32_t(*distanceHigh)) << 32) | uint32_t(distance))
                                 : LONGLONG(distance);
    LONGLONG position = 0;
    if (!movePointer(handle, move, method, distanceHigh == nullptr, position)) return INVALID_SET_FILE_POINTER;
    if (distanceHigh) *distanceHigh = LONG(uint64_t(position) >> 32);
    // A low part of 0xFFFFFFFF is a valid position: callers tell it from a failure by the
    // cleared last error.
    SetLastError(ERROR_SUCCESS);
    return DWORD(uint64_t(position) & 0xFFFFFFFFu);
}

WINAPI_EXPORT BOOL SetFilePointerEx(HANDLE handle, LARGE_INTEGER distance, LARGE_INTEGER* newPos, DWORD method) {
    LONGLONG position = 0;
    if (!movePointer(handle, distance.QuadPart, method, false, position)) return FALSE;
    if (newPos) newPos->QuadPart = position;
    return TRUE;
}

WINAPI_EXPORT BOOL GetFileSizeEx(HANDLE handle, LARGE_INTEGER* size) {
    std::shared_ptr<File> file = findFile(handle);
    if (!file) return fail(ERROR_INVALID_HANDLE, FALSE);
    if (!size) return fail(ERROR_INVALID_PARAMETER, FALSE);
    struct stat st;
    if (::fstat(file->fd, &st) != 0) return fail(errorFromErrno(errno), FALSE);
    size->QuadPart = st.st_size;
    return TRUE;
}

WINAPI_EXPORT DWORD GetFileSize(HANDLE handle, LPDWORD high) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle, &size)) return INVALID_FILE_SIZE;
    // A file of 5 GiB (0x140000000 bytes) gives high part 1 and low part 0x40000000.
    if (high) *high = DWORD(uint64_t(size.QuadPart) >> 32);
    SetLastError(ERROR_SUCCESS); // 0xFFFFFFFF can be a real low part
    return DWORD(uint64_t(size.QuadPart) & 0xFFFFFFFFu);
}

WINAPI_EXPORT BOOL DeleteFileA(LPCSTR name) {
    if (!name) return fail(ERROR_INVALID_PARAMETER, FALSE);
    if (!*name) return fail(ERROR_PATH_NOT_FOUND, FALSE);
    const std::string native = nativePath(name);
    struct stat st;
    // Files (and links to them) only: a folder, a device or a pipe is not deleted.
    if (::lstat(native.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        return fail(ERROR_ACCESS_DENIED, FALSE);
    // A path lstat could not find also comes here, and unlink's errno then supplies the error. A
    // link is removed itself, not its target.
    if (::unlink(native.c_str()) != 0) return fail(openError(errno, native), FALSE);
    return TRUE;
}

WINAPI_EXPORT BOOL SetEndOfFile(HANDLE handle) {
    std::shared_ptr<File> file = findFile(handle);
    if (!file) return fail(ERROR_INVALID_HANDLE, FALSE);
    if (!file->canWrite) return fail(ERROR_ACCESS_DENIED, FALSE);
    // The file is cut or extended to the current pointer, so callers move the pointer first; bytes
    // gained by extending read as zero.
    off_t at = ::lseek(file->fd, 0, SEEK_CUR);
    if (at < 0 || ::ftruncate(file->fd, at) != 0) return fail(errorFromErrno(errno), FALSE);
    return TRUE;
}

WINAPI_EXPORT BOOL CreateDirectoryA(LPCSTR path, void* /*security*/) {
    if (!path) return fail(ERROR_INVALID_PARAMETER, FALSE);
    std::string native = nativePath(path);
    while (native.size() > 1 && native.back() == '/') native.pop_back();
    // The loop above drops trailing slashes but keeps a lone "/", so an empty string here means
    // that nothing was named.
    if (native.empty()) return fail(ERROR_PATH_NOT_FOUND, FALSE);
    if (::mkdir(native.c_str(), 0777) != 0) {
        int error = errno;
        if (error == EEXIST) return fail(ERROR_ALREADY_EXISTS, FALSE);
        if (error == ENOENT || error == ENOTDIR) return fail(ERROR_PATH_NOT_FOUND, FALSE);
        return fail(errorFromErrno(error), FALSE);
    }
    return TRUE;
}

WINAPI_EXPORT BOOL GetFileAttributesExA(LPCSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
    if (!name || !info || level != GetFileExInfoStandard) return fail(ERROR_INVALID_PARAMETER, FALSE);
    if (!*name) return fail(ERROR_PATH_NOT_FOUND, FALSE);
    const std::string native = nativePath(name);
    struct stat st;
    if (::stat(native.c_str(), &st) != 0) return fail(openError(errno, native), FALSE);
    // 100 ns units since 1601-01-01.
    auto fileTime = [](const struct timespec& t) {
        // Seconds are shifted from the 1970 epoch to the 1601 one, then scaled to 100 ns units:
        // Unix time 0 becomes 116444736000000000.
        const uint64_t v = (uint64_t(t.tv_sec) + 11644473600ull) * 10000000ull + uint64_t(t.tv_nsec) / 100;
        return FILETIME{DWORD(v & 0xFFFFFFFFu), DWORD(v >> 32)};
    };
    WIN32_FILE_ATTRIBUTE_DATA data{};
    data.dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    data.ftCreationTime = fileTime(st.st_ctim);
    data.ftLastAccessTime = fileTime(st.st_atim);
    data.ftLastWriteTime = fileTime(st.st_mtim);
    data.nFileSizeHigh = DWORD(uint64_t(st.st_size) >> 32);
    data.nFileSizeLow = DWORD(uint64_t(st.st_size) & 0xFFFFFFFFu);
    std::memcpy(info, &data, sizeof(data));
    return TRUE;
}

} // extern "C"
