#include "engine/CtRecord.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>

namespace {

constexpr uint64_t kMaxTextSize = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kMaxFieldCount = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
constexpr size_t kHeaderWords = 2; // an owned block begins with its two capacities

// Words for `fields` ends and `textBytes` bytes of text.
size_t WordsFor(uint32_t fields, uint32_t textBytes)
{
    return static_cast<size_t>(fields) + (static_cast<size_t>(textBytes) + 3) / 4;
}

// Checks that `ends` describe `texts` as CtRecord(texts, ends) takes them.
void CheckEnds(std::string_view texts, std::span<const uint32_t> ends)
{
    if (texts.size() > kMaxTextSize || ends.size() > kMaxFieldCount)
        throw std::length_error("CtRecord: record too large");
    uint32_t last = 0;
    for (const uint32_t end : ends) {
        if (end < last)
            throw std::invalid_argument("CtRecord: field ends decrease");
        last = end;
    }
    if (last != texts.size())
        throw std::invalid_argument("CtRecord: field ends do not match the text");
}

// What Make() asks of its allocation: room for `words` more words after the control block,
// and where they begin.
struct TrailingWords
{
    size_t words;
    uint32_t* data = nullptr;
};

// Allocator for std::allocate_shared that adds the trailing words to its one allocation.
template <class T> struct WithTrailingWords
{
    using value_type = T;

    explicit WithTrailingWords(TrailingWords* trailing) : request(trailing) {}
    template <class U>
    WithTrailingWords(const WithTrailingWords<U>& other) noexcept : request(other.request)
    {
    }

    T* allocate(size_t n)
    {
        static_assert(alignof(T) >= alignof(uint32_t));
        const size_t head = (n * sizeof(T) + alignof(T) - 1) / alignof(T) * alignof(T);
        const size_t words = request ? request->words : 0;
        char* block = static_cast<char*>(::operator new(head + words * sizeof(uint32_t)));
        if (request) {
            request->data = words ? reinterpret_cast<uint32_t*>(block + head) : nullptr;
            request = nullptr; // only the first allocation carries the words
        }
        return reinterpret_cast<T*>(block);
    }
    void deallocate(T* p, size_t) noexcept { ::operator delete(static_cast<void*>(p)); }
    template <class U> bool operator==(const WithTrailingWords<U>&) const noexcept { return true; }

    TrailingWords* request;
};

} // namespace

struct CtRecord::Storage
{
    const TrailingWords* request; // filled in by the allocation, before the record is made
};

CtRecord::CtRecord(const std::vector<std::string>& fields)
{
    uint64_t total = 0;
    for (const std::string& field : fields)
        total += field.size();
    if (total > kMaxTextSize || fields.size() > kMaxFieldCount)
        throw std::length_error("CtRecord: record too large");
    Reallocate(static_cast<uint32_t>(fields.size()), static_cast<uint32_t>(total));
    for (const std::string& field : fields)
        AppendField(field);
}

CtRecord::CtRecord(std::string_view texts, std::span<const uint32_t> ends)
{
    CheckEnds(texts, ends);
    Reallocate(static_cast<uint32_t>(ends.size()), static_cast<uint32_t>(texts.size()));
    uint32_t* block = Block();
    if (!ends.empty())
        std::memcpy(block + kHeaderWords, ends.data(), ends.size() * sizeof(uint32_t));
    if (!texts.empty())
        std::memcpy(const_cast<char*>(m_texts), texts.data(), texts.size());
    m_count = static_cast<uint32_t>(ends.size());
}

CtRecord::CtRecord(const Storage& storage, std::string_view texts, std::span<const uint32_t> ends)
{
    uint32_t* data = storage.request->data;
    if (!ends.empty())
        std::memcpy(data, ends.data(), ends.size() * sizeof(uint32_t));
    char* textData = reinterpret_cast<char*>(data + ends.size());
    if (!texts.empty())
        std::memcpy(textData, texts.data(), texts.size());
    m_texts = textData;
    m_ends = data;
    m_count = static_cast<uint32_t>(ends.size());
}

std::shared_ptr<CtRecord> CtRecord::Make(std::string_view texts, std::span<const uint32_t> ends)
{
    CheckEnds(texts, ends);
    TrailingWords request{
        WordsFor(static_cast<uint32_t>(ends.size()), static_cast<uint32_t>(texts.size()))};
    return std::allocate_shared<CtRecord>(WithTrailingWords<CtRecord>(&request), Storage{&request},
                                          texts, ends);
}

