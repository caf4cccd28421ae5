/*
 * Tests the string table that every accessor reads through. With no translations, each accessor
 * returns its English default. SetTranslations installs a table keyed by "Strings." plus the entry
 * name, and a key found there wins over the default. ParseTranslations turns key=value text into
 * such a table, and the file loaders feed it in, choosing a file by locale. Fill substitutes "~1"
 * and then "~2". The table is shared by all reads, so each fixture clears it before and after
 * every test, and one test swaps it while other threads read.
 */
#include "strings/Strings.h"

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One row per accessor, so that a single table drives the default, key, ASCII and duplicate
// checks.
struct Entry
{
    // Serves three purposes: the trace label, the duplicate check, and the part of the translation
    // key after "Strings.".
    const char* name;
    // Plain function pointer, because every accessor is a static function that takes nothing and
    // returns a std::string.
    std::string (*read)();
    // The text expected while no translation is installed; it is also required to be pure ASCII.
    const char* englishDefault;
};

// Every entry with its name and English default, as the program must show them.
const Entry kEntries[] = {
    {"AboutVersion", &Strings::AboutVersion, "Version ~1"},
    {"CancelButton", &Strings::CancelButton, "Cancel"},
    {"OKButton", &Strings::OKButton, "OK"},
    {"CheckForUpdateCopyUpToDateExplanation", &Strings::CheckForUpdateCopyUpToDateExplanation,
     "This version of Zubo is ~1 and it is up to date."},
    {"CheckForUpdateCopyUpToDateMessage", &Strings::CheckForUpdateCopyUpToDateMessage,
     "No newer version available."},
    {"CheckForUpdateDownload", &Strings::CheckForUpdateDownload, "Download..."},
    {"CheckForUpdateIgnore", &Strings::CheckForUpdateIgnore, "Ignore"},
    {"CheckForUpdateNewerAvailableExplanation", &Strings::CheckForUpdateNewerAvailableExplanation,
     "This version of Zubo is ~1. The newer version is ~2 and is a recommended update for all "
     "users."},
    {"CheckForUpdateNewerAvailableMessage", &Strings::CheckForUpdateNewerAvailableMessage,
     "A newer version of Zubo is available."},
    {"CheckForUpdateServerUnreachableExplanation",
     &Strings::CheckForUpdateServerUnreachableExplanation,
     "Please verify your network connection or try again later."},
    {"CheckForUpdateServerUnreachableMessage", &Strings::CheckForUpdateServerUnreachableMessage,
     "Update server unreachable."},
    {"CheckForUpdateUpdateLater", &Strings::CheckForUpdateUpdateLater, "Update Later"},
    {"CustomLabelLabel", &Strings::CustomLabelLabel, "Custom label:"},
    {"FieldAIM", &Strings::FieldAIM, "AIM"},
    {"FieldBirthday", &Strings::FieldBirthday, "Birthday"},
    {"FieldCity", &Strings::FieldCity, "City"},
    {"FieldCompany", &Strings::FieldCompany, "Company"},
    {"FieldCountry", &Strings::FieldCountry, "Country"},
    {"FieldDepartment", &Strings::FieldDepartment, "Department"},
    {"FieldEmail", &Strings::FieldEmail, "Email"},
    {"FieldFirstName", &Strings::FieldFirstName, "First"},
    {"FieldICQ", &Strings::FieldICQ, "ICQ"},
    {"FieldJabber", &Strings::FieldJabber, "Jabber"},
    {"FieldJobTitle", &Strings::FieldJobTitle, "Job Title"},
    {"FieldLastName", &Strings::FieldLastName, "Last"},
    {"FieldMaidenName", &Strings::FieldMaidenName, "Maiden Name"},
    {"FieldMiddleName", &Strings::FieldMiddleName, "Middle"},
    {"FieldMSN", &Strings::FieldMSN, "MSN"},
    {"FieldNickname", &Strings::FieldNickname, "Nickname"},
    {"FieldNote", &Strings::FieldNote, "Note"},
    {"FieldOtherDate", &Strings::FieldOtherDate, "Other Date"},
    {"FieldPhone", &Strings::FieldPhone, "Phone"},
    {"FieldPhoneticFirstname", &Strings::FieldPhoneticFirstname, "Phonetic Firstname"},
    {"FieldPhoneticLastname", &Strings::FieldPhoneticLastname, "Phonetic Lastname"},
    {"FieldPhoneticMiddlename", &Strings::FieldPhoneticMiddlename, "Phonetic Middlename"},
    {"FieldPostalCode", &Strings::FieldPostalCode, "ZIP"},
    {"FieldPrefix", &Strings::FieldPrefix, "Prefix"},
    {"FieldRelatedName", &Strings::FieldRelatedName, "Related Name"},
    {"FieldState", &Strings::FieldState, "State"},
    {"FieldStreet", &Strings::FieldStreet, "Street"},
    {"FieldSuffix", &Strings::FieldSuffix, "Suffix"},
    {"FieldURL", &Strings::FieldURL, "URL"},
    {"FieldYahoo", &Strings::FieldYahoo, "Yahoo"},
    {"ImportAllRecordsButFirstChoice", &Strings::ImportAllRecordsButFirstChoice,
     "Import all records except first one"},
    {"ImportAllRecordsChoice", &Strings::ImportAllRecordsChoice, "Import all records"},
    {"ImportChooseFileButton", &Strings::ImportChooseFileButton, "Choose Import File..."},
    {"ImportDefaultGroupName", &Strings::ImportDefaultGroupName, "Imported Contacts"},
    {"ImportFileLabel", &Strings::ImportFileLabel, "File:"},
    {"ImportGroupBox", &Strings::ImportGroupBox, "Import records into group"},
    {"ImportImportButton", &Strings::ImportImportButton, "Import"},
    {"ImportImportingOperationMessage", &Strings::ImportImportingOperationMessage,
     "Importing \"~1\"."},
    {"ImportImportingRecordStatus", &Strings::ImportImportingRecordStatus,
     "Importing record ~1 of ~2"},
    {"ImportMappingsTitle", &Strings::ImportMappingsTitle,
     "Drag fields from the left to associate with the address book"},
    {"ImportNoFileSelected", &Strings::ImportNoFileSelected, "None selected"},
    {"ImportNoRecordsTitle", &Strings::ImportNoRecordsTitle, "No records"},
    {"ImportPreparingImportStatus", &Strings::ImportPreparingImportStatus, "Preparing import..."},
    {"ImportRecordsFromXToYChoice", &Strings::ImportRecordsFromXToYChoice,
     "Import records from ~1 to ~2"},
    {"ImportRecordXOfYTitle", &Strings::ImportRecordXOfYTitle, "Record ~1 of ~2"},
    {"ImportSavingAddressBookStatus", &Strings::ImportSavingAddressBookStatus,
     "Saving address book..."},
    {"ImportSelectedRecordsChoice", &Strings::ImportSelectedRecordsChoice,
     "Import selected records..."},
    {"ImportSuccessDontViewButton", &Strings::ImportSuccessDontViewButton, "Don't View"},
    {"ImportSuccessExplanation", &Strings::ImportSuccessExplanation,
     "Would you like to view the address book?"},
    {"ImportSuccessMessage", &Strings::ImportSuccessMessage, "The import was successful."},
    {"ImportSuccessViewButton", &Strings::ImportSuccessViewButton, "View"},
    {"ImportWaitingForAddressBookStatus", &Strings::ImportWaitingForAddressBookStatus,
     "Waiting for another program to finish saving the address book..."},
    {"LoadCountingRecordsStatus", &Strings::LoadCountingRecordsStatus, "Counting records..."},
    {"LoadLoadedRecordStatus", &Strings::LoadLoadedRecordStatus, "Loaded record ~1 of ~2"},
    {"LoadLoadingOperationMessage", &Strings::LoadLoadingOperationMessage, "Loading \"~1\"."},
    {"RangeFromLabel", &Strings::RangeFromLabel, "From:"},
    {"RangePrompt", &Strings::RangePrompt, "Import selection range:"},
    {"RangeToLabel", &Strings::RangeToLabel, "To:"},
    {"SaveFilenameTooLongExplanation", &Strings::SaveFilenameTooLongExplanation,
     "The filename \"~1\" is longer than 31 characters. Try saving with a shorter name."},
    {"SaveSavingMappingFailedMessage", &Strings::SaveSavingMappingFailedMessage,
     "Saving the mapping failed."},
    {"SaveUnknownReasonExplanation", &Strings::SaveUnknownReasonExplanation,
     "The mapping could not be saved as \"~1\" for an unknown reason."},
    {"Untitled", &Strings::Untitled, "Untitled"},
    {"LabelAnniversary", &Strings::LabelAnniversary, "anniversary"},
    {"LabelAssistant", &Strings::LabelAssistant, "assistant"},
    {"LabelBirthday", &Strings::LabelBirthday, "birthday"},
    {"LabelBrother", &Strings::LabelBrother, "brother"},
    {"LabelChild", &Strings::LabelChild, "child"},
    {"LabelCustom", &Strings::LabelCustom, "Custom..."},
    {"LabelFather", &Strings::LabelFather, "father"},
    {"LabelFriend", &Strings::LabelFriend, "friend"},
    {"LabelHome", &Strings::LabelHome, "home"},
    {"LabelHomeFax", &Strings::LabelHomeFax, "home fax"},
    {"LabelHomepage", &Strings::LabelHomepage, "home page"},
    {"LabelMaidenName", &Strings::LabelMaidenName, "maiden name"},
    {"LabelMain", &Strings::LabelMain, "main"},
    {"LabelManager", &Strings::LabelManager, "manager"},
    {"LabelMobile", &Strings::LabelMobile, "mobile"},
    {"LabelMother", &Strings::LabelMother, "mother"},
    {"LabelOther", &Strings::LabelOther, "other"},
    {"LabelPager", &Strings::LabelPager, "pager"},
    {"LabelParent", &Strings::LabelParent, "parent"},
    {"LabelPartner", &Strings::LabelPartner, "partner"},
    {"LabelSister", &Strings::LabelSister, "sister"},
    {"LabelSpouse", &Strings::LabelSpouse, "spouse"},
    {"LabelWork", &Strings::LabelWork, "work"},
    {"LabelWorkFax", &Strings::LabelWorkFax, "work fax"},
    {"MenuFile", &Strings::MenuFile, "File"},
    {"MenuNewMapping", &Strings::MenuNewMapping, "New Mapping..."},
    {"MenuOpenMapping", &Strings::MenuOpenMapping, "Open Mapping..."},
    {"MenuSaveMapping", &Strings::MenuSaveMapping, "Save Mapping"},
    {"MenuSaveMappingAs", &Strings::MenuSaveMappingAs, "Save Mapping As..."},
    {"MenuChooseImportFile", &Strings::MenuChooseImportFile, "Choose Import File..."},
    {"MenuChooseImportFileAs", &Strings::MenuChooseImportFileAs, "Choose Import File As"},
    {"MenuChooseImportFileMacRoman", &Strings::MenuChooseImportFileMacRoman,
     "Western (Mac OS Roman)..."},
    {"MenuChooseImportFileCp1252", &Strings::MenuChooseImportFileCp1252,
     "Western (Windows Latin 1)..."},
    {"MenuChooseImportFileISO88591", &Strings::MenuChooseImportFileISO88591,
     "Western (ISO Latin 1)..."},
    {"MenuChooseImportFileUTF8", &Strings::MenuChooseImportFileUTF8, "Unicode (UTF-8)..."},
    {"MenuChooseImportFileUTF16", &Strings::MenuChooseImportFileUTF16, "Unicode (UTF-16)..."},
    {"MenuImport", &Strings::MenuImport, "Import"},
    {"MenuLaunchAddressBook", &Strings::MenuLaunchAddressBook, "Launch Address Book"},
    {"MenuClose", &Strings::MenuClose, "Close"},
    {"MenuQuit", &Strings::MenuQuit, "Quit"},
    {"MenuEdit", &Strings::MenuEdit, "Edit"},
    {"MenuCut", &Strings::MenuCut, "Cut"},
    {"MenuCopy", &Strings::MenuCopy, "Copy"},
    {"MenuPaste", &Strings::MenuPaste, "Paste"},
    {"MenuClear", &Strings::MenuClear, "Clear"},
    {"MenuSelectAll", &Strings::MenuSelectAll, "Select All"},
    {"MenuPreferences", &Strings::MenuPreferences, "Preferences..."},
    {"MenuHelp", &Strings::MenuHelp, "Help"},
    {"MenuHelpHelp", &Strings::MenuHelpHelp, "Zubo Help"},
    {"MenuCheckForUpdate", &Strings::MenuCheckForUpdate, "Check for Update..."},
    {"MenuSendEmail", &Strings::MenuSendEmail, "Send Email..."},
    {"MenuAbout", &Strings::MenuAbout, "About Zubo"},
    {"PreferencesCheckForUpdatesAtLaunchBox", &Strings::PreferencesCheckForUpdatesAtLaunchBox,
     "Check for updates at launch"},
    {"PreferencesTitle", &Strings::PreferencesTitle, "Preferences"},
};

