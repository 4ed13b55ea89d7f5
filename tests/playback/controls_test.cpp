// Playback controls through the exports on real recordings: pause and single steps hold the
// picture on screen, frame, position and time seeks show their target first (as ffmpeg decodes
// it), the frame counter names the frame on screen, speed levels drop predicted frames, the
// index block moves between ports, and bad values leave the port playing.
#include <cmath>
#include <cstring>
#include <functional>
#include <tuple>
#include <limits>

#include "PlaybackTestUtil.h"
#include "common/SiblingLibrary.h"
#include "source/DataManager.h"
#include "video/DisplayManager.h"

using namespace playtest;

namespace {

std::atomic<int> g_draws[ORVANE_MAX_PORT];
void CountDraw(int32_t port, ORVANE_HDC, void*) {
    g_draws[port]++;
}

std::mutex g_demuxLock;
std::vector<uint32_t> g_demuxSubTypes;
void DemuxCb(int32_t, const FrameInfo* f, void*) {
    if (f->nType != 1) return;
    std::lock_guard<std::mutex> guard(g_demuxLock);
    g_demuxSubTypes.push_back(f->nSubType);
}

// One row of the seek table. Columns after the first keep their defaults for plain video-only
// rows of a recording made from a generated stream.
enum class Shown { Window, DecodeOnly };
struct SeekCase {
    const char* media;
    Format format = Format::StartCode;
    // The file itself as ffmpeg wrote it (MP4, AVI of another writer) instead of a recording of
    // its stream in format.
    bool asMade = false;
    // A key frame in the middle of the file; the targets lie around it and the next one.
    uint32_t key = 25;
    // The seeks are made while the port plays instead of paused.
    bool playing = false;
    // Position and time seeks to the targets too (times only where the index times are exact).
    bool posAndTime = false;
    bool times = true;
    // Sound interleaved into the recording: an elementary audio stream of the media folder cut
    // into 40 ms frames, and its codec code (14 A-law, 12 PCM, 22 u-law).
    const char* audio = nullptr;
    uint8_t audioCodec = 14;
    // Decode-only: video and sound go to the decode callback and there is no window.
    Shown shown = Shown::Window;
    // The stream's key frames after the first are open (CRA with RASL pictures, or recovery-point
    // I frames with B-frames shown before them): checked in the fixture's NAL units.
    bool openGop = false;
};
std::ostream& operator<<(std::ostream& out, const SeekCase& c) {
    out << c.media << " " << (c.asMade ? "as made" : FormatName(c.format));
    if (c.audio != nullptr) out << " + " << c.audio;
    if (c.shown == Shown::DecodeOnly) out << " decode-only";
    return out << (c.playing ? " playing" : " paused");
}

// The NAL unit types of one Annex B frame.
std::vector<int> NalTypes(const Bytes& frame, bool hevc) {
    std::vector<int> types;
    for (size_t i = 0; i + 3 < frame.size(); ++i)
        if (frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 1) {
            types.push_back(hevc ? (frame[i + 3] >> 1) & 0x3F : frame[i + 3] & 0x1F);
            i += 2;
        }
    return types;
}
bool Has(const std::vector<int>& types, std::initializer_list<int> any) {
    return std::find_first_of(types.begin(), types.end(), any.begin(), any.end()) != types.end();
}

// The file of a row: as ffmpeg made it, or a recording of its stream with its sound interleaved.
std::string SeekFile(const TempDir& dir, const SeekCase& c) {
    if (c.asMade) return orvfix::MediaPath(c.media);
    if (c.audio == nullptr) return WriteRecording(dir, c.media, c.format);
    const std::vector<Bytes> frames = MediaFrames(c.media);
    const std::string audio = orvfix::MediaPath(c.audio);
    if (frames.empty() || audio.empty()) return "";
    orvfix::RecordingOptions o = OptionsFor(c.media);
    o.audio = orvfix::ChunkBytes(orvfix::LoadFile(audio), 320);
    o.audioCodec = c.audioCodec;
    const std::string path = dir.path + "/" + c.media + "+" + c.audio + "." + FormatName(c.format);
    return orvfix::SaveFile(path, MakeRecording(frames, c.format, o)) ? path : "";
}

struct ControlsTest : PlaybackTest {
    // Opens the file, takes every picture (drawn and copied) and plays it paused at its first
    // picture.
    // Decode-only: video and sound go to the decode callback and there is no window.
    void OpenPaused(int32_t port, const std::string& file, Shown shown = Shown::Window) {
        ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
        ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
        ASSERT_EQ(ORVANE_SetDecCBStream(port, shown == Shown::DecodeOnly ? 3 : 1), 1);
        ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
        ASSERT_EQ(ORVANE_RigisterDrawFun(port, &CountDraw, nullptr), 1);
        g_draws[port] = 0;
        ASSERT_EQ(ORVANE_Play(port, shown == Shown::DecodeOnly ? nullptr : Window()), 1);
        ASSERT_EQ(ORVANE_Pause(port, 1), 1);
    }
    // The last picture handed out.
    uint64_t LastHash(int32_t port) {
        auto h = Pictures(port).Hashes();
        return h.empty() ? 0 : h.back();
    }
    // One more picture comes, and then nothing for a while: the port holds it.
    void ExpectOneMoreAndHeld(int32_t port, int before) {
        ASSERT_TRUE(WaitFor([&] { return Pictures(port).count.load() >= before + 1; }, 10000ms));
        std::this_thread::sleep_for(150ms);
        EXPECT_EQ(Pictures(port).count.load(), before + 1) << "held after one picture";
    }
    // A frame seek while paused shows exactly that frame and holds it.
    void SeekAndExpect(int32_t port, uint32_t frame, const std::vector<uint64_t>& reference) {
        SCOPED_TRACE(testing::Message() << "frame " << frame);
        const int before = Pictures(port).count.load();
        ASSERT_EQ(ORVANE_SetCurrentFrameNum(port, frame), 1);
        ExpectOneMoreAndHeld(port, before);
        EXPECT_EQ(LastHash(port), reference[frame]);
        EXPECT_EQ(ORVANE_GetCurrentFrameNum(port), frame + 1);
    }
    // A seek while playing: the target is the first picture after the call (a picture that was
    // being handed out as the count was read, and one already on its way, may come before it),
    // and the frame after it follows.
    template <class Seek>
    void SeekPlayingAndExpect(int32_t port, uint32_t frame, const std::vector<uint64_t>& reference, Seek seek) {
        SCOPED_TRACE(testing::Message() << "frame " << frame << " playing");
        const int before = Pictures(port).count.load();
        ASSERT_EQ(seek(), 1);
        const bool hasNext = frame + 1 < reference.size();
        ASSERT_TRUE(WaitFor([&] {
            const std::vector<uint64_t> h = Pictures(port).Hashes();
            for (size_t i = before; i < h.size() && i <= static_cast<size_t>(before) + 2; ++i)
                if (h[i] == reference[frame]) return !hasNext || i + 1 < h.size();
            return h.size() >= static_cast<size_t>(before) + 4;
        }, 10000ms));
        const std::vector<uint64_t> h = Pictures(port).Hashes();
        size_t at = before;
        while (h[at] != reference[frame] && at + 1 < h.size() && at < static_cast<size_t>(before) + 2)
            ++at; // the ones on their way
        ASSERT_EQ(h[at], reference[frame]) << "the target first";
        if (hasNext) {
            EXPECT_EQ(h[at + 1], reference[frame + 1]) << "then the frame after it";
        }
    }
    void TearDown() override {
        for (int32_t p = 0; p < ORVANE_MAX_PORT; ++p)
            if (g_portManager.m_pCallBack[p].load() != nullptr) {
                ORVANE_RigisterDrawFun(p, nullptr, nullptr);
                ORVANE_SetDemuxCallBack(p, nullptr, nullptr);
            }
        PlaybackTest::TearDown();
    }
};

struct Seeks : ControlsTest, ::testing::WithParamInterface<SeekCase> {};

} // namespace

