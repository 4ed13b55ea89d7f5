#include "record/AVIConver.h"
#include "common/DebugPrint.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/PathDirectories.h"
#include "decode/AudioDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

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

// The picture size a key frame's own bytes state: the sequence parameter set of H.264 and H.265
// (read with libavcodec's parser), the frame header of a JPEG picture. False when they say none.
bool PictureSizeOf(uint32_t codec, const uint8_t* data, uint32_t length, uint32_t* width, uint32_t* height) {
    if (data == nullptr || length < 4) return false;
    if (codec == 5) {
        // JPEG markers up to the frame header (SOF0..15 without DHT, JPG and DAC).
        if (data[0] != 0xFF || data[1] != 0xD8) return false;
        size_t i = 2;
        while (i + 4 <= length) {
            if (data[i] != 0xFF) return false;
            const uint8_t marker = data[i + 1];
            if (marker == 0xFF) {
                ++i;
                continue;
            }
            const size_t size = size_t(data[i + 2]) << 8 | data[i + 3];
            if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
                if (i + 9 > length) return false;
                *height = uint32_t(data[i + 5]) << 8 | data[i + 6];
                *width = uint32_t(data[i + 7]) << 8 | data[i + 8];
                return *width > 0 && *height > 0;
            }
            if (marker == 0xDA || size < 2) return false;
            i += 2 + size;
        }
        return false;
    }
    AVCodecParserContext* parser = av_parser_init(codec == 4 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(nullptr);
    bool found = false;
    if (parser != nullptr && context != nullptr) {
        parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
        std::vector<uint8_t> padded(data, data + length);
        padded.resize(padded.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        uint8_t* out = nullptr;
        int outSize = 0;
        av_parser_parse2(parser, context, &out, &outSize, padded.data(), int(length), AV_NOPTS_VALUE,
                         AV_NOPTS_VALUE, 0);
        const int w = parser->width > 0 ? parser->width : context->width;
        const int h = parser->height > 0 ? parser->height : context->height;
        if (w > 0 && h > 0) {
            *width = uint32_t(w);
            *height = uint32_t(h);
            found = true;
        }
    }
    if (parser != nullptr) av_parser_close(parser);
    avcodec_free_context(&context);
    return found;
}

// Start codes of the converted packets.
constexpr uint32_t kCodeAudio = 0xFA;
constexpr uint32_t kCodeKey = 0xFC;
constexpr uint32_t kCodeVideo = 0xFD;

// The frame buffer starts at 1 MiB and grows to hold a frame of at most 4 MiB (with the four
// bytes of the start code that ends it); a longer frame is dropped.
constexpr size_t kFrameStartBytes = size_t(1) << 20;
constexpr size_t kFrameMaxBytes = (size_t(4) << 20) + 4;
// Sound is written in blocks of at most 262,144 bytes of PCM (131,072 A-law bytes).
constexpr uint32_t kAlawBlockBytes = 131072;
// The source is read through a buffer of this size.
constexpr size_t kReadBufferBytes = 64 * 1024;

// Creates a video stream of `handler` pictures with its bitmap format. `info` carries the
// stream's fields (the caller's record is filled in); null when the stream or its format fails.
PAVISTREAM CreateVideoStream(PAVIFILE file, AVISTREAMINFOA& info, uint32_t handler, uint32_t width,
                             uint32_t height, uint32_t frameRate) {
    info.fccType = MakeFourCC('v', 'i', 'd', 's');
    info.fccHandler = handler;
    info.dwScale = 1;
    info.dwRate = frameRate != 0 ? frameRate : 25; // an unknown rate is taken as 25 per second
    info.dwSuggestedBufferSize = width * height * 3;
    info.dwQuality = 0xFFFFFFFFu;
    info.dwSampleSize = 0;
    info.rcFrame = {0, 0, LONG(width), LONG(height)};
    PAVISTREAM stream = nullptr;
    if (AVIFileCreateStreamA(file, &stream, &info) != 0 || stream == nullptr) return nullptr;
    BITMAPINFOHEADER bih{};
    bih.biSize = 40;
    bih.biWidth = LONG(width);
    bih.biHeight = LONG(height);
    bih.biPlanes = 1;
    bih.biBitCount = 24;
    bih.biCompression = handler;
    bih.biSizeImage = width * height * 3;
    if (AVIStreamSetFormat(stream, 0, &bih, sizeof(bih)) != 0) {
        AVIStreamRelease(stream);
        return nullptr;
    }
    return stream;
}

// Creates a 16-bit PCM stream whose sample is one block of all channels. `info` comes with the
// caller's scale, rate, quality and buffer size; null when the stream or its format fails.
PAVISTREAM CreatePcmStream(PAVIFILE file, AVISTREAMINFOA& info, uint32_t channels, uint32_t rate) {
    WAVEFORMATEX wfx{};
    wfx.wFormatTag = 1;
    wfx.nChannels = WORD(channels);
    wfx.nSamplesPerSec = rate;
    wfx.nAvgBytesPerSec = rate * channels * 2;
    wfx.nBlockAlign = WORD(channels * 2);
    wfx.wBitsPerSample = 16;
    wfx.cbSize = 0;
    info.fccType = MakeFourCC('a', 'u', 'd', 's');
    info.fccHandler = 1;
    info.dwSampleSize = wfx.nBlockAlign;
    PAVISTREAM stream = nullptr;
    if (AVIFileCreateStreamA(file, &stream, &info) != 0 || stream == nullptr) return nullptr;
    if (AVIStreamSetFormat(stream, 0, &wfx, sizeof(wfx)) != 0) {
        AVIStreamRelease(stream);
        return nullptr;
    }
    return stream;
}

} // namespace

