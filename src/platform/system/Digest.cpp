// Digests of bytes and of a folder's files (see Digest.h).
#include "platform/system/Digest.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

namespace sys {

namespace {

// Appends exactly 16 lowercase hex digits, most significant first, keeping leading zeros. For
// example, 255 gives "00000000000000ff".
void AppendHex(std::string& out, std::uint64_t value)
{
    static constexpr char kHex[] = "0123456789abcdef";
    for (int shift = 60; shift >= 0; shift -= 4)
        out += kHex[(value >> shift) & 15];
}

// Accepts exactly 16 hex digits only. from_chars must consume them all, so a sign, blank or stray
// character gives nothing.
std::optional<std::uint64_t> ReadHex(std::string_view text)
{
    std::uint64_t value = 0;
    if (text.size() != 16)
        return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

std::string Digest::Text() const
{
    std::string out = std::to_string(size);
    out += ':';
    AppendHex(out, high);
    AppendHex(out, low);
    return out;
}

// Text writes the size, a colon and 32 hex digits, so the whole must be colon + 33 long. For
// example, "5:" followed by 32 digits has its colon at 1 and length 34.
std::optional<Digest> Digest::Parse(std::string_view text)
{
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || text.size() != colon + 33)
        return std::nullopt;
    Digest digest;
    const auto [end, error] = std::from_chars(text.data(), text.data() + colon, digest.size);
    if (error != std::errc() || end != text.data() + colon)
        return std::nullopt;
    // The high half is the 16 digits right after the colon, and the low half is the 16 that
    // follow.
    const auto high = ReadHex(text.substr(colon + 1, 16)), low = ReadHex(text.substr(colon + 17));
    if (!high || !low)
        return std::nullopt;
    digest.high = *high;
    digest.low = *low;
    return digest;
}

struct Hasher::State
{
    XXH3_state_t* state = XXH3_createState();
    ~State() { XXH3_freeState(state); }
};

// XXH3_createState may return null. That is thrown as bad_alloc, so every Hasher holds a usable
// state.
Hasher::Hasher() : m_state(std::make_unique<State>())
{
    if (!m_state->state)
        throw std::bad_alloc();
    XXH3_128bits_reset(m_state->state);
}

// Delegating first gives the copy its own state, which operator= then overwrites with the other's
// progress.
Hasher::Hasher(const Hasher& other) : Hasher()
{
    *this = other;
}

Hasher& Hasher::operator=(const Hasher& other)
{
    if (this != &other) {
        XXH3_copyState(m_state->state, other.m_state->state);
        m_size = other.m_size;
    }
    return *this;
}

Hasher::~Hasher() = default;

void Hasher::Add(std::string_view bytes)
{
    XXH3_128bits_update(m_state->state, bytes.data(), bytes.size());
    m_size += bytes.size();
}

// The digest is read without changing the state, so Add may go on afterwards and Done may be
// called again.
Digest Hasher::Done() const
{
    const XXH128_hash_t hash = XXH3_128bits_digest(m_state->state);
    return Digest{m_size, hash.high64, hash.low64};
}

Digest DigestOf(std::string_view bytes)
{
    const XXH128_hash_t hash = XXH3_128bits(bytes.data(), bytes.size());
    return Digest{bytes.size(), hash.high64, hash.low64};
}

std::optional<Digest> DigestAt(int dirfd, const std::string& name, FileStamp* stamp)
{
    if (ReadFaultInjected(name))
        return std::nullopt;
    Hasher hasher;
    // ReadOpenFileInPieces closes the descriptor and fails on a negative one, so a failed openat
    // surfaces here with its errno.
    if (!ReadOpenFileInPieces(
            ::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW), stamp,
            {}, [&](std::string_view piece) { hasher.Add(piece); }))
        return std::nullopt;
    return hasher.Done();
}

} // namespace sys
