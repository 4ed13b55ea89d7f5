// Play graph lifecycle, settings, queries, recording and the picture request.
#include "engine/PlayGraph.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <new>

#include "common/DebugPrint.h"
#include "decode/AudioDecoder.h"
#include "decode/IDecode.h"
#include "record/DecodeConver.h"

std::atomic<PlayGraphDecoderFactory> g_pPlayGraphDecoderFactory{nullptr};
// While this is null, Start reads GetTickCount.
std::atomic<PlayGraphTickSource> g_pPlayGraphTickSource{nullptr};
std::atomic<PlayGraphPaceHook> g_pPlayGraphPaceHook{nullptr};
// While this is null, StartRecord makes its writer with CreateDecodeConver.
std::atomic<PlayGraphWriterFactory> g_pPlayGraphWriterFactory{nullptr};
std::atomic<PlayGraphWaitObserver> g_pPlayGraphWaitObserver{nullptr};

namespace {
// Request bits that may pile up in m_nParserReset until ApplyParserReset takes them; when several
// are set, the open bit wins over full, and full over keep.
constexpr uint32_t PARSER_RESET_KEEP = 1;
constexpr uint32_t PARSER_RESET_FULL = 2;
constexpr uint32_t PARSER_RESET_OPEN = 4;

bool IsRecordType(uint32_t type) {
    return type == 0 || type == 2 || type == 4;
}
} // namespace

CPlayGraph::CPlayGraph() {
    DebugPrint("CPlayGraph\n");
    m_parser.Create();
    // The audio decoder and its output buffer belong to the graph, not to one stream: Open and
    // Close leave them in place.
    m_pAudioDecoder = new AudioDecoder();
    m_audioBuf.reset(new uint8_t[AUDIO_DECODER_OUT_SIZE]);
}

CPlayGraph::~CPlayGraph() {
    DebugPrint("~CPlayGraph\n");
    Wake();
    m_playClock.Stop();
    DeleteVideoDecoders();
    delete m_pAudioDecoder;
    m_pAudioDecoder = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_recordLock);
        if (m_pRecorder != nullptr) {
            if (m_nFileType.load() != 0) m_pRecorder->Close();
            delete m_pRecorder;
            m_pRecorder = nullptr;
        }
    }
    m_parser.Destroy();
}

int32_t CPlayGraph::Open(const PlayGraphParams& p) {
    // What the pool released is made again (a failed allocation leaves the part out: no sound,
    // no parsing, as for any other allocation failure of the graph).
    m_parser.Create();
    if (m_pAudioDecoder == nullptr) m_pAudioDecoder = new (std::nothrow) AudioDecoder();
    if (m_audioBuf == nullptr) m_audioBuf.reset(new (std::nothrow) uint8_t[AUDIO_DECODER_OUT_SIZE]);
    m_filerate.store(25);
    m_nSpeedStep.store(25);
    m_nFixedFps.store(0);
    m_nCodecFlag.store(0);
    m_nFirstTimeStamp.store(0);
    m_nCurTimeStamp.store(0);
    m_nFramesSinceKey.store(0);
    m_nDecodedFrames.store(0);
    m_nAudioBacklog = 0;
    m_bKeyFrameSeen.store(0);
    m_bFirstKeyDone.store(0);
    m_bVideoInput.store(1);
    m_bSound.store(0);
    {
        std::lock_guard<std::mutex> run(m_runLock);
        m_bStopped.store(0);
        m_bRunning.store(1);
        m_bPaused.store(0);
        m_bStepping.store(0);
    }

    m_pFrameOutput.store(p.frameOutput);
    m_nPort.store(p.port);
    m_bDecodeOnly.store(p.decodeOnly != 0 ? 1 : 0);
    m_bWantPictures.store(p.wantPictures != 0 ? 1 : 0);
    SetCurrentDecoder(nullptr);
    m_hWnd.store(p.window);

    m_bPaceRestart = 1;
    m_nFrameInterval = 0;
    m_dSpeedFactor.store(1.0);
    m_nPrevSubType = -1;
    m_nPrevKeyDelta = 0;
    m_dDecodeMs[0] = m_dDecodeMs[1] = -1.0;

    if (!p.decodeOnly)
        m_playClock.Init(p.port, p.displayBufCount, m_nWidth.load() * m_nHeight.load() * 3 / 2,
                         p.frameOutput);

    m_nPlayMode.store(p.playMode);
    m_nCodec = 0;
    // The parser starts afresh before the play thread's first input.
    m_nParserReset.store(PARSER_RESET_OPEN);
    {
        std::lock_guard<std::mutex> guard(m_timeLock);
        std::memset(m_keyDateTime, 0, sizeof(m_keyDateTime));
    }
    m_nKeyTimeStamp.store(0);
    ClearSeekState();
    {
        std::lock_guard<std::mutex> run(m_runLock);
        m_nStepCredit.store(0);
    }
    PrepareMJpegDecoder();
    m_keptBytes.clear();
    m_keptLengths.clear();
    m_bKeeping = false;
    m_nDecoderIn = m_nDecoderOut = 0;
    m_nHeldAtKey = m_nOutSinceKey = 0;
    m_bDrained = false;
    return 0;
}

