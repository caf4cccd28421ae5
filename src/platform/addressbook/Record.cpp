/*
 * Makes random version-4 UIDs and gives records their property storage. Each thread keeps its own
 * random engine, seeded again after a fork. A record's values are read only when first needed:
 * from its written card text if there is one, otherwise from its card file. SetValue checks a
 * value against the key before changing anything, then marks the record as changed.
 */
#include "platform/addressbook/Record.h"

#include "platform/system/SafeFile.h"

#include <atomic>
#include <cstdio>
#include <pthread.h>
#include <random>

namespace ab {

namespace {

// Counts the forks of the process: a child would otherwise go on with its parent's random
// numbers, and two children of one parent would make the same UIDs.
std::atomic<unsigned> g_forks{0};
void CountFork()
{
    g_forks.fetch_add(1, std::memory_order_relaxed);
}
// Registered when the library loads: in each forked child the counter goes up, so every thread
// there sees a new fork count.
const bool g_forkCounted = ::pthread_atfork(nullptr, nullptr, CountFork) == 0;

} // namespace

std::string NewUniqueId()
{
    thread_local std::mt19937_64 engine;
    thread_local unsigned seededAt = 0;
    thread_local bool seeded = false;
    const unsigned forks = g_forks.load(std::memory_order_relaxed);
    // Seeds on the thread's first call, and again whenever the fork count differs from the one at
    // the last seeding.
    if (!seeded || seededAt != forks) {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device()};
        engine.seed(seed);
        seeded = true;
        seededAt = forks;
    }
    std::uint64_t hi = engine();
    std::uint64_t lo = engine();
    return FormatUuid(hi, lo, 4);
}

std::string FormatUuid(std::uint64_t hi, std::uint64_t lo, unsigned version)
{
    // Puts the version in bits 12–15. With version 4, a hi ending in FFFF ends in 4FFF, so the
    // third group reads "4xxx".
    hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | (static_cast<std::uint64_t>(version & 0xF) << 12);
    // The top two bits become 10, so the fourth group starts with 8, 9, A or B.
    lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL; // variant 10
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(hi >> 32),
                  static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                  static_cast<unsigned>(lo >> 48),
                  static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
    return buf;
}

Record::Record(Kind kind, std::string uid) : m_kind(kind), m_uid(std::move(uid))
{
    m_props.emplace();
}

void Record::LoadLocked() const
{
    if (m_props)
        return;
    // Unsaved card text comes before the file. A file that cannot be read parses as empty text.
    if (!m_head.empty())
        m_props = card::ReadPerson(m_head);
    else if (!m_file.empty())
        m_props = card::ReadPerson(sys::ReadFile(m_file).value_or(std::string()));
    else
        m_props.emplace();
}

bool Record::SetValue(std::string_view key, Value value)
{
    const bool valid = m_kind == Kind::Person ? card::IsValidPersonValue(key, value)
                                              : card::IsValidGroupValue(key, value);
    if (!valid)
        return false;
    std::lock_guard lock(m_mutex);
    LoadLocked();
    bool replaced = false;
    for (auto& [k, v] : *m_props) {
        if (k == key) {
            v = std::move(value);
            replaced = true;
            break;
        }
    }
    if (!replaced)
        m_props->emplace_back(std::string(key), std::move(value));
    // The written card text no longer matches the values. m_props stays set, so LoadLocked will
    // not parse that text again.
    m_head.clear();
    ++m_version;
    m_changed = true;
    return true;
}

std::optional<Value> Record::GetValue(std::string_view key) const
{
    std::lock_guard lock(m_mutex);
    LoadLocked();
    for (const auto& [k, v] : *m_props)
        if (k == key)
            return v;
    return std::nullopt;
}

std::shared_ptr<Person> Person::Create()
{
    return std::shared_ptr<Person>(new Person(NewUniqueId()));
}

std::shared_ptr<Group> Group::Create()
{
    return std::shared_ptr<Group>(new Group(NewUniqueId()));
}

std::string Group::Name() const
{
    const std::optional<Value> name = GetValue(property::GroupName);
    if (name)
        if (const auto* s = std::get_if<std::string>(&*name))
            return *s;
    return {};
}

} // namespace ab
