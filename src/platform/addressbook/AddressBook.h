#pragma once
// The address book: persons and groups stored as a folder of vCard 3.0 files, one
// "<UID>.vcf" per record.
//
// Records added to the book, and members added to its groups, are unsaved changes until
// Save writes them. The cards already in the folder are read on first use; only group
// cards are parsed then (persons are read when asked for), and a card is rewritten only
// when it changed, so cards the book does not understand stay as they are, byte for byte.
//
// All operations are safe to call from several threads. Work done through a ChangeSet
// stays pending until the change set commits, and can be taken back as a whole.
#include "platform/addressbook/Record.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ab {

class ChangeSet;

class AddressBook : public std::enable_shared_from_this<AddressBook>
{
public:
    // The process's shared book, in SharedFolder(), made on first use.
    static std::shared_ptr<AddressBook> Shared();
    // Where the shared book lives: the folder set by SetSharedFolder, else $ZUBO_CONTACTS_DIR,
    // else $XDG_DATA_HOME/contacts, else ~/.local/share/contacts.
    static std::filesystem::path SharedFolder();
    // Moves the shared book to another folder (tests); the next Shared() opens it there.
    // An empty path returns to the default.
    static void SetSharedFolder(std::filesystem::path folder);

    explicit AddressBook(std::filesystem::path folder);
    ~AddressBook();
    AddressBook(const AddressBook&) = delete;
    AddressBook& operator=(const AddressBook&) = delete;

    const std::filesystem::path& Folder() const { return m_folder; }

    // Adds a new record; false when it is already in a book. With a change set the addition
    // stays pending until the change set commits.
    bool AddRecord(const std::shared_ptr<Record>& record, ChangeSet* changes = nullptr);
    // Makes `person` a member of `group` (both in this book); false otherwise. Adding a
    // member that the group already has succeeds and changes nothing.
    bool AddMember(const std::shared_ptr<Group>& group, const std::shared_ptr<Person>& person,
                   ChangeSet* changes = nullptr);

    // The groups whose name equals `name` exactly, in the order in which they were found.
    std::vector<std::shared_ptr<Group>> GroupsNamed(std::string_view name);
    std::vector<std::shared_ptr<Group>> Groups();
    // The UIDs of the group's members (committed and pending).
    std::vector<std::string> MemberIds(const Group& group);
    // The record with this UID: a record added in this run, or a card of the folder.
    std::shared_ptr<Record> RecordWithId(std::string_view uid);

    // True when committed changes wait to be written.
    bool HasUnsavedChanges();
    // Writes every committed change; true when all were written (also when there were none).
    // Each card goes to a temporary file first and is renamed into place once the data is on
    // disk, so a card file is always either the old one or the complete new one.
    bool Save();

    // Locks the book for a sequence of calls that must not interleave with other threads
    // (such as a search followed by an addition). The lock may be taken again by the same
    // thread in the calls it makes.
    std::unique_lock<std::recursive_mutex> Lock() { return std::unique_lock(m_mutex); }

private:
    friend class ChangeSet;

    void LoadLocked();
    struct Card
    {
        std::shared_ptr<Record> record;
        std::string text;
        std::uint64_t version; // of the record's values when the text was made
        std::string target;    // the card's file name in the folder
        bool exists;           // the card has been stored before
    };
    bool WriteCards(std::vector<Card>& cards);
    std::string GroupCardLocked(Group& group);
    std::string PersonCardLocked(Person& person);
    void CommitLocked(std::uint64_t owner);
    void DiscardLocked(std::uint64_t owner);
    std::uint64_t NewOwnerId();

    const std::filesystem::path m_folder;
    std::recursive_mutex m_mutex;
    bool m_loaded = false;
    std::uint64_t m_nextOwner = 1;
    std::vector<std::shared_ptr<Group>> m_groups;
    // Persons added in this run, by UID (the key views the UID of the person it maps to).
    std::unordered_map<std::string_view, std::shared_ptr<Person>> m_persons;
};

// The work of one operation on a book (an import): what is added through it stays pending
// and unsaved until Commit; Discard, or destruction without Commit, takes it all back: the
// records it added, the memberships it added, and the groups it created once they have no
// member left.
class ChangeSet
{
public:
    explicit ChangeSet(std::shared_ptr<AddressBook> book);
    ~ChangeSet();
    ChangeSet(const ChangeSet&) = delete;
    ChangeSet& operator=(const ChangeSet&) = delete;

    const std::shared_ptr<AddressBook>& Book() const { return m_book; }
    // Makes the pending work ordinary unsaved changes of the book.
    void Commit();
    // Takes the pending work back.
    void Discard();

private:
    friend class AddressBook;
    std::shared_ptr<AddressBook> m_book;
    std::uint64_t m_id;
    bool m_open = true;
};

} // namespace ab
