/*
 * Takes the decoded pictures and sound of one port, hands them to the client's callbacks, and
 * keeps the display state that goes with them: picture size, regions, overlay switches, volume and
 * frame counters. A picture passes through the display and decode callbacks first, then the
 * regions and the optional quarter-size copy; the drawing itself is left to the decoder's
 * renderers, which come back through the draw hook for overlays. A sound block passes through the
 * audio and decode callbacks, then the gain, then the wave-out player. Single values are atomics,
 * while regions, overlay switches and the work buffer each have a lock of their own. Pictures get
 * past the callbacks only between Init and Reset.
 */
#include "video/DisplayManager.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "api/CallBackManager.h"
#include "api/PortManager.h"
#include "engine/Player.h"
#include "source/DataManager.h"

namespace {

// An invalid port and an empty slot both give null, so callers need only one test before using the
// registry.
CCallBackManager* RegistryOf(int32_t port) {
    return IsValidPort(port) ? g_portManager.m_pCallBack[port].load() : nullptr;
}

} // namespace

CDisplayManager::CDisplayManager(int32_t port) : m_nPort(port) {}

// The fonts of the OSD texts and the image are GDI objects owned by this class, so they must be
// deleted here; dropping the records alone would leak them.
CDisplayManager::~CDisplayManager() {
    m_audioFormat.store(0);
    m_render.Close();
    for (OsdText& text : m_vecOsd)
        if (text.font != nullptr) DeleteObject(text.font);
    if (m_hImage != nullptr) DeleteObject(m_hImage);
}

// The window is stored before m_bInit, so a thread that sees the flag set also finds the window.
// Returns 1 for a null window and leaves the state as it was.
int32_t CDisplayManager::Init(HWND window) {
    if (window == nullptr) return 1;
    m_hWnd.store(window);
    m_bInit.store(1);
    return 0;
}

// The window, picture size, volume, callback mode and display type keep their values. Init has to
// run again before pictures reach the regions.
int32_t CDisplayManager::Reset() {
    m_render.Close(); // stops and deletes the wave-out player
    m_bInit.store(0);
    m_nPlayedFrames.store(DISPLAY_PLAYED_NONE);
    m_nRenderedFrames.store(0);
    // The regions' own renderers belong to the decoder; the records stay as they are.
    {
        // Every overlay kind is off until its setter enables it again; the OSD texts (which have
        // no switch), the draw texts and the overlay data stay.
        std::lock_guard<std::mutex> guard(m_osdLock);
        m_bShowMontion = m_bShowRule = m_bShowDrawText = m_bShowHum = m_bShowROI = 0;
        m_bShowDirLine = m_bShowPoint = m_bShowImage = 0;
    }
    return 0;
}

// Returns 1 for a foreign port or before Init, else 0. A notice without a picture only moves the
// played counter; one with a picture adds n to the played counter but 1 to the rendered counter,
// so n = 3 gives 3 and 1.
int32_t CDisplayManager::OnVideoFrame(int32_t port, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                      int32_t width, int32_t height, uint32_t n) {
    (void)u;
    (void)v;
    if (port != m_nPort) return 1;
    if (y == nullptr) {
        AddPlayedFrames(n);
        return 0;
    }
    m_nPlayedFixCount.store(0);
    AddPlayedFrames(n);
    m_nRenderedFrames.fetch_add(1);

    // The callbacks get the stored size; it never exceeds the picture that came with the notice
    // (a stored 176 x 120 of a 176 x 128 picture is smaller), and a notice smaller than the stored
    // size is passed with its own size, so no callback reads past the picture.
    int32_t w = m_nWidth.load(), h = m_nHeight.load();
    // The areas are compared in 64 bits, so large sizes cannot overflow. With 704 x 576 stored and
    // a 352 x 288 notice, the callbacks get 352 x 288.
    if (static_cast<int64_t>(w) * h > static_cast<int64_t>(width) * height) {
        w = width;
        h = height;
    }
    if (w <= 0 || h <= 0) return 0;
    if (CCallBackManager* callbacks = RegistryOf(m_nPort)) {
        if (callbacks->IsSet(CB_DISPLAY)) callbacks->OnDisplay(y, w, h);
        uint32_t mode = m_nDecCBMode.load();
        if (callbacks->IsSet(CB_DECODE) && (mode == 1 || mode == 3)) {
            // I420 holds a full luma plane and two quarter-size chroma planes: 352 x 288 gives
            // 101376 * 3 / 2 = 152064 bytes.
            uint32_t size = static_cast<uint32_t>(w) * static_cast<uint32_t>(h) * 3u / 2u;
            callbacks->OnDecode(1, y, size, static_cast<uint32_t>(w), static_cast<uint32_t>(h));
            return 0; // the picture goes no further
        }
    }
    // Tested only after the callbacks, so a client that never gave a window still receives its
    // pictures.
    if (m_bInit.load() == 0) return 1;

    for (int32_t r = 0; r < DISPLAY_REGION_COUNT; ++r) {
        // GetRegion returns a copy taken under m_regionLock, so the lock is not held while the
        // region is shown.
        DisplayRegion region = GetRegion(r);
        if (region.m_bEnable != 0) ShowRegion(region.m_nId, y);
    }
    if (m_nDisplayType.load() == 2) {
        PrepareQuarter(y, w, h);
        return 0;
    }
    // The full-size picture is drawn by the renderers of the play graph's decoder.
    return 0;
}

