#include "app/App.h"
#include "editor/CtImportWindow.h"

int main(int argc, char** argv)
{
    App app(argc, argv);
    CtImportWindow::RegisterDocumentWindows();
    // ".map" files named on the command line (or handed over by the desktop) are opened as
    // documents; every other argument is ignored.
    return app.Run(App::DocumentsFromArguments(QCoreApplication::arguments()));
}