// Restores the English defaults whatever a test leaves behind.
class StringsTest : public ::testing::Test
{
protected:
    // Clearing first means a translation left behind by an earlier test or a failed assertion
    // cannot change a default seen here.
    void SetUp() override { Strings::ClearTranslations(); }
    // Clearing again keeps this test's table from reaching tests outside the fixture, such as
    // StringsParseTest.
    void TearDown() override { Strings::ClearTranslations(); }
};

// Every default is checked against its accessor, and every name must be listed only once.
TEST_F(StringsTest, EveryEntryHasItsEnglishDefault)
{
    // insert reports false in .second when the name is already present, which flags a row listed
    // twice.
    std::set<std::string> names;
    for (const Entry& e : kEntries) {
        SCOPED_TRACE(e.name);
        EXPECT_TRUE(names.insert(e.name).second) << "listed twice";
        EXPECT_EQ(e.read(), e.englishDefault);
    }
    // The table above plus the two credits texts.
    EXPECT_EQ(names.size() + 2, 131u);
}

// Every value names its own entry, so an accessor that read another entry's key would return text
// naming the wrong entry.
TEST_F(StringsTest, EveryEntryIsLookedUpUnderItsOwnKey)
{
    // Built with operator[], so a repeated key would keep only its last value.
    Strings::Table table;
    for (const Entry& e : kEntries)
        table[std::string("Strings.") + e.name] = std::string("translated ") + e.name;
    // The two credits entries are not rows of kEntries, so their keys are added by hand.
    table["Strings.AboutCredits"] = "translated AboutCredits";
    table["Strings.AboutContributors"] = "translated AboutContributors";
    // SetTranslations takes the table as a whole; the later tests show that it replaces any table
    // installed before it.
    Strings::SetTranslations(table);

    // Read only after the whole table is installed, so each read sees all the translated keys.
    for (const Entry& e : kEntries) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.read(), std::string("translated ") + e.name);
    }
    EXPECT_EQ(Strings::AboutCredits(), "translated AboutCredits");
    EXPECT_EQ(Strings::AboutContributors(), "translated AboutContributors");
}