// Seeks to key + 0, + 12, to the frame before the next key frame, to that key frame (in an open
// GOP a picture shown before it, decodable only from the group before) and into the last group
// show that frame first, byte for byte as ffmpeg decodes it, paused (with the counter at N + 1)
// or playing (the frame after it next), whatever the file's streams and wherever the pictures go;
// NextFrame after a seek shows N + 1; PrevFrame walks back over a key frame one frame at a time.
// Rows with position and time seeks make each target by those too.
TEST_P(Seeks, ShowTheirTargetFirstAndStepOneFrameAtATime) {
    const SeekCase c = GetParam();
    const std::vector<uint64_t>& reference = ReferenceHashes(c.media);
    if (reference.empty()) GTEST_SKIP() << "no ffmpeg media";
    const int32_t port = 40;
    const std::string file = SeekFile(dir, c);
    ASSERT_FALSE(file.empty());
    if (c.openGop) {
        // The fixture really has open GOPs: key frames after the first are CRA pictures followed
        // by RASL pictures (H.265), or I frames without IDR (H.264).
        const bool hevc = IsHevc(c.media);
        const std::vector<Bytes> frames = MediaFrames(c.media);
        int open = 0, leading = 0;
        for (size_t i = 1; i < frames.size(); ++i) {
            const std::vector<int> types = NalTypes(frames[i], hevc);
            if (!orvfix::IsKeyFrame(frames[i], hevc ? 4 : 2)) {
                leading += hevc && Has(types, {8, 9});
                continue;
            }
            open += hevc ? Has(types, {21}) : !Has(types, {5});
        }
        EXPECT_GE(open, 2);
        if (hevc) {
            EXPECT_GE(leading, 4);
        }
    }
    SetModulePathForTest(ORVANE_MODULE_FILE); // the MP4 library beside the module
    OpenPaused(port, file, c.shown);
    SetModulePathForTest(nullptr);
    const uint32_t total = static_cast<uint32_t>(reference.size());
    ASSERT_EQ(ORVANE_GetFileTotalFrames(port), total);
    const uint32_t last = total - 1;
    const uint32_t key = c.key;
    // The key frame after key, from the index.
    FramePosInfo next{};
    const uint32_t nextKey = ORVANE_GetNextKeyFramePos(port, key, 1, &next) == 1 ? next.nFrameNum : 2 * key;
    const std::vector<uint32_t> targets = {key, key + 12, nextKey - 1, nextKey, last - 10, last, 0u};
    // Frame seeks, then (on rows that have them) the same targets by position and by time.
    std::vector<std::pair<const char*, std::function<uint32_t(uint32_t)>>> kinds = {
        {"frame", [&](uint32_t f) { return ORVANE_SetCurrentFrameNum(port, f); }}};
    if (c.posAndTime) {
        kinds.push_back({"position", [&](uint32_t f) { return ORVANE_SetPlayPos(port, (f + 0.5f) / total); }});
        if (c.times)
            kinds.push_back({"time", [&](uint32_t f) { return ORVANE_SetPlayedTimeEx(port, f * 40 + 20); }});
    }
    if (c.playing) {
        ASSERT_EQ(ORVANE_Pause(port, 0), 1);
    }
    for (const auto& [kind, seek] : kinds) {
        SCOPED_TRACE(kind);
        for (uint32_t frame : targets) {
            if (c.playing) {
                SeekPlayingAndExpect(port, frame, reference, [&] { return seek(frame); });
            } else {
                SCOPED_TRACE(testing::Message() << "frame " << frame);
                const int before = Pictures(port).count.load();
                ASSERT_EQ(seek(frame), 1);
                ExpectOneMoreAndHeld(port, before);
                EXPECT_EQ(LastHash(port), reference[frame]);
                EXPECT_EQ(ORVANE_GetCurrentFrameNum(port), frame + 1);
            }
        }
    }
    // Steps after a seek: forward one picture (which also holds a playing port), then back across
    // the key frame.
    int before = Pictures(port).count.load();
    if (c.playing) {
        SeekPlayingAndExpect(port, key + 1, reference, [&] { return ORVANE_SetCurrentFrameNum(port, key + 1); });
        before = Pictures(port).count.load();
        ASSERT_EQ(ORVANE_NextFrame(port), 1);
        ASSERT_TRUE(WaitFor([&] { return Pictures(port).count.load() > before; }, 10000ms));
        std::this_thread::sleep_for(300ms);
        const int held = Pictures(port).count.load();
        std::this_thread::sleep_for(150ms);
        ASSERT_EQ(Pictures(port).count.load(), held) << "held after the step";
    } else {
        SeekAndExpect(port, key + 1, reference);
        ASSERT_EQ(ORVANE_NextFrame(port), 1);
        ExpectOneMoreAndHeld(port, before + 1);
        EXPECT_EQ(LastHash(port), reference[key + 2]);
    }
    const uint32_t shown = static_cast<uint32_t>(ORVANE_GetCurrentFrameNum(port)) - 1;
    ASSERT_LT(shown, total);
    EXPECT_EQ(LastHash(port), reference[shown]) << "the counter names the frame on screen";
    // PrevFrame steps back one frame at a time, also across a key frame.
    auto walkBack = [&](uint32_t from, uint32_t steps) {
        for (uint32_t expected = from - 1; expected + steps >= from; --expected) {
            SCOPED_TRACE(testing::Message() << "back to " << expected);
            before = Pictures(port).count.load();
            ASSERT_EQ(ORVANE_PrevFrame(port), 1);
            ExpectOneMoreAndHeld(port, before);
            EXPECT_EQ(LastHash(port), reference[expected]);
            EXPECT_EQ(ORVANE_GetCurrentFrameNum(port), expected + 1);
        }
    };
    ASSERT_GE(shown, 4u);
    walkBack(shown, 4);
    if (c.playing) {
        // Held since the step: a seek shows its target and holds.
        SeekAndExpect(port, key + 1, reference);
        walkBack(key + 1, 3);
    }
    SeekAndExpect(port, 1, reference);
    before = Pictures(port).count.load();
    EXPECT_EQ(ORVANE_PrevFrame(port), 1);
    ExpectOneMoreAndHeld(port, before);
    EXPECT_EQ(LastHash(port), reference[0]);
    EXPECT_EQ(ORVANE_PrevFrame(port), 0) << "nothing before frame 0";
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Files, Seeks,
    ::testing::Values(SeekCase{.media = "h264_352x288_25.h264", .format = Format::StartCode},
                      SeekCase{.media = "h264_352x288_25_bf.h264", .format = Format::Qmav},
                      SeekCase{.media = "h264_352x288_25_bf.h264", .format = Format::Avi},
                      SeekCase{.media = "h265_352x288_25.h265", .format = Format::Avi},
                      SeekCase{.media = "h265_352x288_25_bf.h265", .format = Format::StartCode},
                      SeekCase{.media = "h265_352x288_25_bf.h265", .format = Format::Qmav},
                      // MP4 files of ffmpeg: x264 with B-frames and AAC, x265's and x264's open groups.
                      SeekCase{.media = "h264_352x288_25_g30_aac.mp4", .asMade = true, .key = 30, .playing = true,
                               .posAndTime = true},
                      SeekCase{.media = "h265_352x288_25_g30.mp4", .asMade = true, .key = 30, .posAndTime = true},
                      SeekCase{.media = "h265_352x288_25_g30.mp4", .asMade = true, .key = 30, .playing = true,
                               .posAndTime = true},
                      SeekCase{.media = "h264_352x288_25_g30_opengop.mp4", .asMade = true, .key = 30,
                               .posAndTime = true},
                      // An AVI of ffmpeg (H.264 and A-law): its index comes from the RIFF walk. AVI index times are whole seconds counted at the
                      // frame rate, which key frames every 1.2 s do not meet: no time seeks.
                      SeekCase{.media = "h264_352x288_25_g30_alaw.avi", .asMade = true, .key = 30,
                               .playing = true, .posAndTime = true, .times = false},
                      // The same files with sound, paused.
                      SeekCase{.media = "h264_352x288_25_g30_aac.mp4", .asMade = true, .key = 30, .posAndTime = true},
                      SeekCase{.media = "h264_352x288_25_g30_alaw.avi", .asMade = true, .key = 30,
                               .posAndTime = true, .times = false},
                      // Start-code and QMAV recordings with A-law interleaved, paused and playing.
                      SeekCase{.media = "h264_352x288_25.h264", .posAndTime = true, .audio = "alaw_8000_mono.alaw"},
                      SeekCase{.media = "h264_352x288_25.h264", .playing = true, .audio = "alaw_8000_mono.alaw"},
                      SeekCase{.media = "h265_352x288_25_bf.h265", .format = Format::Qmav, .audio = "alaw_8000_mono.alaw"},
                      // Decode-only ports (no window), with and without sound.
                      SeekCase{.media = "h264_352x288_25_bf.h264", .posAndTime = true, .shown = Shown::DecodeOnly},
                      SeekCase{.media = "h264_352x288_25.h264", .audio = "alaw_8000_mono.alaw", .shown = Shown::DecodeOnly},
                      SeekCase{.media = "h265_352x288_25_bf.h265", .format = Format::Avi, .playing = true,
                               .shown = Shown::DecodeOnly},
                      // Open GOPs: x265's CRA key frames with two RASL pictures each, x264's
                      // recovery-point I frames with B-frames shown before them (key frames every
                      // 27 frames; index times are whole seconds, not the frames' own: no time seeks).
                      SeekCase{.media = "h265_352x288_25_opengop.h265", .posAndTime = true, .times = false,
                               .openGop = true},
                      SeekCase{.media = "h265_352x288_25_opengop.h265", .format = Format::Qmav, .playing = true,
                               .audio = "alaw_8000_mono.alaw", .openGop = true},
                      SeekCase{.media = "h264_352x288_25_opengop.h264", .posAndTime = true, .times = false,
                               .openGop = true},
                      SeekCase{.media = "h264_352x288_25_opengop.h264", .format = Format::Avi, .playing = true,
                               .openGop = true},
                      SeekCase{.media = "h264_352x288_25_opengop.h264", .format = Format::Avi,
                               .shown = Shown::DecodeOnly, .openGop = true}));

