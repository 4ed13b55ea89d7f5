// AVIFile: writes AVI 1.0 files (RIFF "AVI ", hdrl, JUNK, LIST movi, idx1).
//
// The chunks go to the file as they are written, from offset 2048; the headers in front of them
// are written when the file is finished (the last release of the file and its streams), with
// the lengths counted by then. A file that is never finished keeps a valid empty header.
//
// The room for the index is taken on the disk before a chunk is written (the file is extended
// ahead of its chunks and cut to its real end when finished): when the disk is full, the chunk
// that does not fit is refused and the file is still finished over the chunks written before.
#include "windows.h"
#include "internal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kJunkEnd = 2036;     // the LIST movi header starts here
constexpr uint32_t kMoviTag = 2044;     // idx1 offsets count from the "movi" tag
constexpr uint32_t kFirstChunk = 2048;
constexpr uint64_t kMaxFileSize = 0x7FFFFFFFull;
constexpr uint32_t kAvifHasIndex = 0x10;
constexpr uint32_t kAvifIsInterleaved = 0x100;
constexpr size_t kMaxStreams = 100; // two-digit chunk ids

uint32_t fourcc(const char* s) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
void putTag(std::vector<uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }
void patch32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = uint8_t(v >> (8 * i));
}

struct IndexEntry {
    uint32_t ckid;
    uint32_t flags;
    uint32_t offset;
    uint32_t length;
};

} // namespace

struct AVIStreamImpl {
    AVIFileImpl* file = nullptr;
    uint32_t number = 0;
    AVISTREAMINFOA info{};
    std::vector<uint8_t> format;
    uint32_t chunkId = 0;
    uint64_t samples = 0; // sum of the samples of the written chunks
    uint64_t bytes = 0;   // payload bytes written
    uint32_t largestChunk = 0;
    uint32_t refs = 1;
};

struct AVIFileImpl {
    int fd = -1;
    uint32_t refs = 1; // the file's own reference and one per live stream
    std::vector<AVIStreamImpl*> streams;
    std::vector<IndexEntry> index;
    uint64_t end = kFirstChunk; // where the next chunk goes
    uint64_t reserved = 0;      // the file's size on the disk: chunks, then room for the index
    bool writeFailed = false;
};

namespace {

std::mutex& aviLock() {
    static std::mutex lock;
    return lock;
}

bool writeAll(int fd, const void* data, size_t size, uint64_t offset) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t n = pwrite(fd, p, size, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
        offset += uint64_t(n);
    }
    return true;
}

// Room taken ahead of the chunks beyond what the next one needs, so that not every chunk
// extends the file.
constexpr uint64_t kReserveStep = 1024 * 1024;

// Makes the file hold at least `need` bytes on the disk (blocks allocated, not a sparse hole).
bool reserveTo(AVIFileImpl* f, uint64_t need) {
    if (need <= f->reserved) return true;
    for (uint64_t target : {need + kReserveStep, need}) {
        int r = posix_fallocate(f->fd, 0, off_t(target));
        if (r == 0) {
            f->reserved = target;
            return true;
        }
        if (r == EOPNOTSUPP || r == EINVAL) {
            // A file system without allocation: the file grows as it is written.
            f->reserved = need;
            return true;
        }
    }
    return false;
}

uint32_t streamLength(const AVIStreamImpl& s) {
    // A stream with a sample size counts its samples in bytes; one without, in chunks.
    uint64_t length = s.info.dwSampleSize != 0 ? s.bytes / s.info.dwSampleSize : s.samples;
    return length > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(length);
}

size_t strlSize(const AVIStreamImpl& s) {
    size_t fmt = (s.format.size() + 1) & ~size_t(1);
    return 12 + 8 + 56 + 8 + fmt;
}

size_t hdrlSize(const AVIFileImpl& f, const AVIStreamImpl* extra, size_t extraFormat) {
    size_t size = 12 + 8 + 56;
    for (const AVIStreamImpl* s : f.streams) {
        if (s == extra)
            size += 12 + 8 + 56 + 8 + ((extraFormat + 1) & ~size_t(1));
        else
            size += strlSize(*s);
    }
    return size;
}