AVIConver::~AVIConver() {
    CancelConvert();
    std::lock_guard<std::mutex> guard(m_lock);
    CloseLocked();
}

int32_t AVIConver::Open(const char* path) {
    if (path == nullptr) return -1;
    std::lock_guard<std::mutex> guard(m_lock);
    MakePathDirectories(path);
    CloseLocked();
    m_bKeyFrameSeen = 0;
    m_bFailed = false;
    std::memset(&m_info, 0, sizeof(m_info));
    AVIFileInit();
    PAVIFILE file = nullptr;
    if (AVIFileOpenA(&file, path, OF_WRITE | OF_CREATE, nullptr) != 0) return -1;
    m_pFile = file;
    m_path = path;
    return 1;
}

void AVIConver::CloseLocked() {
    if (m_pFile != nullptr) {
        const bool empty = m_nVideoIndex == 0;
        if (m_pVideo != nullptr) AVIStreamRelease(m_pVideo);
        if (m_pAudio != nullptr) AVIStreamRelease(m_pAudio);
        AVIFileRelease(m_pFile);
        // Without a video frame the file would describe no stream a reader could open: no
        // recording is left, and it counts as failed. (A conversion keeps its empty file.)
        if (empty && !m_bConverting.load()) {
            DeleteFileA(m_path.c_str());
            m_bFailed = true;
        }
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
    DebugPrint("-------entry AVIConver::proc--------\n");
    if (m_pFile == nullptr || frame == nullptr) return -1;
    if (frame->nType == 1) {
        if (!m_bKeyFrameSeen) {
            if (frame->nSubType != 0) return -1;
            m_bKeyFrameSeen = 1;
        }
        if (m_pVideo == nullptr) {
            // The stream is described with the size of the pictures it holds: the first key
            // frame's parameter sets, else its head, else the picture size the graph passes
            // (which may still be a size from before this stream when no picture was decoded yet).
            uint32_t w = 0, h = 0;
            if (!PictureSizeOf(frame->nCodec, frame->pPayload, frame->nPayloadLen, &w, &h)) {
                w = frame->nWidth != 0 && frame->nHeight != 0 ? frame->nWidth : width;
                h = frame->nWidth != 0 && frame->nHeight != 0 ? frame->nHeight : height;
            }
            std::memset(&m_info, 0, sizeof(m_info));
            m_pVideo = CreateVideoStream(m_pFile, m_info, VideoFourCC(frame->nCodec), w, h, frameRate);
        }
        if (m_pVideo == nullptr) return 0;
        if (m_bFailed.load()) return -1;
        const uint32_t payload = frame->pPayload != nullptr ? frame->nPayloadLen : 0;
        if (AVIStreamWrite(m_pVideo, LONG(m_nVideoIndex), 1, frame->pPayload, LONG(payload),
                           frame->nSubType == 0 ? AVIIF_KEYFRAME : 0, nullptr, nullptr) != 0) {
            // The disk is full (or failing): nothing more is written; Close finishes the file
            // over the frames before this one.
            m_bFailed = true;
            return -1;
        }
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
            m_info.dwScale = channels * 2;
            m_info.dwRate = frame->nSampleRate * channels * 2;
            m_info.dwQuality = 0xFFFFFFFFu;
            m_pAudio = CreatePcmStream(m_pFile, m_info, channels, frame->nSampleRate);
        }
        if (m_pAudio == nullptr) return 0;
        if (m_bFailed.load()) return -1;
        if (AVIStreamWrite(m_pAudio, LONG(m_nAudioIndex), 1, const_cast<uint8_t*>(data), LONG(length), 0, nullptr,
                           nullptr) != 0) {
            m_bFailed = true;
            return -1;
        }
        ++m_nAudioIndex;
        return 0;
    }
    return 0;
}

