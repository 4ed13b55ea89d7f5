#include "test_util.h"
#include "windows.h"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>

namespace {

const char kIni[] =
    "\xEF\xBB\xBF; leading comment\r\n"
    "orphan=ignored\r\n"
    "[String]\r\n"
    "  PicQuality =  7  \r\n"
    "Fluency=2\r\n"
    "# another comment\n"
    "Quoted = \"  spaced  \"\n"
    "Empty=\n"
    "Long=abcdefghij\n"
    "[ Other ]\n"
    "picquality=99\n"
    "NoEquals\n"
    "[string]\n"
    "Fluency=5\n"
    "Late=yes\n";

class Profile : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.file("playConfig.ini");
        std::ofstream(path_, std::ios::binary) << kIni;
    }
    TempDir dir_;
    std::string path_;
};

TEST_F(Profile, TableOfLookups) {
    struct Case {
        const char* section;
        const char* key;
        const char* def;
        DWORD size;
        const char* expect;
    } cases[] = {
        {"String", "PicQuality", "0", 100, "7"},          // trimmed around key and value
        {"STRING", "picquality", "0", 100, "7"},          // case-insensitive names
        {"String", "Fluency", "4", 100, "2"},             // first occurrence wins
        {"string", "Late", "no", 100, "yes"},             // a repeated section adds keys
        {"Other", "PicQuality", "0", 100, "99"},          // section name trimmed
        {"String", "Quoted", "", 100, "  spaced  "},      // matching quotes removed
        {"String", "Empty", "dflt", 100, ""},             // present but empty: not the default
        {"String", "Missing", "4", 100, "4"},             // missing key: default
        {"Nope", "PicQuality", "def  ", 100, "def"},      // missing section: default without trailing blanks
        {"String", "Missing", nullptr, 100, ""},          // null default
        {"String", "Long", "", 5, "abcd"},                // size-1 characters and a terminator
        {"String", "Missing", "defaultvalue", 4, "def"},  // the default is cut the same way
        {"String", "Long", "", 1, ""},
        {"Other", "NoEquals", "d", 100, "d"},             // a line without '=' is not a key
        {"", "orphan", "d", 100, "d"},                    // keys before any section belong to none
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        char buf[128];
        std::memset(buf, 'z', sizeof buf);
        DWORD n = GetPrivateProfileStringA(c.section, c.key, c.def, buf, c.size, path_.c_str());
        EXPECT_STREQ(buf, c.expect);
        EXPECT_EQ(n, std::strlen(c.expect));
        EXPECT_EQ(buf[c.size], 'z'); // nothing written past the given length
    }
}

// The file's name may separate its folders with backslashes.
TEST_F(Profile, BackslashesSeparateTheFoldersOfTheFileName) {
    std::string name = path_;
    const size_t slash = name.rfind('/');
    name[slash] = '\\';
    char text[16] = {};
    EXPECT_EQ(GetPrivateProfileStringA("String", "Fluency", "4", text, sizeof(text), name.c_str()), 1u);
    EXPECT_STREQ(text, "2");
}

TEST_F(Profile, MissingFileNullBufferAndLists) {
    char buf[16];
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(GetPrivateProfileStringA("String", "Fluency", "4", buf, sizeof buf, dir_.file("none.ini").c_str()), 1u);
    EXPECT_STREQ(buf, "4");
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(GetPrivateProfileStringA("String", "Fluency", "4", buf, sizeof buf, nullptr), 1u);
    EXPECT_EQ(GetPrivateProfileStringA("String", "Fluency", "4", nullptr, 10, path_.c_str()), 0u);
    buf[0] = 'q';
    EXPECT_EQ(GetPrivateProfileStringA("String", "Fluency", "4", buf, 0, path_.c_str()), 0u);
    EXPECT_EQ(buf[0], 'q');

    // Null key: the section's key names, each terminated, the list ended by a second terminator.
    char list[64];
    DWORD n = GetPrivateProfileStringA("Other", nullptr, "", list, sizeof list, path_.c_str());
    EXPECT_EQ(n, 11u);
    EXPECT_EQ(std::memcmp(list, "picquality\0\0", 12), 0);
    // Null section: the section names.
    n = GetPrivateProfileStringA(nullptr, nullptr, "", list, sizeof list, path_.c_str());
    EXPECT_EQ(n, 13u);
    EXPECT_EQ(std::memcmp(list, "String\0Other\0\0", 14), 0);
    // A list that does not fit ends with two terminators and gives size-2.
    std::memset(list, 'z', sizeof list);
    n = GetPrivateProfileStringA(nullptr, nullptr, "", list, 9, path_.c_str());
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(std::memcmp(list, "String\0\0\0", 9), 0);
    EXPECT_EQ(list[9], 'z');
}

} // namespace
