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
    Fill(texts, ends);
}

CtRecord::CtRecord(const Storage& storage, std::string_view texts, std::span<const uint32_t> ends)
    : m_data(storage.request->data), m_fieldCapacity(static_cast<uint32_t>(ends.size())),
      m_textCapacity(static_cast<uint32_t>(texts.size()))
{
    Fill(texts, ends);
}

std::shared_ptr<CtRecord> CtRecord::Make(std::string_view texts, std::span<const uint32_t> ends)
{
    CheckEnds(texts, ends);
    TrailingWords request{
        WordsFor(static_cast<uint32_t>(ends.size()), static_cast<uint32_t>(texts.size()))};
    return std::allocate_shared<CtRecord>(WithTrailingWords<CtRecord>(&request), Storage{&request},
                                          texts, ends);
}

void CtRecord::Fill(std::string_view texts, std::span<const uint32_t> ends)
{
    if (!ends.empty())
        std::memcpy(m_data, ends.data(), ends.size() * sizeof(uint32_t));
    if (!texts.empty())
        std::memcpy(m_data + m_fieldCapacity, texts.data(), texts.size());
    m_count = static_cast<uint32_t>(ends.size());
}

CtRecord::CtRecord(const CtRecord& other)
{
    Reallocate(other.m_count, other.TextSize());
    Fill(std::string_view(other.Texts(), other.TextSize()),
         std::span<const uint32_t>(other.m_data, other.m_count));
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
    if (!other.m_ownsData && other.m_data) {
        // The block belongs to the other record's allocation: take a copy. Failing that,
        // keep what this record holds rather than point into memory that is not ours.
        try {
            *this = CtRecord(other);
        } catch (...) {
            return *this;
        }
    } else {
        Release();
        m_data = other.m_data;
        m_count = other.m_count;
        m_fieldCapacity = other.m_fieldCapacity;
        m_textCapacity = other.m_textCapacity;
        m_ownsData = other.m_ownsData;
        other.m_data = nullptr;
    }
    other.Release();
    return *this;
}

CtRecord::~CtRecord()
{
    Release();
}

void CtRecord::Release()
{
    if (m_ownsData)
        delete[] m_data;
    m_data = nullptr;
    m_count = m_fieldCapacity = m_textCapacity = 0;
    m_ownsData = false;
}

void CtRecord::Reallocate(uint32_t fieldCapacity, uint32_t textCapacity)
{
    const size_t words = WordsFor(fieldCapacity, textCapacity);
    uint32_t* data = words ? new uint32_t[words] : nullptr;
    if (m_count) {
        std::memcpy(data, m_data, m_count * sizeof(uint32_t));
        std::memcpy(data + fieldCapacity, Texts(), TextSize());
    }
    const uint32_t count = m_count;
    Release();
    m_data = data;
    m_ownsData = data != nullptr;
    m_count = count;
    m_fieldCapacity = fieldCapacity;
    m_textCapacity = textCapacity;
}

void CtRecord::AppendField(std::string_view text)
{
    const uint64_t textSize = TextSize();
    const uint64_t newSize = textSize + text.size();
    if (newSize > kMaxTextSize || m_count >= kMaxFieldCount)
        throw std::length_error("CtRecord: record too large");
    if (m_count == m_fieldCapacity || newSize > m_textCapacity) {
        // The text may be one of this record's own fields (AppendField(Field(i))): it moves
        // with the block, so find it again there afterwards.
        const char* const oldTexts = Texts();
        const bool own = !text.empty() && std::less_equal<>()(oldTexts, text.data()) &&
                         std::less<>()(text.data(), oldTexts + textSize);
        const size_t offset = own ? static_cast<size_t>(text.data() - oldTexts) : 0;
        // Grow geometrically so that a record filled field by field is copied a few times only.
        const auto grow = [](uint64_t need, uint64_t have, uint64_t limit) {
            return static_cast<uint32_t>(std::min(limit, std::max(need, have + have / 2)));
        };
        Reallocate(m_count < m_fieldCapacity ? m_fieldCapacity
                                             : grow(m_count + 1, m_fieldCapacity, kMaxFieldCount),
                   newSize <= m_textCapacity ? m_textCapacity
                                             : grow(newSize, m_textCapacity, kMaxTextSize));
        if (own)
            text = std::string_view(Texts() + offset, text.size());
    }
    char* texts = reinterpret_cast<char*>(m_data + m_fieldCapacity);
    if (!text.empty())
        std::memcpy(texts + textSize, text.data(), text.size());
    m_data[m_count++] = static_cast<uint32_t>(newSize);
}

std::string_view CtRecord::Field(int32_t index) const
{
    if (index < 0 || static_cast<uint32_t>(index) >= m_count)
        return {};
    const uint32_t begin = index == 0 ? 0 : m_data[index - 1];
    return {Texts() + begin, m_data[index] - begin};
}

int32_t CtRecord::FieldCount() const
{
    return static_cast<int32_t>(m_count);
}
