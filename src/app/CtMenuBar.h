#pragma once
// The program's one menu bar: File, Edit and Help, each item named by the command it gives.
// Every window shows a menu bar built from this one description (InstallCtMenuBar); a chosen
// item runs the handler registered under its name by the window or by the application.
#include "ui/MenuBarDescription.h"

class QMainWindow;

class CtMenuBar : public MenuBarDescription
{
public:
    // Builds the three menus.
    CtMenuBar();

    void FileMenu();
    void EditMenu();
    void HelpMenu();
};

// The single instance, built on the first call. (The name CtMenuBar itself is the class.)
CtMenuBar& TheCtMenuBar();

// Builds a menu bar of the one description for `window` and installs it.
void InstallCtMenuBar(QMainWindow* window);