// Only the exact key "Strings.MenuAbout" matches among the translated keys; the three OKButton
// variants are ignored.
TEST_F(StringsTest, MissingKeysFallBackToTheDefault)
{
    // Keys match exactly: a different prefix or letter case is another key.
    Strings::SetTranslations({{"Strings.MenuAbout", "\xC3\x9C"
                                                    "ber Zubo"},
                              {"strings.OKButton", "wrong"},
                              {"Strings.okbutton", "wrong"},
                              {"OKButton", "wrong"},
                              {"Strings.FieldPostalCode", ""}});
    // Translated bytes come back as given, with no re-encoding.
    EXPECT_EQ(Strings::MenuAbout(), "\xC3\x9C"
                                    "ber Zubo");
    // None of the near-miss keys counts as the key for OKButton, so its default is shown.
    EXPECT_EQ(Strings::OKButton(), "OK");
    // CancelButton has no key of any form in the table.
    EXPECT_EQ(Strings::CancelButton(), "Cancel");
    // An empty translation is a translation, not a missing one.
    EXPECT_EQ(Strings::FieldPostalCode(), "");

    // Clearing brings back every default, including that of an entry translated to the empty text.
    Strings::ClearTranslations();
    EXPECT_EQ(Strings::MenuAbout(), "About Zubo");
    EXPECT_EQ(Strings::FieldPostalCode(), "ZIP");
    // Lookup with an absent key returns its second argument unchanged.
    EXPECT_EQ(Strings::Lookup("Strings.NoSuchEntry", "fallback"), "fallback");
}

