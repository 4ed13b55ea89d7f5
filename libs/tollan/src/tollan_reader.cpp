// libTollan reading: an MP4 file's samples in file order as start-code packets (see tollan.h).
#include "tollan_reader.h"

#include <algorithm>
#include <cstring>

#include "tollan.h"
#include "tollan_boxcheck.h"
#include "tollan_internal.h"

namespace tollan {

namespace {

// The position plus one is the rate code that goes into byte 5 of an audio head, so reordering the
// list changes what callers receive: 8000 is sent as 2, 44100 as 8.
constexpr uint32_t kRates[9] = {4000, 8000, 11025, 16000, 20000, 22050, 32000, 44100, 48000};
// In the order of the MPEG-4 sampling frequency index, because the position itself is written into
// the ADTS header: 44100 is index 4.
constexpr uint32_t kAdtsRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};

// Returns 0 for a rate outside kRates. SetupTracks then leaves the track's codec at 0, and the
// track is not delivered.
uint8_t RateIndex(int rate) {
    for (int i = 0; i < 9; ++i)
        if (static_cast<int>(kRates[i]) == rate) return static_cast<uint8_t>(i + 1);
    return 0;
}

// Supplies only the starting value in SetupTracks; a usable index in the track's own configuration
// replaces it. A result of -1 that is not replaced keeps the AAC track from being delivered.
int AdtsRateIndex(int rate) {
    for (int i = 0; i < 13; ++i)
        if (static_cast<int>(kAdtsRates[i]) == rate) return i;
    return -1;
}

// Little-endian, as the numbers in the packet heads are, while ReadBE reads the big-endian numbers
// of the MP4 side.
void Put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

const uint8_t kStartCode[4] = {0, 0, 0, 1};

// Each unit grows by the four start-code bytes; BuildVideo counts them when it works out the size
// of a sample.
void AppendNal(std::vector<uint8_t>& out, const uint8_t* nal, size_t n) {
    out.insert(out.end(), kStartCode, kStartCode + 4);
    out.insert(out.end(), nal, nal + n);
}

// Takes n from 1 to 4, since more bytes would push the first ones out of the result. The caller
// checks beforehand that n bytes are present.
uint32_t ReadBE(const uint8_t* p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

} // namespace

// Also runs after an Open that stopped halfway, so each member may still be null here;
// av_packet_free accepts a pointer to a null packet.
Mp4Reader::~Mp4Reader() {
    ClearAhead();
    av_packet_free(&m_pkt);
    if (m_fmt != nullptr) avformat_close_input(&m_fmt);
}

// On failure it returns at once and leaves what was already opened to the destructor. The order
// matters: m_codec must be known before ParseParameterSets, and m_video before SetupTracks.
bool Mp4Reader::Open(const char* path) {
    // The base of the clock time in key frame heads: Read adds the position in the file to the
    // moment of opening.
    m_openTime = time(nullptr);
    // Only the MP4/MOV demuxer: no probing of other formats.
    const AVInputFormat* mov = av_find_input_format("mov");
    if (mov == nullptr) return false;
    // The demuxer allocates the tables a file states before reading them: refuse files whose
    // counts and box sizes do not fit in their bytes.
    if (!Mp4BoxesPlausible(path)) return false;
    if (avformat_open_input(&m_fmt, path, mov, nullptr) < 0) {
        m_fmt = nullptr;
        return false;
    }
    m_pkt = av_packet_alloc();
    if (m_pkt == nullptr) return false;
    for (unsigned i = 0; i < m_fmt->nb_streams; ++i) {
        const AVCodecParameters* par = m_fmt->streams[i]->codecpar;
        if (par->codec_type != AVMEDIA_TYPE_VIDEO) continue;
        // The first H.264 or HEVC stream is taken, and SetupTracks discards any further video
        // stream. The codec number, 2 or 4, is sent in key frame heads and also selects the
        // parsing in ParseParameterSets and BuildVideo.
        if (par->codec_id == AV_CODEC_ID_H264 || par->codec_id == AV_CODEC_ID_HEVC) {
            m_video = static_cast<int>(i);
            m_codec = par->codec_id == AV_CODEC_ID_H264 ? 2 : 4;
            break;
        }
    }
    if (m_video < 0) return false;
    AVStream* st = m_fmt->streams[m_video];
    m_tb = st->time_base;
    // The time base is a divisor in the calculations below and in FrameAt, so zero or negative
    // parts are refused here.
    if (m_tb.num <= 0 || m_tb.den <= 0) return false;

    // Counts, duration and frame rate from the sample table, which the demuxer has read whole.
    const int n = avformat_index_get_entries_count(st);
    m_count = n > 0 ? static_cast<uint32_t>(n) : 0;
    // The frame step is the median distance between neighbouring decoding times, so a few gaps do
    // not distort it: distances of 3000, 3000, 9000 and 3000 give 3000, where the mean would be
    // 4500.
    int64_t step = 0;
    if (n >= 2) {
        std::vector<int64_t> steps;
        steps.reserve(static_cast<size_t>(n - 1));
        int64_t prev = avformat_index_get_entry(st, 0)->timestamp;
        for (int i = 1; i < n; ++i) {
            const int64_t ts = avformat_index_get_entry(st, i)->timestamp;
            steps.push_back(ts - prev);
            prev = ts;
        }
        std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
        step = steps[steps.size() / 2];
    }
    // With fewer than two samples or a median that is not positive, 25 frames a second are
    // assumed: 3600 units at a time base of 1/90000. The lower bound of 1 covers coarse time bases
    // where this rounds to 0, and keeps the divisor in FrameAt above zero.
    if (step <= 0) step = std::max<int64_t>(1, av_rescale_q(1, AVRational{1, 25}, m_tb));
    m_step = step;
    const double stepSeconds = static_cast<double>(step) * m_tb.num / m_tb.den;
    // Adding 0.5 before the cut to an integer rounds to the nearest rate: a step of 3003 at
    // 1/90000 is 29.97, becomes 30.47 and is stored as 30. The clamp makes it fit the single byte
    // in the head.
    const double fps = stepSeconds > 0 ? 1.0 / stepSeconds + 0.5 : 25.0;
    m_fps = static_cast<uint8_t>(std::clamp(static_cast<int>(fps), 1, 255));
    if (n > 0) {
        // m_firstTs is a decoding time and m_ptsStart a presentation time. Their difference lets
        // Seek translate between the two scales.
        m_firstTs = avformat_index_get_entry(st, 0)->timestamp;
        m_ptsStart = st->start_time != AV_NOPTS_VALUE ? st->start_time : m_firstTs;
        const int64_t last = avformat_index_get_entry(st, n - 1)->timestamp;
        // One step is added so that the last frame's own display time counts: 250 frames of 3600
        // units end at 896400 + 3600 = 900000, which is 10 seconds at 1/90000. Part seconds are
        // dropped.
        const int64_t span = last + step - m_firstTs;
        const int64_t secs = span > 0 ? span * m_tb.num / m_tb.den : 0;
        m_duration = static_cast<int32_t>(std::min<int64_t>(secs, INT32_MAX));
    }

    // Sizes are sent in units of 8 pixels, one byte each: 1920x1080 becomes 240 and 135. A size
    // that does not fit, above 2047 pixels, is sent as 0.
    const int w8 = st->codecpar->width / 8, h8 = st->codecpar->height / 8;
    m_w8 = static_cast<uint8_t>(w8 > 255 || w8 < 0 ? 0 : w8);
    m_h8 = static_cast<uint8_t>(h8 > 255 || h8 < 0 ? 0 : h8);
    ParseParameterSets(st->codecpar->extradata, st->codecpar->extradata_size);
    SetupTracks();
    return true;
}

// Turns the codec configuration into start-code units for BuildVideo to put before key frames, and
// learns how wide the length fields in the samples are. Data that is missing, too short or not of
// version 1 leaves no sets and a width of 4. A list that breaks off midway keeps the sets read
// before the break.
void Mp4Reader::ParseParameterSets(const uint8_t* p, int size) {
    m_paramSets.clear();
    m_nalLen = 4;
    if (p == nullptr || size < 7 || p[0] != 1) return;
    const uint8_t* end = p + size;
    if (m_codec == 2) {
        // avcC: version, profile, compat, level, 6 bits + length size - 1, 3 bits + SPS count.
        m_nalLen = (p[4] & 3) + 1;
        const uint8_t* q = p + 5;
        // The first round reads the SPS list, whose count takes the low five bits, the second the
        // PPS list, whose count takes the whole byte.
        for (int list = 0; list < 2; ++list) {
            if (q >= end) return;
            const int count = list == 0 ? (*q & 0x1F) : *q;
            ++q;
            for (int i = 0; i < count; ++i) {
                if (end - q < 2) return;
                const size_t len = ReadBE(q, 2);
                q += 2;
                // Compared with the bytes left rather than by advancing q first, so q never moves
                // beyond end.
                if (static_cast<size_t>(end - q) < len) return;
                AppendNal(m_paramSets, q, len);
                q += len;
            }
        }
    } else {
        // hvcC: 22 bytes of profile data, length size - 1 in byte 21, array count in byte 22.
        if (size < 23) return;
        m_nalLen = (p[21] & 3) + 1;
        const int arrays = p[22];
        const uint8_t* q = p + 23;
        for (int a = 0; a < arrays; ++a) {
            if (end - q < 3) return;
            // The low six bits are the HEVC unit type.
            const int type = q[0] & 0x3F;
            const int count = static_cast<int>(ReadBE(q + 1, 2));
            q += 3;
            for (int i = 0; i < count; ++i) {
                if (end - q < 2) return;
                const size_t len = ReadBE(q, 2);
                q += 2;
                if (static_cast<size_t>(end - q) < len) return;
                // Only VPS (32), SPS (33) and PPS (34) are kept. Units of other types must still
                // be stepped over, or the next array would be read from the wrong place.
                if (type == 32 || type == 33 || type == 34) AppendNal(m_paramSets, q, len);
                q += len;
            }
        }
    }
    if (m_nalLen == 3) m_nalLen = 4; // not a valid length size: read as 4
}

// Makes one entry per stream, indexed by stream number, so Read can look up a packet's track
// directly. A codec of 0 means the stream is not delivered as sound; this is also the state of the
// video stream's entry.
void Mp4Reader::SetupTracks() {
    m_audio.assign(m_fmt->nb_streams, AudioTrack{});
    for (unsigned i = 0; i < m_fmt->nb_streams; ++i) {
        AVStream* st = m_fmt->streams[i];
        const AVCodecParameters* par = st->codecpar;
        AudioTrack& t = m_audio[i];
        if (static_cast<int>(i) != m_video && par->codec_type == AVMEDIA_TYPE_AUDIO) {
            const int channels = par->ch_layout.nb_channels;
            t.rateIndex = RateIndex(par->sample_rate);
            if (t.rateIndex != 0) {
                switch (par->codec_id) {
                case AV_CODEC_ID_AAC: {
                    int profile = 1, rate = AdtsRateIndex(par->sample_rate), chan = channels;
                    // The two bytes of the AAC configuration hold 5 bits of object type, 4 of
                    // frequency index and 4 of channel layout. For 0x12 0x10 this gives object 2,
                    // so profile 1, then index 4 (44100 Hz) and 2 channels.
                    if (par->extradata != nullptr && par->extradata_size >= 2) {
                        const uint8_t* e = par->extradata;
                        const int object = e[0] >> 3;
                        // ADTS has two bits for the profile, stored as the object type minus one,
                        // so only types 1 to 4 can be expressed. Others are labelled with the
                        // default, 1.
                        if (object >= 1 && object <= 4) profile = object - 1;
                        const int fi = ((e[0] & 7) << 1) | (e[1] >> 7);
                        // Indexes from 13 up name no entry in the rate table; the one found from
                        // the demuxer's sample rate then stays. In the same way a channel layout
                        // outside 1 to 7 leaves the demuxer's channel count.
                        if (fi < 13) rate = fi;
                        const int cc = (e[1] >> 3) & 0xF;
                        if (cc >= 1 && cc <= 7) chan = cc;
                    }
                    if (rate >= 0 && chan >= 1 && chan <= 7) {
                        t.codec = 16;
                        t.adtsProfile = static_cast<uint8_t>(profile);
                        t.adtsRate = static_cast<uint8_t>(rate);
                        t.adtsChannels = static_cast<uint8_t>(chan);
                    }
                    break;
                }
                case AV_CODEC_ID_PCM_ALAW:
                    // PCM tracks are delivered in mono only; the audio head has no field for a
                    // channel count.
                    if (channels == 1) t.codec = 14;
                    break;
                case AV_CODEC_ID_PCM_MULAW:
                    if (channels == 1) t.codec = 22;
                    break;
                case AV_CODEC_ID_PCM_S16LE:
                    if (channels == 1) t.codec = 12;
                    break;
                case AV_CODEC_ID_PCM_S16BE:
                    if (channels == 1) {
                        t.codec = 12;
                        // Big-endian samples share code 12 with little-endian ones, so Read must
                        // swap their bytes before they go out.
                        t.swap16 = true;
                    }
                    break;
                default:
                    break;
                }
            }
        }
        // Tracks that are never delivered are not read at all.
        if (static_cast<int>(i) != m_video && t.codec == 0) st->discard = AVDISCARD_ALL;
    }
}

int32_t Mp4Reader::Info(int32_t* duration, uint32_t* frameCount) const {
    *duration = m_duration;
    *frameCount = m_count;
    return 1;
}

// Rewrites a sample from length-prefixed units to start-code units in m_pend. The lengths are all
// checked in a first pass, so a damaged sample is refused before anything is copied. After false,
// Read goes on to the next packet.
bool Mp4Reader::BuildVideo(const AVPacket* pkt, bool key) {
    const uint8_t* p = pkt->data;
    const size_t size = static_cast<size_t>(pkt->size);
    const int L = m_nalLen;
    // First pass: check the length fields and look for parameter sets of the sample's own.
    bool ownParams = false;
    size_t total = 0;
    // Ends when fewer than L bytes remain, so a short tail too small for a length field is
    // ignored.
    for (size_t pos = 0; pos + L <= size;) {
        const size_t n = ReadBE(p + pos, L);
        pos += L;
        // pos is at most size here, because the loop condition covered the length field, so the
        // subtraction cannot wrap.
        if (n > size - pos) return false; // a length past the sample: damaged
        if (n > 0) {
            const uint8_t h = p[pos];
            // The unit type is in the low five bits for H.264 (0x67 gives 7, an SPS) and in the
            // six bits below the top one for HEVC (0x42 gives 33, an SPS; 32 is a VPS).
            if (m_codec == 2 ? (h & 0x1F) == 7 : (((h >> 1) & 0x3F) == 33 || ((h >> 1) & 0x3F) == 32))
                ownParams = true;
            total += 4 + n;
        }
        pos += n;
    }
    m_pend.clear();
    m_pendPos = 0;
    // Decoding can start at any key frame after a seek, so the sets from the file header are put
    // in front unless the sample brings its own.
    const bool addParams = key && !ownParams;
    if (addParams) total += m_paramSets.size();
    // A sample holding nothing but empty units is refused as well, unless parameter sets were
    // added to it.
    if (total == 0 || total > TOLLAN_MAX_SAMPLE - 16) return false;
    m_pend.reserve(total);
    if (addParams) m_pend.insert(m_pend.end(), m_paramSets.begin(), m_paramSets.end());
    // The lengths passed the first pass, so this one copies without checking them again.
    for (size_t pos = 0; pos + L <= size;) {
        const size_t n = ReadBE(p + pos, L);
        pos += L;
        if (n > 0) AppendNal(m_pend, p + pos, n);
        pos += n;
    }
    return true;
}

// Hands out the next piece of m_pend; the caller keeps calling Read until the sample is used up.
// Each audio piece has a head of its own carrying that piece's length, whereas video pieces report
// no head here, and Read sets the head length for the first one.
int32_t Mp4Reader::DeliverPending(uint8_t* frame, uint8_t* head, int32_t* headLen, uint32_t* frameNumber) {
    const size_t rest = m_pend.size() - m_pendPos;
    size_t piece;
    if (m_pendAudio) {
        // An AAC frame goes out whole, since its single ADTS header covers all of it; PCM can be
        // cut into pieces.
        piece = std::min<size_t>(rest, m_pendCodec == 16 ? rest : TOLLAN_AUDIO_PIECE);
        head[0] = 0;
        head[1] = 0;
        head[2] = 1;
        head[3] = 0xF0;
        head[4] = m_pendCodec;
        head[5] = m_pendRate;
        head[6] = uint8_t(piece);
        head[7] = uint8_t(piece >> 8);
        *headLen = 8;
        *frameNumber = m_lastVideo;
    } else {
        piece = std::min<size_t>(rest, TOLLAN_MAX_PIECE);
        *headLen = 0;
        *frameNumber = m_pendNumber;
    }
    std::memcpy(frame, m_pend.data() + m_pendPos, piece);
    m_pendPos += piece;
    // Emptying the buffer is what tells the next Read to fetch a new packet.
    if (m_pendPos >= m_pend.size()) {
        m_pend.clear();
        m_pendPos = 0;
    }
    return static_cast<int32_t>(piece);
}

// Finishes a sample already begun before it takes another packet. Packets that cannot be delivered
// are skipped, and -1 comes back once NextPacket has no more.
int32_t Mp4Reader::Read(uint8_t* frame, uint8_t* head, int32_t* headLen, uint32_t* frameNumber) {
    if (m_pendPos < m_pend.size()) return DeliverPending(frame, head, headLen, frameNumber);
    for (;;) {
        if (!NextPacket()) return -1;
        const int si = m_pkt->stream_index;
        // m_audio was sized when the file was opened, so a stream number beyond it has no entry to
        // look up.
        if (si < 0 || static_cast<unsigned>(si) >= m_audio.size() || m_pkt->data == nullptr || m_pkt->size <= 0)
            continue;
        if (si == m_video) {
            const bool key = (m_pkt->flags & AV_PKT_FLAG_KEY) != 0;
            const int idx = SampleOf(m_pkt);
            // The number is the sample's place in decoding order; if its time cannot be found, it
            // is counted on from the last video sample.
            const uint32_t number = idx >= 0 ? static_cast<uint32_t>(idx) : m_lastVideo + 1;
            // m_lastVideo changes only after this succeeds, so a skipped sample does not affect
            // the number that sound packets carry.
            if (!BuildVideo(m_pkt, key)) continue;
            m_lastVideo = number;
            m_pendNumber = number;
            m_pendAudio = false;
            // Must be taken before DeliverPending, which empties m_pend when the sample fits in
            // one piece. The head states the length of the whole sample, not of the first piece.
            const uint32_t len = static_cast<uint32_t>(m_pend.size());
            head[0] = 0;
            head[1] = 0;
            head[2] = 1;
            if (key) {
                // Without a presentation time the decoding time is used, and without either the
                // position counts as 0. Times before the start of the video are also set to 0.
                int64_t pts = m_pkt->pts != AV_NOPTS_VALUE ? m_pkt->pts : m_pkt->dts;
                int64_t rel = pts != AV_NOPTS_VALUE ? pts - m_ptsStart : 0;
                if (rel < 0) rel = 0;
                const int64_t secs = av_rescale_q_rnd(rel, m_tb, AVRational{1, 1}, AV_ROUND_DOWN);
                head[3] = 0xFD;
                head[4] = m_codec;
                head[5] = m_fps;
                head[6] = m_w8;
                head[7] = m_h8;
                Put32(head + 8, PackLocalTime(m_openTime + static_cast<time_t>(secs)));
                Put32(head + 12, len);
            } else {
                head[3] = 0xFC;
                Put32(head + 4, len);
            }
            // The head length is set after this call because DeliverPending writes 0 to it for
            // video.
            const int32_t piece = DeliverPending(frame, head, headLen, frameNumber);
            *headLen = key ? 16 : 8;
            return piece;
        }
        const AudioTrack& t = m_audio[static_cast<size_t>(si)];
        if (t.codec == 0) continue;
        const size_t size = static_cast<size_t>(m_pkt->size);
        m_pend.clear();
        m_pendPos = 0;
        if (t.codec == 16) {
            const size_t len = 7 + size;
            if (len > 0xFFFF) continue;
            // Builds a 7-byte ADTS header without a checksum; the length it states includes the
            // header itself. With profile 1, rate index 4, 2 channels and 200 bytes of data, len
            // is 207 and the bytes are FF F1 50 80 19 FF FC.
            const uint8_t adts[7] = {0xFF,
                                     0xF1,
                                     uint8_t((t.adtsProfile << 6) | (t.adtsRate << 2) | (t.adtsChannels >> 2)),
                                     uint8_t(((t.adtsChannels & 3) << 6) | (len >> 11)),
                                     uint8_t((len >> 3) & 0xFF),
                                     uint8_t(((len & 7) << 5) | 0x1F),
                                     0xFC};
            m_pend.insert(m_pend.end(), adts, adts + 7);
            m_pend.insert(m_pend.end(), m_pkt->data, m_pkt->data + size);
        } else {
            m_pend.insert(m_pend.end(), m_pkt->data, m_pkt->data + size);
            // An odd byte at the end has no partner and stays where it is.
            if (t.swap16)
                for (size_t i = 0; i + 1 < m_pend.size(); i += 2)
                    std::swap(m_pend[i], m_pend[i + 1]);
        }
        m_pendAudio = true;
        m_pendCodec = t.codec;
        m_pendRate = t.rateIndex;
        return DeliverPending(frame, head, headLen, frameNumber);
    }
}

// Accepts whole seconds from 0 to the duration inclusive. The sample table holds decoding times,
// so the target is shifted back before the lookup: with a presentation start of 6000 and a first
// decoding time of 0, target 96000 is looked up as 90000.
int32_t Mp4Reader::Seek(int64_t seconds) {
    if (seconds < 0 || seconds > m_duration) return 0;
    AVStream* st = m_fmt->streams[m_video];
    // The demuxer seeks on presentation times: the last sync sample whose time is at or before.
    const int64_t target = m_ptsStart + av_rescale_q(seconds, AVRational{1, 1}, m_tb);
    // NextPacket serves the queue before the demuxer, so packets held from an earlier SeekKey
    // would otherwise be delivered from the old position.
    ClearAhead();
    if (av_seek_frame(m_fmt, m_video, target, AVSEEK_FLAG_BACKWARD) < 0) return 0;
    // Done only after the seek succeeded; a refused seek leaves the rest of a sample in progress
    // deliverable.
    DropPending();
    // Until the first video sample arrives, audio carries the number of the sample sought to.
    const int idx = av_index_search_timestamp(st, target - (m_ptsStart - m_firstTs), AVSEEK_FLAG_BACKWARD);
    m_lastVideo = idx >= 0 ? static_cast<uint32_t>(idx) : 0;
    return 1;
}

// The data in m_pkt stays valid only until the next call, which releases it first. Packets that
// SeekToSample read ahead come before new ones from the demuxer, which keeps the file's order.
bool Mp4Reader::NextPacket() {
    av_packet_unref(m_pkt);
    if (!m_ahead.empty()) {
        AVPacket* p = m_ahead.front();
        m_ahead.pop_front();
        // Moves the contents into m_pkt and leaves an empty packet, which is then freed.
        av_packet_move_ref(m_pkt, p);
        av_packet_free(&p);
        return true;
    }
    return av_read_frame(m_fmt, m_pkt) >= 0;
}

// The loop frees through a copy of each pointer, so the queue still holds the old addresses until
// it is cleared.
void Mp4Reader::ClearAhead() {
    for (AVPacket* p : m_ahead)
        av_packet_free(&p);
    m_ahead.clear();
}

void Mp4Reader::DropPending() {
    m_pend.clear();
    m_pendPos = 0;
}

// Finds the table entry by decoding time, key frame or not, taking the nearest earlier one when
// none matches exactly. It gives -1 without a decoding time or before the first entry.
int Mp4Reader::SampleOf(const AVPacket* pkt) const {
    if (pkt->dts == AV_NOPTS_VALUE) return -1;
    return av_index_search_timestamp(m_fmt->streams[m_video], pkt->dts, AVSEEK_FLAG_ANY | AVSEEK_FLAG_BACKWARD);
}

namespace {
// Packets a seek may hold read ahead (video and sound together), and how many video packets it
// looks through for the leading pictures of a sync sample.
constexpr size_t kMaxAhead = 512;
constexpr int kMaxLeading = 64;
} // namespace

// Positions the reader so that sample k is the first video packet out of m_ahead. Leading pictures
// are dropped, and rank is k plus their number: sample 30 with two of them gives 32.
bool Mp4Reader::SeekToSample(int k, uint32_t* rank) {
    AVStream* st = m_fmt->streams[m_video];
    const AVIndexEntry* want = avformat_index_get_entry(st, k);
    if (want == nullptr) return false;
    // The demuxer takes a presentation time and searches the decoding times of its table with an
    // offset of its own (edit list, composition shift): the first seek learns that offset from
    // where it landed, and the seek is made again when it missed.
    const AVPacket* first = nullptr;
    // If sample 90000 is wanted and the seek lands on 84000, the shift grows by 6000 and the next
    // attempt asks for 96000. The shift is kept in the reader, so later seeks start from the
    // learned value.
    for (int attempt = 0; attempt < 3 && first == nullptr; ++attempt) {
        ClearAhead();
        DropPending();
        if (av_seek_frame(m_fmt, m_video, want->timestamp + m_seekShift, AVSEEK_FLAG_ANY) < 0) return false;
        int landed = -1;
        // Sound found before the first video packet is queued too, so it is not lost. If the queue
        // fills or the file ends without a video packet, landed stays -1 and the seek fails.
        while (m_ahead.size() < kMaxAhead) {
            AVPacket* p = av_packet_alloc();
            if (p == nullptr) return false;
            if (av_read_frame(m_fmt, p) < 0) {
                av_packet_free(&p);
                break;
            }
            m_ahead.push_back(p);
            if (p->stream_index == m_video) {
                landed = SampleOf(p);
                // Points to a packet owned by m_ahead, which is not cleared again before first is
                // last used.
                if (landed == k) first = p;
                break;
            }
        }
        if (landed < 0) return false;
        if (landed != k) {
            const AVIndexEntry* got = avformat_index_get_entry(st, landed);
            if (got == nullptr) return false;
            m_seekShift += want->timestamp - got->timestamp;
        }
    }
    if (first == nullptr) {
        ClearAhead();
        return false;
    }
    // Pictures decoded after the sync sample but shown before it (the leading pictures of an open
    // group) come right after it in decoding order; the first picture shown after it ends them.
    // They are not delivered: from this sync sample on they cannot be decoded whole (they refer
    // to the group before), and no later picture refers to them. So the pictures a decoder gives
    // from here are those shown from the sync sample on, in their order.
    const int64_t keyPts = first->pts != AV_NOPTS_VALUE ? first->pts : first->dts;
    uint32_t leading = 0;
    // Reaching a limit or the end of the file only ends the search; the sync sample is already
    // queued, so the seek still succeeds.
    for (int video = 0; video < kMaxLeading && m_ahead.size() < kMaxAhead;) {
        AVPacket* p = av_packet_alloc();
        if (p == nullptr) break;
        if (av_read_frame(m_fmt, p) < 0) {
            av_packet_free(&p);
            break;
        }
        const bool isVideo = p->stream_index == m_video;
        const int64_t pts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
        // With a key time of 9000, pictures at 3000 and 6000 are dropped, and one at 18000 is kept
        // and ends the search.
        if (isVideo && pts != AV_NOPTS_VALUE && keyPts != AV_NOPTS_VALUE && pts < keyPts) {
            ++video;
            ++leading;
            av_packet_free(&p);
            continue;
        }
        // Queued before the loop can stop, so the picture that ends the search is still delivered.
        m_ahead.push_back(p);
        if (isVideo) break;
    }
    *rank = static_cast<uint32_t>(k) + leading;
    // Sound read before the sync sample carries its number.
    m_lastVideo = static_cast<uint32_t>(k);
    return true;
}

// Reports the rank from SeekToSample, not the table position. For frame 31 and a sync sample at 30
// with two leading pictures, the rank is 32, past the frame, so the search moves to the sync
// sample before it.
int32_t Mp4Reader::SeekKey(uint32_t frame, uint32_t* keyFrame) {
    AVStream* st = m_fmt->streams[m_video];
    const int n = avformat_index_get_entries_count(st);
    if (frame >= m_count || static_cast<int64_t>(frame) >= n) return 0;
    auto isKey = [st](int i) {
        const AVIndexEntry* e = avformat_index_get_entry(st, i);
        return e != nullptr && (e->flags & AVINDEX_KEYFRAME) != 0;
    };
    // The last sync sample at or before the frame in decoding order. When the frame is one of its
    // leading pictures (shown before it, decodable only from the group before), the sync sample
    // before it is taken: every picture decoded after that one can be shown.
    int k = static_cast<int>(frame);
    // Stops at sample 0 whether or not it is marked as a key frame.
    while (k > 0 && !isKey(k))
        --k;
    for (int tries = 0;; ++tries) {
        uint32_t rank = 0;
        if (!SeekToSample(k, &rank)) return 0;
        // Sample 0 is accepted because nothing lies before it, and the ninth seek is accepted to
        // bound the work. In those two cases the reported number can be higher than the frame
        // asked for.
        if (rank <= frame || k == 0 || tries >= 8) {
            *keyFrame = rank;
            return 1;
        }
        // Steps back at least once, or the same sync sample would be found again. k is above 0
        // here, so it cannot become negative.
        do
            --k;
        while (k > 0 && !isKey(k));
    }
}

// Assumes an even frame step: 1000 ms at a time base of 1/90000 with steps of 3600 gives frame 25.
// Times past the end give the last frame, and a file without samples gives 0 as the result.
int32_t Mp4Reader::FrameAt(uint32_t ms, uint32_t* frame) const {
    if (m_count == 0) return 0;
    const int64_t f = av_rescale_rnd(ms, m_tb.den, static_cast<int64_t>(m_tb.num) * 1000 * m_step, AV_ROUND_DOWN);
    *frame = static_cast<uint32_t>(std::clamp<int64_t>(f, 0, m_count - 1));
    return 1;
}

} // namespace tollan

