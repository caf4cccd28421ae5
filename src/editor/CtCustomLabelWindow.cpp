/*
 * Builds the custom-label sheet at fixed positions in a 285 by 120 window, then enables OK from
 * the field's text and puts focus in the field. Each text change enables or disables OK again. OK
 * stores the text and accepts. Every other way of closing goes through reject, which marks the
 * sheet canceled and empties the label.
 */
#include "editor/CtCustomLabelWindow.h"

#include "strings/Strings.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

CtCustomLabelWindow::CtCustomLabelWindow(QWidget* parent)
    : QDialog(parent, Qt::Sheet | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
{
    setWindowTitle(QString::fromStdString(Strings::Untitled()));
    setFixedSize(285, 120);

    m_labelLabel = new QLabel(QString::fromStdString(Strings::CustomLabelLabel()), this);
    m_labelLabel->setObjectName(QStringLiteral("LabelLabel"));
    m_labelLabel->setGeometry(20, 14, 245, 20);
    m_labelLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_labelLabel->setTextFormat(Qt::PlainText);

    m_labelField = new QLineEdit(this);
    m_labelField->setObjectName(QStringLiteral("LabelField"));
    m_labelField->setGeometry(20, 46, 245, 22);
    connect(m_labelField, &QLineEdit::textChanged, this,
            &CtCustomLabelWindow::LabelField_TextChange);

    m_cancelButton = new QPushButton(QString::fromStdString(Strings::CancelButton()), this);
    m_cancelButton->setObjectName(QStringLiteral("CancelButton"));
    m_cancelButton->setGeometry(73, 80, 90, 20);
    // With auto-default off, Cancel does not become the default button when it has focus, so
    // Return keeps going to OK.
    m_cancelButton->setAutoDefault(false);
    connect(m_cancelButton, &QPushButton::clicked, this, &CtCustomLabelWindow::CancelButton_Action);

    m_okButton = new QPushButton(QString::fromStdString(Strings::OKButton()), this);
    m_okButton->setObjectName(QStringLiteral("OKButton"));
    m_okButton->setGeometry(175, 80, 90, 20);
    m_okButton->setDefault(true);
    connect(m_okButton, &QPushButton::clicked, this, &CtCustomLabelWindow::OKButton_Action);

    // Tab goes from OK to Cancel to the field.
    setTabOrder(m_okButton, m_cancelButton);
    setTabOrder(m_cancelButton, m_labelField);

    // Called last because it uses the field and the OK button, which must exist by now.
    Event_Open();
}

CtCustomLabelWindow::~CtCustomLabelWindow() = default;

void CtCustomLabelWindow::Event_Open()
{
    EnableOKButton();
    m_labelField->setFocus();
}

void CtCustomLabelWindow::EnableOKButton()
{
    // Not trimmed: blanks alone are a label too.
    m_okButton->setEnabled(!m_labelField->text().isEmpty());
}

void CtCustomLabelWindow::LabelField_TextChange()
{
    EnableOKButton();
}

void CtCustomLabelWindow::OKButton_Action()
{
    // An empty field never becomes a label, whatever calls this slot.
    if (m_labelField->text().isEmpty()) {
        return;
    }
    m_label = m_labelField->text();
    // Reset here because an earlier cancel on the same sheet may have set it.
    m_canceled = false;
    accept();
}

void CtCustomLabelWindow::CancelButton_Action()
{
    reject();
}

void CtCustomLabelWindow::reject()
{
    // The label is cleared, so a label stored by an earlier OK does not survive a later cancel.
    m_canceled = true;
    m_label.clear();
    QDialog::reject();
}
