// The per-port play graph: stream parser, frame dispatch, pacing, decoders and recorder.
// The player drives it through the operations below; the play thread is the only caller of
// InputData and Close.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "OrvaneModule.h"
#include "common/Lock.h"
#include "engine/H264VideoRender.h"
#include "engine/QuorrelParser.h"
#include "video/VideoRender.h"
#include "windows.h"

class IDecode;
class AudioDecoder;
class DecodeConver;

// The play graph's output path for sound and picture notices:
// (port, data, size, kind 1 video / 2 audio, a, b, c). Kind 1: data is a planar YUV 4:2:0 picture
// of a x b pixels (size bytes), or null with size 0 for a frame whose picture is not handed out
// (a decoded picture nobody asked for, or a frame that gave no picture). Kind 2: PCM, a bits per
// sample, b sample rate, c channels.
typedef void (*FrameOutputCallback)(uint32_t port, const uint8_t* data, uint32_t size, uint32_t kind,
                                    uint32_t a, uint32_t b, uint32_t c);

// What the player passes when it opens its play graph.
struct PlayGraphParams {
    uint32_t port;
    FrameOutputCallback frameOutput;
    uint32_t displayBufCount;
    uint32_t playMode; // 0 file; 1 stream with a non-zero stream open mode; 2 other stream
    uint8_t decodeOnly;
    HWND window;
    // The client wants every decoded picture (a display callback, or a decode callback whose mode
    // includes video): pictures are handed to frameOutput as kind 1 with their data.
    uint8_t wantPictures;
};

// Frames whose picture the decoder may hold back for reordering before a frame that gave no
// picture is counted with an empty notice.
constexpr uint32_t PLAYGRAPH_MAX_HELD_FRAMES = 16;
// The longest a paced frame is held back: one frame at 4 frames per second at the slowest speed.
constexpr uint32_t PLAYGRAPH_MAX_PACE_WAIT_MS = 6250;
// The picture buffer is made at least this large, so that a picture that grows up to this size
// is still copied out whole (pages of it that no picture uses are never touched).
constexpr int32_t PLAYGRAPH_PICTURE_MIN_WIDTH = 4096;
constexpr int32_t PLAYGRAPH_PICTURE_MIN_HEIGHT = 2304;
// The longest audio frame the graph takes; a longer one is passed over.
constexpr uint32_t PLAYGRAPH_MAX_AUDIO_FRAME = 4096;
// The most bytes of a file's frames since its last key frame that are kept for decoding on after
// the end-of-file drain; a longer group waits for the next key frame instead.
constexpr size_t PLAYGRAPH_MAX_KEPT_BYTES = 32u << 20;

class CPlayGraph {
public:
    CPlayGraph();
    virtual ~CPlayGraph();
    CPlayGraph(const CPlayGraph&) = delete;
    CPlayGraph& operator=(const CPlayGraph&) = delete;

    // Lifecycle (player).
    int32_t Open(const PlayGraphParams& params);
    int32_t Start();
    int32_t Pause();
    // Pauses and lets one more picture through, to the window or to the decode callback; 0.
    int32_t NextFrame();
    int32_t Stop();
    // Modes 0..3. From a client thread only the running flag and the queues are touched; the
    // parser itself is reset on the play thread before its next input.
    int32_t Reset(int32_t mode);
    int32_t Close(); // play thread, when its loop ends
    // The video queue may fill its last slot (files and paced streams) or keeps one free.
    void SetVideoQueueFillToLast(uint32_t on) { m_playClock.m_videoQueue.SetFillToLast(on); }

    // A seek on the play thread, after Reset(0): the pictures the decoder still holds are dropped,
    // and the first `skip` pictures that leave the decoder from now on are decoded without being
    // drawn, handed out, paced or counted; the next one (the seek's target) is shown. A paused
    // graph shows the target and then holds it.
    //
    // framesBeforeKey > 0: reading starts that many frames before the seek's key frame (at the key
    // frame before it, so that the pictures an open GOP shows before its key frame can be
    // decoded); pictures of those earlier frames are decoded unseen and not counted in skip.
    // atKey: reading starts at the seek's key frame, which is looked at: after an H.265 CRA key
    // frame the RASL pictures the decoder drops come off the skip. mayRetry: a key frame before it
    // exists too; when the seek's key frame turns out to be open in a way that needs the frames
    // before it, the graph stops taking frames and TakeSeekRetry answers true.
    void BeginSeek(uint32_t skip, uint32_t framesBeforeKey = 0, bool atKey = false, bool mayRetry = false);
    // The last seek needs the frames before its key frame (play thread): true once, then false.
    bool TakeSeekRetry() {
        const bool retry = m_bSeekRetry;
        m_bSeekRetry = false;
        return retry;
    }
    // Pictures still to be decoded unseen before the target of the last seek (play thread).
    uint32_t GetSeekSkip() const { return m_nSeekSkip; }

