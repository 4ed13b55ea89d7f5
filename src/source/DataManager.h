// Per-port source of bytes for the player: an opened recording file with its frame index, or the
// ring buffer of a live stream.
//
// File mode: OpenFile recognises the container from the first bytes of the file, lets the reader of
// that kind build the frame index synchronously, and then serves reads, seeks, times, the index
// block and the motion-detection search. Stream mode: OpenStream makes the ring buffer that
// InputData fills on client threads and ReadData drains on the play thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "common/ReadGate.h"
#include "OrvaneModule.h"
#include "windows.h"
#include "source/IFileOperator.h"
#include "source/IndexRecords.h"

class NewStreamFileOpr;
class StdStreamFileOpr;
class AviStreamOperation;
class MP4StreamOperation;

// Container codes found by the sniffing (there is no code 2).
enum : uint32_t {
    SOURCE_FILE_NONE = 0,      // nothing recognised: read as a plain byte stream
    SOURCE_FILE_STARTCODE = 1, // start-code packet file (00 00 01 FD / FC / F0 ...)
    SOURCE_FILE_F2 = 3,        // start-code stream of code F2
    SOURCE_FILE_ASF_MPEG4 = 4, // ASF header object, or only MPEG-4 VOP start codes
    SOURCE_FILE_QMAV = 5,      // QMAV framed file, tagged "JFAV"
    SOURCE_FILE_AVI = 6,
    SOURCE_FILE_MP4 = 7,
};

// The answer of the two key-frame queries (offset, frame number, milliseconds from the file
// start) is the client's FramePosInfo record.
static_assert(sizeof(FramePosInfo) == 12);

// The 128-byte file header record; only the three fields named are used, the rest stays zero.
struct FileHeaderRecord {
    PackedDateTime DirStartTime; // time of the first indexed frame
    PackedDateTime DirEndTime;   // time of the end of the file
    uint32_t DataStart;          // file offset where the data begins
    uint8_t reserved[116];
};
static_assert(sizeof(FileHeaderRecord) == 128);

// Head of the exported index block; 20-byte FrameIndexEntry records follow it.
struct FileRefHeader {
    PackedDateTime DirStartTime;
    PackedDateTime DirEndTime;
    uint32_t TotalFrames;
    uint32_t DataStart;
    uint32_t SourceFileType;
};
static_assert(sizeof(FileRefHeader) == 20);

class CDataManager {
public:
    CDataManager();
    ~CDataManager();
    CDataManager(const CDataManager&) = delete;
    CDataManager& operator=(const CDataManager&) = delete;

    // ---- open, sniffing, index ------------------------------------------------------------
    // 3 when the file was opened (with or without an index), 0 when not. The file-index-ready
    // callback of the port, when set, is called as the very last action, after every field of
    // this object is final (the callback may close the port).
    uint32_t OpenFile(int32_t port, const char* name);
    // 0 when the index was built, 1 when not.
    int32_t FinishOpen();
    // The current reader's result, 0 for success.
    int32_t BuildIndex();
    // 1 done, 0 not in file mode.
    int32_t CloseFile();
    int32_t ClearIndex();
    uint32_t IsIndexReady() const { return m_bIndexReady.load(); }
    int32_t GetSourceMode() const { return m_nSourceMode.load(); }
    uint32_t GetFileTotalFrames() const {
        CReadScope read(m_fileGate);
        return read ? m_nTotalFrames : 0;
    }
    uint32_t GetSourceFileType() const { return SourceFileType; }
    uint32_t GetDataStart() const { return m_sfile_hdr.DataStart; }
    int64_t GetDataEnd() const { return m_nDataEnd.load(); }
    int64_t GetReadOffset() const { return m_nReadOffset.load(); }
    size_t GetIndexCount() const { return m_vecIndex.size(); }
    const FrameIndexEntry* GetIndexEntry(size_t i) const {
        return i < m_vecIndex.size() ? m_vecIndex[i] : nullptr;
    }
    PackedDateTime GetDirStartTime() const { return m_sfile_hdr.DirStartTime; }
    PackedDateTime GetDirEndTime() const { return m_sfile_hdr.DirEndTime; }
    static uint32_t SecondsBetween(PackedDateTime end, PackedDateTime start) {
        return PackedSecondsBetween(end, start);
    }

    // ---- reading and the live-stream ring buffer ------------------------------------------
    // Bytes copied (1..want), 0 when nothing is available now, -1 when the file read failed,
    // -3 when neither a file nor a stream is open.
    int32_t ReadData(uint8_t* out, uint32_t want);
    // 1 opened (51,200 <= bufLen <= 102,400,000), 0 refused. head and headLen are not used.
    int32_t OpenStream(const uint8_t* head, uint32_t headLen, uint32_t bufLen);
    // 1 stored, 0 refused whole (no room, no buffer, null data).
    int32_t InputData(const uint8_t* data, uint32_t len);
    // Both parts stored together, or neither: a head is never left in the ring without its chunk.
    int32_t InputData2(const uint8_t* head, uint32_t headLen, const uint8_t* data, uint32_t len);
    uint32_t GetBufferSize() const;
    uint32_t GetBufferRemain() const;
    int32_t ResetBuffer();
    int32_t CloseStream();

