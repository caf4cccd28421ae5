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
// card fails). Exits with 0 when the save succeeded, 3 when it failed, and other codes when the
// import could not be made.
#include "platform/addressbook/AddressBook.h"
#include "platform/addressbook/TestSeams.h"
#include "platform/system/FolderFiles.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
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

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6)
        return 2;
    const std::string_view fault = argv[5];
    auto book = std::make_shared<ab::AddressBook>(argv[1]);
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
    int folderFlushes = 0;
    sys::SetFileOpRecorderForTesting([&](const std::string& op) {
        if (op == "flush ." && ++folderFlushes == 2 && fault == "flush")
            sys::InjectFaultForTesting(sys::FileOp::Flush, EIO, 0, 1);
        Moment();
    });
    ab::SetPauseHookForTesting([](ab::PausePoint, std::string_view) { Moment(); });
    const bool saved = book->Save();
    ::_exit(saved ? 0 : 3);
}
