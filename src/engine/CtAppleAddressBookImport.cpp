#include "engine/CtAppleAddressBook.h"

bool CtAppleAddressBook::Import(const std::vector<std::shared_ptr<CtRecord>>&, const CtMap&,
                                CtProgressObserver*)
{
    return false;
}

void CtAppleAddressBook::Launch() {}

bool CtAppleAddressBook::ImportRecord(const CtRecord&, const CtMap&,
                                      const std::shared_ptr<ab::Group>&)
{
    return false;
}

std::shared_ptr<ab::Group> CtAppleAddressBook::CreateGroup(const std::string&)
{
    return nullptr;
}

void CtAppleAddressBook::ReleaseGroup(std::shared_ptr<ab::Group>& group)
{
    group.reset();
}

bool CtAppleAddressBook::Save()
{
    return false;
}

bool CtAppleAddressBook::SetStringProperty(ab::Person&, std::string_view, const CtMapLink&,
                                           const CtRecord&)
{
    return false;
}

bool CtAppleAddressBook::SetDateProperty(ab::Person&, std::string_view, const CtMapLink&,
                                         const CtRecord&)
{
    return false;
}

bool CtAppleAddressBook::SetStringArrayProperty(ab::Person&, std::string_view,
                                                const std::vector<std::shared_ptr<CtMapLink>>&,
                                                const CtRecord&)
{
    return false;
}

bool CtAppleAddressBook::SetDateArrayProperty(ab::Person&, std::string_view,
                                              const std::vector<std::shared_ptr<CtMapLink>>&,
                                              const CtRecord&)
{
    return false;
}

bool CtAppleAddressBook::SetAddressArrayProperty(ab::Person&, std::string_view,
                                                 const std::vector<std::shared_ptr<CtMapLink>>&,
                                                 const CtRecord&)
{
    return false;
}
