// Where the features cross: one table of media (container x codec x sound x kind of group of
// pictures) against the operations a client runs on them (play to the end, a frame seek and a
// step, raw, AVI and MP4 recordings of a played stretch, BMP and JPEG snapshots), each cell small
// and each result compared with ffmpeg's own decode of the same stream.
#include <cmath>
#include <cstring>

#include "PlaybackTestUtil.h"
#include "common/SiblingLibrary.h"
#include "decode/ChipMJpegDecoder.h"
#include "engine/PlayGraph.h"

using namespace playtest;

namespace {

// How the file of a row is made: a recording of the generated stream by the fixture writers, or
// the file itself as ffmpeg wrote it.
enum class Box { StartCode, Qmav, Avi, Made };
enum class Sound { None, Alaw, Aac };

// The operations, one bit each (the columns of the table).
enum Op : unsigned {
    kPlay = 1,
    kSeekStep = 2,
    kRecordRaw = 4,
    kRecordAvi = 8,
    kRecordMp4 = 16,
    kSnapshot = 32,
};
constexpr Op kOps[] = {kPlay, kSeekStep, kRecordRaw, kRecordAvi, kRecordMp4, kSnapshot};

const char* OpName(Op op) {
    switch (op) {
    case kPlay: return "play";
    case kSeekStep: return "seekstep";
    case kRecordRaw: return "raw";
    case kRecordAvi: return "avi";
    case kRecordMp4: return "mp4";
    default: return "snapshot";
    }
}

struct Medium {
    const char* media; // the video stream (or the file as made), named as scripts/make-media names it
    Box box;
    Sound sound;       // interleaved by the fixture writer, or what the made file holds
    const char* gop;   // "closed", "bframes" or "open"
    uint32_t target;   // the frame the seek and the snapshot go to
    unsigned skip = 0; // operations left out of this row
};

struct Cell {
    Medium row;
    Op op;
};

bool IsMjpeg(const std::string& media) {
    return media.rfind("mjpeg", 0) == 0;
}

uint8_t CodecOf(const std::string& media) {
    return IsMjpeg(media) ? 5 : IsHevc(media) ? 4 : 2;
}

std::string BoxName(Box b) {
    return b == Box::StartCode ? "startcode" : b == Box::Qmav ? "qmav" : b == Box::Avi ? "avi" : "made";
}

std::string CellName(const testing::TestParamInfo<Cell>& info) {
    const Medium& m = info.param.row;
    std::string name = m.media;
    name = name.substr(0, name.find('.')) + "_" + BoxName(m.box) + "_" +
           (m.box == Box::Made ? std::string(std::strrchr(m.media, '.') + 1) + "_" : "") +
           (m.sound == Sound::Alaw ? "alaw_" : m.sound == Sound::Aac ? "aac_" : "") + m.gop + "_" +
           OpName(info.param.op);
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

void PrintTo(const Cell& c, std::ostream* os) {
    *os << c.row.media << " " << BoxName(c.row.box) << " " << c.row.gop << " " << OpName(c.op);
}

// What a shell command writes to its standard output (and error, when asked).
std::string RunText(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// ffmpeg's decode of a file's first video stream, every frame whole, in the layout the decoders
// give (4:2:0; MJPEG in its own full range, as the JPEG holds it).
std::vector<Bytes> FfmpegFrames(const std::string& input, const std::string& media) {
    int w = 0, h = 0;
    MediaSize(media, &w, &h);
    const size_t bytes = static_cast<size_t>(w) * h * 3 / 2;
    const std::string text = RunText("ffmpeg -hide_banner -loglevel error -nostdin " + input +
                                     " -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt " +
                                     (IsMjpeg(media) ? "yuvj420p" : "yuv420p") + " - 2>/dev/null");
    std::vector<Bytes> frames;
    for (size_t at = 0; at + bytes <= text.size(); at += bytes)
        frames.emplace_back(text.begin() + long(at), text.begin() + long(at + bytes));
    return frames;
}

// The reference of a medium: ffmpeg's decode of the stream (or of the made file).
const std::vector<Bytes>& ReferenceFrames(const std::string& media) {
    static std::mutex lock;
    static std::map<std::string, std::vector<Bytes>> cache;
    std::lock_guard<std::mutex> guard(lock);
    auto found = cache.find(media);
    if (found != cache.end()) return found->second;
    const std::string path = orvfix::MediaPath(media);
    std::vector<Bytes>& frames = cache[media];
    if (!path.empty()) frames = FfmpegFrames("-i '" + path + "'", media);
    return frames;
}

// ffmpeg's complaints on reading a whole file, but for those that say nothing about it: the AVI
// demuxer guesses the layout of every PCM stream and names the H.265 handler "hev1" a tag of MP4,
// and an H.264 stream of open groups that begins at a recovery point (as a recording does) has
// memory-management commands for pictures before it: ffmpeg says the same of the source stream
// cut at that key frame.
std::string FfmpegComplaints(const std::string& path, bool openH264) {
    const std::string text = RunText("ffmpeg -hide_banner -nostdin -v warning -i '" + path + "' -f null - 2>&1");
    std::string kept;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        if (!line.empty() && line.find("Guessed Channel Layout") == std::string::npos &&
            line.find("mov tag found in avi (fourcc hev1)") == std::string::npos &&
            (!openH264 || line.find("mmco: unref short failure") == std::string::npos))
            kept += line + "\n";
        at = end + 1;
    }
    return kept;
}

// The largest difference of two pictures (999 when their sizes differ).
int LargestDifference(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size()) return 999;
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

// The PSNR of two pictures in dB.
double Psnr(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    if (sum == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * double(a.size()) / sum);
}

// The 24-bit BMP of a 4:2:0 picture by the library's documented conversion: BT.601 limited range
// in 13-bit fixed point, rows bottom-up, padded to 4 bytes.
Bytes ExpectedBmp(const Bytes& yuv, int w, int h) {
    const int row = (w * 3 + 3) & ~3;
    Bytes bmp(54 + size_t(row) * h, 0);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) bmp[at + i] = uint8_t(v >> (8 * i));
    };
    bmp[0] = 'B';
    bmp[1] = 'M';
    put32(2, uint32_t(bmp.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, uint32_t(w));
    put32(22, uint32_t(h));
    bmp[26] = 1;
    bmp[28] = 24;
    const uint8_t* Y = yuv.data();
    const uint8_t* U = Y + size_t(w) * h;
    const uint8_t* V = U + size_t(w / 2) * (h / 2);
    auto clamp = [](int v) { return uint8_t(std::min(255, std::max(0, v))); };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int l = (Y[size_t(y) * w + x] - 16) * 9535;
            const int u = U[size_t(y / 2) * (w / 2) + x / 2] - 128;
            const int v = V[size_t(y / 2) * (w / 2) + x / 2] - 128;
            uint8_t* px = &bmp[54 + size_t(h - 1 - y) * row + size_t(x) * 3];
            px[0] = clamp((l + u * 16531) >> 13);
            px[1] = clamp((l - u * 3203 - v * 6660) >> 13);
            px[2] = clamp((l + v * 13074) >> 13);
        }
    return bmp;
}