    // ---- seeking, times, index block --------------------------------------------------------
    int32_t GetKeyFramePos(uint32_t value, uint32_t mode, FramePosInfo* out, uint32_t* rate = nullptr);
    int32_t GetNextKeyFramePos(uint32_t value, uint32_t mode, FramePosInfo* out);
    uint32_t GetFrameTime(uint32_t frame, uint8_t byFrame);
    int32_t SeekToFrame(uint32_t frame);
    // MP4 files: the frame shown at a time (ms), from the MP4 library, without seeking. 1, or 0
    // for other files or when the library cannot tell.
    int32_t GetMp4FrameAtTime(uint32_t milliseconds, uint32_t* frame);
    int32_t ResetReadPosition();
    int32_t SetReadOffset(uint32_t offset);
    float GetPos();
    int32_t SetPos(float f);
    int32_t ReadChunk(uint8_t* out);
    int32_t SetReadLimit(uint32_t limit);
    uint32_t GetFrameOffset(uint32_t frame);
    uint32_t GetFileTime();
    int32_t GetFileStartTime(time_t* start, time_t* end);
    int32_t GetIndex(uint8_t* block, uint32_t* len);
    int32_t SetIndex(const uint8_t* block, uint32_t len);

    // ---- motion-detection search --------------------------------------------------------
    int32_t SetMDRange(uint32_t firstValue, uint32_t lastValue, uint32_t mode, const RECT* rect);
    int32_t SetMDThreshold(uint32_t threshold);
    uint32_t GetMDPosition(uint32_t direction, uint32_t fromFrame, uint32_t* value);
    uint32_t GetMDFirstFrame() const { return m_nMDFirstFrame; }
    uint32_t GetMDLastFrame() const { return m_nMDLastFrame; }

    static constexpr uint32_t kMinStreamBuf = 51200;
    static constexpr uint32_t kMaxStreamBuf = 102400000;
    static constexpr uint32_t kHeadTestBytes = 1036;
    static constexpr uint32_t kScanBytes = 2097152;
    static constexpr uint32_t kReadChunkMax = 65536;

private:
    // Index search helpers: the entry i with key(i) <= value < key(i+1), else the last entry;
    // -1 for an empty index.
    int64_t FindByFrame(uint32_t value) const;
    int64_t FindByTime(uint32_t ms) const;
    int64_t FindByOffset(uint32_t offset) const;
    uint32_t EntryMs(size_t i) const;
    // The entry of the key-frame queries: by frame number (mode 1, refused past the total) or by
    // milliseconds (mode 2); -1 when there is none, kOtherMode for any other mode.
    static constexpr int64_t kOtherMode = -2;
    int64_t FindKey(uint32_t value, uint32_t mode) const;
    // Container sniffing over the first bytes of the open file; sets SourceFileType and DataStart.
    // false when no scan buffer could be had.
    bool SniffContainer();
    // Makes the reader of SourceFileType current (creating it on first need); none for other kinds.
    void SelectReader();
    void CloseHandleIfOpen();
    // OpenFile's work inside the file gate; *notify: the index-ready callback is due.
    uint32_t OpenFileGated(int32_t port, const char* name, bool* notify);
    // Called last in OpenFile: the port's file-index-ready callback, when registered and enabled.
    static void NotifyFileIndexReady(int32_t port);
    // One line to the debug trace.
    static void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
    // MP4 container hooks: the MP4 reader's, or the answers of a reader without an open file.
    int32_t Mp4ReadData(uint8_t* out, uint32_t want);
    int32_t Mp4SeekFrame(int32_t position);
    uint32_t Mp4CurrentFrame() const;
    // Stores len bytes at the write position; the caller holds m_bufLock and checked the room.
    void RingStore(const uint8_t* data, uint32_t len);

    HANDLE m_hFile;
    char m_szFileName[516];
    uint32_t m_nTotalFrames;
    uint32_t m_nTotalSeconds;
    std::atomic<int64_t> m_nReadOffset; // moved by the play thread, read by client threads
    std::atomic<int64_t> m_nDataEnd;    // grows on the play thread while a file is being written
    int64_t m_nReadLimit;
    FrameIndexVector m_vecIndex;
    FileHeaderRecord m_sfile_hdr;
    AviStreamOperation* m_pAviReader;
    MP4StreamOperation* m_pMp4Reader; // created on the first MP4 open
    IFileOperator* m_pCurReader; // borrows one of the reader fields
    NewStreamFileOpr* m_pNewStreamOpr;
    StdStreamFileOpr* m_pStdStreamOpr;
    RECT m_rcMD;
    uint32_t m_nMDThreshold;
    uint32_t m_nMDFirstFrame;
    uint32_t m_nMDLastFrame;
    // Ring buffer of stream mode. m_bufLock covers every read and update of these fields and the
    // copies into and out of the buffer: client threads write while the play thread reads.
    uint8_t* m_pStreamBuf;
    uint32_t m_nBufLen;
    uint32_t m_nWritePos; // a write count: R <= W <= R + L
    uint32_t m_nReadPos;
    uint32_t m_nBufCapacity; // bytes allocated for m_pStreamBuf (>= m_nBufLen)
    mutable std::mutex m_bufLock;
    std::atomic<int32_t> m_nSourceMode; // -1 nothing opened, 0 file, 1 stream
    uint32_t SourceFileType;
    int32_t m_nPort;
    std::atomic<uint32_t> m_bIndexReady;
    // A file's open, close and index import rewrite the header, the index and the totals, while
    // unlocked queries of other threads read them: a query that meets such a rewrite answers as
    // if no file were open instead of reading half-written fields (it never waits).
    mutable CReadGate m_fileGate;
};
