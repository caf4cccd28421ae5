/*
 * Supplies the program's user-visible texts, each with an English default and an optional
 * translation. The X-macro list generates one Strings accessor per entry; each accessor calls
 * Lookup with the key "Strings." plus its name, and Lookup falls back to the English default when
 * the current table lacks that key. Translation tables are parsed from key = value text by
 * ParseTranslations, loaded from a file or picked by locale, and swapped in as a whole under a
 * shared mutex, so readers keep whichever table they fetched. Fill substitutes the ~1 and ~2
 * placeholders in a looked-up text.
 */
#include "strings/Strings.h"

#include "BuildConfig.h"

#include "platform/system/SafeFile.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace {

// Lines are separated by carriage returns, with no line end after the last line.
constexpr const char* kAboutCreditsDefault =
    "Zubo is a utility that imports contacts into the address book folder of vCard files that "
    "desktop contact programs and sync tools read.\r"
    "\r"
    "Design and engineering:\r"
    "the Zubo developers\r"
    "\r"
    "Information and updates:\r"
    "<" ZUBO_WEB_SERVER "/zubo/>\r"
    "\r"
    "Icon design:\r"
    "the Zubo icon designers | the Zubo project\r"
    "<" ZUBO_WEB_SERVER "/>\r"
    "<" ZUBO_SUPPORT_EMAIL ">";

// Built the same way as the credits: lines separated by carriage returns with none after the last,
// and the configured support address spliced in by string-literal concatenation at compile time.
constexpr const char* kAboutContributorsDefault =
    "Nederlands\r"
    "the Zubo Dutch translators <" ZUBO_SUPPORT_EMAIL ">\r"
    "\r"
    "Deutsch\r"
    "the Zubo German translators <" ZUBO_SUPPORT_EMAIL ">\r"
    "the Zubo German reviewers <" ZUBO_SUPPORT_EMAIL ">\r"
    "\r"
    "\u7b80\u4f53\u4e2d\u6587\r"
    "the Zubo Chinese translators <" ZUBO_SUPPORT_EMAIL ">\r"
    "\r"
    "Italiano\r"
    "the Zubo Italian translators <" ZUBO_SUPPORT_EMAIL ">";

// The translation table is replaced as a whole; readers take a reference to the current
// one under a shared lock and look up without holding it. Never destroyed: worker threads
// look texts up, and may still do so while the process exits (the windows' toolkit may call
// exit() from inside its event loop).
struct Translations
{
    // Guards only the pointer: it is held while the pointer is read or swapped, never during a
    // lookup.
    std::shared_mutex mutex;
    // Null means no translation is loaded, so every lookup returns its English default.
    std::shared_ptr<const Strings::Table> table;
};

Translations& TheTranslations()
{
    // The heap object is never deleted, so no static destructor runs at exit. C++ initializes the
    // local static exactly once, even when several threads make the first call together.
    static auto& translations = *new Translations();
    return translations;
}

// Returning a copy of the shared pointer keeps the fetched table alive for the caller, even if
// SetTranslations or ClearTranslations replaces it right after the lock is released.
std::shared_ptr<const Strings::Table> CurrentTable()
{
    Translations& translations = TheTranslations();
    std::shared_lock lock(translations.mutex);
    return translations.table;
}

// Replaces every occurrence from left to right, without rescanning inserted text: a value that
// itself contains the placeholder stays as it is. Text without the placeholder is left untouched
// and no copy is made.
void ReplaceAll(std::string& text, std::string_view placeholder, std::string_view value)
{
    std::string result;
    size_t from = 0;
    size_t at = text.find(placeholder);
    if (at == std::string::npos)
        return;
    // Only a size hint for the case of a single replacement; the string still grows when more
    // occurrences follow.
    result.reserve(text.size() + value.size());
    while (at != std::string::npos) {
        // Copies the stretch between the end of the previous placeholder and this one, then the
        // value.
        result.append(text, from, at - from);
        result.append(value);
        from = at + placeholder.size();
        at = text.find(placeholder, from);
    }
    // Copies the tail after the last placeholder; npos takes everything left.
    result.append(text, from, std::string::npos);
    text = std::move(result);
}

std::string_view Trim(std::string_view s)
{
    // Only spaces and tabs count as blanks; a line that is all blanks trims to empty.
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos)
        return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

std::string Unescape(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        switch (s[i + 1]) {
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case '\\':
            out += '\\';
            break;
        default:
            // Not an escape: keep both characters.
            out += s[i];
            out += s[i + 1];
            break;
        }
        // Skips the character after the backslash, which has just been handled together with it.
        ++i;
    }
    return out;
}

} // namespace

