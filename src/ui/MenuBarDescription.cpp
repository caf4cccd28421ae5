/*
 * Turns a MenuBarDescription tree into a QMenuBar whose actions carry each item's name and
 * fallback as dynamic properties. Enabling, dispatch and FindMenuAction find items by those
 * properties. Opening a menu recomputes enabling from MenuCommands; once every menu has closed,
 * all named items are enabled again so their shortcuts still fire. A triggered action repeats that
 * check itself, then runs the handler reachable from the window, or the item's fallback when there
 * is none.
 */
#include "ui/MenuBarDescription.h"

#include "ui/MenuCommands.h"

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>

namespace {

const char* const kNameProperty = "zuboMenuItemName";
const char* const kFallbackProperty = "zuboMenuFallback";

// Depth first, a node before its children; the first match wins, so a menu shadows a deeper item
// of the same name.
MenuItemDescription* FindIn(std::vector<MenuItemDescription>& items, const QString& name)
{
    for (auto& item : items) {
        if (item.name.compare(name, Qt::CaseInsensitive) == 0) {
            return &item;
        }
        if (auto* found = FindIn(item.items, name)) {
            return found;
        }
    }
    return nullptr;
}

// Every other kind gets NoRole, so Qt does not move the item elsewhere because of its text.
QAction::MenuRole RoleOf(MenuItemKind kind)
{
    switch (kind) {
    case MenuItemKind::Quit:
        return QAction::QuitRole;
    case MenuItemKind::Preferences:
        return QAction::PreferencesRole;
    case MenuItemKind::ApplicationMenu:
        return QAction::AboutRole;
    default:
        return QAction::NoRole;
    }
}

// The standard editing commands, sent to the focused text field.
void RunEditCommand(MenuFallback fallback)
{
    QWidget* focus = QApplication::focusWidget();
    if (!focus) {
        return;
    }
    const char* slot = nullptr;
    switch (fallback) {
    case MenuFallback::Cut:
        slot = "cut";
        break;
    case MenuFallback::Copy:
        slot = "copy";
        break;
    case MenuFallback::Paste:
        slot = "paste";
        break;
    case MenuFallback::SelectAll:
        slot = "selectAll";
        break;
    case MenuFallback::Clear:
        // Read-only fields are left alone; on a line edit del() removes the selection, or the
        // character after the cursor when nothing is selected.
        if (auto* line = qobject_cast<QLineEdit*>(focus); line && !line->isReadOnly()) {
            line->del();
        } else if (auto* text = qobject_cast<QTextEdit*>(focus); text && !text->isReadOnly()) {
            text->textCursor().removeSelectedText();
        } else if (auto* plain = qobject_cast<QPlainTextEdit*>(focus);
                   plain && !plain->isReadOnly()) {
            plain->textCursor().removeSelectedText();
        }
        return;
    default:
        return;
    }
    // The slot runs only when the focused widget declares it with no arguments ("copy" looks up
    // "copy()"), so focus on a widget without it does nothing.
    if (focus->metaObject()->indexOfMethod(QByteArray(slot).append("()").constData()) >= 0) {
        QMetaObject::invokeMethod(focus, slot);
    }
}

void RunFallback(MenuFallback fallback)
{
    // Whether the quit succeeded is not checked here.
    if (fallback == MenuFallback::Quit) {
        QuitApplication();
    } else {
        RunEditCommand(fallback);
    }
}

// Automatic enabling: an item is available when a handler is reachable from the window or it
// has a fallback; the window's own enabling handler runs afterwards.
void UpdateEnabling(QMenuBar* bar, QWidget* window)
{
    const auto actions = bar->findChildren<QAction*>();
    for (QAction* action : actions) {
        const QString name = action->property(kNameProperty).toString();
        // Submenu actions carry a name too, but they and unnamed actions keep their state. A
        // missing fallback property reads as 0, which is MenuFallback::None.
        if (name.isEmpty() || action->isSeparator() || action->menu()) {
            continue;
        }
        const auto fallback =
            static_cast<MenuFallback>(action->property(kFallbackProperty).toInt());
        action->setEnabled(fallback != MenuFallback::None ||
                           MenuCommands::HasHandler(name, window));
    }
    // It runs after the automatic pass, so the window's handler can overrule what that pass set.
    MenuCommands::RunEnableMenuItemsHandler(window);
}

// While no menu is open every item stays enabled so that its shortcut reaches it; the check
// happens when the command runs.
void EnableAll(QMenuBar* bar)
{
    const auto actions = bar->findChildren<QAction*>();
    for (QAction* action : actions) {
        if (!action->property(kNameProperty).toString().isEmpty()) {
            action->setEnabled(true);
        }
    }
}

void AddItems(QMenu* menu, const std::vector<MenuItemDescription>& items, QMenuBar* bar,
              QWidget* window);

void ConnectMenu(QMenu* menu, QMenuBar* bar, QWidget* window)
{
    QObject::connect(menu, &QMenu::aboutToShow, bar,
                     [bar, window] { UpdateEnabling(bar, window); });
    QObject::connect(menu, &QMenu::aboutToHide, bar, [bar] {
        // A submenu closes while its parent menu stays open: wait until every menu is closed.
        QTimer::singleShot(0, bar, [bar] {
            const auto menus = bar->findChildren<QMenu*>();
            for (QMenu* open : menus) {
                if (open->isVisible()) {
                    return;
                }
            }
            EnableAll(bar);
        });
    });
}

void AddItems(QMenu* menu, const std::vector<MenuItemDescription>& items, QMenuBar* bar,
              QWidget* window)
{
    for (const auto& item : items) {
        if (item.IsSeparator()) {
            QAction* separator = menu->addSeparator();
            separator->setObjectName(item.name);
            continue;
        }
        // A Submenu kind, or any item with children, becomes a submenu. Because AppendItem may add
        // children to a plain item, that item turns into a submenu here.
        if (item.kind == MenuItemKind::Submenu || !item.items.empty()) {
            QMenu* sub = menu->addMenu(MenuItemTitle(item.text));
            sub->setObjectName(item.name);
            sub->menuAction()->setObjectName(item.name);
            sub->menuAction()->setProperty(kNameProperty, item.name);
            ConnectMenu(sub, bar, window);
            AddItems(sub, item.items, bar, window);
            continue;
        }
        QAction* action = menu->addAction(MenuItemTitle(item.text));
        action->setObjectName(item.name);
        action->setProperty(kNameProperty, item.name);
        action->setProperty(kFallbackProperty, static_cast<int>(item.fallback));
        action->setMenuRole(RoleOf(item.kind));
        if (!item.shortcut.isEmpty()) {
            action->setShortcut(ShortcutFromText(item.shortcut));
        }
        const QString name = item.name;
        const MenuFallback fallback = item.fallback;
        // The guard turns into null once the window is destroyed, and the lookups then run with a
        // null window.
        QPointer<QWidget> guard(window);
        // A shortcut fires while everything is enabled, so enabling is recomputed here first. Its
        // result decides whether anything runs. Everything is enabled again before the command
        // runs, so the shortcuts keep working afterwards. A handler always wins over the fallback.
        QObject::connect(action, &QAction::triggered, bar, [bar, action, guard, name, fallback] {
            QWidget* target = guard.data();
            UpdateEnabling(bar, target);
            const bool enabled = action->isEnabled();
            EnableAll(bar);
            if (!enabled) {
                return;
            }
            if (!MenuCommands::HasHandler(name, target)) {
                RunFallback(fallback);
                return;
            }
            MenuCommands::DispatchTo(name, target);
        });
    }
}

} // namespace

