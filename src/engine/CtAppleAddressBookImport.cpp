// The import half of CtAppleAddressBook: records become persons of the shared address book,
// optionally members of a group, and the book is saved.
#include "engine/CtAppleAddressBook.h"

#include "engine/CtMap.h"
#include "engine/CtMapLink.h"
#include "engine/CtProgressObserver.h"
#include "engine/CtRecord.h"
#include "platform/addressbook/AddressBook.h"
#include "platform/addressbook/VCard.h"
#include "platform/system/FolderFiles.h"
#include "platform/system/Programs.h"
#include "platform/text/DateParse.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

namespace {

enum class Setter { String, Date, StringArray, DateArray, AddressArray };

struct ImportRow
{
    std::string_view id;
    int32_t minVersion;
    int32_t maxVersion;
    Setter setter;
    std::string_view key;
    bool noted; // its text decides the show-as-company rule
};

// The fields in the order in which a person is filled.
constexpr std::array kImportTable{
    ImportRow{"PhoneticFirstName", 1, 3, Setter::String, "FirstPhonetic", false},
    ImportRow{"PhoneticMiddleName", 1, 3, Setter::String, "MiddlePhonetic", false},
    ImportRow{"PhoneticLastName", 1, 3, Setter::String, "LastPhonetic", false},
    ImportRow{"Prefix", 1, 3, Setter::String, "Title", false},
    ImportRow{"FirstName", 1, 3, Setter::String, "First", true},
    ImportRow{"MiddleName", 1, 3, Setter::String, "Middle", true},
    ImportRow{"LastName", 1, 3, Setter::String, "Last", true},
    ImportRow{"Suffix", 1, 3, Setter::String, "Suffix", false},
    ImportRow{"Nickname", 1, 3, Setter::String, "Nickname", false},
    ImportRow{"JobTitle", 1, 3, Setter::String, "JobTitle", false},
    ImportRow{"Department", 2, 3, Setter::String, "ABDepartment", false},
    ImportRow{"Company", 1, 3, Setter::String, "Organization", true},
    ImportRow{"MaidenName", 1, 3, Setter::String, "MaidenName", false},
    ImportRow{"Phone", 1, 3, Setter::StringArray, "Phone", false},
    ImportRow{"Email", 1, 3, Setter::StringArray, "Email", false},
    ImportRow{"URL", 3, 3, Setter::StringArray, "URLs", false},
    ImportRow{"URL", 1, 2, Setter::String, "HomePage", false},
    ImportRow{"Birthday", 1, 3, Setter::Date, "Birthday", false},
    ImportRow{"OtherDate", 2, 3, Setter::DateArray, "ABDate", false},
    ImportRow{"RelatedName", 2, 3, Setter::StringArray, "ABRelatedNames", false},
    ImportRow{"AIM", 1, 3, Setter::StringArray, "AIMInstant", false},
    ImportRow{"ICQ", 1, 3, Setter::StringArray, "ICQInstant", false},
    ImportRow{"Jabber", 1, 3, Setter::StringArray, "JabberInstant", false},
    ImportRow{"MSN", 1, 3, Setter::StringArray, "MSNInstant", false},
    ImportRow{"Yahoo", 1, 3, Setter::StringArray, "YahooInstant", false},
    ImportRow{"Address", 1, 3, Setter::AddressArray, "Address", false},
    ImportRow{"Note", 1, 3, Setter::String, "Note", false},
};

// The parts of a postal address with the dictionary key each is stored under.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kAddressParts{{
    {"Street", ab::addresskey::Street},
    {"City", ab::addresskey::City},
    {"State", ab::addresskey::State},
    {"PostalCode", ab::addresskey::Zip},
    {"Country", ab::addresskey::Country},
}};

// A text as a card can hold it: without the control characters that no card holds. Whether a
// value is empty is decided on this text, so a cell of such characters only is an empty cell.
std::string Storable(const std::string& text)
{
    return ab::vcard::WithoutUnstorableCharacters(text);
}

// A text typed in one cell may mark its line breaks as a backslash and an n.
std::string WithLineFeeds(std::string text)
{
    std::size_t pos = 0;
    while ((pos = text.find("\\n", pos)) != std::string::npos) {
        text.replace(pos, 2, 1, '\n');
        ++pos;
    }
    return text;
}