// Accessors must not cache: each call reflects the table installed at that moment.
TEST_F(StringsTest, EachReadLooksUpAnew)
{
    EXPECT_EQ(Strings::OKButton(), "OK");
    Strings::SetTranslations({{"Strings.OKButton", "Valider"}});
    EXPECT_EQ(Strings::OKButton(), "Valider");
    // An empty table behaves like no translations at all.
    Strings::SetTranslations({});
    EXPECT_EQ(Strings::OKButton(), "OK");
}

// Checks the layout of the two credits texts line by line, without fixing their wording.
TEST_F(StringsTest, CreditsFollowTheirForm)
{
    // Splits on carriage returns only, keeping empty pieces: "a\r\rb" gives "a", "", "b". A text
    // with n carriage returns gives n+1 lines, and an empty text gives one empty line.
    auto split = [](const std::string& text) {
        std::vector<std::string> lines;
        size_t from = 0;
        for (;;) {
            // When no '\r' is left, cr is npos, so substr takes the rest of the text as the last
            // line.
            size_t cr = text.find('\r', from);
            lines.push_back(text.substr(from, cr - from));
            if (cr == std::string::npos)
                return lines;
            from = cr + 1;
        }
    };
    // A byte of 0x80 or above fails the check, so any UTF-8 multi-byte character counts as
    // non-ASCII.
    auto isAscii = [](const std::string& s) {
        for (unsigned char c : s) {
            if (c >= 0x80)
                return false;
        }
        return true;
    };

    // The credits use '\r' alone as their line break.
    std::string credits = Strings::AboutCredits();
    EXPECT_EQ(credits.find('\n'), std::string::npos);
    // A trailing '\r' would make split return an empty twelfth-plus line, so it is refused
    // outright.
    EXPECT_NE(credits.back(), '\r');
    EXPECT_TRUE(isAscii(credits));
    std::vector<std::string> c = split(credits);
    // A sentence, then three blocks of a heading and its lines, one empty line between.
    ASSERT_EQ(c.size(), 12u);
    for (size_t i : {1u, 4u, 7u})
        EXPECT_EQ(c[i], "");
    EXPECT_EQ(c[6].front(), '<');
    EXPECT_EQ(c[6].back(), '>');
    EXPECT_NE(c[9].find(" | "), std::string::npos);
    for (size_t i : {10u, 11u}) {
        EXPECT_EQ(c[i].front(), '<');
        EXPECT_EQ(c[i].back(), '>');
    }
    // Only the last line is required to hold '@'.
    EXPECT_NE(c[11].find('@'), std::string::npos);

    // Unlike the credits, the contributors text must contain non-ASCII bytes.
    std::string contributors = Strings::AboutContributors();
    EXPECT_EQ(contributors.find('\n'), std::string::npos);
    EXPECT_FALSE(isAscii(contributors));
    // Headings sit at 0, 3, 7 and 10, and the second block has two name lines (4 and 5), which
    // shifts the later indices by one.
    std::vector<std::string> k = split(contributors);
    // Dutch, German (two translators), Chinese, Italian.
    const std::vector<std::string> expectedHeadings = {"Nederlands", "Deutsch",
                                                       "\xE7\xAE\x80\xE4\xBD\x93"
                                                       "\xE4\xB8\xAD\xE6\x96\x87",
                                                       "Italiano"};
    ASSERT_EQ(k.size(), 12u);
    EXPECT_EQ((std::vector<std::string>{k[0], k[3], k[7], k[10]}), expectedHeadings);
    for (size_t i : {2u, 6u, 9u})
        EXPECT_EQ(k[i], "");
    // Each name line ends in a bracketed part introduced by " <".
    for (size_t i : {1u, 4u, 5u, 8u, 11u}) {
        EXPECT_NE(k[i].find(" <"), std::string::npos) << k[i];
        EXPECT_EQ(k[i].back(), '>') << k[i];
    }
}

