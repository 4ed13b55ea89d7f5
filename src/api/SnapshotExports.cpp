// Snapshot, recording and conversion exports: a snapshot of a port's picture, the two snapshot
// writers for any planar YUV 4:2:0 buffer, the start and stop of a port's recording, and the
// conversion of an older start-code file to AVI. None takes the port lock; they reach the player
// through a CPortUse, so a stop meanwhile never frees it under them.
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "OrvaneModule.h"
#include "api/UnlockedAccess.h"
#include "common/DebugPrint.h"
#include "record/AVIConver.h"

namespace {

constexpr uint32_t kRequestPictureMs = 1000;
constexpr uint32_t kPendingPictureMs = 5000;

// The bytes a writer reads of a width x height picture: the Y plane and the U and V planes of
// half width and half height (width x height x 3 / 2 for even sides).
uint64_t PictureBytes(uint32_t width, uint32_t height) {
    const uint64_t w = width, h = height;
    return w * h + 2 * (w / 2) * (h / 2);
}

} // namespace

int32_t ORVANE_ConvertToBmpFile(const uint8_t* picture, uint32_t size, uint32_t width, uint32_t height,
                                const char* fileName) {
    return GuardExport<int32_t>(0, [&]() -> int32_t {
        // A buffer shorter than the picture is refused before any file is made (a size of 0 is
        // the writer's own refusal).
        if (size != 0 && size < PictureBytes(width, height)) return 0;
        return g_portManager.ConvertToBmpFile(picture, size, width, height, fileName);
    });
}

int32_t ORVANE_ConvertToJpgFile(const uint8_t* picture, int32_t size, uint32_t width, uint32_t height,
                                const char* fileName) {
    return GuardExport<int32_t>(0, [&]() -> int32_t {
        // The writer reads the whole picture: a smaller (or negative) size is refused first. A
        // size of 0 states nothing (the size was once not used) and keeps the full read.
        if (size < 0 || (size != 0 && static_cast<uint64_t>(size) < PictureBytes(width, height))) return 0;
        return g_portManager.m_jpegWriter.ConvertToJpgFile(picture, width, height, fileName);
    });
}

int32_t ORVANE_CatchPic(int32_t port, const char* fileName, uint32_t type) {
    if (!IsValidPort(port)) return 0;
    return WithPortPlayer<int32_t>(port, 0, [&](CPlayer* player) -> int32_t {
        if (fileName == nullptr) return 0;
        std::vector<uint8_t> picture;
        int32_t width = 0, height = 0;
        try {
            if (player->RequestPicture(&picture, &width, &height, kRequestPictureMs) == 1) {
                const int64_t size = static_cast<int64_t>(width) * height * 3 / 2;
                if (size <= 0 || static_cast<uint64_t>(size) > picture.size()) return 0;
                if (type == 1)
                    return ORVANE_ConvertToBmpFile(picture.data(), static_cast<uint32_t>(size),
                                                   static_cast<uint32_t>(width),
                                                   static_cast<uint32_t>(height), fileName);
                return ORVANE_ConvertToJpgFile(picture.data(), static_cast<int32_t>(size),
                                               static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                                               fileName);
            }
        } catch (const std::bad_alloc&) {
            DebugPrint("----Exception:ORVANE_CatchPic bad_alloc-------\n");
            return 0;
        }
        // No picture came: leave the request with the player for the display callback path; a
        // stop of the port ends the wait at once.
        if (player->ArmPendingPicture(fileName, type == 1) == 0) return 0;
        return player->WaitPendingPicture(kPendingPictureMs) ? 1 : 0;
    });
}

int32_t ORVANE_StartDataRecord(int32_t port, const char* fileName, uint32_t type) {
    return WithCheckedPlayer<int32_t>(port, 0, [&](CPlayer* player) -> int32_t {
        if (type >= 5) return 0;
        return player->StartDataRecord(fileName, type, nullptr);
    });
}

int32_t ORVANE_StartDataRecord_V2(int32_t port, const char* fileName, const uint8_t* header) {
    return WithCheckedPlayer<int32_t>(
        port, 0, [&](CPlayer* player) { return player->StartDataRecord(fileName, 0, header); });
}

int32_t ORVANE_StopDataRecord(int32_t port) {
    return WithPortPlayer<int32_t>(port, 0, [](CPlayer* player) { return player->StopDataRecord(); });
}

int32_t ORVANE_ConvertFile(const char* source, const char* destination, int32_t type,
                           ORVANE_ConvertProgressCallBack callback, void* user) {
    return GuardExport<int32_t>(0, [&]() -> int32_t {
        if (source == nullptr || destination == nullptr || type >= 5) return 0;
        if (type != 2) return 1; // only AVI is converted to
        if (strnlen(source, AVI_CONVERT_PATH_SIZE) >= AVI_CONVERT_PATH_SIZE) return 0;
        // One lock over the busy test, the open and the start: a second call meanwhile finds
        // the converter busy instead of opening over the running conversion's file.
        std::lock_guard<std::mutex> guard(g_portManager.m_converterLock);
        if (g_portManager.m_pConverter == nullptr) g_portManager.m_pConverter = new AVIConver();
        AVIConver* converter = g_portManager.m_pConverter;
        if (converter->IsConverting()) return 0;
        if (converter->Open(destination) != 1) return 0;
        if (converter->StartConvert(source, callback, user) != 1) {
            converter->Close();
            return 0;
        }
        return 1;
    });
}