// Works on a private copy because the halving overwrites its input and the caller's picture must
// stay intact. The buffer only grows; m_workLock covers both callers, OnVideoFrame and
// renderVideo.
void CDisplayManager::PrepareQuarter(const uint8_t* y, int32_t width, int32_t height) {
    size_t len = static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2;
    if (len == 0) return;
    std::lock_guard<std::mutex> guard(m_workLock);
    if (m_pWorkBuf == nullptr || m_nWorkBufLen < len) {
        m_pWorkBuf.reset(new uint8_t[len]);
        m_nWorkBufLen = len;
    }
    std::memcpy(m_pWorkBuf.get(), y, len);
    uint8_t* base = m_pWorkBuf.get();
    size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
    // U starts after the luma plane and V a quarter of the luma size later, hence luma * 5 / 4
    // from the base.
    HalveI420(base, base + luma, base + luma * 5 / 4, width, height);
}

// Halves each plane in place by keeping every second pixel of every second row, without averaging.
// Going forward is required: the write index never passes the read index, so no pixel is
// overwritten before it is read. For 352 x 288, luma becomes 176 x 144 and chroma 88 x 72. Each
// smaller plane stays at the start of its old plane; the three are not moved together.
void CDisplayManager::HalveI420(uint8_t* y, uint8_t* u, uint8_t* v, int32_t width, int32_t height) {
    if (y == nullptr || u == nullptr || v == nullptr || width <= 0 || height <= 0) return;
    const int32_t hw = width >> 1, hh = height >> 1;
    for (int32_t r = 0; r < hh; ++r)
        for (int32_t c = 0; c < hw; ++c)
            y[static_cast<size_t>(r) * hw + c] = y[static_cast<size_t>(2 * r) * width + 2 * c];
    const int32_t cw = width >> 1, qw = width >> 2, qh = height >> 2;
    for (uint8_t* plane : {u, v})
        for (int32_t r = 0; r < qh; ++r)
            for (int32_t c = 0; c < qw; ++c)
                plane[static_cast<size_t>(r) * qw + c] = plane[static_cast<size_t>(2 * r) * cw + 2 * c];
}

// Modes 1 and 3 send pictures to the decode callback, 2 and 3 send sound; any other value is
// stored too and sends neither.
int32_t CDisplayManager::SetDecCallBackMode(uint32_t mode) {
    m_nDecCBMode.store(mode);
    return 1;
}

void CDisplayManager::SetPictureSize(int32_t width, int32_t height) {
    m_nWidth.store(width);
    m_nHeight.store(height);
}

void CDisplayManager::GetPictureSize(int32_t* width, int32_t* height) const {
    if (width != nullptr) *width = m_nWidth.load();
    if (height != nullptr) *height = m_nHeight.load();
}