// What the decode callback of a port received: whole pictures and the decoded sound.
struct Received {
    std::mutex lock;
    std::vector<Bytes> pictures;
    Bytes sound;
    std::atomic<int> count{0};
    std::atomic<int> fileEnds{0};
    void Clear() {
        std::lock_guard<std::mutex> guard(lock);
        pictures.clear();
        sound.clear();
        count = 0;
        fileEnds = 0;
    }
    std::vector<Bytes> Pictures() {
        std::lock_guard<std::mutex> guard(lock);
        return pictures;
    }
};
Received g_received[ORVANE_MAX_PORT];

void ReceiveCb(int32_t port, const uint8_t* data, uint32_t length, const DecodeFrameInfo* info, uint32_t) {
    if (info == nullptr || data == nullptr) return;
    Received& r = g_received[port];
    if (info->type == ORVANE_FRAME_TYPE_YV12) {
        {
            std::lock_guard<std::mutex> guard(r.lock);
            r.pictures.emplace_back(data, data + length);
        }
        r.count++;
    } else if (info->type == ORVANE_FRAME_TYPE_AUDIO16) {
        std::lock_guard<std::mutex> guard(r.lock);
        r.sound.insert(r.sound.end(), data, data + length);
    }
}

void EndCb(int32_t port, void*) {
    g_received[port].fileEnds++;
}