// The date in `text`, at noon on the local clock, counted from the reference date; nothing
// when the text holds no date. Its year is the one the parser gives: a year written in two
// digits is already placed in the past, and one written in full stays as written.
std::optional<ab::Date> MakeDate(const std::string& text, double referenceDate)
{
    std::optional<text::CivilDateTime> date = text::ParseDate(text);
    if (!date)
        return std::nullopt;
    date->hour = 12;
    return ab::Date{text::SecondsSince1970(*date) - referenceDate};
}

// The words for a failure of the address book's folder: which folder, and the system's reason;
// for a turn to save that could not be had, what stood in the way (a file of the folder that is
// not what Zubo made under its name, or a save of Zubo on another computer).
std::string FolderFailure(const std::filesystem::path& folder, std::error_code error)
{
    const std::string named = "The address book folder \"" + folder.string() + "\" ";
    const sys::FolderLock::Refusal refused = sys::FolderLock::LastRefusal();
    if (error.value() != 0 && refused.error == error.value()) {
        if (error.value() == EBUSY)
            return named + "is being saved into by Zubo on " +
                   (refused.host.empty() ? std::string("another computer")
                                         : "the computer \"" + refused.host + "\"") +
                   ". Try again when it is done.";
        const std::string what = sys::OwnFileRefusal(folder / refused.file, error.value());
        if (!refused.file.empty() && !what.empty())
            return named + "cannot be locked: " + what + ".";
    }
    const char* what = sys::LockRefused(error.value()) ? "cannot be locked" : "cannot be written";
    return named + what + ": " + error.message() + ".";
}

// The words for a save of the book that failed: which folder, and what failed there.
std::string SaveFailure(const std::filesystem::path& folder,
                        const ab::AddressBook::SaveError& failed)
{
    std::string text;
    const std::string card = "The group card \"" + failed.group + "\"";
    const std::string file = "\"" + (folder / failed.file).string() + "\"";
    using Card = ab::AddressBook::SaveError::Card;
    if (failed.groupGone)
        text = card + " was deleted by another program while the import was saved.";
    else if (!failed.group.empty() && failed.card == Card::Unreadable && failed.error)
        text = card + " could not be read (" + file + ": " + failed.error.message() + ").";
    else if (!failed.group.empty() && failed.card == Card::LeftBroken)
        text = card + " (" + file + ") was left empty or cut short by another program.";
    else if (!failed.group.empty() && failed.card == Card::KeptWriting)
        text = "Another program kept writing the group card \"" + failed.group + "\" (" + file +
               ") while the import was saved. Try again when it is done.";
    else if (!failed.group.empty() && failed.card == Card::Unwritable && failed.error)
        text = card + " could not be written (" + file + ": " + failed.error.message() + ").";
    else if (!failed.group.empty() && failed.card == Card::Unplaced && failed.error)
        text = "The group card \"" + failed.group +
               "\" could not be put in place in the address book folder \"" + folder.string() +
               "\": " + failed.error.message() + ".";
    else if (!failed.group.empty() && failed.card == Card::Writing)
        text = "Another program kept writing the group card \"" + failed.group + "\" (" + file +
               "). Try again when it is done.";
    else if (!failed.group.empty() && failed.card == Card::NameTaken)
        text = "Another card took the place of the group card \"" + failed.group + "\" (" + file +
               ").";
    else if (!failed.group.empty())
        text = "The group card \"" + failed.group +
               "\" could not be put in place in the address book folder \"" + folder.string() +
               "\".";
    else if (failed.error)
        text = FolderFailure(folder, failed.error);
    else
        text = "The address book folder \"" + folder.string() + "\" could not be saved.";
    // Normally a failed import is taken back whole; when it could not be finished, the next
    // import into the folder finishes it.
    if (failed.kept == 1)
        text += " The import could not be undone yet: its 1 person stays in the address book "
                "folder until the next import into it finishes undoing it.";
    else if (failed.kept > 1)
        text += " The import could not be undone yet: its " + std::to_string(failed.kept) +
                " persons stay in the address book folder until the next import into it finishes "
                "undoing it.";
    return text;
}