void CDisplayManager::AddPlayedFrames(uint32_t n) {
    // A counter still at its initial value counts from 0, whether or not it was read before: the
    // first frame is frame 1.
    uint32_t cur = m_nPlayedFrames.load();
    // A failed exchange reloads cur, so the sum is formed again from the newest value and
    // concurrent additions are not lost.
    while (!m_nPlayedFrames.compare_exchange_weak(cur, (cur == DISPLAY_PLAYED_NONE ? 0u : cur) + n)) {
    }
}

// Turns the initial value into 0 for the reader. At most 30 such replacements happen until a
// picture arrives and clears m_nPlayedFixCount; after that the initial value is returned as it is.
uint32_t CDisplayManager::GetPlayedFrames() {
    if (m_nPlayedFixCount.load() < 30 && m_nPlayedFrames.load() == DISPLAY_PLAYED_NONE) {
        uint32_t none = DISPLAY_PLAYED_NONE;
        if (m_nPlayedFrames.compare_exchange_strong(none, 0)) m_nPlayedFixCount.fetch_add(1);
    }
    return m_nPlayedFrames.load();
}

// Accepts 0 up to the file's total minus one; anything else, or a port without a data manager,
// leaves the counter unchanged.
void CDisplayManager::SetPlayedFrames(int32_t n) {
    if (n < 0 || !IsValidPort(m_nPort)) return;
    CPortUse use(m_nPort);
    CDataManager* data = use.Data();
    if (data == nullptr) return;
    if (static_cast<uint32_t>(n) < data->GetFileTotalFrames())
        m_nPlayedFrames.store(static_cast<uint32_t>(n));
}

int32_t CDisplayManager::SetDisplayType(uint32_t type) {
    if (type != 1 && type != 2) return 0;
    m_nDisplayType.store(type);
    return 1;
}

// Switching the overlay off keeps the last colour key.
int32_t CDisplayManager::SetOverlayMode(uint32_t enable, uint32_t colorKey) {
    if (enable != 0) {
        m_nRenderType.store(1);
        m_nColorKey.store(colorKey);
    } else {
        m_nRenderType.store(0);
    }
    return 1;
}

// Region 0 is the display rectangle, stored without a range check. For the others only enable == 1
// switches on; any other value clears the record. Returns 0 when the region number or rectangle is
// refused.
int32_t CDisplayManager::SetDisplayRegion(int32_t region, HWND /*window*/, const RECT* rect,
                                          uint32_t enable) {
    if (region < 0 || region >= DISPLAY_REGION_COUNT) return 0;
    std::lock_guard<std::mutex> guard(m_regionLock);
    if (region == 0) {
        if (rect == nullptr || enable == 0)
            m_rcDisplay = RECT{};
        else
            m_rcDisplay = *rect;
        return 1;
    }
    DisplayRegion& r = m_regions[region];
    if (enable == 1) {
        const int32_t w = m_nWidth.load(), h = m_nHeight.load();
        if (rect != nullptr) {
            // The rectangle must be non-empty and lie inside the stored picture size, so
            // SetPictureSize has to come first. A refusal leaves the region's record untouched.
            if (!(rect->right > rect->left && rect->bottom > rect->top && rect->bottom <= h &&
                  rect->right <= w && rect->left >= 0 && rect->top >= 0))
                return 0;
        }
        // A region already on keeps its source rectangle when none is given; a newly enabled one
        // takes the whole picture instead.
        if (r.m_nId >= 0) {
            if (rect != nullptr) r.m_rcSrc = *rect;
            r.m_bEnable = 1;
            return 1;
        }
        r.m_rcSrc = rect != nullptr ? *rect : RECT{0, 0, w, h};
        r.m_bEnable = 1;
        r.m_nId = region;
        return 1;
    }
    r.m_bEnable = 0;
    r.m_nId = -1;
    r.m_rcSrc = RECT{};
    return 1;
}

DisplayRegion CDisplayManager::GetRegion(int32_t region) const {
    if (region < 0 || region >= DISPLAY_REGION_COUNT) return DisplayRegion{};
    std::lock_guard<std::mutex> guard(m_regionLock);
    return m_regions[region];
}

