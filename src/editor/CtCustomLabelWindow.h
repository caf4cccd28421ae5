#pragma once
// The custom-label sheet: the user types a label of their own for a field instance. OK is
// enabled while the field holds any text (blanks count). The caller shows it as a sheet
// (Sheets::Open) and reads Canceled and Label once it has closed.
#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;

class CtCustomLabelWindow : public QDialog
{
    Q_OBJECT

public:
    explicit CtCustomLabelWindow(QWidget* parent = nullptr);
    ~CtCustomLabelWindow() override;

    // True when the sheet closed any way other than OK.
    bool Canceled() const { return m_canceled; }
    // The text typed, exactly as typed; empty unless OK closed the sheet.
    const QString& Label() const { return m_label; }

public slots:
    // Cancel, Escape and the window system's close requests.
    void reject() override;

private:
    void Event_Open();
    void OKButton_Action();
    void CancelButton_Action();
    void LabelField_TextChange();
    void EnableOKButton();

    QLabel* m_labelLabel = nullptr;
    QLineEdit* m_labelField = nullptr;
    QPushButton* m_cancelButton = nullptr;
    QPushButton* m_okButton = nullptr;
    bool m_canceled = false;
    QString m_label;
};
