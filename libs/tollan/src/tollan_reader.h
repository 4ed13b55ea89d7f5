// The reading side of libTollan: one open MP4 file delivered sample by sample as start-code packets.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace tollan {

class Mp4Reader {
public:
    Mp4Reader() = default;
    ~Mp4Reader();
    Mp4Reader(const Mp4Reader&) = delete;
    Mp4Reader& operator=(const Mp4Reader&) = delete;

    bool Open(const char* path);
    int32_t Info(int32_t* duration, uint32_t* frameCount) const;
    int32_t Read(uint8_t* frame, uint8_t* head, int32_t* headLen, uint32_t* frameNumber);
    int32_t Seek(int64_t seconds);
    // The frame-exact seek: from the sync sample at or before the frame (in presentation order).
    int32_t SeekKey(uint32_t frame, uint32_t* keyFrame);
    // The frame shown at ms from the first picture.
    int32_t FrameAt(uint32_t ms, uint32_t* frame) const;

private:
    struct AudioTrack {
        uint8_t codec = 0;     // 0: not delivered
        uint8_t rateIndex = 0; // 1..9
        bool swap16 = false;   // big-endian PCM
        uint8_t adtsProfile = 1, adtsRate = 0, adtsChannels = 0;
    };
    void SetupTracks();
    void ParseParameterSets(const uint8_t* p, int size);
    bool BuildVideo(const AVPacket* pkt, bool key);
    int32_t DeliverPending(uint8_t* frame, uint8_t* head, int32_t* headLen, uint32_t* frameNumber);
    // The next packet of the file into m_pkt: one read ahead by a seek first, then the demuxer's.
    bool NextPacket();
    void ClearAhead();
    void DropPending();
    // Positions the demuxer at video sample k (a sync sample) and reads ahead to its first trailing
    // picture: *rank is the sample's place in presentation order (k plus its leading pictures).
    bool SeekToSample(int k, uint32_t* rank);
    // The sample number of a video packet's decoding time, -1 when unknown.
    int SampleOf(const AVPacket* pkt) const;

    AVFormatContext* m_fmt = nullptr;
    AVPacket* m_pkt = nullptr;
    int m_video = -1;
    uint8_t m_codec = 0; // 2 H.264, 4 H.265
    AVRational m_tb{1, 1};
    int64_t m_firstTs = 0;  // decoding time of the first video sample
    int64_t m_ptsStart = 0; // presentation time of the track's start
    int64_t m_step = 1;     // median frame step in the track's time base
    // What the demuxer's seek adds to a sample's decoding time (learnt from the first seek).
    int64_t m_seekShift = 0;
    std::deque<AVPacket*> m_ahead; // packets a seek read ahead, delivered before new ones
    uint32_t m_count = 0;
    int32_t m_duration = 0;
    uint8_t m_fps = 25;
    uint8_t m_w8 = 0, m_h8 = 0;
    int m_nalLen = 4;
    std::vector<uint8_t> m_paramSets; // Annex-B
    std::vector<AudioTrack> m_audio;  // by stream index
    time_t m_openTime = 0;

    // A sample converted and not yet handed out whole.
    std::vector<uint8_t> m_pend;
    size_t m_pendPos = 0;
    bool m_pendAudio = false;
    uint8_t m_pendCodec = 0, m_pendRate = 0;
    uint32_t m_pendNumber = 0;
    uint32_t m_lastVideo = 0;
};

} // namespace tollan