// One entry per text: the accessor name and its English default. The ~1 and ~2 marks in defaults
// are placeholders for Fill. Translation files use "Strings." plus the entry name as key, so
// renaming an entry orphans its existing translations.
#define ZUBO_STRINGS_ENTRIES                                                                       \
    X(AboutVersion, "Version ~1")                                                                  \
    X(AboutCredits, kAboutCreditsDefault)                                                          \
    X(AboutContributors, kAboutContributorsDefault)                                                \
    X(CancelButton, "Cancel")                                                                      \
    X(OKButton, "OK")                                                                              \
    X(CheckForUpdateCopyUpToDateExplanation, "This version of Zubo is ~1 and it is up to date.")   \
    X(CheckForUpdateCopyUpToDateMessage, "No newer version available.")                            \
    X(CheckForUpdateDownload, "Download...")                                                       \
    X(CheckForUpdateIgnore, "Ignore")                                                              \
    X(CheckForUpdateNewerAvailableExplanation, "This version of Zubo is ~1. The newer version is " \
                                               "~2 and is a recommended update for all users.")    \
    X(CheckForUpdateNewerAvailableMessage, "A newer version of Zubo is available.")                \
    X(CheckForUpdateServerUnreachableExplanation,                                                  \
      "Please verify your network connection or try again later.")                                 \
    X(CheckForUpdateServerUnreachableMessage, "Update server unreachable.")                        \
    X(CheckForUpdateUpdateLater, "Update Later")                                                   \
    X(CustomLabelLabel, "Custom label:")                                                           \
    X(FieldAIM, "AIM")                                                                             \
    X(FieldBirthday, "Birthday")                                                                   \
    X(FieldCity, "City")                                                                           \
    X(FieldCompany, "Company")                                                                     \
    X(FieldCountry, "Country")                                                                     \
    X(FieldDepartment, "Department")                                                               \
    X(FieldEmail, "Email")                                                                         \
    X(FieldFirstName, "First")                                                                     \
    X(FieldICQ, "ICQ")                                                                             \
    X(FieldJabber, "Jabber")                                                                       \
    X(FieldJobTitle, "Job Title")                                                                  \
    X(FieldLastName, "Last")                                                                       \
    X(FieldMaidenName, "Maiden Name")                                                              \
    X(FieldMiddleName, "Middle")                                                                   \
    X(FieldMSN, "MSN")                                                                             \
    X(FieldNickname, "Nickname")                                                                   \
    X(FieldNote, "Note")                                                                           \
    X(FieldOtherDate, "Other Date")                                                                \
    X(FieldPhone, "Phone")                                                                         \
    X(FieldPhoneticFirstname, "Phonetic Firstname")                                                \
    X(FieldPhoneticLastname, "Phonetic Lastname")                                                  \
    X(FieldPhoneticMiddlename, "Phonetic Middlename")                                              \
    X(FieldPostalCode, "ZIP")                                                                      \
    X(FieldPrefix, "Prefix")                                                                       \
    X(FieldRelatedName, "Related Name")                                                            \
    X(FieldState, "State")                                                                         \
    X(FieldStreet, "Street")                                                                       \
    X(FieldSuffix, "Suffix")                                                                       \
    X(FieldURL, "URL")                                                                             \
    X(FieldYahoo, "Yahoo")                                                                         \
    X(ImportAllRecordsButFirstChoice, "Import all records except first one")                       \
    X(ImportAllRecordsChoice, "Import all records")                                                \
    X(ImportChooseFileButton, "Choose Import File...")                                             \
    X(ImportDefaultGroupName, "Imported Contacts")                                                 \
    X(ImportFileLabel, "File:")                                                                    \
    X(ImportGroupBox, "Import records into group")                                                 \
    X(ImportImportButton, "Import")                                                                \
    X(ImportImportingOperationMessage, "Importing \"~1\".")                                        \
    X(ImportImportingRecordStatus, "Importing record ~1 of ~2")                                    \
    X(ImportMappingsTitle, "Drag fields from the left to associate with the address book")         \
    X(ImportNoFileSelected, "None selected")                                                       \
    X(ImportNoRecordsTitle, "No records")                                                          \
    X(ImportPreparingImportStatus, "Preparing import...")                                          \
    X(ImportRecordsFromXToYChoice, "Import records from ~1 to ~2")                                 \
    X(ImportRecordXOfYTitle, "Record ~1 of ~2")                                                    \
    X(ImportSavingAddressBookStatus, "Saving address book...")                                     \
    X(ImportSelectedRecordsChoice, "Import selected records...")                                   \
    X(ImportSuccessDontViewButton, "Don't View")                                                   \
    X(ImportSuccessExplanation, "Would you like to view the address book?")                        \
    X(ImportSuccessMessage, "The import was successful.")                                          \
    X(ImportSuccessViewButton, "View")                                                             \
    X(ImportWaitingForAddressBookStatus,                                                           \
      "Waiting for another program to finish saving the address book...")                          \
    X(LoadCountingRecordsStatus, "Counting records...")                                            \
    X(LoadLoadedRecordStatus, "Loaded record ~1 of ~2")                                            \
    X(LoadLoadingOperationMessage, "Loading \"~1\".")                                              \
    X(RangeFromLabel, "From:")                                                                     \
    X(RangePrompt, "Import selection range:")                                                      \
    X(RangeToLabel, "To:")                                                                         \
    X(SaveFilenameTooLongExplanation,                                                              \
      "The filename \"~1\" is longer than 31 characters. Try saving with a shorter name.")         \
    X(SaveSavingMappingFailedMessage, "Saving the mapping failed.")                                \
    X(SaveUnknownReasonExplanation,                                                                \
      "The mapping could not be saved as \"~1\" for an unknown reason.")                           \
    X(Untitled, "Untitled")                                                                        \
    X(LabelAnniversary, "anniversary")                                                             \
    X(LabelAssistant, "assistant")                                                                 \
    X(LabelBirthday, "birthday")                                                                   \
    X(LabelBrother, "brother")                                                                     \
    X(LabelChild, "child")                                                                         \
    X(LabelCustom, "Custom...")                                                                    \
    X(LabelFather, "father")                                                                       \
    X(LabelFriend, "friend")                                                                       \
    X(LabelHome, "home")                                                                           \
    X(LabelHomeFax, "home fax")                                                                    \
    X(LabelHomepage, "home page")                                                                  \
    X(LabelMaidenName, "maiden name")                                                              \
    X(LabelMain, "main")                                                                           \
    X(LabelManager, "manager")                                                                     \
    X(LabelMobile, "mobile")                                                                       \
    X(LabelMother, "mother")                                                                       \
    X(LabelOther, "other")                                                                         \
    X(LabelPager, "pager")                                                                         \
    X(LabelParent, "parent")                                                                       \
    X(LabelPartner, "partner")                                                                     \
    X(LabelSister, "sister")                                                                       \
    X(LabelSpouse, "spouse")                                                                       \
    X(LabelWork, "work")                                                                           \
    X(LabelWorkFax, "work fax")                                                                    \
    X(MenuFile, "File")                                                                            \
    X(MenuNewMapping, "New Mapping...")                                                            \
    X(MenuOpenMapping, "Open Mapping...")                                                          \
    X(MenuSaveMapping, "Save Mapping")                                                             \
    X(MenuSaveMappingAs, "Save Mapping As...")                                                     \
    X(MenuChooseImportFile, "Choose Import File...")                                               \
    X(MenuChooseImportFileAs, "Choose Import File As")                                             \
    X(MenuChooseImportFileMacRoman, "Western (Mac OS Roman)...")                                   \
    X(MenuChooseImportFileCp1252, "Western (Windows Latin 1)...")                                  \
    X(MenuChooseImportFileISO88591, "Western (ISO Latin 1)...")                                    \
    X(MenuChooseImportFileUTF8, "Unicode (UTF-8)...")                                              \
    X(MenuChooseImportFileUTF16, "Unicode (UTF-16)...")                                            \
    X(MenuImport, "Import")                                                                        \
    X(MenuLaunchAddressBook, "Launch Address Book")                                                \
    X(MenuClose, "Close")                                                                          \
    X(MenuQuit, "Quit")                                                                            \
    X(MenuEdit, "Edit")                                                                            \
    X(MenuCut, "Cut")                                                                              \
    X(MenuCopy, "Copy")                                                                            \
    X(MenuPaste, "Paste")                                                                          \
    X(MenuClear, "Clear")                                                                          \
    X(MenuSelectAll, "Select All")                                                                 \
    X(MenuPreferences, "Preferences...")                                                           \
    X(MenuHelp, "Help")                                                                            \
    X(MenuHelpHelp, "Zubo Help")                                                                   \
    X(MenuCheckForUpdate, "Check for Update...")                                                   \
    X(MenuSendEmail, "Send Email...")                                                              \
    X(MenuAbout, "About Zubo")                                                                     \
    X(PreferencesCheckForUpdatesAtLaunchBox, "Check for updates at launch")                        \
    X(PreferencesTitle, "Preferences")

