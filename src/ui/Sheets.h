#pragma once
// Sheets: dialogs that belong to one window and block only that window.
class QDialog;
class QWidget;

class Sheets
{
public:
    // Shows `sheet` as a window-modal sheet of `window` and returns at once.
    static void Show(QDialog* sheet, QWidget* window);
    // Shows `sheet` as a window-modal sheet of `window` and waits, processing events, until it
    // closes; returns its result code. The application's other windows stay usable meanwhile.
    static int Run(QDialog* sheet, QWidget* window);
};
