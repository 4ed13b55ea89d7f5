// The pixel loops of the GDI layer: nearest-pixel stretch copies (with straight row copies for
// 1:1 columns and repeated rows copied from the row above), spans and lines.
#include "gdi_internal.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace orvane_platform::gdi {
namespace {

// Maps destination positions [lo, hi) of a part (pos, ext) onto the source part (fromPos,
// fromExt) and keeps the run whose source lies in [srcLo, srcHi). Positions are in 64 bits so
// that no sum of client coordinates can wrap.
bool MapAxis(int64_t lo, int64_t hi, int64_t pos, int64_t ext, int64_t fromPos, int64_t fromExt,
             int64_t srcLo, int64_t srcHi, bool mirror, int* first, int* last,
             std::vector<int32_t>* sources) {
    sources->clear();
    if (fromExt == ext && !mirror) {
        // 1:1 (a picture drawn at its size, band by band): the run is one stretch of consecutive
        // sources, found without walking it.
        const int64_t begin = std::max(lo, srcLo - fromPos + pos), end = std::min(hi, srcHi - fromPos + pos);
        if (begin >= end) return false;
        sources->resize(size_t(end - begin));
        std::iota(sources->begin(), sources->end(), static_cast<int32_t>(fromPos + begin - pos - srcLo));
        *first = static_cast<int>(begin);
        *last = static_cast<int>(end);
        return true;
    }
    // Source index of destination d: fromPos + floor((2 (d - pos) + 1) * fromExt / (2 ext)),
    // monotonic in d (mirrored: d counted from the far end), so the valid destinations form one
    // run.
    int64_t begin = -1;
    // The product fits 64 bits for any surface-sized run; only far-off origins need 128.
    const bool narrow = hi - pos < (int64_t(1) << 30);
    for (int64_t d = lo; d < hi; ++d) {
        const int64_t k = mirror ? ext - 1 - (d - pos) : d - pos;
        const int64_t s = fromExt == ext ? fromPos + k
                          : narrow       ? fromPos + ((2 * k + 1) * fromExt) / (2 * ext)
                                         : fromPos + int64_t((__int128(2 * k + 1) * fromExt) / (2 * ext));
        if (s < srcLo || s >= srcHi) {
            if (begin < 0) continue;
            break;
        }
        if (begin < 0) begin = d;
        sources->push_back(static_cast<int32_t>(s - srcLo));
    }
    if (begin < 0) return false;
    *first = static_cast<int>(begin);
    *last = static_cast<int>(begin + static_cast<int64_t>(sources->size()));
    return true;
}

// 24-bit B, G, R to 32-bit pixels with X = 0; four pixels from three 32-bit loads.
void Row24To32Plain(uint32_t* d, const uint8_t* s, int n) {
    int i = 0;
    for (; i + 4 <= n; i += 4, s += 12) {
        uint32_t a, b, c;
        std::memcpy(&a, s, 4);
        std::memcpy(&b, s + 4, 4);
        std::memcpy(&c, s + 8, 4);
        d[i] = a & 0xFFFFFFu;
        d[i + 1] = (a >> 24) | ((b & 0xFFFFu) << 8);
        d[i + 2] = (b >> 16) | ((c & 0xFFu) << 16);
        d[i + 3] = c >> 8;
    }
    for (; i < n; ++i, s += 3)
        d[i] = uint32_t(s[0]) | (uint32_t(s[1]) << 8) | (uint32_t(s[2]) << 16);
}

#if defined(__x86_64__)
// Sixteen pixels per step from three 16-byte loads (exactly the 48 bytes used): byte alignment
// brings each group of four B, G, R triples to the front and one shuffle spreads it into
// B, G, R, 0.
__attribute__((target("ssse3"))) void Row24To32Ssse3(uint32_t* d, const uint8_t* s, int n) {
    const __m128i spread = _mm_setr_epi8(0, 1, 2, -128, 3, 4, 5, -128, 6, 7, 8, -128, 9, 10, 11, -128);
    int i = 0;
    for (; i + 16 <= n; i += 16, s += 48) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
        __m128i* out = reinterpret_cast<__m128i*>(d + i);
        _mm_storeu_si128(out, _mm_shuffle_epi8(a, spread));
        _mm_storeu_si128(out + 1, _mm_shuffle_epi8(_mm_alignr_epi8(b, a, 12), spread));
        _mm_storeu_si128(out + 2, _mm_shuffle_epi8(_mm_alignr_epi8(c, b, 8), spread));
        _mm_storeu_si128(out + 3, _mm_shuffle_epi8(_mm_srli_si128(c, 4), spread));
    }
    Row24To32Plain(d + i, s, n - i);
}

