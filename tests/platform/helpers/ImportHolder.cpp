// A Zubo-like process for the save tests: it imports persons into the group "Friends" of a
// folder up to the point where their cards wait in its temporary files, says "ready", and
// holds them until its standard input closes; then it ends at once, as a killed process
// would, leaving its temporary files behind.
//
//     zubo_import_holder <folder> <persons>
#include "platform/addressbook/AddressBook.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    auto book = std::make_shared<ab::AddressBook>(argv[1]);
    auto changes = std::make_unique<ab::ChangeSet>(book);
    const auto group = book->FindOrCreateGroup("Friends", changes.get());
    if (!group)
        return 1;
    const int persons = std::atoi(argv[2]);
    for (int i = 0; i < persons; ++i) {
        auto person = ab::Person::Create();
        person->SetValue(ab::property::FirstName, "Held" + std::to_string(i));
        if (!book->AddPerson(person, group, *changes))
            return 1;
    }
    changes->Commit(); // every card is in its temporary file now, not saved
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    ::_exit(0); // no destructor runs: the files stay, as after kill -9
}
