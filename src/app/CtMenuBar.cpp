/*
 * Describes the program's menu bar once, as named menus and items, and turns that description into
 * a menu bar for each window. The constructor appends File, Edit and Help in that order. Each item
 * is appended under the name of the menu that holds it, and every menu is appended before the
 * items added under its name. TheCtMenuBar builds the description on first use, and
 * InstallCtMenuBar gives each window its own bar built from it.
 */
#include "app/CtMenuBar.h"

#include "strings/Strings.h"

#include <QMainWindow>
#include <QMenuBar>

#include <memory>

namespace {

QString Text(const std::string& text)
{
    return QString::fromStdString(text);
}

// A menu, either on the bar (AppendMenu) or nested in another menu (AppendItem); its items are
// added later under its name.
MenuItemDescription Menu(const char* name, const std::string& text)
{
    MenuItemDescription menu;
    menu.name = QString::fromLatin1(name);
    menu.text = Text(text);
    menu.kind = MenuItemKind::Submenu;
    return menu;
}

// The defaults give a plain item with no shortcut and no fallback.
MenuItemDescription Item(const char* name, const std::string& text, const char* shortcut = "",
                         MenuItemKind kind = MenuItemKind::Plain,
                         MenuFallback fallback = MenuFallback::None)
{
    MenuItemDescription item;
    item.name = QString::fromLatin1(name);
    item.text = Text(text);
    item.shortcut = QString::fromLatin1(shortcut);
    item.kind = kind;
    item.fallback = fallback;
    return item;
}

// A separator is an item whose text is "-" with no shortcut; only its kind can be set.
MenuItemDescription Separator(const char* name, MenuItemKind kind = MenuItemKind::Plain)
{
    return Item(name, "-", "", kind);
}

} // namespace

CtMenuBar::CtMenuBar()
{
    FileMenu();
    EditMenu();
    HelpMenu();
}

void CtMenuBar::FileMenu()
{
    const QString menu = QStringLiteral("FileMenu");
    AppendMenu(Menu("FileMenu", Strings::MenuFile()));
    AppendItem(menu, Item("FileNewMapping", Strings::MenuNewMapping(), "Cmd+N"));
    AppendItem(menu, Item("FileOpenMapping", Strings::MenuOpenMapping(), "Cmd+O"));
    AppendItem(menu, Item("FileSaveMapping", Strings::MenuSaveMapping(), "Cmd+S"));
    AppendItem(menu, Item("FileSaveMappingAs", Strings::MenuSaveMappingAs(), "Cmd+Shift+S"));
    AppendItem(menu, Separator("UntitledMenu2"));
    AppendItem(menu, Item("FileChooseImportFile", Strings::MenuChooseImportFile(), "Cmd+F"));
    // The import-encoding submenu is appended into FileMenu, and then its five items are appended
    // under its own name.
    AppendItem(menu, Menu("FileChooseImportFileAs", Strings::MenuChooseImportFileAs()));
    const QString encodings = QStringLiteral("FileChooseImportFileAs");
    AppendItem(encodings,
               Item("FileChooseImportFileMacRoman", Strings::MenuChooseImportFileMacRoman()));
    AppendItem(encodings,
               Item("FileChooseImportFileCp1252", Strings::MenuChooseImportFileCp1252()));
    AppendItem(encodings,
               Item("FileChooseImportFileISO88591", Strings::MenuChooseImportFileISO88591()));
    AppendItem(encodings, Item("FileChooseImportFileUTF8", Strings::MenuChooseImportFileUTF8()));
    AppendItem(encodings, Item("FileChooseImportFileUTF16", Strings::MenuChooseImportFileUTF16()));
    AppendItem(menu, Separator("UntitledItem"));
    AppendItem(menu, Item("FileImport", Strings::MenuImport(), "Cmd+I"));
    AppendItem(menu, Item("FileLaunchAddressBook", Strings::MenuLaunchAddressBook(), "Cmd+L"));
    AppendItem(menu, Separator("UntitledMenu0"));
    AppendItem(menu, Item("FileClose", Strings::MenuClose(), "Cmd+W"));
    AppendItem(menu, Separator("UntitledItem"));
    // FileQuit is the only File item with a kind and a fallback of its own.
    AppendItem(menu, Item("FileQuit", Strings::MenuQuit(), "Cmd+Q", MenuItemKind::Quit,
                          MenuFallback::Quit));
}

void CtMenuBar::EditMenu()
{
    const QString menu = QStringLiteral("EditMenu");
    AppendMenu(Menu("EditMenu", Strings::MenuEdit()));
    // Each Edit command except Preferences carries the fallback of the same name; EditClear has no
    // shortcut.
    const auto plain = MenuItemKind::Plain;
    AppendItem(menu, Item("EditCut", Strings::MenuCut(), "Cmd+X", plain, MenuFallback::Cut));
    AppendItem(menu, Item("EditCopy", Strings::MenuCopy(), "Cmd+C", plain, MenuFallback::Copy));
    AppendItem(menu, Item("EditPaste", Strings::MenuPaste(), "Cmd+V", plain, MenuFallback::Paste));
    AppendItem(menu, Item("EditClear", Strings::MenuClear(), "", plain, MenuFallback::Clear));
    AppendItem(menu, Item("EditSelectAll", Strings::MenuSelectAll(), "Cmd+A", plain,
                          MenuFallback::SelectAll));
    AppendItem(menu, Separator("UntitledItem"));
    AppendItem(menu, Item("EditPreferences", Strings::MenuPreferences(), "Cmd+,",
                          MenuItemKind::Preferences));
}

void CtMenuBar::HelpMenu()
{
    const QString menu = QStringLiteral("HelpMenu");
    AppendMenu(Menu("HelpMenu", Strings::MenuHelp()));
    AppendItem(menu, Item("HelpHelp", Strings::MenuHelpHelp(), "Cmd+?"));
    AppendItem(menu, Separator("UntitledItem"));
    AppendItem(menu, Item("HelpCheckForUpdate", Strings::MenuCheckForUpdate()));
    AppendItem(menu, Item("HelpSendEmail", Strings::MenuSendEmail()));
    // HelpAbout and the separator after it are of kind ApplicationMenu; the other Help items are
    // plain.
    AppendItem(menu, Item("HelpAbout", Strings::MenuAbout(), "", MenuItemKind::ApplicationMenu));
    AppendItem(menu, Separator("UntitledItem", MenuItemKind::ApplicationMenu));
}

CtMenuBar& TheCtMenuBar()
{
    // Built on the first call, after which every window shares this one description; it lives
    // until static destruction.
    static const std::unique_ptr<CtMenuBar> instance = std::make_unique<CtMenuBar>();
    return *instance;
}

void InstallCtMenuBar(QMainWindow* window)
{
    // Each call builds a new QMenuBar for window and passes it to setMenuBar, which gives the
    // window ownership of it.
    window->setMenuBar(BuildMenuBar(TheCtMenuBar(), window));
}
