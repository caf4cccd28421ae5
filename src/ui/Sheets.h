#pragma once
// Sheets: dialogs that belong to one window and block only that window.
#include <functional>

class QDialog;
class QWidget;

class Sheets
{
public:
    // Shows `sheet` as a window-modal sheet of `window` and returns at once.
    static void Show(QDialog* sheet, QWidget* window);
    // Shows `sheet` like Show and returns at once; `closed` gets its result code when it
    // closes. The window goes on there: nothing waits in a nested event loop. A sheet that goes
    // with its window calls nothing.
    static void Open(QDialog* sheet, QWidget* window, std::function<void(int result)> closed);
    // Shows `sheet` as a window-modal sheet of `window` and waits, processing events, until it
    // closes; returns its result code. The application's other windows stay usable meanwhile,
    // but their own waits end only after this one: windows use Open.
    static int Run(QDialog* sheet, QWidget* window);
};