// After Pause nothing is drawn or handed out; a picture asked for meanwhile is the one on
// screen; RefreshPlay answers 1; Pause with 0 lets the file play on to its end, where the
// counter is the frame count and the position 1.0.
TEST_F(ControlsTest, PauseHoldsThePictureOnScreen) {
    const std::string media = "h264_352x288_25_bf.h264";
    const std::vector<uint64_t>& reference = ReferenceHashes(media);
    if (reference.empty()) GTEST_SKIP() << "no ffmpeg media";
    const int32_t port = 41;
    ASSERT_EQ(ORVANE_OpenFile(port, WriteRecording(dir, media, Format::StartCode).c_str()), 1);
    ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
    ASSERT_EQ(ORVANE_SetDecCBStream(port, 1), 1);
    ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
    ASSERT_EQ(ORVANE_RigisterDrawFun(port, &CountDraw, nullptr), 1);
    ASSERT_EQ(ORVANE_Play(port, Window()), 1);
    ASSERT_TRUE(WaitFor([&] { return Pictures(port).count.load() >= 5; }));
    ASSERT_EQ(ORVANE_Pause(port, 1), 1);
    std::this_thread::sleep_for(100ms); // a frame already being decoded may still come
    const int pictures = Pictures(port).count.load();
    const int draws = g_draws[port].load();
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(Pictures(port).count.load(), pictures) << "nothing handed out while paused";
    EXPECT_EQ(g_draws[port].load(), draws) << "nothing drawn while paused";
    const uint64_t onScreen = LastHash(port);
    EXPECT_EQ(ORVANE_GetCurrentFrameNum(port), static_cast<uint32_t>(pictures));
    CPlayer* player = g_portManager.m_pPlayer[port];
    std::vector<uint8_t> picture;
    int32_t w = 0, h = 0;
    ASSERT_EQ(player->RequestPicture(&picture, &w, &h), 1) << "answered while held";
    EXPECT_EQ(w, 352);
    EXPECT_EQ(Hash(picture.data(), picture.size()), onScreen);
    EXPECT_EQ(ORVANE_RefreshPlay(port), 1);
    EXPECT_EQ(player->RefreshPlayEx(0), 1u);
    EXPECT_EQ(Pictures(port).count.load(), pictures);
    ASSERT_EQ(ORVANE_Pause(port, 0), 1);
    PlayFast(port);
    ASSERT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() == 1; }));
    EXPECT_EQ(Pictures(port).Hashes(), reference);
    EXPECT_EQ(ORVANE_GetCurrentFrameNum(port), reference.size()) << "B-frames counted once";
    EXPECT_EQ(ORVANE_GetPlayPos(port), 1.0f);
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
}