// The words for imports into the folder that were interrupted earlier and could not be finished
// or undone (see ab::AddressBook::TakeJournalNotices); empty when there were none.
std::string JournalNotices(const std::filesystem::path& folder,
                           const std::vector<ab::AddressBook::JournalNotice>& notices)
{
    std::string text;
    for (const ab::AddressBook::JournalNotice& notice : notices) {
        if (!text.empty())
            text += ' ';
        const std::string journal = (folder / notice.journal).string();
        if (notice.damaged) {
            text += "An earlier import into the address book folder \"" + folder.string() +
                    "\" was interrupted and could not be finished or undone: its journal is "
                    "damaged. It is kept as \"" +
                    journal + "\"; some of that import's persons may be in the folder.";
        } else {
            text += "An earlier import into the address book folder \"" + folder.string() +
                    "\" was interrupted and could not be finished or undone: " + notice.why;
            if (notice.error)
                text += " (" + notice.error.message() + ")";
            text += ". Its journal \"" + journal + "\" is kept, and is tried again next time.";
        }
    }
    return text;
}

// The words for a group that can be neither found nor made in the folder, and why.
std::string GroupFailure(const std::string& name, const std::filesystem::path& folder,
                         std::error_code error)
{
    std::string words = "The group \"" + name + "\" can be neither found nor made in the ";
    words += "address book folder \"" + folder.string() + "\"";
    if (error == std::errc::device_or_resource_busy)
        return words + ": another program is writing a card there that may be this group's. Try "
                       "again when it is done.";
    return words + ": " + error.message() + ".";
}

// Reports a take-back of the import's persons to the observer.
ab::TakeBackProgress TakingBack(CtProgressObserver* observer)
{
    if (!observer)
        return {};
    return [observer](std::size_t taken, std::size_t count) {
        constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<int32_t>::max());
        observer->ProgressTakingBack(static_cast<int32_t>(std::min(taken, kMax)),
                                     static_cast<int32_t>(std::min(count, kMax)));
    };
}

const CtRecord& EmptyRecord()
{
    // Never destroyed: an import may still run on its worker thread while the process exits.
    static const auto& empty = *new CtRecord();
    return empty;
}

} // namespace

struct CtAppleAddressBook::ImportPlan
{
    struct Field
    {
        const ImportRow* row;
        std::vector<std::shared_ptr<CtMapLink>> links; // one for a single-valued field
    };
    std::vector<Field> fields;

    ImportPlan(const CtMap& map, int32_t version)
    {
        for (const ImportRow& row : kImportTable) {
            if (version < row.minVersion || version > row.maxVersion)
                continue;
            std::vector<std::shared_ptr<CtMapLink>> links;
            if (row.setter == Setter::String || row.setter == Setter::Date) {
                if (auto link = map.Link(row.id))
                    links.push_back(std::move(link));
            } else {
                links = map.Links(row.id);
            }
            if (!links.empty())
                fields.push_back({&row, std::move(links)});
        }
    }
};