RECT CDisplayManager::GetDisplayRect() const {
    std::lock_guard<std::mutex> guard(m_regionLock);
    return m_rcDisplay;
}

int32_t CDisplayManager::ShowRegion(int32_t region, const uint8_t* /*picture*/) {
    if (region < 0 || region >= DISPLAY_REGION_COUNT) return 1;
    // The region's pixels are drawn by the renderer of the decoder that owns the region.
    return 0;
}

// Returns 1 when the decode callback takes the pictures, no size is stored or Init has not run; a
// missing player or picture still counts as 0.
int32_t CDisplayManager::renderVideo() {
    CCallBackManager* callbacks = RegistryOf(m_nPort);
    uint32_t mode = m_nDecCBMode.load();
    if (callbacks != nullptr && callbacks->IsSet(CB_DECODE) && (mode == 1 || mode == 3)) return 1;
    if (m_nWidth.load() == 0 || m_nHeight.load() == 0 || m_bInit.load() == 0) return 1;
    CPortUse use(m_nPort);
    CPlayer* player = use.Player();
    if (player == nullptr) return 0;
    std::vector<uint8_t> picture;
    int32_t w = 0, h = 0;
    if (player->RequestPicture(&picture, &w, &h) == 0) return 0;
    player->CheckPictureSize(picture.data(), static_cast<uint32_t>(m_nWidth.load()),
                             static_cast<uint32_t>(m_nHeight.load()));
    if (m_nDisplayType.load() == 2) PrepareQuarter(picture.data(), w, h);
    return 0;
}

void CDisplayManager::DrawHook(uint32_t port, HDC dc, int32_t drawWidth, int32_t drawHeight, int32_t, int32_t) {
    if (port >= static_cast<uint32_t>(ORVANE_MAX_PORT)) return;
    // The client draws first, outside the overlay lock (its callback may set overlays).
    CCallBackManager* callbacks = RegistryOf(static_cast<int32_t>(port));
    if (callbacks != nullptr && callbacks->IsSet(CB_DRAW)) callbacks->OnDraw(dc);
    // Display managers live until the module unloads.
    CDisplayManager* display = g_portManager.m_pDisplay[port];
    if (display != nullptr) display->DrawOverlays(dc, drawWidth, drawHeight);
}

// ---- sound -------------------------------------------------------------------------------------

namespace {
// One 64-bit value lets readers get all three fields from a single atomic load, never a mix of two
// formats. 16 bits, 8000 Hz, 1 channel packs to 0x1F4000010010.
uint64_t PackFormat(uint32_t bits, uint32_t sampleRate, uint32_t channels) {
    return (static_cast<uint64_t>(sampleRate) << 32) | (static_cast<uint64_t>(channels & 0xFFFF) << 16) |
           (bits & 0xFFFF);
}
} // namespace

void CDisplayManager::GetAudioFormat(uint32_t* bits, uint32_t* sampleRate, uint32_t* channels) const {
    const uint64_t f = m_audioFormat.load();
    if (bits != nullptr) *bits = static_cast<uint32_t>(f & 0xFFFF);
    if (channels != nullptr) *channels = static_cast<uint32_t>((f >> 16) & 0xFFFF);
    if (sampleRate != nullptr) *sampleRate = static_cast<uint32_t>(f >> 32);
}

