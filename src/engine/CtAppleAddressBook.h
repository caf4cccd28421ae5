#pragma once
// The user's address book as an import destination: the field table it offers (which depends
// on the system's address-book generation), the names under which its fields are shown, the
// built-in label constants, and the import of records into the shared address book.
#include "engine/CtAddressBook.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CtMapLink;

namespace ab {
class AddressBook;
class ChangeSet;
class Group;
class Person;
class SaveTurn;
} // namespace ab

class CtAppleAddressBook : public CtAddressBook
{
public:
    // Builds the book and its field table for the running system. Throws std::runtime_error
    // ("Unsupported OS version: Address Book doesn't exist") on a system without an address
    // book.
    CtAppleAddressBook();
    ~CtAppleAddressBook() override;

    bool Import(const std::vector<std::shared_ptr<CtRecord>>& records, const CtMap& map,
                CtProgressObserver* observer) override;
    // Starts the first contacts program found on the path (KAddressBook, GNOME Contacts), else
    // has xdg-open open the book's folder (handed back in `opener`, when given); false when none
    // of them could be started.
    bool Launch(std::unique_ptr<sys::ProgramRun>* opener = nullptr) override;
    std::string LocalizedFieldName(const CtAddressBookField& field) const override;

    // The address-book generation the book was built for: 1, 2 or 3 (the full field table).
    int32_t Version() const { return m_version; }

    // The moment 2001-01-01 00:00:00 GMT as read on the local clock at construction, in
    // seconds from 1970-01-01 00:00:00 on the local clock (a local date and time converted as
    // if it were GMT, as timegm does). A local date on the same scale minus this value is the
    // number of seconds since 2001-01-01 00:00:00 GMT.
    double ReferenceDate() const { return m_referenceDate; }

    // The label to store for a value whose field instance carries `label`: the built-in label
    // constant ("_$!<Work>!$_") when `label` equals the current text of one of the nine
    // built-in labels without regard to case, else `label` itself.
    std::string ReplaceKnownLabel(std::string_view label) const;

private:
    friend class CtAppleAddressBookImportTest;

    // The import half. What one import adds to the shared book goes through its change set,
    // so that a cancelled import can take it back. The map's links of each imported field are
    // looked up once for a whole import (the plan).
    struct ImportPlan;
    bool ImportRecord(const CtRecord& record, const ImportPlan& plan,
                      const std::shared_ptr<ab::Group>& group, ab::ChangeSet& changes);
    std::shared_ptr<ab::Group> CreateGroup(const std::string& name, ab::ChangeSet& changes,
                                           CtProgressObserver* observer);
    void ReleaseGroup(std::shared_ptr<ab::Group>& group);
    // Saves the book in the turn taken for it (see AddressBook::TakeSaveTurn).
    bool Save(ab::AddressBook& book, std::unique_ptr<ab::SaveTurn> turn);

    // The value setters: each sets at most one property of `person` under `key` from the
    // record's texts; false when the address book refused a value. A text, a label and a part
    // of an address are taken without the control characters that no card holds, and a text
    // with nothing else is an empty cell: it gives no value.
    bool SetStringProperty(ab::Person& person, std::string_view key, const CtMapLink& link,
                           const CtRecord& record);
    bool SetDateProperty(ab::Person& person, std::string_view key, const CtMapLink& link,
                         const CtRecord& record);
    bool SetStringArrayProperty(ab::Person& person, std::string_view key,
                                const std::vector<std::shared_ptr<CtMapLink>>& links,
                                const CtRecord& record);
    bool SetDateArrayProperty(ab::Person& person, std::string_view key,
                              const std::vector<std::shared_ptr<CtMapLink>>& links,
                              const CtRecord& record);
    bool SetAddressArrayProperty(ab::Person& person, std::string_view key,
                                 const std::vector<std::shared_ptr<CtMapLink>>& links,
                                 const CtRecord& record);

    int32_t m_version = 0;
    double m_referenceDate = 0;
};
