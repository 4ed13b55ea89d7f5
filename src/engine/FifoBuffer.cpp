/*
 * Passes frames from a producer to a consumer through a fixed table of nodes, each tied to one
 * slot of a single pool. A node's index moves between two rings: Put takes it from the free ring
 * and appends it to the filled ring, and Get does the reverse, so between calls the two lengths
 * add up to the slot count. The slot size given to Init decides whether bytes or only a picture
 * pointer are queued. Init must succeed before Put or Get does anything, and m_lock covers the
 * changes to both rings.
 */
#include "engine/FifoBuffer.h"

#include <cstring>
#include <limits>
#include <new>

#include "windows.h"

FifoBuffer::~FifoBuffer() {
    Free();
}

int32_t FifoBuffer::Init(int32_t count, int32_t size) {
    // Free takes m_lock itself, so it has to run before the guard below; the mutex is not
    // recursive.
    Free();
    std::lock_guard<std::mutex> guard(m_lock);
    m_nCount = count;
    m_nSize = size;
    // The product is formed in 64 bits so that the test itself cannot overflow; 20 slots of 16384
    // bytes make 327680.
    if (count <= 0 || size <= 0 || static_cast<int64_t>(count) * size > std::numeric_limits<int32_t>::max()) {
        OutputDebugStringA("Exception: FifoBuffer m_mempool == 0!\n");
        return -1;
    }
    try {
        m_mempool.assign(static_cast<size_t>(count) * static_cast<size_t>(size), 0);
        m_nodes.assign(static_cast<size_t>(count), Node{});
        m_free.assign(static_cast<size_t>(count), 0);
        m_filled.assign(static_cast<size_t>(count), 0);
    } catch (const std::bad_alloc&) {
        m_mempool.clear();
        m_mempool.shrink_to_fit();
        m_nodes.clear();
        m_free.clear();
        m_filled.clear();
        OutputDebugStringA("Exception: FifoBuffer m_mempool == 0!\n");
        return -1;
    }
    for (int32_t i = 0; i < count; ++i)
        m_nodes[static_cast<size_t>(i)].slot = m_mempool.data() + static_cast<size_t>(size) * i;
    BuildFreeListLocked();
    // Set last, once nodes and rings are complete, because Put and Get refuse to work until it is
    // 1.
    m_bInitialised.store(1);
    return 0;
}

// The caller holds m_lock. Slot bytes are left as they are, since a later Put overwrites what it
// needs.
void FifoBuffer::BuildFreeListLocked() {
    size_t n = m_nodes.size();
    for (size_t i = 0; i < n; ++i)
        m_free[i] = static_cast<int32_t>(i);
    m_freeHead = 0;
    m_freeLen = n;
    m_filledHead = 0;
    m_nFilled.store(0);
    m_nFreeCount.store(static_cast<uint32_t>(n));
}

int32_t FifoBuffer::Free() {
    if (!m_bInitialised.load()) return 0;
    std::lock_guard<std::mutex> guard(m_lock);
    m_nodes.clear();
    m_free.clear();
    m_filled.clear();
    m_mempool.clear();
    m_mempool.shrink_to_fit();
    m_freeHead = m_freeLen = m_filledHead = 0;
    m_nFilled.store(0);
    m_nFreeCount.store(0);
    m_bInitialised.store(0);
    return 0;
}

int32_t FifoBuffer::Reset() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_bInitialised.load()) return 0;
    BuildFreeListLocked();
    return 0;
}

bool FifoBuffer::Put(const FifoFrame* frame) {
    if (frame == nullptr) return false;
    bool large = m_nSize > FIFO_SMALL_SLOT_MAX;
    // Large slots keep one slot free unless told to fill to the last.
    if (large && m_nFillToLast.load() == 0 && m_nFreeCount.load() <= 1) return false;
    std::lock_guard<std::mutex> guard(m_lock);
    // The free count was read above without the lock, so another Put may have used the slot since;
    // this test decides.
    if (!m_bInitialised.load() || m_freeLen == 0) return false;
    if (large) {
        if (frame->context == nullptr) return false;
    } else {
        // A frame longer than a slot would be written past it: refused.
        if (frame->length > static_cast<uint32_t>(m_nSize)) return false;
        if (frame->length > 0 && frame->context == nullptr) return false;
    }
    size_t n = m_nodes.size();
    int32_t index = m_free[m_freeHead];
    m_freeHead = (m_freeHead + 1) % n;
    --m_freeLen;
    Node& node = m_nodes[static_cast<size_t>(index)];
    node.a = frame->a;
    node.b = frame->b;
    node.length = frame->length;
    node.c = frame->c;
    if (large) {
        // Only the pointer is queued: the producer must keep the picture alive and unchanged until
        // Get has copied it or the queue is reset.
        node.context = frame->context;
    } else if (frame->length > 0) {
        std::memcpy(node.slot, frame->context, frame->length);
    }
    size_t filled = m_nFilled.load();
    // Appends behind the newest entry, wrapping round: with 20 slots, head 18 and 3 filled, the
    // index goes to (18 + 3) % 20 = 1.
    m_filled[(m_filledHead + filled) % n] = index;
    m_nFilled.store(static_cast<uint32_t>(filled + 1));
    m_nFreeCount.store(static_cast<uint32_t>(m_freeLen));
    return true;
}

bool FifoBuffer::Get(FifoFrame* frame) {
    if (frame == nullptr) return false;
    std::lock_guard<std::mutex> guard(m_lock);
    size_t filled = m_nFilled.load();
    if (!m_bInitialised.load() || filled == 0) return false;
    size_t n = m_nodes.size();
    int32_t index = m_filled[m_filledHead];
    m_filledHead = (m_filledHead + 1) % n;
    m_nFilled.store(static_cast<uint32_t>(filled - 1));
    const Node& node = m_nodes[static_cast<size_t>(index)];
    auto giveBack = [&] {
        m_free[(m_freeHead + m_freeLen) % n] = index;
        ++m_freeLen;
        m_nFreeCount.store(static_cast<uint32_t>(m_freeLen));
    };
    // The record's old size tells how large its buffer is, so it must be read before the new size
    // overwrites it.
    uint32_t prevA = frame->a, prevB = frame->b;
    frame->a = node.a;
    frame->b = node.b;
    frame->length = node.length;
    frame->c = node.c;
    if (m_nSize <= FIFO_SMALL_SLOT_MAX) {
        // The consumer's buffer holds a full slot; a put never stores more than a slot.
        if (node.length > 0 && frame->context != nullptr) std::memcpy(frame->context, node.slot, node.length);
    } else {
        uint64_t bytes = static_cast<uint64_t>(node.a) * 3 * node.b / 2;
        // The buffer is reused unless a side grew: 1280x720 after 1920x1080 keeps it, but the
        // record then says 1280x720, so a return to 1920x1080 allocates again.
        if (node.a > prevA || node.b > prevB || frame->context == nullptr) {
            delete[] frame->context;
            frame->context = nullptr;
            if (bytes <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
                frame->context = new (std::nothrow) uint8_t[bytes > 0 ? bytes : 1];
            if (frame->context == nullptr) {
                OutputDebugStringA("Exception: FifoBuffer vframe->context == 0!\n");
                // The node already left the filled ring, so it must go back to the free ring here
                // too, or the slot would be lost.
                giveBack();
                return false;
            }
        }
        if (bytes > 0 && node.context != nullptr) std::memcpy(frame->context, node.context, bytes);
    }
    giveBack();
    return true;
}
