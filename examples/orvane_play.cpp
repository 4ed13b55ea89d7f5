// orvane_play: plays a recording file (or a file read as a live stream) into a window of the
// platform library, then tells what it played and can write the window's last picture to a BMP.
//
//   orvane_play [--stream] [--decode-only] [--width W] [--height H] [--seconds N]
//               [--render-mode N] [--dump-window out.bmp] file
//
// --render-mode picks the window's renderer: 0 DirectDraw offscreen, 2 GDI, 4 OpenGL (the default).
// Without --seconds it waits for the end of the file (a stream: until every byte was played).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "OrvaneModule.h"
#include "orvane_platform.h"

namespace {

// Shared by the library's callbacks, the feeder thread and main's polling loop, hence atomic. Each
// field is atomic by itself only: a reader may see the new width beside the old height.
struct Stats {
    std::atomic<uint32_t> frames{0};
    std::atomic<int32_t> width{0}, height{0};
    std::atomic<uint32_t> playedMs{0};
    std::atomic<bool> fileEnd{false};
    // Steady-clock time of the last picture, or of the end of feeding when that is later. It
    // starts at 0, which the quiet-second test would read as a very long silence.
    std::atomic<int64_t> lastFrameNs{0};
};
Stats g_stats;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Common end of both picture callbacks. main registers just one of them per run, so a picture is
// not counted twice.
void OnPicture(int32_t width, int32_t height, uint32_t playedMs) {
    g_stats.frames++;
    g_stats.width = width;
    g_stats.height = height;
    g_stats.playedMs = playedMs;
    g_stats.lastFrameNs = NowNs();
}

void OnDisplay(int32_t, const uint8_t*, int32_t, int32_t width, int32_t height, uint32_t playedMs, uint32_t,
               void*) {
    OnPicture(width, height, playedMs);
}

void OnDecode(int32_t, const uint8_t*, uint32_t, const DecodeFrameInfo* info, uint32_t) {
    // Other frame types are passed over: they neither count as pictures nor put off the quiet
    // second that ends a stream.
    if (info != nullptr && info->type == ORVANE_FRAME_TYPE_YV12)
        OnPicture(info->width, info->height, static_cast<uint32_t>(info->stamp));
}

// Raises a flag and nothing more; main polls it and does the stopping and closing on its own
// thread.
void OnFileEnd(int32_t, void*) {
    g_stats.fileEnd = true;
}

bool WriteBmp(const std::string& path, const std::vector<uint32_t>& bgrx, int width, int height) {
    // BMP rows are padded to a multiple of 4 bytes: a width of 350 gives 1050 bytes of pixels and
    // a row of 1052.
    const int rowBytes = (width * 3 + 3) & ~3;
    const uint32_t imageBytes = static_cast<uint32_t>(rowBytes) * static_cast<uint32_t>(height);
    uint8_t header[54] = {'B', 'M'};
    // Stores the value lowest byte first, as BMP wants, whatever the byte order of the machine.
    auto put32 = [&](int at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            header[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    // 54 is the 14-byte file header plus the 40-byte info header; the pixels start right behind
    // them.
    put32(2, 54 + imageBytes);
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(width));
    put32(22, static_cast<uint32_t>(height)); // bottom-up rows
    // One plane, 24 bits per pixel. Both are 16-bit fields whose high bytes stay zero from the
    // initialiser.
    header[26] = 1;
    header[28] = 24;
    put32(34, imageBytes);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(header, 1, sizeof(header), f) == sizeof(header);
    // One buffer serves all rows. The loop writes width * 3 bytes of it, so the padding keeps the
    // zeros set here.
    std::vector<uint8_t> row(static_cast<size_t>(rowBytes), 0);
    for (int y = height - 1; ok && y >= 0; --y) {
        for (int x = 0; x < width; ++x) {
            // Blue is the lowest byte: 0x00112233 is written as 33 22 11, and the top byte is
            // dropped.
            uint32_t p = bgrx[static_cast<size_t>(y) * width + x];
            row[x * 3 + 0] = static_cast<uint8_t>(p);
            row[x * 3 + 1] = static_cast<uint8_t>(p >> 8);
            row[x * 3 + 2] = static_cast<uint8_t>(p >> 16);
        }
        ok = std::fwrite(row.data(), 1, row.size(), f) == row.size();
    }
    // fclose comes first in the test so the file is closed even after a failed write; its result
    // counts because buffered data may fail only at that point.
    return std::fclose(f) == 0 && ok;
}

// Gives an empty vector for a file that cannot be opened and for an empty one; main reports both
// as unreadable.
std::vector<uint8_t> ReadWholeFile(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
    return bytes;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: orvane_play [--stream] [--decode-only] [--width W] [--height H] [--seconds N]\n"
                 "                   [--render-mode N] [--dump-window out.bmp] file\n");
    return 2;
}

// A negative port means none was obtained yet, so 0 is printed instead of asking the library for
// an error.
int Fail(const char* what, int32_t port) {
    std::fprintf(stderr, "orvane_play: %s (error %u)\n", what, port >= 0 ? ORVANE_GetLastError(port) : 0u);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    bool stream = false, decodeOnly = false;
    int width = 352, height = 288;
    double seconds = 0;
    long renderMode = -1; // the port's default
    std::string dump, file;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--stream") {
            stream = true;
        } else if (a == "--decode-only") {
            decodeOnly = true;
        } else if (a == "--width" || a == "--height" || a == "--seconds") {
            const char* v = value();
            if (v == nullptr) return Usage();
            double n = std::strtod(v, nullptr);
            // Written as a negation so that NaN is refused as well, along with the 0 strtod gives
            // for text that is no number.
            if (!(n > 0) || n > 100000) return Usage();
            if (a == "--width") width = static_cast<int>(n);
            if (a == "--height") height = static_cast<int>(n);
            if (a == "--seconds") seconds = n;
        } else if (a == "--render-mode") {
            const char* v = value();
            if (v == nullptr) return Usage();
            char* end = nullptr;
            renderMode = std::strtol(v, &end, 10);
            // 0 is a valid mode, so the value alone cannot reveal missing digits: end == v catches
            // that, and *end catches a tail as in "4x".
            if (end == v || *end != '\0' || renderMode < 0 || renderMode > 255) return Usage();
        } else if (a == "--dump-window") {
            const char* v = value();
            if (v == nullptr) return Usage();
            dump = v;
        } else if (!a.empty() && a[0] == '-') {
            return Usage();
        } else if (file.empty()) {
            file = a;
        } else {
            return Usage();
        }
    }
    if (file.empty()) return Usage();
    // The parser's limit of 100000 is shared with --seconds; window sides get this tighter one.
    if (width > 8192 || height > 8192) return Usage();

    uint32_t port = 0;
    if (ORVANE_GetPort(&port) != 1) return Fail("no free port", -1);
    const int32_t p = static_cast<int32_t>(port);
    HWND window = OrvPlatform_CreateWindow(0, 0, width, height, TRUE);
    if (window == nullptr) return Fail("cannot create a window", p);

    std::vector<uint8_t> bytes;
    if (stream) {
        bytes = ReadWholeFile(file);
        if (bytes.empty()) return Fail(("cannot read " + file).c_str(), p);
        if (ORVANE_OpenStream(p, nullptr, 0, 8 * 1024 * 1024) != 1) return Fail("cannot open a stream", p);
    } else if (ORVANE_OpenFile(p, file.c_str()) != 1) {
        return Fail(("cannot open " + file).c_str(), p);
    }
    // The callbacks are set before ORVANE_Play so that the first pictures and an early file end
    // are not missed.
    if (decodeOnly)
        ORVANE_SetDecCallBack(p, &OnDecode);
    else
        ORVANE_SetDisplayCallBack(p, &OnDisplay, nullptr);
    ORVANE_SetFileEndCallBack(p, &OnFileEnd, nullptr);

    if (renderMode >= 0 && ORVANE_SetRenderMode(p, static_cast<uint32_t>(renderMode)) != 1)
        return Fail("cannot set the render mode", p);

    const auto start = std::chrono::steady_clock::now();
    if (ORVANE_Play(p, window) != 1) return Fail("cannot play", p);

    // A stream is fed from another thread in chunks of random sizes, as a network source would.
    std::atomic<bool> fed{!stream};
    // Stays without a thread for a file, so only the stream path may join it.
    std::thread feeder;
    if (stream) {
        feeder = std::thread([&] {
            std::mt19937 random(12345);
            size_t at = 0;
            while (at < bytes.size()) {
                // Draws 1 to 65536 bytes, cut to what is left. A refused chunk leaves the position
                // unchanged, and the next try starts at the same byte with a newly drawn size.
                size_t n = std::min<size_t>(bytes.size() - at, 1 + random() % 65536);
                if (ORVANE_InputData(p, bytes.data() + at, static_cast<uint32_t>(n)) == 1)
                    at += n;
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(2)); // buffer full
            }
            // The quiet second that ends a stream counts from the last byte at the earliest.
            int64_t now = NowNs(), last = g_stats.lastFrameNs.load();
            // Raises the time to now unless a callback has stored a later one. A failed exchange
            // reloads last, so the loop ends by success or by seeing a newer picture; a plain
            // store could move the time back.
            while (last < now && !g_stats.lastFrameNs.compare_exchange_weak(last, now)) {
            }
            // Must follow the update above: main tests fed first, and seeing it true with an old
            // time would end the stream at once.
            fed = true;
        });
    }

    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // With --seconds the clock alone decides: the file end, the quiet second and the one-hour cap
    // are not looked at.
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (seconds > 0 && elapsed() >= seconds) break;
        if (seconds > 0) continue;
        if (!stream && g_stats.fileEnd.load()) break;
        // A stream has no end: it is done once every byte went in and no picture came for a second.
        if (stream && fed.load() && NowNs() - g_stats.lastFrameNs.load() > 1000000000LL) break;
        if (elapsed() > 3600) break;
    }
    // Taken before the dump and the shutdown, so neither lowers the frame rate printed at the end.
    const double wall = elapsed();
    int rc = 0;
    if (!dump.empty()) {
        std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
        // Read while the window still exists. A failure sets the exit code but lets the shutdown
        // and the statistics run.
        if (OrvPlatform_ReadClientPixels(window, pixels.data(), pixels.size()) == 0 ||
            !WriteBmp(dump, pixels, width, height)) {
            std::fprintf(stderr, "orvane_play: cannot write %s\n", dump.c_str());
            rc = 1;
        }
    }
    // Joined while the port still plays, since playback makes room for the remaining chunks. With
    // --seconds this wait can therefore outlast the limit.
    if (stream) {
        fed = true;
        // The feeder ends once its last chunk is in; a stop before that would refuse the rest.
        feeder.join();
    }
    // Playback stops before its source is closed and the port given back; the window goes last
    // because the port draws into it.
    ORVANE_Stop(p);
    if (stream)
        ORVANE_CloseStream(p);
    else
        ORVANE_CloseFile(p);
    ORVANE_FreePort(p);
    OrvPlatform_DestroyWindow(window);

    const uint32_t frames = g_stats.frames.load();
    std::printf("played %u frames, played time %u ms, picture %dx%d, %.1f frames per second (%.2f s)\n",
                frames, g_stats.playedMs.load(), g_stats.width.load(), g_stats.height.load(),
                wall > 0 ? frames / wall : 0.0, wall);
    if (!dump.empty() && rc == 0) std::printf("window picture written to %s\n", dump.c_str());
    // A run without pictures fails even when the dump was written.
    if (frames == 0) {
        std::fprintf(stderr, "orvane_play: no picture was decoded\n");
        return 1;
    }
    return rc;
}
