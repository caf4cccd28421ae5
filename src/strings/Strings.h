#pragma once
// The localized text table: every translatable text that the program shows. Each entry
// returns the translation held for its key ("Strings." followed by the entry's name) in the
// loaded translation table, or its built-in English default. Every call looks the key up
// anew, so a text read after a new table is loaded comes from that table.
//
// Reads are safe from any thread; loading or setting a table may happen at any time.
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

class Strings
{
public:
    using Table = std::unordered_map<std::string, std::string>;

    // About window
    static std::string AboutVersion();
    static std::string AboutCredits();
    static std::string AboutContributors();

    // Buttons
    static std::string CancelButton();
    static std::string OKButton();

    // Update check
    static std::string CheckForUpdateCopyUpToDateExplanation();
    static std::string CheckForUpdateCopyUpToDateMessage();
    static std::string CheckForUpdateDownload();
    static std::string CheckForUpdateIgnore();
    static std::string CheckForUpdateNewerAvailableExplanation();
    static std::string CheckForUpdateNewerAvailableMessage();
    static std::string CheckForUpdateServerUnreachableExplanation();
    static std::string CheckForUpdateServerUnreachableMessage();
    static std::string CheckForUpdateUpdateLater();

    // Custom-label sheet
    static std::string CustomLabelLabel();

    // Address-book field names
    static std::string FieldAIM();
    static std::string FieldBirthday();
    static std::string FieldCity();
    static std::string FieldCompany();
    static std::string FieldCountry();
    static std::string FieldDepartment();
    static std::string FieldEmail();
    static std::string FieldFirstName();
    static std::string FieldICQ();
    static std::string FieldJabber();
    static std::string FieldJobTitle();
    static std::string FieldLastName();
    static std::string FieldMaidenName();
    static std::string FieldMiddleName();
    static std::string FieldMSN();
    static std::string FieldNickname();
    static std::string FieldNote();
    static std::string FieldOtherDate();
    static std::string FieldPhone();
    static std::string FieldPhoneticFirstname();
    static std::string FieldPhoneticLastname();
    static std::string FieldPhoneticMiddlename();
    static std::string FieldPostalCode();
    static std::string FieldPrefix();
    static std::string FieldRelatedName();
    static std::string FieldState();
    static std::string FieldStreet();
    static std::string FieldSuffix();
    static std::string FieldURL();
    static std::string FieldYahoo();

    // Mapping editor: window, import, load, range sheet and save
    static std::string ImportAllRecordsButFirstChoice();
    static std::string ImportAllRecordsChoice();
    static std::string ImportChooseFileButton();
    static std::string ImportDefaultGroupName();
    static std::string ImportFileLabel();
    static std::string ImportGroupBox();
    static std::string ImportImportButton();
    static std::string ImportImportingOperationMessage();
    static std::string ImportImportingRecordStatus();
    static std::string ImportMappingsTitle();
    static std::string ImportNoFileSelected();
    static std::string ImportNoRecordsTitle();
    static std::string ImportPreparingImportStatus();
    static std::string ImportRecordsFromXToYChoice();
    static std::string ImportRecordXOfYTitle();
    static std::string ImportSavingAddressBookStatus();
    static std::string ImportSelectedRecordsChoice();
    static std::string ImportSuccessDontViewButton();
    static std::string ImportSuccessExplanation();
    static std::string ImportSuccessMessage();
    static std::string ImportSuccessViewButton();
    static std::string ImportWaitingForAddressBookStatus();
    static std::string LoadCountingRecordsStatus();
    static std::string LoadLoadedRecordStatus();
    static std::string LoadLoadingOperationMessage();
    static std::string RangeFromLabel();
    static std::string RangePrompt();
    static std::string RangeToLabel();
    static std::string SaveFilenameTooLongExplanation();
    static std::string SaveSavingMappingFailedMessage();
    static std::string SaveUnknownReasonExplanation();
    static std::string Untitled();

