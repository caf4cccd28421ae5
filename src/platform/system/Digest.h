#pragma once
// What a file's bytes were: their number and a 128-bit hash of them (XXH3). A save records the
// digest of every file it writes before that file is placed, so that a later clean-up, take-back
// or recovery can tell the very version it wrote from any other (another program's, or one
// another program wrote in place and then set the modification time back on), whatever the file
// system keeps of inode numbers and times.
#include "platform/system/FolderFiles.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sys {

struct Digest
{
    std::uint64_t size = 0, high = 0, low = 0;
    bool operator==(const Digest&) const = default;
    // As text: "<size>:<32 hex digits>", read back by Parse.
    std::string Text() const;
    static std::optional<Digest> Parse(std::string_view text);
};

// A digest made piece by piece.
class Hasher
{
public:
    Hasher();
    ~Hasher();
    // A copy goes on from the bytes added so far (so a reader can keep where a block ended).
    Hasher(const Hasher& other);
    Hasher& operator=(const Hasher& other);
    void Add(std::string_view bytes);
    Digest Done() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
    std::uint64_t m_size = 0;
};

Digest DigestOf(std::string_view bytes);

// The digest of the regular file `name` of the open folder as it is now, read in pieces through
// a descriptor that follows no symbolic link and never waits on a pipe; its stamp when it was
// opened in `stamp`. Nothing (errno set: ENOENT when there is no such file, ELOOP for a link,
// EINVAL for anything that is no regular file) otherwise.
std::optional<Digest> DigestAt(int dirfd, const std::string& name, FileStamp* stamp = nullptr);

} // namespace sys
