#include "engine/Player.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>

#include "api/CallBackManager.h"
#include "api/PortManager.h"
#include "common/DebugPrint.h"
#include "common/PathDirectories.h"
#include "engine/PlayGraphPool.h"
#include "source/DataManager.h"
#include "video/DisplayManager.h"

std::atomic<int32_t> g_nPlayerInputThrow{0};
std::atomic<int32_t> g_nPlayerThreadFail{0};

namespace {

thread_local int32_t t_nEnginePort = -1;
thread_local CPlayer* t_pPlayThreadPlayer = nullptr;

// Marks the current thread as running engine work of a port for the scope.
struct EngineScope {
    explicit EngineScope(int32_t port) : m_nPrevious(t_nEnginePort) { t_nEnginePort = port; }
    ~EngineScope() { t_nEnginePort = m_nPrevious; }
    int32_t m_nPrevious;
};

// Test hook helper: true (and one step used) while the counter is above 0.
bool TakeInjected(std::atomic<int32_t>& counter) {
    int32_t pending = counter.load();
    while (pending > 0) {
        if (counter.compare_exchange_weak(pending, pending - 1)) return true;
    }
    return false;
}

CCallBackManager* RegistryOf(int32_t port) {
    return IsValidPort(port) ? g_portManager.m_pCallBack[port].load() : nullptr;
}

void TraceCaught(const char* where, const std::exception* e) {
    if (e != nullptr)
        DebugPrint("Exception: %s %s\n", where, e->what());
    else
        DebugPrint("Exception: %s unknown exception!\n", where);
}

// The file-end threads: each calls the client's file-end callback once. They are not waited for
// by the play thread; finished ones are joined when the next one starts, the rest at unload.
struct FileEndThreads {
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex lock;
    std::vector<Entry> entries;

    // Destroyed after the port manager (which constructs it, see PrepareFileEndThreads): every
    // thread is joined before the registry goes.
    ~FileEndThreads() {
        JoinAll();
        DebugPrint("OrvaneModule: unload: file-end threads joined\n");
    }