int32_t CPlayGraph::Start() {
    {
        // Once a stop has begun nothing starts the graph again before the next Open (the timer
        // started here is killed by that stop when it came first).
        std::lock_guard<std::mutex> run(m_runLock);
        if (StopBegun()) return -1;
        if (!m_bDecodeOnly.load()) {
            m_playClock.SetPause(0);
            m_playClock.m_videoQueue.SetEnable(1);
            m_playClock.StartTimer();
        }
        m_bPaused.store(0);
        m_bRunning.store(1);
        m_nStepCredit.store(0);
        PlayGraphTickSource tick = g_pPlayGraphTickSource.load();
        m_nDueTick.store(tick != nullptr ? tick() : GetTickCount());
    }
    Wake();
    return 0;
}

int32_t CPlayGraph::Pause() {
    {
        std::lock_guard<std::mutex> run(m_runLock);
        if (StopBegun()) return -1;
        if (!m_bDecodeOnly.load()) m_playClock.SetPause(1);
        m_bPaused.store(1);
    }
    // A frame waiting for its pacing goes to the pause hold at once instead of being shown.
    Wake();
    return 0;
}

int32_t CPlayGraph::NextFrame() {
    if (Pause() != 0) return 0; // stopped: nothing to step
    // A decode-only graph has no play clock; its step goes to the decode callback as well.
    if (!m_bDecodeOnly.load()) m_playClock.RenderOne();
    {
        std::lock_guard<std::mutex> run(m_runLock);
        if (StopBegun()) return 0;
        m_bStepping.store(1);
        // One more picture passes the pause hold.
        m_nStepCredit.fetch_add(1);
    }
    Wake();
    return 0;
}

void CPlayGraph::BeginSeek(uint32_t skip, uint32_t framesBeforeKey, bool atKey, bool mayRetry) {
    IDecode* decoder = m_pDecoder; // only this thread changes it
    if (decoder != nullptr) decoder->Flush();
    m_nDecoderIn = m_nDecoderOut = 0; // the flushed decoder holds nothing
    m_bDrained = false;
    m_nSeekSkip = skip;
    m_nSeekKeyTag = framesBeforeKey;
    m_nTagNext = framesBeforeKey > 0 ? 0 : -1;
    m_bSeekAtKey = atKey && framesBeforeKey == 0;
    m_bSeekMayRetry = mayRetry && m_bSeekAtKey;
    m_bSeekCountRasl = false;
    m_bSeekRetry = false;
    m_bSeekShowPending = true;
    m_bPaceFromNow = true;
    m_nOwedFrames = 0;
    // A paused graph shows the seek's target, then holds again.
    std::lock_guard<std::mutex> run(m_runLock);
    if (m_bPaused.load() && !StopBegun()) m_nStepCredit.store(1);
}

// The frames kept for a growing file and the picture buffer (made again for the next picture
// that needs it).
void CPlayGraph::ReleaseFramesAndPicture() {
    std::vector<uint8_t>().swap(m_keptBytes);
    std::vector<uint32_t>().swap(m_keptLengths);
    m_bKeeping = false;
    m_pPicture.reset();
    m_nPicCapWidth = m_nPicCapHeight = 0;
}

// A seek's skip count, frame tags and retry state, the pacing restart and the frames owed a
// picture: nothing of an earlier seek or stream carries into the next one.
void CPlayGraph::ClearSeekState() {
    m_nSeekSkip = 0;
    m_nSeekKeyTag = 0;
    m_nTagNext = -1;
    m_bSeekAtKey = m_bSeekMayRetry = m_bSeekCountRasl = m_bSeekRetry = false;
    m_bSeekShowPending = false;
    m_bPaceFromNow = false;
    m_nOwedFrames = 0;
}

