// The writing side of libTollan: frame records of the stream parser into an MP4 file.
#pragma once

#include <cstdint>
#include <deque>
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
    bool Mux(AVPacket* pkt, AVStream* st, AVRational from);
    bool EncodePcm(const int16_t* samples, size_t count, bool flush);
    void Refuse(const char* why);

    std::string m_path;
    AVFormatContext* m_out = nullptr;
    bool m_ioOpen = false;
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
    int64_t m_reorderHint = 0; // the reordering depth the parameter sets state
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
    std::vector<int16_t> m_pcm; // samples waiting for a whole AAC frame
};

} // namespace tollan
