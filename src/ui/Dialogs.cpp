#include "ui/Dialogs.h"

#include "ui/FileTypeRegistry.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <deque>
#include <memory>

namespace {

struct HookState
{
    bool active = false;
    std::deque<DialogButton> answers;
    std::deque<std::pair<bool, QString>> files; // (chosen, file)
    std::vector<DialogTestHooks::Shown> history;
};

HookState& Hooks()
{
    static HookState state;
    return state;
}

DialogButton NextAnswer()
{
    auto& hooks = Hooks();
    if (hooks.answers.empty()) {
        return DialogButton::Action;
    }
    const DialogButton answer = hooks.answers.front();
    hooks.answers.pop_front();
    return answer;
}

std::optional<QString> NextFile()
{
    auto& hooks = Hooks();
    if (hooks.files.empty()) {
        return std::nullopt;
    }
    const auto [chosen, file] = hooks.files.front();
    hooks.files.pop_front();
    if (!chosen) {
        return std::nullopt;
    }
    return file;
}

QMessageBox::Icon IconOf(DialogIcon icon)
{
    switch (icon) {
    case DialogIcon::Note:
        return QMessageBox::Information;
    case DialogIcon::Caution:
        return QMessageBox::Warning;
    case DialogIcon::Stop:
        return QMessageBox::Critical;
    default:
        return QMessageBox::NoIcon;
    }
}

QString Filters(const QString& filter)
{
    const QString filters = FileTypeRegistry::NameFilters(filter);
    return filters.isEmpty() ? QString() : filters + QStringLiteral(";;All files (*)");
}

// A message box for `spec`, not shown yet; `clicked` tells which button closed it.
QMessageBox* MakeMessageBox(const MessageDialogSpec& spec, QWidget* parent,
                            std::function<DialogButton(QAbstractButton*)>& clicked)
{
    auto* box = new QMessageBox(parent);
    // A dialog that belongs to a window is a sheet of it: the other windows stay usable.
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    if (parent) {
        // Titled as its window, like the window's other sheets.
        box->setWindowTitle(parent->window()->windowTitle());
    }
    box->setIcon(IconOf(spec.icon));
    box->setText(spec.message);
    box->setInformativeText(spec.explanation);
    // The explanation (a path it names, a reason the system gave) can be selected with the
    // pointer and copied.
    if (auto* explanation = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        explanation->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    QPushButton* action = box->addButton(spec.actionCaption, QMessageBox::AcceptRole);
    QPushButton* alternate = nullptr;
    if (spec.cancelVisible) {
        QPushButton* cancel = box->addButton(spec.cancelCaption, QMessageBox::RejectRole);
        box->setEscapeButton(cancel);
    }
    if (spec.alternateVisible) {
        alternate = box->addButton(spec.alternateCaption, QMessageBox::DestructiveRole);
    }
    box->setDefaultButton(action);
    clicked = [action, alternate](QAbstractButton* button) {
        if (button && button == action) {
            return DialogButton::Action;
        }
        if (button && button == alternate) {
            return DialogButton::Alternate;
        }
        return DialogButton::Cancel;
    };
    return box;
}

} // namespace

QString ExplanationWithPath(const QString& text, const QString& path)
{
    // The path is a paragraph of its own. Where it is wider than the box can be, it wraps: after
    // a slash or a hyphen, as the text layout breaks lines, or anywhere in a name that alone is
    // too wide (the message box then wraps its text anywhere).
    return QStringLiteral("<p>%1</p><p>%2</p>").arg(text.toHtmlEscaped(), path.toHtmlEscaped());
}

DialogButton ShowMessageDialog(const MessageDialogSpec& spec, QWidget* parent)
{
    if (Hooks().active) {
        Hooks().history.push_back({DialogTestHooks::Kind::Message, spec, {}, {}});
        return NextAnswer();
    }
    std::function<DialogButton(QAbstractButton*)> clicked;
    std::unique_ptr<QMessageBox> box(MakeMessageBox(spec, parent, clicked));
    box->exec();
    return clicked(box->clickedButton());
}

void ShowMessageBox(const QString& text, QWidget* parent)
{
    if (Hooks().active) {
        MessageDialogSpec spec;
        spec.message = text;
        Hooks().history.push_back({DialogTestHooks::Kind::MessageBox, spec, {}, {}});
        NextAnswer();
        return;
    }
    QMessageBox box(parent);
    if (parent) {
        box.setWindowTitle(parent->window()->windowTitle());
    }
    box.setText(text);
    box.addButton(QMessageBox::Ok);
    box.exec();
}

void OpenMessageDialog(const MessageDialogSpec& spec, QWidget* parent,
                       std::function<void(DialogButton)> answered)
{
    if (Hooks().active) {
        Hooks().history.push_back({DialogTestHooks::Kind::Message, spec, {}, {}});
        const DialogButton answer = NextAnswer();
        if (answered) {
            answered(answer);
        }
        return;
    }
    std::function<DialogButton(QAbstractButton*)> clicked;
    QMessageBox* box = MakeMessageBox(spec, parent, clicked);
    // The box is the context: a box that goes with its parent answers nothing.
    QObject::connect(box, &QDialog::finished, box,
                     [box, clicked = std::move(clicked), answered = std::move(answered)] {
                         box->deleteLater();
                         if (answered) {
                             answered(clicked(box->clickedButton()));
                         }
                     });
    box->show();
}

void OpenMessageBox(const QString& text, QWidget* parent, std::function<void()> closed)
{
    MessageDialogSpec spec;
    spec.message = text;
    if (Hooks().active) {
        Hooks().history.push_back({DialogTestHooks::Kind::MessageBox, spec, {}, {}});
        NextAnswer();
        if (closed) {
            closed();
        }
        return;
    }
    std::function<DialogButton(QAbstractButton*)> clicked;
    QMessageBox* box = MakeMessageBox(spec, parent, clicked);
    QObject::connect(box, &QDialog::finished, box, [box, closed = std::move(closed)] {
        box->deleteLater();
        if (closed) {
            closed();
        }
    });
    box->show();
}

std::optional<QString> ChooseFileToOpen(const QString& filter, QWidget* parent)
{
    if (Hooks().active) {
        Hooks().history.push_back({DialogTestHooks::Kind::Open, {}, filter, {}});
        return NextFile();
    }
    const QString file =
        QFileDialog::getOpenFileName(parent, QString(), QString(), Filters(filter));
    if (file.isEmpty()) {
        return std::nullopt;
    }
    return file;
}

std::optional<QString> ChooseFileToSave(const QString& filter, const QString& suggestedName,
                                        QWidget* parent)
{
    const QString extension = FileTypeRegistry::Extensions(filter).value(0);
    std::optional<QString> file;
    if (Hooks().active) {
        Hooks().history.push_back({DialogTestHooks::Kind::Save, {}, filter, suggestedName});
        file = NextFile();
    } else {
        QFileDialog dialog(parent, QString(), suggestedName, Filters(filter));
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        // The dialog adds the extension before it asks about replacing an existing file.
        dialog.setDefaultSuffix(extension);
        if (dialog.exec() == QDialog::Accepted) {
            file = dialog.selectedFiles().value(0);
        }
    }
    if (!file || file->isEmpty()) {
        return std::nullopt;
    }
    return WithDefaultExtension(*file, extension);
}

QString WithDefaultExtension(const QString& file, const QString& extension)
{
    if (extension.isEmpty() || QFileInfo(file).fileName().contains(QLatin1Char('.'))) {
        return file;
    }
    return file + QLatin1Char('.') + extension;
}

void DialogTestHooks::SetActive(bool active)
{
    Hooks().active = active;
}

bool DialogTestHooks::Active()
{
    return Hooks().active;
}

void DialogTestHooks::QueueAnswer(DialogButton button)
{
    Hooks().answers.push_back(button);
}

void DialogTestHooks::QueueFile(std::optional<QString> file)
{
    Hooks().files.emplace_back(file.has_value(), file.value_or(QString()));
}

const std::vector<DialogTestHooks::Shown>& DialogTestHooks::History()
{
    return Hooks().history;
}

void DialogTestHooks::Clear()
{
    auto& hooks = Hooks();
    hooks.answers.clear();
    hooks.files.clear();
    hooks.history.clear();
}