int32_t CPlayGraph::Stop() {
    {
        // First: from here every wait ends and no control makes the graph run or pause again.
        std::lock_guard<std::mutex> run(m_runLock);
        m_bStopped.store(1);
        m_bRunning.store(0);
        m_bPaused.store(0);
        m_bStepping.store(0);
        m_nStepCredit.store(0);
    }
    Wake();
    {
        // A client waiting for a picture returns now (it tests the stop under this lock).
        std::lock_guard<std::mutex> request(m_requestLock);
    }
    m_requestCv.notify_all();
    Reset(2);
    {
        std::lock_guard<std::mutex> guard(m_recordLock);
        if (m_pRecorder != nullptr) m_pRecorder->Close();
    }
    if (!m_bDecodeOnly.load()) {
        m_playClock.SetPause(1);
        m_playClock.KillTimer();
        m_playClock.StopAudioThread();
    }
    m_bHaveKeyFrame.store(0);
    Wake();
    return 0;
}

int32_t CPlayGraph::Reset(int32_t mode) {
    bool queues = m_bDecodeOnly.load() == 0;
    switch (mode) {
    case 0:
    case 3:
        if (queues) {
            m_playClock.m_videoQueue.Reset();
            m_playClock.m_audioQueue.Reset();
            m_playClock.m_videoQueue.SetEnable(1);
        }
        m_bKeyFrameSeen.store(0);
        {
            // A reset after a stop has begun does not set the graph running again.
            std::lock_guard<std::mutex> run(m_runLock);
            if (!StopBegun()) m_bRunning.store(1);
        }
        m_nParserReset.fetch_or(mode == 0 ? PARSER_RESET_KEEP : PARSER_RESET_FULL);
        break;
    case 1:
        if (queues) m_playClock.m_videoQueue.Reset();
        break;
    case 2:
        if (queues) {
            m_playClock.m_videoQueue.SetEnable(0);
            m_playClock.m_videoQueue.Reset();
            m_nParserReset.fetch_or(PARSER_RESET_KEEP);
        }
        {
            std::lock_guard<std::mutex> run(m_runLock);
            m_bRunning.store(0);
        }
        break;
    default:
        return 0;
    }
    Wake();
    return 0;
}

void CPlayGraph::ApplyParserReset() {
    // Reading and clearing are one step, so a request made just afterwards is kept for the next
    // call.
    uint32_t reset = m_nParserReset.exchange(0);
    if (reset == 0) return;
    if (reset & PARSER_RESET_OPEN)
        m_parser.Reset(0, m_nPort.load() == 100 ? 5 : 0);
    else if (reset & PARSER_RESET_FULL)
        m_parser.Reset(0, 0);
    else
        m_parser.Reset(1, 0);
}

int32_t CPlayGraph::Close() {
    Wake();
    m_playClock.Stop();
    DeleteVideoDecoders();
    // A stopped graph holds on to nothing large (a stopped player may wait a while for its last
    // user): not the frames of its last file, not the picture buffer (made again for the next
    // picture that needs it).
    ReleaseFramesAndPicture();
    // The play thread ends here: a later thread given the same id (a client thread, say) must
    // not be taken for it by the display controls, which lock only off the play thread.
    m_playThreadId.store(std::thread::id{});
    return 0;
}

void CPlayGraph::Wake() {
    {
        // The count changes under the lock the waiters use. Otherwise a thread that had just
        // checked it, but was not asleep yet, could miss the notification and sleep on.
        std::lock_guard<std::mutex> guard(m_waitLock);
        m_nWakeCount.fetch_add(1);
    }
    m_waitCv.notify_all();
}

// Lets code tell whether it runs on the play thread itself, for instance inside a callback, where
// waiting for that thread would never end.
bool CPlayGraph::OnPlayThread() const {
    return m_playThreadId.load() == std::this_thread::get_id();
}

// ---- settings -------------------------------------------------------------------------------

int32_t CPlayGraph::SetSpeed(uint32_t step) {
    m_nSpeedStep.store(step);
    int32_t s = static_cast<int32_t>(step);
    // The factor is the inverse of the speed: step 50 gives 0.5 and step 5 gives 5.0. Step 0, or
    // one that turns negative as a signed value, is stored but leaves the factor as it was.
    if (!m_bDecodeOnly.load() && s > 0) m_dSpeedFactor.store(25.0 / s);
    return 0;
}