bool HasSsse3() {
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}
#endif

// A row copy for blits larger than the caches: streaming stores write the surface without first
// reading its old pixels into the cache (and without pushing out what the caller works on, such
// as a decoder's reference pictures). The caller ends the blit with StreamFence.
#if defined(__x86_64__)
void CopyRowStreaming(uint32_t* d, const uint8_t* s, size_t n) {
    size_t i = 0;
    while (i < n && (reinterpret_cast<uintptr_t>(d + i) & 15) != 0) {
        std::memcpy(d + i, s + i * 4, 4);
        ++i;
    }
    for (; i + 16 <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i * 4));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i * 4 + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i * 4 + 32));
        const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i * 4 + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + i), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 4), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 8), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 12), e);
    }
    if (i < n) std::memcpy(d + i, s + i * 4, (n - i) * 4);
}
void StreamFence() {
    _mm_sfence();
}
#else
void CopyRowStreaming(uint32_t* d, const uint8_t* s, size_t n) {
    std::memcpy(d, s, n * 4);
}
void StreamFence() {}
#endif

// Blits of at least this many bytes use streaming stores.
constexpr size_t kStreamingBlitBytes = 256u << 10;

void Row24To32(uint32_t* d, const uint8_t* s, int n) {
#if defined(__x86_64__)
    if (HasSsse3()) return Row24To32Ssse3(d, s, n);
#endif
    Row24To32Plain(d, s, n);
}

// The union of the width x width squares centred on the points of a line, drawn as one span
// across the line per step along it (work grows with the width, not with its square). Point k
// (0 <= k < n) lies at major0 + majorStep k along the major axis and minor0 + minorStep q(k)
// across it, q(k) = floor((2 k minorSpan + n) / (2 n)).
void DrawWideLine(const PixelView& view, int64_t major0, int64_t minor0, int64_t majorStep, int64_t minorStep,
                  int64_t minorSpan, int64_t n, bool xMajor, int ext, uint32_t pixel) {
    const int half = ext / 2;
    auto q = [&](int64_t k) {
        return int64_t((static_cast<unsigned __int128>(2 * k) * uint64_t(minorSpan) + uint64_t(n)) / uint64_t(2 * n));
    };
    const int64_t majorEnd = major0 + majorStep * (n - 1);
    const int64_t lo = std::min(major0, majorEnd) - half, hi = std::max(major0, majorEnd) - half + ext;
    const int64_t limit = xMajor ? view.width : view.height;
    const int64_t acrossLimit = xMajor ? view.height : view.width;
    for (int64_t c = std::max<int64_t>(lo, 0); c < std::min<int64_t>(hi, limit); ++c) {
        // The points whose square covers step c: major in (c - ext + half, c + half].
        int64_t kA, kB;
        if (majorStep > 0) {
            kA = std::max<int64_t>(0, c - ext + half + 1 - major0);
            kB = std::min<int64_t>(n - 1, c + half - major0);
        } else {
            kA = std::max<int64_t>(0, major0 - c - half);
            kB = std::min<int64_t>(n - 1, major0 - c + ext - half - 1);
        }
        if (kA > kB) continue;
        const int64_t mA = minor0 + minorStep * q(kA), mB = minor0 + minorStep * q(kB);
        const int64_t from = std::clamp<int64_t>(std::min(mA, mB) - half, -1, acrossLimit + 1);
        const int64_t to = std::clamp<int64_t>(std::max(mA, mB) - half + ext, -1, acrossLimit + 1);
        if (xMajor)
            FillSpan(view, int(c), int(from), int(c) + 1, int(to), pixel);
        else
            FillSpan(view, int(from), int(c), int(to), int(c) + 1, pixel);
    }
}

} // namespace