CtRecord::CtRecord(const CtRecord& other)
{
    const uint32_t size = other.TextSize();
    Reallocate(other.m_count, size);
    uint32_t* ends = Block() + kHeaderWords;
    if (other.m_narrow) {
        const auto* from = static_cast<const uint16_t*>(other.m_ends);
        std::copy(from, from + other.m_count, ends);
    } else if (other.m_count) {
        std::memcpy(ends, other.m_ends, other.m_count * sizeof(uint32_t));
    }
    if (size)
        std::memcpy(const_cast<char*>(m_texts), other.m_texts, size);
    m_count = other.m_count;
}

CtRecord& CtRecord::operator=(const CtRecord& other)
{
    if (this != &other)
        *this = CtRecord(other);
    return *this;
}

CtRecord::CtRecord(CtRecord&& other) noexcept
{
    *this = std::move(other);
}

CtRecord& CtRecord::operator=(CtRecord&& other) noexcept
{
    if (this == &other)
        return *this;
    if (!other.m_owns && other.m_count) {
        // The texts belong to another allocation: take a copy. Failing that, keep what this
        // record holds rather than point into memory that is not ours.
        try {
            *this = CtRecord(other);
        } catch (...) {
            return *this;
        }
    } else {
        Release();
        m_texts = other.m_texts;
        m_ends = other.m_ends;
        m_count = other.m_count;
        m_narrow = other.m_narrow;
        m_owns = other.m_owns;
        other.m_owns = false;
    }
    other.Release();
    return *this;
}

CtRecord::~CtRecord()
{
    Release();
}

uint32_t* CtRecord::Block() const
{
    return const_cast<uint32_t*>(static_cast<const uint32_t*>(m_ends)) - kHeaderWords;
}

uint32_t CtRecord::TextSize() const
{
    if (!m_count)
        return 0;
    if (m_narrow)
        return static_cast<const uint16_t*>(m_ends)[m_count - 1];
    return static_cast<const uint32_t*>(m_ends)[m_count - 1];
}

void CtRecord::Release()
{
    if (m_owns)
        delete[] Block();
    m_texts = nullptr;
    m_ends = nullptr;
    m_count = 0;
    m_narrow = false;
    m_owns = false;
}

void CtRecord::Reallocate(uint32_t fieldCapacity, uint32_t textCapacity)
{
    const size_t words = kHeaderWords + WordsFor(fieldCapacity, textCapacity);
    auto* block = new uint32_t[words];
    block[0] = fieldCapacity;
    block[1] = textCapacity;
    uint32_t* ends = block + kHeaderWords;
    char* texts = reinterpret_cast<char*>(ends + fieldCapacity);
    const uint32_t count = m_count;
    const uint32_t size = TextSize();
    if (count) {
        if (m_narrow) {
            const auto* from = static_cast<const uint16_t*>(m_ends);
            std::copy(from, from + count, ends);
        } else {
            std::memcpy(ends, m_ends, count * sizeof(uint32_t));
        }
        std::memcpy(texts, m_texts, size);
    }
    Release();
    m_texts = texts;
    m_ends = ends;
    m_count = count;
    m_owns = true;
}

void CtRecord::AppendField(std::string_view text)
{
    const uint64_t textSize = TextSize();
    const uint64_t newSize = textSize + text.size();
    if (newSize > kMaxTextSize || m_count >= kMaxFieldCount)
        throw std::length_error("CtRecord: record too large");
    const uint32_t fieldCapacity = m_owns ? Block()[0] : 0;
    const uint32_t textCapacity = m_owns ? Block()[1] : 0;
    if (!m_owns || m_count == fieldCapacity || newSize > textCapacity) {
        // The text may be one of this record's own fields (AppendField(Field(i))): it moves
        // with the texts, so find it again there afterwards.
        const char* const oldTexts = m_texts;
        const bool own = !text.empty() && oldTexts && std::less_equal<>()(oldTexts, text.data()) &&
                         std::less<>()(text.data(), oldTexts + textSize);
        const size_t offset = own ? static_cast<size_t>(text.data() - oldTexts) : 0;
        // Grow geometrically so that a record filled field by field is copied a few times only.
        const auto grow = [](uint64_t need, uint64_t have, uint64_t limit) {
            return static_cast<uint32_t>(std::min(limit, std::max(need, have + have / 2)));
        };
        Reallocate(m_count < fieldCapacity ? fieldCapacity
                                           : grow(m_count + 1, fieldCapacity, kMaxFieldCount),
                   newSize <= textCapacity ? textCapacity
                                           : grow(newSize, textCapacity, kMaxTextSize));
        if (own)
            text = std::string_view(m_texts + offset, text.size());
    }
    char* texts = const_cast<char*>(m_texts);
    if (!text.empty())
        std::memcpy(texts + textSize, text.data(), text.size());
    Block()[kHeaderWords + m_count++] = static_cast<uint32_t>(newSize);
}