// On the 250-frame file with a key frame each second: position 0.5 shows frame 125, 4000 ms
// frame 100; the time given stands for the played time until the seek is applied.
TEST_F(ControlsTest, PositionAndTimeSeeks) {
    const std::string media = "h264_1920x1080_25_long.h264";
    const std::vector<uint64_t>& reference = ReferenceHashes(media);
    if (reference.empty()) GTEST_SKIP() << "no ffmpeg media";
    ASSERT_EQ(reference.size(), 250u);
    const int32_t port = 42;
    OpenPaused(port, WriteRecording(dir, media, Format::StartCode));
    EXPECT_EQ(ORVANE_GetFileTime(port), 10u);
    int before = Pictures(port).count.load();
    ASSERT_EQ(ORVANE_SetPlayPos(port, 0.5f), 1);
    ExpectOneMoreAndHeld(port, before);
    EXPECT_EQ(LastHash(port), reference[125]);
    EXPECT_NEAR(ORVANE_GetPlayPos(port), 126.0 / 250, 1e-6);
    before = Pictures(port).count.load();
    ASSERT_EQ(ORVANE_SetPlayedTimeEx(port, 4000), 1);
    const uint32_t given = ORVANE_GetPlayedTimeEx(port);
    ExpectOneMoreAndHeld(port, before);
    EXPECT_EQ(LastHash(port), reference[100]);
    EXPECT_EQ(ORVANE_GetCurrentFrameNum(port), 101u);
    EXPECT_EQ(given, 4000u);
    EXPECT_EQ(ORVANE_GetPlayedTime(port), 4u);
    // A time between two frames: it stands for the played time until the seek is applied, then
    // the frame's own time (whole seconds between the key frames) does.
    before = Pictures(port).count.load();
    ASSERT_EQ(ORVANE_SetPlayedTimeEx(port, 4020), 1);
    ExpectOneMoreAndHeld(port, before);
    EXPECT_EQ(LastHash(port), reference[100]);
    EXPECT_EQ(ORVANE_GetPlayedTimeEx(port), 4000u) << "the given time no longer stands";
    EXPECT_EQ(ORVANE_SetPlayedTimeEx(port, 10001), 0);
    before = Pictures(port).count.load();
    ASSERT_EQ(ORVANE_SetPlayPos(port, -0.001f), 1) << "truncated toward zero: frame 0";
    ExpectOneMoreAndHeld(port, before);
    EXPECT_EQ(LastHash(port), reference[0]);
    before = Pictures(port).count.load();
    ASSERT_EQ(ORVANE_SetPlayPos(port, 1.0f), 1);
    ExpectOneMoreAndHeld(port, before);
    EXPECT_EQ(LastHash(port), reference[249]);
    EXPECT_EQ(ORVANE_GetPlayPos(port), 1.0f);
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
}

