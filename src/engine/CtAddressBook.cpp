/*
 * Base address-book destination: it holds the field table that subclasses fill through
 * AppendField, gives bounds-checked access to it, and keeps the failure reason and notice that
 * Import sets. One mutex guards both strings, and the getters return copies, so a reader on
 * another thread never holds a reference that a later setter could replace. The virtual hooks here
 * import nothing, launch nothing and show a field's ID as its name.
 */
#include "engine/CtAddressBook.h"

#include <stdexcept>

CtAddressBook::CtAddressBook() = default;

CtAddressBook::~CtAddressBook() = default;

int32_t CtAddressBook::FieldCount() const
{
    return static_cast<int32_t>(m_fields.size());
}

std::shared_ptr<CtAddressBookField> CtAddressBook::Field(int32_t index) const
{
    if (index < 0 || static_cast<size_t>(index) >= m_fields.size())
        throw std::out_of_range("CtAddressBook: field index out of range");
    return m_fields[static_cast<size_t>(index)];
}

void CtAddressBook::AppendField(std::shared_ptr<CtAddressBookField> field)
{
    // A null field is dropped, so FieldCount counts only real definitions and Field never returns
    // null.
    if (field)
        m_fields.push_back(std::move(field));
}

bool CtAddressBook::Import(const std::vector<std::shared_ptr<CtRecord>>&, const CtMap&,
                           CtProgressObserver*)
{
    return false;
}

std::string CtAddressBook::FailureReason() const
{
    // The copy is made under the lock, before it is released.
    std::lock_guard lock(m_failureMutex);
    return m_failureReason;
}

void CtAddressBook::FailureReason(std::string reason)
{
    std::lock_guard lock(m_failureMutex);
    m_failureReason = std::move(reason);
}

std::string CtAddressBook::Notice() const
{
    std::lock_guard lock(m_failureMutex);
    return m_notice;
}

void CtAddressBook::Notice(std::string notice)
{
    std::lock_guard lock(m_failureMutex);
    m_notice = std::move(notice);
}

bool CtAddressBook::Launch(std::unique_ptr<sys::ProgramRun>*)
{
    return false;
}

std::string CtAddressBook::LocalizedFieldName(const CtAddressBookField& field) const
{
    return field.ID();
}

std::string CtAddressBook::LocalizedLabelText(const std::string&) const
{
    return {};
}
