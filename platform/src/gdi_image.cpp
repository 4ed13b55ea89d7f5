// Pixel work of the GDI layer beyond copies and lines: hatch fills, alpha blending and the BMP
// file decoder behind LoadImageA.
#include "gdi_internal.h"
#include "internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace orvane_platform::gdi {

// Tells whether pattern pixel (x, y) is a hatch line pixel, with the pattern repeating every 8
// pixels from (0, 0). It has to agree with FillHatch, which reaches the same pixels by stepping.
// An unlisted style has no line pixels.
bool HatchPatternAt(int style, int64_t x, int64_t y) {
    // C++ % keeps the sign of the dividend, so the second step brings negative coordinates into
    // 0..7: -3 gives -3, then 5. Without it the pattern would break at zero.
    auto m8 = [](int64_t v) { return ((v % 8) + 8) % 8; };
    switch (style) {
    case HS_HORIZONTAL:
        return m8(y) == 0;
    case HS_VERTICAL:
        return m8(x) == 0;
    case HS_FDIAGONAL:
        return m8(x - y) == 0;
    case HS_BDIAGONAL:
        return m8(x + y) == 0;
    case HS_CROSS:
        return m8(x) == 0 || m8(y) == 0;
    case HS_DIAGCROSS:
        return m8(x - y) == 0 || m8(x + y) == 0;
    default:
        return false;
    }
}

// Paints only the part of the rectangle inside the view; right and bottom are exclusive. The
// pattern is anchored to the view's origin, not to left and top, so neighbouring fills join
// without a seam. When not opaque, pixels between the lines keep their content, and an unlisted
// style paints just the background, if any.
void FillHatch(const PixelView& view, int left, int top, int right, int bottom, int style, uint32_t fg,
               uint32_t bg, bool opaque) {
    const int l = std::max(left, 0), r = std::min(right, view.width);
    const int t = std::max(top, 0), b = std::min(bottom, view.height);
    if (l >= r || t >= b) return;
    auto m8 = [](int64_t v) { return int(((v % 8) + 8) % 8); };
    for (int y = t; y < b; ++y) {
        uint32_t* row = view.row(y);
        // The background goes first because the line pixels are written over it.
        if (opaque) std::fill_n(row + l, r - l, bg);
        // Per row the pattern is a whole line (horizontal rows) or every eighth pixel from a
        // residue: x = 0 (vertical), x = y (forward diagonal), x = -y (backward diagonal).
        if ((style == HS_HORIZONTAL || style == HS_CROSS) && m8(y) == 0) {
            std::fill_n(row + l, r - l, fg);
            continue;
        }
        auto every8 = [&](int residue) {
            // Starts at the first x >= l that has the wanted remainder modulo 8. With l = 10 and
            // residue 3, m8(-7) is 1, so x starts at 11, and 11 % 8 is 3.
            for (int x = l + m8(int64_t(residue) - l); x < r; x += 8)
                row[x] = fg;
        };
        switch (style) {
        case HS_VERTICAL:
        case HS_CROSS:
            every8(0);
            break;
        case HS_FDIAGONAL:
            every8(m8(y));
            break;
        case HS_BDIAGONAL:
            every8(m8(-int64_t(y)));
            break;
        case HS_DIAGCROSS:
            // Where the two diagonals meet, both calls write the same pixel with the same colour,
            // so their order doesn't matter.
            every8(m8(y));
            every8(m8(-int64_t(y)));
            break;
        default:
            break;
        }
    }
}

