/*
 * Exercises the Win32-style file, handle and event calls against real files in a temporary folder.
 * Each file test builds its paths from its own TempDir and takes a handle through create, use and
 * close, checking the returned value and, for many failures, the code from GetLastError. That code
 * has to be read before the next call that may set it. POSIX calls and std::filesystem prepare
 * files or check results independently of the calls under test. The handle tests mix closed,
 * foreign and live values, first on one thread and then on four.
 */
#include "test_util.h"
#include "windows.h"

#include <atomic>
#include <cstring>
#include <thread>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

namespace {

// Binary mode keeps the bytes on disk equal to the string. The stream closes when the function
// returns, so the whole text is in the file before a caller opens it: "abc" gives a size of 3.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

TEST(Files, CreateWriteReadAndPointer) {
    TempDir dir;
    std::string path = dir.file("a.bin");
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
    EXPECT_EQ(n, 10u);
    // A move of zero from FILE_CURRENT changes nothing and returns the position, here 10 because
    // the write advanced it.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 10u);
    EXPECT_EQ(SetFilePointer(h, 2, nullptr, FILE_BEGIN), 2u);
    char buf[16] = {};
    ASSERT_TRUE(ReadFile(h, buf, 3, &n, nullptr));
    EXPECT_EQ(n, 3u);
    EXPECT_STREQ(buf, "234");
    // Two back from the end of 10 bytes is position 8, so the next read asks for 16 bytes and gets
    // only the last 2. A short read still counts as success.
    EXPECT_EQ(SetFilePointer(h, -2, nullptr, FILE_END), 8u);
    ASSERT_TRUE(ReadFile(h, buf, 16, &n, nullptr));
    EXPECT_EQ(n, 2u);
    // End of file: TRUE with nothing read.
    ASSERT_TRUE(ReadFile(h, buf, 16, &n, nullptr));
    EXPECT_EQ(n, 0u);
    // A position before the start fails and leaves the pointer alone.
    EXPECT_EQ(SetFilePointer(h, -100, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NEGATIVE_SEEK));
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 10u);
    // 7 is not one of the three move methods.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(CloseHandle(h));
    // CREATE_NEW on an existing file fails; CREATE_ALWAYS truncates and reports it existed.
    EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_EXISTS));
    h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The last error is set here although the call succeeded, so the handle tells success and the
    // code only tells that the file was already there.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(GetFileSize(h, nullptr), 0u);
    // Reading a write-only handle is refused.
    EXPECT_FALSE(ReadFile(h, buf, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(CloseHandle(h));
    // OPEN_ALWAYS also reports an existing file on success. The handle asks for read access only,
    // which is why the write below is refused.
    h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_TRUE(DeleteFileA(path.c_str()));
    EXPECT_FALSE(DeleteFileA(path.c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST(Files, OpenErrors) {
    TempDir dir;
    // Each row pairs a path and a disposition with the error expected. The two "nofolder" rows
    // show that a missing parent gives the path error even when the disposition would create the
    // file; 99 is no valid disposition.
    struct Case {
        std::string path;
        DWORD disposition;
        DWORD error;
    } cases[] = {
        {dir.file("missing.bin"), OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {dir.file("nofolder/x.bin"), OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {dir.file("nofolder/x.bin"), CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
        {dir.path(), OPEN_EXISTING, ERROR_ACCESS_DENIED}, // a directory is not a file
        {"", OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {dir.file("x.bin"), 99, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.disposition));
        // Clears the code left by the previous row, so a call that fails without setting an error
        // can't pass on a stale value.
        SetLastError(0);
        EXPECT_EQ(CreateFileA(c.path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(CreateFileA(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(DeleteFileA(nullptr));
}

TEST(Files, SizesAbove4GiBAndPositionedReads) {
    TempDir dir;
    std::string path = dir.file("sparse.bin");
    const long long size = (5ll << 30) + 123; // 5 GiB + 123 bytes, sparse
    {
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        // Extends the file without writing its contents; only the 4 bytes at each end are really
        // written, so the test needs little disk space where sparse files are supported.
        ASSERT_EQ(::ftruncate(fd, size), 0);
        const char tail[] = "TAIL";
        ASSERT_EQ(::pwrite(fd, tail, 4, size - 4), 4);
        ASSERT_EQ(::pwrite(fd, "HEAD", 4, 0), 4);
        ::close(fd);
    }
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD high = 0;
    DWORD low = GetFileSize(h, &high);
    // The size is 5368709243 bytes: one whole 4 GiB in the high half and 1073741947 (1 GiB + 123)
    // in the low half.
    EXPECT_EQ(high, 1u);
    EXPECT_EQ(low, DWORD(size & 0xFFFFFFFF));
    LARGE_INTEGER big;
    ASSERT_TRUE(GetFileSizeEx(h, &big));
    EXPECT_EQ(big.QuadPart, size);

    // Positioned reads beyond 4 GiB leave the file pointer where it was.
    char buf[8] = {};
    DWORD n = 0;
    ASSERT_TRUE(ReadFileAt(h, ULONGLONG(size - 4), buf, 8, &n));
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::string(buf, 4), "TAIL");
    // Starting 10 bytes past the end is not an error: the call succeeds and reports 0 bytes.
    ASSERT_TRUE(ReadFileAt(h, ULONGLONG(size + 10), buf, 8, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 0u);
    ASSERT_TRUE(ReadFile(h, buf, 4, &n, nullptr));
    EXPECT_EQ(std::string(buf, 4), "HEAD");

    // 64-bit pointer moves: through the high part and through SetFilePointerEx.
    LONG hi = 1;
    // The high part is input and output: 1 and 16 together mean position 4294967312 (4 GiB + 16).
    // The low half is returned and the high half written back to hi.
    EXPECT_EQ(SetFilePointer(h, 16, &hi, FILE_BEGIN), 16u);
    EXPECT_EQ(hi, 1);
    LARGE_INTEGER move, pos;
    move.QuadPart = -4;
    ASSERT_TRUE(SetFilePointerEx(h, move, &pos, FILE_END));
    EXPECT_EQ(pos.QuadPart, size - 4);
    ASSERT_TRUE(ReadFile(h, buf, 4, &n, nullptr));
    EXPECT_EQ(std::string(buf, 4), "TAIL");
    // Without a high part the new position must fit 32 bits.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(CloseHandle(h));
}

TEST(Handles, StaleAndForeignHandlesFailCleanly) {
    TempDir dir;
    std::string path = dir.file("h.bin");
    writeText(path, "abc");
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CloseHandle(h));
    int local = 0;
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // In order: a closed file handle, null, the invalid marker, the address of a local variable,
    // an arbitrary small number, and a live handle of the wrong kind.
    HANDLE bad[] = {h, nullptr, INVALID_HANDLE_VALUE, &local, reinterpret_cast<HANDLE>(intptr_t(12345)), event};
    for (HANDLE b : bad) {
        char buf[4];
        // Starts at a nonzero value so that the check for 0 proves ReadFile writes the count even
        // when it fails.
        DWORD n = 7;
        SetLastError(0);
        EXPECT_FALSE(ReadFile(b, buf, 3, &n, nullptr));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
        EXPECT_EQ(n, 0u);
        EXPECT_FALSE(ReadFileAt(b, 0, buf, 3, &n));
        EXPECT_EQ(GetFileSize(b, nullptr), INVALID_FILE_SIZE);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
        EXPECT_EQ(SetFilePointer(b, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
        // The event is a live handle, so closing or setting it would succeed. It is refused only
        // by the file calls, and must stay open until it is closed at the end of the test.
        if (b != event) {
            EXPECT_FALSE(CloseHandle(b));
            EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
            EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_FAILED);
            EXPECT_FALSE(SetEvent(b));
        }
    }
    // A new object in the reused slot is not reached through the old handle.
    HANDLE again = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    // The values must differ even if the storage is reused; otherwise the old handle would reach
    // the new file.
    EXPECT_NE(again, h);
    EXPECT_EQ(GetFileSize(h, nullptr), INVALID_FILE_SIZE);
    EXPECT_EQ(GetFileSize(again, nullptr), 3u);
    EXPECT_TRUE(CloseHandle(again));
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_FALSE(CloseHandle(event));
}

TEST(Handles, ConcurrentCreateCloseAndStaleUse) {
    // Threads make and close events while others hit whatever handles they last saw: stale
    // values fail, live ones work, nothing is used after it was freed.
    std::atomic<bool> stop{false};
    // Holds the handle published last and is not cleared on close, so readers often see a dead
    // value. Before the first publication they see null.
    std::atomic<HANDLE> shared{nullptr};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
                // Published before it is set and closed, so a reader can meet the event
                // unsignaled, signaled or already gone. Those are the three wait results accepted
                // below.
                shared = e;
                SetEvent(e);
                CloseHandle(e);
            }
        });
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            while (!stop) {
                HANDLE e = shared;
                // A timeout of 0 polls without blocking, so the loop keeps coming back to check
                // stop.
                DWORD r = WaitForSingleObject(e, 0);
                EXPECT_TRUE(r == WAIT_OBJECT_0 || r == WAIT_TIMEOUT || r == WAIT_FAILED);
                // The result is ignored because the event may be closed between the wait and this
                // call.
                ResetEvent(e);
            }
        });
    // The two makers are joined first, since they end by themselves. The readers loop until stop
    // is set, so joining them before that would hang, and setting it earlier would shorten the
    // overlap being tested.
    threads[0].join();
    threads[1].join();
    stop = true;
    threads[2].join();
    threads[3].join();
}

TEST(Files, CreateDirectorySeparators) {
    TempDir dir;
    std::string back = dir.path() + "\\one";
    EXPECT_TRUE(CreateDirectoryA(back.c_str(), nullptr));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("one")));
    // Mixes both separators and ends in one; the trailing backslash must not count as another,
    // empty folder name. It relies on "one" from the step above.
    std::string mixed = dir.path() + "/one\\two\\";
    EXPECT_TRUE(CreateDirectoryA(mixed.c_str(), nullptr));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("one/two")));
    EXPECT_FALSE(CreateDirectoryA(mixed.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    // Only the last folder of a path is created, so a missing parent is an error.
    std::string deep = dir.path() + "\\missing\\child";
    EXPECT_FALSE(CreateDirectoryA(deep.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(CreateDirectoryA(nullptr, nullptr));
}

// A backslash separates folders in every file function, as '/' does: the file lands in its
// folder, not beside it under a name with backslashes in it.
TEST(Files, BackslashesSeparateFoldersInEveryFileFunction) {
    TempDir dir;
    ASSERT_TRUE(CreateDirectoryA((dir.path() + "\\sub").c_str(), nullptr));
    const std::string name = dir.path() + "\\sub\\f.bin";
    HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, "abc", 3, &written, nullptr));
    CloseHandle(h);
    // Looks for the file with '/' through std::filesystem, which does not share the name handling
    // of the calls under test.
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("sub/f.bin")));
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find('\\'), std::string::npos) << entry.path();
    WIN32_FILE_ATTRIBUTE_DATA info{};
    ASSERT_TRUE(GetFileAttributesExA(name.c_str(), GetFileExInfoStandard, &info));
    // The 3 bytes of "abc", found through the same backslash name.
    EXPECT_EQ(info.nFileSizeLow, 3u);
    h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                    nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // A missing folder named with backslashes is told from a missing file.
    EXPECT_EQ(CreateFileA((dir.path() + "\\none\\f.bin").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                          nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
    EXPECT_TRUE(DeleteFileA(name.c_str()));
    EXPECT_FALSE(std::filesystem::exists(dir.file("sub/f.bin")));
}

} // namespace