    // The play thread's entry: the bytes read from the port's source. Always 0.
    int32_t InputData(const uint8_t* data, uint32_t length);
    // The play thread at the end of its source: the last access unit of a bare elementary stream
    // is taken out of the parser, and the pictures the decoder still holds back are handed out.
    int32_t EndOfStream();

    // Settings.
    int32_t SetSpeed(uint32_t step);
    bool SetPlayFPS(int32_t fps);
    int32_t SetSoundInput(uint32_t on);
    int32_t SetVideoInput(uint32_t on);
    // The client registered or dropped a picture callback while playing.
    void SetWantPictures(bool on) { m_bWantPictures.store(on ? 1 : 0); }

    // Queries.
    int32_t GetBufferedCount(uint32_t* count);
    uint64_t GetPlayedTime() const;
    uint64_t GetCurTimeStamp() const;
    uint32_t GetPlayFPS() const;
    uint32_t GetFileFrameRate() const;
    int32_t GetPictureWidth() const;
    int32_t GetPictureHeight() const;
    uint32_t GetCodecFlag() const;
    void GetCurrentTime(uint8_t* out) const; // six u32: year, month, day, hour, minute, second
    // Pictures decoded since Open (each one was also announced through frameOutput).
    uint64_t GetDecodedFrames() const { return m_nDecodedFrames.load(); }
    bool IsPaused() const { return m_bPaused.load() != 0; }

    // Recording (types 0 raw, 2 AVI, 4 MP4). 1 recording, 0 not (a type other than 0, 2 and 4
    // is refused before anything changes).
    // head: written first (the raw writer's client head), null for none.
    int32_t StartRecord(const char* path, uint32_t type, const uint8_t* head = nullptr, uint32_t headLength = 0);
    // The running writer's Close result; -1 without a recording. failed (when given): the
    // recording lost frames to a write error or left nothing to read.
    int32_t StopRecord(bool* failed = nullptr);

    // Waits up to timeoutMs for the next decoded picture and copies it, with its real size, into
    // out. 1 with a picture, 0 without (decode-only use, time-out, stop).
    int32_t RequestPicture(std::vector<uint8_t>* out, int32_t* width, int32_t* height, uint32_t timeoutMs);

    // Display controls of the current video decoder.
    uint32_t SetRenderMode(uint32_t mode);
    uint32_t GetRenderMode() const { return m_nRenderMode.load(); }
    // Moves renderer 0 of the current decoder to another window: 1 done, 0 not.
    uint32_t ChangeWnd(HWND window);
    // Frames a rectangle in the window's renderer (an empty rectangle removes the frame).
    void RectangleRegion(const RECT* rect);
    // Region 0..15: its source rectangle, and (regions 1..15) its renderer made for a window or
    // removed for a null window. 1 done, 0 without a current decoder or for another region.
    uint32_t SetDisplayRegion(uint32_t region, HWND window, const RECT* rect, int32_t enable);
    // Colour record of a region in the client's units 0..128 (64 neutral). 1 or 0.
    int32_t SetColor(uint32_t region, uint32_t brightness, uint32_t contrast, uint32_t saturation,
                     uint32_t hue);
    int32_t GetColor(uint32_t region, uint32_t* brightness, uint32_t* contrast, uint32_t* saturation,
                     uint32_t* hue);

    // Forwarded to the window's renderer of the current decoder.
    void SetDrawTextEnable(uint8_t enable);
    void SetDrawText(uint8_t enable, const void* text, uint32_t a, uint32_t b, uint32_t c);

