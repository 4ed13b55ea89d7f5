// orvane_mkrec: wraps an H.264 or H.265 elementary stream (Annex B with access-unit delimiters)
// into a recording file the library plays: start-code packets, QMAV records or AVI.
//
//   orvane_mkrec [--format startcode|qmav|avi] [--fps N] [--width W --height H] in.h264|in.h265 out
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fixture_writers.h"

namespace {
// Returns 2, so main can end with "return Usage()" and a script can tell bad arguments from the 1
// of a failed read or write.
int Usage() {
    std::fprintf(
        stderr,
        "usage: orvane_mkrec [--format startcode|qmav|avi] [--fps N] [--width W --height H] in.h264|in.h265 "
        "out\n");
    return 2;
}
} // namespace

int main(int argc, char** argv) {
    std::string format = "startcode", in, out;
    orvfix::RecordingOptions o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes an option's value by moving the loop's own index, so the loop goes on after the
        // value; null when the option is the last argument.
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--format") {
            const char* v = next();
            if (v == nullptr) return Usage();
            format = v;
        } else if (a == "--fps" || a == "--width" || a == "--height") {
            const char* v = next();
            if (v == nullptr) return Usage();
            long n = std::strtol(v, nullptr, 10);
            // Text without digits parses as 0 and is refused here too; the upper bound keeps width
            // and height within their 16-bit fields.
            if (n <= 0 || n > 8192) return Usage();
            // A rate above 100 is lowered, not refused: --fps 240 stores 100, which fits the 8-bit
            // field.
            if (a == "--fps") o.fps = static_cast<uint8_t>(n > 100 ? 100 : n);
            if (a == "--width") o.width = static_cast<uint16_t>(n);
            if (a == "--height") o.height = static_cast<uint16_t>(n);
        } else if (in.empty()) {
            in = a;
        } else if (out.empty()) {
            out = a;
        } else {
            return Usage();
        }
    }
    if (in.empty() || out.empty()) return Usage();
    // The codec comes from the input name's ending alone, case-sensitive; every other name is
    // taken as H.264. The same code then drives both the splitting into frames and the file
    // written.
    const bool hevc = in.size() > 5 && (in.ends_with(".h265") || in.ends_with(".hevc"));
    o.codec = hevc ? 4 : 2;
    orvfix::Bytes es = orvfix::LoadFile(in);
    if (es.empty()) {
        std::fprintf(stderr, "orvane_mkrec: cannot read %s\n", in.c_str());
        return 1;
    }
    std::vector<orvfix::Bytes> frames = orvfix::VideoFrames(es, o.codec);
    if (frames.empty()) {
        std::fprintf(stderr, "orvane_mkrec: no access units in %s\n", in.c_str());
        return 1;
    }
    // The format name is first checked here, so an unknown one ends with the usage text after the
    // input was read, but before the output is touched.
    orvfix::Bytes file;
    if (format == "startcode")
        file = orvfix::MakeStartCodeFile(frames, o);
    else if (format == "qmav")
        file = orvfix::MakeQmavFile(frames, o);
    else if (format == "avi")
        file = orvfix::MakeAviFile(frames, o);
    else
        return Usage();
    if (!orvfix::SaveFile(out, file)) {
        std::fprintf(stderr, "orvane_mkrec: cannot write %s\n", out.c_str());
        return 1;
    }
    std::printf("%s: %zu frames, %zu bytes (%s, %s)\n", out.c_str(), frames.size(), file.size(),
                format.c_str(), hevc ? "H.265" : "H.264");
    return 0;
}