// Speed levels: Fast four times reaches level 8, where only key frames reach the demux callback;
// a fifth Fast gives 0; Slow to 7 and 6 keeps dropping predicted frames, 5 shows them again.
TEST_F(ControlsTest, TopSpeedsDropPredictedFramesUntilLevelFive) {
    const std::string media = "h264_352x288_25.h264";
    if (ReferenceHashes(media).empty()) GTEST_SKIP() << "no ffmpeg media";
    const int32_t port = 43;
    ASSERT_EQ(ORVANE_OpenFile(port, WriteRecording(dir, media, Format::Qmav).c_str()), 1);
    ASSERT_EQ(ORVANE_SetDemuxCallBack(port, &DemuxCb, nullptr), 1);
    ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
    ASSERT_EQ(ORVANE_Play(port, Window()), 1);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(ORVANE_Fast(port), 1);
    EXPECT_EQ(ORVANE_Fast(port), 0);
    struct Level {
        int slows; // Slow calls before this pass
        bool predicted;
    } levels[] = {{0, false}, {1, false}, {1, false}, {1, true}};
    for (const Level& l : levels) {
        for (int i = 0; i < l.slows; ++i)
            ASSERT_EQ(ORVANE_Slow(port), 1);
        SCOPED_TRACE(testing::Message() << "level " << g_portManager.m_pPlayer[port]->GetSpeedLevel());
        const int ends = Pictures(port).fileEnds.load();
        ASSERT_EQ(ORVANE_SetCurrentFrameNum(port, 0), 1);
        {
            std::lock_guard<std::mutex> guard(g_demuxLock);
            g_demuxSubTypes.clear();
        }
        ASSERT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() > ends; }));
        std::lock_guard<std::mutex> guard(g_demuxLock);
        const size_t predicted = std::count(g_demuxSubTypes.begin(), g_demuxSubTypes.end(), 1u);
        EXPECT_EQ(predicted > 0, l.predicted) << predicted << " of " << g_demuxSubTypes.size();
    }
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
}