    // The client's analysis callback and its user value, stored and read as one pair.
    void SetWaterInfoCallBack(ORVANE_WaterInfoCallBack callback, void* user);
    void GetWaterInfoCallBack(ORVANE_WaterInfoCallBack* callback, void** user) const;
    // The graph goes back to the pool (no player, no play thread uses it any more): everything
    // it holds for its last port is cleared, so that the next player, of any port, finds it as a
    // new graph (controls, speed and rate, picture size, window, stream state, time stamps,
    // render mode, callbacks, requests, recorder), and what it allocated for that port (decoders,
    // the parser's buffer, the picture and audio buffers, the queues) is released.
    void OnReturnToPool();

    // Analysis text: the value between <name> and </name> is text[*start .. *end); 0 found, -1
    // not (a name recurring right after its opening tag is no closing tag).
    static int32_t FindTagValue(const char* text, uint32_t length, const char* name, int32_t* start,
                                int32_t* end);
    // The alerts of an "ivalert" block (at most 10) or else the lines of a "trip" block (at most
    // 20); 0 when something was parsed, -1 otherwise. The arrays are written, not cleared.
    static int32_t ParseAnalysisXml(const char* text, uint32_t length, AnalysisAlert* alerts, TripLine* trips,
                                    uint32_t* tripCount, uint32_t* alertCount);

    // Offset of the second access unit in an H.265 buffer; -100 when it holds only one.
    static int32_t SplitH265AccessUnit(const uint8_t* data, int32_t length);

    // Set by the player at the top speed level: predicted video frames are dropped.
    std::atomic<uint8_t> m_bFast{0};

    // The play clock (its queues are counted and reset by the graph).
    H264VideoRender m_playClock;

private:
    void DispatchFrames();
    // Water-info reports (play thread): user data (1), checksum mismatch (2), alerts (3), trip
    // lines (4).
    bool HasWaterInfoCallBack() const;
    void ReportWaterInfo(uint8_t* data, uint32_t size, uint32_t length, uint32_t type);
    void ReportUserData(const FrameInfo* fi);
    void ReportAnalysis(const FrameInfo* fi);
    void CheckExtensionCrc(const FrameInfo* fi);
    int32_t ProcessFrame(const FrameInfo* fi);
    void ProcessVideo(const FrameInfo* fi);
    void ProcessAudio(const FrameInfo* fi);
    void OnKeyFrame(const FrameInfo* fi);
    void SelectDecoder(uint32_t codec);
    void SetCurrentDecoder(IDecode* decoder);
    void DeleteVideoDecoders();
    // Open: the MJPEG adapter is made when missing (Close deletes it) and initialised; when its
    // library cannot be used it is deleted, and codec-5 frames find no decoder.
    void PrepareMJpegDecoder();
    void Pace(const FrameInfo* fi);
    // A paced frame of a kind (0 key, 1 predicted) took ms from the end of its wait to its picture.
    void NoteDecodeTime(int kind, uint32_t ms);
    // Holds a picture the decoder gives up at the end of the stream for one frame step.
    void PaceHeldPicture();
    // Waits up to ms (bounded) or until the graph stops or is woken after m_nWakeSeen was noted.
    void PaceWait(uint32_t ms);
    // While paused, holds the play thread before the next picture: until Start, Stop or a Reset
    // wakes it, or NextFrame allows one more picture. Picture requests made meanwhile get the
    // picture on screen.
    void HoldWhilePaused(IDecode* decoder);
    void ServeShownPicture(IDecode* decoder);
    void ClearSeekState();
    void ReleaseFramesAndPicture();
    // Open GOPs after a seek: false when the seek must start at the key frame before (the seek's
    // key frame is an H.264 I frame without IDR, or its target is a RASL picture of an H.265 CRA
    // key frame); otherwise true, and a RASL picture the decoder drops is taken off the skip.
    bool FollowSeekIntoOpenGop(const FrameInfo* fi, IDecode* decoder);
    // Hands a picture on (drawn, copied, announced, recorded): one the decoder gives now, or with
    // presentLast the one its last call gave unseen.
    int32_t ShowPicture(IDecode* decoder, const uint8_t* data, uint32_t length, const FrameInfo* fi,
                        bool last, bool presentLast);
    // A frame went into the decoder and gave no picture (yet): it is counted when its picture
    // comes out, or with an empty notice once more frames wait than a decoder holds back.
    void NoPictureYet();
    // Pictures came out of the decoder's end-of-stream drain: the frames still owed are counted.
    void SettleOwedFrames();
    // Notes the wake count: wakes from here on end the next wait.
    void NoteWakes() { m_nWakeSeen = m_nWakeCount.load(); }

