#include "app/App.h"
#include "editor/CtImportWindow.h"

int main(int argc, char** argv)
{
    App app(argc, argv);
    CtImportWindow::RegisterDocumentWindows();
    // The files named on the command line (or handed over by the desktop) are opened as
    // documents; options are ignored.
    return app.Run(App::DocumentsFromArguments(QCoreApplication::arguments()));
}