    // Label choices and the address book's own labels
    static std::string LabelAnniversary();
    static std::string LabelAssistant();
    static std::string LabelBirthday();
    static std::string LabelBrother();
    static std::string LabelChild();
    static std::string LabelCustom();
    static std::string LabelFather();
    static std::string LabelFriend();
    static std::string LabelHome();
    static std::string LabelHomeFax();
    static std::string LabelHomepage();
    static std::string LabelMaidenName();
    static std::string LabelMain();
    static std::string LabelManager();
    static std::string LabelMobile();
    static std::string LabelMother();
    static std::string LabelOther();
    static std::string LabelPager();
    static std::string LabelParent();
    static std::string LabelPartner();
    static std::string LabelSister();
    static std::string LabelSpouse();
    static std::string LabelWork();
    static std::string LabelWorkFax();

    // Menus
    static std::string MenuFile();
    static std::string MenuNewMapping();
    static std::string MenuOpenMapping();
    static std::string MenuSaveMapping();
    static std::string MenuSaveMappingAs();
    static std::string MenuChooseImportFile();
    static std::string MenuChooseImportFileAs();
    static std::string MenuChooseImportFileMacRoman();
    static std::string MenuChooseImportFileCp1252();
    static std::string MenuChooseImportFileISO88591();
    static std::string MenuChooseImportFileUTF8();
    static std::string MenuChooseImportFileUTF16();
    static std::string MenuImport();
    static std::string MenuLaunchAddressBook();
    static std::string MenuClose();
    static std::string MenuQuit();
    static std::string MenuEdit();
    static std::string MenuCut();
    static std::string MenuCopy();
    static std::string MenuPaste();
    static std::string MenuClear();
    static std::string MenuSelectAll();
    static std::string MenuPreferences();
    static std::string MenuHelp();
    static std::string MenuHelpHelp();
    static std::string MenuCheckForUpdate();
    static std::string MenuSendEmail();
    static std::string MenuAbout();

    // Preferences window
    static std::string PreferencesCheckForUpdatesAtLaunchBox();
    static std::string PreferencesTitle();

    // Placeholder filling. Replaces every "~1" in `text` with `first` (the inserted text is
    // not searched again), then, in the overload with a second value, every "~2" of that
    // result with `second`. Plain text substitution; numbers are passed in plain decimal,
    // versions in their text form. The one-value overload leaves any "~2" as it stands.
    static std::string Fill(std::string text, std::string_view first);
    static std::string Fill(std::string text, std::string_view first, std::string_view second);

    // The text held for `key` in the translation table, or `englishDefault` when the table
    // holds none. Never fails.
    static std::string Lookup(std::string_view key, std::string_view englishDefault);

    // Replaces the process-wide translation table (keys are full keys such as
    // "Strings.OKButton"). An empty table gives the English defaults.
    static void SetTranslations(Table table);
    static void ClearTranslations();

    // Reads a translation file and, when it could be read, makes it the translation table.
    // The file is UTF-8 text, one "key=value" per line; blank lines and lines starting with
    // "#" are ignored, as are lines without "=". Blanks around the key and before the value
    // are dropped; in the value "\n", "\r", "\t" and "\\" stand for a line feed, a carriage
    // return, a tab and a backslash. Returns false, leaving the table as it was, when the file
    // cannot be read.
    static bool LoadTranslations(const std::filesystem::path& file);

    // Loads "<locale>.strings" from `folder` for a locale name such as "de_DE.UTF-8" or
    // "de-DE": first the language with its region ("de_DE.strings"), then the language alone
    // ("de.strings"). Returns false, leaving the table as it was, when neither can be read.
    static bool LoadTranslationsForLocale(const std::filesystem::path& folder,
                                          std::string_view locale);

    // The table a translation file's text describes (see LoadTranslations).
    static Table ParseTranslations(std::string_view text);
};
