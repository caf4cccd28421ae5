#pragma once
// The About window: the application icon, the product's name, the running version and the
// credits. At most one exists; closing it destroys it.
#include <QMainWindow>

class QLabel;
class QTextEdit;

class CtAboutWindow : public QMainWindow
{
    Q_OBJECT

public:
    // Builds the window hidden, registers its menu handler and fills it (Event_Open).
    CtAboutWindow();

    // Fills the version line and the credits.
    void Event_Open();
    // "FileClose": closes the window.
    bool FileClose_Action();

private:
    void CreateControls();
    void AddMenuHandlers();

    QLabel* m_canvas1 = nullptr;
    QLabel* m_staticText1 = nullptr;
    QLabel* m_staticText2 = nullptr;
    QTextEdit* m_editField1 = nullptr;
};

// The About window that exists, or a new hidden one. (The name CtAboutWindow is the class.)
CtAboutWindow* TheCtAboutWindow();
