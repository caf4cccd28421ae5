#pragma once
// Persons and groups of the address book.
#include "platform/addressbook/CardFormat.h"
#include "platform/addressbook/LineList.h"
#include "platform/addressbook/Value.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ab {

class AddressBook;
class Group;

// A person or a group. Its values are set by property key; a value that does not suit the
// key (see card::IsValidPersonValue) is refused. A record is safe to use from several
// threads; the book it belongs to writes it when it has changed.
class Record
{
public:
    enum class Kind { Person, Group };

    virtual ~Record() = default;
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    Kind GetKind() const { return m_kind; }
    // The record's unique identifier (also the name of its card file without ".vcf").
    const std::string& UniqueId() const { return m_uid; }

    // Sets a property; false when the key is unknown or the value does not suit it.
    bool SetValue(std::string_view key, Value value);
    // The value of a property, or nothing when it is not set.
    std::optional<Value> GetValue(std::string_view key) const;

protected:
    Record(Kind kind, std::string uid);

private:
    friend class AddressBook;
    friend class ChangeSet;

    // Loads the typed properties when they are not in memory. Caller holds m_mutex.
    void LoadLocked() const;

    const Kind m_kind;
    const std::string m_uid;

    mutable std::mutex m_mutex;
    // Guarded by m_mutex:
    mutable std::optional<card::Properties> m_props; // typed values, when in memory
    std::string m_head;                              // written card, while unsaved
    std::filesystem::path m_file;                    // the card file, once stored
    std::atomic<bool> m_changed{true};               // needs writing
    std::uint64_t m_version = 0;                     // counts changes of the values

    // Guarded by the mutex of the book that holds the record:
    std::uint64_t m_owner = 0; // change set that added it; 0 once committed
    bool m_inBook = false;
};

class Person final : public Record
{
public:
    static std::shared_ptr<Person> Create();

private:
    friend class AddressBook;
    friend class ChangeSet;
    explicit Person(std::string uid) : Record(Kind::Person, std::move(uid)) {}

    struct Membership
    {
        std::shared_ptr<Group> group;
        std::uint64_t owner; // change set that added it; 0 once committed
    };
    // Guarded by the book's mutex:
    std::vector<Membership> m_groups;
    // A person added through a change set: its card's temporary file in the folder, written
    // when it was added (the book keeps only its UID from then on).
    std::string m_pendingFile;
};

class Group final : public Record
{
public:
    static std::shared_ptr<Group> Create();

    // The group's name (its "GroupName" property).
    std::string Name() const;

private:
    friend class AddressBook;
    friend class ChangeSet;
    explicit Group(std::string uid) : Record(Kind::Group, std::move(uid)) {}

    // Guarded by the book's mutex:
    // The members added and not yet saved, by the change set that added them (0: committed),
    // one UID a line. Members on the card file are read from it.
    std::map<std::uint64_t, LineList> m_added;
    // Guarded by m_mutex (a save sets them without the book's mutex):
    // m_version when the name was last read from or written to the card file: a name that
    // differs from it was given here, one that another program gives is taken over.
    std::uint64_t m_nameVersion = 0;
    // Its card has no UID (the UID here is its file's name without ".vcf"): the card is known
    // by its file alone.
    bool m_knownByFile = false;
    // Guarded by the book's mutex:
    // Made by a search that listed the folder once: a card of its name that the listing missed
    // (renamed while it was read) is looked for by the save, before the group's card is made.
    bool m_unconfirmed = false;
    // Made by a search: a card of its name that came since (one away for a moment while the
    // search looked, say) is looked for by the save too.
    bool m_searched = false;
    // A card of another name that a look read bears its UID: its save gives it another.
    bool m_uidTaken = false;
    // That card, found by the save: the group it is, which members given to this one join.
    std::shared_ptr<Group> m_mergedInto;
};

// A new random UID (RFC 4122 version 4, upper case).
std::string NewUniqueId();

// A UUID in its usual text form from 128 bits, with the given version and the RFC variant set.
std::string FormatUuid(std::uint64_t hi, std::uint64_t lo, unsigned version);

} // namespace ab
