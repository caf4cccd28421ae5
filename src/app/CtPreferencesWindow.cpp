/*
 * Builds the single Preferences window, reads the update-at-launch setting into its check box and
 * writes each change the user makes back to the preferences. TheCtPreferencesWindow shows a new
 * window as it builds it. A closed window deletes itself, so the guarded pointer goes null and the
 * next call builds a fresh one.
 */
#include "app/CtPreferencesWindow.h"

#include "app/App.h"
#include "app/CtMenuBar.h"
#include "strings/Strings.h"
#include "ui/MenuCommands.h"

#include <QCheckBox>
#include <QLayout>
#include <QPointer>

namespace {

// The one setting name, read by Event_Open and written by SetCheckForUpdates.
const char* const kCheckAtLaunch = "CheckForUpdateAtLaunch";

QPointer<CtPreferencesWindow>& Instance()
{
    static QPointer<CtPreferencesWindow> window;
    return window;
}

} // namespace

CtPreferencesWindow* TheCtPreferencesWindow()
{
    if (!Instance()) {
        Instance() = new CtPreferencesWindow();
        Instance()->show();
    }
    return Instance();
}

CtPreferencesWindow::CtPreferencesWindow()
    : QMainWindow(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                               Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("CtPreferencesWindow"));
    setWindowTitle(QString::fromStdString(Strings::PreferencesTitle()));
    InstallCtMenuBar(this);
    CreateControls();
    AddMenuHandlers();
    Event_Open();
}

void CtPreferencesWindow::CreateControls()
{
    auto* content = new QWidget(this);
    content->setFixedSize(325, 64);
    setCentralWidget(content);
    layout()->setSizeConstraint(QLayout::SetFixedSize);

    Checkbox1 = new QCheckBox(
        QString::fromStdString(Strings::PreferencesCheckForUpdatesAtLaunchBox()), content);
    Checkbox1->setObjectName(QStringLiteral("Checkbox1"));
    Checkbox1->setGeometry(20, 14, 285, 20);
    Checkbox1->setChecked(false);
    connect(Checkbox1, &QCheckBox::toggled, this, &CtPreferencesWindow::Checkbox1_Action);
}

void CtPreferencesWindow::AddMenuHandlers()
{
    MenuCommands::RegisterForWindow(this, QStringLiteral("FileClose"),
                                    [this] { return FileClose_Action(); });
}

void CtPreferencesWindow::Event_Open()
{
    // setChecked emits toggled when the state changes; Adjusting stops that signal from writing
    // the value just read back into the preferences.
    Adjusting = true;
    KyPreferences* preferences = TheApp() ? TheApp()->Preferences() : nullptr;
    // With no application or no preferences yet, the box shows unchecked.
    Checkbox1->setChecked(preferences && preferences->BooleanSetting(kCheckAtLaunch));
    Adjusting = false;
}

void CtPreferencesWindow::Checkbox1_Action()
{
    if (!Adjusting) {
        SetCheckForUpdates();
    }
}

void CtPreferencesWindow::SetCheckForUpdates()
{
    // With no preferences, the change shows in the box but is not stored.
    if (KyPreferences* preferences = TheApp() ? TheApp()->Preferences() : nullptr) {
        preferences->Setting(kCheckAtLaunch, Checkbox1->isChecked());
    }
}

bool CtPreferencesWindow::FileClose_Action()
{
    close();
    return true;
}
