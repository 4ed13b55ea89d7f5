// libOrvaneMjpeg: JPEG pictures to planar 4:2:0 with TurboJPEG, other subsamplings through libyuv.
#include "orvane_mjpeg.h"

#include <turbojpeg.h>

#include <cstring>
#include <new>
#include <vector>

#include "libyuv/convert.h"

namespace {

struct MjpegDecoder {
    tjhandle tj = nullptr;
    std::vector<uint8_t> planes; // the 4:2:0 picture handed out
    std::vector<uint8_t> temp;   // 4:2:2 / 4:4:4 / grey planes before conversion
};

constexpr size_t Align32(size_t v) {
    return (v + 31) & ~static_cast<size_t>(31);
}

// Sizes the handle's 4:2:0 planes for a w x h picture and points the record at them.
bool PreparePlanes(MjpegDecoder* d, int w, int h, MJPEGDecPicture* pic) {
    const size_t ys = Align32(static_cast<size_t>(w));
    const size_t cs = ys / 2;
    const size_t ch = (static_cast<size_t>(h) + 1) / 2;
    const size_t need = ys * static_cast<size_t>(h) + 2 * cs * ch;
    try {
        if (d->planes.size() < need) d->planes.resize(need);
    } catch (...) {
        return false;
    }
    pic->y = d->planes.data();
    pic->u = pic->y + ys * static_cast<size_t>(h);
    pic->v = pic->u + cs * ch;
    pic->width = static_cast<uint32_t>(w);
    pic->height = h;
    pic->yStride = static_cast<uint32_t>(ys);
    pic->uvStride = static_cast<uint32_t>(cs);
    pic->kind = 0;
    return true;
}

// A decode that ended with a warning (cut or damaged data) still produced a picture.
bool Decoded(tjhandle tj, int r) {
    return r == 0 || tjGetErrorCode(tj) == TJERR_WARNING;
}

// The picture's size and subsampling from its frame header, found by walking the marker segments
// (cheaper than a full header read, which the decode does again). False when the walk does not
// find a baseline, extended or progressive frame header of a layout it knows; TurboJPEG's own
// header read then decides.
bool ScanFrameHeader(const uint8_t* data, uint32_t length, int* w, int* h, int* subsamp) {
    if (length < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
    uint32_t at = 2;
    while (at + 4 <= length) {
        if (data[at] != 0xFF) return false;
        const uint8_t marker = data[at + 1];
        if (marker == 0xFF) {
            ++at; // fill byte
            continue;
        }
        const uint32_t segment = uint32_t(data[at + 2]) << 8 | data[at + 3];
        if (segment < 2 || at + 2 + segment > length) return false;
        if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
            const uint8_t* f = data + at + 4;
            if (segment < 8) return false;
            const int comps = f[5];
            if (f[0] != 8 || segment < 8u + 3u * uint32_t(comps)) return false;
            *h = f[1] << 8 | f[2];
            *w = f[3] << 8 | f[4];
            if (comps == 1) {
                *subsamp = TJSAMP_GRAY;
                return true;
            }
            if (comps != 3) return false;
            const int h0 = f[7] >> 4, v0 = f[7] & 15;
            for (int c = 1; c < 3; ++c)
                if (f[7 + 3 * c] != 0x11) return false;
            if (h0 == 2 && v0 == 2)
                *subsamp = TJSAMP_420;
            else if (h0 == 2 && v0 == 1)
                *subsamp = TJSAMP_422;
            else if (h0 == 1 && v0 == 1)
                *subsamp = TJSAMP_444;
            else
                return false;
            return true;
        }
        if (marker == 0xDA || marker == 0xD9) return false; // scan data before any frame header
        at += 2 + segment;
    }
    return false;
}

int32_t DecodeFrame(MjpegDecoder* d, const uint8_t* data, uint32_t length, MJPEGDecPicture* out) {
    int w = 0, h = 0, subsamp = -1, colorspace = -1;
    if (!ScanFrameHeader(data, length, &w, &h, &subsamp) &&
        tjDecompressHeader3(d->tj, data, length, &w, &h, &subsamp, &colorspace) != 0)
        return -2;
    if (w < 1 || h < 1 || w > MJPEG_MAX_SIDE || h > MJPEG_MAX_SIDE) return -3;
    if (subsamp != TJSAMP_420 && subsamp != TJSAMP_422 && subsamp != TJSAMP_444 && subsamp != TJSAMP_GRAY)
        return -4;

    MJPEGDecPicture pic{};
    if (!PreparePlanes(d, w, h, &pic)) return -5;
    const int ys = static_cast<int>(pic.yStride), cs = static_cast<int>(pic.uvStride);

    if (subsamp == TJSAMP_420) {
        unsigned char* planes[3] = {pic.y, pic.u, pic.v};
        int strides[3] = {ys, cs, cs};
        if (!Decoded(d->tj, tjDecompressToYUVPlanes(d->tj, data, length, planes, w, strides, h, 0)))
            return -6;
    } else {
        // Decode at the JPEG's own subsampling into temp planes, then convert.
        const size_t cw = subsamp == TJSAMP_444 ? static_cast<size_t>(w) : (static_cast<size_t>(w) + 1) / 2;
        const size_t tys = Align32(static_cast<size_t>(w)), tcs = Align32(cw);
        const size_t ysize = tys * static_cast<size_t>(h);
        const size_t csize = subsamp == TJSAMP_GRAY ? 0 : tcs * static_cast<size_t>(h);
        try {
            if (d->temp.size() < ysize + 2 * csize) d->temp.resize(ysize + 2 * csize);
        } catch (...) {
            return -5;
        }
        uint8_t* ty = d->temp.data();
        uint8_t* tu = ty + ysize;
        uint8_t* tv = tu + csize;
        unsigned char* planes[3] = {ty, tu, tv};
        int strides[3] = {static_cast<int>(tys), static_cast<int>(tcs), static_cast<int>(tcs)};
        if (!Decoded(d->tj, tjDecompressToYUVPlanes(d->tj, data, length, planes, w, strides, h, 0)))
            return -6;
        int r = 0;
        if (subsamp == TJSAMP_422)
            r = libyuv::I422ToI420(ty, strides[0], tu, strides[1], tv, strides[2], pic.y, ys, pic.u, cs,
                                   pic.v, cs, w, h);
        else if (subsamp == TJSAMP_444)
            r = libyuv::I444ToI420(ty, strides[0], tu, strides[1], tv, strides[2], pic.y, ys, pic.u, cs,
                                   pic.v, cs, w, h);
        else
            r = libyuv::I400ToI420(ty, strides[0], pic.y, ys, pic.u, cs, pic.v, cs, w, h);
        if (r != 0) return -7;
    }
    *out = pic;
    return 0;
}

} // namespace