// The index block of one port, imported into another before it opens the same file, gives the
// same key frames, frame count and duration.
TEST_F(ControlsTest, IndexBlockMovesToAnotherPort) {
    const std::string media = "h265_352x288_25.h265";
    if (ReferenceHashes(media).empty()) GTEST_SKIP() << "no ffmpeg media";
    const std::string file = WriteRecording(dir, media, Format::StartCode);
    const int32_t a = 44, b = 45;
    ASSERT_EQ(ORVANE_OpenFile(a, file.c_str()), 1);
    uint32_t length = 0;
    EXPECT_EQ(ORVANE_GetRefValue(a, nullptr, &length), 0) << "the size query";
    ASSERT_GE(length, 40u);
    std::vector<uint8_t> block(length);
    ASSERT_EQ(ORVANE_GetRefValue(a, block.data(), &length), 1);
    ASSERT_EQ(ORVANE_SetRefValue(b, block.data(), length), 1);
    ASSERT_EQ(ORVANE_OpenFile(b, file.c_str()), 1);
    EXPECT_EQ(ORVANE_GetFileTotalFrames(b), ORVANE_GetFileTotalFrames(a));
    EXPECT_EQ(ORVANE_GetFileTime(b), ORVANE_GetFileTime(a));
    int64_t startA = 0, endA = 0, startB = 0, endB = 0;
    EXPECT_EQ(ORVANE_GetFileStartTime(a, &startA, &endA), 1);
    EXPECT_EQ(ORVANE_GetFileStartTime(b, &startB, &endB), 1);
    EXPECT_EQ(startA, startB);
    EXPECT_EQ(endA, endB);
    EXPECT_EQ(endA - startA, 3);
    int keys = 0;
    for (uint32_t frame = 0; frame < ORVANE_GetFileTotalFrames(a); ++frame) {
        FramePosInfo pa{}, pb{};
        ASSERT_EQ(ORVANE_GetKeyFramePos(a, frame, 1, &pa), 1);
        ASSERT_EQ(ORVANE_GetKeyFramePos(b, frame, 1, &pb), 1);
        EXPECT_EQ(std::tie(pa.nFilePos, pa.nFrameNum, pa.nFrameTime), std::tie(pb.nFilePos, pb.nFrameNum, pb.nFrameTime));
        EXPECT_EQ(pa.nFrameNum, frame / 25 * 25);
        const int na = ORVANE_GetNextKeyFramePos(a, frame, 1, &pa), nb = ORVANE_GetNextKeyFramePos(b, frame, 1, &pb);
        EXPECT_EQ(na, nb);
        if (na == 1) {
            EXPECT_EQ(pa.nFilePos, pb.nFilePos);
        }
        keys += frame % 25 == 0;
    }
    EXPECT_EQ(keys, 3);
    // Played and queried as a file of the other port.
    ASSERT_EQ(ORVANE_Play(b, Window()), 1);
    ASSERT_TRUE(WaitFor([&] { return ORVANE_GetH265(b) == 1; }));
    uint8_t rate[8];
    std::memset(rate, 0xAA, sizeof(rate));
    uint32_t returned = 0;
    EXPECT_EQ(ORVANE_QueryInfo(b, 2, rate, sizeof(rate), &returned), 1);
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(std::vector<uint8_t>(rate, rate + 5), (std::vector<uint8_t>{25, 0, 0, 0, 0xAA}));
    uint32_t date[6] = {};
    EXPECT_EQ(ORVANE_QueryInfo(b, 1, reinterpret_cast<uint8_t*>(date), 24, &returned), 1);
    EXPECT_EQ(date[0], 2024u);
    EXPECT_EQ(date[1], 5u);
    EXPECT_EQ(ORVANE_Stop(b), 1);
    EXPECT_EQ(ORVANE_CloseFile(b), 1);
    EXPECT_EQ(ORVANE_CloseFile(a), 1);
}

// Bad values through the controls of a playing file: NaN, infinities, positions past the end,
// frames and times past the file are refused (0), a tiny negative position is frame 0; unknown
// kinds and commands change nothing; the port plays on to the end with every picture.
TEST_F(ControlsTest, BadValuesLeaveThePortPlaying) {
    const std::string media = "h264_352x288_25.h264";
    const std::vector<uint64_t>& reference = ReferenceHashes(media);
    if (reference.empty()) GTEST_SKIP() << "no ffmpeg media";
    const int32_t port = 46;
    ASSERT_EQ(ORVANE_OpenFile(port, WriteRecording(dir, media, Format::Avi).c_str()), 1);
    ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
    ASSERT_EQ(ORVANE_SetDecCBStream(port, 1), 1);
    ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
    ASSERT_EQ(ORVANE_Play(port, Window()), 1);
    const float inf = std::numeric_limits<float>::infinity();
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 1.5f, -1.0f, 3.4e38f})
        EXPECT_EQ(ORVANE_SetPlayPos(port, bad), 0) << bad;
    const uint32_t total = ORVANE_GetFileTotalFrames(port);
    for (uint32_t frame : {total, total + 1, 0x7FFFFFFFu, 0xFFFFFFFFu})
        EXPECT_EQ(ORVANE_SetCurrentFrameNum(port, frame), 0) << frame;
    for (uint32_t ms : {3001u, 0x7FFFFFFFu, 0xFFFFFFFFu})
        EXPECT_EQ(ORVANE_SetPlayedTimeEx(port, ms), 0) << ms;
    EXPECT_EQ(ORVANE_GetKeyFramePos(port, 0, 1, nullptr), 0);
    EXPECT_EQ(ORVANE_GetKeyFramePos(port, 0xFFFFFFFFu, 1, nullptr), 0);
    FramePosInfo pos{7, 7, 7};
    EXPECT_EQ(ORVANE_GetKeyFramePos(port, 5, 9, &pos), 1) << "another kind: nothing written";
    EXPECT_EQ(pos.nFrameNum, 7u);
    EXPECT_EQ(ORVANE_GetMDPosition(port, 1, 0, nullptr), 0u);
    EXPECT_EQ(ORVANE_GetBufferValue(port, 77), 0u);
    uint32_t returned = 0;
    EXPECT_EQ(ORVANE_QueryInfo(port, 77, nullptr, 4, &returned), 0);
    EXPECT_EQ(ORVANE_GetTimerType(port, nullptr), 0);
    EXPECT_EQ(ORVANE_Pause(port, 0xFFFFFFFFu), 0);
    ASSERT_EQ(ORVANE_SetPlayPos(port, -0.001f), 1);
    PlayFast(port);
    ASSERT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() == 1; }));
    const std::vector<uint64_t> got = Pictures(port).Hashes();
    ASSERT_GE(got.size(), reference.size());
    EXPECT_TRUE(std::equal(reference.begin(), reference.end(), got.end() - reference.size()))
        << "the whole file from frame 0 after the seek";
    EXPECT_EQ(ORVANE_GetCurrentFrameNum(port), total);
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
}

