#pragma once
// One record of an import file: the field texts of one line or one CSV record, in column
// order. Column i of the file is field i, counted from 0. Texts are UTF-8.
//
// A file of a few hundred thousand records holds millions of fields, so a record keeps them
// compactly: the end offset of every field and all the field texts back to back. A record
// either owns the block that holds them, or views them where they lie: in the allocation of
// its shared pointer (Make()), or in the store of the load that read it (CtRecordStore), which
// keeps the texts of all its records in a few large blocks. A record's texts add up to at most
// 4 GiB.
#include "platform/system/MemoryBlock.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class CtRecord
{
    struct Storage; // where Make() has put the record's block

public:
    CtRecord() = default;
    // A record holding `fields`, in order.
    explicit CtRecord(const std::vector<std::string>& fields);
    // A record of ends.size() fields whose texts lie back to back in `texts`: field i runs
    // from ends[i - 1] (0 for the first) to ends[i]. Throws std::invalid_argument when the
    // ends decrease or the last one is not texts.size().
    CtRecord(std::string_view texts, std::span<const uint32_t> ends);
    // The same record as the constructor above, made in a single allocation.
    static std::shared_ptr<CtRecord> Make(std::string_view texts, std::span<const uint32_t> ends);

    // A copy, or a record moved from one that views its texts, owns a block of its own.
    CtRecord(const CtRecord& other);
    CtRecord& operator=(const CtRecord& other);
    CtRecord(CtRecord&& other) noexcept;
    CtRecord& operator=(CtRecord&& other) noexcept;
    ~CtRecord();

    // Appends `text` as the last field; an empty text is a field too. The text may be one of
    // this record's own fields. Throws std::length_error when the record would pass 4 GiB of
    // text or the largest field count.
    void AppendField(std::string_view text);
    // The field at `index`; the empty text when the index lies outside 0 to FieldCount() - 1.
    // The view stays valid until the record is changed or destroyed.
    std::string_view Field(int32_t index) const
    {
        if (static_cast<uint32_t>(index) >= m_count)
            return {};
        const auto i = static_cast<uint32_t>(index);
        uint32_t begin, end;
        if (m_narrow) {
            const auto* ends = static_cast<const uint16_t*>(m_ends);
            end = ends[i];
            begin = i ? ends[i - 1] : 0;
        } else {
            const auto* ends = static_cast<const uint32_t*>(m_ends);
            end = ends[i];
            begin = i ? ends[i - 1] : 0;
        }
        return {m_texts + begin, end - begin};
    }
    int32_t FieldCount() const { return static_cast<int32_t>(m_count); }

    // For Make() only (std::allocate_shared needs a public constructor).
    CtRecord(const Storage& storage, std::string_view texts, std::span<const uint32_t> ends);

private:
    friend class CtRecordStore;

    uint32_t TextSize() const;
    // Moves the fields into a block of our own with room for fieldCapacity ends and
    // textCapacity bytes of text.
    void Reallocate(uint32_t fieldCapacity, uint32_t textCapacity);
    void Release();
    // The block of an owning record: its two capacities, then the ends, then the texts.
    uint32_t* Block() const;

    // The texts, and the field ends: 16-bit when m_narrow is set (a record of less than
    // 64 KiB of text in a store), else 32-bit. The record frees its block when m_owns is set.
    const char* m_texts = nullptr;
    const void* m_ends = nullptr;
    uint32_t m_count = 0;
    bool m_narrow = false;
    bool m_owns = false;
};

// The records of one load and the one place their texts are kept: blocks of a few MiB, each
// holding records' texts, each text followed by its field ends. Records are made by writing a
// record's texts at Room() and handing its ends to Add(); the records stay where they are
// until the store goes. Share() hands out a record as a shared pointer that keeps the whole
// store.
class CtRecordStore
{
public:
    CtRecordStore() = default;
    CtRecordStore(const CtRecordStore&) = delete;
    CtRecordStore& operator=(const CtRecordStore&) = delete;
    ~CtRecordStore();

    // Where the texts of the next record go, with room for at least `bytes` bytes.
    char* Room(size_t bytes);
    // The same, keeping the first `kept` bytes already written at Room(): for a record that
    // has outgrown its room. A block that holds no record yet grows in place where the system
    // can (a large block is remapped, not copied).
    char* Grow(size_t kept, size_t bytes);
    // The room left at Room().
    size_t Left() const { return static_cast<size_t>(m_limit - m_position); }
    // Makes a record of ends.size() fields whose texts were written at Room(), and returns it.
    // The ends are those of CtRecord(texts, ends) and are not checked.
    CtRecord* Add(size_t textSize, std::span<const uint32_t> ends);
    // The records made so far, in order.
    size_t Count() const { return m_count; }
    CtRecord* At(size_t index) const
    {
        return &m_records[index / kRecordsPerBlock][index % kRecordsPerBlock];
    }
    // Drops the records after the first `count`.
    void Truncate(size_t count);
    // The bytes of the blocks that hold the texts. A block that holds no record yet is given
    // back when a bigger one is needed, so a record too long for one block leaves none behind.
    size_t Reserved() const { return m_reserved; }

    static std::shared_ptr<CtRecord> Share(const std::shared_ptr<CtRecordStore>& store,
                                           CtRecord* record)
    {
        return std::shared_ptr<CtRecord>(store, record);
    }

private:
    static constexpr size_t kRecordsPerBlock = 8192;
    static constexpr size_t kTextBlock = size_t{4} << 20;

    // Text blocks are mapped on their own, so that the last one grows without a copy.
    using Block = sys::MemoryBlock;
    // Gives the last block `bytes` bytes, keeping what it holds; `prefault` as for
    // sys::MemoryBlock::Resize.
    void Resize(size_t bytes, bool prefault = false);

    std::vector<Block> m_texts;
    char* m_position = nullptr;       // where the next record's texts go
    char* m_limit = nullptr;          // the end of the block that holds m_position
    bool m_blockHoldsRecords = false; // whether a record's texts lie in that block
    size_t m_reserved = 0;
    std::vector<std::unique_ptr<CtRecord[]>> m_records;
    size_t m_count = 0;
};
