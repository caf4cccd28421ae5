#pragma once
// A block of memory mapped from the system on its own: it can grow (or move) without its pages
// being copied, whatever its size, and goes back to the system whole when it is freed.
#include <cstddef>

namespace sys {

class MemoryBlock
{
public:
    // A block of `bytes` bytes (more than 0); throws std::bad_alloc when there is no room.
    // `prefault`: its pages are made resident at once, in one call, rather than one by one as
    // they are first written (much cheaper for a block that is going to be filled).
    explicit MemoryBlock(size_t bytes, bool prefault = false);
    MemoryBlock(MemoryBlock&& other) noexcept;
    MemoryBlock& operator=(MemoryBlock&& other) noexcept;
    ~MemoryBlock();

    char* get() const { return m_data; }
    size_t size() const { return m_size; }
    // Gives the block `bytes` bytes (more than 0), keeping what it holds up to the smaller
    // size; the block may move. Throws std::bad_alloc, leaving the block as it was, when there
    // is no room. `prefault`: the pages it gains are made resident at once (where the system
    // can).
    void Resize(size_t bytes, bool prefault = false);

private:
    char* m_data = nullptr;
    size_t m_size = 0;
};

} // namespace sys
