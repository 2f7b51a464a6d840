/// @file
/// A single-producer, single-consumer ring of fixed-size records in shared
/// memory, for what crosses the control block (control_layout.h): parameter
/// changes from the engine, parameter values from the bridge. Counters are
/// 32-bit words that wrap like the audio rings' (block_layout.h); a record is
/// eight 32-bit words, each read and written as an aligned atomic, so a
/// hostile or torn record is only ever wrong numbers, never undefined reads.
/// Plain inline functions; no system header.
///
/// Every function here is lock-free and allocation-free, with no system
/// call: real-time safe, on the audio thread too. Each ring has one producer
/// thread and one consumer thread; the functions say which side they are
/// for.
#pragma once

#include "protocol/block_layout.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarvo {

/// 32-bit words in one record.
constexpr std::size_t recordWords = 8;
/// Bytes of one record.
constexpr std::size_t recordBytes = recordWords * 4;

/// One parameter change (engine → bridge) or value (bridge → engine), word
/// for word as it lies in the ring.
struct ParameterRecord {
    std::uint32_t slot = 0;    ///< Chain slot, as in fx_chain.
    std::uint32_t index = 0;   ///< The plug-in's parameter index, as tarvo_scan lists it.
    float value = 0.0f;        ///< Normalised, 0..1.
    std::uint32_t block = 0;   ///< The input block's sequence number (its inWrite count before it was posted).
    std::uint32_t frame = 0;   ///< Within that block.
    std::uint32_t origin = 0;  ///< Values only: ValueOrigin.
    std::uint32_t spare[2] = {0, 0};  ///< Unused; written as 0.
};
static_assert(sizeof(ParameterRecord) == recordBytes);

/// Where a ring lives: its records, its capacity (a power of two) and its two
/// counters, all inside one mapped block. A view that owns nothing: it is
/// valid while the block stays mapped (changeRing and valueRing in
/// control_access.h make one).
struct RecordRing {
    std::uint8_t* records = nullptr;        ///< The first record.
    std::uint32_t capacity = 0;             ///< Records the ring holds, a power of two.
    std::uint32_t* writeCounter = nullptr;  ///< The producer's counter: records written.
    std::uint32_t* readCounter = nullptr;   ///< The consumer's counter: records released.
};

/// A ring counter (one of RecordRing's two words), as an atomic.
inline std::atomic_ref<std::uint32_t> ringCounter(std::uint32_t* word)
{
    return std::atomic_ref<std::uint32_t>(*word);
}

/// Word `word` (0..7) of the record that `counter` points at, as an atomic.
inline std::atomic_ref<std::uint32_t> recordWord(const RecordRing& ring, std::uint32_t counter, std::size_t word)
{
    std::uint8_t* at = ring.records + recordBytes * ringSlot(counter, ring.capacity) + 4 * word;
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(at));
}

/// Writes `record` into the slot `counter` points at, word by word (relaxed);
/// the counter is not moved. For the producer; pushRecord and overwriteRecord
/// do this and publish it.
inline void storeRecord(const RecordRing& ring, std::uint32_t counter, const ParameterRecord& record)
{
    std::uint32_t words[recordWords];
    std::memcpy(words, &record, recordBytes);
    for (std::size_t w = 0; w < recordWords; ++w)
        recordWord(ring, counter, w).store(words[w], std::memory_order_relaxed);
}

/// Reads the record in the slot `counter` points at, word by word (relaxed),
/// as it stands. For the consumer, after recordsWaiting said it is there.
inline ParameterRecord loadRecord(const RecordRing& ring, std::uint32_t counter)
{
    std::uint32_t words[recordWords];
    for (std::size_t w = 0; w < recordWords; ++w)
        words[w] = recordWord(ring, counter, w).load(std::memory_order_relaxed);
    ParameterRecord record;
    std::memcpy(&record, words, recordBytes);
    return record;
}

// ---- a ring that refuses when full (the changes) ---------------------------

/// The producer: writes `record` and publishes it (release); false, and
/// nothing written, when the ring is full.
inline bool pushRecord(const RecordRing& ring, const ParameterRecord& record)
{
    const std::uint32_t write = ringCounter(ring.writeCounter).load(std::memory_order_relaxed);
    const std::uint32_t read = ringCounter(ring.readCounter).load(std::memory_order_acquire);
    if (ringFill(write, read) >= ring.capacity)
        return false;
    storeRecord(ring, write, record);
    ringCounter(ring.writeCounter).store(write + 1, std::memory_order_release);
    return true;
}

/// The consumer: records waiting, never more than the capacity whatever the
/// producer wrote into its counter. Sets `read` to the consumer's counter:
/// the waiting records are loadRecord(`ring`, `read` + i), and
/// releaseRecords gives them back.
inline std::uint32_t recordsWaiting(const RecordRing& ring, std::uint32_t& read)
{
    read = ringCounter(ring.readCounter).load(std::memory_order_relaxed);
    const std::uint32_t fill = ringFill(ringCounter(ring.writeCounter).load(std::memory_order_acquire), read);
    return fill <= ring.capacity ? fill : ring.capacity;
}

/// The consumer is done with every record before `read`: their slots go back
/// to the producer (release).
inline void releaseRecords(const RecordRing& ring, std::uint32_t read)
{
    ringCounter(ring.readCounter).store(read, std::memory_order_release);
}

// ---- a ring that overwrites its oldest record (the values) -----------------

/// The producer: writes `record` over the oldest slot when the ring is full,
/// and publishes it (release). The producer never waits for the consumer: a
/// record not read before `capacity` more are written is lost, and counted by
/// whoever sees it. True when the record written over had not been read.
inline bool overwriteRecord(const RecordRing& ring, const ParameterRecord& record)
{
    const std::uint32_t write = ringCounter(ring.writeCounter).load(std::memory_order_relaxed);
    const bool lost = ringFill(write, ringCounter(ring.readCounter).load(std::memory_order_relaxed)) >= ring.capacity;
    // The count `write` is out before this slot starts to change, so a
    // reader that sees a half-written record also sees that it was lapped.
    std::atomic_thread_fence(std::memory_order_release);
    storeRecord(ring, write, record);
    ringCounter(ring.writeCounter).store(write + 1, std::memory_order_release);
    return lost;
}

/// The consumer: the next whole record, if any (false when none waits);
/// records written over before they were read, or while they were read, are
/// skipped and added to `lost`.
inline bool takeRecord(const RecordRing& ring, ParameterRecord& record, std::uint64_t& lost)
{
    std::uint32_t read = ringCounter(ring.readCounter).load(std::memory_order_relaxed);
    for (;;) {
        const std::uint32_t write = ringCounter(ring.writeCounter).load(std::memory_order_acquire);
        if (write == read)
            return false;
        if (ringFill(write, read) > ring.capacity) {
            const std::uint32_t oldest = write - ring.capacity;
            lost += ringFill(oldest, read);
            read = oldest;
        }
        record = loadRecord(ring, read);
        std::atomic_thread_fence(std::memory_order_acquire);
        // Whole only if the producer had not yet started on the record
        // that replaces it.
        const std::uint32_t after = ringCounter(ring.writeCounter).load(std::memory_order_relaxed);
        if (ringFill(after, read) < ring.capacity) {
            releaseRecords(ring, read + 1);
            return true;
        }
        ++lost;
        ++read;
        releaseRecords(ring, read);
    }
}

}  // namespace tarvo