namespace {

// x / 255 rounded, for x in 0..255 * 255.
inline uint32_t Div255(uint32_t x) {
    // Adding 128 makes the result round to nearest: 127 becomes 255 and yields 0, while 128
    // becomes 256 and yields 1. The largest input, 65025, yields exactly 255.
    x += 128;
    return (x + (x >> 8)) >> 8;
}

// Source-over for one pixel. The colours are taken as already multiplied by the pixel's own alpha,
// so only constAlpha, which must be in 0..255, scales them. The result's top byte is 0.
inline uint32_t BlendPixel(uint32_t d, uint32_t s, int constAlpha, bool perPixel) {
    // Without per-pixel alpha the source's top byte is ignored and the pixel counts as opaque.
    uint32_t a = perPixel ? (s >> 24) : 255u;
    uint32_t sb = s & 0xFF, sg = (s >> 8) & 0xFF, sr = (s >> 16) & 0xFF;
    if (constAlpha != 255) {
        sb = Div255(sb * uint32_t(constAlpha));
        sg = Div255(sg * uint32_t(constAlpha));
        sr = Div255(sr * uint32_t(constAlpha));
        // Alpha has to shrink along with the colours, or too little of the destination would be
        // kept. With constAlpha 128, an opaque source value 200 becomes 100 and a becomes 128; a
        // destination value 50 then adds Div255(50 * 127) = 25, giving 125.
        a = Div255(a * uint32_t(constAlpha));
    }
    const uint32_t keep = 255u - a;
    // The clamp matters when a source colour exceeds its alpha, as the sum could then pass 255 and
    // spill into the next channel.
    const uint32_t db = std::min<uint32_t>(255, sb + Div255((d & 0xFF) * keep));
    const uint32_t dg = std::min<uint32_t>(255, sg + Div255(((d >> 8) & 0xFF) * keep));
    const uint32_t dr = std::min<uint32_t>(255, sr + Div255(((d >> 16) & 0xFF) * keep));
    return db | (dg << 8) | (dr << 16);
}

#if defined(__x86_64__)
// The same eight pixels at a time with AVX2.
__attribute__((target("avx2"))) int64_t BlendRowPremultipliedAvx2(uint32_t* d, const uint32_t* s, int64_t n) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i c255 = _mm256_set1_epi16(255), c128 = _mm256_set1_epi16(128);
    // Copies bytes 6 and 7, the alpha of a widened pixel, over all four of its 16-bit lanes, and
    // bytes 14 and 15 likewise for the second pixel. The indices repeat because the shuffle works
    // within each 128-bit half.
    const __m256i alphaLanes = _mm256_setr_epi8(6, 7, 6, 7, 6, 7, 6, 7, 14, 15, 14, 15, 14, 15, 14, 15, 6, 7, 6, 7,
                                                6, 7, 6, 7, 14, 15, 14, 15, 14, 15, 14, 15);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i sp = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
        const __m256i dp = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
        __m256i out[2];
        for (int half = 0; half < 2; ++half) {
            const __m256i s16 = half ? _mm256_unpackhi_epi8(sp, zero) : _mm256_unpacklo_epi8(sp, zero);
            const __m256i d16 = half ? _mm256_unpackhi_epi8(dp, zero) : _mm256_unpacklo_epi8(dp, zero);
            const __m256i a = _mm256_shuffle_epi8(s16, alphaLanes);
            // The lanes hold unsigned values: 255 * 255 + 128 = 65153 still fits 16 bits, and so
            // does the sum in the next step. The shifts must therefore be logical, not arithmetic.
            __m256i t = _mm256_add_epi16(_mm256_mullo_epi16(d16, _mm256_sub_epi16(c255, a)), c128);
            t = _mm256_srli_epi16(_mm256_add_epi16(t, _mm256_srli_epi16(t, 8)), 8);
            out[half] = _mm256_add_epi16(s16, t);
        }
        // Unpack and pack both work within 128-bit halves, so the pixels return to their original
        // order without a permute. Packing also clamps sums above 255, as std::min does in
        // BlendPixel.
        __m256i r = _mm256_packus_epi16(out[0], out[1]);
        r = _mm256_and_si256(r, _mm256_set1_epi32(0x00FFFFFF));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), r);
    }
    return i;
}
#endif

#if defined(__SSE2__)
// d = s + d (255 - a) / 255 for premultiplied pixels, four at a time in 16-bit lanes (the same
// rounding as Div255, saturated). Returns the pixels done (a multiple of 4).
int64_t BlendRowPremultiplied(uint32_t* d, const uint32_t* s, int64_t n) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i c255 = _mm_set1_epi16(255), c128 = _mm_set1_epi16(128);
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128i sp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const __m128i dp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
        __m128i out[2];
        for (int half = 0; half < 2; ++half) {
            const __m128i s16 = half ? _mm_unpackhi_epi8(sp, zero) : _mm_unpacklo_epi8(sp, zero);
            const __m128i d16 = half ? _mm_unpackhi_epi8(dp, zero) : _mm_unpacklo_epi8(dp, zero);
            // Each pixel's alpha (lane 3 of its four) in all four lanes.
            __m128i a = _mm_shufflelo_epi16(s16, _MM_SHUFFLE(3, 3, 3, 3));
            a = _mm_shufflehi_epi16(a, _MM_SHUFFLE(3, 3, 3, 3));
            __m128i t = _mm_add_epi16(_mm_mullo_epi16(d16, _mm_sub_epi16(c255, a)), c128);
            t = _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
            out[half] = _mm_add_epi16(s16, t);
        }
        // The fourth byte becomes 0 (the surfaces' unused byte).
        __m128i r = _mm_packus_epi16(out[0], out[1]);
        r = _mm_and_si128(r, _mm_set1_epi32(0x00FFFFFF));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), r);
    }
    return i;
}
#endif

} // namespace