bool PlanStretch(int dstWidth, int dstHeight, const Extent& to, const SourceImage& src, const Extent& from,
                 StretchPlan* plan) {
    if (to.width <= 0 || to.height <= 0 || from.width <= 0 || from.height <= 0) return false;
    if (src.width <= 0 || src.height <= 0 || dstWidth <= 0 || dstHeight <= 0) return false;
    const int64_t cLo = std::max<int64_t>(to.x, 0),
                  cHi = std::min<int64_t>(int64_t(to.x) + to.width, dstWidth);
    const int64_t rLo = std::max<int64_t>(to.y, 0),
                  rHi = std::min<int64_t>(int64_t(to.y) + to.height, dstHeight);
    if (cLo >= cHi || rLo >= rHi) return false;
    if (!MapAxis(cLo, cHi, to.x, to.width, from.x, from.width, src.originX, int64_t(src.originX) + src.width,
                 to.flipX != from.flipX, &plan->c0, &plan->c1, &plan->xOffsets))
        return false;
    if (!MapAxis(rLo, rHi, to.y, to.height, from.y, from.height, src.originY,
                 int64_t(src.originY) + src.height, to.flipY != from.flipY, &plan->r0, &plan->r1,
                 &plan->rows))
        return false;
    const int bytes = src.bitsPerPixel / 8;
    // Columns that follow one another are a straight row copy.
    const size_t n = plan->xOffsets.size();
    plan->identityX = plan->xOffsets[n - 1] - plan->xOffsets[0] == int32_t(n - 1);
    for (int32_t& offset : plan->xOffsets)
        offset *= bytes;
    plan->covers = plan->c0 == 0 && plan->c1 == dstWidth && plan->r0 == 0 && plan->r1 == dstHeight;
    return true;
}

void RunStretch(const StretchPlan& plan, const PixelView& dst, const SourceImage& src) {
    const int n = plan.c1 - plan.c0;
    const size_t rowBytes = size_t(n) * 4;
    const int32_t* xs = plan.xOffsets.data();
    // A large 1:1 copy of 32-bit rows (a decoded picture drawn at its size) streams its stores.
    const bool streaming = plan.identityX && src.bitsPerPixel == 32 &&
                           rowBytes * size_t(plan.r1 - plan.r0) >= kStreamingBlitBytes;
    for (int r = plan.r0; r < plan.r1; ++r) {
        uint32_t* d = dst.row(r) + plan.c0;
        const int32_t sourceRow = plan.rows[size_t(r - plan.r0)];
        if (r > plan.r0 && sourceRow == plan.rows[size_t(r - plan.r0 - 1)]) {
            std::memcpy(d, dst.row(r - 1) + plan.c0, rowBytes); // a repeated source row
            continue;
        }
        const uint8_t* s = src.top + ptrdiff_t(sourceRow) * src.strideBytes;
        if (plan.identityX) {
            if (streaming)
                CopyRowStreaming(d, s + xs[0], size_t(n));
            else if (src.bitsPerPixel == 32)
                std::memcpy(d, s + xs[0], rowBytes);
            else
                Row24To32(d, s + xs[0], n);
        } else if (src.bitsPerPixel == 32) {
            for (int k = 0; k < n; ++k)
                std::memcpy(d + k, s + xs[k], 4);
        } else {
            for (int k = 0; k < n; ++k) {
                const uint8_t* p = s + xs[k];
                d[k] = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
            }
        }
    }
    if (streaming) StreamFence();
}