bool CtAppleAddressBook::Import(const std::vector<std::shared_ptr<CtRecord>>& records,
                                const CtMap& map, CtProgressObserver* observer)
{
    FailureReason({});
    Notice({});
    if (observer)
        observer->ProgressStarted();
    const std::shared_ptr<ab::AddressBook> book = ab::AddressBook::Shared();
    // Told once this import has ended, however it ends: what the book found of earlier imports
    // in its folder (its group search, or its save, finishes or undoes them).
    struct Notices
    {
        CtAppleAddressBook& self;
        ab::AddressBook& book;
        ~Notices() { self.Notice(JournalNotices(book.Folder(), book.TakeJournalNotices())); }
    } notices{*this, *book};
    // Everything this import adds stays pending until it ends; a cancel takes it all back.
    ab::ChangeSet changes(book);

    // Named as its card will name it: a name of characters that no card holds is no name.
    const std::string groupName = Storable(map.Group);
    std::shared_ptr<ab::Group> group;
    if (!groupName.empty()) {
        group = CreateGroup(groupName, changes, observer);
        if (!group && changes.Error() == std::errc::operation_canceled)
            return true; // cancelled while a card being written was waited for
        if (!group) {
            if (const std::error_code error = changes.Error())
                FailureReason(GroupFailure(groupName, book->Folder(), error));
            else
                FailureReason("The group's name cannot be stored in the address book.");
            return false; // work that cannot begin: no ProgressEnded
        }
    }

    const int64_t lastIndex = static_cast<int64_t>(records.size()) - 1;
    const int64_t first = std::max<int64_t>(map.RangeStart, 0);
    int64_t last = map.RangeEnd;
    if (last == -1 || last > lastIndex)
        last = lastIndex;
    if (last < first) {
        ReleaseGroup(group);
        return true; // a group made for nothing goes with the change set
    }

    if (observer)
        observer->ProgressLength(static_cast<int32_t>(last - first + 1));
    const ImportPlan plan(map, m_version);
    for (int64_t i = first; i <= last; ++i) {
        const std::shared_ptr<CtRecord>& record = records[static_cast<std::size_t>(i)];
        if (!ImportRecord(record ? *record : EmptyRecord(), plan, group, changes)) {
            // An import is all or nothing: a failed one leaves the book as a cancelled one does.
            if (const std::error_code error = changes.Error())
                FailureReason(FolderFailure(book->Folder(), error));
            else
                FailureReason("Record " + std::to_string(i + 1) +
                              " cannot be stored in the address book.");
            ReleaseGroup(group);
            changes.Discard(TakingBack(observer));
            if (observer)
                observer->ProgressEnded();
            return false;
        }
        if (observer && observer->ProgressStep(record)) {
            ReleaseGroup(group);
            changes.Discard(TakingBack(observer));
            return true;
        }
    }
    ReleaseGroup(group);
    // The turn to save among the programs sharing the folder is waited for while the import
    // can still be cancelled: a cancel while another program saves leaves the folder as it is.
    sys::FolderLock::Outcome outcome = sys::FolderLock::Outcome::Failed;
    std::error_code error;
    std::unique_ptr<ab::SaveTurn> turn = book->TakeSaveTurn(
        [observer] { return observer && observer->ProgressWaiting(); }, &outcome, &error);
    if (outcome != sys::FolderLock::Outcome::Taken) {
        changes.Discard(TakingBack(observer)); // given up, or no lock to be had: nothing is written
        if (outcome == sys::FolderLock::Outcome::GivenUp)
            return true;
        ab::AddressBook::SaveError failed;
        failed.error = error;
        FailureReason(SaveFailure(book->Folder(), failed));
        if (observer)
            observer->ProgressEnded();
        return false;
    }
    changes.Commit();
    if (observer)
        observer->ProgressEnded();
    // A save that fails takes the import's persons back (see ab::AddressBook::Save).
    if (Save(*book, std::move(turn)))
        return true;
    if (book->LastSaveError().card == ab::AddressBook::SaveError::Card::Cancelled)
        return true; // cancelled while a group card being written was waited for: taken back
    FailureReason(SaveFailure(book->Folder(), book->LastSaveError()));
    return false;
}

bool CtAppleAddressBook::ImportRecord(const CtRecord& record, const ImportPlan& plan,
                                      const std::shared_ptr<ab::Group>& group,
                                      ab::ChangeSet& changes)
{
    const std::shared_ptr<ab::Person> person = ab::Person::Create();
    std::string firstName, middleName, lastName, company;
    for (const ImportPlan::Field& field : plan.fields) {
        const ImportRow& row = *field.row;
        bool ok = true;
        switch (row.setter) {
        case Setter::String:
        case Setter::Date: {
            const CtMapLink& link = *field.links.front();
            if (row.noted) {
                std::string value = Storable(link.Value(record));
                if (row.id == "FirstName")
                    firstName = std::move(value);
                else if (row.id == "MiddleName")
                    middleName = std::move(value);
                else if (row.id == "LastName")
                    lastName = std::move(value);
                else
                    company = std::move(value);
            }
            ok = row.setter == Setter::String ? SetStringProperty(*person, row.key, link, record)
                                              : SetDateProperty(*person, row.key, link, record);
            break;
        }
        case Setter::StringArray:
            ok = SetStringArrayProperty(*person, row.key, field.links, record);
            break;
        case Setter::DateArray:
            ok = SetDateArrayProperty(*person, row.key, field.links, record);
            break;
        case Setter::AddressArray:
            ok = SetAddressArrayProperty(*person, row.key, field.links, record);
            break;
        }
        if (!ok)
            return false; // the person is given up, never added
    }

    if (m_version >= 2 && firstName.empty() && middleName.empty() && lastName.empty() &&
        !company.empty())
        person->SetValue(ab::property::PersonFlags, ab::kShowAsCompany);

    // Added and made a member in one step: its card is written as it joins the group.
    return changes.Book()->AddPerson(person, group, changes);
}

std::shared_ptr<ab::Group> CtAppleAddressBook::CreateGroup(const std::string& name,
                                                           ab::ChangeSet& changes,
                                                           CtProgressObserver* observer)
{
    // Found in the folder as it is now, or made; search and creation are one step of the
    // book, so that two imports into one new group make one group. `name` is as the card
    // holds it. A card another program is writing is waited for while the import can be
    // cancelled.
    return changes.Book()->FindOrCreateGroup(
        name, &changes, [observer] { return observer && observer->ProgressWaiting(); });
}