// The 2048 bytes in front of the chunks: RIFF head, hdrl, JUNK, LIST movi head.
std::vector<uint8_t> buildHeader(const AVIFileImpl& f, uint64_t riffEnd, uint64_t moviEnd) {
    std::vector<uint8_t> h;
    h.reserve(kFirstChunk);
    putTag(h, "RIFF");
    put32(h, uint32_t(riffEnd - 8));
    putTag(h, "AVI ");
    putTag(h, "LIST");
    size_t hdrlSizeAt = h.size();
    put32(h, 0);
    putTag(h, "hdrl");

    const AVIStreamImpl* video = nullptr;
    uint32_t suggested = 0;
    for (const AVIStreamImpl* s : f.streams) {
        if (!video && s->info.fccType == fourcc("vids")) video = s;
        uint32_t b = s->info.dwSuggestedBufferSize > s->largestChunk ? s->info.dwSuggestedBufferSize : s->largestChunk;
        if (b > suggested) suggested = b;
    }
    uint32_t microSecPerFrame = 0;
    uint32_t totalFrames = 0;
    uint32_t width = 0, height = 0;
    if (video) {
        // A zero rate leaves the frame time 0.
        if (video->info.dwRate != 0)
            microSecPerFrame = uint32_t(uint64_t(video->info.dwScale) * 1000000ull / video->info.dwRate);
        totalFrames = streamLength(*video);
        width = uint32_t(video->info.rcFrame.right - video->info.rcFrame.left);
        height = uint32_t(video->info.rcFrame.bottom - video->info.rcFrame.top);
    }
    putTag(h, "avih");
    put32(h, 56);
    put32(h, microSecPerFrame);
    put32(h, 0); // dwMaxBytesPerSec
    put32(h, 0); // dwPaddingGranularity
    put32(h, kAvifHasIndex | kAvifIsInterleaved);
    put32(h, totalFrames);
    put32(h, 0); // dwInitialFrames
    put32(h, uint32_t(f.streams.size()));
    put32(h, suggested);
    put32(h, width);
    put32(h, height);
    for (int i = 0; i < 4; ++i) put32(h, 0);

    for (const AVIStreamImpl* s : f.streams) {
        putTag(h, "LIST");
        size_t strlAt = h.size();
        put32(h, 0);
        putTag(h, "strl");
        putTag(h, "strh");
        put32(h, 56);
        const AVISTREAMINFOA& i = s->info;
        put32(h, i.fccType);
        put32(h, i.fccHandler);
        put32(h, i.dwFlags);
        put16(h, i.wPriority);
        put16(h, i.wLanguage);
        put32(h, i.dwInitialFrames);
        put32(h, i.dwScale);
        put32(h, i.dwRate);
        put32(h, i.dwStart);
        put32(h, streamLength(*s));
        put32(h, i.dwSuggestedBufferSize > s->largestChunk ? i.dwSuggestedBufferSize : s->largestChunk);
        put32(h, i.dwQuality);
        put32(h, i.dwSampleSize);
        put16(h, uint16_t(int16_t(i.rcFrame.left)));
        put16(h, uint16_t(int16_t(i.rcFrame.top)));
        put16(h, uint16_t(int16_t(i.rcFrame.right)));
        put16(h, uint16_t(int16_t(i.rcFrame.bottom)));
        putTag(h, "strf");
        put32(h, uint32_t(s->format.size()));
        h.insert(h.end(), s->format.begin(), s->format.end());
        if (s->format.size() & 1) h.push_back(0);
        patch32(h, strlAt, uint32_t(h.size() - strlAt - 4));
    }
    patch32(h, hdrlSizeAt, uint32_t(h.size() - hdrlSizeAt - 4));

    // JUNK fills up to the movi list (hdrlSize keeps the headers below 2028).
    putTag(h, "JUNK");
    put32(h, uint32_t(kJunkEnd - h.size() - 4));
    h.resize(kJunkEnd, 0);
    putTag(h, "LIST");
    put32(h, uint32_t(moviEnd - kMoviTag));
    putTag(h, "movi");
    return h;
}