bool CPlayGraph::SetPlayFPS(int32_t fps) {
    if (fps < 0 || fps > 250) return false;
    if (fps == 0) {
        // Going back from a fixed rate uses the speed step that was stored all along, so the
        // earlier speed returns.
        SetSpeed(m_nSpeedStep.load());
        m_nFixedFps.store(0);
    } else {
        m_nFixedFps.store(static_cast<uint32_t>(fps));
    }
    return true;
}

int32_t CPlayGraph::SetSoundInput(uint32_t on) {
    m_bSound.store(on);
    return 0;
}

int32_t CPlayGraph::SetVideoInput(uint32_t on) {
    m_bVideoInput.store(on);
    return 0;
}

// ---- queries --------------------------------------------------------------------------------

int32_t CPlayGraph::GetBufferedCount(uint32_t* count) {
    if (m_bDecodeOnly.load()) {
        // The count is set even on failure, so a caller that ignores the result does not read an
        // old value.
        if (count != nullptr) *count = 0;
        return -1;
    }
    if (count != nullptr) *count = m_playClock.m_videoQueue.GetCount();
    return 0;
}

// Milliseconds since the first time stamp, which counts in seconds; the frames since the last key
// frame fill in the part below a second. Stamps 1000 and 1010 at rate 25 with 5 frames since the
// key frame give 10 * 1000 + 40 * 5 = 10200. A current stamp of 0 gives 0.
uint64_t CPlayGraph::GetPlayedTime() const {
    uint64_t cur = m_nCurTimeStamp.load();
    if (cur == 0) return 0;
    uint64_t first = m_nFirstTimeStamp.load();
    uint32_t rate = m_filerate.load();
    // Rate 0 would divide by zero below.
    if (rate == 0) rate = 25;
    // A stream whose clock steps back behind its first stamp counts from 0, not from a wrap.
    uint64_t seconds = cur > first ? cur - first : 0;
    return seconds * 1000 + static_cast<uint64_t>(1000 / rate) * m_nFramesSinceKey.load();
}

uint64_t CPlayGraph::GetCurTimeStamp() const {
    return m_nCurTimeStamp.load();
}

uint32_t CPlayGraph::GetPlayFPS() const {
    // A fixed rate is the playing rate; otherwise the stream's rate at the speed step.
    const uint32_t fixed = m_nFixedFps.load();
    if (fixed != 0) return fixed;
    if (m_bDecodeOnly.load()) return m_filerate.load();
    // Rate 30 at step 50 gives 30 * 50 / 25 = 60. The product is formed in 64 bits and the result
    // is rounded down.
    return static_cast<uint32_t>(static_cast<uint64_t>(m_filerate.load()) * m_nSpeedStep.load() / 25);
}

uint32_t CPlayGraph::GetFileFrameRate() const {
    return m_filerate.load();
}

int32_t CPlayGraph::GetPictureWidth() const {
    return m_nWidth.load();
}

int32_t CPlayGraph::GetPictureHeight() const {
    return m_nHeight.load();
}

uint32_t CPlayGraph::GetCodecFlag() const {
    return m_nCodecFlag.load();
}

// Writes year, month, day, hour, minute and second as six 32-bit values, so out needs room for 24
// bytes.
void CPlayGraph::GetCurrentTime(uint8_t* out) const {
    if (out == nullptr) return;
    uint32_t values[6];
    if (m_parser.GetStreamKind() == 5) {
        uint32_t rate = m_filerate.load();
        if (rate == 0) rate = 25;
        // Whole seconds are added to the key frame's stamp: 60 frames at rate 25 add 2.
        uint32_t t = m_nKeyTimeStamp.load() + m_nFramesSinceKey.load() / rate;
        std::time_t when = static_cast<std::time_t>(t);
        // localtime_r writes into our own record: no result shared between threads.
        std::tm local = {};
        const std::tm* tm = localtime_r(&when, &local);
        // On failure the caller's buffer stays unchanged.
        if (tm == nullptr) return;
        values[0] = static_cast<uint32_t>(tm->tm_year + 1900);
        values[1] = static_cast<uint32_t>(tm->tm_mon + 1);
        values[2] = static_cast<uint32_t>(tm->tm_mday);
        values[3] = static_cast<uint32_t>(tm->tm_hour);
        values[4] = static_cast<uint32_t>(tm->tm_min);
        values[5] = static_cast<uint32_t>(tm->tm_sec);
    } else {
        // The lock keeps the six values together, so a date is not read half old and half new.
        std::lock_guard<std::mutex> guard(m_timeLock);
        std::memcpy(values, m_keyDateTime, sizeof(values));
    }
    // Copied as bytes because out is a byte pointer and need not be aligned for 32-bit values.
    std::memcpy(out, values, sizeof(values));
}