void CtAppleAddressBook::ReleaseGroup(std::shared_ptr<ab::Group>& group)
{
    group.reset();
}

bool CtAppleAddressBook::Save(ab::AddressBook& book, std::unique_ptr<ab::SaveTurn> turn)
{
    if (!book.HasUnsavedChanges())
        return true;
    // Without the turn (the folder's lock could not be had) nothing is written.
    return turn && book.Save(std::move(turn));
}

bool CtAppleAddressBook::Launch(std::unique_ptr<sys::ProgramRun>* opener)
{
    for (const char* program : {"kaddressbook", "gnome-contacts"}) {
        const std::string path = sys::FindOnPath(program);
        if (!path.empty() && sys::StartDetached(path, {}))
            return true;
    }
    const std::string xdgOpen = sys::FindOnPath("xdg-open");
    if (xdgOpen.empty())
        return false;
    const std::filesystem::path folder = ab::AddressBook::SharedFolder();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!opener)
        return sys::StartDetached(xdgOpen, {folder.string()});
    // It runs, but whether it finds a program for folders its end tells.
    *opener = sys::ProgramRun::Start(xdgOpen, {folder.string()});
    return *opener != nullptr;
}

// ---- value setters ----

bool CtAppleAddressBook::SetStringProperty(ab::Person& person, std::string_view key,
                                           const CtMapLink& link, const CtRecord& record)
{
    std::string text = WithLineFeeds(Storable(link.Value(record)));
    if (text.empty())
        return true;
    return person.SetValue(key, std::move(text));
}

bool CtAppleAddressBook::SetDateProperty(ab::Person& person, std::string_view key,
                                         const CtMapLink& link, const CtRecord& record)
{
    const std::string text = link.Value(record);
    if (text.empty())
        return true;
    const std::optional<ab::Date> date = MakeDate(text, m_referenceDate);
    if (!date)
        return true; // no date in the text: nothing to set
    return person.SetValue(key, *date);
}

bool CtAppleAddressBook::SetStringArrayProperty(
    ab::Person& person, std::string_view key, const std::vector<std::shared_ptr<CtMapLink>>& links,
    const CtRecord& record)
{
    ab::MultiValue values(ab::ValueType::String);
    for (const std::shared_ptr<CtMapLink>& link : links) {
        std::string label = ReplaceKnownLabel(Storable(link->Label));
        std::string text = WithLineFeeds(Storable(link->Value(record)));
        if (text.empty())
            continue;
        if (!values.Add(std::move(text), std::move(label)))
            return false;
    }
    return person.SetValue(key, std::move(values));
}

bool CtAppleAddressBook::SetDateArrayProperty(ab::Person& person, std::string_view key,
                                              const std::vector<std::shared_ptr<CtMapLink>>& links,
                                              const CtRecord& record)
{
    ab::MultiValue values(ab::ValueType::Date);
    for (const std::shared_ptr<CtMapLink>& link : links) {
        std::string label = ReplaceKnownLabel(Storable(link->Label));
        const std::string text = link->Value(record);
        if (text.empty())
            continue;
        const std::optional<ab::Date> date = MakeDate(text, m_referenceDate);
        if (!date)
            continue;
        if (!values.Add(*date, std::move(label)))
            return false;
    }
    return person.SetValue(key, std::move(values));
}

bool CtAppleAddressBook::SetAddressArrayProperty(
    ab::Person& person, std::string_view key, const std::vector<std::shared_ptr<CtMapLink>>& links,
    const CtRecord& record)
{
    ab::MultiValue values(ab::ValueType::Dictionary);
    for (const std::shared_ptr<CtMapLink>& link : links) {
        std::string label = ReplaceKnownLabel(Storable(link->Label));
        ab::Dictionary address;
        for (const auto& [part, dictionaryKey] : kAddressParts) {
            const std::shared_ptr<CtMapLink> sub = link->SubLink(part);
            if (!sub)
                continue;
            std::string text = Storable(sub->Value(record));
            if (!text.empty())
                address.emplace_back(std::string(dictionaryKey), std::move(text));
        }
        if (address.empty())
            continue;
        if (!values.Add(std::move(address), std::move(label)))
            return false;
    }
    if (values.Count() == 0)
        return true;
    return person.SetValue(key, std::move(values));
}