// The name is stringized into the key. For example, Strings::OKButton() looks up
// "Strings.OKButton" and returns "OK" when no table holds that key.
#define X(name, englishDefault)                                                                    \
    std::string Strings::name()                                                                    \
    {                                                                                              \
        return Lookup("Strings." #name, englishDefault);                                           \
    }
// Expands to one accessor definition per entry of the list.
ZUBO_STRINGS_ENTRIES
#undef X

std::string Strings::Fill(std::string text, std::string_view first)
{
    // Only ~1 is replaced; a ~2 in the text stays as written.
    ReplaceAll(text, "~1", first);
    return text;
}

std::string Strings::Fill(std::string text, std::string_view first, std::string_view second)
{
    // ~1 is replaced before ~2, so a ~2 inside the first value is replaced by the second value
    // too. For example, Fill("~1 of ~2", "~2", "9") gives "9 of 9".
    ReplaceAll(text, "~1", first);
    ReplaceAll(text, "~2", second);
    return text;
}

std::string Strings::Lookup(std::string_view key, std::string_view englishDefault)
{
    // Takes the table once, so the lookup runs on one consistent table without holding the lock.
    std::shared_ptr<const Table> table = CurrentTable();
    if (table) {
        // The key is copied into a std::string for the search; a found entry is returned as a
        // copy.
        auto it = table->find(std::string(key));
        if (it != table->end())
            return it->second;
    }
    return std::string(englishDefault);
}

void Strings::SetTranslations(Table table)
{
    // The shared table is built before the lock is taken, so the writer holds the exclusive lock
    // only for the pointer swap. Readers that still hold the old table keep it until they drop
    // their pointer.
    auto shared = std::make_shared<const Table>(std::move(table));
    Translations& translations = TheTranslations();
    std::unique_lock lock(translations.mutex);
    translations.table = std::move(shared);
}

void Strings::ClearTranslations()
{
    Translations& translations = TheTranslations();
    std::unique_lock lock(translations.mutex);
    // Drops the current table, so later lookups return the English defaults; readers that still
    // hold it are unaffected.
    translations.table.reset();
}

// Reads lines of the form key = value. Blank lines and lines starting with # after leading blanks
// are skipped, as are lines without = or with an empty key. The key is trimmed at both ends, while
// the value loses only its leading blanks and keeps trailing ones before being unescaped. A key
// that appears again overwrites the earlier value. For example, a line "  Strings.OKButton =
// Gut\n" yields the key Strings.OKButton with the value Gut.
Strings::Table Strings::ParseTranslations(std::string_view text)
{
    // Drops a leading UTF-8 byte order mark so that it does not become part of the first key.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    Table table;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a line end is consumed whole, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Accepts CRLF line ends by dropping the carriage return.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);

        std::string_view trimmed = Trim(line);
        if (trimmed.empty() || trimmed.front() == '#')
            continue;
        // The first = splits the line, so a value may itself contain = signs.
        size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string_view key = Trim(line.substr(0, eq));
        if (key.empty())
            continue;
        std::string_view value = line.substr(eq + 1);
        // The min guards against npos when the value is all blanks; the value then becomes empty.
        value.remove_prefix(std::min(value.size(), value.find_first_not_of(" \t")));
        table[std::string(key)] = Unescape(value);
    }
    return table;
}