void FillSpan(const PixelView& view, int left, int top, int right, int bottom, uint32_t pixel) {
    const int l = std::max(left, 0), r = std::min(right, view.width);
    const int t = std::max(top, 0), b = std::min(bottom, view.height);
    if (l >= r || t >= b) return;
    for (int y = t; y < b; ++y)
        std::fill_n(view.row(y) + l, r - l, pixel);
}

void DrawLine(const PixelView& view, int x0, int y0, int x1, int y1, uint32_t pixel, int width) {
    const int64_t dx = int64_t(x1) - x0, dy = int64_t(y1) - y0;
    const int64_t adx = dx < 0 ? -dx : dx, ady = dy < 0 ? -dy : dy;
    const int64_t n = std::max(adx, ady); // points drawn: the end point is excluded
    if (n == 0) {
        // A wide pen's line of no length is a dot: its one square (a one-pixel pen draws nothing).
        const int ext = std::clamp(width, 1, 256), half = ext / 2;
        if (ext > 1) FillSpan(view, x0 - half, y0 - half, x0 - half + ext, y0 - half + ext, pixel);
        return;
    }
    const bool xMajor = adx >= ady;
    const int64_t majorStep = (xMajor ? dx : dy) < 0 ? -1 : 1;
    const int64_t minorStep = (xMajor ? dy : dx) < 0 ? -1 : 1;
    const int64_t major0 = xMajor ? x0 : y0, minor0 = xMajor ? y0 : x0;
    const int64_t minorSpan = xMajor ? ady : adx;
    // A wide pen is a square stamp; it is limited so that a huge width cannot stall drawing.
    const int ext = std::clamp(width, 1, 256), half = ext / 2;
    if (ext > 1) {
        DrawWideLine(view, major0, minor0, majorStep, minorStep, minorSpan, n, xMajor, ext, pixel);
        return;
    }
    const int64_t limit = xMajor ? view.width : view.height;
    // Only the steps whose major coordinate can touch the surface are walked.
    const int64_t lowMajor = -int64_t(ext), highMajor = limit + ext;
    int64_t kLo, kHi;
    if (majorStep > 0) {
        kLo = std::max<int64_t>(0, lowMajor - major0);
        kHi = std::min<int64_t>(n, highMajor - major0);
    } else {
        kLo = std::max<int64_t>(0, major0 - highMajor + 1);
        kHi = std::min<int64_t>(n, major0 - lowMajor + 1);
    }
    if (kLo >= kHi) return;
    // Minor offset at step k: floor((2 k minorSpan + n) / (2 n)), the nearest pixel to the ideal
    // line; walked incrementally from kLo.
    const int64_t den = 2 * n;
    const unsigned __int128 start =
        static_cast<unsigned __int128>(2 * kLo) * uint64_t(minorSpan) + uint64_t(n);
    int64_t q = int64_t(start / uint64_t(den));
    int64_t rem = int64_t(start % uint64_t(den));
    for (int64_t k = kLo; k < kHi; ++k) {
        const int64_t major = major0 + majorStep * k, minor = minor0 + minorStep * q;
        const int64_t x = xMajor ? major : minor, y = xMajor ? minor : major;
        if (ext == 1) {
            if (x >= 0 && y >= 0 && x < view.width && y < view.height) view.row(int(y))[x] = pixel;
        } else if (x + ext > 0 && y + ext > 0 && x - half < view.width && y - half < view.height) {
            FillSpan(view, int(x - half), int(y - half), int(x - half + ext), int(y - half + ext), pixel);
        }
        rem += 2 * minorSpan;
        if (rem >= den) {
            ++q;
            rem -= den;
        }
    }
}

} // namespace orvane_platform::gdi
