/*
 * Keeps one port's client callbacks and calls them with values taken from that port's player.
 * Setters write a function with its user value under m_lock; invokers copy them under the same
 * lock, release it and then call the client, so a client may register again from inside its own
 * callback. Player values are read through short-lived port uses that end before the client runs.
 * The source-buffer callback also has an atomic armed flag: it fires once, then stays silent until
 * ResetSourceBufFlag arms it again.
 */
#include "api/CallBackManager.h"

#include "api/PortManager.h"
#include "engine/Player.h"

namespace {

// Opens its own port use and closes it on return. Callers use the result as an argument of the
// client call, so the use has ended by the time the client runs. Gives 0 when the port has no
// player.
uint32_t PlayedTimeMs(uint32_t port) {
    CPortUse use(static_cast<int32_t>(port));
    CPlayer* player = use.Player();
    return player != nullptr ? player->GetPlayedTimeEx() : 0;
}

} // namespace

// For 1920 x 1080 the product is 6220800 and the result 3110400. For 30000 x 30000 the product
// 2700000000 wraps to -1594967296 and the result is -797483648, which is why OnDisplay tests for a
// positive size before it writes a picture.
int32_t CCallBackManager::DisplaySize(int32_t width, int32_t height) {
    // width x height x 3 in wrapping signed 32-bit arithmetic, then a signed halving: what the
    // client's i32 receives for any picture size, without an overflow in our own code.
    int32_t product = static_cast<int32_t>(static_cast<uint32_t>(width) * static_cast<uint32_t>(height) * 3u);
    return product / 2;
}

// The armed flag starts at 1, so the first low buffer can fire without a reset. The enabled flags
// have no initialiser in the class and must be cleared here before IsSet reads them.
CCallBackManager::CCallBackManager(int32_t port)
    : m_nPort(static_cast<uint32_t>(port)), m_bSourceBufArmed(1) {
    for (uint32_t& flag : m_bEnabled)
        flag = 0;
}

// The range test keeps an index such as -1 or 10 away from the array. Any non-zero flag is
// returned as 1, because SetDecCallBack stores the caller's enable value as it is.
int32_t CCallBackManager::IsSet(int32_t index) const {
    if (index < 0 || index >= CB_COUNT) return 0;
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bEnabled[index] != 0 ? 1 : 0;
}

template <class F, class X>
int32_t CCallBackManager::Store(int32_t index, Pair<F>& pair, F function, void* user, X&& extra) {
    std::lock_guard<std::mutex> guard(m_lock);
    pair.function = function;
    pair.user = user;
    // Runs with m_lock held, so extra must not call a method that takes the lock: std::mutex is
    // not recursive.
    extra();
    m_bEnabled[index] = function != nullptr ? 1 : 0;
    return 1;
}

template <class F> int32_t CCallBackManager::Store(int32_t index, Pair<F>& pair, F function, void* user) {
    return Store(index, pair, function, user, [] {});
}

template <class F> CCallBackManager::Pair<F> CCallBackManager::Load(const Pair<F>& pair) const {
    std::lock_guard<std::mutex> guard(m_lock);
    return pair;
}

// Works on a copy of the pair, so no lock is held during the client's function and a setter called
// from it cannot deadlock. A change made meanwhile does not affect the running call.
template <class F, class... A> int32_t CCallBackManager::Invoke(const Pair<F>& pair, A... args) const {
    Pair<F> cb = Load(pair);
    if (cb.function == nullptr) return 0;
    cb.function(static_cast<int32_t>(m_nPort), args..., cb.user);
    return 1;
}

// This pair has no index among the enabled flags, so IsSet cannot report it; readers get it
// through GetWaterInfo, where a null function means none is set.
void CCallBackManager::SetWaterInfo(ORVANE_WaterInfoCallBack function, void* user) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_waterInfo.function = function;
    m_waterInfo.user = user;
}

void CCallBackManager::GetWaterInfo(ORVANE_WaterInfoCallBack* function, void** user) const {
    std::lock_guard<std::mutex> guard(m_lock);
    if (function != nullptr) *function = m_waterInfo.function;
    if (user != nullptr) *user = m_waterInfo.user;
}