// Blends the from rectangle of src onto the to rectangle of view, stretching by nearest pixel when
// the sizes differ. Only the destination is clipped here; from is used as given and must lie
// within the source's pixels.
void BlendImage(const PixelView& view, const Extent& to, const SourceImage& src, const Extent& from,
                int constAlpha, bool perPixel) {
    if (to.width <= 0 || to.height <= 0 || from.width <= 0 || from.height <= 0) return;
    // The sums are done in 64 bits so that a large position plus size can't overflow before
    // clipping.
    const int64_t c0 = std::max<int64_t>(to.x, 0), c1 = std::min<int64_t>(int64_t(to.x) + to.width, view.width);
    const int64_t r0 = std::max<int64_t>(to.y, 0), r1 = std::min<int64_t>(int64_t(to.y) + to.height, view.height);
    if (c0 >= c1 || r0 >= r1) return;
    // A mirrored part on one side only mirrors the picture.
    const bool flipX = to.flipX != from.flipX, flipY = to.flipY != from.flipY;
    // flipY doesn't rule out the direct path, since a vertical mirror only changes which source
    // row is picked; flipX reverses the order within a row.
    const bool same = to.width == from.width && to.height == from.height && !flipX;
    std::vector<int32_t> columns;
    if (!same) {
        columns.resize(size_t(c1 - c0));
        for (int64_t c = c0; c < c1; ++c) {
            const int64_t d = flipX ? int64_t(to.width) - 1 - (c - to.x) : c - to.x;
            // Samples at the centre of each destination pixel. Going from 2 pixels to 4 gives
            // columns 0, 0, 1, 1; from 4 to 2 gives 1 and 3. The quotient stays below from.width
            // because 2 * d + 1 is less than 2 * to.width. The offsets count from the unclipped
            // edge, so clipping doesn't shift the picture.
            columns[size_t(c - c0)] = int32_t(from.x + ((2 * d + 1) * int64_t(from.width)) / (2 * int64_t(to.width)));
        }
    }
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t dr = flipY ? int64_t(to.height) - 1 - (r - to.y) : r - to.y;
        // The same centre rule for rows; with equal heights it reduces to from.y + dr.
        const int64_t sy = from.y + ((2 * dr + 1) * int64_t(from.height)) / (2 * int64_t(to.height));
        // src.top is the pixel at (originX, originY), so taking off both origins lets srow be
        // indexed by the same x coordinates that from uses.
        const uint32_t* srow =
            reinterpret_cast<const uint32_t*>(src.top + ptrdiff_t(sy - src.originY) * src.strideBytes) - src.originX;
        uint32_t* d = view.row(int(r));
        if (same) {
            const uint32_t* s = srow + (from.x + (c0 - to.x));
            // The vector routines know only per-pixel alpha, so a constant alpha below 255 takes
            // the scalar loop.
            if (perPixel && constAlpha == 255) {
                int64_t c = c0;
#if defined(__SSE2__)
#if defined(__x86_64__)
                static const bool avx2 = __builtin_cpu_supports("avx2");
                // The widest routine runs first and each later one continues where it stopped: 15
                // pixels split into 8 with AVX2, 4 with SSE2 and 3 in the scalar loop.
                if (avx2) c = c0 + BlendRowPremultipliedAvx2(d + c0, s, c1 - c0);
#endif
                c += BlendRowPremultiplied(d + c, s + (c - c0), c1 - c);
                // Brings s level with c, since the tail loop advances both together.
                s += c - c0;
#endif
                for (; c < c1; ++c, ++s)
                    d[c] = BlendPixel(d[c], *s, 255, true);
            } else {
                for (int64_t c = c0; c < c1; ++c, ++s)
                    d[c] = BlendPixel(d[c], *s, constAlpha, perPixel);
            }
        } else {
            for (int64_t c = c0; c < c1; ++c)
                d[c] = BlendPixel(d[c], srow[columns[size_t(c - c0)]], constAlpha, perPixel);
        }
    }
}

// ---- BMP files ----

namespace {

// Keeps sizes small enough for the later arithmetic: the largest image takes 16384 * 16384 * 4
// bytes, which is 1 GiB.
constexpr int kMaxBmpSide = 16384;
constexpr size_t kFileHeader = 14;

// Assembles little-endian values byte by byte because the header fields aren't aligned: the width,
// for example, sits at file offset 18.
uint32_t U32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint16_t U16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}