int32_t AVIConver::StartConvert(const char* sourcePath, ConvertProgressCallback callback, void* user) {
    if (sourcePath == nullptr) return 0;
    const size_t length = strnlen(sourcePath, AVI_CONVERT_PATH_SIZE);
    if (length >= AVI_CONVERT_PATH_SIZE) return 0;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_bConverting.load()) return 0;
    // The thread of the last conversion has closed the file and is leaving: collect it.
    if (m_thread.joinable()) m_thread.join();
    std::memcpy(m_szSourcePath, sourcePath, length + 1);
    m_pCallback = callback;
    m_pUser = user;
    m_bCancel = false;
    m_bConverting = true;
    try {
        m_thread = std::thread(&AVIConver::ConvertThread, this);
    } catch (...) {
        m_bConverting = false;
        return 0;
    }
    return 1;
}

void AVIConver::CancelConvert() {
    m_bCancel = true;
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

int32_t AVIConver::ConvertThread(AVIConver* converter) {
    if (converter == nullptr) return 0;
    try {
        converter->ConvertBody();
    } catch (...) {
        // An allocation that failed ends the conversion like the end of the source.
    }
    try {
        converter->Close();
    } catch (...) {
    }
    // Last: from here on the next conversion may start (and join this thread).
    converter->m_bConverting = false;
    return 1;
}

void AVIConver::ConvertBody() {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> source(OpenPathFile(m_szSourcePath, "rb"), std::fclose);
    if (!source) return; // no progress call for a source that cannot be opened
    std::FILE* in = source.get();
    std::vector<char> readBuffer(kReadBufferBytes);
    std::setvbuf(in, readBuffer.data(), _IOFBF, readBuffer.size());
    std::vector<uint8_t> frame(kFrameStartBytes);

    uint32_t fileSize = 0;
    if (std::fseek(in, 0, SEEK_END) == 0) {
        const long end = std::ftell(in);
        if (end > 0) fileSize = uint32_t(end);
    }
    std::fseek(in, 0, SEEK_SET);

    const ConvertProgressCallback callback = m_pCallback;
    void* const user = m_pUser;
    uint32_t bytesRead = 0;
    uint32_t tracker = 0x0FFFFFFF; // the last four bytes, a start code once they are 00 00 01 xx
    uint32_t pendingKind = 0;
    bool pending = false;  // a frame of pendingKind is being collected
    bool dropped = false;  // ... but it outgrew the buffer: it is not written
    bool keySeen = false;  // nothing is written before the first key frame
    size_t buffered = 0;
    uint32_t width = 0, height = 0, frameRate = 25;

    // A little-endian head word, read past the code tracker and the frame buffer.
    auto readWord = [&](uint32_t* word) -> bool {
        uint8_t b[4];
        if (fread_unlocked(b, 1, 4, in) != 4) return false;
        *word = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        bytesRead += 4;
        return true;
    };
    auto writePending = [&] {
        if (pending && keySeen && !dropped) writeFrame(pendingKind, width, height, frameRate, frame.data(), uint32_t(buffered));
    };

    bool cut = false; // a head word ran past the end of the source
    for (;;) {
        if (m_bCancel.load(std::memory_order_relaxed)) return;
        const int c = getc_unlocked(in);
        if (c == EOF) break;
        const uint8_t byte = uint8_t(c);
        ++bytesRead;
        // Bytes outside a frame (before the first start code, after FB / F0 / FE) are not kept.
        if (pending && !dropped) {
            if (buffered == frame.size()) {
                if (frame.size() < kFrameMaxBytes)
                    frame.resize(std::min(frame.size() * 2, kFrameMaxBytes));
                else
                    dropped = true;
            }
            if (!dropped) frame[buffered++] = byte;
        }
        tracker = tracker << 8 | byte;
        const uint32_t code = tracker & 0xFF;
        if ((tracker & 0xFFFFFF00u) == 0x100 &&
            (code == 0xFA || code == 0xFB || code == 0xF0 || code == 0xFC || code == 0xFD || code == 0xFE)) {
            buffered -= std::min<size_t>(4, buffered); // the start code is not part of the frame
            writePending();
            // FB, F0 and FE end the frame (written once, above); their bytes up to the next
            // FA, FC or FD are dropped.
            pending = false;
            dropped = false;
            buffered = 0;
            uint32_t word = 0;
            if (code == kCodeAudio || code == kCodeVideo) {
                if (!readWord(&word)) {
                    cut = true;
                    break;
                }
                pending = true;
                pendingKind = code;
            } else if (code == kCodeKey) {
                keySeen = true;
                pending = true;
                pendingKind = code;
                if (!readWord(&word)) {
                    cut = true;
                    break;
                }
                frameRate = (word >> 8) & 0xFF;
                width = ((word >> 16) & 0xFF) * 8;
                height = (word >> 24) * 8;
                if (!readWord(&word) || !readWord(&word)) {
                    cut = true;
                    break;
                }
            }
        }
        if (callback != nullptr) callback(bytesRead, fileSize, user);
    }
    if (!cut) writePending();
    if (callback != nullptr) callback(fileSize, fileSize, user);
}

void AVIConver::writeFrame(uint32_t code, uint32_t width, uint32_t height, uint32_t frameRate, const uint8_t* data,
                           uint32_t length) {
    DebugPrint("-------entry AVIConver::writeFrame--------\n");
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_pFile == nullptr) return;
    if (code == kCodeKey || code == kCodeVideo) {
        if (m_pVideo == nullptr) {
            AVISTREAMINFOA info{};
            m_pVideo = CreateVideoStream(m_pFile, info, MakeFourCC('H', '2', '6', '4'), width, height, frameRate);
            if (m_pVideo == nullptr) {
                CloseLocked(); // nothing more is written in this conversion
                return;
            }
        }
        if (m_bFailed.load()) return;
        if (AVIStreamWrite(m_pVideo, LONG(m_nVideoIndex), 1, const_cast<uint8_t*>(data), LONG(length),
                           code == kCodeKey ? AVIIF_KEYFRAME : 0, nullptr, nullptr) != 0) {
            m_bFailed = true; // the file is finished over the frames before this one
            return;
        }
        ++m_nVideoIndex;
        return;
    }
    if (code != kCodeAudio || length == 0) return;
    if (m_pAudio == nullptr) {
        // Always 16-bit mono at 8000 Hz, whatever the packet head says; the sample size is the
        // block (2 bytes), so the stream's length counts samples.
        AVISTREAMINFOA info{};
        info.dwScale = 1;
        info.dwRate = 8000;
        info.dwSuggestedBufferSize = 1024;
        info.dwQuality = 0;
        m_pAudio = CreatePcmStream(m_pFile, info, 1, 8000);
    }
    if (m_pAudio == nullptr) return;
    if (m_pcm.size() < kAlawBlockBytes) m_pcm.resize(kAlawBlockBytes);
    for (uint32_t at = 0; at < length;) {
        const uint32_t count = std::min(kAlawBlockBytes, length - at);
        uint32_t bytes = 0;
        AudioDecoder::DecodeG711A(data + at, m_pcm.data(), count, &bytes);
        if (m_bFailed.load()) return;
        if (AVIStreamWrite(m_pAudio, LONG(m_nAudioIndex), 1, m_pcm.data(), LONG(bytes), 0, nullptr, nullptr) != 0) {
            m_bFailed = true;
            return;
        }
        ++m_nAudioIndex;
        at += count;
    }
}
