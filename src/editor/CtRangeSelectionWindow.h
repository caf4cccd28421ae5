#pragma once
// The range sheet: the user types the first and the last record to import, counted from 1.
// OK is enabled only for a valid range (both fields filled, both above 0, From not above To).
// The caller shows it as a sheet (Sheets::Open) and, once it has closed, reads Canceled and,
// when false, RangeStart and RangeEnd (counted from 0).
#include <QDialog>

#include <cstdint>

class QLabel;
class QLineEdit;
class QPushButton;

class CtRangeSelectionWindow : public QDialog
{
    Q_OBJECT

public:
    // The range to show, counted from 0.
    CtRangeSelectionWindow(int32_t rangeStart, int32_t rangeEnd, QWidget* parent = nullptr);
    ~CtRangeSelectionWindow() override;

    // True when the sheet closed any way other than OK.
    bool Canceled() const { return m_canceled; }
    // The range given to the constructor, or the one entered when OK closed the sheet.
    int32_t RangeStart() const { return m_rangeStart; }
    int32_t RangeEnd() const { return m_rangeEnd; }

public slots:
    // Cancel, Escape and the window system's close requests.
    void reject() override;

private:
    void Event_Open();
    void RangeStartField_TextChange();
    void RangeEndField_TextChange();
    void OKButton_Action();
    void CancelButton_Action();
    void EnableOKButton();

    QLabel* m_rangePrompt = nullptr;
    QLabel* m_rangeStartLabel = nullptr;
    QLineEdit* m_rangeStartField = nullptr;
    QLabel* m_rangeEndLabel = nullptr;
    QLineEdit* m_rangeEndField = nullptr;
    QPushButton* m_cancelButton = nullptr;
    QPushButton* m_okButton = nullptr;
    bool m_canceled = false;
    int32_t m_rangeStart = 0;
    int32_t m_rangeEnd = 0;
};
