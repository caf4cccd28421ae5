/*
 * Keeps menu-command handlers keyed by the case-folded item name: one process-wide table for the
 * application and, for each top-level window, a table in a child QObject that is found again by
 * its fixed object name. Lookups try the window's table first. Because the window owns that child,
 * its handlers end with it.
 */
#include "ui/MenuCommands.h"

#include <QApplication>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QWidget>

namespace {

// Every insert and lookup passes through here, so two names match whenever their case-folded forms
// are equal.
QString Key(const QString& name)
{
    return name.toCaseFolded();
}

QHash<QString, MenuCommands::Handler>& ApplicationHandlers()
{
    static QHash<QString, MenuCommands::Handler> handlers;
    return handlers;
}

// The handlers of one window, kept as a child object so that they end with the window.
class WindowHandlers : public QObject
{
public:
    explicit WindowHandlers(QWidget* window) : QObject(window)
    {
        setObjectName(QStringLiteral("zuboMenuHandlers"));
    }

    QHash<QString, MenuCommands::Handler> handlers;
    std::function<void()> enableMenuItems;
};

// Any widget resolves to its top-level window's table. Searching direct children only stops a
// dialog parented to the window, whose table is a grandchild, from being found instead. Returns
// null when `create` is false and nothing was registered.
WindowHandlers* HandlersOf(const QWidget* window, bool create)
{
    if (!window) {
        return nullptr;
    }
    QWidget* top = window->window();
    auto* found = top->findChild<WindowHandlers*>(QStringLiteral("zuboMenuHandlers"),
                                                  Qt::FindDirectChildrenOnly);
    if (!found && create) {
        found = new WindowHandlers(top);
    }
    return found;
}

} // namespace

void MenuCommands::RegisterForApplication(const QString& name, Handler handler)
{
    ApplicationHandlers().insert(Key(name), std::move(handler));
}

void MenuCommands::ClearApplicationHandlers()
{
    ApplicationHandlers().clear();
}

void MenuCommands::RegisterForWindow(QWidget* window, const QString& name, Handler handler)
{
    if (auto* handlers = HandlersOf(window, true)) {
        handlers->handlers.insert(Key(name), std::move(handler));
    }
}

void MenuCommands::SetEnableMenuItemsHandler(QWidget* window, std::function<void()> handler)
{
    if (auto* handlers = HandlersOf(window, true)) {
        handlers->enableMenuItems = std::move(handler);
    }
}

void MenuCommands::RunEnableMenuItemsHandler(QWidget* window)
{
    auto* handlers = HandlersOf(window, false);
    if (handlers && handlers->enableMenuItems) {
        handlers->enableMenuItems();
    }
}

bool MenuCommands::HasHandler(const QString& name, const QWidget* window)
{
    const QString key = Key(name);
    if (auto* handlers = HandlersOf(window, false); handlers && handlers->handlers.contains(key)) {
        return true;
    }
    return ApplicationHandlers().contains(key);
}

bool MenuCommands::DispatchTo(const QString& name, QWidget* window)
{
    const QString key = Key(name);
    // Copy the handler: it may close its window or register others while it runs.
    Handler handler;
    if (auto* handlers = HandlersOf(window, false)) {
        handler = handlers->handlers.value(key);
    }
    // An empty value(), from a missing key or an empty registered function, falls through to the
    // application table.
    if (!handler) {
        handler = ApplicationHandlers().value(key);
    }
    return handler ? handler() : false;
}

bool MenuCommands::Dispatch(const QString& name)
{
    // With no active window, only application handlers can run.
    return DispatchTo(name, QApplication::activeWindow());
}