void NoPacing(uint32_t, uint32_t) {}

// The sound of a row as ffmpeg decodes it, 16-bit at the stream's own rate and channels.
Bytes FfmpegSound(const Medium& m) {
    std::string input;
    if (m.box == Box::Made)
        input = "-i '" + orvfix::MediaPath(m.media) + "'";
    else if (m.sound == Sound::Alaw)
        input = "-f alaw -ar 8000 -ac 1 -i '" + orvfix::MediaPath("alaw_8000_mono.alaw") + "'";
    else
        input = "-i '" + orvfix::MediaPath("aac_8000_mono.aac") + "'";
    const std::string text = RunText("ffmpeg -hide_banner -nostdin -v error " + input + " -map 0:a:0 -f s16le - 2>/dev/null");
    return Bytes(text.begin(), text.end());
}

struct FeatureTable : PlaybackTest, testing::WithParamInterface<Cell> {
    void SetUp() override {
        PlaybackTest::SetUp();
        // The MP4 and MJPEG libraries lie beside the built module.
        ResetMjpegLibLookupForTest();
        SetModulePathForTest(ORVANE_MODULE_FILE);
        for (Received& r : g_received)
            r.Clear();
    }
    void TearDown() override {
        PlaybackTest::TearDown();
        g_pPlayGraphPaceHook.store(nullptr);
        SetModulePathForTest(nullptr);
        ResetMjpegLibLookupForTest();
    }

    // The file of the row.
    std::string FileOf(const Medium& m) {
        if (m.box == Box::Made) return orvfix::MediaPath(m.media);
        const std::string path = orvfix::MediaPath(m.media);
        if (path.empty()) return "";
        const uint8_t codec = CodecOf(m.media);
        const std::vector<Bytes> frames = orvfix::VideoFrames(orvfix::LoadFile(path), codec);
        orvfix::RecordingOptions o = OptionsFor(m.media);
        o.codec = codec;
        if (m.sound == Sound::Alaw) {
            o.audioCodec = 14;
            o.audio = orvfix::ChunkBytes(orvfix::LoadFile(orvfix::MediaPath("alaw_8000_mono.alaw")), 320);
        } else if (m.sound == Sound::Aac) {
            o.audioCodec = 16;
            o.audio = orvfix::SplitAdts(orvfix::LoadFile(orvfix::MediaPath("aac_8000_mono.aac")));
        }
        const std::string file = dir.path + "/" + m.media + "." + BoxName(m.box);
        const Bytes bytes = m.box == Box::StartCode ? orvfix::MakeStartCodeFile(frames, o)
                            : m.box == Box::Qmav    ? orvfix::MakeQmavFile(frames, o)
                                                    : orvfix::MakeAviFile(frames, o);
        return orvfix::SaveFile(file, bytes) ? file : "";
    }