int32_t CCallBackManager::SetDecCallBack(ORVANE_DecCallBack function, uint32_t enable) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_pDecCallBack = function;
    // A null function forces the flag to 0 whatever enable says. OnDecode goes by the stored
    // pointer and does not look at this flag.
    m_bEnabled[CB_DECODE] = function != nullptr ? enable : 0;
    return 1;
}

int32_t CCallBackManager::SetDisplayCallBack(ORVANE_DisplayCallBack function, void* user) {
    return Store(CB_DISPLAY, m_display, function, user);
}

int32_t CCallBackManager::SetDrawCallBack(ORVANE_DrawCallBack function, void* user) {
    return Store(CB_DRAW, m_draw, function, user);
}

int32_t CCallBackManager::SetFileRefCallBack(ORVANE_FileRefCallBack function, void* user) {
    return Store(CB_FILE_REF, m_fileRef, function, user);
}

int32_t CCallBackManager::SetSourceBufCallBack(ORVANE_SourceBufCallBack function, uint32_t threshold,
                                               void* user) {
    // Registering again changes threshold, function and user value, never the armed flag.
    return Store(CB_SOURCE_BUF, m_sourceBuf, function, user, [&] { m_nSourceBufThreshold = threshold; });
}

int32_t CCallBackManager::SetAudioCallBack(ORVANE_AudioCallBack function, void* user) {
    return Store(CB_AUDIO, m_audio, function, user);
}

int32_t CCallBackManager::SetVerifyCallBack(ORVANE_VerifyCallBack function, uint32_t begin, uint32_t end,
                                            void* user) {
    // Both bounds change under the same lock as the function, so GetVerifyRange cannot return the
    // begin of one registration with the end of another.
    return Store(CB_VERIFY, m_verify, function, user, [&] {
        m_nVerifyBegin = begin;
        m_nVerifyEnd = end;
    });
}

int32_t CCallBackManager::SetImageSizeChangeCallBack(ORVANE_ImageSizeChangeCallBack function, void* user) {
    return Store(CB_IMAGE_SIZE, m_imageSize, function, user);
}

int32_t CCallBackManager::SetFileEndCallBack(ORVANE_FileEndCallBack function, void* user) {
    return Store(CB_FILE_END, m_fileEnd, function, user);
}

int32_t CCallBackManager::SetDemuxCallBack(ORVANE_DemuxCallBack function, void* user) {
    return Store(CB_DEMUX, m_demux, function, user);
}

int32_t CCallBackManager::ResetSourceBufFlag() {
    std::lock_guard<std::mutex> guard(m_lock);
    // Without a function there is nothing to arm: the flag keeps its value and the caller gets 0.
    if (m_sourceBuf.function == nullptr) return 0;
    m_bSourceBufArmed.store(1);
    return 1;
}

uint32_t CCallBackManager::GetSourceBufThreshold() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_nSourceBufThreshold;
}

void CCallBackManager::GetVerifyRange(uint32_t* begin, uint32_t* end) const {
    std::lock_guard<std::mutex> guard(m_lock);
    if (begin != nullptr) *begin = m_nVerifyBegin;
    if (end != nullptr) *end = m_nVerifyEnd;
}

int32_t CCallBackManager::OnDecode(uint32_t kind, const uint8_t* data, uint32_t length, uint32_t a,
                                   uint32_t b) {
    // The player's values are read through a CPortUse, which ends before the client is called.
    DecodeFrameInfo info{};
    uint32_t playedFrames = 0;
    {
        CPortUse use(static_cast<int32_t>(m_nPort));
        CPlayer* player = use.Player();
        info.stamp = static_cast<int32_t>(player != nullptr ? player->GetPlayedTimeEx() : 0);
        // For video the rate is the player's frame rate; for sound it is set further down from b,
        // the sample rate. Width and height stay 0 for sound through the zeroed info.
        if (kind == 1) info.rate = static_cast<int32_t>(player != nullptr ? player->GetPlayFPS() : 0);
        playedFrames = player != nullptr ? player->GetPlayedFrames() : 0;
    }
    if (kind == 1) {
        info.width = static_cast<int32_t>(a);
        info.height = static_cast<int32_t>(b);
        info.type = ORVANE_FRAME_TYPE_YV12;
    } else {
        // The producer passes 8 or 16 bits; anything but 8 is reported as 16-bit sound.
        info.type = a == 8 ? ORVANE_FRAME_TYPE_AUDIO8 : ORVANE_FRAME_TYPE_AUDIO16;
        info.rate = static_cast<int32_t>(b);
    }
    ORVANE_DecCallBack function;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        function = m_pDecCallBack;
    }
    if (function == nullptr) return 0;
    // info is a local variable, so the pointer is valid for the client during this call and no
    // longer.
    function(static_cast<int32_t>(m_nPort), data, length, &info, playedFrames);
    return 1;
}