    // ---- When the waits end -----------------------------------------------------------------
    // The conditions of every wait of the play thread (the pacing wait, the video hold and the
    // audio pause loop of a paused graph, the audio queue's retry) and of a client's picture
    // request, side by side. Each one ends once a stop has begun: Stop sets m_bStopped first, and
    // until the next Open no control, seek or reset makes the graph run or pause again (they
    // change the run state under m_runLock and refuse once it is set).
    bool StopBegun() const { return m_bStopped.load() != 0; }
    // The frame in hand is given up: stopped, or the running flag is down (a seek or reset).
    bool Halted() const { return StopBegun() || m_bRunning.load() == 0; }
    // Pacing: a wake (start, pause, step, reset) since the frame was taken, or halted.
    bool PaceWaitEnds() const { return Halted() || m_nWakeCount.load() != m_nWakeSeen; }
    // Video hold of a paused graph: resumed, one more picture allowed (a step or a seek), or halted.
    bool VideoHoldEnds() const { return Halted() || m_bPaused.load() == 0 || m_nStepCredit.load() > 0; }
    // Audio pause loop of a paused graph: resumed, a step (its sound is dropped), or halted.
    bool AudioHoldEnds() const {
        return Halted() || m_bPaused.load() == 0 || m_bStepping.load() != 0;
    }
    // A client's picture request (under m_requestLock): answered, or stopped.
    bool PictureWaitEnds() const { return m_bRequestDone || StopBegun(); }
    // The wait of the play thread: up to ms, or until the condition holds; woken by Wake.
    void WaitUntil(uint32_t ms, bool (CPlayGraph::*ends)() const);
    // The audio pause loop: true when the audio frame goes on, false when it is dropped (a step
    // while paused, a stop).
    bool HoldAudioWhilePaused();
    // The frames decoded since the last key frame of a file are kept, so that after the
    // end-of-file drain (which flushes the decoder's references) a file that grew can be decoded
    // on: the kept frames are decoded again without being shown, then the new ones follow.
    void KeepFrame(const uint8_t* data, uint32_t length);
    void ReplayKeptFrames(IDecode* decoder);
    // The decoder's DecodeVideo, counting frames in and pictures out.
    int32_t Decode(IDecode* decoder, const uint8_t* data, uint32_t length, uint8_t* picture, int32_t* width,
                   int32_t* height, bool alsoDraw);
    // Decodes one part of a frame and hands its picture on; the decoder's result.
    int32_t DecodePart(IDecode* decoder, const uint8_t* data, uint32_t length, const FrameInfo* fi,
                       bool last);
    void HandOutPicture(const uint8_t* picture, int32_t width, int32_t height);
    void ServeRequest(const uint8_t* picture, int32_t width, int32_t height);
    uint8_t* EnsurePicture();
    void EmptyNotice();
    int32_t NotifyDemux(const FrameInfo* fi);
    int32_t WriteRecord(const uint8_t* data, uint32_t length, const FrameInfo* fi);
    // Hands a video frame that reached the decoder to the recorder (its picture, or null).
    void RecordFrame(const FrameInfo* fi, const uint8_t* picture);
    void ApplyParserReset();
    void Wake();
    bool OnPlayThread() const;
    VideoRender* MakeRender(HWND window);

    // Picture buffer (play thread only): m_nPicCapWidth x m_nPicCapHeight pictures fit.
    std::unique_ptr<uint8_t[]> m_pPicture;
    int32_t m_nPicCapWidth = 0;
    int32_t m_nPicCapHeight = 0;

    std::atomic<HWND> m_hWnd{nullptr};
    std::atomic<int32_t> m_nWidth{352};
    std::atomic<int32_t> m_nHeight{288};
    uint32_t m_nCodec = 0;
    const FrameInfo* m_pFrameInfo = nullptr;

    // The current decoder (one of the owned ones below, or null). The play thread changes it and
    // the owned decoders under m_decoderLock; client threads read it under that lock.
    CLock m_decoderLock;
    IDecode* m_pDecoder = nullptr;
    IDecode* m_pH264Decoder = nullptr;
    IDecode* m_pH265Decoder = nullptr;
    IDecode* m_pMJpegDecoder = nullptr;
    // The graph's one audio decoder, made with the graph and kept for its whole life (its AAC
    // state carries over to the next port that takes the pooled graph), and its output buffer.
    AudioDecoder* m_pAudioDecoder = nullptr;
    std::unique_ptr<uint8_t[]> m_audioBuf;
    std::atomic<std::thread::id> m_playThreadId{};

