#pragma once
// The destination side of a mapping: an address book with a name and an ordered table of
// field definitions. Concrete books fill the table in their constructor and implement the
// import.
#include "engine/CtAddressBookField.h"
#include "platform/system/Programs.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CtMap;
class CtProgressObserver;
class CtRecord;

class CtAddressBook
{
public:
    virtual ~CtAddressBook();
    CtAddressBook(const CtAddressBook&) = delete;
    CtAddressBook& operator=(const CtAddressBook&) = delete;

    int32_t FieldCount() const;
    // The table's own definition at `index`; throws std::out_of_range outside 0 to
    // FieldCount() - 1.
    std::shared_ptr<CtAddressBookField> Field(int32_t index) const;

    // Imports the records that `map` selects, following its links, and reports progress to
    // `observer` (may be null). The base book imports nothing and returns false.
    virtual bool Import(const std::vector<std::shared_ptr<CtRecord>>& records, const CtMap& map,
                        CtProgressObserver* observer);
    // Why the last Import failed, in words for the user, where the book knows more than that it
    // failed (which folder could not be used, and the system's reason); empty otherwise.
    std::string FailureReason() const;
    // What the user must be told after the last Import, whatever its outcome (an earlier import
    // in the same folder that was interrupted and could not be finished or undone), in words;
    // empty when nothing.
    std::string Notice() const;
    // Opens the book's own application; false when there is none to open. The base book has
    // none. Where what is started only hands the book on to another program (an opener such as
    // xdg-open), it is handed back in `opener`, when given, so that the caller learns from its
    // end whether the book could be opened; without `opener` it is left to run on its own.
    virtual bool Launch(std::unique_ptr<sys::ProgramRun>* opener = nullptr);
    // The name under which `field` is shown to the user; the base book shows the ID.
    virtual std::string LocalizedFieldName(const CtAddressBookField& field) const;
    // The user-visible text of a label; always empty.
    virtual std::string LocalizedLabelText(const std::string& label) const;

    const std::string& Name() const { return m_name; }

protected:
    CtAddressBook();

    void AppendField(std::shared_ptr<CtAddressBookField> field);
    void Name(std::string value) { m_name = std::move(value); }
    // Set by Import (on its thread; the reason is read on another once the import is over).
    void FailureReason(std::string reason);
    void Notice(std::string notice);

private:
    std::vector<std::shared_ptr<CtAddressBookField>> m_fields;
    std::string m_name;
    mutable std::mutex m_failureMutex;
    std::string m_failureReason; // guarded by m_failureMutex
    std::string m_notice;        // guarded by m_failureMutex
};