// What ParseLayout has checked and Convert relies on: offBits to end lies inside the file, and
// each shift is the bit position of a channel in a 32-bit pixel. The default shifts equal the
// output format.
struct BmpLayout {
    int width = 0, rows = 0, bitCount = 0;
    bool bottomUp = true;
    uint64_t offBits = 0, rowBytes = 0, end = 0; // end: the last byte the pixels need + 1
    int shiftB = 0, shiftG = 8, shiftR = 16, shiftA = 24;
    bool hasAlpha = true;
};

// A byte-wide mask: its shift, or -1.
int ByteShift(uint32_t mask) {
    // 0x00FF0000 gives 16. A zero mask, or one that isn't a whole aligned byte such as 0x7C00,
    // gives -1.
    for (int s = 0; s <= 24; s += 8)
        if (mask == (0xFFu << s)) return s;
    return -1;
}

// Reads the headers (head holds the file's first bytes, at most its size) and checks every field
// against the file size.
bool ParseLayout(const uint8_t* head, size_t headLen, uint64_t fileSize, BmpLayout* out) {
    if (headLen < kFileHeader + 40 || head[0] != 'B' || head[1] != 'M') return false;
    const uint64_t offBits = U32(head + 10);
    const uint32_t infoSize = U32(head + 14);
    // Other header sizes are refused, as the field offsets below are read only for these three.
    if (infoSize != 40 && infoSize != 108 && infoSize != 124) return false;
    if (kFileHeader + infoSize > fileSize || kFileHeader + infoSize > headLen) return false;
    const uint8_t* info = head + kFileHeader;
    const int32_t width = int32_t(U32(info + 4));
    const int32_t height = int32_t(U32(info + 8));
    const uint16_t planes = U16(info + 12), bitCount = U16(info + 14);
    const uint32_t compression = U32(info + 16);
    // The range test comes before the negation below, so the most negative 32-bit height never
    // gets negated.
    if (planes != 1 || width <= 0 || width > kMaxBmpSide || height == 0 || height < -kMaxBmpSide ||
        height > kMaxBmpSide)
        return false;
    BmpLayout l;
    l.width = width;
    // A negative height marks rows stored top to bottom; its size is the row count.
    l.rows = height < 0 ? -height : height;
    l.bottomUp = height > 0;
    l.bitCount = bitCount;
    uint64_t headerEnd = kFileHeader + infoSize;
    if (compression == BI_RGB) {
        if (bitCount != 24 && bitCount != 32) return false;
        l.hasAlpha = bitCount == 32;
    } else if (compression == BI_BITFIELDS) {
        if (bitCount != 32) return false;
        uint32_t rMask, gMask, bMask, aMask = 0;
        if (infoSize == 40) {
            // The three masks follow the header.
            headerEnd += 12;
            if (headerEnd > fileSize || headerEnd > headLen) return false;
            rMask = U32(info + 40), gMask = U32(info + 44), bMask = U32(info + 48);
        } else {
            // The longer headers hold the masks at the same offsets, within their own size, and
            // add one for alpha.
            rMask = U32(info + 40), gMask = U32(info + 44), bMask = U32(info + 48), aMask = U32(info + 52);
        }
        const int sr = ByteShift(rMask), sg = ByteShift(gMask), sb = ByteShift(bMask);
        // Two colours sharing a byte are refused; the fallback for alpha below also depends on the
        // three shifts being distinct.
        if (sr < 0 || sg < 0 || sb < 0 || sr == sg || sr == sb || sg == sb) return false;
        l.shiftR = sr, l.shiftG = sg, l.shiftB = sb;
        // Alpha: its own mask, else the byte no colour uses.
        const int sa = aMask != 0 ? ByteShift(aMask) : 48 - sr - sg - sb;
        if (sa < 0 || sa == sr || sa == sg || sa == sb || sa > 24) return false;
        l.shiftA = sa;
    } else {
        return false;
    }
    // Rows of 24-bit files are padded to a multiple of 4 bytes: width 5 needs 15 bytes and takes
    // 16. 32-bit rows need no padding.
    l.rowBytes = bitCount == 24 ? (uint64_t(width) * 3 + 3) & ~uint64_t(3) : uint64_t(width) * 4;
    // The pixels may start after a gap but not inside the headers or masks.
    if (offBits < headerEnd) return false;
    l.offBits = offBits;
    // Can't wrap in 64 bits: offBits is below 2^32 and the pixels take at most 2^30 bytes.
    l.end = offBits + l.rowBytes * uint64_t(l.rows);
    if (l.end > fileSize) return false;
    *out = l;
    return true;
}

