#pragma once
// The Preferences window: one check box for the update check at launch. Every change is
// stored in the preferences at once (in memory; the file is written at quit). At most one
// exists; closing it destroys it.
#include <QMainWindow>

class QCheckBox;

class CtPreferencesWindow : public QMainWindow
{
    Q_OBJECT

public:
    // Builds the window, registers its menu handler and fills the check box (Event_Open).
    CtPreferencesWindow();

    void Event_Open();
    void Checkbox1_Action();
    bool FileClose_Action();

private:
    void CreateControls();
    void AddMenuHandlers();
    void SetCheckForUpdates();

    bool Adjusting = false;
    QCheckBox* Checkbox1 = nullptr;
};

// The Preferences window that exists, or a new one. (The name CtPreferencesWindow is the
// class.)
CtPreferencesWindow* TheCtPreferencesWindow();