// Writes idx1 after the chunks and the headers in front of them, then closes the file.
void finishFile(AVIFileImpl* f) {
    if (f->fd >= 0) {
        uint64_t moviEnd = f->end;
        std::vector<uint8_t> idx;
        idx.reserve(8 + f->index.size() * 16);
        putTag(idx, "idx1");
        put32(idx, uint32_t(f->index.size() * 16));
        for (const IndexEntry& e : f->index) {
            put32(idx, e.ckid);
            put32(idx, e.flags);
            put32(idx, e.offset);
            put32(idx, e.length);
        }
        writeAll(f->fd, idx.data(), idx.size(), moviEnd);
        std::vector<uint8_t> head = buildHeader(*f, moviEnd + idx.size(), moviEnd);
        writeAll(f->fd, head.data(), head.size(), 0);
        // The room taken ahead and not used goes back.
        if (f->reserved > moviEnd + idx.size()) (void)ftruncate(f->fd, off_t(moviEnd + idx.size()));
        close(f->fd);
        f->fd = -1;
    }
    for (AVIStreamImpl* s : f->streams) delete s;
    delete f;
}

// Drops one reference of the file; the last one finishes it. Called under the lock.
ULONG releaseFileRef(AVIFileImpl* f) {
    if (--f->refs == 0) {
        finishFile(f);
        return 0;
    }
    return f->refs;
}

} // namespace