// Turns checked file rows into tightly packed pixels with blue in the low byte. Rows stay in file
// order; nothing is flipped, and bottomUp tells the caller which way they run. pixelData must
// point at the first row, not at the file's start. out is changed only on success and then owns
// the buffer, which comes from malloc and must be released with free.
bool Convert(const BmpLayout& l, const uint8_t* pixelData, BmpImage* out) {
    const size_t count = size_t(l.width) * size_t(l.rows);
    auto* pixels = static_cast<uint32_t*>(std::malloc(count * 4));
    if (pixels == nullptr) return false;
    for (int y = 0; y < l.rows; ++y) {
        const uint8_t* s = pixelData + uint64_t(y) * l.rowBytes;
        uint32_t* d = pixels + size_t(y) * size_t(l.width);
        if (l.bitCount == 24) {
            // A 24-bit file has no alpha, so the top byte is 0. s skips no padding here because
            // each row recomputes it from rowBytes.
            for (int x = 0; x < l.width; ++x, s += 3)
                d[x] = uint32_t(s[0]) | (uint32_t(s[1]) << 8) | (uint32_t(s[2]) << 16);
        } else if (l.shiftB == 0 && l.shiftG == 8 && l.shiftR == 16 && l.shiftA == 24) {
            std::memcpy(d, s, size_t(l.width) * 4);
        } else {
            for (int x = 0; x < l.width; ++x, s += 4) {
                const uint32_t v = U32(s);
                // Moves each channel from its place in the file to the output's. With red at 0,
                // green at 8, blue at 16 and alpha at 24, 0xFF332211 becomes 0xFF112233.
                d[x] = ((v >> l.shiftB) & 0xFF) | (((v >> l.shiftG) & 0xFF) << 8) | (((v >> l.shiftR) & 0xFF) << 16) |
                       (((v >> l.shiftA) & 0xFF) << 24);
            }
        }
    }
    out->width = l.width;
    out->height = l.rows;
    out->bitCount = l.bitCount;
    out->bottomUp = l.bottomUp;
    out->pixels = pixels;
    return true;
}

// Reads exactly the requested bytes or fails. pread may return fewer, so the loop continues from
// where it stopped; an interrupted call is retried, and reaching the end of the file early counts
// as failure.
bool ReadAll(int fd, uint64_t offset, uint8_t* to, size_t bytes) {
    while (bytes > 0) {
        const ssize_t n = ::pread(fd, to, bytes, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        to += n;
        offset += uint64_t(n);
        bytes -= size_t(n);
    }
    return true;
}

} // namespace

// Decodes a file held wholly in memory, so the header bytes and the file are the same range and
// the pixels are converted straight from data.
bool DecodeBmp(const uint8_t* data, size_t size, BmpImage* out) {
    BmpLayout l;
    if (data == nullptr || !ParseLayout(data, size, size, &l)) return false;
    return Convert(l, data + l.offBits, out);
}

// Reads in two steps, first the headers and then only the pixel range they describe, so the pixel
// buffer is sized after the layout has been checked against the file size. Every failure after the
// open falls through to the one close at the end.
bool LoadBmpFile(const char* path, BmpImage* out) {
    if (path == nullptr || path[0] == '\0') return false;
    const int fd = ::open(orvane_platform::nativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = false;
    struct stat st;
    // Only a regular file has a size that the layout checks can rely on.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const uint64_t fileSize = uint64_t(st.st_size);
        // Room for the file header, the largest info header and three masks, so a failed length
        // check in ParseLayout means the file itself is too short.
        uint8_t head[kFileHeader + 124 + 12] = {};
        const size_t headLen = size_t(std::min<uint64_t>(fileSize, sizeof(head)));
        BmpLayout l;
        if (ReadAll(fd, 0, head, headLen) && ParseLayout(head, headLen, fileSize, &l)) {
            std::vector<uint8_t> pixelData;
            try {
                pixelData.resize(size_t(l.end - l.offBits));
            } catch (...) {
                // A failed allocation leaves the vector empty. The range is never empty, since
                // width and rows are at least 1, so the size test below then fails and the
                // descriptor still gets closed.
                pixelData.clear();
            }
            // The read can still fail after the size check, for instance if the file has shrunk
            // since fstat.
            if (pixelData.size() == l.end - l.offBits && ReadAll(fd, l.offBits, pixelData.data(), pixelData.size()))
                ok = Convert(l, pixelData.data(), out);
        }
    }
    ::close(fd);
    return ok;
}

} // namespace orvane_platform::gdi
