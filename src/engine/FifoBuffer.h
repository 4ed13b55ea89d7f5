// A first-in, first-out frame queue over one fixed pool of equal-sized slots.
// Small slots (16384 bytes or less) copy the frame's bytes in and out; large slots (pictures)
// queue a pointer to the producer's picture and copy it into the consumer's buffer on a take.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

// The record a put reads and a take fills.
struct FifoFrame {
    FifoFrame* next = nullptr; // unused in a record
    FifoFrame* prev = nullptr; // unused in a record
    // The frame's bytes. For a large-slot take this is the consumer's picture buffer, allocated
    // with new[] by the take and owned by the record's user (free with delete[]).
    uint8_t* context = nullptr;
    uint32_t a = 0;      // picture width, or bits per sample
    uint32_t b = 0;      // picture height, or sample rate
    uint32_t length = 0; // bytes of the frame (small slots)
    uint32_t c = 0;      // sound channels (0 for pictures)
};

constexpr int32_t FIFO_SMALL_SLOT_MAX = 16384;

class FifoBuffer {
public:
    FifoBuffer() = default;
    ~FifoBuffer();
    FifoBuffer(const FifoBuffer&) = delete;
    FifoBuffer& operator=(const FifoBuffer&) = delete;

    // A pool of count slots of size bytes. An earlier pool is freed first. -1 when count or size
    // is not positive, when count x size overflows, or when the pool cannot be allocated.
    int32_t Init(int32_t count, int32_t size);
    // Drops the pool and every frame; count and size keep their values. 0.
    int32_t Free();
    // Drops every frame; every slot is free again. 0.
    int32_t Reset();
    // Queues a frame. False when no slot is free, when a small-slot frame is longer than a slot
    // (or has no bytes to copy), or (large slots, fill-to-last off) when only one slot is free.
    bool Put(const FifoFrame* frame);
    // Takes the oldest frame into *frame. False when there is none (frame unchanged) or when the
    // consumer's picture buffer cannot be made (the frame is dropped).
    bool Get(FifoFrame* frame);
    uint32_t GetCount() const { return m_nFilled.load(); }
    void SetEnable(uint8_t enable) { m_bEnabled.store(enable); }
    uint8_t IsEnabled() const { return m_bEnabled.load(); }
    // Large slots: 1 lets a put use the last free slot.
    void SetFillToLast(uint32_t on) { m_nFillToLast.store(on); }
    uint32_t GetFillToLast() const { return m_nFillToLast.load(); }
    bool IsInitialised() const { return m_bInitialised.load() != 0; }
    int32_t GetSlotCount() const { return m_nCount; }
    int32_t GetSlotSize() const { return m_nSize; }

private:
    struct Node {
        uint8_t* slot = nullptr;    // this node's slot in the pool
        uint8_t* context = nullptr; // large slots: the queued picture
        uint32_t a = 0, b = 0, length = 0, c = 0;
    };
    void BuildFreeListLocked();

    std::vector<uint8_t> m_mempool;
    std::atomic<uint8_t> m_bEnabled{1};
    std::atomic<uint8_t> m_bInitialised{0};
    int32_t m_nCount = 0;
    int32_t m_nSize = 0;
    // Both lists are rings of node indexes over the fixed node table, oldest first.
    std::vector<Node> m_nodes;
    std::vector<int32_t> m_free;
    std::vector<int32_t> m_filled;
    size_t m_freeHead = 0, m_freeLen = 0;
    size_t m_filledHead = 0;
    std::atomic<uint32_t> m_nFilled{0};
    std::atomic<uint32_t> m_nFreeCount{0};
    mutable std::mutex m_lock;
    std::atomic<uint32_t> m_nFillToLast{0};
};
