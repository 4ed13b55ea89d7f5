// CDataManager: construction, opening a recording file, container sniffing, the index build and
// closing the file.
#include "source/DataManager.h"
#include "common/DebugPrint.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "source/AviStreamOperation.h"
#include "source/MP4StreamOperation.h"
#include "source/NewStreamFileOpr.h"
#include "source/StdStreamFileOpr.h"

namespace {

bool IsHeadPacketCode(const uint8_t* p) {
    return p[0] == 0x00 && p[1] == 0x00 && p[2] == 0x01 &&
           (p[3] == 0xFD || p[3] == 0xF0 || p[3] == 0xFB || p[3] == 0xFC);
}

// Reads up to len bytes at offset, looping over short reads; the bytes read.
uint32_t ReadFully(HANDLE file, uint64_t offset, uint8_t* buf, uint32_t len) {
    uint32_t total = 0;
    while (total < len) {
        DWORD got = 0;
        if (!ReadFileAt(file, offset + total, buf + total, len - total, &got) || got == 0) break;
        total += got;
    }
    return total;
}

} // namespace

CDataManager::CDataManager()
    : m_hFile(nullptr), m_szFileName{}, m_nTotalFrames(0), m_nTotalSeconds(0), m_nReadOffset(0),
      m_nDataEnd(0), m_nReadLimit(0), m_sfile_hdr{}, m_pAviReader(nullptr), m_pMp4Reader(nullptr),
      m_pCurReader(nullptr), m_pNewStreamOpr(nullptr), m_pStdStreamOpr(nullptr), m_rcMD{}, m_nMDThreshold(0),
      m_nMDFirstFrame(0), m_nMDLastFrame(0), m_pStreamBuf(nullptr), m_nBufLen(0), m_nWritePos(0),
      m_nReadPos(0), m_nBufCapacity(0), m_nSourceMode(-1), SourceFileType(SOURCE_FILE_NONE), m_nPort(0),
      m_bIndexReady(0) {}

CDataManager::~CDataManager() {
    if (m_pStreamBuf) {
        Trace("------~CDataManager delete[] m_pStreamBuf -----\n");
        delete[] m_pStreamBuf;
        m_pStreamBuf = nullptr;
    }
    m_pCurReader = nullptr;
    delete m_pNewStreamOpr;
    delete m_pStdStreamOpr;
    delete m_pAviReader;
    delete m_pMp4Reader;
    ClearIndex();
    // The file of the last OpenFile is closed here when CloseFile was never called.
    CloseHandleIfOpen();
}

void CDataManager::CloseHandleIfOpen() {
    if (m_hFile != nullptr && m_hFile != INVALID_HANDLE_VALUE) CloseHandle(m_hFile);
    m_hFile = nullptr;
}

uint32_t CDataManager::OpenFile(int32_t port, const char* name) {
    bool notify = false;
    uint32_t result;
    {
        CWriteScope write(m_fileGate);
        result = OpenFileGated(port, name, &notify);
    }
    // The client's callback comes last: every field is final and nothing of this object is touched
    // after it returns, so the callback may query the port or even close it.
    if (notify) NotifyFileIndexReady(port);
    return result;
}

uint32_t CDataManager::OpenFileGated(int32_t port, const char* name, bool* notifyOut) {
    if (name == nullptr) return 0;
    const size_t nameLen = strnlen(name, sizeof(m_szFileName));
    if (nameLen >= sizeof(m_szFileName)) return 0;
    std::memset(m_szFileName, 0, sizeof(m_szFileName));
    std::memcpy(m_szFileName, name, nameLen);

    // A second open on this data manager must not leave the first file's handle behind.
    CloseHandleIfOpen();

    HANDLE file = CreateFileA(m_szFileName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE || file == nullptr) return 0;
    m_hFile = file;

    // The whole 64-bit size: a file of 4 GiB and more must neither pass as a short file nor have
    // its data end cut to the low 32 bits.
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(m_hFile, &size) || size.QuadPart <= 1024) {
        m_nDataEnd = 0;
        CloseHandleIfOpen();
        return 0;
    }
    m_nDataEnd = size.QuadPart;
    m_nSourceMode = 0;
    m_nPort = port;

    bool notify = false;
    if (m_bIndexReady.load() != 0) {
        // An imported index (or the index of an earlier open): no sniffing, no build.
        SelectReader();
        m_nTotalSeconds = SecondsBetween(m_sfile_hdr.DirEndTime, m_sfile_hdr.DirStartTime);
        notify = true;
    } else {
        if (!SniffContainer()) {
            SourceFileType = SOURCE_FILE_NONE;
            m_pCurReader = nullptr;
            return 0;
        }
        SelectReader();
        notify = FinishOpen() == 0;
        m_nReadOffset = m_sfile_hdr.DataStart;
        LARGE_INTEGER to{};
        to.QuadPart = m_sfile_hdr.DataStart;
        SetFilePointerEx(m_hFile, to, nullptr, FILE_BEGIN);
    }

    *notifyOut = notify;
    return 3;
}