extern "C" {

WINAPI_EXPORT void AVIFileInit(void) {}
WINAPI_EXPORT void AVIFileExit(void) {}

WINAPI_EXPORT HRESULT AVIFileOpenA(PAVIFILE* file, LPCSTR path, UINT mode, void* /*handler*/) {
    if (!file) return AVIERR_BADPARAM;
    *file = nullptr;
    if (!path || !*path) return AVIERR_BADPARAM;
    if ((mode & (OF_WRITE | OF_CREATE)) != (OF_WRITE | OF_CREATE)) return AVIERR_UNSUPPORTED;
    // Backslashes separate folders, as in the other file functions.
    const std::string native = orvane_platform::nativePath(path);
    int fd = open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return AVIERR_FILEOPEN;
    AVIFileImpl* f = new (std::nothrow) AVIFileImpl;
    if (!f) {
        close(fd);
        return AVIERR_MEMORY;
    }
    f->fd = fd;
    f->reserved = 0;
    // An empty but valid file until it is finished.
    std::vector<uint8_t> head = buildHeader(*f, kFirstChunk + 8, kFirstChunk);
    std::vector<uint8_t> idx;
    putTag(idx, "idx1");
    put32(idx, 0);
    if (!writeAll(fd, head.data(), head.size(), 0) || !writeAll(fd, idx.data(), idx.size(), kFirstChunk)) {
        close(fd);
        delete f;
        return AVIERR_FILEWRITE;
    }
    *file = f;
    return AVIERR_OK;
}

WINAPI_EXPORT HRESULT AVIFileCreateStreamA(PAVIFILE file, PAVISTREAM* stream, AVISTREAMINFOA* info) {
    if (!stream) return AVIERR_BADPARAM;
    *stream = nullptr;
    if (!file) return AVIERR_BADHANDLE;
    if (!info) return AVIERR_BADPARAM;
    std::lock_guard<std::mutex> guard(aviLock());
    if (file->streams.size() >= kMaxStreams) return AVIERR_UNSUPPORTED;
    AVIStreamImpl* s = new (std::nothrow) AVIStreamImpl;
    if (!s) return AVIERR_MEMORY;
    s->file = file;
    s->number = uint32_t(file->streams.size());
    s->info = *info;
    const char* kind = "dc";
    if (info->fccType == fourcc("auds"))
        kind = "wb";
    else if (info->fccType == fourcc("txts"))
        kind = "tx";
    char id[5] = {char('0' + s->number / 10), char('0' + s->number % 10), kind[0], kind[1], 0};
    s->chunkId = fourcc(id);
    file->streams.push_back(s);
    if (hdrlSize(*file, nullptr, 0) + 8 > kJunkEnd) {
        file->streams.pop_back();
        delete s;
        return AVIERR_BADSIZE;
    }
    ++file->refs;
    *stream = s;
    return AVIERR_OK;
}

WINAPI_EXPORT HRESULT AVIStreamSetFormat(PAVISTREAM stream, LONG position, LPVOID format, LONG size) {
    if (!stream) return AVIERR_BADHANDLE;
    if (!format || size <= 0 || position != 0) return AVIERR_BADPARAM;
    std::lock_guard<std::mutex> guard(aviLock());
    AVIFileImpl* f = stream->file;
    if (!stream->format.empty()) return AVIERR_UNSUPPORTED;
    if (hdrlSize(*f, stream, size_t(size)) + 8 > kJunkEnd) return AVIERR_BADSIZE;
    const uint8_t* p = static_cast<const uint8_t*>(format);
    stream->format.assign(p, p + size);
    return AVIERR_OK;
}

WINAPI_EXPORT HRESULT AVIStreamWrite(PAVISTREAM stream, LONG /*start*/, LONG samples, LPVOID buffer, LONG size,
                                     DWORD flags, LONG* samplesWritten, LONG* bytesWritten) {
    if (samplesWritten) *samplesWritten = 0;
    if (bytesWritten) *bytesWritten = 0;
    if (!stream) return AVIERR_BADHANDLE;
    if (size < 0 || samples < 0 || (size > 0 && !buffer)) return AVIERR_BADPARAM;
    std::lock_guard<std::mutex> guard(aviLock());
    AVIFileImpl* f = stream->file;
    if (f->fd < 0) return AVIERR_FILEWRITE;
    uint64_t padded = (uint64_t(size) + 1) & ~uint64_t(1);
    // The chunk, its index entry and the idx1 head must keep the file within 2^31 - 1 bytes.
    uint64_t after = f->end + 8 + padded;
    if (after + 8 + (f->index.size() + 1) * 16 > kMaxFileSize) return AVIERR_FILEWRITE;
    // The chunk and the index with its entry must fit on the disk before the chunk is written.
    if (!reserveTo(f, after + 8 + (f->index.size() + 1) * 16)) return AVIERR_FILEWRITE;
    uint8_t head[8];
    std::memcpy(head, &stream->chunkId, 4);
    uint32_t len = uint32_t(size);
    for (int i = 0; i < 4; ++i) head[4 + i] = uint8_t(len >> (8 * i));
    static const uint8_t zero = 0;
    if (!writeAll(f->fd, head, 8, f->end) || (size > 0 && !writeAll(f->fd, buffer, size_t(size), f->end + 8)) ||
        ((size & 1) && !writeAll(f->fd, &zero, 1, f->end + 8 + uint64_t(size)))) {
        return AVIERR_FILEWRITE;
    }
    try {
        f->index.push_back({stream->chunkId, flags, uint32_t(f->end - kMoviTag), len});
    } catch (...) {
        return AVIERR_MEMORY;
    }
    f->end = after;
    stream->samples += uint64_t(samples);
    stream->bytes += uint64_t(size);
    if (len > stream->largestChunk) stream->largestChunk = len;
    if (samplesWritten) *samplesWritten = samples;
    if (bytesWritten) *bytesWritten = size;
    return AVIERR_OK;
}

WINAPI_EXPORT ULONG AVIStreamRelease(PAVISTREAM stream) {
    if (!stream) return 0;
    std::lock_guard<std::mutex> guard(aviLock());
    if (stream->refs == 0) return 0;
    ULONG left = --stream->refs;
    // The stream's record stays with the file until the file is finished.
    if (left == 0) releaseFileRef(stream->file);
    return left;
}

WINAPI_EXPORT ULONG AVIFileRelease(PAVIFILE file) {
    if (!file) return 0;
    std::lock_guard<std::mutex> guard(aviLock());
    return releaseFileRef(file);
}

} // extern "C"
