// Helpers shared by the platform tests: a temporary folder removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

// Owns one new folder for its lifetime. Copying is disabled because two owners would both delete
// it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvplat-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the writable string.
        char* made = ::mkdtemp(pattern.data());
        path_ = made ? std::string(made) : std::string();
    }
    ~TempDir() {
        // The error code keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};
