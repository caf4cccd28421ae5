#pragma once
// A menu bar described once, in code, and built as one QMenuBar per window. Each item carries
// a name; choosing the item (or typing its shortcut) runs the handler registered under that
// name by the item's window or by the application (see MenuCommands).
#include <QString>

#include <vector>

class QAction;
class QKeySequence;
class QMenuBar;
class QWidget;

enum class MenuItemKind {
    Plain,
    Submenu,
    // Placed by platforms that have an application menu in that menu; elsewhere a plain item.
    Quit,
    Preferences,
    ApplicationMenu,
};

// What the item does when no handler is registered under its name.
enum class MenuFallback {
    None,
    Cut, // the standard editing commands of the focused text field
    Copy,
    Paste,
    Clear,
    SelectAll,
    Quit, // closes every window and ends the application
};

struct MenuItemDescription
{
    QString name;
    QString text;     // "-" makes the item a separator
    QString shortcut; // "Cmd+N", "Cmd+Shift+S"; empty for none ("Cmd" is the Control key here)
    MenuItemKind kind = MenuItemKind::Plain;
    MenuFallback fallback = MenuFallback::None;
    bool autoEnable = true;
    std::vector<MenuItemDescription> items; // the items of a menu or submenu

    bool IsSeparator() const { return text == QLatin1String("-"); }
};

class MenuBarDescription
{
public:
    MenuBarDescription() = default;
    virtual ~MenuBarDescription();
    MenuBarDescription(const MenuBarDescription&) = delete;
    MenuBarDescription& operator=(const MenuBarDescription&) = delete;

    // Appends a menu at the end of the bar.
    void AppendMenu(MenuItemDescription menu);
    // Appends `item` at the end of the menu or submenu named `parentName` (names compared
    // without regard to case, the first one found depth first). False when there is none.
    bool AppendItem(const QString& parentName, MenuItemDescription item);
    // The first menu or item named `name`, depth first; null when there is none.
    const MenuItemDescription* FindItem(const QString& name) const;

    const std::vector<MenuItemDescription>& Menus() const { return m_menus; }

private:
    std::vector<MenuItemDescription> m_menus;
};

// "Cmd+Shift+S" -> Ctrl+Shift+S.
QKeySequence ShortcutFromText(const QString& text);

// The title of a menu on the bar: `text` with a mnemonic on its first letter or digit, so that
// Alt and that letter open the menu ("File" -> "&File"); an ampersand of `text` is shown as one.
QString MenuTitle(const QString& text);
// The title of an item inside a menu: `text` shown as it is, without a mnemonic.
QString MenuItemTitle(const QString& text);
// What a menu or item titled `title` shows: the mnemonic marks left out ("&File" -> "File",
// "A && B" -> "A & B").
QString ShownMenuText(const QString& title);

// Builds a new menu bar for `window` from `description`. The bar is not installed: pass it
// to QMainWindow::setMenuBar or a layout's setMenuBar. Every menu enables its items just
// before it opens: an item is enabled when a handler is reachable from `window` or it has a
// fallback; then the window's enabling handler (MenuCommands) runs.
QMenuBar* BuildMenuBar(const MenuBarDescription& description, QWidget* window);

// The action of the item `name` in the menu bar of `window` (names compared without regard
// to case); null when there is none.
QAction* FindMenuAction(QWidget* window, const QString& name);

// The Quit command: closes every window and ends the event loop. False, with the application
// still running, when a window refused to close.
bool QuitApplication();