// Together with CreditsFollowTheirForm, this confines non-ASCII text to the contributors entry.
TEST_F(StringsTest, OnlyTheCreditsLeaveAscii)
{
    for (const Entry& e : kEntries) {
        for (unsigned char ch : std::string(e.englishDefault))
            EXPECT_LT(ch, 0x80) << e.name;
    }
}

// One row per Fill call; the row picks the overload to test.
struct FillCase
{
    const char* text;
    const char* first;
    // A null here selects the overload that takes only the first value.
    const char* second; // nullptr: the one-value form
    const char* expected;
};

// Fill first replaces every "~1" with the first value without rescanning the inserted text, then
// replaces every "~2" in that result. For example, "Record ~1 of ~2" with "a~2b" becomes "Record
// a~2b of ~2" and then "Record a9b of 9".
TEST_F(StringsTest, FillReplacesFirstThenSecond)
{
    // In "~~1 ~3 ~ 1", only the exact pair "~1" matches, so the leading tilde stays and "~3" and
    // "~ 1" are left untouched.
    const FillCase cases[] = {
        {"Version ~1", "2.0", nullptr, "Version 2.0"},
        {"Import records from ~1 to ~2", "3", "10", "Import records from 3 to 10"},
        // A translation may reverse or repeat the placeholders.
        {"~2 / ~1", "4", "7", "7 / 4"},
        {"~1, ~1 and ~1", "x", nullptr, "x, x and x"},
        // An inserted value is not searched again for "~1"...
        {"Loading \"~1\".", "odd~1name", nullptr, "Loading \"odd~1name\"."},
        {"~1~1", "~1", nullptr, "~1~1"},
        // ...but "~2" is replaced in the result of the first step, the first value included.
        {"Record ~1 of ~2", "a~2b", "9", "Record a9b of 9"},
        // A second value holding "~1" stays as it is.
        {"~1 to ~2", "1", "~1", "1 to ~1"},
        // The one-value form leaves "~2" alone.
        {"Loading \"~1\".", "a~2.csv", nullptr, "Loading \"a~2.csv\"."},
        // Missing placeholders, placeholders without a value, near misses.
        {"No placeholder", "1", "2", "No placeholder"},
        {"only ~2", "1", nullptr, "only ~2"},
        {"~~1 ~3 ~ 1", "X", "Y", "~X ~3 ~ 1"},
        {"~1 of ~2", "", "", " of "},
        {"", "1", "2", ""},
    };
    for (const FillCase& c : cases) {
        SCOPED_TRACE(c.text);
        // The one-value overload never touches "~2", even when the text contains one.
        std::string result =
            c.second ? Strings::Fill(c.text, c.first, c.second) : Strings::Fill(c.text, c.first);
        EXPECT_EQ(result, c.expected);
    }
}

