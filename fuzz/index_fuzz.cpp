// Fuzzes the index build of every file reader: the input is written to a file and indexed from a few
// data starts with each reader; the side operations of the readers run over the same file. Then the
// data manager opens it, which sniffs the container and builds the index with the reader it picks,
// and runs the motion search, the frame-offset walk and the index export and import over it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "source/AviStreamOperation.h"
#include "source/DataManager.h"
#include "source/NewStreamFileOpr.h"
#include "source/StdStreamFileOpr.h"
#include "windows.h"

namespace {

const std::string& InputPath() {
    static const std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        return std::string(tmp && *tmp ? tmp : "/tmp") + "/orvane_index_fuzz_" + std::to_string(::getpid()) +
               ".bin";
    }();
    static const bool removeAtExit = [] {
        std::atexit([] { std::remove(path.c_str()); });
        return true;
    }();
    (void)removeAtExit;
    return path;
}

template <class Reader> void Index(const char* path, uint32_t dataStart, uint64_t size) {
    Reader reader;
    FrameIndexVector index;
    uint32_t frames = 0;
    PackedDateTime start = 0, end = 0;
    int64_t dataEnd = static_cast<int64_t>(size);
    const int32_t rc = reader.BuildIndex(path, dataStart, index, &frames, &start, &end, &dataEnd);
    if (rc != 0 && !index.empty()) __builtin_trap(); // a failed build leaves nothing behind
    for (FrameIndexEntry* e : index)
        delete e;

    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    (void)reader.FrameOffset(file, 0, dataStart, 3);
    reader.GetTimeRange(file, &frames, &start, &end, static_cast<int32_t>(dataStart));
    CloseHandle(file);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool clockSet = [] {
        AviStreamOperation::SetNowSource([] { return time_t(1700000000); });
        return true;
    }();
    (void)clockSet;
    const std::string& path = InputPath();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);

    const uint32_t starts[] = {
        0, static_cast<uint32_t>(size > 128 ? 128 : size / 2),
        static_cast<uint32_t>(size >= 2 ? (data[0] | (data[1] << 8)) % (size + 1) : 0)};
    for (uint32_t dataStart : starts) {
        Index<NewStreamFileOpr>(path.c_str(), dataStart, size);
        Index<StdStreamFileOpr>(path.c_str(), dataStart, size);
        Index<AviStreamOperation>(path.c_str(), dataStart, size);
    }

    CDataManager manager;
    if (manager.OpenFile(1, path.c_str()) == 3) {
        for (size_t i = 0; i < manager.GetIndexCount(); ++i)
            (void)*manager.GetIndexEntry(i);
        uint8_t buf[4096];
        (void)manager.ReadData(buf, sizeof buf);
        // the motion search reads the grids behind the key frames the file claims
        const RECT all = {0, 0, 4096, 4096};
        manager.SetMDRange(0, 0xFFFFFFFFu, 1, &all);
        manager.SetMDThreshold(1);
        uint32_t level = 0;
        (void)manager.GetMDPosition(1, 0, &level);
        (void)manager.GetMDPosition(0, 0xFFFFFFFFu, &level);
        (void)manager.GetFrameOffset(5);
        // the index block goes out and into a fresh data manager
        uint32_t len = 0;
        manager.GetIndex(nullptr, &len);
        std::vector<uint8_t> block(len);
        if (manager.GetIndex(block.data(), &len) == 1) {
            CDataManager imported;
            (void)imported.SetIndex(block.data(), len);
        }
        manager.CloseFile();
    }
    return 0;
}
