#include "record/JpegWriter.h"

#include <turbojpeg.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/DebugPrint.h"
#include "common/PathDirectories.h"
#include "windows.h"

namespace {
// TurboJPEG takes sides up to 65535; pictures this large are refused before any allocation.
constexpr uint32_t kMaxSide = 32768;
} // namespace

int32_t JpegWriter::ConvertToJpgFile(const uint8_t* picture, uint32_t width, uint32_t height,
                                     const char* path) {
    if (path == nullptr) return 0;
    MakePathDirectories(path);
    DebugPrint("264 strPath %s", path);
    FILE* file = OpenPathFile(path, "wb");
    DebugPrint("26433333 strPath %s", path);
    if (file == nullptr) return 0;
    int32_t result = 0;
    bool written = false; // the compressed picture went to the file
    if (picture != nullptr && width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide) {
        tjhandle tj = tjInitCompress();
        const unsigned long bound =
            tj != nullptr ? tjBufSize(static_cast<int>(width), static_cast<int>(height), TJSAMP_420)
                          : static_cast<unsigned long>(-1);
        unsigned char* out =
            bound != static_cast<unsigned long>(-1) ? tjAlloc(static_cast<int>(bound)) : nullptr;
        if (out != nullptr) {
            const size_t w = width, h = height, cw = w / 2, ch = h / 2;
            const uint8_t* y = picture;
            const uint8_t* u = picture + w * h;
            const uint8_t* v = picture + w * h + cw * ch;
            // TurboJPEG reads (w + 1) / 2 x (h + 1) / 2 chroma samples: an odd size is compressed
            // from a copy whose last chroma column and row repeat the picture's last ones.
            std::vector<uint8_t> padded;
            int strides[3] = {static_cast<int>(w), static_cast<int>(cw), static_cast<int>(cw)};
            if ((w | h) & 1) {
                const size_t pcw = (w + 1) / 2, pch = (h + 1) / 2;
                padded.assign(2 * pcw * pch, 128);
                uint8_t* pu = padded.data();
                uint8_t* pv = pu + pcw * pch;
                if (cw > 0 && ch > 0) {
                    for (size_t r = 0; r < pch; ++r) {
                        const size_t sr = r < ch ? r : ch - 1;
                        for (size_t c = 0; c < pcw; ++c) {
                            const size_t sc = c < cw ? c : cw - 1;
                            pu[r * pcw + c] = u[sr * cw + sc];
                            pv[r * pcw + c] = v[sr * cw + sc];
                        }
                    }
                }
                u = pu;
                v = pv;
                strides[1] = strides[2] = static_cast<int>(pcw);
            }
            const unsigned char* planes[3] = {y, u, v};
            unsigned long size = bound;
            if (tjCompressFromYUVPlanes(tj, planes, static_cast<int>(width), strides,
                                        static_cast<int>(height), TJSAMP_420, &out, &size, 75, 0) == 0) {
                written = true;
                result = std::fwrite(out, 1, size, file) == size ? 1 : 0;
            }
            tjFree(out);
        }
        if (tj != nullptr) tjDestroy(tj);
    }
    if (std::fclose(file) != 0) result = 0;
    // A picture that did not reach the disk whole (a full disk, say) leaves no partial file.
    if (written && result == 0) DeleteFileA(path);
    return result;
}
