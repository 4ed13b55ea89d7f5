// libTollan writing: the stream parser's frame records into an MP4 file (see tollan.h).
#include "tollan_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "tollan.h"
#include "tollan_internal.h"

namespace tollan {

namespace {

constexpr int kTicks = 90000;           // video time base 1/90000
constexpr int64_t kHeaderAfter = 2 * 90000; // video held at most this long before the header
// A conforming H.264 or H.265 stream shows no picture after more than this many pictures that
// follow it in decoding order: a picture's place in showing order is certain once this many
// pictures came after it.
constexpr size_t kReorderWindow = 16;
// The first video sample is written only once this many pictures came, so that the decoding
// delay (how far the showing order lags behind) is measured over a few groups first.
constexpr int64_t kFirstSampleAfter = 2 * kReorderWindow;
constexpr int kAacFrame = 1024;
constexpr int kIoBuffer = 256 * 1024;
// At most this much of the file waits for the writing thread before the recording thread waits.
constexpr size_t kIoQueueBytes = 8 * 1024 * 1024;
// Room kept on the disk for what the trailer writes: the boxes besides the sample tables, and
// an upper bound of the sample tables' bytes per sample (size, offset, times, key flag).
constexpr uint64_t kHeadRoom = 64 * 1024;
constexpr uint64_t kIndexPerSample = 40;
// The file is extended this far ahead of its samples, so that not every sample extends it.
constexpr uint64_t kReserveStep = 1024 * 1024;
constexpr int kAacRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

// The result doubles as the rate index in the AAC configuration, so the table order is fixed. A
// rate not listed gives -1.
int AacRateIndex(int rate) {
    for (int i = 0; i < 13; ++i)
        if (kAacRates[i] == rate) return i;
    return -1;
}

// The NAL units of an Annex-B buffer: calls fn(nal, size) for each unit after a start code.
template <class Fn> void ForEachNal(const uint8_t* p, size_t n, Fn fn) {
    size_t i = 0;
    // Matches the three-byte code only; the extra zero of a four-byte code is taken off the
    // preceding unit below.
    auto startAt = [&](size_t k) { return k + 3 <= n && p[k] == 0 && p[k + 1] == 0 && p[k + 2] == 1; };
    // Bytes before the first start code are skipped; without any code fn is not called.
    while (i < n && !startAt(i))
        ++i;
    while (i < n) {
        const size_t begin = i + 3;
        size_t j = begin;
        while (j < n && !startAt(j))
            ++j;
        // For 00 00 01 65 AA 00 00 00 01 41 the next code is found at 6 and the zero at 5 is
        // trimmed, giving the unit 65 AA. The last unit keeps its trailing zeros, as no code
        // follows it.
        size_t end = j;
        // A zero before the next start code belongs to a four-byte code.
        while (end > begin && j < n && p[end - 1] == 0)
            --end;
        if (end > begin) fn(p + begin, end - begin);
        i = j;
    }
}

// Tests the twelve sync bits and the two layer bits. The mask leaves out the MPEG version and
// checksum bits, so F0, F1, F8 and F9 all pass as second byte.
bool HasAdts(const uint8_t* p, size_t n) {
    return n >= 7 && p[0] == 0xFF && (p[1] & 0xF6) == 0xF0;
}

// The NAL unit type of the first slice of an access unit (H.264: 1..5, H.265: 0..31), or -1.
// Only the start codes up to that slice are looked for: the slice data is not read.
int FirstSliceType(const uint8_t* p, size_t n, bool h264) {
    size_t i = 0;
    while (i + 3 < n) {
        const void* zero = std::memchr(p + i, 0, n - i - 3);
        if (zero == nullptr) return -1;
        i = size_t(static_cast<const uint8_t*>(zero) - p);
        if (p[i + 1] != 0 || p[i + 2] != 1) {
            ++i;
            continue;
        }
        const uint8_t head = p[i + 3];
        const int type = h264 ? (head & 0x1F) : ((head >> 1) & 0x3F);
        if (h264 ? (type >= 1 && type <= 5) : (type <= 31)) return type;
        i += 3;
    }
    return -1;
}

// How many pictures the decoder of this stream holds back for reordering, as its parameter sets
// say (the decoder reads them with the first slice of the key frame); 0 when it cannot tell.
int ReorderDepth(AVCodecID id, const uint8_t* extradata, int extradataSize, const AVPacket* key) {
    const AVCodec* codec = avcodec_find_decoder(id);
    AVCodecContext* dec = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    if (dec == nullptr) return 0;
    int depth = 0;
    dec->thread_count = 1;
    dec->extradata = static_cast<uint8_t*>(av_mallocz(size_t(extradataSize) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (dec->extradata != nullptr) {
        std::memcpy(dec->extradata, extradata, size_t(extradataSize));
        dec->extradata_size = extradataSize;
        if (avcodec_open2(dec, codec, nullptr) >= 0 && avcodec_send_packet(dec, key) >= 0)
            depth = std::max(0, dec->has_b_frames);
    }
    avcodec_free_context(&dec);
    return depth;
}

} // namespace

Mp4Writer::~Mp4Writer() {
    StopEncoder();
    for (AVPacket* p : m_encoded)
        av_packet_free(&p);
    m_encoded.clear();
    for (Picture& p : m_pictures)
        av_packet_free(&p.pkt);
    m_pictures.clear();
    if (m_parser != nullptr) av_parser_close(m_parser);
    avcodec_free_context(&m_parserCtx);
    avcodec_free_context(&m_dec);
    avcodec_free_context(&m_enc);
    av_frame_free(&m_frame);
    av_packet_free(&m_pkt);
    if (m_out != nullptr) {
        CloseIo();
        avformat_free_context(m_out);
        m_out = nullptr;
    }
    StopIo();
    if (m_fd >= 0) ::close(m_fd);
}

bool Mp4Writer::Start(const char* path) {
    m_path = path;
    if (avformat_alloc_output_context2(&m_out, nullptr, "mp4", path) < 0 || m_out == nullptr) {
        m_out = nullptr;
        return false;
    }
    m_fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (m_fd < 0) return false;
    uint8_t* buffer = static_cast<uint8_t*>(av_malloc(kIoBuffer));
    if (buffer == nullptr) return false;
    m_out->pb = avio_alloc_context(buffer, kIoBuffer, 1, this, nullptr, &Mp4Writer::WriteIo, &Mp4Writer::SeekIo);
    if (m_out->pb == nullptr) {
        av_free(buffer);
        return false;
    }
    m_out->flags |= AVFMT_FLAG_CUSTOM_IO;
    m_ioOpen = true;
    m_pkt = av_packet_alloc();
    return m_pkt != nullptr;
}

int Mp4Writer::WriteIo(void* opaque, uint8_t* data, int size) {
    // The muxer's buffer goes to the file on the writing thread: the recording thread only
    // copies it (and waits while much is still to be written).
    Mp4Writer* w = static_cast<Mp4Writer*>(opaque);
    if (w->m_ioError.load()) return AVERROR(EIO);
    IoBlock block;
    block.at = w->m_pos;
    try {
        block.data.assign(data, data + size);
    } catch (...) {
        w->m_ioError = true;
        return AVERROR(ENOMEM);
    }
    {
        std::unique_lock<std::mutex> lock(w->m_ioLock);
        w->m_ioRoom.wait(lock, [&] { return w->m_ioQueued < kIoQueueBytes || w->m_ioError.load(); });
        w->m_ioQueued += block.data.size();
        w->m_ioQueue.push_back(std::move(block));
        if (!w->m_io.joinable()) {
            try {
                w->m_io = std::thread(&Mp4Writer::IoThread, w);
            } catch (...) {
                w->m_ioError = true;
                return AVERROR(ENOMEM);
            }
        }
    }
    w->m_ioWake.notify_one();
    w->m_pos += uint64_t(size);
    w->m_end = std::max(w->m_end, w->m_pos);
    return size;
}

void Mp4Writer::IoThread() {
    for (;;) {
        IoBlock block;
        {
            std::unique_lock<std::mutex> lock(m_ioLock);
            m_ioWake.wait(lock, [&] { return !m_ioQueue.empty() || m_ioQuit; });
            if (m_ioQueue.empty()) return; // quit, all written
            block = std::move(m_ioQueue.front());
            m_ioQueue.pop_front();
        }
        size_t done = 0;
        while (done < block.data.size() && !m_ioError.load()) {
            const ssize_t n = ::pwrite(m_fd, block.data.data() + done, block.data.size() - done, off_t(block.at + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                m_ioError = true; // nothing more is written; the recording stops at its next sample
                break;
            }
            done += size_t(n);
        }
        {
            std::lock_guard<std::mutex> lock(m_ioLock);
            m_ioQueued -= block.data.size();
        }
        m_ioRoom.notify_one();
    }
}

int64_t Mp4Writer::SeekIo(void* opaque, int64_t offset, int whence) {
    Mp4Writer* w = static_cast<Mp4Writer*>(opaque);
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
        return int64_t(w->m_end);
    case SEEK_SET:
        break;
    case SEEK_CUR:
        offset += int64_t(w->m_pos);
        break;
    case SEEK_END:
        offset += int64_t(w->m_end);
        break;
    default:
        return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    w->m_pos = uint64_t(offset);
    return offset;
}

bool Mp4Writer::Reserve(uint64_t bytes, uint64_t samples) {
    // The samples so far, these, and the index the trailer writes for them must fit on the disk
    // before the samples are handed on: a full disk then refuses samples, not the index.
    const uint64_t need = kHeadRoom + m_handed + bytes + kIndexPerSample * (m_samples + samples);
    if (need <= m_reserved) return true;
    for (uint64_t target : {need + kReserveStep, need}) {
        const int r = posix_fallocate(m_fd, 0, off_t(target));
        if (r == 0) {
            m_reserved = target;
            return true;
        }
        if (r == EOPNOTSUPP || r == EINVAL) {
            m_reserved = need; // a file system without allocation: the file grows as written
            return true;
        }
    }
    return false;
}

void Mp4Writer::CloseIo() {
    if (m_ioOpen) {
        avio_flush(m_out->pb);
        // The context does not own its buffer (libavformat may have replaced it): free the one
        // it holds now.
        av_freep(&m_out->pb->buffer);
        avio_context_free(&m_out->pb);
        m_ioOpen = false;
    }
    StopIo();
    // The room taken ahead and not used goes back.
    if (m_fd >= 0 && m_reserved > m_end) (void)::ftruncate(m_fd, off_t(m_end));
}

void Mp4Writer::StopIo() {
    if (!m_io.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(m_ioLock);
        m_ioQuit = true;
    }
    m_ioWake.notify_one();
    m_io.join();
}

// Final for the file: the flag is not reset, so the message appears once and later sound is turned
// away at the top of WriteAudio while video goes on.
void Mp4Writer::Refuse(const char* why) {
    if (!m_audioRefused) std::fprintf(stderr, "Tollan: %s: the sound is not recorded\n", why);
    m_audioRefused = true;
}

int32_t Mp4Writer::Write(const FrameInfo* f) {
    if (m_failed || m_stopped) return 0;
    if (f->nType == 1) return WriteVideo(f);
    if (f->nType == 2) return WriteAudio(f);
    return 0;
}

bool Mp4Writer::MakeVideoTrack(const FrameInfo* f) {
    const bool h264 = f->nCodec == 2;
    std::vector<uint8_t> params;
    bool vps = false, sps = false, pps = false;
    ForEachNal(f->pPayload, f->nPayloadLen, [&](const uint8_t* nal, size_t n) {
        const int type = h264 ? (nal[0] & 0x1F) : ((nal[0] >> 1) & 0x3F);
        const bool isParam = h264 ? (type == 7 || type == 8) : (type >= 32 && type <= 34);
        if (!isParam) return;
        if (h264 ? type == 7 : type == 33) sps = true;
        if (h264 ? type == 8 : type == 34) pps = true;
        if (!h264 && type == 32) vps = true;
        static const uint8_t sc[4] = {0, 0, 0, 1};
        params.insert(params.end(), sc, sc + 4);
        params.insert(params.end(), nal, nal + n);
    });
    if (!sps || !pps || (!h264 && !vps)) return false;

    // The picture size as the SPS gives it, through libavcodec's parser.
    const AVCodecID id = h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC;
    int width = 0, height = 0;
    AVCodecParserContext* pc = av_parser_init(id);
    AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
    if (pc != nullptr && ctx != nullptr) {
        pc->flags |= PARSER_FLAG_COMPLETE_FRAMES;
        uint8_t* outBuf = nullptr;
        int outSize = 0;
        std::vector<uint8_t> padded(f->pPayload, f->pPayload + f->nPayloadLen);
        padded.resize(padded.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        av_parser_parse2(pc, ctx, &outBuf, &outSize, padded.data(), static_cast<int>(f->nPayloadLen),
                         AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        width = pc->width > 0 ? pc->width : ctx->width;
        height = pc->height > 0 ? pc->height : ctx->height;
    }
    if (pc != nullptr) av_parser_close(pc);
    avcodec_free_context(&ctx);
    if (width <= 0 || height <= 0) {
        width = static_cast<int>(f->nWidth);
        height = static_cast<int>(f->nHeight);
    }
    if (width <= 0 || height <= 0) return false;

    AVStream* st = avformat_new_stream(m_out, nullptr);
    if (st == nullptr) return false;
    st->time_base = AVRational{1, kTicks};
    AVCodecParameters* par = st->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = id;
    par->width = width;
    par->height = height;
    par->extradata = static_cast<uint8_t*>(av_mallocz(params.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (par->extradata == nullptr) return false;
    std::memcpy(par->extradata, params.data(), params.size());
    par->extradata_size = static_cast<int>(params.size());
    const uint32_t fps = f->nFrameRate >= 4 && f->nFrameRate <= 100 ? f->nFrameRate : 25;
    m_step = kTicks / fps;
    st->avg_frame_rate = AVRational{static_cast<int>(fps), 1};
    m_vst = st;
    m_codec = f->nCodec;
    // The showing order of the pictures comes from the picture order counts of their slices.
    m_parser = av_parser_init(id);
    m_parserCtx = avcodec_alloc_context3(nullptr);
    if (m_parser == nullptr || m_parserCtx == nullptr) return false;
    m_parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    return true;
}

int32_t Mp4Writer::WriteVideo(const FrameInfo* f) {
    if (f->pPayload == nullptr || f->nPayloadLen == 0) return 0;
    const bool first = m_vst == nullptr;
    if (first) {
        if ((f->nCodec != 2 && f->nCodec != 4) || f->nSubType != 0) return 0;
        if (!MakeVideoTrack(f)) return 0;
    } else if (f->nCodec != m_codec) {
        return 0;
    }
    const bool h264 = m_codec == 2;
    const int slice = FirstSliceType(f->pPayload, f->nPayloadLen, h264);
    // H.265 pictures that lead a clean random access picture refer to pictures before it: those
    // of the recording's first key frame cannot be decoded from the recording and are left out.
    if (!h264) {
        if (first) m_skipLeading = slice >= 16 && slice <= 21 && slice != 19 && slice != 20;
        else if (slice >= 16 && slice <= 23) m_skipLeading = false;
        else if (m_skipLeading && (slice == 8 || slice == 9)) return 0;
    }
    AVPacket* pkt = av_packet_alloc();
    if (pkt == nullptr || av_new_packet(pkt, static_cast<int>(f->nPayloadLen)) < 0) {
        av_packet_free(&pkt);
        return 0;
    }
    std::memcpy(pkt->data, f->pPayload, f->nPayloadLen);
    if (f->nSubType == 0) pkt->flags |= AV_PKT_FLAG_KEY;
    pkt->duration = m_step;
    if (first) {
        // The decoder reads the depth from the key frame's parameter sets and first slice; that
        // costs a picture's decoding, done beside the recording thread until the first sample
        // is written.
        std::vector<uint8_t> extradata(m_vst->codecpar->extradata,
                                       m_vst->codecpar->extradata + m_vst->codecpar->extradata_size);
        AVPacket* key = av_packet_clone(pkt);
        const AVCodecID id = m_vst->codecpar->codec_id;
        if (key != nullptr) {
            try {
                m_reorderHint = std::async(std::launch::async, [id, extradata = std::move(extradata), key]() mutable {
                    const int depth = ReorderDepth(id, extradata.data(), int(extradata.size()), key);
                    av_packet_free(&key);
                    return depth;
                });
            } catch (...) {
                av_packet_free(&key);
            }
        }
    }

    // An IDR picture (H.265: IDR or BLA) starts its picture order counts anew: every picture
    // before it is shown before it.
    const bool resets = h264 ? slice == 5 : (slice >= 16 && slice <= 20);
    if (resets && !first) {
        ++m_epoch;
        while (m_unplaced > 0)
            PlaceNext();
    }
    Picture picture;
    picture.pkt = pkt;
    picture.epoch = m_epoch;
    picture.index = m_decoded;
    uint8_t* out = nullptr;
    int outSize = 0;
    m_parser->output_picture_number = 0;
    av_parser_parse2(m_parser, m_parserCtx, &out, &outSize, pkt->data, pkt->size, AV_NOPTS_VALUE, AV_NOPTS_VALUE,
                     0);
    picture.order = m_parser->output_picture_number;
    m_pictures.push_back(picture);
    ++m_unplaced;
    ++m_decoded;
    m_nextVideo += m_step;
    while (m_unplaced > kReorderWindow)
        PlaceNext();
    if (!m_header) {
        if (m_decoded * m_step >= kHeaderAfter && !WriteHeader()) return 0;
        return 1;
    }
    return WriteShown(false) ? 1 : 0;
}

void Mp4Writer::PlaceNext() {
    Picture* next = nullptr;
    for (Picture& p : m_pictures)
        if (p.shown < 0 && (next == nullptr || p.epoch < next->epoch ||
                            (p.epoch == next->epoch && p.order < next->order)))
            next = &p;
    if (next == nullptr) return;
    next->shown = m_shown++;
    --m_unplaced;
}

bool Mp4Writer::WriteShown(bool all) {
    if (!m_header) return true;
    if (m_delay < 0) {
        if (!all && m_decoded < kFirstSampleAfter) return true;
        // The decoding times run this many pictures behind the showing times, so that no
        // picture is shown before it is decoded.
        int64_t delay = m_reorderHint.valid() ? m_reorderHint.get() : 0;
        for (const Picture& p : m_pictures)
            if (p.shown >= 0) delay = std::max(delay, p.index - p.shown);
        m_delay = delay;
    }
    for (;;) {
        // The pictures go out in groups after which every picture shown so far is written (an
        // I or P picture with the B pictures shown before it): a disk that fills refuses a whole
        // group, so the file shows an unbroken run of pictures.
        int64_t lastShown = -1;
        size_t group = 0;
        uint64_t groupBytes = 0;
        for (size_t i = 0; i < m_pictures.size() && m_pictures[i].shown >= 0; ++i) {
            lastShown = std::max(lastShown, m_pictures[i].shown);
            groupBytes += uint64_t(m_pictures[i].pkt->size);
            if (lastShown == m_videoSamples + int64_t(i)) {
                group = i + 1;
                break;
            }
        }
        if (group == 0) return true;
        if (m_stopped || m_ioError || !Reserve(groupBytes, group)) {
            m_stopped = true;
            return false;
        }
        for (size_t i = 0; i < group; ++i) {
            Picture p = m_pictures.front();
            m_pictures.pop_front();
            p.pkt->dts = (p.index - m_delay) * m_step;
            p.pkt->pts = std::max(p.shown * m_step, p.pkt->dts);
            if (!Mux(p.pkt, m_vst, AVRational{1, kTicks}, true)) return false;
            ++m_videoSamples;
        }
    }
}

bool Mp4Writer::MakeAudioTrack(const FrameInfo* f) {
    const uint32_t code = f->nCodec;
    int rate = static_cast<int>(f->nSampleRate);
    int channels = f->nChannels > 0 ? static_cast<int>(f->nChannels) : 1;
    if (code != 16 && code != 14 && code != 22 && code != 12) {
        Refuse("audio codec not recorded");
        return false;
    }
    if (rate == 4000 || rate == 20000 || AacRateIndex(rate) < 0) {
        Refuse("audio rate not recorded");
        return false;
    }
    int object = 2; // AAC-LC
    if (code == 16 && HasAdts(f->pPayload, f->nPayloadLen)) {
        const uint8_t* p = f->pPayload;
        object = ((p[2] >> 6) & 3) + 1;
        const int sri = (p[2] >> 2) & 0xF;
        const int chan = ((p[2] & 1) << 2) | (p[3] >> 6);
        if (sri >= 13 || chan == 0) {
            Refuse("ADTS header not usable");
            return false;
        }
        rate = kAacRates[sri];
        channels = chan;
    } else if (code == 16 && (f->nAudioConfig & 0x10000u) != 0) {
        // A raw frame (as AVI keeps them) with its stream's AudioSpecificConfig.
        const uint32_t config = f->nAudioConfig & 0xFFFFu;
        object = static_cast<int>(config >> 11);
        const int sri = static_cast<int>((config >> 7) & 0xF);
        const int chan = static_cast<int>((config >> 3) & 0xF);
        if (object < 1 || object > 4 || sri >= 13 || chan == 0) {
            Refuse("AAC config not usable");
            return false;
        }
        rate = kAacRates[sri];
        channels = chan;
    }
    if (channels > 2 && code != 16) {
        Refuse("audio channels not recorded");
        return false;
    }
    AVStream* st = avformat_new_stream(m_out, nullptr);
    if (st == nullptr) return false;
    st->time_base = AVRational{1, rate};
    if (code == 16) {
        AVCodecParameters* par = st->codecpar;
        par->codec_type = AVMEDIA_TYPE_AUDIO;
        par->codec_id = AV_CODEC_ID_AAC;
        par->sample_rate = rate;
        av_channel_layout_default(&par->ch_layout, channels);
        par->frame_size = kAacFrame;
        const int sri = AacRateIndex(rate);
        par->extradata = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
        if (par->extradata == nullptr) return false;
        par->extradata[0] = static_cast<uint8_t>((object << 3) | (sri >> 1));
        par->extradata[1] = static_cast<uint8_t>(((sri & 1) << 7) | (channels << 3));
        par->extradata_size = 2;
        m_audioMode = 1;
    } else {
        if (code != 12) {
            const AVCodec* dec = avcodec_find_decoder(code == 14 ? AV_CODEC_ID_PCM_ALAW : AV_CODEC_ID_PCM_MULAW);
            m_dec = dec != nullptr ? avcodec_alloc_context3(dec) : nullptr;
            if (m_dec == nullptr) return false;
            m_dec->sample_rate = rate;
            av_channel_layout_default(&m_dec->ch_layout, channels);
            if (avcodec_open2(m_dec, dec, nullptr) < 0) return false;
        }
        const AVCodec* enc = avcodec_find_encoder_by_name("aac");
        m_enc = enc != nullptr ? avcodec_alloc_context3(enc) : nullptr;
        if (m_enc == nullptr) return false;
        m_enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
        m_enc->sample_rate = rate;
        av_channel_layout_default(&m_enc->ch_layout, channels);
        m_enc->bit_rate = std::min(64000, rate * 4) * channels;
        m_enc->time_base = AVRational{1, rate};
        m_enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // The sound is encoded on the recording thread as frames arrive: the fast coder costs a
        // fifth of the default one, at a quality that speech and camera sound do not miss.
        AVDictionary* options = nullptr;
        av_dict_set(&options, "aac_coder", "fast", 0);
        const int opened = avcodec_open2(m_enc, enc, &options);
        av_dict_free(&options);
        if (opened < 0) return false;
        if (avcodec_parameters_from_context(st->codecpar, m_enc) < 0) return false;
        m_frame = av_frame_alloc();
        if (m_frame == nullptr) return false;
        m_audioMode = 2;
    }
    m_ast = st;
    m_audioCodec = code;
    m_rate = rate;
    m_channels = channels;
    // The sound starts where the video stands.
    m_audioPts = av_rescale_q(std::max<int64_t>(0, m_nextVideo - m_step), AVRational{1, kTicks}, AVRational{1, rate});
    return true;
}

bool Mp4Writer::EncodePcm(const int16_t* samples, size_t count, bool flush) {
    m_pcm.insert(m_pcm.end(), samples, samples + count);
    const size_t block = static_cast<size_t>(kAacFrame) * m_channels;
    if (flush && !m_pcm.empty() && m_pcm.size() % block != 0)
        m_pcm.resize((m_pcm.size() / block + 1) * block, 0); // the last frame padded with silence
    size_t used = 0;
    bool ok = true;
    while (m_pcm.size() - used >= block) {
        av_frame_unref(m_frame);
        m_frame->format = AV_SAMPLE_FMT_FLTP;
        m_frame->nb_samples = kAacFrame;
        m_frame->sample_rate = m_rate;
        av_channel_layout_default(&m_frame->ch_layout, m_channels);
        if (av_frame_get_buffer(m_frame, 0) < 0) return false;
        for (int c = 0; c < m_channels; ++c) {
            float* dst = reinterpret_cast<float*>(m_frame->data[c]);
            for (int i = 0; i < kAacFrame; ++i)
                dst[i] = m_pcm[used + static_cast<size_t>(i) * m_channels + c] / 32768.0f;
        }
        m_frame->pts = m_audioPts;
        m_audioPts += kAacFrame;
        used += block;
        if (avcodec_send_frame(m_enc, m_frame) < 0) {
            ok = false;
            break;
        }
        while (avcodec_receive_packet(m_enc, m_pkt) >= 0) {
            AVPacket* out = av_packet_clone(m_pkt);
            av_packet_unref(m_pkt);
            if (out == nullptr || !Encoded(out)) ok = false;
        }
    }
    m_pcm.erase(m_pcm.begin(), m_pcm.begin() + static_cast<std::ptrdiff_t>(used));
    if (flush && avcodec_send_frame(m_enc, nullptr) >= 0) {
        while (avcodec_receive_packet(m_enc, m_pkt) >= 0) {
            AVPacket* out = av_packet_clone(m_pkt);
            av_packet_unref(m_pkt);
            if (out == nullptr || !Encoded(out)) ok = false;
        }
    }
    return ok;
}

bool Mp4Writer::Encoded(AVPacket* pkt) {
    std::lock_guard<std::mutex> lock(m_encLock);
    try {
        m_encoded.push_back(pkt);
    } catch (...) {
        av_packet_free(&pkt);
        return false;
    }
    return true;
}

void Mp4Writer::EncoderThread() {
    // The sound is encoded here, beside the thread that records (the play thread), which only
    // hands over the samples and writes the packets that came out.
    std::vector<int16_t> samples;
    for (;;) {
        bool flush = false;
        {
            std::unique_lock<std::mutex> lock(m_encLock);
            m_encWake.wait(lock, [&] { return !m_pcmIn.empty() || m_encFlush; });
            samples.swap(m_pcmIn);
            flush = m_encFlush;
        }
        if (!samples.empty() || flush) {
            const bool ok = EncodePcm(samples.data(), samples.size(), flush);
            samples.clear();
            if (!ok) {
                std::lock_guard<std::mutex> lock(m_encLock);
                m_encFailed = true;
            }
        }
        if (flush) return;
    }
}

void Mp4Writer::StopEncoder() {
    if (!m_encoder.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(m_encLock);
        m_encFlush = true;
    }
    m_encWake.notify_one();
    m_encoder.join();
}

bool Mp4Writer::MuxEncoded() {
    std::vector<AVPacket*> ready;
    {
        std::lock_guard<std::mutex> lock(m_encLock);
        ready.swap(m_encoded);
    }
    bool ok = true;
    for (AVPacket* pkt : ready)
        if (!Mux(pkt, m_ast, AVRational{1, m_rate})) ok = false;
    return ok;
}

int32_t Mp4Writer::WriteAudio(const FrameInfo* f) {
    if (m_vst == nullptr || m_audioRefused) return 0; // nothing before the video key frame
    if (f->pPayload == nullptr || f->nPayloadLen == 0) return 0;
    if (m_ast == nullptr) {
        if (m_header) return 0; // sound that starts after the header is not recorded
        if (!MakeAudioTrack(f)) {
            if (!m_audioRefused) Refuse("audio track could not be made");
            return 0;
        }
        if (!WriteHeader()) return 0;
    } else if (f->nCodec != m_audioCodec) {
        return 0;
    }
    const uint8_t* p = f->pPayload;
    size_t n = f->nPayloadLen;
    if (m_audioMode == 1) {
        if (HasAdts(p, n)) {
            const size_t headLen = (p[1] & 1) ? 7 : 9;
            if (n <= headLen) return 0;
            p += headLen;
            n -= headLen;
        }
        AVPacket* pkt = av_packet_alloc();
        if (pkt == nullptr || av_new_packet(pkt, static_cast<int>(n)) < 0) {
            av_packet_free(&pkt);
            return 0;
        }
        std::memcpy(pkt->data, p, n);
        pkt->pts = pkt->dts = m_audioPts;
        pkt->duration = kAacFrame;
        m_audioPts += kAacFrame;
        return Mux(pkt, m_ast, AVRational{1, m_rate}) ? 1 : 0;
    }
    std::vector<int16_t> pcm;
    if (m_audioCodec == 12) {
        pcm.resize(n / 2);
        std::memcpy(pcm.data(), p, pcm.size() * 2);
    } else {
        AVPacket* in = av_packet_alloc();
        AVFrame* out = av_frame_alloc();
        bool ok = in != nullptr && out != nullptr && av_new_packet(in, static_cast<int>(n)) >= 0;
        if (ok) {
            std::memcpy(in->data, p, n);
            ok = avcodec_send_packet(m_dec, in) >= 0;
            while (ok && avcodec_receive_frame(m_dec, out) >= 0) {
                const int16_t* s = reinterpret_cast<const int16_t*>(out->data[0]);
                pcm.insert(pcm.end(), s, s + static_cast<size_t>(out->nb_samples) * m_channels);
                av_frame_unref(out);
            }
        }
        av_packet_free(&in);
        av_frame_free(&out);
        if (!ok) return 0;
    }
    {
        std::lock_guard<std::mutex> lock(m_encLock);
        if (m_encFailed) return 0;
        m_pcmIn.insert(m_pcmIn.end(), pcm.begin(), pcm.end());
    }
    m_encWake.notify_one();
    if (!m_encoder.joinable()) {
        try {
            m_encoder = std::thread(&Mp4Writer::EncoderThread, this);
        } catch (...) {
            return 0;
        }
    }
    return MuxEncoded() ? 1 : 0;
}

bool Mp4Writer::WriteHeader() {
    if (m_header) return true;
    if (avformat_write_header(m_out, nullptr) < 0) {
        m_failed = true;
        return false;
    }
    m_header = true;
    return WriteShown(false);
}

bool Mp4Writer::Mux(AVPacket* pkt, AVStream* st, AVRational from, bool reserved) {
    if (m_stopped || m_ioError || (!reserved && !Reserve(uint64_t(pkt->size), 1))) {
        // A write failed or the disk is full: nothing more is recorded; Close finishes the
        // file over the samples before.
        m_stopped = true;
        av_packet_free(&pkt);
        return false;
    }
    pkt->stream_index = st->index;
    av_packet_rescale_ts(pkt, from, st->time_base);
    m_handed += uint64_t(pkt->size);
    const int r = av_interleaved_write_frame(m_out, pkt);
    av_packet_free(&pkt);
    ++m_samples;
    if (r < 0 || m_ioError) m_stopped = true;
    return r >= 0;
}

void Mp4Writer::RemoveEmpty() {
    // A file that holds no picture is not left behind (a regular file only: a device stays).
    struct stat st{};
    if (m_fd >= 0 && ::fstat(m_fd, &st) == 0 && S_ISREG(st.st_mode)) ::unlink(m_path.c_str());
}

int32_t Mp4Writer::Close() {
    if (m_vst == nullptr || m_failed) {
        CloseIo();
        RemoveEmpty();
        return 0;
    }
    while (m_unplaced > 0)
        PlaceNext();
    if (!m_header && !WriteHeader()) {
        CloseIo();
        RemoveEmpty();
        return 0;
    }
    WriteShown(true);
    if (m_audioMode == 2 && m_enc != nullptr) {
        StopEncoder(); // the last samples, padded to a whole frame, and the encoder's delay
        MuxEncoded();
    }
    if (m_videoSamples == 0) {
        CloseIo();
        RemoveEmpty();
        return 0;
    }
    const bool trailer = av_write_trailer(m_out) >= 0;
    CloseIo(); // everything written (or a write failed)
    const bool ok = trailer && !m_ioError.load();
    // A recording cut short by a write error is finished but reported as failed.
    return ok && !m_stopped ? 1 : 0;
}

} // namespace tollan

using tollan::Entry;
using tollan::Mp4Writer;

extern "C" {

TOLLAN_API int64_t StartMP4(const char* path) {
    if (path == nullptr || path[0] == '\0') return 0;
    try {
        auto entry = std::make_shared<Entry>();
        entry->writer = std::make_unique<Mp4Writer>();
        if (!entry->writer->Start(tollan::NativePath(path).c_str())) return 0;
        return tollan::AddEntry(std::move(entry));
    } catch (...) {
        return 0;
    }
}

// Gives -1 for a null record or a handle without a writer, and 0 for a frame that was not taken,
// so a caller can tell the two apart.
TOLLAN_API int32_t WriteFrame(int64_t h, const FrameInfo* frame) {
    if (frame == nullptr) return -1;
    try {
        auto entry = tollan::FindEntry(h);
        if (!entry) return -1;
        std::lock_guard<std::mutex> lock(entry->lock);
        if (!entry->writer) return -1;
        return entry->writer->Write(frame);
    } catch (...) {
        return 0;
    }
}

TOLLAN_API int32_t WriteMP4(int64_t) {
    return 0;
}

// Tests for a writer before removal, so a reader's handle stays valid. Once removed, new calls no
// longer find the id, and the lock waits for one still in progress. The result is 1 only if the
// trailer was written.
TOLLAN_API int32_t CloseMP4(int64_t h) {
    auto found = tollan::FindEntry(h);
    if (!found || !found->writer) return -1;
    auto entry = tollan::RemoveEntry(h);
    if (!entry) return -1;
    try {
        std::lock_guard<std::mutex> lock(entry->lock);
        const int32_t result = entry->writer->Close();
        entry->writer.reset();
        return result;
    } catch (...) {
        return 0;
    }
}

} // extern "C"