using tollan::Entry;
using tollan::Mp4Reader;

extern "C" {

// Exceptions such as a failed allocation are turned into 0 so that none crosses the C interface.
TOLLAN_API int64_t OpenMp4(const char* path) {
    if (path == nullptr) return 0;
    try {
        auto entry = std::make_shared<Entry>();
        entry->reader = std::make_unique<Mp4Reader>();
        if (!entry->reader->Open(tollan::NativePath(path).c_str())) return 0;
        // Added only once the file is open, so no other call can reach a reader that is half set
        // up.
        return tollan::AddEntry(std::move(entry));
    } catch (...) {
        return 0;
    }
}

TOLLAN_API int32_t ReadInfo(int64_t h, int32_t* duration, uint32_t* frameCount) {
    if (duration == nullptr || frameCount == nullptr) return 0;
    auto entry = tollan::FindEntry(h);
    if (!entry) return 0;
    // Declared after entry, so the lock is released before the reference is dropped; the mutex
    // lives inside the entry and must outlast it.
    std::lock_guard<std::mutex> lock(entry->lock);
    if (!entry->reader) return 0;
    return entry->reader->Info(duration, frameCount);
}

TOLLAN_API int32_t ReadFrame(int64_t h, uint8_t* frame, uint8_t* head, int32_t* headLen, uint32_t* frameNumber) {
    if (frame == nullptr || head == nullptr || headLen == nullptr || frameNumber == nullptr) return -1;
    try {
        auto entry = tollan::FindEntry(h);
        if (!entry) return -1;
        std::lock_guard<std::mutex> lock(entry->lock);
        // Null for a handle that belongs to a writer, or when the file was closed while this call
        // waited for the lock.
        if (!entry->reader) return -1;
        // The end of the file and a failed call both return -1, so the caller cannot tell them
        // apart by the result.
        return entry->reader->Read(frame, head, headLen, frameNumber);
    } catch (...) {
        return -1;
    }
}

// Only mode -1, a position in whole seconds, is supported; the last parameter is ignored.
TOLLAN_API int32_t SeekFrame(int64_t h, int32_t mode, int64_t position, int32_t) {
    if (mode != -1) return 0;
    try {
        auto entry = tollan::FindEntry(h);
        if (!entry) return 0;
        std::lock_guard<std::mutex> lock(entry->lock);
        if (!entry->reader) return 0;
        return entry->reader->Seek(position);
    } catch (...) {
        return 0;
    }
}

// keyFrame is written only when the result is 1.
TOLLAN_API int32_t SeekKeyFrame(int64_t h, uint32_t frame, uint32_t* keyFrame) {
    if (keyFrame == nullptr) return 0;
    try {
        auto entry = tollan::FindEntry(h);
        if (!entry) return 0;
        std::lock_guard<std::mutex> lock(entry->lock);
        if (!entry->reader) return 0;
        return entry->reader->SeekKey(frame, keyFrame);
    } catch (...) {
        return 0;
    }
}

TOLLAN_API int32_t FrameAtTime(int64_t h, uint32_t milliseconds, uint32_t* frame) {
    if (frame == nullptr) return 0;
    auto entry = tollan::FindEntry(h);
    if (!entry) return 0;
    std::lock_guard<std::mutex> lock(entry->lock);
    if (!entry->reader) return 0;
    return entry->reader->FrameAt(milliseconds, frame);
}

// A handle without a reader is left in the table, so this call does not close a writer's handle.
TOLLAN_API void CloseMP4toOpen(int64_t h) {
    auto entry = tollan::FindEntry(h);
    if (!entry || !entry->reader) return;
    // Null here means another close took the entry first.
    entry = tollan::RemoveEntry(h);
    if (!entry) return;
    // Waits for a call in progress on the handle; the reader goes with the last reference.
    std::lock_guard<std::mutex> lock(entry->lock);
    // A call that fetched the entry before its removal may still be waiting for the lock; it then
    // finds no reader and returns its failure value.
    entry->reader.reset();
}

} // extern "C"
