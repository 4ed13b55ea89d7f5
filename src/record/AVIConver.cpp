#include "record/AVIConver.h"

#include <cstdio>
#include <cstring>

#include "common/PathDirectories.h"

namespace {

constexpr uint32_t MakeFourCC(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}

// The video handler and compression of a codec: H.265 "hev1", MJPEG "MJPG", else "h264".
uint32_t VideoFourCC(uint32_t codec) {
    if (codec == 4) return MakeFourCC('h', 'e', 'v', '1');
    if (codec == 5) return MakeFourCC('M', 'J', 'P', 'G');
    return MakeFourCC('h', '2', '6', '4');
}

} // namespace

AVIConver::~AVIConver() {
    std::lock_guard<std::mutex> guard(m_lock);
    CloseLocked();
}

int32_t AVIConver::Open(const char* path) {
    if (path == nullptr) return -1;
    std::lock_guard<std::mutex> guard(m_lock);
    MakePathDirectories(path);
    CloseLocked();
    m_bKeyFrameSeen = 0;
    std::memset(&m_info, 0, sizeof(m_info));
    AVIFileInit();
    PAVIFILE file = nullptr;
    if (AVIFileOpenA(&file, path, OF_WRITE | OF_CREATE, nullptr) != 0) return -1;
    m_pFile = file;
    return 1;
}

void AVIConver::CloseLocked() {
    if (m_pFile != nullptr) {
        if (m_pVideo != nullptr) AVIStreamRelease(m_pVideo);
        if (m_pAudio != nullptr) AVIStreamRelease(m_pAudio);
        AVIFileRelease(m_pFile);
    }
    m_pFile = nullptr;
    m_pVideo = nullptr;
    m_pAudio = nullptr;
    m_nVideoIndex = 0;
    m_nAudioIndex = 0;
}

int32_t AVIConver::Close() {
    std::lock_guard<std::mutex> guard(m_lock);
    CloseLocked();
    return 1;
}

int32_t AVIConver::proc(const uint8_t* data, uint32_t length, uint32_t width, uint32_t height, uint32_t frameRate,
                        const FrameInfo* frame) {
    std::lock_guard<std::mutex> guard(m_lock);
    std::fputs("-------entry AVIConver::proc--------\n", stdout);
    if (m_pFile == nullptr || frame == nullptr) return -1;
    if (frame->nType == 1) {
        if (!m_bKeyFrameSeen) {
            if (frame->nSubType != 0) return -1;
            m_bKeyFrameSeen = 1;
        }
        if (m_pVideo == nullptr) {
            const uint32_t handler = VideoFourCC(frame->nCodec);
            std::memset(&m_info, 0, sizeof(m_info));
            m_info.fccType = MakeFourCC('v', 'i', 'd', 's');
            m_info.fccHandler = handler;
            m_info.dwScale = 1;
            m_info.dwRate = frameRate;
            m_info.dwSuggestedBufferSize = width * height * 3;
            m_info.dwQuality = 0xFFFFFFFFu;
            m_info.dwSampleSize = 0;
            m_info.rcFrame = {0, 0, LONG(width), LONG(height)};
            PAVISTREAM stream = nullptr;
            if (AVIFileCreateStreamA(m_pFile, &stream, &m_info) == 0 && stream != nullptr) {
                m_pVideo = stream;
                BITMAPINFOHEADER bih{};
                bih.biSize = 40;
                bih.biWidth = LONG(width);
                bih.biHeight = LONG(height);
                bih.biPlanes = 1;
                bih.biBitCount = 24;
                bih.biCompression = handler;
                bih.biSizeImage = width * height * 3;
                AVIStreamSetFormat(m_pVideo, 0, &bih, sizeof(bih));
            }
        }
        if (m_pVideo == nullptr) return 0;
        const uint32_t payload = frame->pPayload != nullptr ? frame->nPayloadLen : 0;
        if (AVIStreamWrite(m_pVideo, LONG(m_nVideoIndex), 1, frame->pPayload, LONG(payload),
                           frame->nSubType == 0 ? AVIIF_KEYFRAME : 0, nullptr, nullptr) == 0)
            ++m_nVideoIndex;
        return 0;
    }
    if (frame->nType == 2) {
        if (!m_bKeyFrameSeen) return -1;
        if (data == nullptr || length == 0) return 0;
        if (m_pAudio == nullptr) {
            // The block is the audio decoder's output: 16-bit PCM with the channel count the
            // play graph states for it in the record.
            const uint32_t channels = frame->nChannels != 0 ? frame->nChannels : 1;
            const uint32_t bits = 16;
            const uint32_t rate = frame->nSampleRate;
            WAVEFORMATEX wfx{};
            wfx.wFormatTag = 1;
            wfx.nChannels = WORD(channels);
            wfx.nSamplesPerSec = rate;
            wfx.nAvgBytesPerSec = rate * channels * bits / 8;
            wfx.nBlockAlign = WORD(channels * bits / 8);
            wfx.wBitsPerSample = WORD(bits);
            wfx.cbSize = 0;
            m_info.fccType = MakeFourCC('a', 'u', 'd', 's');
            m_info.fccHandler = 1;
            m_info.dwScale = wfx.nBlockAlign;
            m_info.dwRate = wfx.nAvgBytesPerSec;
            m_info.dwQuality = 0xFFFFFFFFu;
            m_info.dwSampleSize = wfx.nBlockAlign;
            PAVISTREAM stream = nullptr;
            if (AVIFileCreateStreamA(m_pFile, &stream, &m_info) == 0 && stream != nullptr) {
                if (AVIStreamSetFormat(stream, 0, &wfx, sizeof(wfx)) == 0)
                    m_pAudio = stream;
                else
                    AVIStreamRelease(stream);
            }
        }
        if (m_pAudio == nullptr) return 0;
        if (AVIStreamWrite(m_pAudio, LONG(m_nAudioIndex), 1, const_cast<uint8_t*>(data), LONG(length), 0, nullptr,
                           nullptr) == 0)
            ++m_nAudioIndex;
        return 0;
    }
    return 0;
}