// A translation may reorder the placeholders, and Fill follows the text it is given rather than
// the English order.
TEST_F(StringsTest, FillWorksOnTranslatedEntries)
{
    Strings::SetTranslations({{"Strings.ImportRecordXOfYTitle", "~2 Datens\xC3\xA4tze, Nr. ~1"}});
    // The translated "~2" comes first, so "12" is printed before "5".
    EXPECT_EQ(Strings::Fill(Strings::ImportRecordXOfYTitle(), "5", "12"),
              "12 Datens\xC3\xA4tze, Nr. 5");
    // A translation that lacks a placeholder simply shows without the value.
    Strings::SetTranslations({{"Strings.AboutVersion", "Version"}});
    // Fill does not fail when a placeholder is absent; the value is simply dropped.
    EXPECT_EQ(Strings::Fill(Strings::AboutVersion(), "2.0"), "Version");
}

TEST(StringsParseTest, TranslationFileFormat)
{
    const std::string text = "\xEF\xBB\xBF# a comment\n"
                             "\n"
                             "Strings.OKButton=Valider\r\n"
                             "  Strings.CancelButton  =   Annuler  \n"
                             "Strings.AboutCredits=one\\rtwo\\nthree\\tfour\\\\five\\q\n"
                             "no equals sign here\n"
                             "=no key\n"
                             "   # indented comment\n"
                             "Strings.Untitled=a=b\n"
                             "Strings.MenuAbout=first\n"
                             "Strings.MenuAbout=second\n"
                             "Strings.Empty=\n"
                             "Strings.Last=no line end";
    // "Annuler  " keeps the trailing spaces that followed the value in the source.
    const Strings::Table expected = {
        {"Strings.OKButton", "Valider"},
        {"Strings.CancelButton", "Annuler  "},
        {"Strings.AboutCredits", "one\rtwo\nthree\tfour\\five\\q"},
        {"Strings.Untitled", "a=b"},
        {"Strings.MenuAbout", "second"},
        {"Strings.Empty", ""},
        {"Strings.Last", "no line end"},
    };
    // The final line has no line end and is still read.
    EXPECT_EQ(Strings::ParseTranslations(text), expected);
    // Empty text yields an empty table rather than an error.
    EXPECT_TRUE(Strings::ParseTranslations("").empty());
}

