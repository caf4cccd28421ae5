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
    sheet->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    sheet->open();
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