    // Opens a file with the collecting callback: decode-only (pictures and sound to the callback)
    // or into a window (pictures to both).
    void Open(int32_t port, const std::string& file, bool window) {
        ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
        ASSERT_EQ(ORVANE_SetDecCallBack(port, &ReceiveCb), 1);
        ASSERT_EQ(ORVANE_SetDecCBStream(port, window ? 1 : 3), 1);
        ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &EndCb, nullptr), 1);
        ASSERT_EQ(ORVANE_Play(port, window ? Window() : nullptr), 1);
    }
    void Close(int32_t port) {
        EXPECT_EQ(ORVANE_Stop(port), 1);
        EXPECT_EQ(ORVANE_CloseFile(port), 1);
    }

    // Whether a picture the library gave is ffmpeg's: byte for byte, or within 1 for MJPEG
    // (TurboJPEG and ffmpeg round differently).
    static bool Same(const std::string& media, const Bytes& got, const Bytes& want) {
        return IsMjpeg(media) ? LargestDifference(got, want) <= 1 : got == want;
    }
    // The frame of the reference a picture is (-1: none).
    static int FrameOf(const std::string& media, const Bytes& got, const std::vector<Bytes>& reference) {
        for (size_t i = 0; i < reference.size(); ++i)
            if (Same(media, got, reference[i])) return int(i);
        return -1;
    }
    // Whether the pictures are the last ones of the reference, in order.
    static testing::AssertionResult AreTheLast(const std::string& media, const std::vector<Bytes>& got,
                                               const std::vector<Bytes>& reference) {
        if (got.size() > reference.size())
            return testing::AssertionFailure() << got.size() << " pictures of " << reference.size();
        const size_t from = reference.size() - got.size();
        for (size_t i = 0; i < got.size(); ++i)
            if (!Same(media, got[i], reference[from + i]))
                return testing::AssertionFailure() << "picture " << i << " of " << got.size() << " is not frame "
                                                   << from + i << " of " << reference.size();
        return testing::AssertionSuccess();
    }

    // One more picture comes after `before`, and then nothing for a while: the port holds it.
    void OneMoreAndHeld(int32_t port, int before) {
        ASSERT_TRUE(WaitFor([&] { return g_received[port].count.load() >= before + 1; }, 10000ms));
        std::this_thread::sleep_for(150ms);
        ASSERT_EQ(g_received[port].count.load(), before + 1) << "held after one picture";
    }

    // Paused after the first picture, then a frame seek to the target: the target is shown.
    void SeekPaused(int32_t port, const std::string& file, uint32_t target) {
        Open(port, file, true);
        ASSERT_EQ(ORVANE_Pause(port, 1), 1);
        std::this_thread::sleep_for(100ms);
        const int before = g_received[port].count.load();
        ASSERT_EQ(ORVANE_SetCurrentFrameNum(port, target), 1);
        OneMoreAndHeld(port, before);
    }

    void PlayToEnd(const Medium& m, const std::vector<Bytes>& reference);
    void SeekAndStep(const Medium& m, const std::vector<Bytes>& reference);
    void Record(const Medium& m, uint32_t type, const std::vector<Bytes>& reference);
    void Snapshot(const Medium& m, const std::vector<Bytes>& reference);
};

// At normal speed (sound is decoded only there) without waiting between frames: every picture
// equals ffmpeg's decode, in order, and none is missing; the sound reaches the callback, A-law
// exactly as ffmpeg expands it.
void FeatureTable::PlayToEnd(const Medium& m, const std::vector<Bytes>& reference) {
    const int32_t port = 101;
    g_pPlayGraphPaceHook.store(&NoPacing);
    Open(port, FileOf(m), false);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor([&] { return g_received[port].fileEnds.load() >= 1; }, 60s));
    Close(port);
    const std::vector<Bytes> pictures = g_received[port].Pictures();
    EXPECT_EQ(pictures.size(), reference.size());
    EXPECT_TRUE(AreTheLast(m.media, pictures, reference));
    if (m.sound == Sound::None) return;
    const Bytes sound = g_received[port].sound;
    const Bytes want = FfmpegSound(m);
    ASSERT_GT(want.size(), 1000u);
    EXPECT_GT(sound.size(), want.size() / 2) << "of " << want.size() << " bytes of sound";
    if (m.sound == Sound::Alaw) {
        EXPECT_TRUE(std::search(want.begin(), want.end(), sound.begin(), sound.end()) != want.end())
            << "the sound is not ffmpeg's expansion";
    }
}