    QuorrelParser m_parser;
    // Parser resets asked for since the last input: bit 0 keep the stream's format, bit 1 from
    // scratch, bit 2 the fresh start of Open.
    std::atomic<uint32_t> m_nParserReset{0};

    std::atomic<FrameOutputCallback> m_pFrameOutput{nullptr};
    std::atomic<uint32_t> m_nPort{0};
    std::atomic<uint32_t> m_filerate{25};
    std::atomic<uint32_t> m_nSpeedStep{25};
    std::atomic<uint32_t> m_nPlayMode{0};
    std::atomic<uint32_t> m_nCodecFlag{0};
    std::atomic<uint32_t> m_bDecodeOnly{0};
    std::atomic<uint32_t> m_bWantPictures{0};
    std::atomic<uint32_t> m_bPaused{0};
    std::atomic<uint32_t> m_bStepping{0};
    std::atomic<uint32_t> m_bRunning{1};
    // A stop has begun (Stop; cleared by Open and when the graph goes back to the pool).
    std::atomic<uint32_t> m_bStopped{0};
    // Orders the changes of the run state (running, paused, stepping, step credit, stopped)
    // between Open, Start, Pause, NextFrame, Reset and Stop.
    std::mutex m_runLock;
    std::atomic<uint32_t> m_bKeyFrameSeen{0};
    std::atomic<uint32_t> m_bFirstKeyDone{0};
    std::atomic<uint32_t> m_bVideoInput{1};
    std::atomic<uint32_t> m_bSound{0};
    std::atomic<uint64_t> m_nFirstTimeStamp{0};
    std::atomic<uint64_t> m_nCurTimeStamp{0};
    std::atomic<uint32_t> m_nFramesSinceKey{0};
    std::atomic<uint64_t> m_nDecodedFrames{0};

    // Seeks and single steps (play thread unless atomic): pictures to decode unseen before the
    // seek's target; no empty notice until the target is shown; the first paced frame after a
    // seek or a step is due at once; frames given to the decoder whose picture has not come out;
    // pictures a paused graph may still show (NextFrame adds one, a seek sets one).
    uint32_t m_nSeekSkip = 0;
    // Counting by tags (a seek that reads from the key frame before its own): the next frame's
    // tag (-1: frames are not tagged), and the tag of the seek's key frame; pictures of frames
    // tagged below it are not counted (0: every picture counts).
    int64_t m_nTagNext = -1;
    int64_t m_nSeekKeyTag = 0;
    // The seek's key frame is still to come (and is looked at); a retry from the key frame before
    // is possible; the frames after an H.265 CRA key frame are looked at for RASL pictures; the
    // seek needs the key frame before.
    bool m_bSeekAtKey = false;
    bool m_bSeekMayRetry = false;
    bool m_bSeekCountRasl = false;
    bool m_bSeekRetry = false;
    bool m_bSeekShowPending = false;
    bool m_bPaceFromNow = false;
    uint32_t m_nOwedFrames = 0;
    std::atomic<int32_t> m_nStepCredit{0};
    // Picture requests made so far: a held play thread serves each new one once.
    uint64_t m_nRequestSeq = 0;
    // Frames since the last key frame of a file (play thread): their bytes one after the other
    // and each one's length; false once they no longer fit the bound (or for a stream).
    std::vector<uint8_t> m_keptBytes;
    std::vector<uint32_t> m_keptLengths;
    bool m_bKeeping = false;
    // Frames given to the current decoder and pictures it gave since it was last empty; pictures
    // it held at the last key frame and gave since; it was drained at the end of the file. (The
    // pictures decoded again after a drain are not shown: m_nSeekSkip counts them.)
    uint32_t m_nDecoderIn = 0;
    uint32_t m_nDecoderOut = 0;
    uint32_t m_nHeldAtKey = 0;
    uint32_t m_nOutSinceKey = 0;
    bool m_bDrained = false;

