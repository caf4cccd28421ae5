#pragma once
// The progress sheet of the editor's long operations (loading an import file, importing
// records): an operation line, a progress bar, a status line and a Cancel button.
//
// The sheet knows nothing of the work it shows: the editor sets the two lines, the worker
// thread drives the bar and the status line (through queued calls, on the user-interface
// thread) and reads the cancel flag. The sheet never closes itself: Cancel and the Escape key
// only raise the flag; the editor closes the sheet with Close() once the worker has ended.
#include <QDialog>
#include <QString>

#include <atomic>
#include <memory>
#include <string>

class QCloseEvent;
class QKeyEvent;
class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

class CtProgressWindow : public QDialog
{
    Q_OBJECT

public:
    // A new sheet shows two empty lines and an indeterminate bar.
    explicit CtProgressWindow(QWidget* parent = nullptr);
    ~CtProgressWindow() override;

    // True once the user has pressed Cancel (or Escape); never cleared. Safe on any thread.
    bool Canceled() const { return m_canceled->load(); }
    // The flag itself, for a worker that may outlive the sheet.
    std::shared_ptr<const std::atomic<bool>> CancelFlag() const { return m_canceled; }

    // Write-only forwards to the controls; user-interface thread only.
    void Message(const QString& value);
    void Message(const std::string& value) { Message(QString::fromStdString(value)); }
    void Message(const char* value) { Message(QString::fromUtf8(value)); }
    void Status(const QString& value);
    void Status(const std::string& value) { Status(QString::fromStdString(value)); }
    void Status(const char* value) { Status(QString::fromUtf8(value)); }
    void Progress(int value);
    // The bar's maximum; 0 shows an indeterminate bar.
    void Maximum(int value);
    // Cancel (and Escape) can be pressed; once disabled, pressing them does nothing.
    void SetCancelEnabled(bool enabled);

    // Shows the sheet over `window` (window-modal) and returns at once.
    void ShowAsSheet(QWidget* window);
    // Closes the sheet; the only way it closes.
    void Close();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

public slots:
    // The same as Cancel; the sheet stays. (Escape reaches Cancel through keyPressEvent, and
    // the window system's close requests are ignored.)
    void reject() override;

private:
    void Event_Open();
    void CancelButton_Action();

    QLabel* m_message = nullptr;
    QProgressBar* m_progress = nullptr;
    QPushButton* m_cancelButton = nullptr;
    QLabel* m_status = nullptr;
    std::shared_ptr<std::atomic<bool>> m_canceled;
    bool m_closing = false;
};
