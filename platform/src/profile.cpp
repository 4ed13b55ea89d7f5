// GetPrivateProfileStringA over a small INI reader.
//
// The file is read as lines: "[section]" opens a section, "key=value" gives a value, lines
// starting with ';' or '#' are comments. Section and key names compare without regard to ASCII
// case; names and values are trimmed of blanks, and a value enclosed in matching quotes loses
// them. The first matching key of the first matching section wins.
#include "internal.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <strings.h>

namespace orvane_platform {
namespace {

constexpr std::streamsize kMaxProfileBytes = 16 * 1024 * 1024; // larger files are not profiles

std::string trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r\n\f\v");
    if (begin == std::string::npos) return std::string();
    size_t end = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(begin, end - begin + 1);
}

bool sameName(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

struct Entry {
    std::string section;
    std::string key;
    std::string value;
};

bool readProfile(const char* fileName, std::vector<Entry>& entries, std::vector<std::string>& sections) {
    std::ifstream in(nativePath(fileName), std::ios::binary);
    if (!in) return false;
    std::string content;
    content.resize(size_t(kMaxProfileBytes) + 1);
    in.read(content.data(), kMaxProfileBytes + 1);
    std::streamsize got = in.gcount();
    if (got > kMaxProfileBytes) return false;
    content.resize(size_t(got));
    if (content.compare(0, 3, "\xEF\xBB\xBF") == 0) content.erase(0, 3);

    std::istringstream lines(content);
    std::string line;
    std::string section;
    bool inSection = false;
    while (std::getline(lines, line)) {
        std::string text = trim(line);
        if (text.empty() || text[0] == ';' || text[0] == '#') continue;
        if (text[0] == '[') {
            size_t close = text.find(']');
            section = trim(text.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            inSection = true;
            bool known = false;
            for (const std::string& s : sections) known = known || ::strcasecmp(s.c_str(), section.c_str()) == 0;
            if (!known) sections.push_back(section);
            continue;
        }
        if (!inSection) continue;
        size_t equals = text.find('=');
        if (equals == std::string::npos) continue;
        std::string key = trim(text.substr(0, equals));
        if (key.empty()) continue;
        std::string value = trim(text.substr(equals + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        entries.push_back(Entry{section, key, value});
    }
    return true;
}

// Windows copy rule for one string: at most size-1 characters and a terminator; returns the
// characters copied.
DWORD copyString(const std::string& text, LPSTR buffer, DWORD size) {
    if (!buffer || size == 0) return 0;
    size_t n = text.size() < size_t(size - 1) ? text.size() : size_t(size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = 0;
    return DWORD(n);
}

// Windows copy rule for a list (section or key names): each name terminated, the list ended by
// a second terminator. When it does not fit, the list is cut, ends with two terminators, and
// the result is size-2.
DWORD copyList(const std::vector<std::string>& names, LPSTR buffer, DWORD size) {
    if (!buffer || size == 0) return 0;
    if (size == 1) {
        buffer[0] = 0;
        return 0;
    }
    std::string list;
    for (const std::string& name : names) {
        list += name;
        list.push_back(0);
    }
    if (list.size() + 1 <= size) {
        std::memcpy(buffer, list.data(), list.size());
        buffer[list.size()] = 0;
        if (list.empty()) buffer[1 < size ? 1 : 0] = 0;
        return DWORD(list.size());
    }
    std::memcpy(buffer, list.data(), size - 2);
    buffer[size - 2] = 0;
    buffer[size - 1] = 0;
    return size - 2;
}

} // namespace
} // namespace orvane_platform

using namespace orvane_platform;

extern "C" {

WINAPI_EXPORT DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer,
                                             DWORD size, LPCSTR fileName) {
    std::string fallback = defaultValue ? defaultValue : "";
    // The default loses trailing blanks, as on Windows.
    while (!fallback.empty() && (fallback.back() == ' ' || fallback.back() == '\t')) fallback.pop_back();
    if (!buffer || size == 0) return 0;
    buffer[0] = 0;
    std::vector<Entry> entries;
    std::vector<std::string> sections;
    bool readable = false;
    try {
        readable = fileName && readProfile(fileName, entries, sections);
    } catch (...) {
        readable = false;
    }
    if (!readable) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        if (!section || !key) return copyList({}, buffer, size);
        return copyString(fallback, buffer, size);
    }
    if (!section) {
        SetLastError(ERROR_SUCCESS);
        return copyList(sections, buffer, size);
    }
    if (!key) {
        std::vector<std::string> keys;
        for (const Entry& e : entries)
            if (sameName(e.section, section)) keys.push_back(e.key);
        SetLastError(ERROR_SUCCESS);
        return copyList(keys, buffer, size);
    }
    for (const Entry& e : entries) {
        if (sameName(e.section, section) && sameName(e.key, key)) {
            SetLastError(ERROR_SUCCESS);
            return copyString(e.value, buffer, size);
        }
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return copyString(fallback, buffer, size);
}

} // extern "C"
