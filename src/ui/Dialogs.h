#pragma once
// Modal message dialogs and open and save dialogs. While the test hooks are active no dialog
// is shown: each call records what it would have shown and returns the next queued answer,
// so windows can be tested without a person.
#include <QString>

#include <functional>
#include <optional>
#include <vector>

class QWidget;

enum class DialogIcon { Default, Note, Caution, Stop };

// The button that closed a message dialog.
enum class DialogButton { Action, Cancel, Alternate };

struct MessageDialogSpec
{
    DialogIcon icon = DialogIcon::Default;
    QString message;
    QString explanation;
    QString actionCaption = QStringLiteral("OK");     // the default button
    QString cancelCaption = QStringLiteral("Cancel"); // answers the Escape key
    QString alternateCaption;
    bool cancelVisible = false;
    bool alternateVisible = false;
};

// A message dialog's explanation that names a file or a folder: `text`, then `path` on a line
// of its own, so that the path is shown whole at any length (rich text; `text` and `path` are
// plain). Where the box is too narrow for the path, it wraps after a slash, within a name only
// where that name alone is wider than the box. A dialog's explanation can be selected and
// copied; a path copies as it is.
QString ExplanationWithPath(const QString& text, const QString& path);

// Shows the dialog and returns the button pressed: as a sheet of `parent` (window-modal) when
// given, else application-modal. Closing the dialog without a button counts as Cancel.
DialogButton ShowMessageDialog(const MessageDialogSpec& spec, QWidget* parent = nullptr);

// A plain message box with one OK button, for fixed texts.
void ShowMessageBox(const QString& text, QWidget* parent = nullptr);

// The same dialogs without waiting: they show the dialog and return at once, and the answer
// arrives later in `answered` (a window goes on there, not in a nested event loop). A dialog
// with a parent is a sheet of it and goes with it: once the parent is gone, `answered` is
// never called. With the test hooks active the answer comes at once, before the call returns,
// so a caller does nothing after the call.
void OpenMessageDialog(const MessageDialogSpec& spec, QWidget* parent,
                       std::function<void(DialogButton)> answered = {});
void OpenMessageBox(const QString& text, QWidget* parent, std::function<void()> closed = {});

// Lets the user choose an existing file. `filter` names registered file types joined by ";"
// (see FileTypeRegistry); empty offers every file. No result when the user cancelled.
std::optional<QString> ChooseFileToOpen(const QString& filter, QWidget* parent = nullptr);

// Lets the user choose where to save, starting with `suggestedName` (a name or a path).
// A chosen name without an extension gets the first extension of the filter's first type
// (WithDefaultExtension), so that the file shows under that filter. No result when the user
// cancelled.
std::optional<QString> ChooseFileToSave(const QString& filter, const QString& suggestedName,
                                        QWidget* parent = nullptr);

// `file` with "." and `extension` appended when its name holds no point at all (as a file
// dialog's default suffix works); unchanged otherwise, or when `extension` is empty.
QString WithDefaultExtension(const QString& file, const QString& extension);

class DialogTestHooks
{
public:
    enum class Kind { Message, MessageBox, Open, Save };

    struct Shown
    {
        Kind kind = Kind::Message;
        MessageDialogSpec spec; // message dialogs; a message box has its text in spec.message
        QString filter;         // open and save dialogs
        QString suggestedName;  // save dialogs
    };

    // Active hooks replace every dialog; inactive ones (the default) show real dialogs.
    static void SetActive(bool active);
    static bool Active();

    // The answer of the next message dialog; without one a dialog answers Action.
    static void QueueAnswer(DialogButton button);
    // The result of the next open or save dialog; without one a dialog is cancelled.
    static void QueueFile(std::optional<QString> file);

    // What was shown since the last Clear, in order.
    static const std::vector<Shown>& History();
    // Forgets the history and every queued answer.
    static void Clear();
};