bool CDataManager::SniffContainer() {
    std::memset(&m_sfile_hdr, 0, sizeof(m_sfile_hdr));
    uint32_t type = SOURCE_FILE_NONE;
    uint32_t dataStart = 0;

    // Head test: a packet code at byte 128 (128-byte head) or 1024 (1024-byte head).
    uint8_t head[kHeadTestBytes] = {};
    ReadFully(m_hFile, 0, head, kHeadTestBytes);
    if (IsHeadPacketCode(head + 128)) {
        SourceFileType = SOURCE_FILE_STARTCODE;
        m_sfile_hdr.DataStart = 128;
        return true;
    }
    if (IsHeadPacketCode(head + 1024)) {
        SourceFileType = SOURCE_FILE_STARTCODE;
        m_sfile_hdr.DataStart = 1024;
        return true;
    }

    // Scan of the first 2 MiB with a four-byte shift register.
    uint32_t bufSize = kScanBytes;
    uint8_t* buf = new (std::nothrow) uint8_t[bufSize];
    while (buf == nullptr && bufSize >= 4096) {
        bufSize /= 2;
        buf = new (std::nothrow) uint8_t[bufSize];
    }
    if (buf == nullptr) return false;

    uint32_t toRead = bufSize;
    const int64_t fileSize = m_nDataEnd.load();
    if (fileSize < static_cast<int64_t>(toRead)) toRead = static_cast<uint32_t>(fileSize);
    const uint32_t n = ReadFully(m_hFile, 0, buf, toRead);

    int64_t firstF0 = -1;
    bool sawB6 = false;
    uint32_t x = 0xFFFFFFFFu; // nothing can match before four bytes are walked
    for (uint32_t k = 0; k < n; ++k) {
        x = (x << 8) | buf[k];
        const uint32_t remain = n - k - 1; // bytes not yet walked
        const uint32_t pos = k - 3;        // offset of the first of the four bytes
        bool stop = false;
        switch (x) {
        case 0x52494646u: // "RIFF"
            if (remain > 8 && std::memcmp(buf + k + 5, "AVI ", 4) == 0) {
                type = SOURCE_FILE_AVI;
                dataStart = 0;
                stop = true;
            }
            break;
        case 0x00000020u:
        case 0x0000001Cu:
            if (remain > 12 && std::memcmp(buf + k + 1, "ftyp", 4) == 0 &&
                std::memcmp(buf + k + 5, "isom", 4) == 0) {
                type = SOURCE_FILE_MP4;
                dataStart = 0;
                stop = true;
            }
            break;
        case 0x3026B275u: // ASF header object GUID
            type = SOURCE_FILE_ASF_MPEG4;
            dataStart = pos;
            stop = true;
            break;
        case 0x4A464156u: // "JFAV"
            type = SOURCE_FILE_QMAV;
            dataStart = pos;
            stop = true;
            break;
        case 0x000001FDu:
        case 0x000001FBu:
        case 0x000001FCu:
        case 0x000001FAu:
            type = SOURCE_FILE_STARTCODE;
            dataStart = pos;
            stop = true;
            break;
        case 0x000001F2u:
            type = SOURCE_FILE_F2;
            dataStart = pos;
            stop = true;
            break;
        case 0x000001F0u:
            if (firstF0 < 0) firstF0 = pos;
            break;
        case 0x000001B6u:
            sawB6 = true;
            break;
        default:
            break;
        }
        if (stop) break;
    }
    delete[] buf;

    if (firstF0 >= 0) dataStart = static_cast<uint32_t>(firstF0);
    if (type == SOURCE_FILE_NONE && sawB6) {
        type = SOURCE_FILE_ASF_MPEG4;
        dataStart = 0;
    }
    SourceFileType = type;
    m_sfile_hdr.DataStart = dataStart;
    return true;
}

