/*
 * Each object owns one private anonymous read-write mapping. Moving hands it over and leaves the
 * source null and sized 0. The destructor and move assignment unmap it. Resize grows or shrinks it
 * with mremap, which may move it, and can make the gained pages resident.
 */
#include "platform/system/MemoryBlock.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>
#include <utility>

namespace sys {

MemoryBlock::MemoryBlock(size_t bytes, bool prefault)
{
    // MAP_POPULATE makes mmap fault in every page before returning.
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (prefault ? MAP_POPULATE : 0);
    void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (data == MAP_FAILED)
        throw std::bad_alloc();
    m_data = static_cast<char*>(data);
    m_size = bytes;
}

MemoryBlock::MemoryBlock(MemoryBlock&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0))
{
}

MemoryBlock& MemoryBlock::operator=(MemoryBlock&& other) noexcept
{
    if (this != &other) {
        // A moved-from block holds null, so nothing is unmapped for it.
        if (m_data)
            ::munmap(m_data, m_size);
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

MemoryBlock::~MemoryBlock()
{
    if (m_data)
        ::munmap(m_data, m_size);
}

void MemoryBlock::Resize(size_t bytes, bool prefault)
{
    void* data = ::mremap(m_data, m_size, bytes, MREMAP_MAYMOVE);
    if (data == MAP_FAILED)
        throw std::bad_alloc();
#if defined(MADV_POPULATE_WRITE)
    // The pages of the new part, rounded inwards to whole pages; an older system without this
    // request leaves them to be made resident as they are written.
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // Start is rounded up and length down, e.g. page 4096, old 5000, new 20000: from 8192,
    // populate 8192 bytes.
    const size_t from = (m_size + page - 1) / page * page;
    // A madvise failure is ignored, so the resize still succeeds.
    if (prefault && bytes > from)
        (void)::madvise(static_cast<char*>(data) + from, (bytes - from) / page * page,
                        MADV_POPULATE_WRITE);
#else
    (void)prefault;
#endif
    // Members change only after mremap succeeded, so a throw leaves the block untouched.
    m_data = static_cast<char*>(data);
    m_size = bytes;
}

} // namespace sys
