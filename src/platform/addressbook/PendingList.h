#pragma once
// The persons of one change set waiting in temporary files: for each, its entry "<UID>
// <number of its temporary file>" and, once the card is written, the digest of the bytes
// written there, kept beside the entry in 24 bytes (its size and hash, not as text). The
// entries are kept in blocks of a fixed size that never move, so that the card writer's thread
// puts each card's digest in its place as it writes the card, while later entries are added:
// a change set of a million persons takes its entries' bytes and no second list.
#include "platform/system/Digest.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace ab {

class PendingList
{
public:
    // Where an entry's digest goes (see SetDigest); stays valid while the list holds the entry,
    // also when the list is moved.
    using DigestSlot = char*;
    static constexpr std::size_t kDigestBytes = 24;

    // Adds an entry (a line without line feed); its digest is not known yet.
    DigestSlot Append(std::string_view line)
    {
        char* at = Room(line.size() + 1 + kDigestBytes);
        std::memcpy(at, line.data(), line.size());
        at[line.size()] = '\n';
        std::memset(at + line.size() + 1, 0, kDigestBytes);
        ++m_count;
        return at + line.size() + 1;
    }

    // Puts the digest of a card's bytes in its entry's slot. A card is never empty, so a slot
    // of size 0 is one not written yet.
    static void SetDigest(DigestSlot slot, const sys::Digest& digest)
    {
        std::memcpy(slot, &digest.size, 8);
        std::memcpy(slot + 8, &digest.high, 8);
        std::memcpy(slot + 16, &digest.low, 8);
    }
    // The digest kept with the entry `entry` (as ForEach gives it); nothing while it is not known.
    static std::optional<sys::Digest> DigestOf(std::string_view entry)
    {
        if (entry.size() < kDigestBytes)
            return std::nullopt;
        const char* slot = entry.data() + entry.size() - kDigestBytes;
        sys::Digest digest;
        std::memcpy(&digest.size, slot, 8);
        std::memcpy(&digest.high, slot + 8, 8);
        std::memcpy(&digest.low, slot + 16, 8);
        if (digest.size == 0)
            return std::nullopt;
        return digest;
    }

    // Keeps only the entries whose line `keep` says true for (their digests with them).
    template <typename F> void KeepOnly(F&& keep)
    {
        PendingList kept;
        ForEach([&](std::string_view line, std::string_view entry) {
            if (!keep(line))
                return;
            std::memcpy(kept.Room(entry.size()), entry.data(), entry.size());
            ++kept.m_count;
        });
        *this = std::move(kept);
    }

    void Clear()
    {
        m_blocks.clear();
        m_count = 0;
    }
    bool Empty() const { return m_count == 0; }
    std::size_t Count() const { return m_count; }

    // Calls `f` with each entry's line and the whole entry (the line, a line feed, and its
    // digest's 24 bytes: see DigestOf), in order.
    template <typename F> void ForEach(F&& f) const
    {
        for (const Block& block : m_blocks) {
            std::string_view rest(block.bytes.get(), block.used);
            while (!rest.empty()) {
                const std::size_t end = rest.find('\n');
                const std::size_t size = end + 1 + kDigestBytes;
                f(rest.substr(0, end), rest.substr(0, size));
                rest.remove_prefix(size);
            }
        }
    }

private:
    static constexpr std::size_t kBlock = 64 * 1024;
    struct Block
    {
        std::unique_ptr<char[]> bytes;
        std::size_t used = 0, size = 0;
    };

    // `size` bytes at the end of the last block, in a new block when they do not fit.
    char* Room(std::size_t size)
    {
        if (m_blocks.empty() || m_blocks.back().size - m_blocks.back().used < size) {
            const std::size_t blockSize = std::max(kBlock, size);
            m_blocks.push_back(
                Block{std::make_unique_for_overwrite<char[]>(blockSize), 0, blockSize});
        }
        Block& block = m_blocks.back();
        char* at = block.bytes.get() + block.used;
        block.used += size;
        return at;
    }

    std::vector<Block> m_blocks;
    std::size_t m_count = 0;
};

} // namespace ab
