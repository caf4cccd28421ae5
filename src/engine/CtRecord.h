#pragma once
// One record of an import file: the field texts of one line or one CSV record, in column
// order. Column i of the file is field i, counted from 0. Texts are UTF-8.
//
// A file of a few hundred thousand records holds millions of fields, so a record keeps them
// compactly: one block holds the end offset of every field followed by all the field texts
// back to back. A record made by Make() shares that block with the shared pointer's own
// bookkeeping, so that each record of a file costs one allocation. A record's texts add up
// to at most 4 GiB.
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
    std::string_view Field(int32_t index) const;
    int32_t FieldCount() const;

    // For Make() only (std::allocate_shared needs a public constructor).
    CtRecord(const Storage& storage, std::string_view texts, std::span<const uint32_t> ends);

private:
    const char* Texts() const { return reinterpret_cast<const char*>(m_data + m_fieldCapacity); }
    uint32_t TextSize() const { return m_count ? m_data[m_count - 1] : 0; }
    // Fills an empty record whose block holds exactly room for ends and texts.
    void Fill(std::string_view texts, std::span<const uint32_t> ends);
    // Moves the fields into a block of our own with room for fieldCapacity ends and
    // textCapacity bytes of text.
    void Reallocate(uint32_t fieldCapacity, uint32_t textCapacity);
    void Release();

    // m_fieldCapacity end offsets, then m_textCapacity bytes of text (rounded up to whole
    // words). The record frees the block when m_ownsData is set; otherwise the block lies in
    // the allocation of the record's shared pointer.
    uint32_t* m_data = nullptr;
    uint32_t m_count = 0;
    uint32_t m_fieldCapacity = 0;
    uint32_t m_textCapacity = 0;
    bool m_ownsData = false;
};
