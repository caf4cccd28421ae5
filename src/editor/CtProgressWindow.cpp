/*
 * Builds the progress sheet's four controls at fixed positions and wires Cancel to a shared atomic
 * flag. Cancelling only sets the flag and disables the button. Close events, reject() and Escape
 * are all refused until Close() sets m_closing; from then on QDialog's own handling runs.
 */
#include "editor/CtProgressWindow.h"

#include "strings/Strings.h"
#include "ui/Sheets.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

CtProgressWindow::CtProgressWindow(QWidget* parent)
    : QDialog(parent, Qt::Sheet | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      m_canceled(std::make_shared<std::atomic<bool>>(false))
{
    setFixedSize(400, 115);

    m_message = new QLabel(this);
    m_message->setObjectName(QStringLiteral("Message"));
    m_message->setGeometry(20, 14, 360, 20);
    m_message->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_message->setTextFormat(Qt::PlainText);

    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("Progress"));
    m_progress->setGeometry(20, 47, 258, 18);
    m_progress->setTextVisible(false);
    m_progress->setMinimum(0);
    m_progress->setValue(0);

    m_cancelButton = new QPushButton(QString::fromStdString(Strings::CancelButton()), this);
    m_cancelButton->setObjectName(QStringLiteral("CancelButton"));
    m_cancelButton->setGeometry(290, 46, 90, 20);
    m_cancelButton->setAutoDefault(false);
    m_cancelButton->setDefault(false);
    connect(m_cancelButton, &QPushButton::clicked, this, &CtProgressWindow::CancelButton_Action);

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("Status"));
    m_status->setGeometry(20, 78, 360, 17);
    m_status->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_status->setTextFormat(Qt::PlainText);
    // The status line uses 85% of the label's font size: in points when the font is point-sized,
    // otherwise in pixels with a floor of 1. A 13-pixel font becomes 11.
    QFont small = m_status->font();
    if (small.pointSizeF() > 0) {
        small.setPointSizeF(small.pointSizeF() * 0.85);
    } else if (small.pixelSize() > 0) {
        small.setPixelSize(std::max(1, small.pixelSize() * 85 / 100));
    }
    m_status->setFont(small);

    // A maximum of 0 keeps the bar indeterminate until a worker sets a real maximum.
    Event_Open();
}

CtProgressWindow::~CtProgressWindow() = default;

void CtProgressWindow::Event_Open()
{
    m_message->clear();
    m_status->clear();
    m_progress->setMaximum(0);
}

void CtProgressWindow::CancelButton_Action()
{
    // The flag is never reset. The disabled button turns later Escape presses and reject() calls
    // into no-ops.
    m_canceled->store(true);
    m_cancelButton->setEnabled(false);
}

void CtProgressWindow::Message(const QString& value)
{
    m_message->setText(value);
}

void CtProgressWindow::Status(const QString& value)
{
    m_status->setText(value);
}

void CtProgressWindow::Progress(int value)
{
    m_progress->setValue(value);
}

void CtProgressWindow::Maximum(int value)
{
    m_progress->setMaximum(value);
}

void CtProgressWindow::SetCancelEnabled(bool enabled)
{
    m_cancelButton->setEnabled(enabled);
}

void CtProgressWindow::ShowAsSheet(QWidget* window)
{
    Sheets::Show(this, window);
}

void CtProgressWindow::Close()
{
    // This is set first, so any close or reject request from here on takes QDialog's path instead
    // of being refused.
    m_closing = true;
    // done() ends a modal loop, if any, with Accepted; hide() also removes a sheet that was shown
    // without one.
    done(QDialog::Accepted);
    hide();
}

void CtProgressWindow::keyPressEvent(QKeyEvent* event)
{
    // Escape without modifiers clicks Cancel while it is enabled and is consumed either way, so
    // QDialog's own Escape handling never runs.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        if (m_cancelButton->isEnabled()) {
            m_cancelButton->click();
        }
        event->accept();
        return;
    }
    // Return and Enter press no button: the sheet has no default button.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CtProgressWindow::closeEvent(QCloseEvent* event)
{
    if (m_closing) {
        QDialog::closeEvent(event);
        return;
    }
    // Any other close request is ignored, which keeps the sheet up while the worker runs.
    event->ignore();
}

void CtProgressWindow::reject()
{
    if (m_closing) {
        QDialog::reject();
        return;
    }
    // Cancelling goes through the button, so its disabled state blocks a second cancel.
    if (m_cancelButton->isEnabled()) {
        m_cancelButton->click();
    }
}