QString MenuItemTitle(const QString& text)
{
    QString title = text;
    // Each ampersand is doubled so Qt shows it and takes no mnemonic from it: "A & B" becomes "A
    // && B".
    return title.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QString MenuTitle(const QString& text)
{
    QString title = MenuItemTitle(text);
    // The mark is inserted after escaping: "&Edit" becomes "&&Edit", then "&&&Edit", which shows
    // "&Edit" with E as its mnemonic. A text with no letter or digit gets no mnemonic.
    for (qsizetype i = 0; i < title.size(); ++i) {
        if (title[i].isLetterOrNumber()) {
            title.insert(i, QLatin1Char('&'));
            break;
        }
    }
    return title;
}

QString ShownMenuText(const QString& title)
{
    QString shown;
    // A single ampersand, including a trailing one, is dropped; a doubled one shows once, so
    // "&&&Edit" shows "&Edit".
    for (qsizetype i = 0; i < title.size(); ++i) {
        if (title[i] != QLatin1Char('&')) {
            shown += title[i];
        } else if (i + 1 < title.size() && title[i + 1] == QLatin1Char('&')) {
            shown += QLatin1Char('&');
            ++i;
        }
    }
    return shown;
}

bool QuitApplication()
{
    // Each window receives a close event and may ignore it; any visible top-level window other
    // than a popup or tooltip left afterwards stops the quit.
    QApplication::closeAllWindows();
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() &&
            !(widget->windowType() == Qt::Popup || widget->windowType() == Qt::ToolTip)) {
            return false; // a window refused to close
        }
    }
    QCoreApplication::quit();
    return true;
}