int32_t CCallBackManager::OnDisplay(const uint8_t* picture, int32_t width, int32_t height) {
    Pair<ORVANE_DisplayCallBack> cb = Load(m_display);
    if (cb.function == nullptr) return 0;
    int32_t size = DisplaySize(width, height);
    // A pending snapshot of the port's player is completed here, with this picture, before the
    // client sees it.
    {
        CPortUse use(static_cast<int32_t>(m_nPort));
        CPlayer* player = use.Player();
        std::string path;
        bool asBmp = false;
        // TakePendingPicture comes last in the condition, so a null picture or a size that is not
        // positive leaves the request pending for a later picture.
        if (player != nullptr && picture != nullptr && size > 0 && player->TakePendingPicture(&path, &asBmp)) {
            const int32_t written =
                asBmp ? g_portManager.ConvertToBmpFile(picture, static_cast<uint32_t>(size), static_cast<uint32_t>(width),
                                                       static_cast<uint32_t>(height), path.c_str())
                      : g_portManager.m_jpegWriter.ConvertToJpgFile(picture, static_cast<uint32_t>(width),
                                                                    static_cast<uint32_t>(height), path.c_str());
            // Signalled after the file is written, and when the writer reported 1, so whoever
            // waits for the signal does not find a half-written file.
            if (written == 1) player->SignalPendingPicture();
        }
    }
    cb.function(static_cast<int32_t>(m_nPort), picture, size, width, height, PlayedTimeMs(m_nPort),
                ORVANE_FRAME_TYPE_YV12, cb.user);
    return 1;
}

int32_t CCallBackManager::OnDraw(void* dc) {
    return Invoke(m_draw, dc);
}

int32_t CCallBackManager::OnFileRef() {
    return Invoke(m_fileRef);
}

int32_t CCallBackManager::OnSourceBuf() {
    uint32_t remaining = 0;
    {
        CPortUse use(static_cast<int32_t>(m_nPort));
        CPlayer* player = use.Player();
        if (player == nullptr) return 0;
        remaining = player->GetSourceBufferRemain();
    }
    Pair<ORVANE_SourceBufCallBack> cb;
    uint32_t threshold;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        cb = m_sourceBuf;
        threshold = m_nSourceBufThreshold;
    }
    // The callback is due at or below the threshold: with a threshold of 4096, 4097 remaining
    // bytes return here and 4096 go on.
    if (remaining > threshold) return 1;
    if (m_bSourceBufArmed.load() == 0) return 1;
    // Tested before the exchange, so a missing function does not use up the arming.
    if (cb.function == nullptr) return 0;
    // Disarm first; exchange makes sure only one caller fires for one arming.
    if (m_bSourceBufArmed.exchange(0) == 0) return 1;
    cb.function(static_cast<int32_t>(m_nPort), remaining, cb.user);
    return 1;
}

// The played time is looked up here and inserted before type; the bits argument is not passed to
// the client.
int32_t CCallBackManager::OnAudio(const uint8_t* data, uint32_t length, uint32_t type, uint32_t /*bits*/) {
    return Invoke(m_audio, data, length, PlayedTimeMs(m_nPort), type);
}

int32_t CCallBackManager::OnImageSizeChange() {
    return Invoke(m_imageSize);
}

int32_t CCallBackManager::OnFileEnd() {
    return Invoke(m_fileEnd);
}

int32_t CCallBackManager::OnDemux(const struct FrameInfo* frame) {
    return Invoke(m_demux, frame);
}
