#pragma once
// What the parts of the address book share, and nothing else uses.
#include "platform/addressbook/LineList.h"
#include "platform/addressbook/PendingList.h"
#include "platform/system/Digest.h"

#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

namespace ab {

// The file name of the card with the UID `uid`: "<uid>.vcf".
inline std::string CardFileName(std::string_view uid)
{
    std::string name(uid);
    name += ".vcf";
    return name;
}

// The permissions of the file `name` of the folder (`otherwise` when there is none), for a new
// version of it to keep.
inline unsigned ModeOf(int dirfd, const std::string& name, unsigned otherwise = 0600)
{
    struct stat info
    {
    };
    return ::fstatat(dirfd, name.c_str(), &info, 0) == 0 ? info.st_mode & 07777 : otherwise;
}

// Rebuilds a card `text` with `insert` placed before its END:VCARD line, and every line whose
// property name is in `drop` left out.
std::string PatchCard(std::string_view text, const std::string& insert,
                      const std::vector<std::string>& drop);
// The UID of the k-th group named `name` that Zubo makes.
std::string GroupUid(std::string_view name, unsigned k);
// The temporary file of an imported person: "<stem>-<number>", the stem a unique name of the
// process's claim on the folder (sys::TemporaryClaim::UniqueName).
inline std::string TempName(std::string_view stem, std::string_view number)
{
    std::string name(stem);
    name += '-';
    name += number;
    return name;
}

// Calls `f` with the UID, the entry and the temporary file of each person of a batch, whose
// entries' lines are "<UID> <number>" (see PendingList).
template <typename F> void ForEachPending(std::string_view stem, const PendingList& entries, F&& f)
{
    entries.ForEach([&](std::string_view line, std::string_view entry) {
        const std::size_t space = line.find(' ');
        f(line.substr(0, space), entry, TempName(stem, line.substr(space + 1)));
    });
}

// The digest of the bytes written to the temporary file of a batch's entry, as text (as
// sys::Digest::Text, for the journal's lines); "" while it is not known.
inline std::string PendingDigest(std::string_view entry)
{
    const std::optional<sys::Digest> digest = PendingList::DigestOf(entry);
    return digest ? digest->Text() : std::string();
}

} // namespace ab