MenuBarDescription::~MenuBarDescription() = default;

void MenuBarDescription::AppendMenu(MenuItemDescription menu)
{
    m_menus.push_back(std::move(menu));
}

bool MenuBarDescription::AppendItem(const QString& parentName, MenuItemDescription item)
{
    // The whole tree is searched, so the parent may be a plain item as well as a menu.
    MenuItemDescription* parent = FindIn(m_menus, parentName);
    if (!parent) {
        return false;
    }
    parent->items.push_back(std::move(item));
    return true;
}

const MenuItemDescription* MenuBarDescription::FindItem(const QString& name) const
{
    // The cast only lets the search be shared; nothing is changed and the result is returned
    // const.
    return FindIn(const_cast<std::vector<MenuItemDescription>&>(m_menus), name);
}

QKeySequence ShortcutFromText(const QString& text)
{
    QString portable = text;
    // Every "Cmd" is replaced regardless of case before the text is parsed in portable form.
    portable.replace(QStringLiteral("Cmd"), QStringLiteral("Ctrl"), Qt::CaseInsensitive);
    return QKeySequence::fromString(portable, QKeySequence::PortableText);
}

QMenuBar* BuildMenuBar(const MenuBarDescription& description, QWidget* window)
{
    auto* bar = new QMenuBar(window);
    bar->setObjectName(QStringLiteral("zuboMenuBar"));
    for (const auto& menuDescription : description.Menus()) {
        // Alt and the menu's first letter open it, as in the desktop's other programs.
        QMenu* menu = bar->addMenu(MenuTitle(menuDescription.text));
        menu->setObjectName(menuDescription.name);
        menu->menuAction()->setObjectName(menuDescription.name);
        ConnectMenu(menu, bar, window);
        AddItems(menu, menuDescription.items, bar, window);
    }
    return bar;
}

QAction* FindMenuAction(QWidget* window, const QString& name)
{
    if (!window) {
        return nullptr;
    }
    // The search starts at the top-level window of `window`, so any widget inside it works, and it
    // also reaches submenu actions, which carry names.
    const auto actions = window->window()->findChildren<QAction*>();
    for (QAction* action : actions) {
        if (action->property(kNameProperty).toString().compare(name, Qt::CaseInsensitive) == 0) {
            return action;
        }
    }
    return nullptr;
}
