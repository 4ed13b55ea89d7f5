/*
 * Checks the Windows-style module calls of the platform library against real shared objects on
 * Linux. Handles are obtained by name, by path, by an address inside the code or by loading, and
 * moduleFile turns them back into paths for comparison. The loading tests work on copies of a
 * small plugin inside a TempDir, so each path is known and the copy can be unloaded for real.
 * Failing calls are followed at once by GetLastError, since a later call could replace the code.
 */
#include "test_util.h"
#include "windows.h"

#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// Uses the returned count as the string length, so a result of 0, which means failure, becomes an
// empty string that callers can test for.
std::string moduleFile(HMODULE module) {
    char buf[4096];
    DWORD n = GetModuleFileNameA(module, buf, sizeof buf);
    return n ? std::string(buf, n) : std::string();
}

TEST(Modules, PathOfThisLibraryThroughAnAddressInside) {
    // GetTickCount is implemented in the platform library, so its address leads to that library's
    // handle without knowing where it was installed.
    HMODULE self = GetModuleOfAddress(reinterpret_cast<const void*>(&GetTickCount));
    ASSERT_NE(self, nullptr);
    std::string path = moduleFile(self);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path[0], '/');
    EXPECT_EQ(std::filesystem::path(path).filename(), "libOrvanePlatform.so");
    EXPECT_TRUE(std::filesystem::exists(path));
    // The same object by name and by the system aliases, one handle for one object.
    EXPECT_EQ(GetModuleHandleA("libOrvanePlatform.so"), self);
    EXPECT_EQ(GetModuleHandleA(path.c_str()), self);
    EXPECT_EQ(GetModuleHandleA("USER32"), self);
    EXPECT_EQ(GetModuleHandleA("user32.dll"), self);
    // Both sides are cast to void* because the looked-up pointer and MonitorFromWindow have
    // different function types. Equality shows that the alias resolves to the very function this
    // test is linked against.
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("USER32"), "MonitorFromWindow")),
              reinterpret_cast<void*>(&MonitorFromWindow));
    EXPECT_EQ(GetModuleHandleA("libNotLoadedHere.so"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
}

TEST(Modules, NullModuleIsTheExecutable) {
    char exe[4096];
    // readlink writes no terminator, so the string below is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(moduleFile(nullptr), std::string(exe, size_t(n)));
    HMODULE main = GetModuleHandleA(nullptr);
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(moduleFile(main), std::string(exe, size_t(n)));
    // moduleFile is compiled into the test program itself, so its address must belong to the
    // executable.
    EXPECT_EQ(GetModuleOfAddress(reinterpret_cast<const void*>(&moduleFile)), main);
}

TEST(Modules, FileNameTruncatesTheWindowsWay) {
    HMODULE self = GetModuleOfAddress(reinterpret_cast<const void*>(&GetTickCount));
    std::string full = moduleFile(self);
    // Makes sure that the 8-byte buffer below is too small, or the truncation checks would mean
    // nothing.
    ASSERT_GT(full.size(), 8u);
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    // Seven characters and the terminator fit, yet the result is 8, the buffer size. A caller
    // recognises a cut path by a result equal to the size it passed.
    EXPECT_EQ(GetModuleFileNameA(self, buf, 8), 8u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::string(buf), full.substr(0, 7));
    EXPECT_EQ(GetModuleFileNameA(self, nullptr, 0), 0u);
    int local = 0;
    // A stack address is a non-null value that names no module, so it must be refused as a handle.
    EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(&local), buf, 8), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST(Modules, LoadLookUpAndFreeACopyInATemporaryFolder) {
    TempDir dir;
    std::string copy = dir.file("libCopy.so");
    // A private copy has no other user in the process, so the last FreeLibrary below really
    // unloads it.
    std::filesystem::copy_file(ORVPLAT_TEST_PLUGIN, copy);
    HMODULE module = LoadLibraryA(copy.c_str());
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(moduleFile(module), copy);
    EXPECT_EQ(GetModuleHandleA("libCopy.so"), module);
    auto value = reinterpret_cast<int (*)()>(reinterpret_cast<void*>(GetProcAddress(module, "orv_test_plugin_value")));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value(), 42);
    // The code's own address leads back to the copy's path.
    EXPECT_EQ(GetModuleOfAddress(reinterpret_cast<const void*>(value)), module);
    EXPECT_EQ(GetProcAddress(module, "no_such_function"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));
    // Windows lets a small integer stand in for the name pointer to ask for an export by ordinal.
    // The value 1 must give null and must not be read as a string address.
    EXPECT_EQ(GetProcAddress(module, reinterpret_cast<LPCSTR>(uintptr_t(1))), nullptr);

    // Loads are counted: the second load keeps it alive past the first free.
    EXPECT_EQ(LoadLibraryA(copy.c_str()), module);
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_NE(GetProcAddress(module, "orv_test_plugin_value"), nullptr);
    EXPECT_TRUE(FreeLibrary(module));
    // Unloaded: the handle is stale and fails cleanly.
    EXPECT_EQ(GetProcAddress(module, "orv_test_plugin_value"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    // The stale handle must also give 0 here, with the same null buffer and zero size that the
    // truncation test uses on a live one.
    EXPECT_EQ(GetModuleFileNameA(module, nullptr, 0), 0u);
    EXPECT_FALSE(FreeLibrary(module));
    EXPECT_EQ(GetModuleHandleA("libCopy.so"), nullptr);

    EXPECT_EQ(LoadLibraryA(dir.file("missing.so").c_str()), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
    std::string notLibrary = dir.file("libFake.so");
    // Unloading left the file on disk, so it can still serve as the source of the damaged copy and
    // be loaded again afterwards.
    std::filesystem::copy_file(copy, notLibrary);
    std::filesystem::resize_file(notLibrary, 100); // a cut file does not load
    EXPECT_EQ(LoadLibraryExA(notLibrary.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH), nullptr);
    // The path exists but is no complete library, which is reported differently from the missing
    // file above.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_EXE_FORMAT));
    HMODULE viaEx = LoadLibraryExA(copy.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(viaEx, nullptr);
    EXPECT_NE(GetProcAddress(viaEx, "orv_test_plugin_value"), nullptr);
    EXPECT_TRUE(FreeLibrary(viaEx));
    EXPECT_FALSE(FreeLibrary(nullptr));
}

TEST(Modules, EachFreshCopyReportsItsOwnPath) {
    // Copies loaded and unloaded one after another behind the module API's back (the way a
    // client loads the product library): the loader may reuse its handle values, and each copy
    // must still report its own folder.
    TempDir dir;
    for (int i = 0; i < 6; ++i) {
        std::string folder = dir.file("copy" + std::to_string(i));
        std::filesystem::create_directory(folder);
        // The file name is the same in each round and only the folder changes, so a path
        // remembered from an earlier round would fail the comparison.
        std::string copy = folder + "/libOrvCopy.so";
        std::filesystem::copy_file(ORVPLAT_TEST_PLUGIN, copy);
        void* dl = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(dl, nullptr);
        void* symbol = ::dlsym(dl, "orv_test_plugin_value");
        // The lookup has to come before dlclose, while the symbol's address is still mapped.
        HMODULE module = GetModuleOfAddress(symbol);
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(moduleFile(module), copy);
        ::dlclose(dl);
    }
}

TEST(Modules, NameWithoutSlashGoesThroughTheLoaderSearch) {
    // libm is found by the loader's own search, the way the comment on LoadLibraryA says.
    HMODULE m = LoadLibraryA("libm.so.6");
    ASSERT_NE(m, nullptr);
    EXPECT_NE(GetProcAddress(m, "cos"), nullptr);
    // The module was asked for by bare name, but its reported path must be the absolute one the
    // loader found.
    EXPECT_EQ(moduleFile(m).front(), '/');
    EXPECT_TRUE(FreeLibrary(m));
}

} // namespace
