#pragma once
// What the parts of the address book share, and nothing else uses.
#include "platform/addressbook/LineList.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ab {

// Rebuilds a card `text` with `insert` placed before its END:VCARD line, and every line whose
// property name is in `drop` left out.
std::string PatchCard(std::string_view text, const std::string& insert,
                      const std::vector<std::string>& drop);
// The UID of the k-th group named `name` that Zubo makes.
std::string GroupUid(std::string_view name, unsigned k);
// A new name stem for temporary files of this process: ".zubo-<process tag>-<number>", short
// enough for the file system to keep the name within the folder entry itself; the files add
// "-<number>" or nothing.
std::string NewTempStem();
// True when `name` is a temporary file of a Zubo process that no longer runs (`running`
// remembers the answers per process).
bool IsDeadTemp(std::string_view name, std::unordered_map<std::string, bool>& running);
// Removes the temporary files of Zubo processes no longer running from the open folder.
void RemoveDeadTemps(int dirfd);

// The temporary file of an imported person: "<stem>-<number>".
inline std::string TempName(std::string_view stem, std::string_view number)
{
    std::string name(stem);
    name += '-';
    name += number;
    return name;
}

// Calls `f` with the UID, the entry and the temporary file of each person of a batch, whose
// entries are "<UID> <number>" lines.
template <typename F> void ForEachPending(std::string_view stem, const LineList& entries, F&& f)
{
    entries.ForEach([&](std::string_view line) {
        const std::size_t space = line.find(' ');
        f(line.substr(0, space), line, TempName(stem, line.substr(space + 1)));
    });
}

} // namespace ab