extern "C" {

void* MJPEGDecCreate(const MJPEGDecCreateParam* params) {
    if (params == nullptr) return nullptr;
    MjpegDecoder* d = new (std::nothrow) MjpegDecoder();
    if (d == nullptr) return nullptr;
    d->tj = tjInitDecompress();
    if (d->tj == nullptr) {
        delete d;
        return nullptr;
    }
    return d;
}

int32_t MJPEGDecFrame(void* handle, const uint8_t* data, uint32_t length, uint64_t, MJPEGDecPicture* picture,
                      uint32_t) {
    if (handle == nullptr || data == nullptr || length == 0 || picture == nullptr) return -1;
    std::memset(picture, 0, sizeof(*picture));
    MjpegDecoder* d = static_cast<MjpegDecoder*>(handle);
    if (d->tj == nullptr) {
        d->tj = tjInitDecompress();
        if (d->tj == nullptr) return -1;
    }
    int32_t r = -1;
    try {
        r = DecodeFrame(d, data, length, picture);
    } catch (...) {
        r = -1;
    }
    if (r != 0) {
        // TurboJPEG leaves a handle whose header read failed in the middle of its state machine,
        // and every later picture would fail on it: start the next picture on a fresh handle.
        std::memset(picture, 0, sizeof(*picture));
        tjDestroy(d->tj);
        d->tj = tjInitDecompress();
    }
    return r;
}

int32_t MJPEGDecDestroy(void* handle) {
    MjpegDecoder* d = static_cast<MjpegDecoder*>(handle);
    if (d == nullptr) return 0;
    if (d->tj != nullptr) tjDestroy(d->tj);
    delete d;
    return 0;
}

} // extern "C"