// Inherits the clearing SetUp and TearDown, and adds a temporary folder for translation files.
class StringsFileTest : public StringsTest
{
protected:
    // Writes under the folder, so the locale tests can name files by bare name.
    void Write(const std::string& name, const std::string& text)
    {
        TempFolder::Write(m_dir / name, text);
    }
    // Must stay declared before m_dir, because members initialise in declaration order and m_dir
    // reads this folder's path.
    TempFolder m_temp{"zubo-strings"};
    const fs::path m_dir = m_temp.Path();
};

// File choice traced from the cases: the encoding after '.' and the modifier after '@' are
// dropped, '-' counts as '_', and the full language_territory file is tried before the bare
// language file.
TEST_F(StringsFileTest, LoadsTheUsersLocale)
{
    Write("de_DE.strings", "Strings.OKButton=OK (de_DE)\n");
    Write("de.strings", "Strings.OKButton=OK (de)\n");
    Write("fr.strings", "Strings.OKButton=OK (fr)\n");

    // Each locale string is paired with whether a file should load and the OKButton text expected
    // afterwards.
    struct Case
    {
        const char* locale;
        bool loaded;
        const char* ok;
    };
    // "de_AT" and "fr_CA" have no file of their own, so they fall back to "de" and "fr". "it_IT"
    // has neither, and returns false with the default kept.
    const Case cases[] = {
        {"de_DE.UTF-8", true, "OK (de_DE)"},
        {"de-DE", true, "OK (de_DE)"},
        {"de_AT.UTF-8@euro", true, "OK (de)"},
        {"de", true, "OK (de)"},
        {"fr_CA", true, "OK (fr)"},
        {"it_IT.UTF-8", false, "OK"},
        {"C", false, "OK"},
        {"", false, "OK"},
        {"../de", false, "OK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        // Clearing before each case keeps a table loaded by the previous case from passing for
        // this one.
        Strings::ClearTranslations();
        // The return value reports whether a file was loaded at all.
        EXPECT_EQ(Strings::LoadTranslationsForLocale(m_dir, c.locale), c.loaded);
        EXPECT_EQ(Strings::OKButton(), c.ok);
    }
}

// A read failure returns false and leaves the installed table alone, whether the path is missing
// or is the folder itself.
TEST_F(StringsFileTest, UnreadableFileKeepsTheTable)
{
    Strings::SetTranslations({{"Strings.OKButton", "kept"}});
    EXPECT_FALSE(Strings::LoadTranslations(m_dir / "missing.strings"));
    EXPECT_FALSE(Strings::LoadTranslations(m_dir));
    EXPECT_EQ(Strings::OKButton(), "kept");

    // An empty file is still a successful load.
    Write("empty.strings", "");
    // Loading it installs an empty table that replaces the kept one.
    EXPECT_TRUE(Strings::LoadTranslations(m_dir / "empty.strings"));
    // The table loaded from the empty file holds no key, so OKButton falls back to its default.
    EXPECT_EQ(Strings::OKButton(), "OK");
}

// Four readers poll one entry while the main thread alternates between installing a translation
// and clearing it, 1000 times. Every read must return one of the two whole texts.
TEST_F(StringsTest, ReadsFromManyThreadsWhileTheTableChanges)
{
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    // Readers start before the swaps begin, so reads overlap the table changes.
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                std::string s = Strings::LoadLoadedRecordStatus();
                // Any other value, such as a mix of both texts or an empty one, is counted as a
                // failure.
                if (s != "Loaded record ~1 of ~2" && s != "Datensatz ~1 von ~2 geladen")
                    ++bad;
            }
        });
    }
    for (int i = 0; i < 1000; ++i) {
        // Odd rounds install the translation, so the loop ends with it installed; TearDown clears
        // it.
        if (i % 2)
            Strings::SetTranslations(
                {{"Strings.LoadLoadedRecordStatus", "Datensatz ~1 von ~2 geladen"}});
        else
            Strings::ClearTranslations();
    }
    // Readers see stop only after every swap is done, and join waits for their last reads before
    // bad is checked.
    stop = true;
    for (auto& r : readers)
        r.join();
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