bool Strings::LoadTranslations(const std::filesystem::path& file)
{
    // A file that cannot be read leaves the current table untouched and reports false. A readable
    // file without entries installs an empty table, after which every text uses its default.
    const std::optional<std::string> content = sys::ReadFile(file);
    if (!content)
        return false;
    SetTranslations(ParseTranslations(*content));
    return true;
}

bool Strings::LoadTranslationsForLocale(const std::filesystem::path& folder,
                                        std::string_view locale)
{
    // "de_DE.UTF-8@euro" and "de-DE" both name the language "de" in the region "DE".
    std::string name(locale.substr(0, locale.find_first_of(".@")));
    for (char& c : name) {
        if (c == '-')
            c = '_';
    }
    // Refuses names that could reach outside the folder through a slash, and the C and POSIX
    // locales, which select the English defaults. In each of these cases the current table is
    // kept.
    if (name.empty() || name.find('/') != std::string::npos || name == "C" || name == "POSIX")
        return false;
    // Tries the full name first, for example de_DE.strings.
    if (LoadTranslations(folder / (name + ".strings")))
        return true;
    size_t underscore = name.find('_');
    // Falls back to the language alone, for example de.strings. A name without an underscore, or
    // one that starts with it, gets no second try.
    if (underscore != std::string::npos && underscore > 0)
        return LoadTranslations(folder / (name.substr(0, underscore) + ".strings"));
    return false;
}
