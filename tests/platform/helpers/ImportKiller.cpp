// A Zubo-like process for the crash tests of the save: it imports persons into a group of a
// folder and saves, and kills itself (SIGKILL: no destructor runs, no file is closed by it,
// as with kill -9, the OOM killer or a power cut's end of a process) at a given moment of the
// save: the n-th file operation the save makes (a flush, a rename, a swap; see
// sys::SetFileOpRecorderForTesting) or pause point it passes, counted together from 1.
//
//     zubo_import_killer <folder> <group> <persons> <moment> <fault>
//
// <moment> 0 kills it at no moment. <fault> makes the save take itself back: "none", "rename"
// (the rename of the person in the middle fails), "flush" (the folder's flush after the group
// card fails), "persons-flush" (the folder's flush after the persons fails); or has another
// program write the group card anew (a NOTE and a member "other-2"): "theirs" (just before the
// save puts its own version in place), "theirs-back" (the folder's flush after the group card
// fails, and the card is written anew just before the take-back moves it aside). Then the file
// "theirs-written" is made next to the folder. "recover" imports nothing: it looks for the
// folder's groups (finishing what a dead owner's journal tells), and the group card is written
// anew just before that recovery puts its own version in place. Exits with 0 when the save
// succeeded, 3 when it failed, and other codes when the import could not be made.
#include "platform/addressbook/AddressBook.h"
#include "platform/addressbook/TestSeams.h"
#include "platform/system/FolderFiles.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

std::atomic<long> g_moments{0};
long g_killAt = 0;

void Moment()
{
    if (++g_moments == g_killAt)
        ::kill(::getpid(), SIGKILL);
}

// Another program writes the card `file` anew, once: a note and a member added, written to
// a file of its own and renamed over the card.
void WriteTheirs(const std::filesystem::path& file)
{
    static bool written = false;
    if (written)
        return;
    written = true;
    std::string text;
    {
        std::ifstream in(file, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::size_t end = text.find("END:VCARD");
    if (end == std::string::npos)
        std::_Exit(4);
    text.insert(end, "NOTE:written meanwhile\r\nX-ADDRESSBOOKSERVER-MEMBER:urn:uuid:other-2\r\n");
    const std::filesystem::path next = file.string() + ".theirs";
    {
        std::ofstream out(next, std::ios::binary);
        out << text;
    }
    if (std::rename(next.c_str(), file.c_str()) != 0)
        std::_Exit(4);
    std::ofstream(file.parent_path().parent_path() / "theirs-written").put('\n');
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6)
        return 2;
    const std::string_view fault = argv[5];
    auto book = std::make_shared<ab::AddressBook>(argv[1]);
    const std::filesystem::path folder = argv[1];
    if (fault == "recover") {
        // No import: a group search that finishes a dead owner's save, killed in turn.
        g_killAt = std::atol(argv[4]);
        sys::SetFileOpRecorderForTesting([](const std::string&) { Moment(); });
        ab::SetPauseHookForTesting([&](ab::PausePoint point, std::string_view name) {
            if (point == ab::PausePoint::GroupCardChecked)
                WriteTheirs(folder / name);
            Moment();
        });
        book->Groups();
        ::_exit(0);
    }
    {
        ab::ChangeSet changes(book);
        const auto group = book->FindOrCreateGroup(argv[2], &changes);
        if (!group)
            return 1;
        const int persons = std::atoi(argv[3]);
        for (int i = 0; i < persons; ++i) {
            auto person = ab::Person::Create();
            person->SetValue(ab::property::FirstName, "Killed" + std::to_string(i));
            if (!book->AddPerson(person, group, changes))
                return 1;
        }
        changes.Commit(); // every card is in its temporary file now
        if (fault == "rename")
            sys::InjectFaultForTesting(sys::FileOp::Rename, EIO, persons / 2, 1);
    }
    g_killAt = std::atol(argv[4]);
    // The folder's flushes: the journal's, after the persons, after the group card.
    int folderFlushes = 0;
    sys::SetFileOpRecorderForTesting([&](const std::string& op) {
        if (op == "flush ." && ++folderFlushes == 3 && (fault == "flush" || fault == "theirs-back"))
            sys::InjectFaultForTesting(sys::FileOp::Flush, EIO, 0, 1);
        if (op == "flush ." && folderFlushes == 2 && fault == "persons-flush")
            sys::InjectFaultForTesting(sys::FileOp::Flush, EIO, 0, 1);
        // A take-back moves the card it made aside: "rename <card>.vcf .zubo-...".
        if (fault == "theirs-back" && op.starts_with("rename ") &&
            op.find(".vcf .zubo-") != std::string::npos)
            WriteTheirs(folder / op.substr(7, op.find(' ', 7) - 7));
        Moment();
    });
    ab::SetPauseHookForTesting([&](ab::PausePoint point, std::string_view name) {
        if (point == ab::PausePoint::GroupCardChecked && fault == "theirs")
            WriteTheirs(folder / name);
        Moment();
    });
    const bool saved = book->Save();
    ::_exit(saved ? 0 : 3);
}