// Paused, a frame seek shows the target as ffmpeg decodes it; a step shows the frame after it.
void FeatureTable::SeekAndStep(const Medium& m, const std::vector<Bytes>& reference) {
    const int32_t port = 102;
    ASSERT_LT(m.target + 1, reference.size());
    SeekPaused(port, FileOf(m), m.target);
    if (HasFatalFailure()) return;
    std::vector<Bytes> pictures = g_received[port].Pictures();
    EXPECT_EQ(FrameOf(m.media, pictures.back(), reference), int(m.target)) << "the seek's target";
    EXPECT_EQ(ORVANE_GetCurrentFrameNum(port), m.target + 1);
    const int before = g_received[port].count.load();
    ASSERT_EQ(ORVANE_NextFrame(port), 1);
    OneMoreAndHeld(port, before);
    if (HasFatalFailure()) return;
    pictures = g_received[port].Pictures();
    EXPECT_EQ(FrameOf(m.media, pictures.back(), reference), int(m.target + 1)) << "the step after it";
    EXPECT_EQ(ORVANE_GetCurrentFrameNum(port), m.target + 2);
    Close(port);
}

// Started after the third picture (paced as usual until then) and stopped at the end: AVI and MP4 recordings read in ffmpeg
// without a word and hold the source's last pictures from a key frame on; a raw recording plays
// again through the library with those pictures.
void FeatureTable::Record(const Medium& m, uint32_t type, const std::vector<Bytes>& reference) {
    const int32_t port = type == 0 ? 103 : type == 2 ? 104 : 105;
    const std::string recording = dir.path + "/rec/" + m.media + "." + std::to_string(type);
    Open(port, FileOf(m), false);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor([&] { return g_received[port].count.load() >= 3; }));
    ASSERT_EQ(ORVANE_StartDataRecord(port, recording.c_str(), type), 1);
    g_pPlayGraphPaceHook.store(&NoPacing); // the rest without waiting between frames
    ASSERT_TRUE(WaitFor([&] { return g_received[port].fileEnds.load() >= 1; }, 60s));
    EXPECT_EQ(ORVANE_StopDataRecord(port), 1);
    Close(port);

    std::vector<Bytes> recorded;
    if (type == 0) {
        g_received[port].Clear();
        Open(port, recording, false);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(WaitFor([&] { return g_received[port].fileEnds.load() >= 1; }, 60s));
        Close(port);
        recorded = g_received[port].Pictures();
    } else {
        EXPECT_EQ(FfmpegComplaints(recording, !IsHevc(m.media) && std::strcmp(m.gop, "open") == 0), "");
        recorded = FfmpegFrames("-i '" + recording + "'", m.media);
    }
    EXPECT_GT(recorded.size(), 10u);
    EXPECT_LE(recorded.size() + 3, reference.size()) << "started after the third picture";
    EXPECT_TRUE(AreTheLast(m.media, recorded, reference));
}

// A snapshot of the seek's target: the BMP is the documented conversion of the picture shown,
// which is ffmpeg's frame; the JPEG decodes close to ffmpeg's frame; ConvertToBmpFile of ffmpeg's
// frame is the documented conversion of it.
void FeatureTable::Snapshot(const Medium& m, const std::vector<Bytes>& reference) {
    const int32_t port = 106;
    int w = 0, h = 0;
    MediaSize(m.media, &w, &h);
    ASSERT_LT(m.target, reference.size());
    SeekPaused(port, FileOf(m), m.target);
    if (HasFatalFailure()) return;
    const Bytes shown = g_received[port].Pictures().back();
    EXPECT_EQ(FrameOf(m.media, shown, reference), int(m.target)) << "the seek's target";
    const std::string bmp = dir.path + "/shot/a.bmp", jpg = dir.path + "/shot/a.jpg",
                      converted = dir.path + "/shot/c.bmp";
    ASSERT_EQ(ORVANE_CatchPic(port, bmp.c_str(), 1), 1);
    ASSERT_EQ(ORVANE_CatchPic(port, jpg.c_str(), 0), 1);
    Close(port);
    EXPECT_TRUE(orvfix::LoadFile(bmp) == ExpectedBmp(shown, w, h)) << "the BMP of the picture shown";
    const std::vector<Bytes> decoded = FfmpegFrames("-i '" + jpg + "'", "mjpeg_" + std::to_string(w) + "x" +
                                                                            std::to_string(h) + ".jpg");
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_GT(Psnr(decoded[0], reference[m.target]), 30.0);
    const Bytes& frame = reference[m.target];
    ASSERT_EQ(ORVANE_ConvertToBmpFile(frame.data(), uint32_t(frame.size()), uint32_t(w), uint32_t(h),
                                      converted.c_str()),
              1);
    EXPECT_TRUE(orvfix::LoadFile(converted) == ExpectedBmp(frame, w, h)) << "ConvertToBmpFile of ffmpeg's frame";
}

