#pragma once
// Sets of 64-bit keys (hashes of names, say) as open-addressed tables: a power of two of slots,
// 0 for an empty one (the key 0 is kept apart, in `zero`), searched from the key's slot on.
// Hundreds of thousands of keys fit in a few megabytes, and a search touches one or two slots.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ab {

// The slot where a key's search starts in a table of `mask` + 1 slots.
inline std::size_t TableSlot(std::uint64_t key, std::size_t mask)
{
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> 32) & mask;
}

inline bool TableHas(const std::vector<std::uint64_t>& table, bool zero, std::uint64_t key)
{
    if (key == 0)
        return zero;
    if (table.empty())
        return false;
    const std::size_t mask = table.size() - 1;
    for (std::size_t i = TableSlot(key, mask);; i = (i + 1) & mask) {
        if (table[i] == key)
            return true;
        if (table[i] == 0)
            return false;
    }
}

// Adds `keys` to a table that has room for them; how many were not in it yet.
inline std::size_t AddToTable(std::vector<std::uint64_t>& table, bool& zero,
                              const std::vector<std::uint64_t>& keys)
{
    std::size_t added = 0;
    const std::size_t mask = table.size() - 1;
    for (const std::uint64_t key : keys) {
        if (key == 0) {
            added += zero ? 0 : 1;
            zero = true;
            continue;
        }
        std::size_t i = TableSlot(key, mask);
        while (table[i] != 0 && table[i] != key)
            i = (i + 1) & mask;
        added += table[i] == 0 ? 1 : 0;
        table[i] = key;
    }
    return added;
}

// True when a table can hold `count` keys and stay at most three quarters full.
inline bool TableFits(const std::vector<std::uint64_t>& table, std::size_t count)
{
    return count <= table.size() / 4 * 3;
}

// A table of `keys` for TableHas; `count` is set to the number of different keys.
inline std::vector<std::uint64_t> MakeTable(const std::vector<std::uint64_t>& keys, bool& zero,
                                            std::size_t& count)
{
    zero = false;
    count = 0;
    std::vector<std::uint64_t> table;
    if (keys.empty())
        return table;
    std::size_t size = 16;
    while (size / 4 * 3 < keys.size())
        size *= 2;
    table.assign(size, 0);
    count = AddToTable(table, zero, keys);
    return table;
}

} // namespace ab
