#include "editor/CtImportWindow.h"

#include "app/App.h"
#include "app/CtMenuBar.h"
#include "engine/CtAppleAddressBook.h"
#include "engine/CtMap.h"
#include "strings/Strings.h"
#include "ui/MenuCommands.h"

#include <QEvent>
#include <QMenuBar>
#include <QMetaObject>

namespace {

const char* const kCheckAtLaunch = "CheckForUpdateAtLaunch";
const int kWidth = 600;
const int kHeight = 498;
const int kMinimumWidth = 525;
const int kMinimumHeight = 300;

} // namespace

std::unique_ptr<CtMap> CtImportWindow::NewMap()
{
    auto map = std::make_unique<CtMap>(std::make_shared<CtAppleAddressBook>());
    map->Group = Strings::ImportDefaultGroupName();
    return map;
}

CtImportWindow::CtImportWindow() : CtImportWindow(NewMap()) {}

CtImportWindow::CtImportWindow(std::unique_ptr<CtMap> map) : Map(std::move(map))
{
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("CtImportWindow"));
    InstallCtMenuBar(this);
    auto* content = new QWidget(this);
    content->setObjectName(QStringLiteral("Content"));
    setCentralWidget(content);
    const int bar = menuBar()->sizeHint().height();
    resize(kWidth, kHeight + bar);
    setMinimumSize(kMinimumWidth, kMinimumHeight + bar);
    setWindowTitle(QString::fromStdString(Strings::Untitled()));
    AddMenuHandlers();
}

CtImportWindow::~CtImportWindow() = default;

void CtImportWindow::RegisterDocumentWindows()
{
    TheApp()->SetDocumentWindowFactories(
        [] { return new CtImportWindow(); },
        [](std::unique_ptr<CtMap> map) { return new CtImportWindow(std::move(map)); });
}

bool CtImportWindow::event(QEvent* event)
{
    const bool result = QMainWindow::event(event);
    if (event->type() == QEvent::WindowActivate) {
        Event_Activate();
    }
    return result;
}

void CtImportWindow::Event_Activate()
{
    App* app = TheApp();
    if (app->Activated) {
        return;
    }
    app->Activated = true;
    if (app->Preferences() && app->Preferences()->BooleanSetting(kCheckAtLaunch)) {
        // The check waits in an event loop of its own; it runs right after this activation
        // event, not inside it, so that closing the window meanwhile cannot destroy the window
        // under its own event handler.
        QMetaObject::invokeMethod(
            app, [app] { app->CheckForUpdate(false); }, Qt::QueuedConnection);
    }
}

void CtImportWindow::AddMenuHandlers()
{
    MenuCommands::RegisterForWindow(this, QStringLiteral("FileClose"),
                                    [this] { return FileClose_Action(); });
}

bool CtImportWindow::FileClose_Action()
{
    close();
    return true;
}