// A negative or NaN position on a stream is never applied: it resets nothing, so the stream's
// frames keep coming (it used to stop the graph's intake for good).
TEST_F(ControlsTest, NegativePositionOnAStreamChangesNothing) {
    const std::string media = "h264_352x288_25.h264";
    const std::vector<uint64_t>& reference = ReferenceHashes(media);
    if (reference.empty()) GTEST_SKIP() << "no ffmpeg media";
    const Bytes bytes = orvfix::LoadFile(WriteRecording(dir, media, Format::StartCode));
    const int32_t port = 47;
    ASSERT_EQ(ORVANE_OpenStream(port, nullptr, 0, 1 << 20), 1);
    ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
    ASSERT_EQ(ORVANE_SetDecCBStream(port, 1), 1);
    ASSERT_EQ(ORVANE_Play(port, Window()), 1);
    const Bytes first(bytes.begin(), bytes.begin() + bytes.size() / 2), rest(bytes.begin() + bytes.size() / 2, bytes.end());
    ASSERT_TRUE(FeedStream(port, first, 3));
    ASSERT_TRUE(WaitFor([&] { return Pictures(port).count.load() > 10; }));
    EXPECT_EQ(ORVANE_SetPlayPos(port, -0.5f), 1);
    EXPECT_EQ(ORVANE_SetPlayPos(port, std::numeric_limits<float>::quiet_NaN()), 1);
    ASSERT_TRUE(FeedStream(port, rest, 4));
    EXPECT_TRUE(WaitFor([&] { return Pictures(port).count.load() >= static_cast<int>(reference.size()); }, 10000ms));
    WaitQuiet(port, 100ms);
    EXPECT_EQ(Pictures(port).Hashes(), reference);
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseStream(port), 1);
}

// Refused seeks change nothing: a time seek of a player whose play thread could not start keeps
// no time for the played time, and PrevFrame of a player that does not play neither pauses nor
// steps.
TEST_F(ControlsTest, RefusedTimeSeekAndPrevFrameChangeNothing) {
    const std::string media = "h264_352x288_25.h264";
    if (ReferenceHashes(media).empty()) GTEST_SKIP() << "no ffmpeg media";
    const std::string file = WriteRecording(dir, media, Format::StartCode);
    const int32_t port = 48;
    ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
    CPlayer* player = g_portManager.m_pPlayer[port];
    ASSERT_NE(player, nullptr);
    // Frames counted while the player does not play (the display manager's counter at 5).
    for (int i = 0; i < 5; ++i)
        PlayerFrameOutput(port, nullptr, 0, 1, 0, 0, 0);
    ASSERT_EQ(ORVANE_GetCurrentFrameNum(port), 5u);
    EXPECT_EQ(ORVANE_PrevFrame(port), 0);
    EXPECT_FALSE(player->IsStepping());
    EXPECT_FALSE(player->GetGraph()->IsPaused());
    g_nPlayerThreadFail = 1;
    EXPECT_EQ(ORVANE_Play(port, Window()), 0);
    EXPECT_EQ(player->GetState(), 0);
    EXPECT_EQ(ORVANE_SetPlayedTimeEx(port, 1000), 0);
    EXPECT_NE(ORVANE_GetPlayedTimeEx(port), 1000u) << "a refused seek gives no played time";
    EXPECT_EQ(ORVANE_PrevFrame(port), 0);
    EXPECT_FALSE(player->IsStepping());
    // Playing, the same seek is taken and shown.
    ASSERT_EQ(ORVANE_Play(port, Window()), 1);
    EXPECT_EQ(ORVANE_SetPlayedTimeEx(port, 1000), 1);
    ASSERT_TRUE(WaitFor([&] { return ORVANE_GetCurrentFrameNum(port) > 25; }));
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
}

namespace {
// A draw callback that calls controls and queries of its own port (during a stop, too).
void DrawCallsControls(int32_t port, ORVANE_HDC, void*) {
    ORVANE_GetCurrentFrameNum(port);
    ORVANE_GetPlayedTimeEx(port);
    ORVANE_GetPlayPos(port);
    ORVANE_Fast(port);
    ORVANE_Slow(port);
    ORVANE_GetFileTotalFrames(port);
}
} // namespace