TEST_P(FeatureTable, EqualsFfmpeg) {
    const Cell& c = GetParam();
    const std::vector<Bytes>& reference = ReferenceFrames(c.row.media);
    if (reference.empty()) GTEST_SKIP() << "no ffmpeg media";
    switch (c.op) {
    case kPlay: PlayToEnd(c.row, reference); break;
    case kSeekStep: SeekAndStep(c.row, reference); break;
    case kRecordRaw: Record(c.row, 0, reference); break;
    case kRecordAvi: Record(c.row, 2, reference); break;
    case kRecordMp4: Record(c.row, 4, reference); break;
    case kSnapshot: Snapshot(c.row, reference); break;
    }
}

// The rows; the last column leaves operations out (MP4 recordings hold H.264 and H.265 only).
const Medium kMedia[] = {
    {"h264_352x288_25.h264", Box::StartCode, Sound::None, "closed", 32},
    {"h264_352x288_25_bf.h264", Box::StartCode, Sound::Alaw, "bframes", 32},
    {"h264_352x288_25_opengop.h264", Box::StartCode, Sound::Aac, "open", 33},
    {"h265_352x288_25.h265", Box::StartCode, Sound::Aac, "closed", 32},
    {"h265_352x288_25_bf.h265", Box::StartCode, Sound::None, "bframes", 32},
    {"h265_352x288_25_opengop.h265", Box::StartCode, Sound::Alaw, "open", 33},
    {"mjpeg_352x288_25.mjpeg", Box::StartCode, Sound::Alaw, "closed", 20, kRecordMp4},
    {"h264_352x288_25_bf.h264", Box::Qmav, Sound::Aac, "bframes", 32},
    {"h264_352x288_25_opengop.h264", Box::Qmav, Sound::None, "open", 33},
    {"h265_352x288_25.h265", Box::Qmav, Sound::Alaw, "closed", 32},
    {"h265_352x288_25_opengop.h265", Box::Qmav, Sound::Aac, "open", 33},
    {"mjpeg_352x288_25.mjpeg", Box::Qmav, Sound::None, "closed", 20, kRecordMp4},
    {"h264_352x288_25.h264", Box::Avi, Sound::Aac, "closed", 32},
    {"h264_352x288_25_opengop.h264", Box::Avi, Sound::Alaw, "open", 33},
    {"h265_352x288_25_bf.h265", Box::Avi, Sound::Alaw, "bframes", 32},
    {"h265_352x288_25_opengop.h265", Box::Avi, Sound::None, "open", 33},
    {"mjpeg_352x288_25.mjpeg", Box::Avi, Sound::Aac, "closed", 20, kRecordMp4},
    {"h264_352x288_25_g30_alaw.avi", Box::Made, Sound::Alaw, "bframes", 37},
    {"h264_352x288_25_aac8k.avi", Box::Made, Sound::Aac, "closed", 32},
    {"h264_352x288_25.mp4", Box::Made, Sound::None, "closed", 32},
    {"h264_352x288_25_g30_aac.mp4", Box::Made, Sound::Aac, "bframes", 37},
    {"h264_352x288_25_g30_opengop.mp4", Box::Made, Sound::None, "open", 37},
    {"h265_352x288_25_aac48k.mp4", Box::Made, Sound::Aac, "closed", 32},
    {"h265_352x288_25_g30.mp4", Box::Made, Sound::None, "open", 37},
    {"h265_352x288_25_bf.mp4", Box::Made, Sound::None, "bframes", 32},
};

std::vector<Cell> Cells() {
    std::vector<Cell> cells;
    for (const Medium& m : kMedia)
        for (Op op : kOps)
            if ((m.skip & op) == 0) cells.push_back({m, op});
    return cells;
}

INSTANTIATE_TEST_SUITE_P(Media, FeatureTable, testing::ValuesIn(Cells()), CellName);

} // namespace