void CDataManager::SelectReader() {
    m_pCurReader = nullptr;
    switch (SourceFileType) {
    case SOURCE_FILE_STARTCODE:
        if (m_pNewStreamOpr == nullptr) m_pNewStreamOpr = new (std::nothrow) NewStreamFileOpr();
        m_pCurReader = m_pNewStreamOpr;
        break;
    case SOURCE_FILE_QMAV:
        if (m_pStdStreamOpr == nullptr) m_pStdStreamOpr = new (std::nothrow) StdStreamFileOpr();
        m_pCurReader = m_pStdStreamOpr;
        break;
    case SOURCE_FILE_AVI:
        if (m_pAviReader == nullptr) m_pAviReader = new (std::nothrow) AviStreamOperation();
        m_pCurReader = m_pAviReader;
        break;
    case SOURCE_FILE_MP4:
        if (m_pMp4Reader == nullptr) {
            try {
                m_pMp4Reader = new MP4StreamOperation(); // its 1 MiB frame buffer comes with it
            } catch (...) {
                m_pMp4Reader = nullptr; // no memory: the file opens without an index
            }
        }
        m_pCurReader = m_pMp4Reader;
        break;
    default:
        // Types 0, 3, 4, and any other value an imported index block carries: no reader.
        break;
    }
}

int32_t CDataManager::BuildIndex() {
    if (m_pCurReader == nullptr) return 1;
    int64_t dataEnd = m_nDataEnd.load();
    int32_t result = 1;
    try {
        result = m_pCurReader->BuildIndex(m_szFileName, m_sfile_hdr.DataStart, m_vecIndex, &m_nTotalFrames,
                                          &m_sfile_hdr.DirStartTime, &m_sfile_hdr.DirEndTime, &dataEnd);
    } catch (...) {
        result = 1; // an allocation failure inside a reader is a failed build, nothing more
    }
    m_nDataEnd = dataEnd;
    if (result != 0) {
        ClearIndex();
        DebugPrint("111\n");
    } else {
        DebugPrint("m_sfile_hdr.DirEndTime%d m_sfile_hdr.DirStartTime%d\n",
                    static_cast<int>(m_sfile_hdr.DirEndTime), static_cast<int>(m_sfile_hdr.DirStartTime));
        m_nTotalSeconds = SecondsBetween(m_sfile_hdr.DirEndTime, m_sfile_hdr.DirStartTime);
    }
    return result;
}

int32_t CDataManager::FinishOpen() {
    if (BuildIndex() == 0) {
        m_bIndexReady = 1;
        return 0;
    }
    ClearIndex();
    return 1;
}

int32_t CDataManager::CloseFile() {
    CWriteScope write(m_fileGate);
    if (m_nSourceMode.load() != 0) return 0;
    CloseHandleIfOpen();
    if (m_pCurReader != nullptr) m_pCurReader->Stop();
    ClearIndex();
    return 1;
}

int32_t CDataManager::ClearIndex() {
    for (FrameIndexEntry* e : m_vecIndex)
        delete e;
    m_vecIndex.clear();
    m_nTotalFrames = 0;
    return 1;
}

// Without an MP4 reader these answer as a reader without an open file does.
int32_t CDataManager::Mp4ReadData(uint8_t* out, uint32_t want) {
    return m_pMp4Reader != nullptr ? m_pMp4Reader->ReadData(out, want) : 0;
}
int32_t CDataManager::Mp4SeekFrame(int32_t position) {
    return m_pMp4Reader != nullptr ? m_pMp4Reader->SeekFrame(position) : 0;
}
uint32_t CDataManager::Mp4CurrentFrame() const {
    return m_pMp4Reader != nullptr ? m_pMp4Reader->CurrentFrame() : 0;
}