// Four threads poll every query export (and a few controls) while another thread opens, plays,
// stops and closes the port over and over, and the draw callback calls controls on the play
// thread: nothing touches freed memory (AddressSanitizer), nothing hangs, the port works after.
TEST_F(ControlsTest, QueriesRaceOpenPlayStopAndClose) {
    const std::string media = "h264_352x288_25.h264";
    if (ReferenceHashes(media).empty()) GTEST_SKIP() << "no ffmpeg media";
    const std::string file = WriteRecording(dir, media, Format::Qmav);
    const int32_t port = 49;
    HWND window = Window();
    std::atomic<bool> done{false};
    std::atomic<long> calls{0};
    auto poll = [&](int t) {
        uint8_t buffer[64];
        uint32_t value = 0;
        int64_t start = 0, end = 0;
        FramePosInfo pos{};
        for (int i = 0; !done.load(); ++i) {
            ORVANE_GetPlayPos(port);
            ORVANE_GetPlayedTime(port);
            ORVANE_GetPlayedTimeEx(port);
            ORVANE_GetPlayedFrames(port);
            ORVANE_GetCurrentFrameNum(port);
            ORVANE_GetCurTimeStamp(port);
            ORVANE_GetPlayFPS(port);
            ORVANE_GetSourceBufferRemain(port);
            ORVANE_GetBufferValue(port, 1 + i % 3);
            ORVANE_GetTimerType(port, &value);
            ORVANE_GetFileTime(port);
            ORVANE_GetFileStartTime(port, &start, &end);
            ORVANE_GetFileTotalFrames(port);
            ORVANE_GetKeyFramePos(port, static_cast<uint32_t>(i % 80), 1, &pos);
            ORVANE_GetNextKeyFramePos(port, static_cast<uint32_t>(i % 3000), 2, &pos);
            ORVANE_GetRefValue(port, nullptr, &value);
            ORVANE_GetMDPosition(port, 1, 0, &value);
            ORVANE_QueryInfo(port, 1 + i % 2, buffer, sizeof(buffer), &value);
            ORVANE_GetH265(port);
            ORVANE_GetStreamOpenMode(port);
            ORVANE_GetDisplayBuf(port);
            if (t == 0) {
                ORVANE_SetCurrentFrameNum(port, static_cast<uint32_t>(i % 75));
                ORVANE_Pause(port, static_cast<uint32_t>(i & 1));
                ORVANE_NextFrame(port);
                ORVANE_PrevFrame(port);
                ORVANE_SetPlayPos(port, static_cast<float>(i % 10) / 10.0f);
                ORVANE_SetPlayedTimeEx(port, static_cast<uint32_t>(i % 3000));
                ORVANE_RefreshPlay(port);
            }
            calls++;
        }
    };
    std::vector<std::thread> pollers;
    for (int t = 0; t < 4; ++t)
        pollers.emplace_back(poll, t);
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    int cycles = 0;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
        ASSERT_EQ(ORVANE_RigisterDrawFun(port, &DrawCallsControls, nullptr), 1);
        ASSERT_EQ(ORVANE_Play(port, window), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + cycles % 20));
        EXPECT_EQ(ORVANE_Stop(port), 1);
        EXPECT_EQ(ORVANE_CloseFile(port), 1);
        ++cycles;
    }
    done = true;
    for (auto& t : pollers)
        t.join();
    EXPECT_GT(calls.load(), cycles);
    EXPECT_EQ(g_portManager.GetPortUsers(port), 0);
    ORVANE_RigisterDrawFun(port, nullptr, nullptr);
    // A query after the last stop makes the port's objects afresh (as queries do), and a control
    // then leaves that new player paused, stepping or sought: the client stops and closes first.
    ORVANE_Stop(port);
    ORVANE_CloseFile(port);
    // The port plays a file to its end afterwards.
    Pictures(port).Clear();
    ASSERT_EQ(ORVANE_OpenFile(port, file.c_str()), 1);
    ASSERT_EQ(ORVANE_SetDecCallBack(port, &DecodeCb), 1);
    ASSERT_EQ(ORVANE_SetDecCBStream(port, 1), 1);
    ASSERT_EQ(ORVANE_SetFileEndCallBack(port, &FileEndCb, nullptr), 1);
    ASSERT_EQ(ORVANE_Play(port, window), 1);
    PlayFast(port);
    ASSERT_TRUE(WaitFor([&] { return Pictures(port).fileEnds.load() == 1; }));
    EXPECT_EQ(Pictures(port).Hashes(), ReferenceHashes(media));
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
}

// A time seek on an MP4 file, whose key-frame lookup writes no entry: it counts from frame 0 at
// 0 ms and 25 frames per second (2000 ms is frame 50), not from whatever the entry held.
TEST_F(ControlsTest, TimeSeekOfAnMp4FileCountsFromTheStart) {
    const std::string media = "h264_352x288_25.mp4";
    const std::string file = orvfix::MediaPath(media);
    if (file.empty() || ReferenceHashes(media).empty()) GTEST_SKIP() << "no ffmpeg media";
    const int32_t port = 51;
    SetModulePathForTest(ORVANE_MODULE_FILE); // the MP4 library beside the module
    const int32_t opened = ORVANE_OpenFile(port, file.c_str());
    SetModulePathForTest(nullptr);
    ASSERT_EQ(opened, 1);
    ASSERT_EQ(ORVANE_Play(port, Window()), 1);
    ASSERT_EQ(ORVANE_Pause(port, 1), 1);
    ASSERT_GE(ORVANE_GetFileTime(port), 2u);
    ASSERT_EQ(ORVANE_SetPlayedTimeEx(port, 2000), 1);
    CPlayer* player = g_portManager.m_pPlayer[port];
    ASSERT_TRUE(WaitFor([&] { return player->GetLastSeekFrame() >= 0; }));
    EXPECT_EQ(player->GetLastSeekFrame(), 50);
    EXPECT_EQ(ORVANE_Stop(port), 1);
    EXPECT_EQ(ORVANE_CloseFile(port), 1);
}
