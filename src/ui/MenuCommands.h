#pragma once
// Menu commands dispatched by menu-item name. The application and each window register
// handlers under item names; a chosen item runs the handler of its window first, then the
// application's. Names are compared without regard to case, so a handler registered as
// "HelpCheckforUpdate" serves the item "HelpCheckForUpdate".
#include <QString>

#include <functional>

class QWidget;

class MenuCommands
{
public:
    // Returns true when the command was handled.
    using Handler = std::function<bool()>;

    // Registers `handler` for the whole application; replaces one of the same name.
    static void RegisterForApplication(const QString& name, Handler handler);
    // Forgets every application handler (tests start from a clean table).
    static void ClearApplicationHandlers();

    // Registers `handler` for `window` (its top-level window); the registration ends with the
    // window.
    static void RegisterForWindow(QWidget* window, const QString& name, Handler handler);

    // Runs just before a menu of `window`'s menu bar opens and before an item's command runs,
    // after the automatic enabling, so that the window can enable or disable items itself.
    static void SetEnableMenuItemsHandler(QWidget* window, std::function<void()> handler);
    static void RunEnableMenuItemsHandler(QWidget* window);

    // True when `window` (may be null: no window) or the application has a handler for `name`.
    static bool HasHandler(const QString& name, const QWidget* window);

    // Runs the handler for `name` that `window` registered, or else the application's.
    // `window` may be null (no window in front). Returns the handler's result, or false when
    // no handler was found.
    static bool DispatchTo(const QString& name, QWidget* window);
    // The same for the active window.
    static bool Dispatch(const QString& name);
};
