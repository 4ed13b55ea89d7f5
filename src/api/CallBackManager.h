// The per-port registry of the client's ten callbacks and their invokers.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "OrvaneModule.h"

// Callback indexes of the registry.
enum : int32_t {
    CB_DECODE = 0,
    CB_DISPLAY = 1,
    CB_DRAW = 2,
    CB_FILE_REF = 3,
    CB_SOURCE_BUF = 4,
    CB_AUDIO = 5,
    CB_VERIFY = 6,
    CB_IMAGE_SIZE = 7,
    CB_FILE_END = 8,
    CB_DEMUX = 9,
    CB_COUNT = 10,
};

// Each callback's function, user value and extra values are written and read together under
// the registry's lock, so an invoker never sees the function of one registration with the user
// value of another. The client function is called after the lock is released: a setter that
// runs meanwhile takes effect from the next call on.
class CCallBackManager {
public:
    explicit CCallBackManager(int32_t port);

    // Enabled flag of index 0..9; 0 for any other index.
    int32_t IsSet(int32_t index) const;

    int32_t SetDecCallBack(ORVANE_DecCallBack function, uint32_t enable);
    int32_t SetDisplayCallBack(ORVANE_DisplayCallBack function, void* user);
    int32_t SetDrawCallBack(ORVANE_DrawCallBack function, void* user);
    int32_t SetFileRefCallBack(ORVANE_FileRefCallBack function, void* user);
    int32_t SetSourceBufCallBack(ORVANE_SourceBufCallBack function, uint32_t threshold, void* user);
    int32_t SetAudioCallBack(ORVANE_AudioCallBack function, void* user);
    int32_t SetVerifyCallBack(ORVANE_VerifyCallBack function, uint32_t begin, uint32_t end, void* user);
    int32_t SetImageSizeChangeCallBack(ORVANE_ImageSizeChangeCallBack function, void* user);
    int32_t SetFileEndCallBack(ORVANE_FileEndCallBack function, void* user);
    int32_t SetDemuxCallBack(ORVANE_DemuxCallBack function, void* user);

    // The port's analysis (water-info) callback: kept here per port and handed to the play graph
    // at every Play, so that a stop and play of the port keeps it and no other port sees it.
    void SetWaterInfo(ORVANE_WaterInfoCallBack function, void* user);
    void GetWaterInfo(ORVANE_WaterInfoCallBack* function, void** user) const;

    // Re-arms the source-buffer callback: 1 with a stored function, else 0.
    int32_t ResetSourceBufFlag();

    // Invokers: 1 when the client function was called (or the call was rightly skipped, see
    // OnSourceBuf), 0 when no function is stored.
    // kind 1 video: a = width, b = height; kind 2 audio: a = bits per sample, b = sample rate.
    int32_t OnDecode(uint32_t kind, const uint8_t* data, uint32_t length, uint32_t a, uint32_t b);
    int32_t OnDisplay(const uint8_t* picture, int32_t width, int32_t height);
    int32_t OnDraw(void* dc);
    int32_t OnFileRef();
    int32_t OnSourceBuf();
    int32_t OnAudio(const uint8_t* data, uint32_t length, uint32_t type, uint32_t bits);
    int32_t OnImageSizeChange();
    int32_t OnFileEnd();
    int32_t OnDemux(const struct FrameInfo* frame);

    int32_t GetPort() const { return static_cast<int32_t>(m_nPort); }
    uint32_t IsSourceBufArmed() const { return m_bSourceBufArmed.load(); }
    uint32_t GetSourceBufThreshold() const;
    void GetVerifyRange(uint32_t* begin, uint32_t* end) const;
    // The size the display callback receives: width x height x 3 / 2 in signed 32-bit arithmetic.
    static int32_t DisplaySize(int32_t width, int32_t height);

private:
    template <class F> struct Pair {
        F function = nullptr;
        void* user = nullptr;
    };
    // Stores function and user value (and, through extra, the callback's other values) as one unit.
    template <class F, class X>
    int32_t Store(int32_t index, Pair<F>& pair, F function, void* user, X&& extra);
    template <class F> int32_t Store(int32_t index, Pair<F>& pair, F function, void* user);
    template <class F> Pair<F> Load(const Pair<F>& pair) const;
    // Calls function(port, args..., user) of the pair read as one unit: 1, or 0 when none is stored.
    template <class F, class... A> int32_t Invoke(const Pair<F>& pair, A... args) const;

    uint32_t m_nPort;
    uint32_t m_bEnabled[CB_COUNT];
    std::atomic<uint32_t> m_bSourceBufArmed;
    mutable std::mutex m_lock; // guards m_bEnabled and every function / user / extra value

    ORVANE_DecCallBack m_pDecCallBack = nullptr;
    Pair<ORVANE_DisplayCallBack> m_display;
    Pair<ORVANE_DrawCallBack> m_draw;
    Pair<ORVANE_FileRefCallBack> m_fileRef;
    Pair<ORVANE_SourceBufCallBack> m_sourceBuf;
    uint32_t m_nSourceBufThreshold = 0;
    Pair<ORVANE_AudioCallBack> m_audio;
    Pair<ORVANE_VerifyCallBack> m_verify;
    uint32_t m_nVerifyBegin = 0;
    uint32_t m_nVerifyEnd = 0;
    Pair<ORVANE_ImageSizeChangeCallBack> m_imageSize;
    Pair<ORVANE_FileEndCallBack> m_fileEnd;
    Pair<ORVANE_DemuxCallBack> m_demux;
    Pair<ORVANE_WaterInfoCallBack> m_waterInfo;
};
