// The writing side of libTollan: frame records of the stream parser into an MP4 file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "OrvaneModule.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace tollan {

class Mp4Writer {
public:
    Mp4Writer() = default;
    ~Mp4Writer();
    Mp4Writer(const Mp4Writer&) = delete;
    Mp4Writer& operator=(const Mp4Writer&) = delete;

    bool Start(const char* path);
    int32_t Write(const FrameInfo* f);
    // 1 finished, 0 nothing recorded.
    int32_t Close();

private:
    int32_t WriteVideo(const FrameInfo* f);
    int32_t WriteAudio(const FrameInfo* f);
    bool MakeVideoTrack(const FrameInfo* f);
    // Gives the next picture in showing order its showing time.
    void PlaceNext();
    // Writes the pictures at the front of the decoding order whose showing time is known
    // (all: also before the decoding delay was measured).
    bool WriteShown(bool all);
    bool MakeAudioTrack(const FrameInfo* f);
    bool WriteHeader();
    // reserved: the disk room for the packet was taken already (with its group).
    bool Mux(AVPacket* pkt, AVStream* st, AVRational from, bool reserved = false);
    // The file's own output: writes at the muxer's position, keeping the disk room the samples
    // and the trailer need taken ahead of them.
    static int WriteIo(void* opaque, uint8_t* data, int size);
    static int64_t SeekIo(void* opaque, int64_t offset, int whence);
    bool Reserve(uint64_t bytes, uint64_t samples);
    void CloseIo();
    void RemoveEmpty();
    // On the encoder thread: encodes whole AAC frames of the samples (flush: the rest padded, and
    // what the encoder holds), the packets going to m_encoded.
    bool EncodePcm(const int16_t* samples, size_t count, bool flush);
    bool Encoded(AVPacket* pkt);
    void EncoderThread();
    // Ends the encoder thread after it encoded everything handed over (no-op without one).
    void StopEncoder();
    // Writes the packets the encoder thread gave so far.
    bool MuxEncoded();
    void Refuse(const char* why);

    std::string m_path;
    AVFormatContext* m_out = nullptr;
    bool m_ioOpen = false;
    int m_fd = -1;
    uint64_t m_pos = 0;       // where the next byte goes
    uint64_t m_end = 0;       // the end of what was written
    uint64_t m_reserved = 0;  // the file's size on the disk, room taken ahead included
    uint64_t m_handed = 0;    // sample bytes handed to the muxer
    uint64_t m_samples = 0;
    int64_t m_videoSamples = 0;
    std::atomic<bool> m_ioError{false}; // a write failed
    // The file's writing thread and the blocks it still has to write, under m_ioLock.
    struct IoBlock {
        uint64_t at = 0;
        std::vector<uint8_t> data;
    };
    void IoThread();
    void StopIo();
    std::thread m_io;
    std::mutex m_ioLock;
    std::condition_variable m_ioWake, m_ioRoom;
    std::deque<IoBlock> m_ioQueue;
    size_t m_ioQueued = 0;
    bool m_ioQuit = false;
    bool m_stopped = false;   // nothing more is recorded after a write failure or a full disk
    AVStream* m_vst = nullptr;
    AVStream* m_ast = nullptr;
    uint32_t m_codec = 0;  // 2 or 4 once the video track exists
    int64_t m_step = 3600; // 90 kHz ticks per frame
    int64_t m_nextVideo = 0;
    bool m_header = false;
    bool m_failed = false;
    bool m_audioRefused = false;
    // Video pictures in decoding order, kept until their showing time is known and the header
    // is written. Showing order: by epoch (an IDR picture starts a new one), then by picture
    // order count.
    struct Picture {
        AVPacket* pkt = nullptr;
        int64_t epoch = 0;
        int64_t order = 0;  // picture order count
        int64_t index = 0;  // decoding index
        int64_t shown = -1; // showing index once known
    };
    std::deque<Picture> m_pictures;
    size_t m_unplaced = 0;   // pictures without a showing index
    int64_t m_decoded = 0;   // pictures taken
    int64_t m_shown = 0;     // the next showing index
    int64_t m_epoch = 0;
    int64_t m_delay = -1;    // decoding delay in pictures, fixed with the first sample written
    std::future<int> m_reorderHint; // the reordering depth the parameter sets state
    bool m_skipLeading = false; // H.265: leading pictures of the first key frame are left out
    AVCodecParserContext* m_parser = nullptr;
    AVCodecContext* m_parserCtx = nullptr;

    // Audio: 1 copied AAC, 2 encoded from G.711 / PCM.
    int m_audioMode = 0;
    uint32_t m_audioCodec = 0;
    int m_rate = 0;
    int m_channels = 0;
    int64_t m_audioPts = 0; // in 1 / rate
    AVCodecContext* m_dec = nullptr;
    AVCodecContext* m_enc = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_pkt = nullptr;
    std::vector<int16_t> m_pcm; // samples waiting for a whole AAC frame (encoder thread)
    // Between the recording thread and the encoder thread, under m_encLock.
    std::thread m_encoder;
    std::mutex m_encLock;
    std::condition_variable m_encWake;
    std::vector<int16_t> m_pcmIn;     // samples handed over
    std::vector<AVPacket*> m_encoded; // packets that came out
    bool m_encFlush = false;
    bool m_encFailed = false;
};

} // namespace tollan
