#include "ui/Sheets.h"

#include <QDialog>
#include <QEventLoop>
#include <QPointer>
#include <QWidget>

void Sheets::Show(QDialog* sheet, QWidget* window)
{
    if (window && sheet->parentWidget() != window) {
        sheet->setParent(window, sheet->windowFlags() | Qt::Sheet);
    }
    if (window) {
        // Where the window system gives the sheet a title bar of its own, it names the
        // window it belongs to.
        sheet->setWindowTitle(window->window()->windowTitle());
    }
    sheet->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    sheet->open();
}

void Sheets::Open(QDialog* sheet, QWidget* window, std::function<void(int result)> closed)
{
    // The sheet is the context: when it goes (with its window), the connection goes too.
    QObject::connect(
        sheet, &QDialog::finished, sheet,
        [closed = std::move(closed)](int result) { closed(result); }, Qt::SingleShotConnection);
    Show(sheet, window);
}

int Sheets::Run(QDialog* sheet, QWidget* window)
{
    QPointer<QDialog> guard(sheet);
    QEventLoop loop;
    QObject::connect(sheet, &QDialog::finished, &loop, &QEventLoop::quit);
    Show(sheet, window);
    if (sheet->isVisible()) {
        loop.exec(QEventLoop::DialogExec);
    }
    return guard ? guard->result() : QDialog::Rejected;
}