// ---- recording ------------------------------------------------------------------------------

int32_t CPlayGraph::StartRecord(const char* path, uint32_t type, const uint8_t* head, uint32_t headLength) {
    if (path == nullptr || !IsRecordType(type)) return 0;
    // MP4 recordings hold H.264 and H.265 only (an MJPEG stream records as AVI or raw).
    if (type == 4 && m_nCodecFlag.load() == 5) return 0;
    std::lock_guard<std::mutex> guard(m_recordLock);
    if (m_pRecorder != nullptr) {
        m_pRecorder->Close();
        delete m_pRecorder;
        m_pRecorder = nullptr;
    }
    m_nFileType.store(type);
    PlayGraphWriterFactory factory = g_pPlayGraphWriterFactory.load();
    DecodeConver* writer = factory != nullptr ? factory(type) : CreateDecodeConver(type);
    if (writer == nullptr) return 0;
    m_pRecorder = writer;
    if (writer->Open(path) < 1) return 0;
    if (head != nullptr && headLength > 0) writer->WriteHead(head, headLength);
    return 1;
}

int32_t CPlayGraph::StopRecord(bool* failed) {
    std::lock_guard<std::mutex> guard(m_recordLock);
    if (failed != nullptr) *failed = false;
    if (!IsRecordType(m_nFileType.load())) return -1;
    m_nFileType.store(0);
    if (m_pRecorder == nullptr) return -1;
    const int32_t result = m_pRecorder->Close();
    if (failed != nullptr) *failed = m_pRecorder->Failed();
    return result;
}

int32_t CPlayGraph::WriteRecord(const uint8_t* data, uint32_t length, const FrameInfo* fi) {
    // Held through the whole write, so the writer cannot be closed or deleted by another thread
    // while proc uses it.
    std::lock_guard<std::mutex> guard(m_recordLock);
    if (!IsRecordType(m_nFileType.load())) return -1;
    if (m_pRecorder == nullptr) return 0;
    return m_pRecorder->proc(data, length, static_cast<uint32_t>(m_nWidth.load()),
                             static_cast<uint32_t>(m_nHeight.load()), m_filerate.load(), fi);
}

// ---- picture request ------------------------------------------------------------------------

int32_t CPlayGraph::RequestPicture(std::vector<uint8_t>* out, int32_t* width, int32_t* height,
                                   uint32_t timeoutMs) {
    if (out == nullptr || m_bDecodeOnly.load() || StopBegun()) return 0;
    std::lock_guard<std::mutex> one(m_requestCallLock);
    std::unique_lock<std::mutex> lock(m_requestLock);
    // The answer of an earlier request is forgotten before this one is published.
    m_bRequestDone = false;
    m_pRequestOut = out;
    m_nRequestWidth = 0;
    m_nRequestHeight = 0;
    m_bPictureRequest.store(1);
    {
        // A play thread held by a pause answers with the picture on screen.
        std::lock_guard<std::mutex> guard(m_waitLock);
        ++m_nRequestSeq;
    }
    m_waitCv.notify_all();
    // A stop ends the wait at once.
    const bool ended =
        m_requestCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return PictureWaitEnds(); });
    const bool served = ended && m_bRequestDone;
    // Whatever happened, the play thread no longer writes into the caller's vector.
    m_pRequestOut = nullptr;
    m_bPictureRequest.store(0);
    if (!served) return 0;
    m_bRequestDone = false;
    if (width != nullptr) *width = m_nRequestWidth;
    if (height != nullptr) *height = m_nRequestHeight;
    return 1;
}

void CPlayGraph::ServeRequest(const uint8_t* picture, int32_t width, int32_t height) {
    std::lock_guard<std::mutex> guard(m_requestLock);
    // Nothing is copied once the caller has timed out or been answered, so one request gets one
    // picture.
    if (m_pRequestOut == nullptr || m_bRequestDone) return;
    // Packed 4:2:0 size: 352x288 gives 152064 bytes, which the picture buffer must hold.
    size_t bytes = static_cast<size_t>(width) * height * 3 / 2;
    try {
        m_pRequestOut->assign(picture, picture + bytes);
    } catch (const std::bad_alloc&) {
        return; // the request stays for the next picture
    }
    m_nRequestWidth = width;
    m_nRequestHeight = height;
    // Set only after the copy and the sizes are complete, since it is what ends the caller's wait.
    m_bRequestDone = true;
    m_pRequestOut = nullptr;
    m_bPictureRequest.store(0);
    m_requestCv.notify_all();
}

