// A walk over an MP4 file's boxes before the demuxer sees it. libavformat sizes several tables
// from the counts a file states (fragment runs, sample sizes, chunk offsets, sync samples, group
// tables) and allocates them before reading an entry, and it reads some boxes (file type, codec
// configuration, text metadata) whole at the size their header claims. A small hostile file can
// so make it allocate gigabytes. The walk refuses files whose stated counts do not fit in the bytes
// their box really holds, whose boxes (other than media data and fragments still being written)
// run past the end of the file, or whose movie header is compressed.
#include "tollan_boxcheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace tollan {

namespace {

constexpr int kMaxDepth = 16;

struct Walk {
    int fd = -1;
    int64_t fileSize = 0;
    bool ok = true;

    bool Read(int64_t at, void* out, size_t n) const {
        if (at < 0 || at > fileSize - static_cast<int64_t>(n)) return false;
        auto* p = static_cast<uint8_t*>(out);
        size_t done = 0;
        while (done < n) {
            const ssize_t r = ::pread(fd, p + done, n - done, at + static_cast<int64_t>(done));
            if (r <= 0) return false;
            done += static_cast<size_t>(r);
        }
        return true;
    }
};

uint32_t Be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint64_t Be64(const uint8_t* p) {
    return uint64_t(Be32(p)) << 32 | Be32(p + 4);
}

bool Is(const char* type, const char* name) {
    return std::memcmp(type, name, 4) == 0;
}

// Boxes the demuxer descends into, reading their children by type wherever they stand.
bool IsContainer(const char* t) {
    static const char* const kContainers[] = {"moov", "trak", "mdia", "minf", "stbl", "moof", "traf",
                                              "mvex", "edts", "dinf", "udta", "tref", "wave",
                                              "sinf", "schi", "ilst", "meta"};
    for (const char* c : kContainers)
        if (Is(t, c)) return true;
    return false;
}

// Checks one table box: `count` entries of `entryBytes` each must fit in the bytes present after
// `fixed` bytes of the payload (the payload counted from the byte after the box header).
bool Fits(uint64_t count, uint64_t entryBytes, int64_t fixed, int64_t present) {
    const int64_t room = present - fixed;
    if (room < 0) return count == 0;
    if (entryBytes == 0) return true;
    return count <= static_cast<uint64_t>(room) / entryBytes;
}

// The stated counts of one table box against the bytes it holds. `present` is how many payload
// bytes lie inside the file (and inside the box's claimed size).
bool TableFits(const Walk& w, const char* t, int64_t payload, int64_t present) {
    uint8_t b[16] = {};
    const size_t want = static_cast<size_t>(present < 16 ? (present > 0 ? present : 0) : 16);
    if (want > 0 && !w.Read(payload, b, want)) return false;
    const uint8_t version = b[0];
    const uint32_t flags = uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    const auto need = [&](int64_t n) { return present >= n; };
    const uint64_t samples = static_cast<uint64_t>(w.fileSize); // a sample takes at least a byte

    if (Is(t, "stts") || Is(t, "ctts")) return !need(8) || Fits(Be32(b + 4), 8, 8, present);
    if (Is(t, "stss") || Is(t, "stps") || Is(t, "stco")) return !need(8) || Fits(Be32(b + 4), 4, 8, present);
    if (Is(t, "co64")) return !need(8) || Fits(Be32(b + 4), 8, 8, present);
    if (Is(t, "stsz")) {
        if (!need(12)) return true;
        const uint32_t size = Be32(b + 4), count = Be32(b + 8);
        return size == 0 ? Fits(count, 4, 12, present) : count <= samples;
    }
    if (Is(t, "stz2")) {
        if (!need(12)) return true;
        const uint32_t field = b[7], count = Be32(b + 8);
        if (field != 4 && field != 8 && field != 16) return true; // the demuxer refuses these itself
        return static_cast<uint64_t>(count) * field <= static_cast<uint64_t>(present - 12) * 8;
    }
    if (Is(t, "stsc")) {
        if (!need(8)) return true;
        const uint32_t count = Be32(b + 4);
        if (!Fits(count, 12, 8, present)) return false;
        // Constant-size samples are indexed chunk by chunk from the samples a chunk is said to
        // hold: no chunk holds more samples than the file has bytes.
        constexpr uint32_t kBatch = 1024;
        uint8_t e[kBatch * 12];
        for (uint32_t i = 0; i < count; i += kBatch) {
            const uint32_t n = count - i < kBatch ? count - i : kBatch;
            if (!w.Read(payload + 8 + int64_t(i) * 12, e, size_t(n) * 12)) return false;
            for (uint32_t k = 0; k < n; ++k)
                if (Be32(e + k * 12 + 4) > samples) return false;
        }
        return true;
    }
    if (Is(t, "sbgp")) {
        const int64_t head = version == 1 ? 12 : 8;
        return !need(head + 4) || [&] {
            uint8_t c[4];
            return w.Read(payload + head, c, 4) && Fits(Be32(c), 8, head + 4, present);
        }();
    }
    if (Is(t, "saiz")) {
        const int64_t head = (flags & 1) ? 12 : 4;
        uint8_t c[5];
        if (!need(head + 5) || !w.Read(payload + head, c, 5)) return true;
        const uint32_t count = Be32(c + 1);
        return c[0] != 0 || Fits(count, 1, head + 5, present);
    }
    if (Is(t, "saio")) {
        const int64_t head = (flags & 1) ? 12 : 4;
        uint8_t c[4];
        if (!need(head + 4) || !w.Read(payload + head, c, 4)) return true;
        return Fits(Be32(c), version == 0 ? 4 : 8, head + 4, present);
    }
    if (Is(t, "trun")) {
        if (!need(8)) return true;
        const uint32_t count = Be32(b + 4);
        int64_t head = 8;
        if (flags & 0x001) head += 4; // data offset
        if (flags & 0x004) head += 4; // first sample's flags
        uint64_t entry = 0;
        for (uint32_t bit : {0x100u, 0x200u, 0x400u, 0x800u})
            if (flags & bit) entry += 4;
        return entry == 0 ? count <= samples : Fits(count, entry, head, present);
    }
    return true;
}

// Walks the boxes in [begin, claimedEnd). `fragment` is set inside a top-level movie fragment,
// whose run boxes may still be cut at the end of a file being written.
void WalkBoxes(Walk& w, int64_t begin, int64_t claimedEnd, int depth, bool fragment) {
    int64_t at = begin;
    while (w.ok && at <= claimedEnd - 8 && at <= w.fileSize - 8) {
        uint8_t h[16];
        if (!w.Read(at, h, 8)) return;
        char type[4];
        std::memcpy(type, h + 4, 4);
        uint64_t size = Be32(h);
        int64_t header = 8;
        if (size == 1) {
            if (at > claimedEnd - 16 || !w.Read(at + 8, h + 8, 8)) return;
            size = Be64(h + 8);
            header = 16;
        } else if (size == 0) {
            size = static_cast<uint64_t>(claimedEnd - at);
        }
        if (size < static_cast<uint64_t>(header)) return; // the demuxer stops here too
        // A child never reaches past its parent's claimed end (the demuxer clips it there).
        const uint64_t room = static_cast<uint64_t>(claimedEnd - at);
        const int64_t end = at + static_cast<int64_t>(size < room ? size : room);
        if (Is(type, "cmov")) {
            w.ok = false;
            return;
        }
        const bool topLevel = depth == 0;
        if (end > w.fileSize) {
            const bool mayBeCut = (topLevel && (Is(type, "mdat") || Is(type, "free") || Is(type, "skip") ||
                                                Is(type, "wide") || Is(type, "moof") || Is(type, "mfra"))) ||
                                  (fragment && (Is(type, "traf") || Is(type, "trun") || Is(type, "mdat")));
            if (!mayBeCut) {
                w.ok = false;
                return;
            }
        }
        const int64_t payload = at + header;
        const int64_t realEnd = end < w.fileSize ? end : w.fileSize;
        if (!TableFits(w, type, payload, realEnd - payload)) {
            w.ok = false;
            return;
        }
        if (IsContainer(type)) {
            if (depth + 1 >= kMaxDepth) {
                w.ok = false;
                return;
            }
            int64_t first = payload;
            if (Is(type, "meta")) {
                // A full box in MP4 files, a plain one in QuickTime files: like the demuxer,
                // the children start at the box whose type is "hdlr"; without one none is read.
                first = -1;
                uint8_t tag[4];
                for (int64_t p = payload + 4; p + 4 <= realEnd; p += 4) {
                    if (!w.Read(p, tag, 4)) break;
                    if (Is(reinterpret_cast<const char*>(tag), "hdlr")) {
                        first = p - 4;
                        break;
                    }
                }
            }
            if (first >= 0) WalkBoxes(w, first, end, depth + 1, fragment || (topLevel && Is(type, "moof")));
        }
        at = end;
    }
}

} // namespace

bool Mp4BoxesPlausible(const char* path) {
    // Pipes and devices cannot be walked ahead of the demuxer (opening a pipe would also take
    // part of its bytes or its writer); they are left to the demuxer's own checks.
    struct stat st {};
    if (::stat(path, &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) return true;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        Walk w;
        w.fd = fd;
        w.fileSize = st.st_size;
        WalkBoxes(w, 0, INT64_MAX, 0, false);
        ok = w.ok;
    }
    ::close(fd);
    return ok;
}

} // namespace tollan