CtRecordStore::~CtRecordStore() = default;

void CtRecordStore::Resize(size_t bytes, bool prefault)
{
    Block& last = m_texts.back();
    const size_t old = static_cast<size_t>(m_limit - last.get());
    const size_t position = static_cast<size_t>(m_position - last.get());
    last.Resize(bytes, prefault);
    m_reserved = m_reserved - old + bytes;
    m_position = last.get() + position;
    m_limit = last.get() + bytes;
}

char* CtRecordStore::Room(size_t bytes)
{
    if (static_cast<size_t>(m_limit - m_position) >= bytes)
        return m_position;
    const size_t size = std::max(kTextBlock, bytes);
    if (!m_blockHoldsRecords && !m_texts.empty()) {
        // Nothing in the last block is kept (a record too long for it was written there and
        // is written again): it goes before the bigger one is taken.
        m_reserved -= static_cast<size_t>(m_limit - m_texts.back().get());
        m_texts.pop_back();
        m_position = m_limit = nullptr;
    }
    // A block of the usual size after the first is going to be filled: its pages are made
    // resident at once. (A small file keeps to the pages it uses.)
    m_texts.emplace_back(size, size == kTextBlock && m_blockHoldsRecords);
    m_reserved += size;
    m_blockHoldsRecords = false;
    m_position = m_texts.back().get();
    m_limit = m_position + size;
    return m_position;
}

char* CtRecordStore::Grow(size_t kept, size_t bytes)
{
    if (static_cast<size_t>(m_limit - m_position) >= bytes)
        return m_position;
    const size_t size = std::max(kTextBlock, bytes);
    if (!m_blockHoldsRecords && !m_texts.empty()) {
        // The block holds nothing but the record being written, from its start. The room
        // asked for is going to be filled: its pages are made resident at once.
        Resize(size, true);
        return m_position;
    }
    Block block(size, size == kTextBlock);
    if (kept)
        std::memcpy(block.get(), m_position, kept);
    m_texts.push_back(std::move(block));
    m_reserved += size;
    m_blockHoldsRecords = false;
    m_position = m_texts.back().get();
    m_limit = m_position + size;
    return m_position;
}

CtRecord* CtRecordStore::Add(size_t textSize, std::span<const uint32_t> ends)
{
    const bool narrow = textSize <= std::numeric_limits<uint16_t>::max();
    const size_t width = narrow ? sizeof(uint16_t) : sizeof(uint32_t);
    const auto endsAt = [&](char* texts) {
        const auto at = reinterpret_cast<uintptr_t>(texts + textSize);
        return reinterpret_cast<char*>((at + width - 1) & ~(uintptr_t{width} - 1));
    };
    if (m_count % kRecordsPerBlock == 0 && m_count / kRecordsPerBlock == m_records.size())
        m_records.push_back(std::make_unique<CtRecord[]>(kRecordsPerBlock));
    char* texts = m_position;
    if (static_cast<size_t>(m_limit - endsAt(texts)) < ends.size() * width) {
        // No room left for the ends after the texts: both move to a new block, or the last
        // block grows when it held only these texts.
        const size_t size = std::max(kTextBlock, textSize + ends.size() * width + width);
        if (m_blockHoldsRecords || m_texts.empty()) {
            Block block(size);
            std::memcpy(block.get(), texts, textSize);
            m_reserved += size;
            m_texts.push_back(std::move(block));
            texts = m_texts.back().get();
            m_limit = texts + size;
        } else {
            Resize(size);
            texts = m_position;
        }
    }
    char* const at = endsAt(texts);
    if (narrow) {
        auto* to = reinterpret_cast<uint16_t*>(at);
        for (size_t i = 0; i < ends.size(); ++i)
            to[i] = static_cast<uint16_t>(ends[i]);
    } else if (!ends.empty()) {
        std::memcpy(at, ends.data(), ends.size() * sizeof(uint32_t));
    }
    m_position = at + ends.size() * width;

    CtRecord* record = At(m_count);
    record->m_texts = texts;
    record->m_ends = at;
    record->m_count = static_cast<uint32_t>(ends.size());
    record->m_narrow = narrow;
    record->m_owns = false;
    ++m_count;
    m_blockHoldsRecords = true;
    return record;
}

void CtRecordStore::Truncate(size_t count)
{
    m_count = std::min(m_count, count);
}