    // Pacing (play thread, but Start moves the due tick).
    uint8_t m_bPaceRestart = 1;
    uint32_t m_nFrameInterval = 0;
    std::atomic<double> m_dSpeedFactor{1.0};
    std::atomic<uint32_t> m_nDueTick{0};
    int32_t m_nPrevSubType = -1;
    // How long decoding a key frame [0] and a predicted frame [1] takes, measured as they play
    // (ms, a running mean; below 0 before the first one): a frame's wait ends that much before
    // it is due, so that its picture comes out when it is due, however long its kind takes.
    double m_dDecodeMs[2] = {-1.0, -1.0};
    uint32_t m_nPrevKeyTimeStamp = 0;
    int32_t m_nPrevKeyDelta = 0;
    std::atomic<uint32_t> m_nFixedFps{0};

    mutable std::mutex m_timeLock; // the key frame's date-time
    uint32_t m_keyDateTime[6] = {};
    std::atomic<uint32_t> m_nKeyTimeStamp{0};
    uint32_t m_nAudioBacklog = 0;

    // What the reports hand the client (play thread only).
    AnalysisAlert m_alerts[10] = {};
    TripLine m_tripLines[20] = {};
    uint8_t m_pChecksumReport[4] = {};

    mutable std::mutex m_waterInfoLock;
    ORVANE_WaterInfoCallBack m_pWaterInfoCallBack = nullptr;
    void* m_pWaterInfoUser = nullptr;

    // Recording: the writer and the record type, under one lock for start, stop, write and the
    // close at Stop.
    std::mutex m_recordLock;
    DecodeConver* m_pRecorder = nullptr;
    std::atomic<uint32_t> m_nFileType{0};

    std::atomic<uint32_t> m_bHaveKeyFrame{0};

    // Picture request: the client's destination, filled by the play thread under the lock.
    std::mutex m_requestCallLock; // one client request at a time
    std::mutex m_requestLock;
    std::condition_variable m_requestCv;
    std::atomic<uint8_t> m_bPictureRequest{0};
    std::vector<uint8_t>* m_pRequestOut = nullptr;
    int32_t m_nRequestWidth = 0;
    int32_t m_nRequestHeight = 0;
    bool m_bRequestDone = false;

    std::atomic<uint32_t> m_nRenderMode{RENDER_MODE_OPENGL};

    // Wakes the pacing wait and the paused audio wait at once on stop, reset and start. The count
    // grows under the lock; the play thread notes it when it takes a frame (m_nWakeSeen), so a
    // wake that lands before the wait begins (during the client's demux callback, say) ends the
    // wait as well.
    std::mutex m_waitLock;
    std::condition_variable m_waitCv;
    std::atomic<uint64_t> m_nWakeCount{0};
    uint64_t m_nWakeSeen = 0;
};

// CRC-32 of ISO-HDLC (zlib's): 0xCBF43926 for "123456789".
uint32_t Crc32(const uint8_t* data, uint32_t length);

// The FFmpeg decoder of a codec (2 H.264, 4 H.265), or null for any other codec.
IDecode* CreateFfmpegVideoDecoder(uint32_t codec);

// Test hooks.
// Makes the video decoder of a codec (2, 4) instead of the FFmpeg decoders; null keeps the
// built-in choice.
typedef IDecode* (*PlayGraphDecoderFactory)(uint32_t codec);
extern std::atomic<PlayGraphDecoderFactory> g_pPlayGraphDecoderFactory;
// The tick source of the pacing (GetTickCount when null).
typedef DWORD (*PlayGraphTickSource)();
extern std::atomic<PlayGraphTickSource> g_pPlayGraphTickSource;
// When set, receives every pacing wait (port, ms) instead of the graph waiting.
typedef void (*PlayGraphPaceHook)(uint32_t port, uint32_t ms);
extern std::atomic<PlayGraphPaceHook> g_pPlayGraphPaceHook;
// Called on the play thread, under the wait lock, as a pacing wait (port, ms) begins.
typedef void (*PlayGraphWaitObserver)(uint32_t port, uint32_t ms);
extern std::atomic<PlayGraphWaitObserver> g_pPlayGraphWaitObserver;
// Makes the recording writer of a type instead of CreateDecodeConver.
typedef DecodeConver* (*PlayGraphWriterFactory)(uint32_t type);
extern std::atomic<PlayGraphWriterFactory> g_pPlayGraphWriterFactory;