int32_t CDisplayManager::OnAudioFrame(int32_t port, const uint8_t* data, uint32_t len, uint32_t bits,
                                      uint32_t sampleRate, uint32_t channels) {
    if (port != m_nPort) return 1;
    bool play = true;
    if (CCallBackManager* callbacks = RegistryOf(m_nPort)) {
        if (callbacks->IsSet(CB_AUDIO)) callbacks->OnAudio(data, len, bits == 8 ? 100 : 101, bits);
        const uint32_t mode = m_nDecCBMode.load();
        if (callbacks->IsSet(CB_DECODE) && (mode == 2 || mode == 3)) {
            callbacks->OnDecode(2, data, len, bits, sampleRate);
            play = false; // the client takes the sound
        }
    }
    if (play && data != nullptr && len > 0) {
        // The block is the play graph's (or its audio thread's) own buffer: the gain goes in place.
        uint8_t* block = const_cast<uint8_t*>(data);
        const int32_t coef = m_nWaveCoef.load();
        if (coef != 0) AdjustWave(block, len, bits, coef);
        if (m_render.PlayAudio(block, len, bits, sampleRate, channels) < 0 && m_render.HasOpenAudio()) {
            // The open player's Write failed: once more after a moment. Without an open player
            // (none yet, refused, reopen failed) the block is dropped at once, so a device that
            // refuses the format does not hold the play thread 100 ms for every block.
            Sleep(100);
            // The gain is already in the block, so the retry must not run AdjustWave again.
            m_render.PlayAudio(block, len, bits, sampleRate, channels);
        }
    }
    const uint64_t format = PackFormat(bits, sampleRate, channels);
    if (format != m_audioFormat.load()) {
        // Stored before reopening because OpenAudio and SetVolume read the format from here.
        m_audioFormat.store(format);
        CloseAudio();
        OpenAudio();
    }
    return 0;
}

// Returns 0 on success and 1 on failure or while a field of the format is 0, whereas
// m_render.OpenAudio answers 0 for failure. The stored volume is applied again after each attempt.
int32_t CDisplayManager::OpenAudio() {
    uint32_t bits = 0, rate = 0, channels = 0;
    GetAudioFormat(&bits, &rate, &channels);
    if (bits == 0 || rate == 0 || channels == 0) return 1;
    const int32_t opened = m_render.OpenAudio(channels, rate, bits);
    SetVolume(static_cast<uint16_t>(m_nVolume.load() & 0xFFFF));
    return opened == 0 ? 1 : 0;
}

int32_t CDisplayManager::CloseAudio() {
    m_render.CloseAudio();
    return 1;
}

int32_t CDisplayManager::SetVolume(uint16_t volume) {
    // The same level goes in both 16-bit halves: 0x8000 is kept as 0x80008000. OpenAudio takes the
    // low half back.
    m_nVolume.store(static_cast<uint32_t>(volume) | (static_cast<uint32_t>(volume) << 16));
    uint32_t bits = 0, rate = 0;
    GetAudioFormat(&bits, &rate, nullptr);
    SetDeviceVolume(volume, bits, rate);
    return 1;
}

int32_t CDisplayManager::SetWaveCoef(int32_t coef) {
    m_nWaveCoef.store(coef);
    return 1;
}

// A coef of 0 leaves the sound as it is, 50 multiplies by 1.5 and -100 silences it. Other sample
// widths return 0 with the data unchanged.
int32_t CDisplayManager::AdjustWave(uint8_t* data, uint32_t len, uint32_t bits, int32_t coef) {
    const float gain = static_cast<float>(coef + 100) / 100.0f;
    if (bits == 8) {
        for (uint32_t i = 0; i < len; ++i) {
            // 8-bit samples are unsigned around 128, so only the distance from 128 is scaled: 200
            // at coef 50 becomes 128 + 72 * 1.5 = 236.
            float v = std::floor(128.0f + (static_cast<float>(data[i]) - 128.0f) * gain + 0.5f);
            data[i] = static_cast<uint8_t>(v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v));
        }
        return 1;
    }
    if (bits == 16) {
        // An odd last byte is left alone, and memcpy avoids relying on the block's alignment.
        for (uint32_t i = 0; i + 1 < len; i += 2) {
            int16_t s;
            std::memcpy(&s, data + i, 2);
            float v = std::floor(static_cast<float>(s) * gain + 0.5f);
            // Clamping before the cast keeps loud samples from wrapping: 30000 at coef 50 gives
            // 45000 and is stored as 32767.
            v = v < -32768.0f ? -32768.0f : (v > 32767.0f ? 32767.0f : v);
            s = static_cast<int16_t>(v);
            std::memcpy(data + i, &s, 2);
        }
        return 1;
    }
    return 0;
}