    void Launch(void (*body)(int32_t), int32_t port) {
        std::lock_guard<std::mutex> guard(lock);
        for (auto it = entries.begin(); it != entries.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        entries.push_back(Entry{std::thread([body, port, done] {
                                    body(port);
                                    done->store(true);
                                }),
                                done});
    }

    void JoinAll() {
        std::vector<Entry> taken;
        {
            std::lock_guard<std::mutex> guard(lock);
            taken.swap(entries);
        }
        for (Entry& e : taken) {
            if (e.thread.get_id() == std::this_thread::get_id())
                e.thread.detach(); // a callback unloading the library: it cannot wait for itself
            else
                e.thread.join();
        }
    }
};

FileEndThreads& FileEnds() {
    static FileEndThreads threads;
    return threads;
}

} // namespace

int32_t CurrentEnginePort() {
    return t_nEnginePort;
}

CEnginePortScope::CEnginePortScope(int32_t port) : m_nPrevious(t_nEnginePort) {
    t_nEnginePort = port;
}

CEnginePortScope::~CEnginePortScope() {
    t_nEnginePort = m_nPrevious;
}

void JoinFileEndThreads() {
    FileEnds().JoinAll();
}

void PrepareFileEndThreads() {
    FileEnds();
}

CPlayer::CPlayer(int32_t port)
    : m_nTimerType(port < 16 ? 1 : 2), m_nPort(port), m_pReadBuf(new uint8_t[PLAYER_READ_BUF_SIZE]) {
    std::memset(m_pReadBuf.get(), 0, PLAYER_READ_BUF_SIZE);
    if (IsValidPort(port)) {
        m_pQMFile = g_portManager.m_pDataManager[port];
        m_pDisplayManager = g_portManager.m_pDisplay[port];
    }
    m_pGraph = g_playGraphPool.Acquire();
    // A pooled graph carries nothing of its last port: the port's own render mode is given.
    if (IsValidPort(port)) m_pGraph->SetRenderMode(g_portManager.m_nRenderMode[port]);
    m_hPicEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

CPlayer::~CPlayer() {
    // Unload and a failed CheckPort delete players that may still play: the play thread is
    // stopped and waited for before anything it uses goes away.
    if (m_playThread.joinable() && !OnPlayThread()) Stop();
    if (m_playThread.joinable()) {
        if (OnPlayThread())
            m_playThread.detach();
        else
            m_playThread.join();
    }
    if (m_pGraph != nullptr) {
        try {
            m_pGraph->StopRecord();
        } catch (...) {
            OutputDebugStringA("Exception: m_RecordFile unknown exception!\n");
        }
        // The next player (of any port) must not see this port's analysis callback or a
        // picture request left waiting.
        m_pGraph->OnReturnToPool();
        g_playGraphPool.Release(m_pGraph);
        m_pGraph = nullptr;
    }
    ClearPendingPicture();
    if (m_hPicEvent != nullptr) CloseHandle(m_hPicEvent);
    m_hPicEvent = nullptr;
}

bool CPlayer::OnPlayThread() const {
    return m_playThreadId.load() == std::this_thread::get_id();
}

void CPlayer::SetDisplay(CDisplayManager* display) {
    m_pDisplayManager = display;
    m_pOwnDisplay.reset();
}

int32_t CPlayer::Play(HWND window) {
    if (m_pQMFile == nullptr) {
        if (IsValidPort(m_nPort)) g_portManager.m_nLastError[m_nPort] = 2;
        return 0;
    }
    if (m_pGraph == nullptr) return 0;
    if (m_nState.load() == 1) {
        // Playing already: back to normal speed; a paused player stays paused; a step ends.
        m_nSpeedLevel.store(4);
        m_pGraph->SetSpeed(25);
        m_pGraph->m_bFast.store(0);
        if (m_nStepping.exchange(0) != 0) m_pGraph->Start();
        return 1;
    }

    // Full start (created or stopped). A pause set before stays after the start.
    const bool wasPaused = m_nPaused.load() != 0;
    m_nStepping.store(0);
    if (m_playThread.joinable()) m_playThread.join(); // never running here: Stop waited for it
    if (m_pReadBuf == nullptr) {
        m_pReadBuf.reset(new (std::nothrow) uint8_t[PLAYER_READ_BUF_SIZE]);
        if (m_pReadBuf == nullptr) return 0;
        std::memset(m_pReadBuf.get(), 0, PLAYER_READ_BUF_SIZE);
    }
    if (m_pDisplayManager == nullptr) {
        m_pOwnDisplay = std::make_unique<CDisplayManager>(m_nPort);
        m_pDisplayManager = m_pOwnDisplay.get();
    }
    m_graphParams = PlayGraphParams{};
    m_graphParams.port = static_cast<uint32_t>(m_nPort);
    m_graphParams.frameOutput = &PlayerFrameOutput;
    m_graphParams.displayBufCount = m_nDisplayBufCount.load();
    if (m_pQMFile->GetSourceMode() == 0)
        m_graphParams.playMode = 0;
    else
        m_graphParams.playMode = g_portManager.m_nStreamOpenMode[m_nPort] != 0 ? 1 : 2;
    m_pDisplayManager->Init(window);
    CCallBackManager* callbacks = RegistryOf(m_nPort);
    const uint32_t mode = m_pDisplayManager->GetDecCallBackMode();
    const bool decodeCb = callbacks != nullptr && callbacks->IsSet(CB_DECODE) != 0;
    m_graphParams.decodeOnly = decodeCb && mode == 3 ? 1 : 0;
    // Decoded pictures reach the frame-output path only for a client that takes them.
    const bool displayCb = callbacks != nullptr && callbacks->IsSet(CB_DISPLAY) != 0;
    m_graphParams.wantPictures = displayCb || (decodeCb && (mode == 1 || mode == 3)) ? 1 : 0;
    m_graphParams.window = window;
    // The port's analysis callback (none for a port that never set one).
    {
        std::lock_guard<std::mutex> guard(m_waterInfoLock);
        ORVANE_WaterInfoCallBack waterInfo = nullptr;
        void* waterUser = nullptr;
        if (CCallBackManager* registry = RegistryOf(m_nPort)) registry->GetWaterInfo(&waterInfo, &waterUser);
        m_pGraph->SetWaterInfoCallBack(waterInfo, waterUser);
    }
    m_pGraph->Open(m_graphParams);
    m_pGraph->Start();
    if (m_nSound.load() != 0) m_pGraph->SetSoundInput(1);
    m_pGraph->SetVideoQueueFillToLast(m_graphParams.playMode != 2 ? 1 : 0);
    m_pQMFile->ResetReadPosition();

    m_nState.store(1);
    try {
        if (TakeInjected(g_nPlayerThreadFail))
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        m_playThread = std::thread(&CPlayer::ThreadProc, this);
    } catch (...) {
        // No play thread: the player is stopped again, so that input is refused and the next
        // Play starts afresh instead of "resuming" a thread that never ran.
        m_nState.store(0);
        m_pGraph->Stop();
        m_pGraph->Close();
        m_pDisplayManager->Reset();
        return 0;
    }
    m_playThreadId.store(m_playThread.get_id());
    if (wasPaused) m_pGraph->Pause();
    return 1;
}

uint32_t CPlayer::Stop() {
    if (m_pGraph == nullptr) return 0;
    // The play thread cannot wait for itself: a stop asked for on it changes nothing.
    if (OnPlayThread()) return 0;
    m_pGraph->m_bFast.store(0);
    m_bRecordHeader.store(0);
    m_nState.store(0);
    // A play or audio thread waiting for the sound device to take a block gives up at once.
    if (m_pDisplayManager != nullptr) m_pDisplayManager->GetRender().InterruptAudio();
    m_pGraph->Stop(); // also wakes a pacing wait at once
    m_nPaused.store(0);
    if (m_playThread.joinable()) m_playThread.join();
    m_playThreadId.store(std::thread::id{});
    // A stopped player keeps no large buffer (it may wait a while for its last user after the
    // stop); the next full start makes the read buffer again.
    m_pReadBuf.reset();
    ClearPendingPicture();
    if (m_pDisplayManager != nullptr) m_pDisplayManager->Reset();
    // The window repaints its background.
    if (m_graphParams.window != nullptr) InvalidateRect(m_graphParams.window, nullptr, TRUE);
    return 1;
}

uint32_t CPlayer::ChangeWnd(HWND window) {
    if (m_pGraph == nullptr || window == nullptr) return 0;
    if (m_pGraph->ChangeWnd(window) == 0) return 0;
    m_graphParams.window = window;
    return 1;
}

void CPlayer::ThreadProc(CPlayer* player) {
    if (player == nullptr) return;
    EngineScope scope(player->m_nPort);
    t_pPlayThreadPlayer = player;
    try {
        player->PlayProc();
    } catch (const std::exception& e) {
        TraceCaught("PlayProc", &e);
    } catch (...) {
        TraceCaught("PlayProc", nullptr);
    }
    t_pPlayThreadPlayer = nullptr;
}

void CPlayer::PlayProc() {
    OutputDebugStringA("\n--------CPlayer::PlayProc--------\n");
    while (m_nState.load() != 0) {
        // A failure inside one pass (an allocation in the graph, for one) is traced and the loop
        // goes on with the next pass; it never leaves the thread.
        try {
            PlayPass();
        } catch (const std::exception& e) {
            TraceCaught("PlayProc pass", &e);
            Sleep(10);
        } catch (...) {
            TraceCaught("PlayProc pass", nullptr);
            Sleep(10);
        }
    }
    try {
        m_pGraph->Close();
    } catch (...) {
        TraceCaught("PlayGraph Close", nullptr);
    }
}

void CPlayer::PlayPass() {
    // Each request is taken with an exchange: one made while another is applied waits for the
    // next pass instead of being lost.
    const int32_t reset = m_nResetRequest.exchange(-1);
    if (reset >= 0) {
        if (m_pQMFile != nullptr) m_pQMFile->ResetBuffer();
        m_pGraph->Reset(reset);
        m_nLastRead.store(0);
    }
    const int64_t offset = m_llSeekOffset.exchange(-1);
    if (offset >= 0) {
        m_pGraph->Reset(0);
        if (m_pQMFile != nullptr) m_pQMFile->SetReadOffset(static_cast<uint32_t>(offset));
        m_nFileEnd.store(0);
    }
    const float position = m_fSeekPos.exchange(-1.0f);
    if (position >= 0.0f) {
        m_pGraph->Reset(0);
        if (m_pQMFile != nullptr) m_pQMFile->SetPos(position);
        m_pGraph->BeginSeek(0);
        m_nFileEnd.store(0);
        m_bEndDrained = false;
    }
    // The time a time seek gave stands until its frame seek is applied here.
    uint32_t givenTime = m_nPlayedTimeMs.load();
    const int32_t frame = m_nSeekFrame.exchange(-1);
    if (frame >= 0) {
        ApplyFrameSeek(frame, false);
        m_nPlayedTimeMs.compare_exchange_strong(givenTime, 0);
    } else if (m_pGraph->TakeSeekRetry()) {
        // The last frame seek found an open GOP that needs the group before its key frame.
        ApplyFrameSeek(m_nLastSeekFrame.load(), true);
    }
    CCallBackManager* callbacks = RegistryOf(m_nPort);
    if (callbacks != nullptr && callbacks->IsSet(CB_SOURCE_BUF)) callbacks->OnSourceBuf();
    const int32_t n = ReciveYUV();
    m_nLastRead.store(n);
    if (n > 0) {
        m_bEndDrained = false;
        m_pGraph->InputData(m_pReadBuf.get(), static_cast<uint32_t>(n));
    }
}

void CPlayer::ApplyFrameSeek(int32_t frame, bool fromKeyBefore) {
    CDataManager* const data = m_pQMFile; // one read: a close may take it meanwhile
    m_nLastSeekFrame.store(frame);
    const uint32_t target = static_cast<uint32_t>(frame);
    uint32_t key = target;
    bool found = false;
    if (data != nullptr) {
        const int32_t at = data->SeekToFrame(target);
        if (at >= 0) {
            key = static_cast<uint32_t>(at);
            found = true;
        } else {
            // Past the last key frame of an index without a closing entry the search finds no
            // pair: the last key frame at or before the frame is taken.
            FramePosInfo pos{};
            if (data->GetKeyFramePos(target, 1, &pos) != 0 && pos.nFrameNum <= target) {
                data->SetReadOffset(pos.nFilePos);
                key = pos.nFrameNum;
                found = true;
            }
        }
    }
    // The frames from the key frame up to the target are decoded unseen; at the top speed only
    // key frames are shown, so the key frame is.
    const bool keysOnly = m_pGraph->m_bFast.load() != 0;
    // An open GOP's pictures shown before its key frame need the group before it: reading starts
    // at the key frame before, whose frames serve as references only.
    uint32_t before = 0;
    // (Not for MP4, whose key-frame lookup moves its reader instead of answering an entry.)
    if (fromKeyBefore && found && !keysOnly && key > 0 && data != nullptr && data->GetSourceFileType() != 7) {
        FramePosInfo prev{0, UINT32_MAX, 0};
        if (data->GetKeyFramePos(key - 1, 1, &prev) != 0 && prev.nFrameNum < key) {
            data->SetReadOffset(prev.nFilePos);
            before = key - prev.nFrameNum;
        }
    }
    m_pGraph->Reset(0);
    const uint32_t shown = found && keysOnly ? key : target;
    const bool atKey = found && !keysOnly && !fromKeyBefore;
    const bool mayRetry = atKey && key > 0 && data != nullptr && data->GetSourceFileType() != 7;
    m_pGraph->BeginSeek(found && !keysOnly && target >= key ? target - key : 0, before, atKey, mayRetry);
    if (m_pDisplayManager != nullptr) m_pDisplayManager->SetPlayedFrames(static_cast<int32_t>(shown));
    // Every seek may lead to the end again, which is then reported again.
    m_nFileEnd.store(0);
    m_bEndDrained = false;
}

int32_t CPlayer::ReciveYUV() {
    if (m_nState.load() != 1) return 0;
    const int32_t n = m_pQMFile != nullptr ? m_pQMFile->ReadData(m_pReadBuf.get(), PLAYER_READ_BUF_SIZE) : -1;
    if (n > 0) {
        // New bytes (a file still being written grows after its end): its next end is drained.
        m_bEndDrained = false;
        return n;
    }
    if (n < 0) {
        Sleep(10);
        return 0;
    }
    Sleep(5);
    if (m_pQMFile->GetSourceMode() == 0 && GetBufferValue(3) == 0) {
        // The last frame of the file and the pictures the decoder still holds come out first,
        // also while paused (they pass the pause hold one step at a time, and a seek into the
        // last group finds its target among them). A file that grew after its end is drained
        // again at its new end, but its end is reported once.
        if (!m_bEndDrained) {
            m_bEndDrained = true;
            m_pGraph->EndOfStream();
        }
        if (m_nFileEnd.load() == 0 && m_nPaused.load() == 0 && m_nStepping.load() == 0 && m_nState.load() == 1 &&
            m_nSeekFrame.load() < 0 && m_fSeekPos.load() < 0.0f)
            NotifyFileEnd();
    }
    return 0;
}

void CPlayer::NotifyFileEnd() {
    if (IsValidPort(m_nPort)) {
        if (NotifyMessage* msg = g_portManager.m_pFileEndMsg[m_nPort]) {
            HWND window = nullptr;
            uint32_t message = 0;
            if (msg->Read(&window, &message))
                PostMessageA(window, message, static_cast<WPARAM>(m_nPort), static_cast<LPARAM>(m_nPort));
        }
        CCallBackManager* callbacks = RegistryOf(m_nPort);
        if (callbacks != nullptr && callbacks->IsSet(CB_FILE_END)) {
            try {
                FileEnds().Launch(&CPlayer::FileEndThread, m_nPort);
            } catch (const std::exception& e) {
                TraceCaught("FileEndThread", &e);
            }
        }
    }
    m_nFileEnd.store(1);
}

void CPlayer::FileEndThread(int32_t port) {
    try {
        if (CCallBackManager* callbacks = RegistryOf(port)) callbacks->OnFileEnd();
    } catch (...) {
        TraceCaught("FileEndThread", nullptr);
    }
}

// ---- input and source buffer ------------------------------------------------------------

int32_t CPlayer::InputData(const uint8_t* data, uint32_t length) {
    // A close may take the data manager away meanwhile: one read of it (the caller's CPortUse
    // keeps the one read alive).
    CDataManager* source = m_pQMFile;
    if (m_nState.load() != 1 || source == nullptr) return 0;
    if (data == nullptr && length != 0) return 0;
    if (TakeInjected(g_nPlayerInputThrow)) throw std::runtime_error("injected input failure");
    if (m_nPort == PLAYER_AUDIO_HEAD_PORT) return InputAudioHeaded(source, data, length);
    return source->InputData(data, length) != 0 ? 1 : 0;
}

int32_t CPlayer::InputAudioHeaded(CDataManager* source, const uint8_t* data, uint32_t length) {
    auto putHead = [](uint8_t* head, uint32_t len) {
        const uint8_t fixed[6] = {0x00, 0x00, 0x01, 0xF0, 0x1E, 0x02};
        std::memcpy(head, fixed, sizeof(fixed));
        head[6] = static_cast<uint8_t>(len & 0xFF);
        head[7] = static_cast<uint8_t>((len >> 8) & 0xFF);
    };
    if (length <= PLAYER_AUDIO_PIECE_SIZE) {
        // Head and chunk go in together or not at all: no head without its chunk.
        uint8_t head[PLAYER_AUDIO_HEAD_SIZE];
        putHead(head, length);
        return source->InputData2(head, PLAYER_AUDIO_HEAD_SIZE, data, length) != 0 ? 1 : 0;
    }
    // The audio path takes frames of at most 4096 bytes: a longer chunk goes in as pieces of that
    // size, each with its own head, all in one input so that the whole chunk is taken or refused.
    const uint64_t pieces =
        (static_cast<uint64_t>(length) + PLAYER_AUDIO_PIECE_SIZE - 1) / PLAYER_AUDIO_PIECE_SIZE;
    const uint64_t total = static_cast<uint64_t>(length) + pieces * PLAYER_AUDIO_HEAD_SIZE;
    if (total > source->GetBufferSize()) return 0;
    std::vector<uint8_t> joined(static_cast<size_t>(total));
    size_t out = 0;
    for (uint32_t done = 0; done < length;) {
        const uint32_t piece = std::min<uint32_t>(PLAYER_AUDIO_PIECE_SIZE, length - done);
        putHead(joined.data() + out, piece);
        std::memcpy(joined.data() + out + PLAYER_AUDIO_HEAD_SIZE, data + done, piece);
        out += PLAYER_AUDIO_HEAD_SIZE + piece;
        done += piece;
    }
    return source->InputData(joined.data(), static_cast<uint32_t>(total)) != 0 ? 1 : 0;
}

int32_t CPlayer::InputVideoData(const uint8_t* data, uint32_t length) {
    if (m_pGraph == nullptr) return 0;
    m_pGraph->SetSoundInput(0);
    m_pGraph->SetVideoInput(1);
    return InputData(data, length);
}

int32_t CPlayer::InputAudioData(const uint8_t* data, uint32_t length) {
    if (m_pGraph == nullptr) return 0;
    m_pGraph->SetVideoInput(0);
    if (m_nSound.load() != 0) m_pGraph->SetSoundInput(1);
    return InputData(data, length);
}

int32_t CPlayer::ResetSourceBuffer() {
    if (m_pGraph == nullptr) return 0;
    m_pGraph->Reset(2);
    m_nResetRequest.store(3);
    m_nLastRead.store(0);
    return 1;
}

int32_t CPlayer::ResetBuffer(uint32_t kind) {
    CDataManager* const data = m_pQMFile; // one read: a close may take it meanwhile
    if (m_pGraph == nullptr) return 0;
    const int32_t source = data != nullptr ? data->GetSourceMode() : -1;
    switch (kind) {
    case 1:
        if (source == 1) {
            m_pGraph->Reset(2);
            m_nResetRequest.store(0);
        }
        return 1;
    case 2:
        return 0;
    case 3: {
        const int32_t n = static_cast<int32_t>(GetBufferValue(3));
        m_pGraph->Reset(1);
        if (source == 0) {
            if (m_pDisplayManager != nullptr) m_pDisplayManager->SetPlayedFrames(GetCurrentFrameNum() + n);
            return n >= 0 ? 1 : 0;
        }
        return 1;
    }
    default:
        return 1;
    }
}

uint32_t CPlayer::GetBufferValue(uint32_t kind) const {
    CDataManager* const data = m_pQMFile; // one read: a close may take it meanwhile
    if (data == nullptr || m_pGraph == nullptr) return 0;
    if (kind == 1 || kind == 2) return data->GetBufferSize();
    if (kind == 3) {
        uint32_t count = 0;
        m_pGraph->GetBufferedCount(&count);
        return count;
    }
    return 0;
}

uint32_t CPlayer::GetSourceBufferRemain() const {
    CDataManager* const data = m_pQMFile; // one read: a close may take it meanwhile
    return data != nullptr ? data->GetBufferRemain() : 0;
}

int32_t CPlayer::SetDisplayBuf(int32_t count) {
    if (count < 0) return 0;
    m_nDisplayBufCount.store(static_cast<uint32_t>(count));
    return 1;
}

// ---- controls ---------------------------------------------------------------------------

uint32_t CPlayer::Pause(uint32_t pause) {
    if (m_pGraph == nullptr) return 0;
    if (pause == 1) {
        m_pGraph->Pause();
        m_nPaused.store(1);
    } else {
        // While stepping the graph stays paused; Play ends the stepping.
        if (m_nStepping.load() == 0) m_pGraph->Start();
        m_nPaused.store(0);
    }
    m_pGraph->m_bFast.store(0);
    return 1;
}

uint32_t CPlayer::Fast() {
    if (m_pGraph == nullptr) return 0;
    const int32_t level = m_nSpeedLevel.load();
    if (level >= 8) return 0;
    m_nSpeedLevel.store(level + 1);
    m_pGraph->SetSpeed(SpeedStepTable[level + 1]);
    m_pGraph->m_bFast.store(level + 1 == 8 ? 1 : 0);
    return 1;
}

uint32_t CPlayer::Slow() {
    if (m_pGraph == nullptr) return 0;
    const int32_t level = m_nSpeedLevel.load();
    if (level <= 0) return 0;
    if (level < 7) m_pGraph->m_bFast.store(0);
    m_nSpeedLevel.store(level - 1);
    m_pGraph->SetSpeed(SpeedStepTable[level - 1]);
    return 1;
}

uint32_t CPlayer::NextFrame() {
    if (m_pGraph == nullptr) return 0;
    m_nStepping.store(1);
    m_pGraph->NextFrame();
    return 1;
}

int32_t CPlayer::GetFileTotalFrames() const {
    CDataManager* const data = m_pQMFile; // one read: a close may take it meanwhile
    return data != nullptr ? static_cast<int32_t>(data->GetFileTotalFrames()) : -1;
}

int32_t CPlayer::GetFileTime() const {
    CDataManager* const data = m_pQMFile; // one read: a close may take it meanwhile
    return data != nullptr ? static_cast<int32_t>(data->GetFileTime()) : -1;
}

bool CPlayer::CanSeekToFrame(uint32_t frame) const {
    CDataManager* const data = m_pQMFile; // one read: a close may take it meanwhile
    if (data == nullptr || m_pGraph == nullptr || m_nState.load() != 1 || data->IsIndexReady() == 0)
        return false;
    return frame < data->GetFileTotalFrames();
}

uint32_t CPlayer::RequestFrameSeek(uint32_t frame) {
    m_pGraph->Reset(2);
    m_nSeekFrame.store(static_cast<int32_t>(frame));
    return 1;
}

uint32_t CPlayer::SetCurrentFrameNum(uint32_t frame) {
    if (!CanSeekToFrame(frame)) return 0;
    return RequestFrameSeek(frame);
}

uint32_t CPlayer::PrevFrame() {
    CDataManager* const data = m_pQMFile; // one read: a close may take it meanwhile
    if (data != nullptr && data->IsIndexReady() == 0) return 0;
    // Frame N is on screen while the counter says N + 1: the frame before it is N - 1.
    const int32_t current = GetCurrentFrameNum();
    if (current < 2) return 0;
    const uint32_t target = static_cast<uint32_t>(current - 2);
    // A seek that cannot be made changes nothing: no pause, no stepping.
    if (!CanSeekToFrame(target)) return 0;
    m_pGraph->Pause();
    m_nStepping.store(1);
    return RequestFrameSeek(target);
}

uint32_t CPlayer::SetPlayPos(float position) {
    CDataManager* const data = m_pQMFile; // one read: a close may take it meanwhile
    if (data == nullptr || m_pGraph == nullptr) return 0;
    const uint32_t total = data->GetFileTotalFrames();
    if (data->IsIndexReady() != 0 && total != 0) {
        // Single-precision product, truncated toward zero before the range test (-0.001 of 100
        // frames is frame 0); NaN and infinities are refused.
        const float product = static_cast<float>(total) * position;
        if (!std::isfinite(product)) return 0;
        const double whole = std::trunc(static_cast<double>(product));
        if (whole < 0.0 || whole > static_cast<double>(total)) return 0;
        uint32_t frame = static_cast<uint32_t>(whole);
        if (frame == total) frame = total - 1;
        return SetCurrentFrameNum(frame);
    }
    // A negative or NaN position is never applied: nothing is reset and a pending request stays.
    if (!(position >= 0.0f)) return 1;
    m_pGraph->Reset(2);
    m_fSeekPos.store(position);
    return 1;
}

uint32_t CPlayer::SetPlayedTimeEx(uint32_t milliseconds) {
    CDataManager* const data = m_pQMFile; // one read: a close may take it meanwhile
    if (m_nState.load() == -1 || data == nullptr) return 0;
    const uint64_t duration = static_cast<uint64_t>(data->GetFileTime()) * 1000u;
    if (milliseconds > duration) return 0;
    if (data->IsIndexReady() == 0) {
        // No seek is made; the time stands for the played time (only 0 passes for a stream).
        m_nPlayedTimeMs.store(milliseconds);
        return 1;
    }
    const uint32_t total = data->GetFileTotalFrames();
    if (total == 0) return 0;
    uint32_t frame = 0;
    if (milliseconds == duration) {
        frame = total - 1;
    } else if (data->GetMp4FrameAtTime(milliseconds, &frame) != 0) {
        // MP4: the library knows the frame at that time; its key-frame query would move the
        // reader under the play thread's feet.
        if (frame >= total) frame = total - 1;
    } else {
        // The key frame at or before the time; a lookup that writes nothing (MP4, none found)
        // leaves frame 0 at 0 ms and 25 frames per second.
        FramePosInfo pos{0, 0, 0};
        uint32_t rate = 25;
        data->GetKeyFramePos(milliseconds, 2, &pos, &rate);
        if (rate < 1 || rate > 100) rate = 25;
        const uint32_t since = milliseconds >= pos.nFrameTime ? milliseconds - pos.nFrameTime : 0;
        const uint64_t f = static_cast<uint64_t>(pos.nFrameNum) + since / (1000u / rate);
        frame = f >= total ? total - 1 : static_cast<uint32_t>(f);
    }
    // The time stands for the played time only with a seek that was accepted.
    if (!CanSeekToFrame(frame)) return 0;
    m_nPlayedTimeMs.store(milliseconds);
    return RequestFrameSeek(frame);
}

float CPlayer::GetPlayPos() const {
    CDataManager* const data = m_pQMFile; // one read: a close may take it meanwhile
    if (data == nullptr) return 0.0f;
    const uint32_t total = data->GetFileTotalFrames();
    if (data->IsIndexReady() != 0 && data->GetFileTime() != 0 && total != 0)
        return static_cast<float>(static_cast<double>(static_cast<uint32_t>(GetCurrentFrameNum())) / total);
    DebugPrint("m_pQMFile->IsIndexCreated() %d GetFileTime()%d\n", static_cast<int>(data->IsIndexReady()),
                static_cast<int>(data->GetFileTime()));
    const float pending = m_fSeekPos.load();
    if (pending >= 0.0f) return pending;
    return data->GetPos();
}

int32_t CPlayer::GetCurrentFrameNum() const {
    CDataManager* const data = m_pQMFile; // one read: a close may take it meanwhile
    if (m_pDisplayManager == nullptr) return -1;
    if (data != nullptr && data->IsIndexReady() != 0)
        return static_cast<int32_t>(m_pDisplayManager->GetPlayedFrames());
    return static_cast<int32_t>(GetPlayedFrames());
}

uint32_t CPlayer::SetSound(uint32_t on) {
    m_nSound.store(static_cast<int32_t>(on));
    if (m_pGraph == nullptr) return 0;
    m_pGraph->SetSoundInput(on);
    if (m_pDisplayManager != nullptr) {
        if (on == 1)
            m_pDisplayManager->OpenAudio();
        else
            m_pDisplayManager->CloseAudio();
    }
    return 1;
}

int32_t CPlayer::GetPlayedTime() const {
    CDataManager* const data = m_pQMFile; // one read: a close may take it meanwhile
    if (data == nullptr) return -1;
    if (data->IsIndexReady() != 0) {
        const uint32_t overridden = m_nPlayedTimeMs.load();
        if (overridden != 0) return static_cast<int32_t>(overridden / 1000u);
        // The frame after the one on screen, in 64 bits: a counter at the top of its range (an
        // imported index with huge frame numbers) must not overflow.
        // (-1, no display manager, names frame 0; the counter is unsigned.)
        const int32_t current = GetCurrentFrameNum();
        const uint64_t next = current == -1 ? 0 : static_cast<uint64_t>(static_cast<uint32_t>(current)) + 1;
        const uint32_t frame = static_cast<uint32_t>(std::min<uint64_t>(next, UINT32_MAX));
        const uint32_t seconds = data->GetFrameTime(frame, 1);
        return static_cast<int32_t>(std::min<uint32_t>(seconds, INT32_MAX));
    }
    return static_cast<int32_t>(GetPlayedTimeEx() / 1000u);
}

uint32_t CPlayer::SetPlayFPS(uint32_t fps) {
    if (m_pGraph == nullptr) return 1;
    if (fps > 250) return 0;
    return m_pGraph->SetPlayFPS(static_cast<int32_t>(fps)) ? 1 : 0;
}

uint64_t CPlayer::GetCurTimeStamp() const {
    return m_pGraph != nullptr ? m_pGraph->GetCurTimeStamp() : 0;
}

uint32_t CPlayer::GetH265() const {
    return m_pGraph != nullptr && m_pGraph->GetCodecFlag() == 4 ? 1 : 0;
}

int32_t CPlayer::SetDisplayType(uint32_t type) {
    return m_pDisplayManager != nullptr ? m_pDisplayManager->SetDisplayType(type) : 0;
}

int32_t CPlayer::GetDisplayType() const {
    return m_pDisplayManager != nullptr ? static_cast<int32_t>(m_pDisplayManager->GetDisplayType()) : -1;
}

uint32_t CPlayer::RefreshPlay() {
    if (m_nState.load() != 1) return 0;
    if (m_pDisplayManager != nullptr) m_pDisplayManager->renderVideo();
    return 1;
}

uint32_t CPlayer::RefreshPlayEx(uint32_t region) {
    if (m_pGraph == nullptr) return 0;
    std::vector<uint8_t> picture;
    int32_t w = 0, h = 0;
    if (m_pGraph->RequestPicture(&picture, &w, &h, 1000) == 0) return 0;
    if (m_pDisplayManager != nullptr) m_pDisplayManager->ShowRegion(static_cast<int32_t>(region), picture.data());
    return 1;
}

int32_t CPlayer::AdjustWaveAudio(int32_t coefficient) {
    return m_pDisplayManager != nullptr ? m_pDisplayManager->SetWaveCoef(coefficient) : 0;
}

uint32_t CPlayer::SetAdaptation(uint8_t flag) {
    if (m_pDisplayManager != nullptr) m_pDisplayManager->SetAdaptation(flag);
    return 1;
}

// ---- queries ----------------------------------------------------------------------------

uint32_t CPlayer::GetPlayedTimeEx() const {
    CDataManager* const data = m_pQMFile; // one read: a close may take it meanwhile
    const uint32_t overridden = m_nPlayedTimeMs.load();
    if (overridden != 0) return overridden;
    if (data != nullptr && data->IsIndexReady() != 0)
        return static_cast<uint32_t>(GetPlayedTime()) * 1000u;
    return m_pGraph != nullptr ? static_cast<uint32_t>(m_pGraph->GetPlayedTime()) : 0;
}

uint32_t CPlayer::GetPlayedFrames() const {
    if (m_pDisplayManager == nullptr) return 0xFFFFFFFFu;
    // Every decoded picture counts, also one drawn into the window without being handed out
    // (its notice carries no picture, like that of a frame that gave none).
    uint32_t rendered = m_pDisplayManager->GetRenderedFrames();
    if (m_pGraph != nullptr && m_nState.load() >= 0) {
        const uint32_t decoded = static_cast<uint32_t>(m_pGraph->GetDecodedFrames());
        if (decoded > rendered) rendered = decoded;
    }
    return rendered;
}

void CPlayer::RefreshWantPictures() {
    if (m_pGraph == nullptr || m_nState.load() != 1 || m_pDisplayManager == nullptr) return;
    CCallBackManager* callbacks = RegistryOf(m_nPort);
    const uint32_t mode = m_pDisplayManager->GetDecCallBackMode();
    const bool want =
        callbacks != nullptr &&
        (callbacks->IsSet(CB_DISPLAY) != 0 || (callbacks->IsSet(CB_DECODE) != 0 && (mode == 1 || mode == 3)));
    m_pGraph->SetWantPictures(want);
}

uint32_t CPlayer::GetPlayFPS() const {
    return m_pGraph != nullptr ? m_pGraph->GetPlayFPS() : 0;
}

uint32_t CPlayer::GetPictureSize(uint32_t* width, uint32_t* height) const {
    if (m_pDisplayManager == nullptr || m_pGraph == nullptr) return 0;
    if (width != nullptr) *width = static_cast<uint32_t>(m_pGraph->GetPictureWidth());
    if (height != nullptr) *height = static_cast<uint32_t>(m_pGraph->GetPictureHeight());
    return 1;
}

void CPlayer::QueryInfo(uint8_t* out, int32_t length) const {
    if (out == nullptr || length < 24) return;
    // A player that does not play has no current frame (its pooled graph may still hold the time
    // of another port's stream).
    if (m_pGraph != nullptr && m_nState.load() == 1)
        m_pGraph->GetCurrentTime(out);
    else
        std::memset(out, 0, 24);
}

uint32_t CPlayer::GetFileFrameRate() const {
    return m_pGraph != nullptr ? m_pGraph->GetFileFrameRate() : 0;
}

int32_t CPlayer::SetDecCBStream(uint32_t mode) {
    if (m_pDisplayManager == nullptr) {
        m_pOwnDisplay = std::make_unique<CDisplayManager>(m_nPort);
        m_pDisplayManager = m_pOwnDisplay.get();
    }
    return m_pDisplayManager->SetDecCallBackMode(mode);
}

int32_t CPlayer::SetWaterInfoCallBack(ORVANE_WaterInfoCallBack callback, void* user) {
    if (callback == nullptr || m_pGraph == nullptr) return 0;
    std::lock_guard<std::mutex> guard(m_waterInfoLock);
    // Kept per port (the graph forgets it when it goes back to the pool) and given to the graph
    // now, for a graph already playing, and at every Play.
    if (CCallBackManager* callbacks = g_portManager.CheckCallBack(m_nPort))
        callbacks->SetWaterInfo(callback, user);
    m_pGraph->SetWaterInfoCallBack(callback, user);
    return 1;
}

// ---- recording --------------------------------------------------------------------------

void CPlayer::RecordPaths(const char* path, uint32_t type, uint32_t codecFlag, std::string* recordPath,
                          std::string* probePath) {
    std::string given = path != nullptr ? path : "";
    std::string changed = given;
    // An H.265 stream recorded to a path meant for H.264: the first "h264" becomes "h265"; the
    // rest of the path stays as it is.
    if (codecFlag == 4) {
        const size_t at = changed.find("h264");
        if (at != std::string::npos) changed.replace(at, 4, "h265");
    }
    if (recordPath != nullptr) *recordPath = (type == 0 || type == 1) ? changed : given;
    if (probePath != nullptr) *probePath = type == 0 ? changed : given;
}

bool CPlayer::ProbeRecordPath(const std::string& probePath) {
    if (m_nWriteProbe.load() == 1) return true;
    // A file the client already has is only opened for writing (nothing is truncated or
    // deleted); a new one is made exclusively, written, and removed again.
    HANDLE file = CreateFileA(probePath.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        return true;
    }
    if (GetLastError() == ERROR_FILE_NOT_FOUND) {
        file = CreateFileA(probePath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            uint8_t bytes[16];
            std::memset(bytes, 0x01, sizeof(bytes));
            DWORD written = 0;
            const BOOL wrote = WriteFile(file, bytes, sizeof(bytes), &written, nullptr);
            const BOOL closed = CloseHandle(file);
            DeleteFileA(probePath.c_str());
            if (wrote && written == sizeof(bytes) && closed) return true;
        }
    }
    m_nWriteProbe.store(1);
    return false;
}

int32_t CPlayer::StartDataRecord(const char* path, uint32_t type, const uint8_t* header) {
    OutputDebugStringA("\n--------CPlayer::StartDataRecord--------\n");
    if (m_pQMFile == nullptr || m_pGraph == nullptr || path == nullptr) return 0;
    // Only raw, AVI and MP4 recordings exist: other types are refused before any directory or
    // probe file is made.
    if (type != 0 && type != 2 && type != 4) return 0;
    std::lock_guard<std::mutex> guard(m_recordLock);
    std::string recordPath, probePath;
    RecordPaths(path, type, m_pGraph->GetCodecFlag(), &recordPath, &probePath);
    MakePathDirectories(probePath.c_str());
    if (!ProbeRecordPath(probePath)) return 0;
    m_nRecordType.store(type);
    if (type == 0 && header != nullptr) {
        std::memcpy(m_recordHeader, header, PLAYER_RECORD_HEADER_SIZE);
        m_bRecordHeader.store(1);
    }
    const bool withHead = type == 0 && header != nullptr;
    if (m_pGraph->StartRecord(recordPath.c_str(), type, withHead ? m_recordHeader : nullptr,
                              withHead ? PLAYER_RECORD_HEADER_SIZE : 0) > 0) {
        OutputDebugStringA("--------------true!\n");
        return 1;
    }
    return 0;
}

int32_t CPlayer::StopDataRecord() {
    std::lock_guard<std::mutex> guard(m_recordLock);
    bool failed = false;
    try {
        if (m_pGraph != nullptr) m_pGraph->StopRecord(&failed);
        m_nRecordType.store(0);
    } catch (...) {
        OutputDebugStringA("Exception: m_RecordFile unknown exception!\n");
    }
    // A recording that met a write error (or holds nothing to read) is no success.
    return failed ? 0 : 1;
}

// ---- pictures ---------------------------------------------------------------------------

int32_t CPlayer::RequestPicture(std::vector<uint8_t>* out, int32_t* width, int32_t* height,
                                uint32_t timeoutMs) {
    if (m_pGraph == nullptr || out == nullptr || width == nullptr || height == nullptr) return 0;
    return m_pGraph->RequestPicture(out, width, height, timeoutMs) > 0 ? 1 : 0;
}

int32_t CPlayer::ArmPendingPicture(const char* path, bool asBmp) {
    if (path == nullptr) return 0;
    const size_t len = std::strlen(path);
    if (len >= PLAYER_PIC_PATH_SIZE) return 0; // the path with its terminator must fit
    if (m_hPicEvent != nullptr) ResetEvent(m_hPicEvent);
    std::lock_guard<std::mutex> guard(m_picLock);
    // A stopped player takes no request: nothing would complete it. (Stop sets the state before
    // it drops a pending request under this lock, so a request armed before that is dropped and
    // its waiter woken.)
    if (m_nState.load() == 0) return 0;
    m_bPicCancelled.store(0);
    std::memcpy(m_szPicPath, path, len + 1);
    m_bPicAsBmp = asBmp ? 1 : 0;
    m_bPicRequested.store(1);
    return 1;
}

bool CPlayer::TakePendingPicture(std::string* path, bool* asBmp) {
    if (m_bPicRequested.load() == 0) return false;
    std::lock_guard<std::mutex> guard(m_picLock);
    if (m_bPicRequested.load() == 0) return false;
    if (path != nullptr) *path = m_szPicPath;
    if (asBmp != nullptr) *asBmp = m_bPicAsBmp != 0;
    std::memset(m_szPicPath, 0, sizeof(m_szPicPath));
    m_bPicAsBmp = 0;
    m_bPicRequested.store(0);
    return true;
}

void CPlayer::SignalPendingPicture() {
    if (m_hPicEvent != nullptr) SetEvent(m_hPicEvent);
}

bool CPlayer::WaitPendingPicture(uint32_t timeoutMs) {
    if (m_hPicEvent == nullptr || WaitForSingleObject(m_hPicEvent, timeoutMs) != WAIT_OBJECT_0) return false;
    // Woken by a stop that dropped the request: no file was written.
    return m_bPicCancelled.load() == 0;
}

bool CPlayer::HasPendingPicture() const {
    return m_bPicRequested.load() != 0;
}

void CPlayer::ClearPendingPicture() {
    bool wasPending;
    {
        std::lock_guard<std::mutex> guard(m_picLock);
        wasPending = m_bPicRequested.load() != 0;
        std::memset(m_szPicPath, 0, sizeof(m_szPicPath));
        m_bPicAsBmp = 0;
        m_bPicRequested.store(0);
    }
    // A snapshot export waiting for the request returns at once, with nothing written.
    if (wasPending && m_hPicEvent != nullptr) {
        m_bPicCancelled.store(1);
        SetEvent(m_hPicEvent);
    }
}

int32_t CPlayer::CheckPictureSize(const uint8_t* /*picture*/, uint32_t width, uint32_t height) {
    if (width == 176 && height == 128) height = 120;
    if (m_pDisplayManager == nullptr) return 0;
    if (static_cast<uint32_t>(m_pDisplayManager->GetPictureWidth()) == width &&
        static_cast<uint32_t>(m_pDisplayManager->GetPictureHeight()) == height)
        return 0;
    m_pDisplayManager->SetPictureSize(static_cast<int32_t>(width), static_cast<int32_t>(height));
    if (!IsValidPort(m_nPort)) return 0;
    if (NotifyMessage* msg = g_portManager.m_pImageSizeMsg[m_nPort]) {
        HWND window = nullptr;
        uint32_t message = 0;
        if (msg->Read(&window, &message)) PostMessageA(window, message, 0, 0);
    }
    CCallBackManager* callbacks = RegistryOf(m_nPort);
    if (callbacks != nullptr && callbacks->IsSet(CB_IMAGE_SIZE)) callbacks->OnImageSizeChange();
    return 0;
}

void PlayerFrameOutput(uint32_t port, const uint8_t* data, uint32_t size, uint32_t kind, uint32_t a,
                       uint32_t b, uint32_t c) {
    const int32_t p = static_cast<int32_t>(port);
    if (!IsValidPort(p)) return;
    EngineScope scope(p);
    // Off the port's play thread the player is held through the port's use count.
    CPortUse use(p);
    CPlayer* player = t_pPlayThreadPlayer;
    if (player == nullptr || player->m_nPort != p) player = use.Player();
    if (player == nullptr) return;
    CDisplayManager* display = player->GetDisplay();
    if (display == nullptr) return;
    if (kind == 1) {
        const uint64_t pixels = static_cast<uint64_t>(a) * b;
        if (data == nullptr || size == 0 || a == 0 || b == 0 || size < pixels * 3 / 2) {
            display->OnVideoFrame(p, nullptr, nullptr, nullptr, 0, 0, 1);
            return;
        }
        player->CheckPictureSize(data, a, b);
        display->OnVideoFrame(p, data, data + pixels, data + pixels * 5 / 4, static_cast<int32_t>(a),
                              static_cast<int32_t>(b), 1);
        return;
    }
    // Sound only at normal speed; at every other speed level it is dropped here.
    if (kind == 2 && size != 0 && player->GetSpeedLevel() == 4) display->OnAudioFrame(p, data, size, a, b, c);
}