// ---- water info, pool -----------------------------------------------------------------------

void CPlayGraph::OnReturnToPool() {
    // Nothing of this port may reach the next player, of any port: every member goes back to
    // what a new graph has (the render mode to the default; the next player gives its port's).
    SetWaterInfoCallBack(nullptr, nullptr);
    {
        std::lock_guard<std::mutex> guard(m_recordLock);
        if (m_pRecorder != nullptr) {
            if (m_nFileType.load() != 0) m_pRecorder->Close();
            delete m_pRecorder;
            m_pRecorder = nullptr;
        }
        m_nFileType.store(0);
    }
    {
        std::lock_guard<std::mutex> guard(m_requestLock);
        m_pRequestOut = nullptr;
        m_bRequestDone = false;
        m_nRequestWidth = m_nRequestHeight = 0;
        m_bPictureRequest.store(0);
    }
    m_playClock.KillTimer();
    m_playClock.Stop();
    DeleteVideoDecoders();
    // The parser goes with its buffer and its knowledge of the stream (the stream kind too).
    m_parser.Destroy();
    m_parser.Create();
    m_nParserReset.store(0);
    delete m_pAudioDecoder;
    m_pAudioDecoder = nullptr;
    m_audioBuf.reset();
    ReleaseFramesAndPicture();

    m_hWnd.store(nullptr);
    m_nWidth.store(352);
    m_nHeight.store(288);
    m_nCodec = 0;
    m_pFrameInfo = nullptr;
    m_playThreadId.store(std::thread::id{});
    m_pFrameOutput.store(nullptr);
    m_nPort.store(0);
    m_filerate.store(25);
    m_nSpeedStep.store(25);
    m_nPlayMode.store(0);
    m_nCodecFlag.store(0);
    m_bDecodeOnly.store(0);
    m_bWantPictures.store(0);
    {
        std::lock_guard<std::mutex> run(m_runLock);
        m_bPaused.store(0);
        m_bStepping.store(0);
        m_bRunning.store(1);
        m_bStopped.store(0);
        m_nStepCredit.store(0);
    }
    m_bFast.store(0);
    m_bKeyFrameSeen.store(0);
    m_bFirstKeyDone.store(0);
    m_bHaveKeyFrame.store(0);
    m_bVideoInput.store(1);
    m_bSound.store(0);
    m_nFirstTimeStamp.store(0);
    m_nCurTimeStamp.store(0);
    m_nFramesSinceKey.store(0);
    m_nDecodedFrames.store(0);
    ClearSeekState();
    m_nDecoderIn = m_nDecoderOut = 0;
    m_nHeldAtKey = m_nOutSinceKey = 0;
    m_bDrained = false;
    m_bPaceRestart = 1;
    m_nFrameInterval = 0;
    m_dSpeedFactor.store(1.0);
    m_nDueTick.store(0);
    m_nPrevSubType = -1;
    m_dDecodeMs[0] = m_dDecodeMs[1] = -1.0;
    m_nPrevKeyTimeStamp = 0;
    m_nPrevKeyDelta = 0;
    m_nFixedFps.store(0);
    {
        std::lock_guard<std::mutex> guard(m_timeLock);
        std::memset(m_keyDateTime, 0, sizeof(m_keyDateTime));
    }
    m_nKeyTimeStamp.store(0);
    m_nAudioBacklog = 0;
    std::memset(m_alerts, 0, sizeof(m_alerts));
    std::memset(m_tripLines, 0, sizeof(m_tripLines));
    std::memset(m_pChecksumReport, 0, sizeof(m_pChecksumReport));
    m_nRenderMode.store(RENDER_MODE_OPENGL);
}

void CPlayGraph::SetWaterInfoCallBack(ORVANE_WaterInfoCallBack callback, void* user) {
    // Callback and user pointer change together under the lock, so a reader cannot get the one
    // with the other's predecessor.
    std::lock_guard<std::mutex> guard(m_waterInfoLock);
    m_pWaterInfoCallBack = callback;
    m_pWaterInfoUser = user;
}

void CPlayGraph::GetWaterInfoCallBack(ORVANE_WaterInfoCallBack* callback, void** user) const {
    std::lock_guard<std::mutex> guard(m_waterInfoLock);
    // Either output may be null when the caller wants just one of the two.
    if (callback != nullptr) *callback = m_pWaterInfoCallBack;
    if (user != nullptr) *user = m_pWaterInfoUser;
}
